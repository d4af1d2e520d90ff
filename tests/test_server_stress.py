"""Both tool servers under load and under bad messages, as real server
processes: 200 tool calls in flight over one session of the `mcp` package's
own client, every answer matched to its request; then frames no client should
write (invalid JSON, invalid UTF-8, unknown methods, wrong parameters, a huge
argument) written straight on standard input: the server answers with
protocol errors or ignores them, never stops, and answers the next call."""

import asyncio
import json
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from mcp_session import ServerSession
from raw_mcp import RawServer

HERE = Path(__file__).resolve().parent
IN_FLIGHT = 200
HUGE = 16 << 20  # characters in the huge argument
SANITIZER_REPORTS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:", "LeakSanitizer")


def only_text(result):
    (content,) = result.content
    assert content.type == "text"
    return content.text


@dataclass
class Server:
    """How to start one server with doubles, and calls whose answers are
    known: `request(i, folder)` gives the i-th call of the load (tool,
    arguments, and a check of its result); `check_call(text, folder)` a call
    whose answer shows that `text` came through (tool, arguments, and a check
    of the JSON-RPC result); `wrong_call` a tool with arguments of the wrong
    types."""

    launcher: str
    prepare: Callable  # (folder) -> None: files the calls need
    request: Callable
    check_call: Callable
    wrong_call: tuple


# ---------------------------------------------------------------------------
# "Tanvex MCP": solve and export calls, some failing on purpose

SOLVERS = {"highs": "scipy", " GUROBI ": "gurobi", "scipy": "scipy", "CPLEX": "scipy"}


def solve_request(i, folder):
    solver = list(SOLVERS)[i % len(SOLVERS)]
    if i % 10 == 7:
        def failed(result):
            assert result.isError and "the double failed on purpose" in only_text(result)
        return "solve_strings_tool", {"model_text": f"RAISE {i}"}, failed
    if i % 4 == 3:
        def exported(result):
            assert not result.isError
            assert only_text(result) == f"# solver={solver.strip().lower()}\n# model='export {i}'\n# data='d{i}'\n"
        return "export_py_strings_tool", {"model_text": f"export {i}", "data_text": f"d{i}", "solver": solver}, exported
    model, data = f"model {i} WHERE", (None if i % 3 == 0 else f"data {i}\n")

    def solved(result):
        assert not result.isError, only_text(result)
        answer = json.loads(only_text(result))
        folder_used = Path(answer.pop("folder"))
        assert answer == {"status": "OPTIMAL", "model_name": "model.mod", "model_text": model, "data_text": data,
                          "solver": SOLVERS[solver], "in_temp_dir": True}
        assert folder_used.parent == folder / "tmp"  # a folder of its own, in the temporary folder we gave
        return folder_used
    return "solve_strings_tool", {"model_text": model, "data_text": data, "solver": solver}, solved


def solve_check_call(text, folder):
    def exported(result):
        (content,) = result["content"]
        assert content["text"] == f"# solver=scipy\n# model={text!r}\n# data=None\n"
    return "export_py_strings_tool", {"model_text": text}, exported


# ---------------------------------------------------------------------------
# "Orvane MCP": generation writing the files the client names, and questions
# about model files


PROVIDERS = {"openai": "openai", "GEMINI": "google", " ollama": "ollama"}


def muse_prepare(folder):
    (folder / "asked.mod").write_text("// asked\n", encoding="utf-8")


def muse_request(i, folder):
    if i % 2:
        prompt = "q" * i
        (folder / f"question{i}.mod").write_text(f"// question {i}\nminimize 0;\n", encoding="utf-8")

        def answered(result):
            assert not result.isError, only_text(result)
            assert json.loads(only_text(result))["feedback"] == f"Explained {i} characters about // question {i}"
        return "ask_tool", {"prompt": prompt, "model_file": str(folder / f"question{i}.mod"),
                            "data_file": str(folder / "none.dat")}, answered
    provider = list(PROVIDERS)[i % 3]
    model, data = folder / f"plan{i}.mod", folder / f"plan{i}.dat"

    def generated(result):
        assert not result.isError, only_text(result)
        kwargs = json.loads(only_text(result))["kwargs"]
        assert kwargs["iterations"] == i % 5 + 1 and kwargs["llm_provider"] == PROVIDERS[provider]
        assert model.read_text(encoding="utf-8").startswith(f"// model for: plan {i}\n")
        assert data.read_text(encoding="utf-8") == "n = 3;\n"
    return "generate_tool", {"prompt": f"plan {i}", "model_file": str(model), "data_file": str(data),
                             "provider": provider, "iterations": i % 5 + 1}, generated


def muse_check_call(text, folder):
    def answered(result):
        (content,) = result["content"]
        assert json.loads(content["text"])["feedback"] == f"Explained {len(text)} characters about // asked"
    return "ask_tool", {"prompt": text, "model_file": str(folder / "asked.mod"), "data_file": "none.dat"}, answered


SERVERS = {
    "solvebridge": Server("solvebridge_double_server.py", lambda folder: None, solve_request, solve_check_call,
                          ("solve_strings_tool", {"model_text": 5, "solver": ["x"]})),
    "musebridge": Server("musebridge_double_server.py", muse_prepare, muse_request, muse_check_call,
                         ("generate_tool", {"prompt": 5, "model_file": [], "data_file": {}})),
}


@pytest.fixture(params=sorted(SERVERS))
def server(request, tmp_path):
    config = SERVERS[request.param]
    (tmp_path / "tmp").mkdir()
    config.prepare(tmp_path)
    return request.param, config, tmp_path


def server_env(folder):
    # The server's temporary folders go into a folder the test owns.
    return {"TMPDIR": str(folder / "tmp")}


# ---------------------------------------------------------------------------
# Load


def test_calls_in_flight_are_all_answered_and_matched(server):
    name, config, folder = server
    requests = [config.request(i, folder) for i in range(IN_FLIGHT)]
    session = ServerSession([str(HERE / config.launcher)], folder, folder / "stderr.log", env=server_env(folder))
    try:
        async def all_at_once(s):
            return await asyncio.gather(*[s.call_tool(tool, arguments) for tool, arguments, _ in requests])

        results = session.call(all_at_once, timeout=300)
        assert len(results) == IN_FLIGHT
        used = [check(result) for (_, _, check), result in zip(requests, results)]
        assert session.stray == []
    finally:
        session.close()
    if name == "solvebridge":
        folders = [f for f in used if f is not None]
        assert len(set(folders)) == len(folders) > 100  # every call had a folder of its own
    # Every temporary folder is gone.
    assert list((folder / "tmp").iterdir()) == []
    err = (folder / "stderr.log").read_text(encoding="utf-8", errors="replace")
    assert not any(report in err for report in SANITIZER_REPORTS), err[-3000:]


# ---------------------------------------------------------------------------
# Bad frames


def line(message):
    return json.dumps(message).encode("utf-8") + b"\n"


def call_frame(request_id, tool, arguments):
    return line({"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                 "params": {"name": tool, "arguments": arguments}})


# (label, the bytes written, the id of the answer it must get or None when
# it gets none).  A frame with an id is answered with a JSON-RPC error or a
# tool error.
BAD_FRAMES = [
    ("truncated JSON", b'{"jsonrpc": "2.0", "id": "t", "method": \n', None),
    ("control bytes", b"\x00\x01 not json \x7f\n", None),
    ("empty line", b"\n", None),
    ("a JSON number", b"42\n", None),
    ("a batch", b'[{"jsonrpc": "2.0", "id": "b", "method": "ping"}]\n', None),
    ("null id", b'{"jsonrpc": "2.0", "id": null, "method": "ping"}\n', None),
    ("invalid UTF-8", b"\xff\xfe\xfd\xc3\n", None),
    ("unknown method", line({"jsonrpc": "2.0", "id": "m", "method": "no/such/method", "params": {}}), "m"),
    ("unserved method", line({"jsonrpc": "2.0", "id": "r", "method": "resources/subscribe",
                              "params": {"uri": "file:///x"}}), "r"),
    ("tools/call without parameters", line({"jsonrpc": "2.0", "id": "np", "method": "tools/call"}), "np"),
    ("arguments not an object", line({"jsonrpc": "2.0", "id": "ao", "method": "tools/call",
                                      "params": {"name": "list_tools", "arguments": "text"}}), "ao"),
    ("unknown tool", call_frame("ut", "no_such_tool", {}), "ut"),
    ("deeply nested arguments", b'{"jsonrpc": "2.0", "id": "deep", "method": "tools/call", "params": {"name": "x", '
                                b'"arguments": {"a": ' + b"[" * 100_000 + b"]" * 100_000 + b"}}}\n", None),
    ("lone surrogate escape", b'{"jsonrpc": "2.0", "id": "s", "method": "tools/call", "params": {"name": '
                              b'"export_py_strings_tool", "arguments": {"model_text": "a\\ud800"}}}\n', None),
    ("a response nobody asked for", line({"jsonrpc": "2.0", "id": 424242, "result": {}}), None),
    ("an error nobody asked for", line({"jsonrpc": "2.0", "id": 424243, "error": {"code": 1, "message": "x"}}), None),
    ("cancelling an unknown request", line({"jsonrpc": "2.0", "method": "notifications/cancelled",
                                            "params": {"requestId": "nobody"}}), None),
    ("unknown notification", line({"jsonrpc": "2.0", "method": "notifications/whatever"}), None),
]


def is_error_answer(message):
    return "error" in message or message["result"].get("isError") is True


def call_and_check(raw, config, folder, request_id, text):
    """The server's check call with `text`; returns the other messages read
    before its answer."""
    tool, arguments, check = config.check_call(text, folder)
    answer, others = raw.request(request_id, "tools/call", {"name": tool, "arguments": arguments})
    assert not is_error_answer(answer), answer
    check(answer["result"])
    return others


def test_bad_frames_get_protocol_errors_and_serving_goes_on(server):
    name, config, folder = server
    tool, arguments = config.wrong_call
    frames = BAD_FRAMES + [("arguments of the wrong types", call_frame("wt", tool, arguments), "wt")]
    raw = RawServer([str(HERE / config.launcher)], folder, folder / "raw-stderr.log", env=server_env(folder))
    try:
        assert raw.initialize()["serverInfo"]["name"] == {"solvebridge": "Tanvex MCP", "musebridge": "Orvane MCP"}[name]
        for k, (label, frame, answer_id) in enumerate(frames):
            raw.send(frame)
            others = []
            if answer_id is not None:
                answer, others = raw.answer_to(answer_id)
                assert is_error_answer(answer), (label, answer)
            others += call_and_check(raw, config, folder, f"check{k}", f"after {label}")
            # Nothing else but notifications (the server's log of the bad frame).
            assert all("method" in m and "id" not in m for m in others), (label, others)
            assert raw.proc.poll() is None, label

        # Invalid UTF-8 inside a string of a valid frame reaches the tool as
        # replacement characters.
        tool, arguments, check = config.check_call("a\N{REPLACEMENT CHARACTER}b", folder)
        frame = call_frame("utf8", tool, arguments).replace(b"a\\ufffdb", b"a\xffb")
        assert b"a\xffb" in frame
        raw.send(frame)
        answer, _ = raw.answer_to("utf8")
        check(answer["result"])

        # A huge argument is taken whole, and the next call is answered.
        call_and_check(raw, config, folder, "huge", "h" * HUGE)
        call_and_check(raw, config, folder, "after-huge", "after the huge argument")
        assert raw.close() == 0
    finally:
        if raw.proc.poll() is None:
            raw.close()
    err = raw.stderr_text()
    assert not any(report in err for report in SANITIZER_REPORTS), err[-3000:]
    assert list((folder / "tmp").iterdir()) == []
