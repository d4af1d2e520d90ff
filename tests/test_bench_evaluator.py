"""The evaluator benchmark checks its own results; run it small so it stays honest."""

import importlib.util
import pathlib

BENCH = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "bench_evaluator.py"


def test_evaluator_benchmark_runs_and_checks_itself():
    spec = importlib.util.spec_from_file_location("bench_evaluator", BENCH)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    lines = []
    timings = bench.run(3_000, 1_000, out=lines.append)
    assert set(timings) == {"sum", "objective", "side_sum", "chain", "side_chain", "aux"}
    assert len(lines) == 7
