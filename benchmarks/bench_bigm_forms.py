"""Timing of the handler's big-M forms on one model of `n` instances each.

    int x[i], y[i], z[i] in 0..10
    forall(i in 1..n) x[i] >= 5 => y[i] <= 3;            (inequality antecedent)
    forall(i in 1..n) z[i] == 3 => x[i] + y[i] <= 10;    (equality antecedent)
    forall(i in 1..n) (x[i] <= 3 || x[i] >= 7) == 1;     (disjunction)
    sum(i in 1..n) (x[i] >= 7) >= n / 2;                 (sum of comparisons)
    maximize sum(i in 1..n) x[i] + y[i] + z[i]

Each instance is best at 23 (z = 10; x = 10 with y = 3, or x = 3 with
y = 10), so the optimum is 23 n.  Measures `generate_code` (model and data
in memory to program text), the program's size and its time up to the
solver call (compiling and running everything before `linprog`), and checks
the columns and rows it expects; for a small `n` it also solves the program
with SciPy and checks the optimum.

Run:  .venv/bin/python benchmarks/bench_bigm_forms.py [n ...]
"""

import contextlib
import io
import logging
import sys
import time
import tracemalloc

from tanvex.sparseforge import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def el(v):
    return {"type": "indexed_name", "name": v, "dimensions": [{"type": "name_reference_index", "name": "i"}]}


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def cmp(op, left, right):
    return {"type": "binop", "op": op, "left": left, "right": right, "sem_type": "boolean"}


def plus(a, b):
    return {"type": "binop", "op": "+", "left": a, "right": b}


def model(n):
    over = [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1), "end": num(n)}}]
    forall = lambda *members: {"type": "forall_constraint", "iterators": over, "constraints": list(members)}
    imp = lambda a, c: {"type": "implication_constraint", "antecedent": a, "consequent": c}
    decls = [{"type": "dvar_indexed", "name": v, "var_type": "int",
              "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]} for v in "xyz"]
    bounds = [c for v in "xyz" for c in (con(">=", el(v), num(0)), con("<=", el(v), num(10)))]
    disjunction = {"type": "or", "left": cmp("<=", el("x"), num(3)), "right": cmp(">=", el("x"), num(7))}
    count = {"type": "sum", "iterators": over, "expression": cmp(">=", el("x"), num(7))}
    constraints = [forall(*bounds),
                   forall(imp(con(">=", el("x"), num(5)), con("<=", el("y"), num(3))),
                          imp(con("==", el("z"), num(3)), con("<=", plus(el("x"), el("y")), num(10))),
                          con("==", disjunction, num(1))),
                   con(">=", count, num(n // 2))]
    objective = {"type": "sum", "iterators": over, "expression": plus(plus(el("x"), el("y")), el("z"))}
    return {"declarations": decls, "constraints": constraints,
            "objective": {"type": "maximize", "expression": objective}}


def run(sizes=(10_000, 30_000, 100_000), solve_n=40, out=print):
    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    timings = {}
    for n in sizes:
        ast = model(n)
        # Memory traced in a run of its own: tracing slows the run it watches.
        tracemalloc.start()
        SciPyCSCCodeGenerator(ast, {}, logging.getLogger("bench")).generate_code()
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        t0 = time.perf_counter()
        gen = SciPyCSCCodeGenerator(ast, {}, logging.getLogger("bench"))
        text = gen.generate_code()
        t_gen = time.perf_counter() - t0
        # Columns: x, y, z; a flag per implication, a side binary per
        # equality antecedent whose difference can take both signs, two
        # or-flags per disjunction, one cmp_sum per counted comparison.
        assert len(gen.var_names) == 3 * n + 2 * n + n + 2 * n + n
        assert gen.var_names[3 * n:3 * n + 4] == ["implication_flag_c0", "implication_flag_c1",
                                                   "implication_flag_c1_side", "or_flag_0"]
        # Rows: 6 bounds, 3 + 5 implication rows and 3 disjunction rows per
        # instance; 2 link rows per counted comparison and the count.
        rows = 6 * n + 8 * n + 3 * n + 2 * n + 1
        assert len(gen.b_ub) + len(gen.b_eq) == rows, (len(gen.b_ub), len(gen.b_eq), rows)
        head, ns = text[:text.index("\nresults = {}\ntry:")], {}
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(head, "<program>", "exec"), ns)
        t_prog = time.perf_counter() - t0
        nnz = sum(ns[m].nnz for m in ("A_ub", "A_eq") if ns[m] is not None)
        timings[n] = (t_gen, t_prog)
        out(f"n = {n:>7,}: generate_code {t_gen:6.2f} s (peak {peak / 2**20:5.0f} MB traced), program "
            f"{len(text) / 2**20:5.1f} MB, its part before the solver {t_prog:5.2f} s; {len(gen.var_names):,} "
            f"columns, {rows:,} rows, {nnz:,} nonzeros")
    if solve_n:
        ns = {}
        text = SciPyCSCCodeGenerator(model(solve_n), {}, logging.getLogger("bench")).generate_code()
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(text, "<program>", "exec"), ns)
        result = ns["results_container"]["scipy_output"]
        assert result["status"] == "OPTIMAL" and abs(result["objective_value"] - 23 * solve_n) < 1e-6, result
        out(f"n = {solve_n}: solved by SciPy, optimum {result['objective_value']:.0f} = 23 n")
    return timings


if __name__ == "__main__":
    run(tuple(int(a) for a in sys.argv[1:]) or (10_000, 30_000, 100_000))
