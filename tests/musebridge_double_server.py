"""Serve "Orvane MCP" through its launcher, with the LLM layer and `solve`
replaced by doubles inside this process.

Started by the end-to-end tests as an MCP client would start a server.  The
doubles write and read real files, print to standard output all along (which
must not reach the protocol stream), report what they received, and misbehave
on request: a prompt holding "RAISE" makes generation fail, "LEAK" makes the
doubles print and return the API keys of the environment, and "LEAK" with
"THROW" raise them; "THREADS" makes generation print (the keys too) from
threads it starts (`stray_threads`); "WAIT <path>" makes generation wait
until a file is at <path> (a minute at most), and "SLEEP <seconds>" sleep
that long, before writing its files; "HOLD <path>" makes the statistics it
returns hold a list that, once the server reads it (after the tool's own
work, as its result is made ready to send), writes <path>.held and waits
until a file is at <path>.  With
DOUBLE_LINKMESH=1 in the environment, generation goes through an
asynchronous back end supplied in `sys.modules`.
"""

import asyncio
import os
import sys
import threading
import time
import types
from pathlib import Path

import tanvex.musebridge as mb
from stray_threads import print_from_threads

KEYS = [os.environ.get(name, "") for name in ("OPENAI_API_KEY", "GEMINI_API_KEY")]


def _noise(where):
    print(f"NOISE ON STDOUT from {where}", flush=True)
    sys.stdout.write("noise without a newline ")
    sys.stdout.buffer.write(b"raw noise bytes ")
    sys.stdout.flush()


def _wait_for_release(prompt):
    release = Path(prompt.split("WAIT ", 1)[1].strip())
    deadline = time.monotonic() + 60
    while not release.exists() and time.monotonic() < deadline:
        time.sleep(0.02)


class HeldList(list):
    def __init__(self, release):
        super().__init__(["held"])
        self.release = release

    def __iter__(self):
        Path(f"{self.release}.held").write_text("held", encoding="utf-8")
        deadline = time.monotonic() + 60
        while not self.release.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        return super().__iter__()


def generative_solve(prompt, model_path, data_path, **kwargs):
    _noise("generation")
    if "WAIT " in prompt:
        _wait_for_release(prompt)
    if "SLEEP " in prompt:
        time.sleep(float(prompt.split("SLEEP ", 1)[1].split()[0]))
    if "THREADS" in prompt:
        print_from_threads("MUSE STRAY", *KEYS)
    if "RAISE" in prompt:
        raise RuntimeError("the generation double failed on purpose")
    if "LEAK" in prompt:
        print("leaking", *KEYS)
        if "THROW" in prompt:
            raise PermissionError(f"rejected key {KEYS[0]} for {KEYS[1]}")
    Path(model_path).write_text(f"// model for: {prompt}\ndvar float+ x;\nminimize x;\n", encoding="utf-8")
    Path(data_path).write_text("n = 3;\n", encoding="utf-8")
    stats = {"keywords": sorted(kwargs), "kwargs": kwargs, "main_thread": threading.current_thread() is threading.main_thread()}
    if "LEAK" in prompt:
        stats["keys"] = KEYS
    if "HOLD " in prompt:
        stats["held"] = HeldList(Path(prompt.split("HOLD ", 1)[1].strip()))
    return stats


async def generative_solve_async(prompt, model_path, data_path, **kwargs):
    await asyncio.sleep(0)
    stats = generative_solve(prompt, model_path, data_path, **kwargs)
    stats["asynchronous"] = True
    return stats


def generative_feedback(prompt, model_path, data_path, **kwargs):
    _noise("feedback")
    model = Path(model_path).read_text(encoding="utf-8")
    answer = {"feedback": f"Explained {len(prompt)} characters about {model.splitlines()[0]}", "kwargs": kwargs}
    if "LEAK" in model:
        answer["feedback"] += " with " + " and ".join(KEYS)
    return answer


def solve(model_path, data_path, *, solver):
    _noise("solve")
    return {"status": "OPTIMAL", "objective_value": 0.0, "solver": solver,
            "model_exists": Path(model_path).is_file(), "data_exists": Path(data_path).is_file()}


def _listing(names):
    def listing(prefix=None):
        _noise("listing")
        return [n for n in names if prefix is None or n.startswith(prefix)]

    return listing


mb.generative_solve = generative_solve
mb.generative_feedback = generative_feedback
mb.solve = solve
mb.list_openai_models = _listing(["gpt-5", "gpt-4o", "o3"])
mb.list_gemini_models = _listing(["gemini-2.5-pro", "gemini-2.5-flash"])
mb.list_ollama_models = _listing(["llama3", "qwen3"])

if os.environ.get("DOUBLE_LINKMESH") == "1":
    linkmesh = types.ModuleType("tanvex.genai.tanvex_generative_linkmesh")
    linkmesh.generative_solve_async = generative_solve_async
    sys.modules[linkmesh.__name__] = linkmesh

if __name__ == "__main__":
    from tanvex import orvane_mcp

    orvane_mcp.main()
