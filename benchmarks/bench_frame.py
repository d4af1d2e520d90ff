"""Timing of the code generator's frame on large models.

Measures, and checks while measuring:
- registering the columns of large indexed declarations (`_build_variables`),
- resolving references against the registry and the data
  (`_lookup_var_or_param`), and
- unrolling a large product of iterators (`_iterate_iterators_dynamic`).

Run:  .venv/bin/python benchmarks/bench_frame.py [columns]
The phases that are not built yet (data section, objective, constraints) are
not part of this measurement; bound tightening and the rendering of bounds
in comments are stubbed.
"""

import logging
import sys
import time

from tanvex.sparseforge import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def build_model(columns):
    side = int(columns ** 0.5)
    decls = [
        {"type": "range_declaration_inline", "name": "I", "start": num(1), "end": name("n")},
        {"type": "dvar_indexed", "name": "x", "var_type": "float+",
         "dimensions": [{"type": "named_range_dimension", "name": "I"},
                        {"type": "named_range_dimension", "name": "I"}]},
        {"type": "dvar_indexed", "name": "y", "var_type": "boolean",
         "dimensions": [{"type": "range_index", "start": num(1), "end": name("n")}]},
        {"type": "parameter_external_indexed", "name": "cost",
         "dimensions": [{"type": "named_range_dimension", "name": "I"}]},
    ]
    ast = {"declarations": decls, "constraints": [], "objective": {"type": "minimize", "expression": num(0)}}
    return ast, {"n": side, "cost": [float(i) for i in range(side)]}, side


def run(columns=1_000_000, out=print):
    ast, data, side = build_model(columns)
    gen = SciPyCSCCodeGenerator(ast, data, logging.getLogger("bench"))
    gen._tighten_bounds_from_constraints = lambda *args: None
    gen._emit_symbolic_expr = lambda expr: str(expr.get("value"))
    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)

    t0 = time.perf_counter()
    gen._build_variables()
    t_vars = time.perf_counter() - t0
    assert len(gen.var_names) == side * side + side
    assert gen.var_names[0] == "x_1_1" and gen.var_names[-1] == f"y_{side}"
    out(f"_build_variables: {len(gen.var_names):,} columns in {t_vars:.2f} s")

    lookups = min(200_000, side * side)
    t0 = time.perf_counter()
    for k in range(lookups):
        i, j = k % side + 1, (k // side) % side + 1
        is_var, col, _ = gen._lookup_var_or_param("x", [i, j], {})
        assert is_var and col == f"x_{i}_{j}"
    t_lookup = time.perf_counter() - t0
    out(f"_lookup_var_or_param (variables): {lookups:,} in {t_lookup:.2f} s "
        f"({t_lookup / lookups * 1e6:.1f} us each)")

    t0 = time.perf_counter()
    for k in range(lookups):
        is_var, value, _ = gen._lookup_var_or_param("cost", [k % side + 1], {})
        assert not is_var and value == float(k % side), value
    t_param = time.perf_counter() - t0
    out(f"_lookup_var_or_param (data): {lookups:,} in {t_param:.2f} s "
        f"({t_param / lookups * 1e6:.1f} us each)")

    iterators = [{"iterator": "i", "range": {"type": "named_range", "name": "I"}},
                 {"iterator": "j", "range": {"type": "range_specifier", "start": name("i"), "end": name("n")}}]
    t0 = time.perf_counter()
    combos = gen._iterate_iterators_dynamic(iterators, {})
    t_iter = time.perf_counter() - t0
    assert len(combos) == side * (side + 1) // 2
    out(f"_iterate_iterators_dynamic (dependent, {len(combos):,} combinations): {t_iter:.2f} s")
    return {"variables": t_vars, "lookup_var": t_lookup, "lookup_data": t_param, "iterate": t_iter}


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
