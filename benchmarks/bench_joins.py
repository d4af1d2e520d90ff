"""A join over a set of arcs, built by tanvex and by PuLP.

    tuple Arc { int src; int dst; int cap; }   {Arc} Arcs = ...;
    dvar float+ x[Arcs] in 0..10;
    maximize sum(a in Arcs) x[a];
    forall(a, b in Arcs: a.dst == b.src && a != b) x[a] + x[b] <= a.cap;

`n` random arcs between n/4 nodes, so a node has about 4 arcs out and the
join makes about 4n rows out of n^2 pairs.  tanvex reads the arcs that
follow `a` from an index of the set by `src` (evaluator::JoinIndex), so its
time grows with the rows made, and writes the rows (and the bounds x[a] <=
10) from plans made once per forall (bulk::ForallRows: x[a] by the arc's
position, a.cap as a number); PuLP's model is written as a user of PuLP
writes it, a double loop with an `if` over every pair.

Measured like the other side-by-side benchmarks (benchmarks/side_by_side.py):
tanvex from the AST to the program's solver call (the matrices it hands
over are checked against the rows worked out here from the data: shape,
nonzeros, right-hand sides, costs; at n <= 40 the model is solved and its
optimum compared with SciPy's on a matrix built here), PuLP builds the
model and writes it as MPS.

Run:  bash scripts/dev.sh bench joins [n ...]     (default n = 250 1000 2000)
      .venv/bin/python benchmarks/bench_joins.py [n ...]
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


def at(var, index):
    return {"type": "indexed_name", "name": var, "dimensions": [{"type": "name_reference_index", "name": index}]}


def over(var, set_name):
    return {"iterator": var, "range": {"type": "named_set", "name": set_name}}


def field(base, f):
    return {"type": "field_access", "base": name(base), "field": f}


def cmp(op, left, right):
    return {"type": "binop", "op": op, "left": left, "right": right, "sem_type": "boolean"}


def join_model():
    return {
        "declarations": [
            {"type": "tuple_type", "name": "Arc", "fields": [{"name": "src"}, {"name": "dst"}, {"name": "cap"}]},
            {"type": "set_of_tuples", "name": "Arcs", "tuple_type": "Arc"},
            {"type": "dvar_indexed", "name": "x", "var_type": "float+",
             "dimensions": [{"type": "named_set_dimension", "name": "Arcs"}]}],
        "objective": {"type": "maximize", "expression": {"type": "sum", "iterators": [over("a", "Arcs")],
                                                         "expression": at("x", "a")}},
        "constraints": [
            {"type": "forall_constraint", "iterators": [over("a", "Arcs")],
             "constraint": {"type": "constraint", "op": "<=", "left": at("x", "a"), "right": num(10)}},
            {"type": "forall_constraint", "iterators": [over("a", "Arcs"), over("b", "Arcs")],
             "index_constraint": {"type": "and", "left": cmp("==", field("a", "dst"), field("b", "src")),
                                  "right": cmp("!=", name("a"), name("b")), "sem_type": "boolean"},
             "constraint": {"type": "constraint", "op": "<=",
                            "left": {"type": "binop", "op": "+", "left": at("x", "a"), "right": at("x", "b")},
                            "right": field("a", "cap")}},
        ],
    }


def join_data(n, seed=1):
    """n distinct arcs (src, dst, cap) between nodes 1..n/4, caps 1..9."""
    rnd = random.Random(seed)
    nodes = max(2, n // 4)
    arcs = set()
    while len(arcs) < n:
        arcs.add((rnd.randint(1, nodes), rnd.randint(1, nodes), rnd.randint(1, 9)))
    return {"Arcs": sorted(arcs)}


def join_rows(arcs):
    """The rows of the join, in the forall's order: (first arc, second arc)."""
    by_src = {}
    for b in arcs:
        by_src.setdefault(b[0], []).append(b)
    return [(a, b) for a in arcs for b in by_src.get(a[1], ()) if a != b]


def direct_optimum(arcs):
    """The optimum from SciPy on a matrix built here from the data."""
    from scipy.optimize import linprog
    from scipy.sparse import coo_matrix

    pos = {a: k for k, a in enumerate(arcs)}
    rows = join_rows(arcs)
    r = [k for k in range(len(rows)) for _ in range(2)]
    c = [pos[v] for pair in rows for v in pair]
    m = coo_matrix(([1.0] * len(c), (r, c)), shape=(len(rows), len(arcs)))
    res = linprog([-1.0] * len(arcs), A_ub=m.tocsr() if rows else None,
                  b_ub=[float(a[2]) for a, _ in rows] if rows else None, bounds=(0, 10), method="highs")
    assert res.status == 0
    return -res.fun


def run_tanvex(n):
    import numpy as np

    data = join_data(n)
    program, result, seen = side_by_side.tanvex_to_solver_call(join_model(), data)
    arcs = data["Arcs"]
    rows = join_rows(arcs)
    a = seen["A_ub"]
    assert a.shape[1] == len(arcs) and seen["A_eq"] is None
    # The bound rows x[a] <= 10 may be written as bounds; the join's rows
    # are the last ones, in order, each x[a] + x[b] <= a.cap.
    joined = a.tocsr()[a.shape[0] - len(rows):]
    b = np.asarray(seen["b_ub"]).tolist()[a.shape[0] - len(rows):]
    assert b == [float(x[2]) for x, _ in rows]
    pos = {x: k for k, x in enumerate(arcs)}
    for k, (x, y) in enumerate(rows[:: max(1, len(rows) // 200)]):
        row = joined[k * max(1, len(rows) // 200)]
        assert sorted(row.indices.tolist()) == sorted({pos[x], pos[y]})
    assert joined.nnz == 2 * len(rows)
    assert list(seen["c"]) == [-1.0] * len(arcs)
    if n <= 40:
        out = side_by_side.solve_program(program)
        assert out["status"] == "OPTIMAL" and abs(out["objective_value"] - direct_optimum(arcs)) < 1e-6
    result["arcs"] = len(arcs)
    result["rows"] = len(rows)
    return result


def run_pulp(n):
    import pulp

    arcs = join_data(n)["Arcs"]
    t0 = time.perf_counter()
    prob = pulp.LpProblem("joins", pulp.LpMaximize)
    if hasattr(prob, "add_variable_dict"):  # PuLP 4: variables belong to the problem (named by position)
        by_position = prob.add_variable_dict("x", range(len(arcs)), lowBound=0, upBound=10)
        x = {a: by_position[k] for k, a in enumerate(arcs)}
    else:
        x = pulp.LpVariable.dicts("x", arcs, lowBound=0, upBound=10)
    prob += pulp.lpSum(x[a] for a in arcs)
    for a in arcs:
        for b in arcs:
            if a[1] == b[0] and a != b:
                prob += x[a] + x[b] <= a[2]
    with tempfile.TemporaryDirectory() as d:
        prob.writeMPS(os.path.join(d, "joins.mps"))
    return {"time": time.perf_counter() - t0}


if __name__ == "__main__":
    sys.exit(side_by_side.main(__file__, globals(), sys.argv[1:], (250, 1000, 2000), tools=("tanvex", "pulp")))
