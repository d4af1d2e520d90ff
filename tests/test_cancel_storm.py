"""Storms of quick tool calls, each cancelled by its client a few
milliseconds after it was sent, against real server processes.

A cancellation may reach a call at any moment: before its work starts,
while its input folder is made, while the emitted program starts (its
imports), or just after the call has completed and been answered.  Round
after round of eight calls, each cancelled at a random offset of 0 to 10 ms
after it was sent: every call is answered once (its result, or "Request
cancelled"), the server then answers a ping, exits as soon as its input
closes, and leaves no temporary folder behind.  The waits are bounded only
so that a wedged server fails the test instead of hanging it; nothing is
timed.  TANVEX_STORM_ROUNDS and TANVEX_STORM_SEED give longer or other
storms."""

import json
import os
import random
import subprocess
import time
from pathlib import Path

import pytest

from raw_mcp import RawServer

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
ROUNDS = int(os.environ.get("TANVEX_STORM_ROUNDS", "30"))
SEED = int(os.environ.get("TANVEX_STORM_SEED", "31"))
CALLS = 8  # calls a round sends before reading any answer
LATEST_CANCEL = 0.010  # seconds after a call was sent
BOUND = 60  # seconds: a hang guard, never a measure


def lp2_document():
    """examples/lp2 as one document: the model with its data under "data"."""
    model = json.loads((EXAMPLES / "lp2" / "model.json").read_text(encoding="utf-8"))
    model["data"] = json.loads((EXAMPLES / "lp2" / "data.json").read_text(encoding="utf-8"))
    return json.dumps(model)


def solved(text):
    return json.loads(text)["status"] == "OPTIMAL"


def compiled(text):
    return text.startswith("import numpy as np\n")


def needs_the_llm_layer(text):
    return "LLM layer" in text


# The server's arguments, and the calls of a round in turn: the tool, its
# arguments, and a test of its result's text.  A solve runs the emitted
# program; an export ends within a few milliseconds, as many cancellations
# arrive.
SERVERS = {
    "solve": (["-m", "tanvex.tanvex_mcp"], [
        ("solve_strings_tool", {"model_text": lp2_document()}, solved),
        ("export_py_strings_tool", {"model_text": lp2_document()}, compiled),
    ]),
    # The LLM layer's stand-in fails at once, after the call's folder is made.
    "generation": (["-m", "tanvex.orvane_mcp"], [
        ("insight_tool", {"prompt": "Plan a week of meals"}, needs_the_llm_layer),
    ]),
}


def read_answers(server, ids, answers):
    """Reads messages until every request of `ids` has its answer; the
    answers (results or errors) are kept by request id, a list each."""
    while not all(i in answers for i in ids):
        message = server.read_message(BOUND)
        if "id" in message and ("result" in message or "error" in message):
            answers.setdefault(message["id"], []).append(message)


def storm(server, calls, rng):
    """Answers by request id; the test of each call's result by request id."""
    answers, checks = {}, {}
    next_id = 1
    for _ in range(ROUNDS):
        cancels = []
        ids = list(range(next_id, next_id + CALLS))
        next_id += CALLS
        for i in ids:
            tool, arguments, checks[i] = calls[i % len(calls)]
            server.send_message({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                 "params": {"name": tool, "arguments": arguments}})
            cancels.append((time.monotonic() + rng.uniform(0, LATEST_CANCEL), i))
        for at, i in sorted(cancels):
            time.sleep(max(0.0, at - time.monotonic()))
            server.send_message({"jsonrpc": "2.0", "method": "notifications/cancelled",
                                 "params": {"requestId": i, "reason": "storm"}})
        read_answers(server, ids, answers)
    return answers, checks


@pytest.mark.parametrize("name", SERVERS)
def test_a_storm_of_cancelled_quick_calls_leaves_the_server_serving(tmp_path, name):
    args, calls = SERVERS[name]
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    server = RawServer(args, tmp_path, tmp_path / "stderr.log", env={"TMPDIR": str(tmp)})
    try:
        server.initialize()
        answers, checks = storm(server, calls, random.Random(SEED))
        ping, _ = server.request("after the storm", "ping")
        server.proc.stdin.close()
        try:
            status = server.proc.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            status = "still running after its input closed"
    finally:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
        server.proc.stdout.close()
    assert ping == {"jsonrpc": "2.0", "id": "after the storm", "result": {}}
    assert status == 0, server.stderr_text()[-3000:]
    assert sorted(answers) == list(range(1, ROUNDS * CALLS + 1))
    for i, given in answers.items():
        assert len(given) == 1, f"call {i} was answered {len(given)} times: {given}"
        (answer,) = given
        if "error" in answer:
            assert answer["error"]["message"] == "Request cancelled", answer
        else:
            (content,) = answer["result"]["content"]
            assert checks[i](content["text"]), answer
    assert os.listdir(tmp) == []
    assert "Traceback" not in server.stderr_text()
