"""The benchmarks check their own results; run them small so they stay honest."""

import importlib.util
import pathlib

BENCH = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "bench_frame.py"


def test_frame_benchmark_runs_and_checks_itself():
    spec = importlib.util.spec_from_file_location("bench_frame", BENCH)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    lines = []
    timings = bench.run(10_000, out=lines.append)
    assert set(timings) == {"variables", "lookup_var", "lookup_data", "iterate"}
    assert len(lines) == 4
