"""Serve "Tanvex MCP" with the package's `solve` and `OPLCompiler` replaced.

Started by the end-to-end tests as an MCP client would start a server (a
Python process speaking MCP on stdin/stdout).  The doubles report what they
received, print to stdout when the model text asks for it ("PRINT"), and fail
when it asks for that ("RAISE"); "THREADS" makes them print from threads
they start (`stray_threads`); "SLOW" makes them run a while, printing
all along; "WHERE" makes `solve` report the folder holding the model file;
"SURROGATE" makes the compiler's source hold a lone surrogate.  With
DOUBLE_SLOW_INPUT_FOLDERS set in its environment, the input folder of a
call runs Python code for two seconds between being made and having its
removal arranged; with DOUBLE_REAL_SOLVE, `solve` is the package's own.
"""

import os
import shutil
import sys
import tempfile
import time
import types
from pathlib import Path

import tanvex.solvebridge as solvebridge
from stray_threads import print_from_threads


def _react(model_text):
    if "PRINT" in model_text:
        print("PRINTED BY THE DOUBLE ON STDOUT", flush=True)
        sys.stdout.write("more stdout noise without a newline")
    if "THREADS" in model_text:
        print_from_threads("SOLVE STRAY")
    if "SLOW" in model_text:
        # A long-running operation that keeps writing to standard output,
        # through the text layer and through its byte buffer.
        for i in range(20):
            print(f"slow tick {i} " + "x" * 4000)
            sys.stdout.buffer.write(b"raw bytes on stdout without a newline")
            sys.stdout.flush()
            time.sleep(0.03)
    if "RAISE" in model_text:
        raise ValueError("the double failed on purpose")


def solve(model_path, data_path=None, *, solver):
    model = Path(model_path)
    model_text = model.read_text(encoding="utf-8")
    _react(model_text)
    result = {
        "status": "OPTIMAL",
        "model_name": model.name,
        "model_text": model_text,
        "data_text": None if data_path is None else Path(data_path).read_text(encoding="utf-8"),
        "solver": solver,
        "in_temp_dir": model.parent.name.startswith("tmp"),
    }
    if "WHERE" in model_text:
        result["folder"] = str(model.parent)
    return result


class OPLCompiler:
    def compile_model(self, model_text, data_text, *, solver):
        _react(model_text)
        source = f"# solver={solver}\n# model={model_text!r}\n# data={data_text!r}\n"
        if "SURROGATE" in model_text:
            source += "# lone \ud800 surrogate\n"
        return ("ast", source, None)


class SlowTemporaryDirectory:
    """A folder made, then two seconds of Python code before `with` can
    remove it: an interruption there would leave the folder behind."""

    def __init__(self):
        self.name = tempfile.mkdtemp()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            pass

    def __enter__(self):
        return self.name

    def __exit__(self, *exc):
        shutil.rmtree(self.name)


if not os.environ.get("DOUBLE_REAL_SOLVE"):
    solvebridge.solve = solve
solvebridge.OPLCompiler = OPLCompiler
if os.environ.get("DOUBLE_SLOW_INPUT_FOLDERS"):
    solvebridge.tempfile = types.SimpleNamespace(TemporaryDirectory=SlowTemporaryDirectory)

if __name__ == "__main__":
    solvebridge.mcp.run()
