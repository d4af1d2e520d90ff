"""The generator against brute force: random well-formed models are generated,
the emitted program is run with SciPy, and its status and optimum must equal
the optimum found here independently.  Linear models over a few integer
columns with small domains (`linear_models.py`) are checked by enumerating
every integer point of the box; models with the logical forms (counts and
weighted sums of comparisons, reified comparisons and counts, implications,
and/or/not trees, `!=`) over integer, wide integer and continuous columns
(`logic_models.py`) by enumerating the integer columns and trying the
thresholds of every comparison for the others.  The same model generated
with debug lines on (every native reading stands aside) must give the same
program."""

import contextlib
import io
import logging

import pytest
from hypothesis import example, given

from fuzz_settings import fuzz_settings
from linear_models import enumerated, linear_models, name, num, binop
from logic_models import Atom, cmp, logic_models, opl_text, pinned
from tanvex.sparseforge import SciPyCSCCodeGenerator


class Drop(logging.Handler):
    def emit(self, record):
        pass


@contextlib.contextmanager
def debug_lines():
    lg = logging.getLogger("tanvex.sparseforge")
    level, propagate, drop = lg.level, lg.propagate, Drop()
    lg.addHandler(drop)
    lg.propagate = False
    lg.setLevel(logging.DEBUG)
    try:
        yield
    finally:
        lg.setLevel(level)
        lg.removeHandler(drop)
        lg.propagate = propagate


def run_program(text):
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<generated>", "exec"), ns)
    return ns["results_container"]["scipy_output"]


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def dvar(n, var_type):
    return {"type": "dvar", "name": n, "var_type": var_type}


def model(sense, objective, decls, constraints):
    return {"declarations": decls, "objective": {"type": sense, "expression": objective}, "constraints": constraints}


# Strict comparisons over integer columns with fractional coefficients: a
# margin of 1e-6 is within the solver's feasibility tolerance, so the strict
# row admitted the point on its boundary.
HALF_X_BELOW = enumerated(  # int x in 0..3; max x; 0.5 x < 1.5  -> x = 2
    model("maximize", name("x"), [dvar("x", "int+")],
          [con("<=", name("x"), num(3)), con("<", binop("*", num(0.5), name("x")), num(1.5))]),
    {}, [(0, 3)], lambda p: 0.5 * p[0] < 1.5, lambda p: p[0])
NEGATIVE_SCALED_SUM = enumerated(  # boolean a, b, c; a < -1.5 (b + c): infeasible
    model("minimize", name("b"), [dvar(v, "boolean") for v in "abc"],
          [con("<", name("a"), {"type": "uminus", "value": binop("*", binop("+", name("b"), name("c")), num(1.5))})]),
    {}, [(0, 1)] * 3, lambda p: p[0] < -1.5 * (p[1] + p[2]), lambda p: p[1])
THREE_HALVES_ABOVE = enumerated(  # int x in -1..0, int+ y <= 2; x * 1.5 > y: infeasible
    model("minimize", name("x"), [dvar("x", "int"), dvar("y", "int+")],
          [con(">=", name("x"), num(-1)), con("<=", name("x"), num(0)), con("<=", name("y"), num(2)),
           con(">", binop("*", name("x"), name("p")), name("y"))]),
    {"p": 1.5}, [(-1, 0), (0, 2)], lambda p: 1.5 * p[0] > p[1], lambda p: p[0])
THREE_HALVES_ABOVE.ast["declarations"].append({"type": "parameter_external", "name": "p"})


@fuzz_settings(400)
@given(linear_models())
@example(HALF_X_BELOW)
@example(NEGATIVE_SCALED_SUM)
@example(THREE_HALVES_ABOVE)
def test_optimum_equals_brute_force(m):
    text = SciPyCSCCodeGenerator(m.ast, m.data).generate_code()
    status, optimum = m.brute_force()
    out = run_program(text)
    assert out["status"] == status
    if optimum is not None:
        assert out["objective_value"] == pytest.approx(optimum, rel=1e-7, abs=1e-7)
    with debug_lines():
        assert SciPyCSCCodeGenerator(m.ast, m.data).generate_code() == text


# --- logical forms ---------------------------------------------------------------------


def arr(n, var_type, size):
    return {"type": "dvar_indexed", "name": n, "var_type": var_type,
            "dimensions": [{"type": "range_index", "start": num(1), "end": num(size)}]}


def at(n, i):
    """n[i]: i a whole number, or the name of the loop variable."""
    index = {"type": "name_reference_index", "name": i} if isinstance(i, str) else \
        {"type": "number_literal_index", "value": i}
    return {"type": "indexed_name", "name": n, "dimensions": [index]}


def over(size, term):
    """sum(i in 1..size) term."""
    return {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1),
                                                                      "end": num(size)}}], "expression": term}


def imp(antecedent, consequent):
    return {"type": "implication_constraint", "antecedent": antecedent, "consequent": consequent}


def times(k, e):
    return binop("*", num(k), e)


def plus(a, b):
    return binop("+", a, b)


X, Y, B, V, Z = name("x"), name("y"), name("b"), name("v"), name("z")
X1, X2 = at("x", 1), at("x", 2)


def col0(op, k, col=0):
    """The comparison `column op k`."""
    return Atom({col: 1}, -k, op)


def implies(ant, cons):
    return lambda P: ~ant.holds(P) | cons.holds(P)


def between(v, lo, hi):
    return [con(">=", v, num(lo)), con("<=", v, num(hi))]


INT_X = [dvar("x", "int+"), dvar("b", "boolean")]
FLOAT_X = [dvar("x", "float+"), dvar("b", "boolean")]
X_LE_10 = col0("<=", 10)


def pin(sense, objective, decls, constraints, columns, holds, atoms=(), coefs=None, loose=False):
    return pinned(model(sense, objective, decls, constraints), {}, columns, holds, atoms, coefs, loose)


# Logical models once solved wrongly, each pinned with its answer (given
# here in the comment), and two shapes of the same faults that the property
# found.
PINNED_LOGIC = {
    # "!=" comparisons in a count were dropped (the row read 0 >= 1).
    "count != >= 1": pin(  # 1
        "minimize", X1, [arr("x", "int+", 1)],
        [con("<=", X1, num(2)), con(">=", over(1, cmp("!=", at("x", "i"), num(0))), num(1))],
        [("x[1]", "int", 0, 2)], col0("!=", 0).holds, coefs={0: 1}),
    "count != <= 1": pin(  # 2
        "maximize", plus(X1, X2), [arr("x", "int+", 2)],
        [con("<=", X1, num(2)), con("<=", X2, num(2)), con("<=", over(2, cmp("!=", at("x", "i"), num(0))), num(1))],
        [("x[1]", "int", 0, 2), ("x[2]", "int", 0, 2)],
        lambda P: (P[:, 0] != 0).astype(int) + (P[:, 1] != 0) <= 1, coefs={0: 1, 1: 1}),
    # ... and so were the terms of a count written right of its comparison.
    "1 <= count": pin(  # 1
        "minimize", X1, [arr("x", "int+", 1)],
        [con("<=", X1, num(2)), con("<=", num(1), over(1, cmp(">=", at("x", "i"), num(1))))],
        [("x[1]", "int", 0, 2)], col0(">=", 1).holds, coefs={0: 1}),
    # Continuous comparisons at their bound.
    "(y >= 1) => (x <= 5)": pin(  # 5 (x and y are capped at 10 here)
        "maximize", X, [dvar("x", "float+"), dvar("y", "float+")],
        [con(">=", Y, num(1)), imp(con(">=", Y, num(1)), con("<=", X, num(5)))],
        [("x", "cont", 0, 10), ("y", "cont", 0, 10)],
        lambda P: col0(">=", 1, 1).holds(P) & implies(col0(">=", 1, 1), col0("<=", 5))(P),
        [col0(">=", 1, 1), col0("<=", 5)], {0: 1}, True),
    **{f"b == (x {op} 1)": pin(  # 1, 0
        "minimize", B, FLOAT_X, [con("<=", X, num(1)), con("==", B, cmp(op, X, num(1)))],
        [("x", "cont", 0, 1), ("b", "int", 0, 1)], lambda P, op=op: P[:, 1] == col0(op, 1).holds(P),
        [col0(op, 1)], {1: 1}, True) for op in ("<=", ">=")},
    **{f"(x >= {lo}) => (y <= 3)": pin(  # 3, 3
        "maximize", Y, [dvar("x", "float"), dvar("y", "float")],
        between(X, lo, 10) + between(Y, 0, 8) + [imp(con(">=", X, num(lo)), con("<=", Y, num(3)))],
        [("x", "cont", lo, 10), ("y", "cont", 0, 8)], implies(col0(">=", lo), col0("<=", 3, 1)),
        [col0(">=", lo), col0("<=", 3, 1)], {1: 1}, True) for lo in (0, 5)},
    "(y > 0) => b == 1": pin(  # 1
        "minimize", B, [dvar("y", "float+"), dvar("b", "boolean")],
        [con(">", Y, num(0)), imp(con(">", Y, num(0)), con("==", B, num(1))), con("<=", Y, num(2))],
        [("y", "cont", 0, 2), ("b", "int", 0, 1)], lambda P: col0(">", 0).holds(P) & (P[:, 1] == 1),
        [col0(">", 0)], {1: 1}, True),
    "-3v - z > 2": pin(  # 1, a supremum
        "minimize", {"type": "uminus", "value": V}, [dvar("v", "float"), dvar("z", "int")],
        between(V, -2, -1) + between(Z, 1, 4) + [con(">", binop("-", times(-3, V), Z), num(2))],
        [("v", "cont", -2, -1), ("z", "int", 1, 4)], Atom({0: -3, 1: -1}, -2, ">").holds,
        [Atom({0: -3, 1: -1}, -2, ">")], {0: -1}, True),
    # Big-M from stand-in bounds cut real solutions.
    **{f"b == (x <= 10), {label}": pin(  # 3000, 3000, 5000
        "maximize", X, INT_X, [con("==", B, cmp("<=", X, num(10))), bound], [("x", "wide", 0, top), ("b", "int", 0, 1)],
        lambda P: P[:, 1] == X_LE_10.holds(P), [X_LE_10], {0: 1})
       for label, bound, top in (("3000 >= x", con(">=", num(3000), X), 3000),
                                 ("x - 3000 <= 0", con("<=", binop("-", X, num(3000)), num(0)), 3000),
                                 ("2*x <= 10000", con("<=", times(2, X), num(10000)), 5000))},
    **{f"2*x[1] <= 10000, {label}": pin(  # 5000, 5000
        "maximize", X1, [arr("x", "int+", 1)], [con("<=", times(2, X1), num(10000)), constraint],
        [("x[1]", "wide", 0, 5000)], comparison.holds, [comparison], {0: 1})
       for label, constraint, comparison in (
           ("count >= 1", con(">=", over(1, cmp(">=", at("x", "i"), num(0))), num(1)), col0(">=", 0)),
           ("x[1] != 3", con("!=", X1, num(3)), col0("!=", 3)))},
    "(b == 0) => (x <= 2)": pin(  # -7
        "minimize", plus(times(-3, X), times(2, B)), INT_X, [imp(con("==", B, num(0)), con("<=", X, num(2))),
                                                             con(">=", num(3), X)],
        [("x", "int", 0, 3), ("b", "int", 0, 1)], lambda P: (P[:, 1] == 1) | (P[:, 0] <= 2), coefs={0: -3, 1: 2}),
    # A strict weighted sum with fractional weights.
    "sum 0.5*(v[i] >= 1) > 1": pin(  # infeasible
        "maximize", plus(at("v", 1), at("v", 2)), [arr("v", "boolean", 2)],
        [con(">", over(2, times(0.5, cmp(">=", at("v", "i"), num(1)))), num(1))],
        [("v[1]", "int", 0, 1), ("v[2]", "int", 0, 1)], lambda P: 0.5 * (P[:, 0] >= 1) + 0.5 * (P[:, 1] >= 1) > 1,
        coefs={0: 1, 1: 1}),
    # A fractional coefficient over an integer column: the margin of 1e-6
    # of a row that is not integral made the solve fail.
    "0.5*x != 1.5": pin(  # 2
        "maximize", X, [dvar("x", "int+")], [con("<=", X, num(3)), con("!=", times(0.5, X), num(1.5))],
        [("x", "int", 0, 3)], lambda P: 0.5 * P[:, 0] != 1.5, coefs={0: 1}),
}


@fuzz_settings(500)
@given(logic_models())
def test_logical_forms_optimum_equals_brute_force(m):
    text = SciPyCSCCodeGenerator(m.ast, m.data).generate_code()
    status, optimum = m.brute_force()
    out = run_program(text)
    said = f"{opl_text(m)}\n  generator: {out['status']} {out['objective_value']}, brute force: {status} {optimum}"
    assert out["status"] == status, said
    if optimum is not None:
        assert out["objective_value"] == pytest.approx(optimum, rel=0, abs=m.tolerance(optimum)), said
    with debug_lines():
        assert SciPyCSCCodeGenerator(m.ast, m.data).generate_code() == text


for _m in PINNED_LOGIC.values():
    test_logical_forms_optimum_equals_brute_force = example(_m)(test_logical_forms_optimum_equals_brute_force)
