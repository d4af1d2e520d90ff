"""What the data check costs on the largest benchmarks' models.

For the models and data of bench_datasection.py (1,000,000 numbers beside a
1,000 x 1,000 table over a set and a range), bench_set_lists.py (32,000
cities), bench_transport.py (1,000 sources and sinks, about 100,000 arcs
of tuples with their costs), and a written-out sum of 100,000 terms (the
largest document the checks of the expressions walk), times the data check (``check_meaning`` and
``check_data``, what ``tanvex.solve`` runs before generation) beside the
generation of the program the entry points run after it.

Run:  .venv/bin/python benchmarks/bench_data_check.py
"""

import logging
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

import bench_datasection  # noqa: E402
import bench_set_lists  # noqa: E402
import bench_transport  # noqa: E402
from tanvex._data_check import check_data, check_meaning  # noqa: E402
from tanvex.sparseforge import SciPyCSCCodeGenerator  # noqa: E402


def best(f, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def cases():
    ast, data, _ = bench_datasection.model(1_000_000)
    yield "datasection 1,000,000 + 1,000 x 1,000", ast, data, "section", used(ast)
    yield "set_lists 32,000 cities", bench_set_lists.model(), bench_set_lists.data(32000), "program", None
    data = bench_transport.transport_data(1000)
    yield f"transport 1,000 ({len(data['Arcs']):,} arcs)", bench_transport.transport_model(), data, "program", None
    yield "written-out sum of 100,000 terms", written_out_sum(100_000), {}, "program", None


def used(ast):
    """The data section's model with an objective that reads its arrays
    (the check looks at what the model uses only), for the check; its
    generation is timed on the model as it is."""
    def at(p, *i):
        return {"type": "indexed_name", "name": p, "dimensions": [{"type": "name_reference_index", "name": v}
                                                                   for v in i]}

    def over(v, s):
        return {"iterator": v, "range": {"type": "named_range", "name": s}}

    term = {"type": "binop", "op": "+", "left": at("cost", "s"), "right": at("demand", "s", "w")}
    return {**ast, "objective": {"type": "minimize", "expression": {
        "type": "sum", "iterators": [over("s", "S"), over("w", "W")], "expression": term}}}


def written_out_sum(n):
    """minimise x[1] + x[2] + ... + x[n], a left-nested sum written out:
    the largest document the expression checks walk."""
    def x(i):
        return {"type": "indexed_name", "name": "x", "dimensions": [{"type": "number_literal_index", "value": i}]}

    expr = x(1)
    for i in range(2, n + 1):
        expr = {"type": "binop", "op": "+", "left": expr, "right": x(i)}
    return {"declarations": [{"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [
        {"type": "range_index", "start": {"type": "number", "value": 1}, "end": {"type": "number", "value": n}}]}],
            "objective": {"type": "minimize", "expression": expr}, "constraints": []}


def run(out=print):
    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    results = {}
    for label, ast, data, what, checked in cases():
        checked = checked or ast
        check = best(lambda: (check_meaning(checked), check_data(checked, data)))

        def generate():
            gen = SciPyCSCCodeGenerator(ast, data, logging.getLogger("bench"))
            if what == "section":
                gen._generate_data_declarations(gen.data_dict)
            else:
                gen.generate_code()

        gen_time = best(generate, 1)
        results[label] = (check, gen_time)
        out(f"{label:<45} check {check * 1000:8.1f} ms   generation ({what}) {gen_time:7.2f} s   "
            f"check/generation {check / gen_time:6.1%}")
    return results


if __name__ == "__main__":
    run()
