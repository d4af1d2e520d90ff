"""The MCP library's request responder as the servers mend it
(servers/responder.cpp), one race at a time, with a stand-in session.

The session makes a `RequestResponder` for each request it receives: the
request's handler runs inside `with responder:` in a task of its own and
answers with `respond`, while the session's receive loop, in another task,
calls `cancel` when the client cancels the request.  Each race is played
here in a fixed order (events, no timing), the handler and the receive loop
in two tasks as in the session: every request is answered once, and no
error leaves the handler's task.  Then what the mending relies on is broken
one piece at a time in a fresh interpreter: importing a server module fails
at once, naming the installed mcp and what it lacks."""

import importlib.metadata
import json

import anyio
import pytest
from mcp.shared.session import RequestResponder
from mcp.types import ErrorData

import tanvex.solvebridge  # noqa: F401  (mends the responder)
from isolated import run_python

REQUEST_ID = 7
RESULT = "the result"
CANCELLED = ("error", 0, "Request cancelled")


class StandInSession:
    """What a responder reaches of its session: `_send_response`.  Each
    answer is recorded; with a gate, sending waits until the gate opens (an
    answer on its way, as over a busy stream)."""

    def __init__(self, gate=None):
        self.sent = []
        self.gate = gate
        self.sending = anyio.Event()

    async def _send_response(self, request_id, response):
        assert request_id == REQUEST_ID
        if isinstance(response, ErrorData):
            self.sent.append(("error", response.code, response.message))
        else:
            self.sent.append(response)
        self.sending.set()
        if self.gate is not None:
            await self.gate.wait()
        await anyio.lowlevel.checkpoint()


def responder_for(session, completed):
    return RequestResponder(request_id=REQUEST_ID, request_meta=None, request=None, session=session,
                            on_complete=completed.append)


async def play(handler, receive_loop, session):
    """Runs `handler(responder, log)` (inside `with responder:`) and
    `receive_loop(responder)` as two tasks; returns what the handler's task
    logged, the answers sent and the responders completed."""
    completed, log = [], []
    responder = responder_for(session, completed)

    async def handler_task():
        try:
            with responder:
                await handler(responder, log)
            log.append("after the request")
        except BaseException as e:  # what would leave the task (and end the session)
            log.append(f"escaped: {type(e).__name__}")

    with anyio.fail_after(10):  # a hang guard, never a measure
        async with anyio.create_task_group() as tasks:
            tasks.start_soon(handler_task)
            await receive_loop(responder)
    return log, session.sent, completed


def test_a_cancellation_the_scope_caught_ends_at_the_requests_exit():
    """The client cancels while the handler works: the handler's wait is
    cancelled, the request's scope catches its own cancellation at the exit,
    and the exit says so: the handler's task goes on."""
    working = anyio.Event()

    async def handler(responder, log):
        working.set()
        await anyio.sleep_forever()

    async def receive_loop(responder):
        await working.wait()
        await responder.cancel()

    log, sent, completed = anyio.run(play, handler, receive_loop, StandInSession())
    assert log == ["after the request"]
    assert sent == [CANCELLED]
    assert len(completed) == 1


@pytest.mark.parametrize("answer_on_its_way", [True, False], ids=["while sending", "once sent"])
def test_a_cancellation_after_the_answer_sends_nothing_more(answer_on_its_way):
    """The handler has answered (its answer still being sent, or sent) when
    the client's cancellation arrives: nothing is cancelled, the request is
    answered once, with its result."""
    gate = anyio.Event() if answer_on_its_way else None
    session = StandInSession(gate)
    answered, go_on = anyio.Event(), anyio.Event()

    async def handler(responder, log):
        await responder.respond(RESULT)
        answered.set()
        await go_on.wait()
        log.append("handler done")

    async def receive_loop(responder):
        await session.sending.wait()
        await responder.cancel()
        if gate is not None:
            gate.set()
        await answered.wait()
        go_on.set()

    log, sent, completed = anyio.run(play, handler, receive_loop, session)
    assert log == ["handler done", "after the request"]
    assert sent == [RESULT]
    assert len(completed) == 1


def test_an_answer_after_the_cancellation_sends_nothing():
    """The handler has its result (its work out of the cancellation's reach,
    as on a worker thread) when the client's cancellation arrives: its
    answer is dropped, the cancellation was the request's answer."""
    working, cancelled = anyio.Event(), anyio.Event()

    async def handler(responder, log):
        working.set()
        with anyio.CancelScope(shield=True):
            await cancelled.wait()
        await responder.respond(RESULT)
        log.append("answered")

    async def receive_loop(responder):
        await working.wait()
        await responder.cancel()
        cancelled.set()

    log, sent, completed = anyio.run(play, handler, receive_loop, StandInSession())
    assert log == ["answered", "after the request"]
    assert sent == [CANCELLED]
    assert len(completed) == 1


def test_an_answer_without_a_race_is_the_librarys_own():
    async def handler(responder, log):
        await responder.respond(RESULT)

    async def receive_loop(responder):
        pass

    log, sent, completed = anyio.run(play, handler, receive_loop, StandInSession())
    assert log == ["after the request"]
    assert sent == [RESULT]
    assert len(completed) == 1


# ---------------------------------------------------------------------------
# What the mending relies on, broken before a server module is imported

BREAKAGES = {
    "the cancelled property": (
        "del RequestResponder.cancelled",
        "`cancelled` property"),
    "a cancelled that does not follow the scope": (
        "RequestResponder.cancelled = property(lambda self: False)",
        "`cancelled` property, False until its `_cancel_scope` is cancelled, then True"),
    "_completed": (
        "init = RequestResponder.__init__\n"
        "def renamed(self, *a, **k):\n"
        "    init(self, *a, **k)\n"
        "    self._done = self.__dict__.pop('_completed')\n"
        "RequestResponder.__init__ = renamed",
        "`_completed`"),
    "the scope's cancelled_caught": (
        "import types\n"
        "init = RequestResponder.__init__\n"
        "def other_scope(self, *a, **k):\n"
        "    init(self, *a, **k)\n"
        "    flags = {'called': False}\n"
        "    self._cancel_scope = types.SimpleNamespace(cancel=lambda: flags.update(called=True))\n"
        "    type(self).cancelled = property(lambda self: flags['called'])\n"
        "RequestResponder.__init__ = other_scope",
        "`cancelled_caught` of an instance's `_cancel_scope`"),
    "a cancel that is no coroutine": (
        "RequestResponder.cancel = lambda self: None",
        "coroutine method `cancel`"),
    "the responder itself": (
        "import mcp.shared.session as s\n"
        "del s.RequestResponder",
        None),
}

BREAK_AND_IMPORT = """
import json, sys
from mcp.shared.session import RequestResponder
{breakage}
originals = {name: RequestResponder.__dict__.get(name) for name in ('__exit__', 'cancel', 'respond')}
try:
    import tanvex.{module}
except ImportError as e:
    chain = []
    while e is not None:
        chain.append(str(e))
        e = e.__cause__
    print(json.dumps({{"error": " <- ".join(chain),
                      "untouched": all(RequestResponder.__dict__.get(n) is f for n, f in originals.items())}}))
else:
    print(json.dumps({{"error": None}}))
"""


@pytest.mark.parametrize("broken", BREAKAGES)
def test_a_missing_piece_fails_the_import_naming_the_installed_mcp(broken):
    breakage, named = BREAKAGES[broken]
    module = "musebridge" if len(broken) % 2 else "solvebridge"
    code = BREAK_AND_IMPORT.replace("{breakage}", breakage).replace("{module}", module)
    code = code.replace("{{", "{").replace("}}", "}")
    outcome = json.loads(run_python(code))
    message = outcome["error"]
    assert message is not None, f"tanvex.{module} imported with {broken} broken"
    if named is None:  # the library's own import error
        assert "RequestResponder" in message
        return
    assert f"the installed mcp {importlib.metadata.version('mcp')} " in message
    assert named in message and "mcp>=1.27,<2" in message
    assert outcome["untouched"]


@pytest.mark.parametrize("where", ["at the top", "inside a running event loop"])
def test_the_check_passes_wherever_a_server_module_is_imported(where):
    importing = "import tanvex.solvebridge, tanvex.musebridge"
    if where != "at the top":
        importing = f"import asyncio\nasync def main():\n    {importing}\nasyncio.run(main())"
    code = (f"{importing}\nfrom mcp.shared.session import RequestResponder\n"
            "print(RequestResponder.respond.__module__)")
    assert run_python(code).split() == ["tanvex.solvebridge"]


def test_the_pinned_range_is_the_checked_one():
    import tomllib
    from pathlib import Path

    project = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text("utf-8"))
    assert "mcp>=1.27,<2" in project["project"]["dependencies"]
