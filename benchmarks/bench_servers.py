"""Costs the tool servers add around a tool: the per-call set-up (secrets read
from the environment, the output router), writes through the router, and the
removal of secrets from a large result.  Each measurement checks its result.

    .venv/bin/python benchmarks/bench_servers.py
"""

import io
import os
import sys
import time

import tanvex.musebridge as mb
import tanvex.solvebridge as sb

SECRET = "sk-bench-SENTINEL-0123456789"


def timed(label, fn, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    per_call = (time.perf_counter() - start) / repeat
    print(f"{label:<58} {per_call * 1e6:10.2f} us", file=sys.__stdout__)
    return per_call


def main():
    os.environ["OPENAI_API_KEY"] = SECRET
    sink_out, sink_err = io.StringIO(), io.StringIO()
    real = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = sink_out, sink_err
    try:
        methods = mb.METHODS
        timed("list_methods_tool (tool set-up only)", lambda: mb.list_methods_tool() is methods or 1 / 0, 20000)

        line = "x" * 80 + "\n"

        def tool_prints(*args):
            for _ in range(1000):
                sys.stdout.write(line)
            return "code"

        sb.export_py_from_strings = tool_prints
        per_tool = timed("1000 writes of 81 chars inside a tool", lambda: sb.export_py_strings_tool("m"), 50)
        assert sink_err.getvalue().count(line) == 50 * 1000
        per_outside = timed("1000 writes of 81 chars outside any tool",
                            lambda: [sys.stdout.write(line) for _ in range(1000)], 50)
        assert sink_out.getvalue().count(line) == 50 * 1000
        print(f"{'  per write, inside / outside a tool':<58} {per_tool * 1e6:8.0f} ns / {per_outside * 1e6:.0f} ns",
              file=sys.__stdout__)

        stats = {f"run{i}": {"model": "gpt-5", "tokens": [i, i + 1], "note": f"iteration {i}"} for i in range(100000)}
        stats["run7"]["note"] = f"key {SECRET}"
        mb.generative_solve = lambda *a, **k: stats
        sys.modules["tanvex.genai.tanvex_generative_linkmesh"] = None
        result = {}

        def generate():
            result["r"] = mb.generate_tool("p", "m", "d")

        timed("generate_tool, 100000-entry result with one secret", generate, 5)
        assert result["r"]["run7"]["note"] == "key [REDACTED]" and result["r"]["run8"] is stats["run8"]
    finally:
        sys.stdout, sys.stderr = real


if __name__ == "__main__":
    main()
