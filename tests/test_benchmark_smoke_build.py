"""The data-section, constraint-build and set-list benchmarks check their own results;
run them small so they stay honest."""

import importlib.util
import pathlib

import pytest

BENCHMARKS = pathlib.Path(__file__).resolve().parent.parent / "benchmarks"


def load(name):
    spec = importlib.util.spec_from_file_location(name, BENCHMARKS / f"{name}.py")
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    return bench


def test_data_section_benchmark_runs_and_checks_itself():
    lines = []
    timings = load("bench_datasection").run(40_000, out=lines.append)
    assert set(timings) == {"section", "compile", "load"} and len(lines) == 2


def test_constraint_build_benchmark_runs_and_checks_itself():
    pytest.importorskip("scipy")
    lines = []
    timings = load("bench_constraintbuild").run(3_000, 4, out=lines.append)
    assert set(timings) == {"build", "compile", "load"} and len(lines) == 2


def test_set_lists_benchmark_runs_and_checks_itself():
    lines = []
    timings = load("bench_set_lists").run([300], out=lines.append)
    assert list(timings) == [300] and "optimum checked" in lines[0]
