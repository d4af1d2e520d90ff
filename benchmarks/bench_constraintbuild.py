"""Timing of the constraint build on a large sparse model.

A model of `rows` inequality rows over as many columns, `per_row` nonzeros
per row, written through the build scope's row writer (the handler is a
small stand-in that writes each row's terms).  Measures, and checks while
measuring:
- `_build_constraints`: the rows, the generator's dense rows (never rows x
  columns), the matrix lines in the compact form and the final rewrite;
- compiling and running the program's constraint part, with the matrix
  compared to the triplets written.

Run:  .venv/bin/python benchmarks/bench_constraintbuild.py [rows] [per_row]
"""

import logging
import resource
import sys
import time
import tracemalloc

import tanvex.sparseforge as sf
from tanvex.sparseforge import SciPyCSCCodeGenerator


def terms_of(i, rows, per_row):
    return [((i + k * 7919) % rows, 1.0 + k) for k in range(per_row)]


def generator(rows, per_row):
    gen = SciPyCSCCodeGenerator({"declarations": [], "constraints": [{"type": "block"}]},
                                {}, logging.getLogger("bench"))
    names = [f"x_{i}" for i in range(rows)]
    gen.var_names = names
    gen.var_indices.update((n, i) for i, n in enumerate(names))
    gen.bounds = [[0, None] for _ in names]
    gen.integrality = [0] * rows
    gen.c = [1.0] * rows
    for line in ("var_names = []", "bounds = []", "integrality = []", "c = []"):
        gen._add_code_line(line)
    return gen


def run(rows=100_000, per_row=10, out=print):
    def writer(scope, constr, env, constr_name_prefix=None):
        add = scope.add_ub_row
        for i in range(rows):
            add(terms_of(i, rows, per_row), float(i % 7))

    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    saved = sf._handle_constraint
    sf._handle_constraint = writer
    try:
        gen = generator(rows, per_row)
        tracemalloc.start()
        gen._build_constraints()
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        gen = generator(rows, per_row)
        t0 = time.perf_counter()
        gen._build_constraints()
        t_build = time.perf_counter() - t0
    finally:
        sf._handle_constraint = saved
    nnz = rows * per_row
    last = dict(terms_of(rows - 1, rows, per_row))
    assert len(gen.A_ub) == rows and gen.A_ub[rows - 1] == [last.get(j, 0.0) for j in range(rows)]
    text = "\n".join(line for line in gen.scipy_code_lines if not line.startswith("#"))
    out(f"_build_constraints: {rows:,} rows x {rows:,} columns, {nnz:,} nonzeros in {t_build:.2f} s "
        f"(row writer included), peak {peak / 2**20:.0f} MB traced, program text {len(text) / 2**20:.1f} MB")

    t0 = time.perf_counter()
    code = compile(text, "<constraints>", "exec")
    t_compile = time.perf_counter() - t0
    ns = {}
    t0 = time.perf_counter()
    exec(code, ns)
    t_load = time.perf_counter() - t0
    a_ub = ns["A_ub"]
    assert a_ub.shape == (rows, rows) and a_ub.nnz == nnz and a_ub.sum() == rows * sum(1.0 + k for k in range(per_row))
    assert a_ub[rows - 1, (rows - 1 + 7919) % rows] == 2.0 and ns["b_ub"][:8] == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0]
    assert ns["var_names"] == gen.var_names and ns["c"] == gen.c
    out(f"program compiles in {t_compile:.3f} s and loads (with the csr_matrix) in {t_load:.3f} s; "
        f"process peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**10:.0f} MB")
    return {"build": t_build, "compile": t_compile, "load": t_load}


if __name__ == "__main__":
    run(*(int(a) for a in sys.argv[1:3]))
