"""Coefficients the solver cannot take: a model whose final cost
coefficients, constraint coefficients or objective constant are not finite
or reach the solver's limits (a cost of magnitude 1e20, a constraint
coefficient of magnitude 1e15: HiGHS reads the one as infinite and the
other as a model error) is refused with a SemanticError naming the place,
the value and the limit, before a program is written.  Values just below
the limits still solve to their optimum, and right-hand sides and bounds
of any size are left to mean no limit.  Each model runs through
`tanvex.solve` on files and through the generator with its program run."""

import contextlib
import io
import json
import logging
import re

import pytest

import tanvex
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator

from opl_nodes import binop, con, name, num, over, rng, total

X = name("x")


def params(*names):
    return [{"type": "parameter_external", "name": n} for n in names]


def model(objective, constraints, *param_names, decls=None):
    return {"declarations": params(*param_names) + (decls or [{"type": "dvar", "name": "x", "var_type": "float+"}]),
            "objective": {"type": "minimize", "expression": objective}, "constraints": list(constraints)}


def times(a, b):
    return binop("*", a, b)


AT_LEAST_2 = con(">=", X, num(2))
# minimize c * x subject to x >= 2: the optimum is 2c.
COST = model(times(name("c"), X), [AT_LEAST_2], "c")
# minimize x subject to x <= 10, a * x >= a: the optimum is x = 1.
ROW = model(X, [con("<=", X, num(10)), con(">=", times(name("a"), X), name("a"))], "a")
# minimize x subject to x <= 10, a * x == a: x = 1.
EQ_ROW = model(X, [con("<=", X, num(10)), con("==", times(name("a"), X), name("a"))], "a")
# minimize (c * d) * x subject to x >= 2.
PRODUCT_COST = model(times(times(name("c"), name("d")), X), [AT_LEAST_2], "c", "d")
# minimize x subject to (c * d) * x >= 1.
PRODUCT_ROW = model(X, [con(">=", times(times(name("c"), name("d")), X), num(1))], "c", "d")
# minimize x + c * d subject to x >= 2: the constant is c * d.
PRODUCT_CONSTANT = model(binop("+", X, times(name("c"), name("d"))), [AT_LEAST_2], "c", "d")
# minimize x subject to x >= 2, x <= u: the optimum is 2 whatever u >= 2.
HUGE_RHS = model(X, [AT_LEAST_2, con("<=", X, name("u"))], "u")
# 3000 rows a[i] * x[i] >= a[i], i in 1..3000, minimize the sum of x: 3000.
N = 3000
MANY = model(total([over("i", rng(num(1), num(N)))], {"type": "indexed_name", "name": "x",
                                                       "dimensions": [{"type": "name_reference_index", "name": "i"}]}),
             [{"type": "forall_constraint", "iterators": [over("i", rng(num(1), num(N)))],
               "constraints": [con(">=", times({"type": "indexed_name", "name": "a", "dimensions": [
                   {"type": "name_reference_index", "name": "i"}]}, {"type": "indexed_name", "name": "x", "dimensions": [
                       {"type": "name_reference_index", "name": "i"}]}),
                   {"type": "indexed_name", "name": "a", "dimensions": [{"type": "name_reference_index", "name": "i"}]})]}],
             decls=[{"type": "parameter_external_indexed", "name": "a",
                     "dimensions": [{"type": "range_index", "start": num(1), "end": num(N)}]},
                    {"type": "dvar_indexed", "name": "x", "var_type": "float+",
                     "dimensions": [{"type": "range_index", "start": num(1), "end": num(N)}]}])


def many_data(at, value):
    a = [1.0] * N
    a[at - 1] = value
    return {"a": a}


REFUSED = {
    "cost 1e300": (COST, {"c": 1e300}, ["Objective coefficient of column 'x' is 1e+300",
                                        "cost coefficient of magnitude below 1e+20"]),
    "cost 1e20": (COST, {"c": 1e20}, ["Objective coefficient of column 'x' is 1e+20", "below 1e+20"]),
    "cost -1e20 maximized": ({**COST, "objective": {"type": "maximize", "expression": COST["objective"]["expression"]}},
                             {"c": -1e20}, ["Objective coefficient of column 'x' is 1e+20", "below 1e+20"]),
    "matrix 1e15": (ROW, {"a": 1e15}, ["Constraint coefficient in row 1 of A_ub (constraints[1]), column 'x', "
                                       "is -1000000000000000.0", "constraint coefficient of magnitude below 1e+15"]),
    "matrix 1e300": (ROW, {"a": 1e300}, ["row 1 of A_ub (constraints[1]), column 'x', is -1e+300", "below 1e+15"]),
    "matrix 1e16 in an equality": (EQ_ROW, {"a": 1e16}, ["row 0 of A_eq (constraints[1]), column 'x', is 1e+16",
                                                         "below 1e+15"]),
    "cost product overflows": (PRODUCT_COST, {"c": 1e200, "d": 1e200},
                               ["Objective coefficient of column 'x' is inf", "below 1e+20"]),
    "matrix product overflows": (PRODUCT_ROW, {"c": 1e200, "d": -1e200},
                                 ["row 0 of A_ub (constraints[0]), column 'x', is inf", "below 1e+15"]),
    "constant product overflows": (PRODUCT_CONSTANT, {"c": 1e200, "d": 1e200},
                                   ["Objective constant is inf", "must be finite"]),
    "one row of 3000": (MANY, many_data(2345, 2e15), ["row 2344 of A_ub (constraints[0]), column 'x_2345', "
                                                      "is -2000000000000000.0", "below 1e+15"]),
}

SOLVED = {
    "cost just below 1e20": (COST, {"c": 9.9e19}, 1.98e20),
    "negative cost just above -1e20": ({**COST, "constraints": [con("<=", X, num(2))]}, {"c": -9.9e19}, -1.98e20),
    "matrix just below 1e15": (ROW, {"a": 9.9e14}, 1.0),
    "equality just below 1e15": (EQ_ROW, {"a": 9.9e14}, 1.0),
    "product just below 1e20": (PRODUCT_COST, {"c": 9e9, "d": 1e9}, 1.8e19),
    "right-hand side 1e300 is no limit": (HUGE_RHS, {"u": 1e300}, 2.0),
    "3000 rows just below 1e15": (MANY, many_data(2345, 9e14), float(N)),
}


def through_files(tmp_path, ast, data):
    (tmp_path / "model.json").write_text(json.dumps(ast))
    (tmp_path / "data.json").write_text(json.dumps(data))
    with contextlib.redirect_stdout(io.StringIO()):
        return tanvex.solve(tmp_path / "model.json", tmp_path / "data.json")


def through_generator(tmp_path, ast, data):
    text = SciPyCSCCodeGenerator(ast, data, logging.getLogger("test.solver_limits")).generate_code()
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    return ns["results_container"]["scipy_output"]


RUNS = {"tanvex.solve": through_files, "generator": through_generator}


@pytest.fixture(autouse=True)
def quiet_generator_log():
    logging.disable(logging.ERROR)
    yield
    logging.disable(logging.NOTSET)


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("case", REFUSED)
def test_coefficients_beyond_the_solver_are_refused(tmp_path, run, case):
    ast, data, words = REFUSED[case]
    with pytest.raises(SemanticError) as caught:
        RUNS[run](tmp_path, ast, data)
    for w in words:
        assert w in str(caught.value), (w, str(caught.value))


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("case", SOLVED)
def test_values_below_the_limits_solve(tmp_path, run, case):
    ast, data, expected = SOLVED[case]
    out = RUNS[run](tmp_path, ast, data)
    assert out["status"] == "OPTIMAL", out
    assert out["objective_value"] == pytest.approx(expected, rel=1e-9)
