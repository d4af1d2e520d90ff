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


def x_(i):
    return {"type": "indexed_name", "name": "x", "dimensions": [{"type": "number_literal_index", "value": i}]}


def over_x(size, term):
    """sum(i in 1..size) term, term written over x[i] (or v[i])."""
    return {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1),
                                                                      "end": num(size)}}], "expression": term}


def at_i(n):
    return {"type": "indexed_name", "name": n, "dimensions": [{"type": "name_reference_index", "name": "i"}]}


def imp(antecedent, consequent):
    return {"type": "implication_constraint", "antecedent": antecedent, "consequent": consequent}


X, Y, B, V, Z = name("x"), name("y"), name("b"), name("v"), name("z")


def x_between(lo, hi):
    return [con(">=", X, num(lo)), con("<=", X, num(hi))]


def y_between(lo, hi):
    return [con(">=", Y, num(lo)), con("<=", Y, num(hi))]


def count_model(sense, count_constraint, size, bound_node):
    """int+ x[1..size]; x[i] <= bound; count_constraint; sense sum x."""
    objective = x_(1) if size == 1 else binop("+", x_(1), x_(2))
    return model(sense, objective, [arr("x", "int+", size)],
                 [bound_node(i) for i in range(1, size + 1)] + [count_constraint])


def at_most_2(i):
    return con("<=", x_(i), num(2))


def one_column(op, k):
    """The comparison column 0 op k."""
    return Atom({0: 1}, -k, op)


def implied(ant, cons):
    return lambda X_: ~ant.holds(X_) | cons.holds(X_)


# Issue 19's reproductions, each with the answer an enumeration gives here.
# Counts of "!=" comparisons: the terms were dropped (0 >= 1).
NE_COUNT_AT_LEAST_1 = pinned(
    count_model("minimize", con(">=", over_x(1, cmp("!=", at_i("x"), num(0))), num(1)), 1, at_most_2), {},
    [("x[1]", "int", 0, 2)], lambda X_: one_column("!=", 0).holds(X_), objective={0: 1})          # 1
NE_COUNT_AT_MOST_1 = pinned(
    count_model("maximize", con("<=", over_x(2, cmp("!=", at_i("x"), num(0))), num(1)), 2, at_most_2), {},
    [("x[1]", "int", 0, 2), ("x[2]", "int", 0, 2)],
    lambda X_: (X_[:, 0] != 0).astype(int) + (X_[:, 1] != 0) <= 1, objective={0: 1, 1: 1})       # 2
# A count written on the right of its comparison dropped its terms as well.
COUNT_ON_THE_RIGHT = pinned(
    count_model("minimize", con("<=", num(1), over_x(1, cmp(">=", at_i("x"), num(1)))), 1, at_most_2), {},
    [("x[1]", "int", 0, 2)], lambda X_: one_column(">=", 1).holds(X_), objective={0: 1})          # 1
# Continuous comparisons at their boundary.
Y_AT_LEAST_1 = Atom({1: 1}, -1, ">=")
ANTECEDENT_HOLDS_AT_ITS_BOUND = pinned(
    model("maximize", X, [dvar("x", "float+"), dvar("y", "float+")],
          [con(">=", Y, num(1)), imp(con(">=", Y, num(1)), con("<=", X, num(5)))]), {},
    [("x", "cont", 0, 10), ("y", "cont", 0, 10)],
    lambda X_: Y_AT_LEAST_1.holds(X_) & implied(Y_AT_LEAST_1, one_column("<=", 5))(X_),
    [Y_AT_LEAST_1, one_column("<=", 5)], {0: 1}, loose=True)                                     # 5
REIFIED_AT_ITS_BOUND = {
    op: pinned(model("minimize", B, [dvar("x", "float+"), dvar("b", "boolean")],
                     [con("<=", X, num(1)), con("==", B, cmp(op, X, num(1)))]), {},
               [("x", "cont", 0, 1), ("b", "int", 0, 1)],
               lambda X_, op=op: X_[:, 1] == one_column(op, 1).holds(X_), [one_column(op, 1)], {1: 1}, loose=True)
    for op in ("<=", ">=")}                                                                      # 1, 0
ANTECEDENT_AT_THE_LOWER_BOUND = {
    lo: pinned(model("maximize", Y, [dvar("x", "float"), dvar("y", "float")],
                     x_between(lo, 10) + y_between(0, 8) + [imp(con(">=", X, num(lo)), con("<=", Y, num(3)))]), {},
               [("x", "cont", lo, 10), ("y", "cont", 0, 8)],
               lambda X_, lo=lo: implied(one_column(">=", lo), Atom({1: 1}, -3, "<="))(X_),
               [one_column(">=", lo), Atom({1: 1}, -3, "<=")], {1: 1}, loose=True)
    for lo in (0, 5)}                                                                            # 3, 3
STRICT_ANTECEDENT_FIXED_CHARGE = pinned(
    model("minimize", B, [dvar("y", "float+"), dvar("b", "boolean")],
          [con(">", Y, num(0)), imp(con(">", Y, num(0)), con("==", B, num(1))), con("<=", Y, num(2))]), {},
    [("y", "cont", 0, 2), ("b", "int", 0, 1)],
    lambda X_: one_column(">", 0).holds(X_) & (X_[:, 1] == 1), [one_column(">", 0)], {1: 1}, loose=True)  # 1
V_Z = Atom({0: -3, 1: -1}, -2, ">")
STRICT_BETWEEN_CONTINUOUS_EXPRESSIONS = pinned(
    model("minimize", {"type": "uminus", "value": V}, [dvar("v", "float"), dvar("z", "int")],
          [con(">=", V, num(-2)), con("<=", V, num(-1)), con(">=", Z, num(1)), con("<=", Z, num(4)),
           con(">", binop("-", binop("*", num(-3), V), Z), num(2))]), {},
    [("v", "cont", -2, -1), ("z", "int", 1, 4)], V_Z.holds, [V_Z], {0: -1}, loose=True)          # sup 1
# Big-M from stand-in bounds: bounds written reversed, as rows or scaled.
WIDE_REIFIED = {
    label: pinned(model("maximize", X, [dvar("x", "int+"), dvar("b", "boolean")],
                        [con("==", B, cmp("<=", X, num(10))), bound]), {},
                  [("x", "wide", 0, top), ("b", "int", 0, 1)],
                  lambda X_: X_[:, 1] == one_column("<=", 10).holds(X_), [one_column("<=", 10)], {0: 1})
    for label, bound, top in (("3000 >= x", con(">=", num(3000), X), 3000),
                              ("x - 3000 <= 0", con("<=", binop("-", X, num(3000)), num(0)), 3000),
                              ("2*x <= 10000", con("<=", binop("*", num(2), X), num(10000)), 5000))}
WIDE_ALONGSIDE = {
    label: pinned(model("maximize", x_(1), [arr("x", "int+", 1)],
                        [con("<=", binop("*", num(2), x_(1)), num(10000)), constraint]), {},
                  [("x[1]", "wide", 0, 5000)], atom_.holds, [atom_], {0: 1})
    for label, constraint, atom_ in (
        ("count", con(">=", over_x(1, cmp(">=", at_i("x"), num(0))), num(1)), one_column(">=", 0)),
        ("!=", con("!=", x_(1), num(3)), one_column("!=", 3)))}                                # 5000
ZERO_ANTECEDENT = pinned(
    model("minimize", binop("+", binop("*", num(-3), X), binop("*", num(2), B)), [dvar("x", "int+"), dvar("b", "boolean")],
          [imp(con("==", B, num(0)), con("<=", X, num(2))), con(">=", num(3), X)]), {},
    [("x", "int", 0, 3), ("b", "int", 0, 1)], lambda X_: (X_[:, 1] == 1) | (X_[:, 0] <= 2), objective={0: -3, 1: 2})  # -7
# A strict weighted sum with fractional weights.
HALVES_ABOVE_1 = pinned(
    model("maximize", binop("+", {"type": "indexed_name", "name": "v", "dimensions": [{"type": "number_literal_index", "value": 1}]},
                            {"type": "indexed_name", "name": "v", "dimensions": [{"type": "number_literal_index", "value": 2}]}),
          [arr("v", "boolean", 2)], [con(">", over_x(2, binop("*", num(0.5), cmp(">=", at_i("v"), num(1)))), num(1))]), {},
    [("v[1]", "int", 0, 1), ("v[2]", "int", 0, 1)], lambda X_: 0.5 * (X_[:, 0] >= 1) + 0.5 * (X_[:, 1] >= 1) > 1,
    objective={0: 1, 1: 1})                                                                      # infeasible
# A fractional coefficient over an integer column: the 1e-6 margin of a
# non-integral row made the solve fail.
HALVES_NOT_EQUAL = pinned(
    model("maximize", X, [dvar("x", "int+")], [con("<=", X, num(3)), con("!=", binop("*", num(0.5), X), num(1.5))]), {},
    [("x", "int", 0, 3)], lambda X_: 0.5 * X_[:, 0] != 1.5, objective={0: 1})                  # 2


@fuzz_settings(300)
@given(logic_models())
@example(NE_COUNT_AT_LEAST_1)
@example(NE_COUNT_AT_MOST_1)
@example(COUNT_ON_THE_RIGHT)
@example(ANTECEDENT_HOLDS_AT_ITS_BOUND)
@example(REIFIED_AT_ITS_BOUND["<="])
@example(REIFIED_AT_ITS_BOUND[">="])
@example(ANTECEDENT_AT_THE_LOWER_BOUND[0])
@example(ANTECEDENT_AT_THE_LOWER_BOUND[5])
@example(STRICT_ANTECEDENT_FIXED_CHARGE)
@example(STRICT_BETWEEN_CONTINUOUS_EXPRESSIONS)
@example(WIDE_REIFIED["3000 >= x"])
@example(WIDE_REIFIED["x - 3000 <= 0"])
@example(WIDE_REIFIED["2*x <= 10000"])
@example(WIDE_ALONGSIDE["count"])
@example(WIDE_ALONGSIDE["!="])
@example(ZERO_ANTECEDENT)
@example(HALVES_ABOVE_1)
@example(HALVES_NOT_EQUAL)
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
