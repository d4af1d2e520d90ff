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

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

TOOLS = ("tanvex", "pulp", "pyomo", "linopy")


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


class SolverCall(Exception):
    """Raised by the stand-in solver: the program has reached its solver call."""


def run_tanvex(n):
    import logging
    import numpy as np
    import scipy.optimize
    from tanvex.sparseforge import SciPyCSCCodeGenerator

    ast = basic_model(n)
    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    t0 = time.perf_counter()
    program = SciPyCSCCodeGenerator(ast, {}, logging.getLogger("bench")).generate_code()
    t1 = time.perf_counter()

    seen = {}

    def stand_in(c, A_ub=None, b_ub=None, A_eq=None, b_eq=None, bounds=None, **kwargs):
        seen["t"] = time.perf_counter()
        seen.update(c=c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, bounds=bounds)
        raise SolverCall

    real = scipy.optimize.linprog
    scipy.optimize.linprog = stand_in
    try:
        t2 = time.perf_counter()
        exec(compile(program, "<program>", "exec"), {"results_container": {}})
    finally:
        scipy.optimize.linprog = real
    program_time = seen["t"] - t2

    # The solver-ready form is the model's.
    a = seen["A_ub"]
    assert a.shape == (2 * n * n, 2 * n * n) and a.nnz == 4 * n * n and seen["A_eq"] is None
    b = np.asarray(seen["b_ub"])
    assert b[0::2].tolist() == [-(i - 1.0) for i in range(1, n + 1) for _ in range(n)] and not b[1::2].any()
    assert sorted(set(seen["c"])) == [1.0, 2.0] and len(seen["bounds"]) == 2 * n * n
    if n <= 100:
        ns = {"results_container": {}}
        import contextlib
        import io
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(program, "<program>", "exec"), ns)
        out = ns["results_container"]["scipy_output"]
        assert out["status"] == "OPTIMAL" and abs(out["objective_value"] - n * n * (n - 1)) < 1e-6 * n ** 3
    return {"time": (t1 - t0) + program_time, "generate": t1 - t0, "program": program_time,
            "size_mb": len(program.encode()) / 1e6}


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


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def one(tool, n):
    """Runs one measurement in this process; prints its JSON line."""
    import numpy  # noqa: F401  (the baseline holds what every tool uses)
    import scipy.optimize  # noqa: F401
    import scipy.sparse  # noqa: F401
    try:
        __import__({"tanvex": "tanvex.sparseforge", "pulp": "pulp", "pyomo": "pyomo.environ",
                    "linopy": "linopy"}[tool])
    except ImportError:
        print(json.dumps({"missing": True}))
        return
    base = rss_mb()
    result = globals()["run_" + tool](n)
    result["peak_mb"] = rss_mb() - base
    print(json.dumps(result))


def main(argv):
    if argv[:1] == ["--one"]:
        one(argv[1], int(argv[2]))
        return 0
    sizes = [int(a) for a in argv] or [100, 300, 1000]
    print(f"{'n':>5} {'tool':<8} {'time s':>8} {'peak MB':>8}  notes")
    for n in sizes:
        for tool in TOOLS:
            done = subprocess.run([sys.executable, __file__, "--one", tool, str(n)], capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{n:>5} {tool:<8} failed: {done.stderr.strip().splitlines()[-1:]}")
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            if r.get("missing"):
                print(f"{n:>5} {tool:<8} not installed")
                continue
            notes = ""
            if tool == "tanvex":
                notes = f"generate {r['generate']:.3f} s + program {r['program']:.3f} s, program {r['size_mb']:.1f} MB"
            print(f"{n:>5} {tool:<8} {r['time']:>8.3f} {r['peak_mb']:>8.0f}  {notes}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
