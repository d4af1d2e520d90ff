"""`p != q` between boolean expressions (p, q comparisons such as a == 0)
compared with a number or a boolean literal: each form is solved through
the emitted program and its optimum compared with an enumeration of every
assignment, or it is refused with a SemanticError; never read as a
constant."""

import contextlib
import io
import itertools
import logging

import pytest

from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator

from opl_nodes import FALSE, NOT, TRUE, binop, cmp, con, name, num, paren


# The shapes a side p = (a == 0) takes: in parentheses (as written), bare,
# and constraint-shaped (as the handler's own rewrites make it), wrapped or not.
SHAPES = {
    "paren": lambda v: paren(cmp("==", name(v), num(0))),
    "bare": lambda v: cmp("==", name(v), num(0)),
    "constraint": lambda v: con("==", name(v), num(0)),
    "wrapped constraint": lambda v: paren(con("==", name(v), num(0))),
}
A, C = range(3), range(2)  # a int 0..2, c boolean


def xor(a, c):
    return int((a == 0) != (c == 0))


OPS = {"==": lambda t, k: t == k, "!=": lambda t, k: t != k, "<=": lambda t, k: t <= k,
       ">=": lambda t, k: t >= k, "<": lambda t, k: t < k, ">": lambda t, k: t > k}
MIRROR = {"==": "==", "!=": "!=", "<=": ">=", ">=": "<=", "<": ">", ">": "<"}


def forms(ne):
    """(label, constraint node, truth function of (a, c))."""
    out = []
    for op, k in [(">=", 1), ("==", 1), ("<=", 0), ("==", 0), ("!=", 0), (">", 0), ("<", 1), (">=", 0.5),
                  ("<=", 0.5), ("==", 0.5), (">", 1), ("<=", 1)]:
        out.append((f"ne {op} {k}", con(op, ne, num(k)), lambda a, c, op=op, k=k: OPS[op](xor(a, c), k)))
        out.append((f"{k} {MIRROR[op]} ne", con(MIRROR[op], num(k), ne),
                    lambda a, c, op=op, k=k: OPS[op](xor(a, c), k)))
    for lit, k in ((TRUE, 1), (FALSE, 0)):
        for op in ("==", ">=", "<="):
            out.append((f"ne {op} {lit['value']}", con(op, ne, lit), lambda a, c, op=op, k=k: OPS[op](xor(a, c), k)))
            out.append((f"{lit['value']} {MIRROR[op]} (ne)", con(MIRROR[op], lit, paren(ne)),
                        lambda a, c, op=op, k=k: OPS[op](xor(a, c), k)))
    out.append(("((ne)) >= true", con(">=", paren(paren(ne)), TRUE), lambda a, c: xor(a, c) >= 1))
    for op, k in (("<=", 0), ("==", 0), ("==", 1), (">=", 1)):
        out.append((f"!(ne) {op} {k}", con(op, NOT(paren(ne)), num(k)),
                     lambda a, c, op=op, k=k: OPS[op](1 - xor(a, c), k)))
    out.append(("!(ne) == false", con("==", NOT(paren(ne)), FALSE), lambda a, c: xor(a, c) == 1))
    return out


CASES = {f"{shape}: {label}": (node, holds)
         for shape, side in SHAPES.items()
         for label, node, holds in forms(cmp("!=", side("a"), side("c")))}
OBJECTIVES = [(3, 1), (-3, 1), (1, -2), (-1, -2)]  # maximize wa * a + wc * c


def solve(constraint, wa, wc):
    ast = {"declarations": [{"type": "dvar", "name": "a", "var_type": "int+"},
                            {"type": "dvar", "name": "c", "var_type": "boolean"}],
           "constraints": [con("<=", name("a"), num(2)), constraint],
           "objective": {"type": "maximize",
                         "expression": binop("+", binop("*", num(wa), name("a")), binop("*", num(wc), name("c")))}}
    text = SciPyCSCCodeGenerator(ast, {}, logging.getLogger("test.truth_inequality")).generate_code()
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    return ns["results_container"]["scipy_output"]


@pytest.mark.parametrize("key", list(CASES))
def test_optimum_matches_enumeration(key):
    node, holds = CASES[key]
    for wa, wc in OBJECTIVES:
        best = max((wa * a + wc * c for a, c in itertools.product(A, C) if holds(a, c)), default=None)
        out = solve(node, wa, wc)
        if best is None:
            assert out["status"] == "INFEASIBLE", (wa, wc)
        else:
            assert out["status"] == "OPTIMAL", (wa, wc)
            assert out["objective_value"] == pytest.approx(best, abs=1e-6), (wa, wc)


P, Q = SHAPES["paren"]("a"), SHAPES["paren"]("c")
NE = cmp("!=", P, Q)

# Forms with no linear reading: a truth value inside arithmetic, or "=="
# between two truth values.  The comparison texts are equal whatever a and
# c are, so a text comparison would have made each a constant.
REFUSED = {
    "ne + 0 >= 1": (con(">=", binop("+", NE, num(0)), num(1)), "Non-numeric term"),
    "ne + a >= 1": (con(">=", binop("+", NE, name("a")), num(1)), "Non-numeric term"),
    "a <= 5 * ne": (con("<=", name("a"), binop("*", num(5), NE)), "Non-numeric term"),
    "(p == q) >= 1": (con(">=", cmp("==", P, Q), num(1)), "Unsupported linear constraint side type: comparison =="),
    "(p == q) == 1": (con("==", paren(cmp("==", P, Q)), num(1)),
                      "Unsupported linear constraint side type: comparison =="),
    "((p != q) >= 1) == 1": (con("==", cmp(">=", NE, num(1)), num(1)),
                             "Unsupported linear constraint side type: comparison >="),
}


@pytest.mark.parametrize("key", list(REFUSED))
def test_forms_without_a_linear_reading_are_refused(key):
    node, message = REFUSED[key]
    with pytest.raises(SemanticError, match=message):
        solve(node, 3, 1)


@pytest.fixture
def gen():
    ast = {"declarations": [{"type": "dvar", "name": "a", "var_type": "int+"},
                            {"type": "dvar", "name": "c", "var_type": "boolean"}],
           "constraints": [], "objective": {"type": "minimize", "expression": num(0)}}
    g = SciPyCSCCodeGenerator(ast, {"s": "ab", "t2": "cd"}, logging.getLogger("test.truth_inequality"))
    g._tighten_bounds_from_constraints = lambda *args: None
    g._build_variables()
    del g._tighten_bounds_from_constraints
    return g


@pytest.mark.parametrize("op", ["!=", "=="])
def test_symbolic_texts_are_not_compared_as_text(gen, op):
    node = binop(op, P, Q, sem_type="boolean")
    with pytest.raises(SemanticError, match=r"^A decision variable stands in a comparison( ==)? that must be decided from the data: "):
        gen._eval_expr(node, {})
    gen._allow_symbolic_bool = True
    assert gen._eval_expr(node, {}) == ({}, f"((0.0) == (0.0)) {op} ((0.0) == (0.0))")
    # Undecided text against a number is undecided too.
    assert gen._eval_expr(binop(op, P, num(1), sem_type="boolean"), {}) == ({}, f"((0.0) == (0.0)) {op} (1.0)")
    # Values of the model still compare as values.
    assert gen._eval_expr(binop(op, name("s"), name("t2")), {}) == ({}, float(op == "!="))
