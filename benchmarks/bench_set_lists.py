"""Parameters given as lists and read through a set of names.

    {string} Cities = ...;   float cap[Cities] = ...;   float cost[Cities] = ...;
    dvar float+ x[Cities];
    maximize sum(c in Cities) cost[c] * x[c];
    forall(c in Cities) x[c] + 1 <= cap[c];

Every read of cap[c] and cost[c] finds c's position in the set; that is a
lookup in an index of the set, made once, and the time grows linearly with
the set.  The program is solved at the smaller sizes and its optimum
compared with sum(cost * (cap - 1)).

Run:  .venv/bin/python benchmarks/bench_set_lists.py [n ...]     (default n = 2000 8000 32000)
"""

import logging
import sys
import time

sys.path.insert(0, __import__("os").path.dirname(__import__("os").path.abspath(__file__)))
import side_by_side  # noqa: E402

from tanvex.sparseforge import SciPyCSCCodeGenerator  # noqa: E402


def ref(v):
    return {"type": "name_reference_index", "name": v}


def at(var, i):
    return {"type": "indexed_name", "name": var, "dimensions": [ref(i)]}


def model():
    by_city = [{"type": "named_set_dimension", "name": "Cities"}]
    over = [{"iterator": "c", "range": {"type": "named_set", "name": "Cities"}}]
    return {
        "declarations": [
            {"type": "typed_set", "name": "Cities"},
            {"type": "parameter_external_indexed", "name": "cap", "dimensions": by_city},
            {"type": "parameter_external_indexed", "name": "cost", "dimensions": by_city},
            {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": by_city}],
        "objective": {"type": "maximize", "expression": {
            "type": "sum", "iterators": over,
            "expression": {"type": "binop", "op": "*", "left": at("cost", "c"), "right": at("x", "c")}}},
        "constraints": [{"type": "forall_constraint", "iterators": over, "constraint": {
            "type": "constraint", "op": "<=",
            "left": {"type": "binop", "op": "+", "left": at("x", "c"), "right": {"type": "number", "value": 1}},
            "right": at("cap", "c")}}],
    }


def data(n):
    return {"Cities": [f"city{i}" for i in range(n)],
            "cap": [float(i % 7 + 1) for i in range(n)],
            "cost": [i % 5 + 1 for i in range(n)]}


def run(sizes, out=print):
    timings = {}
    for n in sizes:
        d = data(n)
        t0 = time.perf_counter()
        program = SciPyCSCCodeGenerator(model(), d, logging.getLogger("bench.set_lists")).generate_code()
        timings[n] = time.perf_counter() - t0
        note = ""
        if n <= 2000:
            result = side_by_side.solve_program(program)
            expected = sum(c * (k - 1) for c, k in zip(d["cost"], d["cap"]))
            assert result["status"] == "OPTIMAL" and abs(result["objective_value"] - expected) < 1e-6 * max(1, expected)
            note = "  optimum checked"
        out(f"{n:>7} cities  generate {timings[n]:.3f} s{note}")
    return timings


if __name__ == "__main__":
    run([int(a) for a in sys.argv[1:]] or [2000, 8000, 32000])
