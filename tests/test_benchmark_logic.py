"""The logical-forms benchmark checks its own results; run it small and
solved, so it stays honest."""

import importlib.util
import pathlib

BENCH = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "bench_logic_forms.py"


def test_logic_forms_benchmark_runs_solves_and_checks_itself():
    spec = importlib.util.spec_from_file_location("bench_logic_forms", BENCH)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    lines = []
    timings = bench.run(30, out=lines.append, solve=True)
    assert set(timings) == {"relations", "trees", "xor", "weighted", "count", "reified"} and len(lines) == 6
