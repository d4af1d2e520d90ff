"""The "basic model" built by tanvex and by PuLP, Pyomo and linopy.

    for i, j in 1..n:  x[i,j] - y[i,j] >= i - 1,  x[i,j] + y[i,j] >= 0
    minimise sum(i, j) 2 x[i,j] + y[i,j]          (x, y >= 0)

2n^2 columns, 2n^2 rows, 4n^2 nonzeros; the optimum is n^2 (n - 1).

Measured for each tool and n, each in a process of its own (so its peak
memory is its own): the time from the model in memory to a solver-ready
form, and the peak resident memory above the process's baseline (the
interpreter with numpy and scipy, and the tool, imported).
- tanvex: generating the program (`generate_code` on the AST), then running
  the program up to its solver call (compiling it, loading its data, building
  the sparse matrices); the program's size is given too.  The matrices the
  program hands to the solver are checked (shape, nonzeros, right-hand
  sides), and at the smallest n the model is solved and its optimum checked.
- PuLP: building the problem and writing it as MPS.
- Pyomo: building the model and writing it as LP.
- linopy: building the model and writing it as LP.

Run:  bash scripts/dev.sh bench [n ...]        (default n = 100 300 1000)
      .venv/bin/python benchmarks/bench_basic_model.py [n ...]
A tool that is not installed is reported as such.
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # the shared harness beside this file
import side_by_side  # noqa: E402


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def xy(var):
    return {"type": "indexed_name", "name": var, "dimensions": [{"type": "name_reference_index", "name": "i"},
                                                                {"type": "name_reference_index", "name": "j"}]}


def binop(op, left, right):
    return {"type": "binop", "op": op, "left": left, "right": right}


def basic_model(n):
    dims = [{"type": "range_index", "start": num(1), "end": name("n")}] * 2
    loops = [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1), "end": name("n")}},
             {"iterator": "j", "range": {"type": "range_specifier", "start": num(1), "end": name("n")}}]
    return {
        "declarations": [{"type": "parameter_inline", "name": "n", "value": n},
                         {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": dims},
                         {"type": "dvar_indexed", "name": "y", "var_type": "float+", "dimensions": dims}],
        "objective": {"type": "minimize", "expression": {
            "type": "sum", "iterators": loops, "expression": binop("+", binop("*", num(2), xy("x")), xy("y"))}},
        "constraints": [{"type": "forall_constraint", "iterators": loops, "constraints": [
            {"type": "constraint", "op": ">=", "left": binop("-", xy("x"), xy("y")), "right": binop("-", name("i"), num(1))},
            {"type": "constraint", "op": ">=", "left": binop("+", xy("x"), xy("y")), "right": num(0)}]}],
    }


def run_tanvex(n):
    import numpy as np

    program, result, seen = side_by_side.tanvex_to_solver_call(basic_model(n), {})
    # The solver-ready form is the model's.
    a = seen["A_ub"]
    assert a.shape == (2 * n * n, 2 * n * n) and a.nnz == 4 * n * n and seen["A_eq"] is None
    b = np.asarray(seen["b_ub"])
    assert b[0::2].tolist() == [-(i - 1.0) for i in range(1, n + 1) for _ in range(n)] and not b[1::2].any()
    assert sorted(set(seen["c"])) == [1.0, 2.0] and len(seen["bounds"]) == 2 * n * n
    if n <= 100:
        out = side_by_side.solve_program(program)
        assert out["status"] == "OPTIMAL" and abs(out["objective_value"] - n * n * (n - 1)) < 1e-6 * n ** 3
    return result


def run_pulp(n):
    import pulp

    t0 = time.perf_counter()
    prob = pulp.LpProblem("basic", pulp.LpMinimize)
    idx = [(i, j) for i in range(1, n + 1) for j in range(1, n + 1)]
    if hasattr(prob, "add_variable_dict"):  # PuLP 4: variables belong to the problem
        x = prob.add_variable_dict("x", (range(1, n + 1), range(1, n + 1)), lowBound=0)
        y = prob.add_variable_dict("y", (range(1, n + 1), range(1, n + 1)), lowBound=0)
    else:
        x = pulp.LpVariable.dicts("x", idx, lowBound=0)
        y = pulp.LpVariable.dicts("y", idx, lowBound=0)
    prob += pulp.lpSum(2 * x[k] + y[k] for k in idx)
    for i, j in idx:
        prob += x[i, j] - y[i, j] >= i - 1
        prob += x[i, j] + y[i, j] >= 0
    with tempfile.TemporaryDirectory() as d:
        prob.writeMPS(os.path.join(d, "basic.mps"))
    return {"time": time.perf_counter() - t0}


def run_pyomo(n):
    import pyomo.environ as pyo

    t0 = time.perf_counter()
    m = pyo.ConcreteModel()
    m.I = pyo.RangeSet(1, n)
    m.x = pyo.Var(m.I, m.I, domain=pyo.NonNegativeReals)
    m.y = pyo.Var(m.I, m.I, domain=pyo.NonNegativeReals)
    m.obj = pyo.Objective(expr=sum(2 * m.x[i, j] + m.y[i, j] for i in m.I for j in m.I), sense=pyo.minimize)
    m.c1 = pyo.Constraint(m.I, m.I, rule=lambda m, i, j: m.x[i, j] - m.y[i, j] >= i - 1)
    m.c2 = pyo.Constraint(m.I, m.I, rule=lambda m, i, j: m.x[i, j] + m.y[i, j] >= 0)
    with tempfile.TemporaryDirectory() as d:
        m.write(os.path.join(d, "basic.lp"))
    return {"time": time.perf_counter() - t0}


def run_linopy(n):
    import linopy
    import pandas as pd
    import xarray as xr

    t0 = time.perf_counter()
    m = linopy.Model()
    coords = [pd.RangeIndex(1, n + 1, name="i"), pd.RangeIndex(1, n + 1, name="j")]
    x = m.add_variables(lower=0, coords=coords, name="x")
    y = m.add_variables(lower=0, coords=coords, name="y")
    i = xr.DataArray(range(1, n + 1), coords=[coords[0]])
    m.add_constraints(x - y >= i - 1, name="c1")
    m.add_constraints(x + y >= 0, name="c2")
    m.add_objective((2 * x + y).sum())
    with tempfile.TemporaryDirectory() as d:
        m.to_file(os.path.join(d, "basic.lp"))
    return {"time": time.perf_counter() - t0}


if __name__ == "__main__":
    sys.exit(side_by_side.main(__file__, globals(), sys.argv[1:], (100, 300, 1000)))
