"""The solve server's program processes, against real server processes
through the `mcp` package's stdio client: a program of some MB as the first
call of a fresh server and several at once are answered with their optima;
a cancelled call's process is ended; SIGTERM with calls in flight leaves no
input folder and no program process behind; a stopped process waiting for a
program does not hang the call given to it; a process that cannot start
says why.  The waits are bounded only so that a failure cannot hang the
run; nothing is timed."""

import asyncio
import json
import os
import signal
import time
from pathlib import Path

import pytest
from mcp.types import CancelledNotification, CancelledNotificationParams, ClientNotification

from basic_documents import basic_data, basic_model, basic_optimum, basic_texts
from mcp_session import ServerSession
from program_processes import program_processes as descendants
from raw_mcp import RawServer
from test_cancelled_calls import market_split
from test_solvebridge_mcp import long_model

BOUND = 120  # seconds: a hang guard, never a measure
SOLVE = ["-m", "tanvex.tanvex_mcp"]


def program_processes():
    """The program processes of the servers this test started."""
    return descendants(os.getpid(), generations=2)


def folders(tmp):
    return sorted(os.listdir(tmp))


def wait_until(condition, bound=BOUND):
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def answer(result):
    assert not result.isError, result.content[0].text[:2000]
    return json.loads(result.content[0].text)


def solve_basic(session, n):
    model_text, data_text = basic_texts(n)
    return session.call_tool("solve_strings_tool", {"model_text": model_text, "data_text": data_text})


def slow_large_model(n):
    """The basic model at n beside a market split (whose 0/1 part the solver
    works on for many minutes): a program of some MB that runs long.  Its
    rows' lower bounds are 0: with an optimum near 0, the solver's relative
    gap cannot end the search early."""
    split = json.loads(market_split())
    model = basic_model()
    model["declarations"] += split["declarations"]
    model["constraints"] += split["constraints"]
    model["objective"] = {"type": "minimize", "expression": {
        "type": "binop", "op": "+", "left": model["objective"]["expression"], "right": split["objective"]["expression"]}}
    data = basic_data(n)
    data["low"] = [0] * n
    return json.dumps(model), json.dumps(data, indent=1)


def cpu_time(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return -1


@pytest.fixture
def tmp(tmp_path):
    folder = tmp_path / "tmp"
    folder.mkdir()
    return folder


def test_a_large_program_as_the_first_call_of_a_fresh_server(tmp_path, tmp):
    server = ServerSession(SOLVE, tmp_path, tmp_path / "stderr.log", env={"TMPDIR": str(tmp)})
    try:
        first = answer(server.call(lambda s: s.call_tool("solve_strings_tool", dict(zip(
            ("model_text", "data_text"), basic_texts(150)))), timeout=BOUND))
        assert first["status"] == "OPTIMAL"
        assert first["objective_value"] == pytest.approx(basic_optimum(150), rel=1e-9)

        async def at_once(session):
            return await asyncio.gather(*[solve_basic(session, n) for n in (110, 120, 130, 140)])

        for n, result in zip((110, 120, 130, 140), server.call(at_once, timeout=BOUND)):
            assert answer(result)["objective_value"] == pytest.approx(basic_optimum(n), rel=1e-9)
        assert folders(tmp) == []
    finally:
        server.close()
    assert server.stray == []


def test_a_cancelled_large_call_ends_its_process(tmp_path, tmp):
    server = ServerSession(SOLVE, tmp_path, tmp_path / "stderr.log", env={"TMPDIR": str(tmp)})
    model_text, data_text = slow_large_model(120)

    async def scenario(session):
        request_id = session._request_id  # the call gets the next id
        call = asyncio.create_task(session.call_tool("solve_strings_tool",
                                                     {"model_text": model_text, "data_text": data_text}))
        # The program's process works (the others wait, idle).
        deadline = time.monotonic() + BOUND
        busy = None
        while busy is None and time.monotonic() < deadline:
            await asyncio.sleep(0.2)
            busy = next((pid for pid in program_processes() if cpu_time(pid) > 300), None)  # 3 s of CPU
        await session.send_notification(ClientNotification(CancelledNotification(
            params=CancelledNotificationParams(requestId=request_id, reason="test"))))
        try:
            await asyncio.wait_for(call, BOUND)
            answered = True
        except Exception:
            answered = False
        return busy, answered

    try:
        busy, answered = server.call(scenario, timeout=3 * BOUND)
        assert busy is not None
        assert not answered
        assert wait_until(lambda: busy not in program_processes() and folders(tmp) == [])
        # The server goes on: the next call gets a process.
        assert answer(server.call(lambda s: solve_basic(s, 20)))["objective_value"] == basic_optimum(20)
    finally:
        server.close()


GENERATION = [str(Path(__file__).resolve().parent / "musebridge_double_server.py")]


@pytest.mark.parametrize("args", [SOLVE, GENERATION], ids=["solve server", "generation server"])
def test_sigterm_ends_the_calls_in_flight_then_the_server(tmp_path, tmp, args):
    server = RawServer(args, tmp_path, tmp_path / "stderr.log", env={"TMPDIR": str(tmp)})
    try:
        server.initialize()
        if args == SOLVE:
            slow = slow_large_model(100)
            calls = [{"model_text": slow[0], "data_text": slow[1]}] * 3 + [{"model_text": long_model(100_000_000)}]
            for i, arguments in enumerate(calls):
                server.send_message({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                     "params": {"name": "solve_strings_tool", "arguments": arguments}})
            assert wait_until(lambda: len(folders(tmp)) == len(calls))
            # The three programs work (with one process started in advance).
            assert wait_until(lambda: sum(cpu_time(pid) > 100 for pid in program_processes()) >= 3)
        else:
            # A generation that waits for a file never written: nothing in it
            # checks for a cancellation; the server does not wait for it long.
            server.send_message({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
                "name": "generate_tool", "arguments": {"prompt": f"WAIT {tmp_path / 'never'}",
                                                       "model_file": str(tmp_path / "m.mod"),
                                                       "data_file": str(tmp_path / "d.dat")}}})
            assert wait_until(lambda: "NOISE ON STDOUT from generation" in server.stderr_text())
        server.proc.send_signal(signal.SIGTERM)
        assert server.proc.wait(timeout=BOUND) == -signal.SIGTERM
    finally:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
        server.proc.stdout.close()
    assert folders(tmp) == []
    # The programs' processes were ended; those waiting end with the server.
    assert wait_until(lambda: program_processes() == [], 10)
    assert "Traceback" not in server.stderr_text()


def test_a_stopped_waiting_process_does_not_hang_a_call(tmp_path):
    server = ServerSession(SOLVE, tmp_path, tmp_path / "stderr.log")
    try:
        assert answer(solve_basic_sync(server, 10))["objective_value"] == basic_optimum(10)
        assert wait_until(lambda: len(program_processes()) >= 2)
        time.sleep(1)  # the one started in advance gets ready too
        waiting = program_processes()
        for pid in waiting:
            os.kill(pid, signal.SIGSTOP)
        try:
            assert answer(solve_basic_sync(server, 12))["objective_value"] == basic_optimum(12)
            assert not set(waiting) & set(program_processes())  # ended and replaced
        finally:
            for pid in waiting:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
    finally:
        server.close()


def solve_basic_sync(server, n):
    return server.call(lambda s: solve_basic(s, n), timeout=BOUND)


def test_a_program_process_that_cannot_start_says_why(tmp_path):
    broken = tmp_path / "broken" / "scipy"
    broken.mkdir(parents=True)
    (broken / "__init__.py").write_text(
        "import os, sys\nsys.stderr.write('this scipy cannot be imported here\\n')\nsys.stderr.flush()\nos._exit(3)\n",
        encoding="utf-8")
    server = ServerSession(SOLVE, tmp_path, tmp_path / "stderr.log", env={"PYTHONPATH": str(tmp_path / "broken")})
    try:
        result = solve_basic_sync(server, 5)
    finally:
        server.close()
    assert result.isError
    text = result.content[0].text
    assert "while starting" in text and "exit status 3" in text
    assert "this scipy cannot be imported here" in text
