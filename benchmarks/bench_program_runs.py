"""Solves through the solve server (`python -m tanvex.tanvex_mcp`, a real
process, over the `mcp` package's stdio client) beside the same solves in
this process (`tanvex.solve`), measured in one run:

- back to back: quick solves (the diet example) one after another on a warm
  server, per-call times (p50, p90) against the in-process solve's;
- a large program: the basic model at n (default 350: 1.1 MB of JSON, a
  program of 10.9 MB; built as benchmarks/bench_basic_model.py builds it,
  with its data written out), the server's time against the in-process
  solve's;
- in flight: N diet solves (default 200) all sent at once, the time until
  the last answer, against N in-process solves one after another.

Every answer is checked (status and optimum).

    .venv/bin/python benchmarks/bench_program_runs.py [n] [calls in flight]
"""

import asyncio
import contextlib
import io
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import tanvex  # noqa: E402
from basic_documents import basic_optimum, basic_texts  # noqa: E402
from mcp_session import ServerSession  # noqa: E402

DIET = ROOT / "examples" / "diet"
DIET_OPTIMUM = 92.5
BACK_TO_BACK = 40


def quiet(fn, *args):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args)


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def answer(result):
    assert not result.isError, result.content[0].text[:2000]
    return json.loads(result.content[0].text)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 350
    in_flight = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    diet = {"model_text": (DIET / "model.json").read_text(encoding="utf-8"),
            "data_text": (DIET / "data.json").read_text(encoding="utf-8")}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "model.json").write_text(diet["model_text"], encoding="utf-8")
        (folder / "data.json").write_text(diet["data_text"], encoding="utf-8")
        large_model, large_data = basic_texts(n)
        (folder / "large.json").write_text(large_model, encoding="utf-8")
        (folder / "large_data.json").write_text(large_data, encoding="utf-8")

        def here(model, data):
            return quiet(tanvex.solve, str(folder / model), str(folder / data))

        session = ServerSession(["-m", "tanvex.tanvex_mcp"], folder, folder / "stderr.log")
        try:
            def there(arguments):
                return answer(session.call_tool("solve_strings_tool", arguments))

            for _ in range(5):  # warm: both sides' imports done, the processes started
                assert here("model.json", "data.json")["objective_value"] == DIET_OPTIMUM
                assert there(diet)["objective_value"] == DIET_OPTIMUM
            times_here, times_there = [], []
            for _ in range(BACK_TO_BACK):  # side by side, in turn
                t, r = timed(here, "model.json", "data.json")
                assert r["objective_value"] == DIET_OPTIMUM
                times_here.append(t)
                t, r = timed(there, diet)
                assert r["objective_value"] == DIET_OPTIMUM
                times_there.append(t)
            p50_here, p50_there = statistics.median(times_here), statistics.median(times_there)
            print(f"back to back, diet, {BACK_TO_BACK} calls: in-process p50 {p50_here * 1e3:7.1f} ms "
                  f"p90 {percentile(times_here, 0.9) * 1e3:7.1f} ms | server p50 {p50_there * 1e3:7.1f} ms "
                  f"p90 {percentile(times_there, 0.9) * 1e3:7.1f} ms | difference p50 "
                  f"{(p50_there - p50_here) * 1e3:+.1f} ms")

            t_here, r = timed(here, "large.json", "large_data.json")
            assert abs(r["objective_value"] - basic_optimum(n)) <= 1e-6 * basic_optimum(n)
            t_there, r = timed(there, {"model_text": large_model, "data_text": large_data})
            assert abs(r["objective_value"] - basic_optimum(n)) <= 1e-6 * basic_optimum(n)
            print(f"large program, basic model n = {n} ({len(large_model) + len(large_data)} bytes of JSON): "
                  f"in-process {t_here:6.2f} s | server {t_there:6.2f} s | ratio {t_there / t_here:.2f}")

            start = time.perf_counter()
            for _ in range(in_flight):
                assert here("model.json", "data.json")["objective_value"] == DIET_OPTIMUM
            t_here = time.perf_counter() - start

            async def all_at_once(s):
                return await asyncio.gather(*[s.call_tool("solve_strings_tool", diet) for _ in range(in_flight)])

            t_there, results = timed(session.call, all_at_once, 600)
            assert all(answer(r)["objective_value"] == DIET_OPTIMUM for r in results)
            print(f"in flight, {in_flight} diet calls: in-process one after another {t_here:6.2f} s | "
                  f"server, all sent at once {t_there:6.2f} s ({t_there / in_flight * 1e3:.1f} ms per call)")
        finally:
            session.close()


if __name__ == "__main__":
    main()
