"""Timing of boolean reification (`bool_expr_var`) on large trees.

Measures, and checks while measuring:
- one disjunction of `leaves` literals y[k] == 1, written as a parser writes
  a or b or c ... (a left-deep chain), reified and fixed true;
- `trees` small trees y[i] == 1 and y[i + 1] == 0, each reified under its own
  loop binding i = 1 .. trees (the index evaluator resolves y[i + 1]).
The check solves the rows with SciPy: the disjunction fixed true is feasible
with only y[leaves] set, and infeasible with every y at 0.

Run:  .venv/bin/python benchmarks/bench_reification.py [leaves] [trees]
"""

import logging
import sys
import time

import tanvex.sparseforge as sf
from tanvex.sparseforge import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def y_at(index):
    return {"type": "indexed_name", "name": "y", "dimensions": [index], "sem_type": "boolean"}


def literal(var, value=1):
    return {"type": "constraint", "op": "==", "left": var, "right": num(value)}


def chain_of(leaves):
    tree = literal(y_at({"type": "number_literal_index", "value": 1}))
    for k in range(2, leaves + 1):
        tree = {"type": "or", "left": tree, "right": literal(y_at({"type": "number_literal_index", "value": k})),
                "sem_type": "boolean"}
    return tree


def small_tree():
    i = {"type": "name_reference_index", "name": "i"}
    i_plus_1 = {"type": "binop", "op": "+", "left": {"type": "name", "value": "i"}, "right": num(1)}
    return {"type": "and", "left": literal(y_at(i)), "right": literal(y_at(i_plus_1), 0), "sem_type": "boolean"}


def run(leaves=10_000, trees=10_000, out=print):
    n = max(leaves, trees + 1)
    decl = {"type": "dvar_indexed", "name": "y", "var_type": "boolean",
            "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]}
    ast = {"declarations": [decl], "constraints": [{"type": "chain"}, {"type": "small"}],
           "objective": {"type": "minimize", "expression": num(0)}}
    gen = SciPyCSCCodeGenerator(ast, {}, logging.getLogger("bench"))
    gen._tighten_bounds_from_constraints = lambda *args: None
    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    gen._build_variables()
    chain, small = chain_of(leaves), small_tree()
    timings, seen = {}, {}

    def handler(scope, constr, env, constr_name_prefix=None):
        t0 = time.perf_counter()
        if constr["type"] == "chain":
            root = scope.bool_expr_var(chain, {})
            timings["chain"] = time.perf_counter() - t0
            scope.add_eq_row([(gen.var_indices[root], 1.0)], 1.0)
            seen["root"] = root
        else:
            cols = [scope.bool_expr_var(small, {"i": i}) for i in range(1, trees + 1)]
            timings["small trees"] = time.perf_counter() - t0
            seen["small"] = cols
            seen["rows"] = (scope.A_ub_rows, scope.A_ub_cols, scope.A_ub_data, list(scope.b_ub),
                            scope.A_eq_rows, scope.A_eq_cols, scope.A_eq_data, list(scope.b_eq))

    saved = sf._handle_constraint
    sf._handle_constraint = handler
    try:
        gen._build_constraints()
    finally:
        sf._handle_constraint = saved

    # One column per disjunction; a negation and a conjunction per small tree.
    aux = len(gen.var_names) - n
    assert aux == (leaves - 1) + 2 * trees, aux
    assert len(set(seen["small"])) == trees and len(gen.b_ub) == 3 * (leaves - 1) + 3 * trees
    assert len(gen.b_eq) == 1 + trees
    out(f"chain of {leaves:,} literals: {timings['chain']:.3f} s; "
        f"{trees:,} small trees under loop bindings: {timings['small trees']:.3f} s")
    check(gen, seen, n, leaves)
    return timings


def check(gen, seen, n, leaves):
    import numpy as np
    from scipy.optimize import linprog
    from scipy.sparse import csr_matrix

    ub_r, ub_c, ub_d, b_ub, eq_r, eq_c, eq_d, b_eq = seen["rows"]
    cols = len(gen.var_names)
    a_ub = csr_matrix((ub_d, (ub_r, ub_c)), shape=(len(b_ub), cols))
    a_eq = csr_matrix((eq_d, (eq_r, eq_c)), shape=(len(b_eq), cols))
    for last in (1, 0):
        bounds = [(0, 0)] * (n - 1) + [(0, last)] + [(0, 1)] * (cols - n)
        bounds[leaves - 1] = (last, last)
        res = linprog(np.zeros(cols), A_ub=a_ub, b_ub=b_ub, A_eq=a_eq, b_eq=b_eq, bounds=bounds,
                      integrality=np.ones(cols), method="highs")
        assert res.status == (0 if last else 2), (last, res.message)


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:3]]
    run(*args)
