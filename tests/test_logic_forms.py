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
from opl_nodes import at, binop, ix, name, num, over, rng, total

# --- nodes ---------------------------------------------------------------------

TRUE = {"type": "boolean_literal", "value": True, "sem_type": "boolean"}
FALSE = {"type": "boolean_literal", "value": False, "sem_type": "boolean"}


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def cmp(op, left, right):
    return binop(op, left, right, sem_type="boolean")


def lit(v, k=1):
    """The literal v == k, v a name or a variable node."""
    return con("==", name(v) if isinstance(v, str) else v, num(k))


def AND(left, right):
    return {"type": "and", "left": left, "right": right, "sem_type": "boolean"}


def OR(left, right):
    return {"type": "or", "left": left, "right": right, "sem_type": "boolean"}


def NOT(x):
    return {"type": "not", "value": x, "sem_type": "boolean"}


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
    # issue M1 (the implication written as a literal comparison) and M3
    "M1": case([con("==", IMP(lit("a"), lit("b", 0)), TRUE), con("==", OR(lit("b"), lit("c")), TRUE),
                con("==", {"type": "parenthesized_expression", "expression": NOT(AND(lit("c"), lit("d")))}, TRUE)],
               "maximize", plus(times(4, "a"), times(3, "b"), times(2, "c"), "d"), 6, decls=boolean("a", "b", "c", "d")),
    "M3 max": case([con("!=", name("a"), name("b"))], "maximize", plus(times(2, "a"), "b"), 2),
    "M3 min": case([con("!=", name("a"), name("b"))], "minimize", plus(times(2, "a"), "b"), 1),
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

DOMAINS = {"a": (0, 1), "b": (0, 1), "c": (0, 1), "y": (0, 1), "n": (0, 1, 2)}
DECLS = boolean("a", "b", "c", "y") + [{"type": "dvar", "name": "n", "var_type": "int+"}]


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


def meaning(holds, names):
    return {values for values in itertools.product(*(DOMAINS[v] for v in names))
            if holds(dict(zip(names, values)))}


# Trees of and/or/not over v == 0/1 literals, each with its truth function;
# n is an integer 0..2, so n == 1 is no column of its own.
TREES = {
    "a & !b": (AND(lit("a"), lit("b", 0)), lambda v: v["a"] == 1 and v["b"] == 0),
    "a | (b & !c)": (OR(lit("a"), AND(lit("b"), lit("c", 0))), lambda v: v["a"] == 1 or (v["b"] == 1 and v["c"] == 0)),
    "!(a | c)": (NOT(OR(lit("a"), lit("c"))), lambda v: not (v["a"] == 1 or v["c"] == 1)),
    "a | !a": (OR(lit("a"), lit("a", 0)), lambda v: True),
    "a & a & b": (AND(AND(lit("a"), lit("a")), con("==", num(1), name("b"))), lambda v: v["a"] == 1 and v["b"] == 1),
    "n == 1 | b": (OR(lit("n"), lit("b")), lambda v: v["n"] == 1 or v["b"] == 1),
    "!(n == 1) & b": (AND(NOT(lit("n")), lit("b")), lambda v: v["n"] != 1 and v["b"] == 1),
    "a": (lit("a"), lambda v: v["a"] == 1),
}
LITERALS = {"0": (num(0), 0), "1": (num(1), 1), "true": (TRUE, 1), "false": (FALSE, 0)}
COMPARE = {"==": lambda t, k: t == k, "!=": lambda t, k: t != k, "<=": lambda t, k: t <= k,
           ">=": lambda t, k: t >= k}
MIRROR = {"==": "==", "!=": "!=", "<=": ">=", ">=": "<="}


@pytest.mark.parametrize("key", list(TREES))
def test_trees_compared_with_literals(key):
    tree, truth = TREES[key]
    names = names_in(tree)
    for (lkey, (literal, k)), op in itertools.product(LITERALS.items(), COMPARE):
        for left, right, shown in ((tree, literal, f"T {op} {lkey}"), (literal, tree, f"{lkey} {MIRROR[op]} T")):
            real_op = op if left is tree else MIRROR[op]
            wanted = meaning(lambda v: COMPARE[op](int(truth(v)), k), names)
            assert feasible_assignments([con(real_op, left, right)], names) == wanted, (key, shown)


A_OR_NOT_C = (OR(lit("a"), lit("c", 0)), lambda v: v["a"] == 1 or v["c"] == 0)
IMPLIES = (IMP(lit("a"), lit("b")), lambda v: v["a"] == 0 or v["b"] == 1)
COUNT_ABC = (cmp(">=", plus("a", "b", "c"), num(2)), lambda v: v["a"] + v["b"] + v["c"] >= 2)
N_AT_MOST_1 = (cmp("<=", name("n"), num(1)), lambda v: v["n"] <= 1)


def tied(op, var, expr, var_left=True):
    """var op expr (or expr op var), with its truth function."""
    node, truth = expr
    fn = COMPARE[op]
    if var_left:
        return con(op, name(var), node), lambda v: fn(v[var], int(truth(v)))
    return con(op, node, name(var)), lambda v: fn(int(truth(v)), v[var])


FORMS = {
    # implications compared with literals (step 5)
    **{f"(a => b) {op} {lkey}": (con(op, IMPLIES[0], literal), (lambda op, k: lambda v: COMPARE[op](int(IMPLIES[1](v)), k))(op, k))
       for op in COMPARE for lkey, (literal, k) in LITERALS.items()},
    # boolean variables tied to or related with expressions (steps 14, 16)
    **{f"y {op} expr{i} ({'left' if left else 'right'})": tied(op, "y", expr, left)
       for op in ("==", "<=", ">=") for i, expr in enumerate((A_OR_NOT_C, COUNT_ABC, N_AT_MOST_1, IMPLIES))
       for left in (True, False)},
    # "!=" between truth values (step 12)
    "a != b": (con("!=", name("a"), name("b")), lambda v: v["a"] != v["b"]),
    "a != 0": (con("!=", name("a"), num(0)), lambda v: v["a"] == 1),
    "1 != a": (con("!=", num(1), name("a")), lambda v: v["a"] == 0),
    "a != true": (con("!=", name("a"), TRUE), lambda v: v["a"] == 0),
    "a != (b == 1)": (con("!=", name("a"), lit("b")), lambda v: v["a"] != v["b"]),
    "(a & b) != (c == 1)": (con("!=", AND(lit("a"), lit("b")), lit("c")), lambda v: (v["a"] & v["b"]) != v["c"]),
    "(a => b) != (c == 0)": (con("!=", IMPLIES[0], lit("c", 0)), lambda v: IMPLIES[1](v) != (v["c"] == 0)),
    "true != (a | b)": (con("!=", TRUE, OR(lit("a"), lit("b"))), lambda v: not (v["a"] or v["b"])),
    "(a + b <= 1) != (c >= 1)": (con("!=", cmp("<=", plus("a", "b"), num(1)), cmp(">=", name("c"), num(1))),
                                 lambda v: (v["a"] + v["b"] <= 1) != (v["c"] >= 1)),
    "n != 1": (con("!=", name("n"), num(1)), lambda v: v["n"] != 1),
    # negations compared with literals (step 13)
    "!(a + b <= 1) == true": (con("==", NOT(cmp("<=", plus("a", "b"), num(1))), TRUE), lambda v: v["a"] + v["b"] > 1),
    "!(a + b <= 1) == false": (con("==", NOT(cmp("<=", plus("a", "b"), num(1))), FALSE),
                               lambda v: v["a"] + v["b"] <= 1),
    "(n >= 1) == false": (con("==", cmp(">=", name("n"), num(1)), FALSE), lambda v: v["n"] < 1),
    "(a == b) == false": (con("==", cmp("==", name("a"), name("b")), FALSE), lambda v: v["a"] != v["b"]),
    "!(a != b) == true": (con("==", NOT(con("!=", name("a"), name("b"))), TRUE), lambda v: v["a"] == v["b"]),
    # reified cardinality (step 15): repeated names count as often as they
    # occur, fractional thresholds are rounded up, constants move the threshold
    **{f"y == ({' + '.join(terms)} >= {k})": (
        con("==", name("y"), con(">=", plus(*[num(int(t)) if t.isdigit() else t for t in terms]), num(k))),
        (lambda terms, k: lambda v: v["y"] == int(sum(int(t) if t.isdigit() else v[t] for t in terms) >= k))(terms, k))
       for terms in (("a", "b", "c"), ("a", "a", "b"), ("a", "b", "1")) for k in (0, 1, 1.5, 2, 3, 4)},
    "(a + b >= 1) == y": (con("==", con(">=", plus("a", "b"), num(1)), name("y")),
                          lambda v: v["y"] == int(v["a"] + v["b"] >= 1)),
}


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


@pytest.mark.parametrize("key", list(FORMS))
def test_forms_hold_exactly_when_true(key):
    node, truth = FORMS[key]
    names = names_in(node)
    assert feasible_assignments([node], names) == meaning(truth, names), key
