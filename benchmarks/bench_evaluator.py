"""Timing of the expression evaluator and the linear forms on large inputs.

Measures, and checks while measuring:
- a sum of N terms x[i] evaluated whole (`_eval_expr`, the evaluator's sum),
- the same sum unrolled by the objective phase (`_build_objective`) and as a
  constraint side (`_accumulate_sum_to_dict`),
- a written-out chain x[1] + x[2] + ... + x[M] (the left-deep tree a parser
  gives) evaluated whole and as a constraint side,
- M auxiliary binary columns under one base name (`_ensure_aux_binary`).

Run:  .venv/bin/python benchmarks/bench_evaluator.py [N] [M]
(defaults N = 1,000,000 and M = 100,000).  Bound tightening, which feeds on
the constraint phase, is stubbed.
"""

import logging
import resource
import sys
import time

from tanvex.sparseforge import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def x_at(index):
    return {"type": "indexed_name", "name": "x", "dimensions": [index]}


def build(n):
    decls = [{"type": "dvar_indexed", "name": "x", "var_type": "float+",
              "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]}]
    ast = {"declarations": decls, "constraints": [], "objective": {"type": "minimize", "expression": num(0)}}
    gen = SciPyCSCCodeGenerator(ast, {}, logging.getLogger("bench"))
    gen._tighten_bounds_from_constraints = lambda *args: None
    gen._build_variables()
    return gen


def timed(label, out, f):
    t0 = time.perf_counter()
    result = f()
    elapsed = time.perf_counter() - t0
    out(f"{label}: {elapsed:.2f} s")
    return result, elapsed


def run(n=1_000_000, m=100_000, out=print):
    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    gen = build(max(n, m))
    timings = {}

    whole_sum = {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier",
                                                                         "start": num(1), "end": num(n)}}],
                 "expression": x_at({"type": "name_reference_index", "name": "i"})}
    (coefs, value), timings["sum"] = timed(f"sum of {n:,} terms, evaluated", out, lambda: gen._eval_expr(whole_sum))
    assert len(coefs) == n and value == 0.0 and coefs[f"x_{n}"] == 1.0

    gen.ast["objective"] = {"type": "maximize", "expression": whole_sum}
    gen.scipy_code_lines.clear()
    _, timings["objective"] = timed(f"sum of {n:,} terms, objective", out, gen._build_objective)
    assert gen.c[:n] == [-1.0] * n and gen.scipy_code_lines[-1] == "objective_offset = 0.0"

    (side, const), timings["side_sum"] = timed(f"sum of {n:,} terms, constraint side", out,
                                               lambda: gen._accumulate_sum_to_dict(whole_sum, {}))
    assert len(side) == n and const == 0.0

    chain = x_at({"type": "number_literal_index", "value": 1})
    for k in range(2, m + 1):
        chain = {"type": "binop", "op": "+", "left": chain, "right": x_at({"type": "number_literal_index", "value": k})}
    (coefs, value), timings["chain"] = timed(f"chain of {m:,} terms, evaluated", out, lambda: gen._eval_expr(chain))
    assert len(coefs) == m and coefs["x_1"] == coefs[f"x_{m}"] == 1.0
    (side, const), timings["side_chain"] = timed(f"chain of {m:,} terms, constraint side", out,
                                                 lambda: gen._accumulate_sum_to_dict(chain, {}))
    assert len(side) == m and const == 0.0

    def aux_columns():
        for _ in range(m):
            gen._ensure_aux_binary("or_flag")
        return gen.var_names[-1]
    last, timings["aux"] = timed(f"{m:,} auxiliary columns of one base", out, aux_columns)
    assert last == f"or_flag_{m - 1}"

    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    out(f"peak resident memory: {peak_mb:,.0f} MB")
    return timings


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:3]]
    run(*args)
