"""A transport model over a set of arcs, built by tanvex and by PuLP, Pyomo
and linopy.

    tuple Arc { int src; int dst; }   {Arc} Arcs = ...;   (about 10% of the pairs)
    dvar float+ flow[Arcs];
    minimize sum(a in Arcs) cost[a] * flow[a];
    forall(s in Sources) sum(a in Arcs: a.src == s) flow[a] <= supply[s];
    forall(t in Sinks)   sum(a in Arcs: a.dst == t) flow[a] >= demand[t];

`n` sources and `n` sinks; each sink has an arc from source 1 besides the
random ones, so the model is feasible.  Every sum over the arcs is filtered
by a field of the arc compared with the enclosing loop value.

Measured like the basic model (benchmarks/side_by_side.py): tanvex from the
AST to the program's solver call (the matrices it hands over are checked:
shape, nonzeros, right-hand sides, costs; at n <= 30 the model is solved and
its optimum compared with SciPy's on a matrix built here from the data); the
others build the model and write it (MPS for PuLP, LP for Pyomo and linopy).
The peers group the arcs by source and by sink themselves, as a user of
those tools writes such a model.

Run:  bash scripts/dev.sh bench transport [n ...]     (default n = 100 300 1000)
      .venv/bin/python benchmarks/bench_transport.py [n ...]
"""

import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # the shared harness beside this file
import side_by_side  # noqa: E402


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def ref(v):
    return {"type": "name_reference_index", "name": v}


def at(var, index):
    return {"type": "indexed_name", "name": var, "dimensions": [ref(index)]}


def over(var, set_name):
    return {"iterator": var, "range": {"type": "named_set", "name": set_name}}


def set_dim(set_name):
    return {"type": "named_set_dimension", "name": set_name}


def arcs_sum(field, loop_var):
    keep = {"type": "binop", "op": "==", "left": {"type": "field_access", "base": name("a"), "field": field},
            "right": name(loop_var), "sem_type": "boolean"}
    return {"type": "sum", "iterators": [over("a", "Arcs")], "expression": at("flow", "a"), "index_constraint": keep}


def transport_model():
    per = lambda p, s: {"type": "parameter_external_indexed", "name": p, "dimensions": [set_dim(s)]}
    return {
        "declarations": [
            {"type": "tuple_type", "name": "Arc", "fields": [{"name": "src"}, {"name": "dst"}]},
            {"type": "typed_set", "name": "Sources"}, {"type": "typed_set", "name": "Sinks"},
            {"type": "set_of_tuples", "name": "Arcs", "tuple_type": "Arc"},
            per("cost", "Arcs"), per("supply", "Sources"), per("demand", "Sinks"),
            {"type": "dvar_indexed", "name": "flow", "var_type": "float+", "dimensions": [set_dim("Arcs")]}],
        "objective": {"type": "minimize", "expression": {
            "type": "sum", "iterators": [over("a", "Arcs")],
            "expression": {"type": "binop", "op": "*", "left": at("cost", "a"), "right": at("flow", "a")}}},
        "constraints": [
            {"type": "forall_constraint", "iterators": [over("s", "Sources")],
             "constraint": {"type": "constraint", "op": "<=", "left": arcs_sum("src", "s"), "right": at("supply", "s")}},
            {"type": "forall_constraint", "iterators": [over("t", "Sinks")],
             "constraint": {"type": "constraint", "op": ">=", "left": arcs_sum("dst", "t"), "right": at("demand", "t")}},
        ],
    }


def transport_data(n, seed=1):
    """Sources and sinks 1..n, arcs (about 10% of the pairs, and (1, t) for
    every sink t), integer costs, supplies and demands."""
    rnd = random.Random(seed)
    arcs = sorted({(s, t) for s in range(1, n + 1) for t in range(1, n + 1) if rnd.random() < 0.1}
                  | {(1, t) for t in range(1, n + 1)})
    return {"Sources": list(range(1, n + 1)), "Sinks": list(range(1, n + 1)), "Arcs": arcs,
            "cost": {a: rnd.randint(1, 20) for a in arcs},
            "supply": [rnd.randint(n, 3 * n) for _ in range(n)] ,
            "demand": [rnd.randint(1, 5) for _ in range(n)]}


def direct_optimum(data):
    """The optimum from SciPy on a matrix built here from the data."""
    import numpy as np
    from scipy.optimize import linprog
    from scipy.sparse import coo_matrix

    arcs, n = data["Arcs"], len(data["Sources"])
    rows = [s - 1 for s, _ in arcs] + [n + t - 1 for _, t in arcs]
    vals = [1.0] * len(arcs) + [-1.0] * len(arcs)
    a = coo_matrix((vals, (rows, list(range(len(arcs))) * 2)), shape=(2 * n, len(arcs)))
    b = list(map(float, data["supply"])) + [-float(d) for d in data["demand"]]
    r = linprog([data["cost"][a] for a in arcs], A_ub=a.tocsr(), b_ub=b, bounds=(0, None), method="highs")
    assert r.status == 0
    return r.fun


def run_tanvex(n):
    import numpy as np

    data = transport_data(n)
    program, result, seen = side_by_side.tanvex_to_solver_call(transport_model(), data)
    arcs = data["Arcs"]
    a = seen["A_ub"]
    assert a.shape == (2 * n, len(arcs)) and a.nnz == 2 * len(arcs) and seen["A_eq"] is None
    b = np.asarray(seen["b_ub"]).tolist()
    assert b == list(map(float, data["supply"])) + [-float(d) for d in data["demand"]]
    assert list(seen["c"]) == [data["cost"][x] for x in arcs]
    if n <= 30:
        out = side_by_side.solve_program(program)
        assert out["status"] == "OPTIMAL" and abs(out["objective_value"] - direct_optimum(data)) < 1e-6
    result["arcs"] = len(arcs)
    return result


def grouped(arcs):
    by_src, by_dst = {}, {}
    for s, t in arcs:
        by_src.setdefault(s, []).append((s, t))
        by_dst.setdefault(t, []).append((s, t))
    return by_src, by_dst


def run_pulp(n):
    import pulp

    data = transport_data(n)
    supply, demand = dict(zip(data["Sources"], data["supply"])), dict(zip(data["Sinks"], data["demand"]))
    t0 = time.perf_counter()
    prob = pulp.LpProblem("transport", pulp.LpMinimize)
    arcs = data["Arcs"]
    if hasattr(prob, "add_variable_dict"):  # PuLP 4: variables belong to the problem (named by position)
        by_position = prob.add_variable_dict("flow", range(len(arcs)), lowBound=0)
        flow = {a: by_position[k] for k, a in enumerate(arcs)}
    else:
        flow = pulp.LpVariable.dicts("flow", arcs, lowBound=0)
    prob += pulp.lpSum(data["cost"][a] * flow[a] for a in arcs)
    by_src, by_dst = grouped(arcs)
    for s in data["Sources"]:
        prob += pulp.lpSum(flow[a] for a in by_src.get(s, ())) <= supply[s]
    for t in data["Sinks"]:
        prob += pulp.lpSum(flow[a] for a in by_dst.get(t, ())) >= demand[t]
    with tempfile.TemporaryDirectory() as d:
        prob.writeMPS(os.path.join(d, "transport.mps"))
    return {"time": time.perf_counter() - t0}


def run_pyomo(n):
    import pyomo.environ as pyo

    data = transport_data(n)
    supply, demand = dict(zip(data["Sources"], data["supply"])), dict(zip(data["Sinks"], data["demand"]))
    t0 = time.perf_counter()
    m = pyo.ConcreteModel()
    m.S = pyo.Set(initialize=data["Sources"])
    m.T = pyo.Set(initialize=data["Sinks"])
    m.A = pyo.Set(initialize=data["Arcs"], dimen=2)
    m.flow = pyo.Var(m.A, domain=pyo.NonNegativeReals)
    m.obj = pyo.Objective(expr=sum(data["cost"][a] * m.flow[a] for a in m.A), sense=pyo.minimize)
    by_src, by_dst = grouped(data["Arcs"])
    m.supply = pyo.Constraint(m.S, rule=lambda m, s: sum(m.flow[a] for a in by_src.get(s, ())) <= supply[s])
    m.demand = pyo.Constraint(m.T, rule=lambda m, t: sum(m.flow[a] for a in by_dst.get(t, ())) >= demand[t])
    with tempfile.TemporaryDirectory() as d:
        m.write(os.path.join(d, "transport.lp"))
    return {"time": time.perf_counter() - t0}


def run_linopy(n):
    import linopy
    import pandas as pd
    import xarray as xr

    data = transport_data(n)
    arcs = data["Arcs"]
    t0 = time.perf_counter()
    m = linopy.Model()
    index = pd.RangeIndex(len(arcs), name="arc")
    flow = m.add_variables(lower=0, coords=[index], name="flow")
    src = xr.DataArray([s for s, _ in arcs], coords=[index], name="src")
    dst = xr.DataArray([t for _, t in arcs], coords=[index], name="dst")
    supply = xr.DataArray(data["supply"], coords=[pd.Index(data["Sources"], name="src")])
    demand = xr.DataArray(data["demand"], coords=[pd.Index(data["Sinks"], name="dst")])
    m.add_constraints(flow.groupby(src).sum() <= supply, name="supply")
    m.add_constraints(flow.groupby(dst).sum() >= demand, name="demand")
    m.add_objective((xr.DataArray([data["cost"][a] for a in arcs], coords=[index]) * flow).sum())
    with tempfile.TemporaryDirectory() as d:
        m.to_file(os.path.join(d, "transport.lp"))
    return {"time": time.perf_counter() - t0}


if __name__ == "__main__":
    sys.exit(side_by_side.main(__file__, globals(), sys.argv[1:], (100, 300, 1000)))
