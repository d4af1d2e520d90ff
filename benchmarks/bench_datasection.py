"""Timing of the data section on large data.

Measures, and checks while measuring:
- `_generate_data_declarations` on a 1-D list of `numbers` floats and a
  set-by-range table of the same count (converted to nested dictionaries),
- compiling and running the data section it wrote (the long lists in their
  compact form), with the values compared to the data.

Run:  .venv/bin/python benchmarks/bench_datasection.py [numbers]
"""

import logging
import resource
import sys
import time
import tracemalloc

from tanvex.sparseforge import SciPyCSCCodeGenerator


def model(numbers):
    side = max(1, int(numbers ** 0.5))
    decls = [
        {"type": "range_declaration_inline", "name": "W", "start": {"type": "number", "value": 1},
         "end": {"type": "name", "value": "nw"}},
        {"type": "typed_set", "name": "S"},
        {"type": "parameter_external_indexed", "name": "cost",
         "dimensions": [{"type": "named_set_dimension", "name": "S"}]},
        {"type": "parameter_external_indexed", "name": "demand",
         "dimensions": [{"type": "named_set_dimension", "name": "S"},
                        {"type": "named_range_dimension", "name": "W"}]},
    ]
    stores = [f"s{i}" for i in range(side)]
    data = {"nw": side, "S": stores,
            "cost": [i * 0.25 for i in range(side)],
            "flat": [i / 3 for i in range(numbers)],
            "demand": [[float(r * side + c) for c in range(side)] for r in range(side)]}
    ast = {"declarations": decls, "constraints": [], "objective": {"type": "minimize", "expression": None}}
    return ast, data, side


def run(numbers=1_000_000, out=print):
    ast, data, side = model(numbers)
    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    # Memory first (tracemalloc slows allocation down), then time, each on a
    # generator of its own.
    gen = SciPyCSCCodeGenerator(ast, data, logging.getLogger("bench"))
    tracemalloc.start()
    gen._generate_data_declarations(gen.data_dict)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    gen = SciPyCSCCodeGenerator(ast, data, logging.getLogger("bench"))
    t0 = time.perf_counter()
    gen._generate_data_declarations(gen.data_dict)
    t_section = time.perf_counter() - t0
    assert gen.data_dict["demand"]["s1"][2] == float(side + 1)
    text = "\n".join(gen.scipy_code_lines)
    out(f"_generate_data_declarations: {numbers:,} + {side * side:,} numbers in {t_section:.2f} s, "
        f"peak {peak / 2**20:.0f} MB traced, program text {len(text) / 2**20:.1f} MB")

    t0 = time.perf_counter()
    code = compile(text, "<data section>", "exec")
    t_compile = time.perf_counter() - t0
    ns = {}
    t0 = time.perf_counter()
    exec(code, ns)
    t_load = time.perf_counter() - t0
    assert ns["flat"] == data["flat"] and ns["demand"] == gen.data_dict["demand"]
    assert ns["S_index"]["s0"] == 0
    out(f"data section compiles in {t_compile:.3f} s and loads in {t_load:.3f} s; "
        f"process peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**10:.0f} MB")
    return {"section": t_section, "compile": t_compile, "load": t_load}


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
