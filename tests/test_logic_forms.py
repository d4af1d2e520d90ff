"""The handler's logical forms: boolean trees and implications compared with
literals, inequality and negation, boolean variables tied to expressions,
reified cardinality, weighted sums and counts over iterators, reified counts
and conjunctions of literals.  The main check solves the emitted program with
SciPy; the truth tables compare, for every assignment of the model's own
variables, the emitted program's feasibility with the constraint's meaning."""

import contextlib
import io
import itertools
import logging
import re

import numpy as np
import pytest
from scipy.optimize import linprog

from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator

from isolated import run_python
from opl_nodes import AND, FALSE, NOT, OR, TRUE, at, binop, cmp, con, ix, name, num, over, paren, rng, total

# --- nodes ---------------------------------------------------------------------


def lit(v, k=1):
    """The literal v == k, v a name or a variable node."""
    return con("==", name(v) if isinstance(v, str) else v, num(k))


def IMP(left, right):
    return {"type": "implies", "left": left, "right": right, "sem_type": "boolean"}


def plus(*terms):
    node = terms[0] if isinstance(terms[0], dict) else name(terms[0])
    for t in terms[1:]:
        node = binop("+", node, t if isinstance(t, dict) else name(t))
    return node


def minus(a, b):
    return binop("-", a if isinstance(a, dict) else name(a), b if isinstance(b, dict) else name(b))


def times(k, v):
    return binop("*", num(k), v if isinstance(v, dict) else name(v))


def x_(i="i"):
    return at("x", ix(i))


def sum_x(n=3):
    return plus(*[at("x", {"type": "number_literal_index", "value": k}) for k in range(1, n + 1)])


def over3(term, where=None):
    return total([over("i", rng(num(1), num(3)))], term, where)


# --- models --------------------------------------------------------------------

def boolean(*names):
    return [{"type": "dvar", "name": n, "var_type": "boolean"} for n in names]


def integer(n, hi, size=None):
    """An integer variable (or array 1..size) in 0..hi: declared int+, bounded
    by a constraint."""
    if size is None:
        return [{"type": "dvar", "name": n, "var_type": "int+"}], [con("<=", name(n), num(hi))]
    decl = {"type": "dvar_indexed", "name": n, "var_type": "int+",
            "dimensions": [{"type": "range_index", "start": num(1), "end": num(size)}]}
    bound = {"type": "forall_constraint", "iterators": [over("k", rng(num(1), num(size)))],
             "constraint": con("<=", at(n, ix("k")), num(hi))}
    return [decl], [bound]


def model(decls, constraints, sense="minimize", objective=None):
    return {"declarations": list(decls), "constraints": list(constraints),
            "objective": {"type": sense, "expression": objective if objective is not None else num(0)}}


def generate(ast, data=None):
    gen = SciPyCSCCodeGenerator(ast, data or {}, logging.getLogger("test.logic"))
    return gen, gen.generate_code()


def run(text):
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    return ns


def solve(ast, data=None):
    return run(generate(ast, data)[1])["results_container"]["scipy_output"]


ABCY = boolean("a", "b", "c", "y")
X5, X5_BOUND = integer("x", 5)
X10, X10_BOUND = integer("x", 10)
XS, XS_BOUND = integer("x", 5, size=3)


# --- solved with SciPy -----------------------------------------------------------

def case(constraints, sense, objective, optimum, decls=ABCY):
    return model(decls, constraints, sense, objective), optimum


SOLVED = {
    "and == true": case([con("==", AND(lit("a"), lit("b", 0)), TRUE)], "maximize", plus("a", "b", "c"), 2),
    "or >= 1": case([con(">=", OR(lit("a"), lit("b")), num(1))], "minimize", plus("a", "b"), 1),
    "implication == true": case([con("==", IMP(lit("a"), lit("b")), TRUE)], "maximize",
                                minus(times(2, "a"), "b"), 1),
    "implication != true": case([con("!=", IMP(lit("a"), lit("b")), TRUE)], "minimize", name("a"), 1),
    "b == (x + y <= 3)": case(X5_BOUND + [con("==", name("b"), cmp("<=", plus("x", "y"), num(3)))], "maximize",
                              plus(times(10, "b"), "x", "y"), 13, decls=X5 + ABCY),
    "b <= (x >= 3)": case(X10_BOUND + [con("<=", name("b"), cmp(">=", name("x"), num(3)))], "maximize",
                          minus(times(10, "b"), "x"), 7, decls=X10 + ABCY),
    "b >= (x >= 3)": case(X10_BOUND + [con(">=", name("b"), cmp(">=", name("x"), num(3)))], "maximize",
                          minus("x", times(5, "b")), 5, decls=X10 + ABCY),
    "y == (a + b + c >= 2)": case([con("==", name("y"), con(">=", plus("a", "b", "c"), num(2)))], "maximize",
                                  minus(times(3, "y"), plus("a", "b", "c")), 1),
    "y == (a + a >= 2), a = 1": case([con("==", name("y"), con(">=", plus("a", "a"), num(2))),
                                      con("==", name("a"), num(1))], "maximize", name("y"), 1),
    "1 <= or": case([con("<=", num(1), OR(lit("a"), lit("b")))], "minimize", plus("a", "b"), 1),
    "true == or": case([con("==", TRUE, OR(lit("a"), lit("b", 0)))], "minimize", minus("a", times(2, "b")), -1),
    "false == and": case([con("==", FALSE, AND(lit("a"), lit("b", 0)))], "maximize", minus("a", "b"), 0),
    "sum 2*(x[i] >= 1) >= 4": case(XS_BOUND + [con(">=", over3(times(2, cmp(">=", x_(), num(1)))), num(4))],
                                   "minimize", sum_x(), 2, decls=XS + ABCY),
    "sum 2*(x[i] >= 1) > 4": case(XS_BOUND + [con(">", over3(times(2, cmp(">=", x_(), num(1)))), num(4))],
                                  "minimize", sum_x(), 3, decls=XS + ABCY),
    "count <= 1": case(XS_BOUND + [con("<=", over3(cmp(">=", x_(), num(1))), num(1))], "maximize", sum_x(), 5,
                       decls=XS + ABCY),
    "count <= 1, i != 2": case(XS_BOUND + [con("<=", over3(cmp(">=", x_(), num(1)), cmp("!=", name("i"), num(2))),
                                               num(1))], "maximize", sum_x(), 10, decls=XS + ABCY),
    "p != q": case([con("!=", name("a"), name("b"))], "maximize", plus("a", "b"), 1),
    "(a == b) == false": case([con("==", cmp("==", name("a"), name("b")), FALSE)], "maximize", plus("a", "b"), 1),
    "x != 3": case(X5_BOUND + [con("!=", name("x"), num(3)), con("<=", name("x"), num(3))], "maximize",
                   name("x"), 2, decls=X5 + ABCY),
    "!(x + z <= 3) == true": case([con("<=", name("x"), num(10)), con("<=", name("z"), num(10)),
                                   con("==", NOT(cmp("<=", plus("x", "z"), num(3))), TRUE)], "minimize",
                                  plus("x", "z"), 4, decls=integer("x", 10)[0] + integer("z", 10)[0]),
    "b != b": case([con("!=", name("b"), name("b"))], "maximize", name("b"), None),
    # An implication written as a literal comparison beside trees compared
    # with true, and "!=" between two 0/1 variables.
    "literal implication beside trees": case([con("==", IMP(lit("a"), lit("b", 0)), TRUE), con("==", OR(lit("b"), lit("c")), TRUE),
                con("==", {"type": "parenthesized_expression", "expression": NOT(AND(lit("c"), lit("d")))}, TRUE)],
               "maximize", plus(times(4, "a"), times(3, "b"), times(2, "c"), "d"), 6,
               decls=boolean("a", "b", "c", "d")),
    "a != b, max": case([con("!=", name("a"), name("b"))], "maximize", plus(times(2, "a"), "b"), 2),
    "a != b, min": case([con("!=", name("a"), name("b"))], "minimize", plus(times(2, "a"), "b"), 1),
}


@pytest.mark.parametrize("key", list(SOLVED))
def test_solved(key):
    ast, optimum = SOLVED[key]
    out = solve(ast)
    if optimum is None:
        assert out["status"] == "INFEASIBLE"
    else:
        assert out["status"] == "OPTIMAL"
        assert out["objective_value"] == pytest.approx(optimum, abs=1e-6)


# --- truth tables ------------------------------------------------------------------
#
# For a constraint over variables with small domains, the emitted program is
# feasible with the variables fixed to a set of values exactly when the
# constraint holds for them.

DOMAINS = {"a": (0, 1), "b": (0, 1), "c": (0, 1), "y": (0, 1), "n": (0, 1, 2),
           "v_1": (0, 1), "v_2": (0, 1), "v_3": (0, 1)}
DECLS = boolean("a", "b", "c", "y") + [{"type": "dvar", "name": "n", "var_type": "int+"},
                                       {"type": "dvar_indexed", "name": "v", "var_type": "boolean",
                                        "dimensions": [{"type": "range_index", "start": num(1), "end": num(3)}]}]
OPS = {"==": lambda t, k: t == k, "!=": lambda t, k: t != k, "<=": lambda t, k: t <= k,
       ">=": lambda t, k: t >= k, "<": lambda t, k: t < k, ">": lambda t, k: t > k}
MIRROR = {"==": "==", "!=": "!=", "<=": ">=", ">=": "<="}


def compared(op, value, k):
    """The truth function of `value op k`, value a function of the assignment."""
    return lambda v: OPS[op](value(v), k)


def names_in(node):
    """The variables of DOMAINS that the node mentions, in DOMAINS order."""
    seen = set()

    def walk(n):
        if isinstance(n, dict):
            if n.get("type") == "name":
                seen.add(n.get("value"))
            for v in n.values():
                walk(v)
        elif isinstance(n, list):
            for v in n:
                walk(v)

    walk(node)
    return tuple(v for v in DOMAINS if v in seen)


def feasible_assignments(constraints, names):
    """The assignments of `names` (a tuple of values each) for which the
    emitted program's rows can be satisfied."""
    ns = run(generate(model(DECLS, [con("<=", name("n"), num(2))] + list(constraints)))[1])
    assert ns["results_container"]["scipy_output"]["status"] in ("OPTIMAL", "INFEASIBLE")
    var_names = ns["var_names"]
    found = set()
    for values in itertools.product(*(DOMAINS[v] for v in names)):
        bounds = [list(b) for b in ns["bounds"]]
        for v, k in zip(names, values):
            bounds[var_names.index(v)] = [k, k]
        res = linprog(np.zeros(len(var_names)), A_ub=ns["A_ub"], b_ub=ns["b_ub"] or None, A_eq=ns["A_eq"],
                      b_eq=ns["b_eq"] or None, bounds=bounds, method="highs", integrality=ns["integrality"])
        assert res.status in (0, 2), res.message
        if res.status == 0:
            found.add(values)
    return found


def assert_exact(node, holds, names=None):
    names = names or names_in(node)
    wanted = {values for values in itertools.product(*(DOMAINS[v] for v in names))
              if holds(dict(zip(names, values)))}
    assert feasible_assignments([node], names) == wanted


# Trees of and/or/not over v == 0/1 literals, each with its truth value;
# n is an integer 0..2, so n == 1 is no column of its own.
TREES = {
    "a & !b": (AND(lit("a"), lit("b", 0)), lambda v: v["a"] == 1 and v["b"] == 0),
    "a | (b & !c)": (OR(lit("a"), AND(lit("b"), lit("c", 0))), lambda v: v["a"] == 1 or (v["b"], v["c"]) == (1, 0)),
    "!(a | c)": (NOT(OR(lit("a"), lit("c"))), lambda v: not (v["a"] == 1 or v["c"] == 1)),
    "a | !a": (OR(lit("a"), lit("a", 0)), lambda v: True),
    "a & a & b": (AND(AND(lit("a"), lit("a")), con("==", num(1), name("b"))), lambda v: v["a"] == v["b"] == 1),
    "n == 1 | b": (OR(lit("n"), lit("b")), lambda v: v["n"] == 1 or v["b"] == 1),
    "!(n == 1) & b": (AND(NOT(lit("n")), lit("b")), lambda v: v["n"] != 1 and v["b"] == 1),
    "a": (lit("a"), lambda v: v["a"] == 1),
}
LITERALS = {"0": (num(0), 0), "1": (num(1), 1), "true": (TRUE, 1), "false": (FALSE, 0)}


@pytest.mark.parametrize("key", list(TREES))
def test_trees_compared_with_literals(key):
    tree, truth = TREES[key]
    value = lambda v: int(truth(v))
    for (shown, (literal, k)), op in itertools.product(LITERALS.items(), MIRROR):
        holds = compared(op, value, k)
        for node in (con(op, tree, literal), con(MIRROR[op], literal, tree)):
            try:
                assert_exact(node, holds)
            except AssertionError:
                raise AssertionError(f"{key}: {node['left'].get('type')} {node['op']} {shown}") from None


A_OR_NOT_C = OR(lit("a"), lit("c", 0))
IMPLIES = IMP(lit("a"), lit("b"))
COUNT_ABC = cmp(">=", plus("a", "b", "c"), num(2))
N_AT_MOST_1 = cmp("<=", name("n"), num(1))
EXPRESSIONS = {id(A_OR_NOT_C): lambda v: v["a"] == 1 or v["c"] == 0,
               id(IMPLIES): lambda v: v["a"] == 0 or v["b"] == 1,
               id(COUNT_ABC): lambda v: v["a"] + v["b"] + v["c"] >= 2,
               id(N_AT_MOST_1): lambda v: v["n"] <= 1}


def value_of(node):
    return lambda v: int(EXPRESSIONS[id(node)](v))


def count_value(terms):
    """The value of a sum of names and whole numbers."""
    return lambda v: sum(int(t) if t.isdigit() else v[t] for t in terms)


FORMS = {
    # implications compared with literals (step 5)
    **{f"(a => b) {op} {shown}": (con(op, IMPLIES, literal), compared(op, value_of(IMPLIES), k))
       for op in MIRROR for shown, (literal, k) in LITERALS.items()},
    # a boolean variable tied to or related with an expression (steps 14, 16)
    **{f"y {op} {i}": (con(op, name("y"), e), lambda v, op=op, e=e: OPS[op](v["y"], value_of(e)(v)))
       for op in ("==", "<=", ">=") for i, e in enumerate((A_OR_NOT_C, COUNT_ABC, N_AT_MOST_1, IMPLIES))},
    **{f"{i} {op} y": (con(op, e, name("y")), lambda v, op=op, e=e: OPS[op](value_of(e)(v), v["y"]))
       for op in ("==", "<=", ">=") for i, e in enumerate((A_OR_NOT_C, COUNT_ABC, N_AT_MOST_1, IMPLIES))},
    # "!=" between truth values (step 12)
    "a != b": (con("!=", name("a"), name("b")), lambda v: v["a"] != v["b"]),
    "a != 0": (con("!=", name("a"), num(0)), lambda v: v["a"] == 1),
    "1 != a": (con("!=", num(1), name("a")), lambda v: v["a"] == 0),
    "a != true": (con("!=", name("a"), TRUE), lambda v: v["a"] == 0),
    "a != (b == 1)": (con("!=", name("a"), lit("b")), lambda v: v["a"] != v["b"]),
    "(a & b) != (c == 1)": (con("!=", AND(lit("a"), lit("b")), lit("c")), lambda v: (v["a"] & v["b"]) != v["c"]),
    "(a => b) != (c == 0)": (con("!=", IMPLIES, lit("c", 0)), lambda v: value_of(IMPLIES)(v) != (v["c"] == 0)),
    "true != (a | b)": (con("!=", TRUE, OR(lit("a"), lit("b"))), lambda v: not (v["a"] or v["b"])),
    "(a + b <= 1) != (c >= 1)": (con("!=", cmp("<=", plus("a", "b"), num(1)), cmp(">=", name("c"), num(1))),
                                 lambda v: (v["a"] + v["b"] <= 1) != (v["c"] >= 1)),
    "n != 1": (con("!=", name("n"), num(1)), lambda v: v["n"] != 1),
    # a side of "!=" in parentheses is the same boolean expression
    "y == ((a == 1) != b == 1)": (con("==", name("y"), cmp("!=", paren(lit("a")), lit("b"))),
                                  lambda v: v["y"] == int(v["a"] != v["b"])),
    "((a == 1) != (b & c)) | c == 0": (con("==", OR(cmp("!=", lit("a"), paren(AND(lit("b"), lit("c")))), lit("c", 0)),
                                             TRUE), lambda v: v["a"] != (v["b"] & v["c"]) or v["c"] == 0),
    # negations compared with literals (step 13)
    "!(a + b <= 1) == true": (con("==", NOT(cmp("<=", plus("a", "b"), num(1))), TRUE), lambda v: v["a"] + v["b"] > 1),
    "!(a + b <= 1) == false": (con("==", NOT(cmp("<=", plus("a", "b"), num(1))), FALSE),
                               lambda v: v["a"] + v["b"] <= 1),
    "(n >= 1) == false": (con("==", cmp(">=", name("n"), num(1)), FALSE), lambda v: v["n"] < 1),
    "(a == b) == false": (con("==", cmp("==", name("a"), name("b")), FALSE), lambda v: v["a"] != v["b"]),
    "!(a != b) == true": (con("==", NOT(con("!=", name("a"), name("b"))), TRUE), lambda v: v["a"] == v["b"]),
    # reified cardinality (step 15): a name counts as often as it occurs, a
    # fractional threshold is rounded up, a constant moves the threshold
    **{f"y == ({' + '.join(terms)} >= {k})": (
        con("==", name("y"), con(">=", plus(*[num(int(t)) if t.isdigit() else t for t in terms]), num(k))),
        lambda v, terms=terms, k=k: v["y"] == int(count_value(terms)(v) >= k))
       for terms in (("a", "b", "c"), ("a", "a", "b"), ("a", "b", "1")) for k in (0, 1, 1.5, 2, 3, 4)},
    "(a + b >= 1) == y": (con("==", con(">=", plus("a", "b"), num(1)), name("y")),
                          lambda v: v["y"] == int(v["a"] + v["b"] >= 1)),
}


@pytest.mark.parametrize("key", list(FORMS))
def test_forms_hold_exactly_when_true(key):
    assert_exact(*FORMS[key])


# Sums over i in 1..3 of a boolean array v (columns v_1, v_2, v_3), the
# second term left out by a filter where one is given.
V = ("v_1", "v_2", "v_3")
V_ON = cmp(">=", at("v", ix("i")), num(1))
NOT_2 = cmp("!=", name("i"), num(2))


def counted(weight=None, where=None):
    """The sum node of weight * (v[i] >= 1) and its value."""
    term = V_ON if weight is None else times(weight, V_ON)
    kept = V if where is None else ("v_1", "v_3")
    return over3(term, where), lambda v: (weight or 1) * sum(v[n] for n in kept)


SUMS = {
    # weighted sums (step 8) and counts (step 17; a count compared by >= or
    # == is a sum of comparisons, another case)
    **{f"sum {w or 1}*(v[i] >= 1){' (i != 2)' if where else ''} {op} {k}": (
        con(op, counted(w, where)[0], num(k)), compared(op, counted(w, where)[1], k))
       for w in (None, 2) for where in (None, NOT_2) for op in OPS if op != "!=" for k in (1, 1.5, 2, 4)
       if w or op in ("<=", "<", ">")},
    # reified counts (step 18)
    **{f"(count{' (i != 2)' if where else ''} {op} {k}) == y": (
        con("==", cmp(op, counted(None, where)[0], num(k)), name("y")),
        lambda v, f=compared(op, counted(None, where)[1], k): v["y"] == int(f(v)))
       for where in (None, NOT_2) for op in (">=", ">") for k in (0, 1, 1.5, 3)},
}


@pytest.mark.parametrize("key", list(SUMS))
def test_sums_hold_exactly_when_true(key):
    node, holds = SUMS[key]
    assert_exact(node, holds, V + (("y",) if key.endswith("y") else ()))


# --- rows, columns and texts --------------------------------------------------------

def rows_of(gen):
    """The rows written by the build, as ({column name: coefficient}, rhs),
    equality rows first."""
    out = []
    for matrix, rhs, kind in ((gen.A_eq, gen.b_eq, "=="), (gen.A_ub, gen.b_ub, "<=")):
        for row, b in zip(matrix, rhs):
            out.append((kind, {gen.var_names[j]: v for j, v in enumerate(row) if v}, b))
    return out


def built(constraints, decls=ABCY):
    return generate(model(decls, constraints))


def test_a_tree_equal_to_something_else_than_a_literal_is_left_to_the_later_cases():
    # (a & b) == y ties y to the conjunction (no fixing row from the value
    # "y" of the name node, which is no number)
    gen, _ = built([con("==", AND(lit("a"), lit("b")), name("y"))])
    z = gen.var_names[-1]
    assert rows_of(gen)[0] == ("==", {"y": 1.0, z: -1.0}, 0.0)
    assert_exact(con("==", AND(lit("a"), lit("b")), name("y")), lambda v: v["y"] == (v["a"] & v["b"]))


WEIGHTED = lambda w, op, k: con(op, over3(times(w, cmp(">=", x_(), num(1)))), num(k))


@pytest.mark.parametrize("constraint, coefficient, rhs", [
    # whole weights: "> 4" is ">= 5", "< 4" is "<= 3"
    (WEIGHTED(2, ">", 4), -2.0, -5.0),
    (WEIGHTED(2, "<", 4), 2.0, 3.0),
    (WEIGHTED(2, ">", 4.5), -2.0, -5.0),
    (WEIGHTED(2, ">=", 4), -2.0, -4.0),
    (WEIGHTED(2, "==", 4), 2.0, 4.0),
    # weights with a common denominator k: met exactly on the lattice of
    # 1/k (1.5 = 3/2: the sum takes 0, 1.5, 3, 4.5; "> 4" is ">= 4.5")
    (WEIGHTED(1.5, ">", 4), -1.5, -4.5),
    (WEIGHTED(1.5, "<", 4), 1.5, 3.5),
    # counts: thresholds rounded to the whole bound
    (con("<=", over3(cmp(">=", x_(), num(1))), num(1.5)), 1.0, 1.0),
    (con("<", over3(cmp(">=", x_(), num(1))), num(1.5)), 1.0, 1.0),
    (con("<", over3(cmp(">=", x_(), num(1))), num(2)), 1.0, 1),
    (con(">", over3(cmp(">=", x_(), num(1))), num(1.5)), -1.0, -2.0),
    (con(">", over3(cmp(">=", x_(), num(1))), num(2)), -1.0, -3),
])
def test_weighted_and_counted_rows(constraint, coefficient, rhs):
    gen, _ = built(XS_BOUND + [constraint], XS + ABCY)
    kind, row, b = rows_of(gen)[-1] if constraint["op"] != "==" else rows_of(gen)[0]
    truths = [n for n in gen.var_names if n.startswith("cmp_flag_") and not n.endswith("_side")]
    assert row == {t: coefficient for t in truths} and len(truths) == 3
    assert b == rhs and type(b) is type(rhs)


def test_reified_count_rows_and_indicator_registration():
    count = cmp(">", over3(cmp(">=", x_(), num(1))), num(1.5))  # rounded: at least 2
    gen, text = built(XS_BOUND + [con("==", count, name("w")), con("==", AND(lit("a"), lit("b")), TRUE)], XS + ABCY)
    truths = [n for n in gen.var_names if n.startswith("cmp_flag_")]
    # the indicator is registered after the truth columns, under its own
    # name, and is no auxiliary of the build: the next one is _baux0
    assert gen.var_names[-3:] == ["cmp_flag_2", "w", "_baux0"] and len(truths) == 3
    w = gen.var_indices["w"]
    assert (gen.bounds[w], gen.integrality[w], gen.c[w]) == ([0, 1], 1, 0.0) and "w" not in gen.aux_created
    rows = [r for r in rows_of(gen) if r[0] == "<=" and "w" in r[1]]
    assert rows == [("<=", {"w": 2.0, **{t: -1.0 for t in truths}}, 0.0),
                    ("<=", {"w": -2.0, **{t: 1.0 for t in truths}}, 1.0)]
    assert re.search(r"^bounds = \[.*, \[0, 1\], \[0, 1\], \[0, 1\]\]$", text, re.M)


def test_a_reified_count_makes_its_indicator_binary():
    decls = XS + integer("w", 5)[0]
    count = cmp(">=", over3(cmp(">=", x_(), num(1))), num(1))
    # w in 0..5 would reach 3 (3 w <= the number of true comparisons)
    ast = model(decls, XS_BOUND + [con("<=", name("w"), num(5)), con("==", count, name("w"))], "maximize",
                minus(times(5, "w"), sum_x()))
    gen, text = generate(ast)
    w = gen.var_indices["w"]
    assert gen.bounds[w] == [0, 1] and gen.integrality[w] == 1
    out = run(text)["results_container"]["scipy_output"]
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(5 - 1)


@pytest.mark.parametrize("indicator, message", [
    (name("p"), "^Indicator 'p' of a reified count names model data, not a decision variable$"),
    (at("u", ix("i")), "^Not found: variable 'u'$"),
    (at("x", {"type": "number_literal_index", "value": 7}), "^Not found: variable 'x'$"),
])
def test_reified_count_indicators_that_are_no_variable(indicator, message):
    count = cmp(">=", over3(cmp(">=", x_(), num(1))), num(2))
    decls = XS + [{"type": "parameter_inline", "name": "p", "value": 3}]
    constraint = {"type": "forall_constraint", "iterators": [over("i", rng(num(1), num(2)))],
                  "constraint": con("==", count, indicator)}
    with pytest.raises(SemanticError, match=message):
        built(XS_BOUND + [constraint], decls)


MISSING = cmp("==", name("nope"), num(1))


@pytest.mark.parametrize("constraint", [
    WEIGHTED(2, ">=", 1) | {"left": over3(times(2, cmp(">=", x_(), num(1))), MISSING)},
    con("<=", over3(cmp(">=", x_(), num(1)), MISSING), num(1)),
    con("==", cmp(">=", over3(cmp(">=", x_(), num(1)), MISSING), num(1)), name("y")),
    con("<=", total([over("i", "NOWHERE")], cmp(">=", x_(), num(1))), num(1)),
    con("==", cmp(">=", total([over("i", "NOWHERE")], cmp(">=", x_(), num(1))), num(1)), name("y")),
])
def test_filters_and_domains_that_fail_are_errors(constraint):
    with pytest.raises(SemanticError):
        built(XS_BOUND + [constraint], XS + ABCY)


def test_weights_must_be_numbers():
    with pytest.raises(SemanticError, match="^Weighted boolean sums require numeric weights$"):
        built(XS_BOUND + [con(">=", over3(binop("*", name("c"), cmp(">=", x_(), num(1)))), num(1))], XS + ABCY)


def test_b_different_from_itself_is_an_empty_row_that_cannot_hold():
    gen, text = built([con("!=", name("b"), name("b"))])
    assert (gen.A_eq, gen.b_eq) == ([[0.0] * 4], [1.0]) and "# encoded != (boolean xor)" in text


def test_a_literal_before_a_tree_is_mirrored_for_the_later_cases():
    # false < (1 <= 2 && 1 <= 3) holds (0 < 1); read as (tree) < false it would not
    ground = AND(cmp("<=", num(1), num(2)), cmp("<=", num(1), num(3)))
    ast = model(ABCY, [con("<", FALSE, ground)], "maximize", name("a"))
    before = repr(ast)
    assert solve(ast)["status"] == "OPTIMAL" and repr(ast) == before
    assert solve(model(ABCY, [con(">", FALSE, ground)]))["status"] == "INFEASIBLE"


def test_conjunctions_of_literals_are_written_over_their_columns():
    gen, _ = built([con("==", TRUE, OR(lit("a"), lit("b", 0)))])
    assert gen.var_names == ["a", "b", "c", "y"] and rows_of(gen) == [("<=", {"a": -1.0, "b": 1.0}, 0.0)]
    gen, _ = built([con("==", FALSE, AND(lit("a"), lit("b", 0)))])
    z = gen.var_names[-1]
    # the literal row first, then the conjunction's column (its rows, and fixed to 0)
    assert [r for r in rows_of(gen) if r[0] == "<="][0] == ("<=", {"a": 1.0, "b": -1.0}, 0.0)
    assert [r for r in rows_of(gen) if r[0] == "=="][-1] == ("==", {z: 1.0}, 0.0)


def test_relation_rows_keep_the_constraint_orientation():
    gen, _ = built([con(">=", name("b"), AND(lit("a"), lit("c")))])
    z = gen.var_names[-1]
    assert rows_of(gen)[-1] == ("<=", {"b": -1.0, z: 1.0}, 0.0)


def test_comment_lines_in_order():
    _, text = built(X5_BOUND + [con("==", cmp("==", name("a"), name("b")), FALSE), con("!=", name("c"), num(0)),
                                con("!=", name("x"), num(3))], X5 + ABCY)
    comments = [line for line in text.splitlines() if line.startswith("# encoded") or line.startswith("# comparison")]
    assert comments == ["# encoded != (NOT of ==)", "# encoded != (boolean xor)",
                        "# encoded != (boolean var vs literal)", "# comparison truth var for !=",
                        "# encoded != via truth var fallback"]


def test_debug_lines_of_trees(caplog):
    settled = con("==", AND(lit("a"), lit("b")), TRUE)
    tautology = con(">=", OR(lit("a"), lit("b")), num(0))
    with caplog.at_level(logging.DEBUG, logger="tanvex.sparseforge"):
        gen, _ = built([settled, tautology])
    lines = [r.getMessage() for r in caplog.records]
    z = gen.var_names[-1]
    assert any(line.startswith("[DEBUG] Created auxiliary _baux") and line.endswith(" for boolean expr: "
                                                                                       + str(settled["left"]))
               for line in lines)
    assert f"[DEBUG] Skipping tautological constraint: {z} >= {tautology['right']}" in lines
    assert not any("handle_constraint: " in line for line in lines)


def test_the_callers_ast_is_unchanged():
    ast = model(ABCY + XS, XS_BOUND + [con("==", TRUE, OR(lit("a"), lit("b"))),
                                       con("==", {"type": "parenthesized_expression",
                                                  "expression": cmp("<=", name("a"), name("b"))}, FALSE),
                                       con("<", FALSE, AND(cmp("<=", num(1), num(2)), cmp("<=", num(1), num(3))))])
    before = repr(ast)
    generate(ast)
    assert repr(ast) == before


def test_cyclic_and_deep_inputs_raise_in_a_child_process():
    code = """
import logging
from tanvex.sparseforge import SciPyCSCCodeGenerator
num = lambda v: {"type": "number", "value": v}
name = lambda v: {"type": "name", "value": v}
def con(op, l, r): return {"type": "constraint", "op": op, "left": l, "right": r}
paren = {"type": "parenthesized_expression"}
paren["expression"] = paren
tree = {"type": "and", "left": con("==", name("a"), num(1))}
tree["right"] = tree
chain = {"type": "binop", "op": "+", "left": name("a")}
chain["right"] = chain
deep = name("a")
for _ in range(100000):
    deep = {"type": "binop", "op": "+", "left": deep, "right": name("a")}
cases = [con("<=", paren, num(1)), con("==", {"type": "boolean_literal", "value": True}, tree),
         con("==", name("y"), con(">=", chain, num(1))), con("==", name("y"), con(">=", deep, num(1)))]
for c in cases:
    ast = {"declarations": [{"type": "dvar", "name": v, "var_type": "boolean"} for v in "ay"],
           "constraints": [c], "objective": {"type": "minimize", "expression": num(0)}}
    try:
        SciPyCSCCodeGenerator(ast, {}, logging.getLogger("q")).generate_code()
        print("no error")
    except RecursionError:
        print("RecursionError")
"""
    assert run_python(code).split() == ["RecursionError"] * 4
