"""End-to-end tests of the "Tanvex MCP" server with the `mcp` package's own
stdio client, against real server processes started as an MCP client starts
them (`python -m tanvex.tanvex_mcp`, or the test launcher with doubles)."""

import asyncio
import importlib.resources
import json
import select
import subprocess
import sys
from pathlib import Path

import pytest

import tanvex.solvebridge as sb
from mcp_session import TIMEOUT, ServerSession


HERE = Path(__file__).resolve().parent

TOOL_NAMES = [
    "read_tanvex_grammar_tool",
    "solve_files_tool",
    "export_py_files_tool",
    "solve_strings_tool",
    "export_py_strings_tool",
]


@pytest.fixture(scope="module")
def plain_server(tmp_path_factory):
    """The server as shipped, with the package's stand-ins."""
    tmp = tmp_path_factory.mktemp("plain_server")
    server = ServerSession(["-m", "tanvex.tanvex_mcp"], tmp, tmp / "stderr.log")
    yield server
    server.close()


@pytest.fixture(scope="module")
def double_server(tmp_path_factory):
    """The server with `solve` and `OPLCompiler` replaced by doubles."""
    tmp = tmp_path_factory.mktemp("double_server")
    server = ServerSession([str(HERE / "solvebridge_double_server.py")], tmp, tmp / "stderr.log")
    yield server
    server.close()


def only_text(result):
    (content,) = result.content
    assert content.type == "text"
    return content.text


# ---------------------------------------------------------------------------
# The shipped server


def test_initialize_reports_the_server_name(plain_server):
    assert plain_server.init_result.serverInfo.name == "Tanvex MCP"
    assert plain_server.init_result.capabilities.tools is not None


def test_list_tools(plain_server):
    tools = plain_server.call(lambda s: s.list_tools()).tools
    assert [t.name for t in tools] == TOOL_NAMES
    for tool in tools:
        assert tool.description == getattr(sb, tool.name).__doc__
    schemas = {t.name: t.inputSchema for t in tools}
    assert schemas["read_tanvex_grammar_tool"]["properties"] == {}
    for name in TOOL_NAMES[1:]:
        first, second = ("model_path", "data_path") if "files" in name else ("model_text", "data_text")
        schema = schemas[name]
        assert list(schema["properties"]) == [first, second, "solver"]
        assert schema["required"] == [first]
        assert schema["properties"][first]["type"] == "string"
        data = schema["properties"][second]
        assert data["default"] is None
        assert sorted(t["type"] for t in data["anyOf"]) == ["null", "string"]
        # Exactly the schema of an `Optional[str] = None` parameter.
        title = "Data Path" if "files" in name else "Data Text"
        assert data == {"anyOf": [{"type": "string"}, {"type": "null"}], "default": None, "title": title}
        assert schema["properties"]["solver"]["default"] == "highs"
        assert schema["properties"]["solver"]["type"] == "string"


def test_standin_solve_gives_an_error_result_and_serving_goes_on(plain_server):
    result = plain_server.call_tool("solve_strings_tool", {"model_text": "dvar float x; minimize x;"})
    assert result.isError
    text = only_text(result)
    assert "Solving OPL model text needs the package's OPL front end" in text
    # The server keeps serving.
    grammar = plain_server.call_tool("read_tanvex_grammar_tool")
    assert not grammar.isError
    expected = (importlib.resources.files("tanvex") / "grammars" / "Tanvex grammar.md").read_text(encoding="utf-8")
    assert only_text(grammar) == expected
    again = plain_server.call_tool("export_py_strings_tool", {"model_text": "minimize 0;"})
    assert again.isError and "OPL front end" in only_text(again)
    assert plain_server.stray == []


def test_a_missing_path_is_named_in_the_error_result(plain_server, tmp_path):
    missing = tmp_path / "nowhere" / "model.mod"
    result = plain_server.call_tool("solve_files_tool", {"model_path": str(missing)})
    assert result.isError
    text = only_text(result)
    assert f"The model file does not exist: {str(missing)!r}" in text and "front end" not in text
    model = tmp_path / "model.mod"
    model.write_text("dvar float x; minimize x;\n", encoding="utf-8")
    data = tmp_path / "data.dat"
    result = plain_server.call_tool("solve_files_tool", {"model_path": str(model), "data_path": str(data)})
    assert result.isError and f"The data file does not exist: {str(data)!r}" in only_text(result)
    result = plain_server.call_tool("export_py_files_tool", {"model_path": str(missing)})
    assert result.isError and str(missing) in only_text(result) and "front end" not in only_text(result)


def test_invalid_arguments_give_an_error_result(plain_server):
    result = plain_server.call_tool("solve_strings_tool", {"data_text": "x"})
    assert result.isError
    assert "model_text" in only_text(result)


def test_server_exits_when_stdin_closes(tmp_path):
    proc = subprocess.Popen(
        [sys.executable, "-m", "tanvex.tanvex_mcp"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=tmp_path,
    )
    try:
        request = {
            "jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "raw", "version": "0"}},
        }
        proc.stdin.write((json.dumps(request) + "\n").encode())
        proc.stdin.flush()
        readable, _, _ = select.select([proc.stdout], [], [], TIMEOUT)
        assert readable, "no answer to initialize"
        line = proc.stdout.readline()
        assert json.loads(line)["result"]["serverInfo"]["name"] == "Tanvex MCP"
        proc.stdin.close()
        assert proc.wait(timeout=TIMEOUT) == 0
        assert proc.stdout.read() == b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


# ---------------------------------------------------------------------------
# With doubles: every tool once, printing and failing doubles


def test_double_server_lists_the_same_tools(double_server):
    assert double_server.init_result.serverInfo.name == "Tanvex MCP"
    tools = double_server.call(lambda s: s.list_tools()).tools
    assert [t.name for t in tools] == TOOL_NAMES


def test_read_tanvex_grammar_tool(double_server):
    result = double_server.call_tool("read_tanvex_grammar_tool")
    assert not result.isError
    expected = (importlib.resources.files("tanvex") / "grammars" / "Tanvex grammar.md").read_text(encoding="utf-8")
    assert only_text(result) == expected
    assert result.structuredContent == {"result": expected}


def test_solve_files_tool(double_server, tmp_path):
    model = tmp_path / "m.mod"
    data = tmp_path / "d.dat"
    model.write_text("dvar int x; // é\n", encoding="utf-8")
    data.write_text("n = 1;\n", encoding="utf-8")
    result = double_server.call_tool(
        "solve_files_tool", {"model_path": str(model), "data_path": str(data), "solver": " GUROBI "}
    )
    assert not result.isError
    assert json.loads(only_text(result)) == {
        "status": "OPTIMAL", "model_name": "m.mod", "model_text": "dvar int x; // é\n",
        "data_text": "n = 1;\n", "solver": "gurobi", "in_temp_dir": False,
    }


def test_export_py_files_tool(double_server, tmp_path):
    model = tmp_path / "m.mod"
    model.write_bytes(b"minimize x;\r\n")
    result = double_server.call_tool("export_py_files_tool", {"model_path": str(model)})
    assert not result.isError
    code = "# solver=scipy\n# model='minimize x;\\n'\n# data=None\n"
    assert only_text(result) == code
    assert result.structuredContent == {"result": code}


def test_solve_strings_tool(double_server):
    result = double_server.call_tool("solve_strings_tool", {"model_text": "maximize y;", "data_text": ""})
    assert not result.isError
    assert json.loads(only_text(result)) == {
        "status": "OPTIMAL", "model_name": "model.mod", "model_text": "maximize y;",
        "data_text": "", "solver": "scipy", "in_temp_dir": True,
    }


def test_export_py_strings_tool(double_server):
    result = double_server.call_tool(
        "export_py_strings_tool", {"model_text": "m", "data_text": "d", "solver": "CPLEX"}
    )
    assert not result.isError
    assert only_text(result) == "# solver=cplex\n# model='m'\n# data='d'\n"


@pytest.mark.parametrize("data_text", ['{"n": 1, "cost": [1.50, 2e0]}', "[1, 2]", "null", '"quoted"', "7",
                                       " {not json"])
def test_data_text_reaches_the_tool_exactly_as_sent(double_server, data_text):
    # The server library reads a string argument not annotated exactly `str`
    # as JSON before validating it; the data text must not be.
    for tool in ("solve_strings_tool", "export_py_strings_tool"):
        result = double_server.call_tool(tool, {"model_text": "m", "data_text": data_text})
        assert not result.isError, only_text(result)
        if tool == "solve_strings_tool":
            assert json.loads(only_text(result))["data_text"] == data_text
        else:
            assert only_text(result) == f"# solver=scipy\n# model='m'\n# data={data_text!r}\n"
    # A path is a text too.
    result = double_server.call_tool("solve_files_tool", {"model_path": "[1]", "data_path": "[2]"})
    assert result.isError and "'[1]'" in only_text(result)


def test_text_result_no_utf8_stream_can_carry_does_not_stop_the_server(double_server):
    result = double_server.call_tool("export_py_strings_tool", {"model_text": "SURROGATE"})
    assert not result.isError
    assert only_text(result).endswith("# lone ? surrogate\n")
    assert not double_server.call_tool("export_py_strings_tool", {"model_text": "m"}).isError


@pytest.mark.parametrize(
    "tool,arguments",
    [("solve_strings_tool", {"model_text": "PRINT"}), ("export_py_strings_tool", {"model_text": "PRINT"})],
)
def test_printing_double_still_gives_a_valid_response(double_server, tool, arguments):
    result = double_server.call_tool(tool, arguments)
    assert not result.isError
    assert "PRINT" in only_text(result)
    # Nothing but protocol messages reached the client; the noise went to stderr.
    assert double_server.stray == []
    follow_up = double_server.call_tool("export_py_strings_tool", {"model_text": "after"})
    assert only_text(follow_up).startswith("# solver=scipy\n# model='after'")
    assert "PRINTED BY THE DOUBLE ON STDOUT" in double_server.stderr_text()


@pytest.mark.parametrize("tool", ["solve_strings_tool", "export_py_strings_tool"])
def test_threads_a_tool_starts_print_to_standard_error(double_server, tool):
    # The double starts a thread and a pool that carry nothing of the tool's
    # context; what they print must not reach the protocol stream either.
    result = double_server.call_tool(tool, {"model_text": "THREADS"})
    assert not result.isError and "THREADS" in only_text(result)
    assert double_server.stray == []
    follow_up = double_server.call_tool("export_py_strings_tool", {"model_text": "after threads"})
    assert only_text(follow_up).startswith("# solver=scipy\n# model='after threads'")
    err = double_server.stderr_text()
    for where in ("a thread", "pool worker 0", "pool worker 1"):
        for how in ("printed", "written", "lines", "bytes"):
            assert f"SOLVE STRAY {how} from {where}\n" in err


@pytest.mark.parametrize("tool", ["solve_strings_tool", "export_py_strings_tool"])
def test_failing_double_gives_an_error_result_and_the_session_goes_on(double_server, tool):
    result = double_server.call_tool(tool, {"model_text": "RAISE"})
    assert result.isError
    assert "the double failed on purpose" in only_text(result)
    after = double_server.call_tool("solve_strings_tool", {"model_text": "fine"})
    assert not after.isError
    assert json.loads(only_text(after))["model_text"] == "fine"
    assert double_server.stray == []


# ---------------------------------------------------------------------------
# A long-running tool that prints all along, with other requests waiting


def test_long_running_printing_tool_with_requests_in_flight(double_server):
    async def many(session):
        return await asyncio.gather(
            session.call_tool("solve_strings_tool", {"model_text": "SLOW", "data_text": "d"}),
            session.list_tools(),
            session.send_ping(),
            session.call_tool("export_py_strings_tool", {"model_text": "SLOW too"}),
            session.call_tool("read_tanvex_grammar_tool", {}),
        )

    solved, listed, _pong, exported, grammar = double_server.call(many)
    assert not solved.isError
    assert json.loads(only_text(solved))["model_text"] == "SLOW"
    assert [t.name for t in listed.tools] == TOOL_NAMES
    assert not exported.isError
    assert only_text(exported) == "# solver=scipy\n# model='SLOW too'\n# data=None\n"
    assert not grammar.isError
    assert double_server.stray == []
    err = double_server.stderr_text()
    assert "slow tick 19" in err and "raw bytes on stdout without a newline" in err


# ---------------------------------------------------------------------------
# A long call off the event loop


def long_model(n):
    """A small model whose objective sums over 1..n under a filter that is
    never true: the generator walks n combinations and keeps none."""
    num = lambda v: {"type": "number", "value": v}
    total = {"type": "sum",
             "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1), "end": num(n)}}],
             "index_constraint": {"type": "binop", "op": "<", "left": {"type": "name", "value": "i"},
                                  "right": num(0), "sem_type": "boolean"},
             "expression": {"type": "name", "value": "i"}}
    return json.dumps({"declarations": [{"type": "dvar", "name": "x", "var_type": "float+"}],
                       "objective": {"type": "minimize", "expression": {"type": "binop", "op": "+",
                                                                        "left": {"type": "name", "value": "x"},
                                                                        "right": total}},
                       "constraints": []})


def test_a_long_call_blocks_neither_other_calls_nor_pings_nor_its_cancellation(tmp_path):
    from mcp.shared.exceptions import McpError
    from mcp.types import CancelledNotification, CancelledNotificationParams, ClientNotification

    server = ServerSession(["-m", "tanvex.tanvex_mcp"], tmp_path, tmp_path / "stderr.log")
    grammar = (importlib.resources.files("tanvex") / "grammars" / "Tanvex grammar.md").read_text(encoding="utf-8")

    async def scenario(session):
        loop = asyncio.get_running_loop()
        long_id = session._request_id  # the id the next request gets
        started = loop.time()
        long = asyncio.create_task(session.call_tool("export_py_strings_tool", {"model_text": long_model(2_000_000)}))
        await asyncio.sleep(0.5)  # the long call is working now
        answers = []
        for _ in range(3):
            quick = await session.call_tool("read_tanvex_grammar_tool", {})
            await session.send_ping()
            listed = await session.list_tools()
            answers.append((not quick.isError and only_text(quick) == grammar, len(listed.tools)))
        answered_while_running = not long.done()
        quick_calls_took = loop.time() - started
        # Cancelled, the long call is answered at once; serving goes on.
        await session.send_notification(ClientNotification(CancelledNotification(
            params=CancelledNotificationParams(requestId=long_id, reason="test"))))
        try:
            await asyncio.wait_for(long, 30)
            cancelled = "not cancelled"
        except McpError as e:
            cancelled = e.error.message
        after = await session.call_tool("read_tanvex_grammar_tool", {})
        return answers, answered_while_running, quick_calls_took, cancelled, only_text(after) == grammar

    try:
        answers, while_running, took, cancelled, after = server.call(scenario, timeout=120)
    finally:
        server.close()
    assert answers == [(True, 5)] * 3
    assert while_running, f"the quick calls were answered only after the long one ({took:.1f} s)"
    assert cancelled == "Request cancelled"
    assert after
    assert server.stray == []


# ---------------------------------------------------------------------------
# A lone surrogate in the model's texts

EXAMPLES = HERE.parent / "examples"


def diet_with_lone_surrogates():
    """Polly's diet (optimum 92.5: 4 oatmeal, 4.5 milk, 2 cherry pie) with a
    lone surrogate in the name of a food the optimum buys and of a
    nutrient, as JSON texts (which carry them escaped)."""
    model = (EXAMPLES / "diet" / "model.json").read_text(encoding="utf-8")
    data = json.loads((EXAMPLES / "diet" / "data.json").read_text(encoding="utf-8"))
    data["Foods"][data["Foods"].index("milk")] = "mi\udc80lk"
    data["Nutrients"][data["Nutrients"].index("protein")] = "prot\ud800ein"
    return model, json.dumps(data)


@pytest.mark.parametrize("tool", ["solve_strings_tool", "solve_files_tool"])
def test_a_lone_surrogate_in_a_name_reaches_the_client_replaced(plain_server, tmp_path, tool):
    model, data = diet_with_lone_surrogates()
    if tool == "solve_strings_tool":
        arguments = {"model_text": model, "data_text": data}
    else:
        (tmp_path / "diet.json").write_text(model, encoding="utf-8")
        (tmp_path / "diet_data.json").write_text(data, encoding="utf-8")
        arguments = {"model_path": str(tmp_path / "diet.json"), "data_path": str(tmp_path / "diet_data.json")}
    result = plain_server.call_tool(tool, arguments)
    assert not result.isError, only_text(result)
    answer = json.loads(only_text(result))
    assert answer["status"] == "OPTIMAL"
    assert answer["objective_value"] == pytest.approx(92.5)
    assert answer["solution"]["servings_mi?lk"] == pytest.approx(4.5)
    assert plain_server.stray == []


@pytest.mark.parametrize("tool", ["solve_strings_tool", "export_py_strings_tool"])
def test_an_error_naming_a_lone_surrogate_is_answered_and_serving_goes_on(plain_server, tool):
    model, data = diet_with_lone_surrogates()
    model = model.replace('"Foods"', '"Fo\\udc80ods"')  # a set no data gives
    result = plain_server.call_tool(tool, {"model_text": model, "data_text": data})
    assert result.isError
    assert "No data given for set 'Fo?ods'" in only_text(result)
    assert not plain_server.call_tool("read_tanvex_grammar_tool").isError
    assert plain_server.stray == []
