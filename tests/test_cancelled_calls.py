"""Cancelled tool calls stop their work, against real server processes.

A solve call that would work for minutes, in native code (the generator's
walk of a hundred million combinations) or in the emitted program (a hard
0/1 model that the solver works on for far longer than the test), is
cancelled by its client, or by the server's input closing: its work stops
(the program's process is ended), its temporary input folder is removed,
the server answers the next request, and once its input is closed it exits.
The generation server's tools run off its event loop: it answers a ping
while a generation waits.  The waits below are bounded only so that a
failure cannot hang the run; nothing is timed."""

import asyncio
import json
import os
import random
import sys
import time
from pathlib import Path

import pytest
from mcp.shared.exceptions import McpError
from mcp.types import CancelledNotification, CancelledNotificationParams, ClientNotification

from mcp_session import ServerSession
from program_processes import program_processes as descendants
from raw_mcp import RawServer
from test_solvebridge_mcp import long_model

HERE = Path(__file__).resolve().parent
CALLS = 4  # long calls at once (the server works on up to 8)
BOUND = 60  # seconds: a hang guard, never a measure


def market_split(rows=4, columns=30, seed=1):
    """A market split model: 0/1 columns whose weighted sums must meet
    half their totals in each row, the shortfalls and excesses minimised.
    At 4 rows of 30 columns the solver's branch and bound works for many
    minutes."""
    rng = random.Random(seed)
    num = lambda v: {"type": "number", "value": v}
    name = lambda v: {"type": "name", "value": v}
    plus = lambda a, b: {"type": "binop", "op": "+", "left": a, "right": b}
    declarations = [{"type": "dvar", "name": f"x{j}", "var_type": "boolean"} for j in range(columns)]
    declarations += [{"type": "dvar", "name": f"{side}{i}", "var_type": "float+"}
                     for side in "st" for i in range(rows)]
    constraints = []
    objective = None
    for i in range(rows):
        weights = [rng.randint(0, 99) for _ in range(columns)]
        side = {"type": "binop", "op": "-", "left": name(f"s{i}"), "right": name(f"t{i}")}
        for j, w in enumerate(weights):
            side = plus(side, {"type": "binop", "op": "*", "left": num(w), "right": name(f"x{j}")})
        constraints.append({"type": "constraint", "op": "==", "left": side, "right": num(sum(weights) // 2)})
        slack = plus(name(f"s{i}"), name(f"t{i}"))
        objective = slack if objective is None else plus(objective, slack)
    return json.dumps({"declarations": declarations, "objective": {"type": "minimize", "expression": objective},
                       "constraints": constraints})


DOUBLE = [str(HERE / "solvebridge_double_server.py")]
# (server arguments, model text, environment, whether the work is the
# program's run): each call works for minutes; with the slow folders, a
# cancellation arrives while the call's input folder is being made.
LONG_CALLS = {
    "native walk": (["-m", "tanvex.tanvex_mcp"], long_model(100_000_000), {}, False),
    "program run": (["-m", "tanvex.tanvex_mcp"], market_split(), {}, True),
    "folder being made": (DOUBLE, market_split(), {"DOUBLE_SLOW_INPUT_FOLDERS": "1", "DOUBLE_REAL_SOLVE": "1"},
                          False),
}


def program_processes():
    """The processes that run an emitted program for a tool call of a
    server this test started (children of this process's children), with
    the one started in advance for the next program."""
    return descendants(os.getpid(), generations=2)


def folders(tmp):
    return sorted(os.listdir(tmp))


async def until(condition):
    """Whether `condition()` came true within BOUND seconds."""
    deadline = time.monotonic() + BOUND
    while not condition():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.05)
    return True


def wait_until(condition):
    return asyncio.run(until(condition))


@pytest.mark.parametrize("case", LONG_CALLS)
def test_cancelled_calls_stop_and_remove_their_input_folders(tmp_path, case):
    args, model_text, env, program = LONG_CALLS[case]
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    server = ServerSession(args, tmp_path, tmp_path / "stderr.log", env={"TMPDIR": str(tmp), **env})

    async def scenario(session):
        first = session._request_id  # the calls get the next ids, in order
        calls = [asyncio.create_task(session.call_tool("solve_strings_tool", {"model_text": model_text}))
                 for _ in range(CALLS)]
        working = await until(lambda: len(folders(tmp)) == CALLS)
        if program:
            # (with one started in advance for the next program)
            working = working and await until(lambda: len(program_processes()) > CALLS)
        running = set(program_processes())
        for request_id in range(first, first + CALLS):
            await session.send_notification(ClientNotification(CancelledNotification(
                params=CancelledNotificationParams(requestId=request_id, reason="test"))))
        answers = []
        for call in calls:
            try:
                await asyncio.wait_for(call, BOUND)
                answers.append("answered")
            except McpError as e:
                answers.append(e.error.message)
        # The processes of the cancelled programs are ended; what is left
        # waits for the next program.
        removed = await until(lambda: not folders(tmp) and (
            not program or len(running - set(program_processes())) >= CALLS))
        listed = await session.list_tools()
        return working, answers, removed, len(listed.tools)

    try:
        working, answers, removed, tools = server.call(scenario, timeout=4 * BOUND)
    finally:
        server.close()
    assert working
    assert answers == ["Request cancelled"] * CALLS
    assert removed, f"left after the cancellation: folders {folders(tmp)}, programs {program_processes()}"
    assert tools == 5
    assert server.stray == []
    assert "ToolCallCancelled" not in (tmp_path / "stderr.log").read_text(encoding="utf-8")


@pytest.mark.parametrize("case", LONG_CALLS)
def test_the_server_exits_when_its_input_closes_during_long_calls(tmp_path, case):
    args, model_text, env, program = LONG_CALLS[case]
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    server = RawServer(args, tmp_path, tmp_path / "stderr.log", env={"TMPDIR": str(tmp), **env})
    try:
        server.initialize()
        for i in range(CALLS):
            server.send_message({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                 "params": {"name": "solve_strings_tool", "arguments": {"model_text": model_text}}})
        assert wait_until(lambda: len(folders(tmp)) == CALLS)
        if program:
            assert wait_until(lambda: len(program_processes()) > CALLS)
        server.proc.stdin.close()
        assert server.proc.wait(timeout=BOUND) == 0
    finally:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
        server.proc.stdout.close()
    assert folders(tmp) == []
    assert program_processes() == []
    assert "Traceback" not in server.stderr_text()


def test_a_generation_runs_off_the_event_loop(tmp_path):
    release = tmp_path / "release"
    model, data = tmp_path / "plan.mod", tmp_path / "plan.dat"
    server = ServerSession([str(HERE / "musebridge_double_server.py")], tmp_path, tmp_path / "stderr.log")

    async def scenario(session):
        generation = asyncio.create_task(session.call_tool("generate_tool", {
            "prompt": f"WAIT {release}", "model_file": str(model), "data_file": str(data)}))
        try:
            # The generation waits for the release file, which is written
            # only once the server has answered these.
            await asyncio.wait_for(session.send_ping(), BOUND / 2)
            methods = await asyncio.wait_for(session.call_tool("list_methods_tool", {}), BOUND / 2)
            waiting = not generation.done()
        finally:
            release.write_text("go", encoding="utf-8")
        result = await asyncio.wait_for(generation, BOUND)
        return waiting, methods.isError, result.isError

    try:
        waiting, methods_failed, generation_failed = server.call(scenario, timeout=3 * BOUND)
    finally:
        server.close()
    assert waiting
    assert not methods_failed and not generation_failed
    assert model.read_text(encoding="utf-8").startswith(f"// model for: WAIT {release}")
    assert server.stray == []


# ---------------------------------------------------------------------------
# A cancelled insight call whose generation goes on

MUSE_DOUBLE = [str(HERE / "musebridge_double_server.py")]


def cancel(session, request_id):
    return session.send_notification(ClientNotification(CancelledNotification(
        params=CancelledNotificationParams(requestId=request_id, reason="test"))))


async def cancelled_answer(call):
    try:
        await asyncio.wait_for(call, BOUND)
        return "answered"
    except McpError as e:
        return e.error.message


def test_a_cancelled_insight_call_removes_its_folder_when_the_generation_ends(tmp_path):
    """The LLM layer is waited for, never interrupted: cancelled while the
    generation waits, the call is answered at once, its folder stays while
    the generation works, and goes, with the two files the generation
    wrote, when the generation ends."""
    tmp, release = tmp_path / "tmp", tmp_path / "release"
    tmp.mkdir()
    server = ServerSession(MUSE_DOUBLE, tmp_path, tmp_path / "stderr.log", env={"TMPDIR": str(tmp)})

    async def scenario(session):
        request_id = session._request_id  # the call gets the next id
        call = asyncio.create_task(session.call_tool("insight_tool", {"prompt": f"WAIT {release}"}))
        working = await until(lambda: len(folders(tmp)) == 1)
        await cancel(session, request_id)
        answer = await cancelled_answer(call)
        during = folders(tmp)
        release.write_text("go", encoding="utf-8")
        removed = await until(lambda: not folders(tmp))
        listed = await session.list_tools()
        return working, answer, during, removed, len(listed.tools)

    try:
        working, answer, during, removed, tools = server.call(scenario, timeout=4 * BOUND)
    finally:
        server.close()
    assert working and answer == "Request cancelled"
    assert len(during) == 1 and during[0].startswith("tanvex_mcp_")
    assert removed, f"left after the generation ended: {folders(tmp)}"
    assert tools == 6
    assert server.stray == []
    assert "Traceback" not in (tmp_path / "stderr.log").read_text(encoding="utf-8")


def test_an_insight_call_cancelled_once_its_result_is_made_removes_its_folder(tmp_path):
    """Cancelled after the tool's own work, while its result is made ready
    to send (the statistics the generation returned hold a list that waits
    while the server reads it): the result reaches no one, and the folder it
    reports goes once the result is ready."""
    tmp, release = tmp_path / "tmp", tmp_path / "release"
    tmp.mkdir()
    held = tmp_path / "release.held"
    server = ServerSession(MUSE_DOUBLE, tmp_path, tmp_path / "stderr.log", env={"TMPDIR": str(tmp)})

    async def scenario(session):
        request_id = session._request_id
        call = asyncio.create_task(session.call_tool("insight_tool", {"prompt": f"HOLD {release}"}))
        holding = await until(held.exists)
        await cancel(session, request_id)
        answer = await cancelled_answer(call)
        during = folders(tmp)
        release.write_text("go", encoding="utf-8")
        removed = await until(lambda: not folders(tmp))
        listed = await session.list_tools()
        return holding, answer, during, removed, len(listed.tools)

    try:
        holding, answer, during, removed, tools = server.call(scenario, timeout=4 * BOUND)
    finally:
        server.close()
    assert holding and answer == "Request cancelled"
    assert len(during) == 1
    assert removed, f"left once the result was ready: {folders(tmp)}"
    assert tools == 6
    assert "Traceback" not in (tmp_path / "stderr.log").read_text(encoding="utf-8")


def test_insight_calls_cancelled_during_a_slow_generation_leave_nothing(tmp_path):
    """A generation of 0.6 s, as a slow LLM layer takes, and calls cancelled
    0.2, 0.3 and 0.4 s after they were sent, all in flight together, beside
    one left to finish: once every generation has ended, only the finished
    call's folder is left, the one its result reports."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    server = ServerSession(MUSE_DOUBLE, tmp_path, tmp_path / "stderr.log", env={"TMPDIR": str(tmp)})
    offsets = [0.2, 0.3, 0.4]

    async def scenario(session):
        first = session._request_id
        calls = [asyncio.create_task(session.call_tool("insight_tool", {"prompt": f"SLEEP 0.6 call {i}"}))
                 for i in range(len(offsets) + 1)]
        started = time.monotonic()
        for i, offset in enumerate(offsets):
            await asyncio.sleep(max(0.0, started + offset - time.monotonic()))
            await cancel(session, first + i)
        answers = [await cancelled_answer(call) for call in calls[:-1]]
        finished = await asyncio.wait_for(calls[-1], BOUND)
        reported = Path(json.loads(finished.content[0].text)["model_path"]).parent.name
        left = await until(lambda: folders(tmp) == [reported])
        return answers, reported, left

    try:
        answers, reported, left = server.call(scenario, timeout=4 * BOUND)
    finally:
        server.close()
    assert answers == ["Request cancelled"] * len(offsets)
    assert left, f"left: {folders(tmp)}, reported: {reported}"
    assert "Traceback" not in (tmp_path / "stderr.log").read_text(encoding="utf-8")
