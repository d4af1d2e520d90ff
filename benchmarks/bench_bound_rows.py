"""Rows that bound one variable by a number, built by tanvex and by PuLP,
Pyomo and linopy.

    dvar float x[1..n], y[1..n];
    minimize sum(i in 1..n) x[i] + y[i];
    forall(i in 1..n) { x[i] >= 0; x[i] <= i; y[i] >= 1; x[i] + y[i] >= i; }

n columns of each kind; three of the four rows per i compare one variable
with a number (their bounds are recorded as the generator writes them).  The
optimum is sum(i) max(i, 1 + 0) with x[i] = i - 1, y[i] = 1: n (n + 1) / 2.

Measured like the basic model (benchmarks/side_by_side.py); at n <= 100 the
program is solved and its optimum checked.

Run:  bash scripts/dev.sh bench bound_rows [n ...]     (default n = 10000 100000 300000)
      .venv/bin/python benchmarks/bench_bound_rows.py [n ...]
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # the shared harness beside this file
import side_by_side  # noqa: E402


def num(v):
    return {"type": "number", "value": v}


def el(v):
    return {"type": "indexed_name", "name": v, "dimensions": [{"type": "name_reference_index", "name": "i"}]}


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def plus(a, b):
    return {"type": "binop", "op": "+", "left": a, "right": b}


def bound_rows_model(n):
    over = [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1), "end": num(n)}}]
    dims = [{"type": "range_index", "start": num(1), "end": num(n)}]
    i = {"type": "name", "value": "i"}
    return {
        "declarations": [{"type": "dvar_indexed", "name": v, "var_type": "float", "dimensions": dims} for v in "xy"],
        "objective": {"type": "minimize", "expression": {"type": "sum", "iterators": over,
                                                         "expression": plus(el("x"), el("y"))}},
        "constraints": [{"type": "forall_constraint", "iterators": over, "constraints": [
            con(">=", el("x"), num(0)), con("<=", el("x"), i), con(">=", el("y"), num(1)),
            con(">=", plus(el("x"), el("y")), i)]}],
    }


def run_tanvex(n):
    program, result, seen = side_by_side.tanvex_to_solver_call(bound_rows_model(n), {})
    assert seen["A_ub"].shape[1] == 2 * n and len(seen["bounds"]) == 2 * n
    if n <= 100:
        out = side_by_side.solve_program(program)
        assert out["status"] == "OPTIMAL" and abs(out["objective_value"] - n * (n + 1) / 2) < 1e-6 * n * n
    return result


def run_pulp(n):
    import pulp

    t0 = time.perf_counter()
    prob = pulp.LpProblem("bound_rows", pulp.LpMinimize)
    idx = range(1, n + 1)
    if hasattr(prob, "add_variable_dict"):  # PuLP 4: variables belong to the problem
        x, y = prob.add_variable_dict("x", idx), prob.add_variable_dict("y", idx)
    else:
        x, y = pulp.LpVariable.dicts("x", idx), pulp.LpVariable.dicts("y", idx)
    prob += pulp.lpSum(x[i] + y[i] for i in idx)
    for i in idx:
        prob += x[i] >= 0
        prob += x[i] <= i
        prob += y[i] >= 1
        prob += x[i] + y[i] >= i
    with tempfile.TemporaryDirectory() as d:
        prob.writeMPS(os.path.join(d, "bound_rows.mps"))
    return {"time": time.perf_counter() - t0}


def run_pyomo(n):
    import pyomo.environ as pyo

    t0 = time.perf_counter()
    m = pyo.ConcreteModel()
    m.I = pyo.RangeSet(1, n)
    m.x = pyo.Var(m.I)
    m.y = pyo.Var(m.I)
    m.obj = pyo.Objective(expr=sum(m.x[i] + m.y[i] for i in m.I), sense=pyo.minimize)
    m.c1 = pyo.Constraint(m.I, rule=lambda m, i: m.x[i] >= 0)
    m.c2 = pyo.Constraint(m.I, rule=lambda m, i: m.x[i] <= i)
    m.c3 = pyo.Constraint(m.I, rule=lambda m, i: m.y[i] >= 1)
    m.c4 = pyo.Constraint(m.I, rule=lambda m, i: m.x[i] + m.y[i] >= i)
    with tempfile.TemporaryDirectory() as d:
        m.write(os.path.join(d, "bound_rows.lp"))
    return {"time": time.perf_counter() - t0}


def run_linopy(n):
    import linopy
    import pandas as pd
    import xarray as xr

    t0 = time.perf_counter()
    m = linopy.Model()
    coords = [pd.RangeIndex(1, n + 1, name="i")]
    x = m.add_variables(coords=coords, name="x")
    y = m.add_variables(coords=coords, name="y")
    i = xr.DataArray(range(1, n + 1), coords=coords)
    m.add_constraints(x >= 0, name="c1")
    m.add_constraints(x <= i, name="c2")
    m.add_constraints(y >= 1, name="c3")
    m.add_constraints(x + y >= i, name="c4")
    m.add_objective((x + y).sum())
    with tempfile.TemporaryDirectory() as d:
        m.to_file(os.path.join(d, "bound_rows.lp"))
    return {"time": time.perf_counter() - t0}


if __name__ == "__main__":
    sys.exit(side_by_side.main(__file__, globals(), sys.argv[1:], (10_000, 100_000, 300_000)))
