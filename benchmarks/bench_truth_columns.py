"""Timing of reified comparisons: truth columns with their big-M rows.

`n` comparisons x[i] op cap[i] (op cycling through <=, >=, ==, !=) over
`n` integer columns declared 0..100, each given its truth column through
the build scope's `comparison_truth_var` under its loop environment, as the
constraint handler and boolean reification ask for them.  Measures, and
checks while measuring:
- `_build_constraints`: keys, evaluation, big-M from the declared bounds,
  the rows (accumulated by column, never dense over all columns), the
  matrix lines and the final rewrite;
- compiling and running the program's constraint part, with rows compared
  to the ones expected;
- the bounds of an indexed variable as a whole (the loosest over its `n`
  elements) asked `n` times while bounds are collected and columns added
  between the questions, as implications inside a forall ask them.

Run:  .venv/bin/python benchmarks/bench_truth_columns.py [n]
"""

import logging
import sys
import time
import tracemalloc

import tanvex.sparseforge as sf
from tanvex.sparseforge import SciPyCSCCodeGenerator

OPS = ("<=", ">=", "==", "!=")


def generator(n):
    num = lambda v: {"type": "number", "value": v}
    ast = {"declarations": [{"type": "dvar_indexed", "name": "x", "var_type": "int",
                             "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]}],
           "constraints": [{"type": "block"}], "objective": {"type": "minimize", "expression": num(0)}}
    gen = SciPyCSCCodeGenerator(ast, {"cap": [i % 97 for i in range(n)]}, logging.getLogger("bench"))

    def declared(bounds, names, indices, constraints):
        for pair in bounds:
            pair[:] = [0, 100]
    gen._tighten_bounds_from_constraints = declared
    gen._build_variables()
    gen.c = [0.0] * n
    gen._add_code_line("c = []")
    return gen


def comparisons(n):
    ix = {"type": "name_reference_index", "name": "i"}
    for i in range(1, n + 1):
        op = OPS[i % 4]
        yield ({"type": "binop", "op": op, "sem_type": "boolean",
                "left": {"type": "indexed_name", "name": "x", "dimensions": [ix]},
                "right": {"type": "indexed_name", "name": "cap", "dimensions": [ix]}}, {"i": i})


def run(n=50_000, out=print):
    names = []

    def reify(scope, constr, env, constr_name_prefix=None):
        truth = scope.comparison_truth_var
        for node, e in comparisons(n):
            names.append(truth(node, e))

    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    saved = sf._handle_constraint
    sf._handle_constraint = reify
    try:
        gen = generator(n)
        tracemalloc.start()
        gen._build_constraints()
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        names.clear()
        gen = generator(n)
        t0 = time.perf_counter()
        gen._build_constraints()
        t_build = time.perf_counter() - t0
    finally:
        sf._handle_constraint = saved

    per_op = {op: sum(1 for i in range(1, n + 1) if OPS[i % 4] == op) for op in OPS}
    rows = 2 * (per_op["<="] + per_op[">="]) + 4 * (per_op["=="] + per_op["!="])
    assert len(set(names)) == n and len(gen.b_ub) == rows
    assert len(gen.var_names) == n + n + per_op["=="] + per_op["!="]
    # x[1] >= cap[1] (the first item, 0): d = x_1 in [0, 100], M = 101; the
    # rows are -x_1 + 101 z <= 101 and x_1 - 101 z <= -1 (d takes whole
    # values: separated by 1).
    z1 = gen.var_indices[names[0]]
    assert names[0] == "cmp_flag_0" and gen.A_ub[0][0] == -1.0 and gen.A_ub[0][z1] == 101.0
    assert gen.b_ub[:2] == [101.0, -1.0]
    out(f"_build_constraints: {n:,} reified comparisons over {n:,} columns ({rows:,} rows, "
        f"{len(gen.var_names):,} columns after) in {t_build:.2f} s, peak {peak / 2**20:.0f} MB traced")

    text = "\n".join(line for line in gen.scipy_code_lines if not line.startswith("#"))
    t0 = time.perf_counter()
    ns = {}
    exec(compile(text, "<constraints>", "exec"), ns)
    t_load = time.perf_counter() - t0
    a_ub = ns["A_ub"]
    assert a_ub.shape == (rows, len(gen.var_names)) and a_ub[0, 0] == -1.0 and a_ub[0, z1] == 101.0
    out(f"program constraint part: compiled and loaded in {t_load:.2f} s")

    gen = generator(n)
    gen._collected_lbs, gen._collected_ubs = {}, {}
    node = {"type": "indexed_name", "name": "x", "dimensions": [{"type": "name_reference_index", "name": "i"}]}
    t0 = time.perf_counter()
    for k in range(n):
        gen._collected_ubs[f"x_{k + 1}"] = float(k % 50)
        got = gen._linear_bounds_safe(node)
        if k % 7 == 0:
            gen._ensure_aux_binary("f")
    t_elements = time.perf_counter() - t0
    # Declared 0..100 and int: the whole is [0, 100] until every element has
    # its own upper bound, then the loosest of those, 49.
    assert got == (0.0, 49.0)
    out(f"bounds of x as a whole: {n:,} questions over {n:,} elements, interleaved, in {t_elements:.2f} s")
    return {"build": t_build, "load": t_load, "elements": t_elements}


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 50_000)
