"""The generator against brute force: random well-formed linear models over a
few integer columns with small domains (`linear_models.py`) are generated,
the emitted program is run with SciPy, and its status and optimum must equal
the optimum found here by enumerating every integer point of the box.  The
same model generated with debug lines on (every native reading stands aside)
must give the same program."""

import contextlib
import io
import logging

import pytest
from hypothesis import example, given

from fuzz_settings import fuzz_settings
from linear_models import enumerated, linear_models, name, num, binop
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
