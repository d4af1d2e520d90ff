"""What the check of a model document costs beside generation.

The JSON entry points (``tanvex.solve``, ``OPLCompiler().compile_model``,
the solve server's tools, ``model_json.loads``) check the document's shape
(``tanvex._model_shape.check_model``) before generating.  This measures
the check and the generation (``generate_code``) on the benchmark models
and on a written-out sum, and prints the check's share.

Run:  .venv/bin/python benchmarks/bench_model_check.py [terms]
"""

import importlib.util
import logging
import pathlib
import sys
import time

from tanvex._model_shape import check_model
from tanvex.sparseforge import SciPyCSCCodeGenerator

HERE = pathlib.Path(__file__).resolve().parent


def bench(stem):
    spec = importlib.util.spec_from_file_location(stem, HERE / f"{stem}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def written_out_sum(n):
    """minimise x[1] + x[2] + ... + x[n] subject to x[1] + ... + x[n] >= 1:
    a left-nested sum of n terms written out, twice."""
    def chain():
        expr = None
        for i in range(1, n + 1):
            term = {"type": "indexed_name", "name": "x",
                    "dimensions": [{"type": "number_literal_index", "value": i}]}
            expr = term if expr is None else {"type": "binop", "op": "+", "left": expr, "right": term}
        return expr

    return {"declarations": [{"type": "dvar_indexed", "name": "x", "var_type": "float+",
                              "dimensions": [{"type": "range_index", "start": {"type": "number", "value": 1},
                                              "end": {"type": "number", "value": n}}]}],
            "objective": {"type": "minimize", "expression": chain()},
            "constraints": [{"type": "constraint", "op": ">=", "left": chain(),
                             "right": {"type": "number", "value": 1}}]}, {}


def nodes(value):
    count, stack = 0, [value]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            count += "type" in v
            stack.extend(v.values())
        elif isinstance(v, list):
            stack.extend(v)
    return count


def best(f, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def measure(label, ast, data, out, runs=3):
    check = best(lambda: check_model(ast), runs)
    gen = best(lambda: SciPyCSCCodeGenerator(ast, data, logging.getLogger("bench")).generate_code(), runs)
    out(f"{label:<34} {nodes(ast):>10,} nodes  check {check * 1e3:9.2f} ms  "
        f"generation {gen:8.3f} s  check/generation {check / gen * 100:6.2f} %")
    return check, gen


def run(terms=100_000, out=print):
    logging.getLogger("tanvex.sparseforge").setLevel(logging.ERROR)
    basic = bench("bench_basic_model")
    transport = bench("bench_transport")
    frame = bench("bench_frame")
    bound_rows = bench("bench_bound_rows")
    shares = []
    for n in (100, 300, 1000):
        shares.append(measure(f"basic model n={n}", basic.basic_model(n), {}, out, 3 if n < 1000 else 1))
    for n in (100, 300):
        shares.append(measure(f"transport n={n}", transport.transport_model(), transport.transport_data(n), out))
    shares.append(measure("bound rows n=300", bound_rows.bound_rows_model(300), {}, out))
    ast, data, _ = frame.build_model(1_000_000)
    shares.append(measure("frame 10^6 columns", ast, data, out, 1))
    ast, data = written_out_sum(terms)
    shares.append(measure(f"written-out sum of {terms:,} terms", ast, data, out, 1))
    worst = max(check / gen for check, gen in shares)
    out(f"largest share: {worst * 100:.2f} %")
    return worst


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
