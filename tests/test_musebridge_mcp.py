"""End-to-end tests of the "Orvane MCP" server with the `mcp` package's own
stdio client, against real server processes started through the launcher
(`python -m tanvex.orvane_mcp`, or the test launcher with the LLM layer
replaced by doubles inside the server process)."""

import asyncio
import json
import sys
from pathlib import Path

import pytest

from mcp_session import ServerSession
from musebridge_texts import GENERATE_TOOL_DOC

HERE = Path(__file__).resolve().parent
TOOL_NAMES = ["list_providers_tool", "list_models_tool", "list_methods_tool", "generate_tool", "ask_tool", "insight_tool"]
SECRETS = {"OPENAI_API_KEY": "sk-E2E-SENTINEL-openai-000111222", "GEMINI_API_KEY": "AIza-E2E-SENTINEL-gemini-333444"}


def only_text(result):
    (content,) = result.content
    assert content.type == "text"
    return content.text


def texts(result):
    """A tool declared to return a list answers with one text per item."""
    assert not result.isError, result.content
    return [c.text for c in result.content]


def as_dict(result):
    """A tool declared to return a dict answers with its JSON text."""
    assert not result.isError, only_text(result)
    return json.loads(only_text(result))


def assert_clean(server, *results):
    """No secret in any result, nothing but messages on the protocol stream,
    and no secret on standard error."""
    for result in results:
        shown = result.model_dump_json()
        assert not any(secret in shown for secret in SECRETS.values()), shown
    assert server.stray == []
    err = server.stderr_text()
    assert not any(secret in err for secret in SECRETS.values())


@pytest.fixture(scope="module")
def plain_server(tmp_path_factory):
    """The server as shipped, with the package's stand-ins."""
    tmp = tmp_path_factory.mktemp("plain_muse")
    server = ServerSession(["-m", "tanvex.orvane_mcp"], tmp, tmp / "stderr.log")
    yield server
    server.close()


@pytest.fixture(scope="module")
def double_server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("double_muse")
    server = ServerSession([str(HERE / "musebridge_double_server.py")], tmp, tmp / "stderr.log", env=SECRETS)
    yield server
    server.close()


# ---------------------------------------------------------------------------
# The shipped server


def test_shipped_server_lists_and_reports_the_missing_llm_layer(plain_server):
    assert plain_server.init_result.serverInfo.name == "Orvane MCP"
    tools = plain_server.call(lambda s: s.list_tools()).tools
    assert [t.name for t in tools] == TOOL_NAMES
    providers = plain_server.call_tool("list_providers_tool")
    assert texts(providers) == ["openai", "google", "ollama"]
    generated = plain_server.call_tool("generate_tool", {"prompt": "p", "model_file": "m.mod", "data_file": "d.dat"})
    assert generated.isError
    assert "LLM layer" in only_text(generated) and "configured provider" in only_text(generated)
    methods = plain_server.call_tool("list_methods_tool")
    assert not methods.isError and methods.structuredContent["result"][0] == ["Korvel", "tanvex_generative"]
    assert plain_server.stray == []


# ---------------------------------------------------------------------------
# With the LLM layer replaced by doubles


def test_tools_as_a_client_sees_them(double_server):
    tools = double_server.call(lambda s: s.list_tools()).tools
    assert [t.name for t in tools] == TOOL_NAMES
    generate = {t.name: t for t in tools}["generate_tool"]
    assert generate.description == GENERATE_TOOL_DOC
    assert generate.inputSchema["required"] == ["prompt", "model_file", "data_file"]
    assert generate.inputSchema["properties"]["iterations"]["default"] == 5


def test_listings(double_server):
    methods = double_server.call_tool("list_methods_tool")
    assert not methods.isError
    assert [tuple(m) for m in methods.structuredContent["result"]][-1] == ("Reflexion", "tanvex_reflexion")
    models = double_server.call_tool("list_models_tool", {"provider": " Gemini "})
    assert texts(models) == ["gemini-2.5-pro", "gemini-2.5-flash"]
    prefixed = double_server.call_tool("list_models_tool", {"prefix": "gpt"})
    assert texts(prefixed) == ["gpt-5", "gpt-4o"]
    assert_clean(double_server, methods, models, prefixed)


def test_generate_writes_the_files_where_the_client_says(double_server, tmp_path):
    model, data = tmp_path / "out" / "plan.mod", tmp_path / "out" / "plan.dat"
    model.parent.mkdir()
    result = double_server.call_tool("generate_tool", {
        "prompt": "Schedule three nurses", "model_file": str(model), "data_file": str(data),
        "provider": "GEMINI", "iterations": 2,
    })
    stats = as_dict(result)
    assert model.read_text(encoding="utf-8").startswith("// model for: Schedule three nurses")
    assert data.read_text(encoding="utf-8") == "n = 3;\n"
    assert stats["kwargs"] == {"iterations": 2, "return_statistics": True, "llm_provider": "google"}
    assert stats["main_thread"] is False
    asked = double_server.call_tool("ask_tool", {"prompt": "Is it right?", "model_file": str(model),
                                                 "data_file": str(data), "llm_model": "gpt-5"})
    assert not asked.isError
    answer = json.loads(only_text(asked))
    assert answer["feedback"] == "Explained 12 characters about // model for: Schedule three nurses"
    assert answer["kwargs"] == {"model_name": "gpt-5"}
    assert_clean(double_server, result, asked)
    assert "NOISE ON STDOUT from generation" in double_server.stderr_text()


def test_insight(double_server):
    result = double_server.call_tool("insight_tool", {"prompt": "Mix two feeds", "solver": "HiGHS"})
    insight = as_dict(result)
    assert list(insight) == ["model_path", "data_path", "stats", "results", "feedback", "markdown"]
    model, data = Path(insight["model_path"]), Path(insight["data_path"])
    assert model.is_file() and data.is_file() and model.parent.name.startswith("tanvex_mcp_")
    assert insight["results"] == {"status": "OPTIMAL", "objective_value": 0.0, "solver": "scipy",
                                  "model_exists": True, "data_exists": True}
    assert insight["markdown"].startswith("# GenAI Insight\n\n## Problem Description\n\nMix two feeds\n")
    assert insight["markdown"].endswith("about // model for: Mix two feeds\n")
    assert_clean(double_server, result)
    for path in (model, data):
        path.unlink()
    model.parent.rmdir()


def test_unsupported_provider_and_failures_leave_the_session_usable(double_server, tmp_path):
    bad = double_server.call_tool("generate_tool", {"prompt": "p", "model_file": "m", "data_file": "d",
                                                    "provider": "Anthropic"})
    assert bad.isError
    assert "Unsupported provider 'Anthropic'. Expected one of: gemini, google, ollama, openai." in only_text(bad)
    failed = double_server.call_tool("insight_tool", {"prompt": "RAISE please"})
    assert failed.isError and "the generation double failed on purpose" in only_text(failed)
    invalid = double_server.call_tool("generate_tool", {"prompt": "p"})
    assert invalid.isError
    after = double_server.call_tool("list_providers_tool")
    assert texts(after) == ["openai", "google", "ollama"]
    assert_clean(double_server, bad, failed, invalid, after)


def test_no_secret_reaches_a_result_or_standard_error(double_server, tmp_path):
    model, data = tmp_path / "m.mod", tmp_path / "d.dat"
    leaked = double_server.call_tool("generate_tool", {"prompt": "LEAK", "model_file": str(model),
                                                       "data_file": str(data)})
    assert as_dict(leaked)["keys"] == ["[REDACTED]", "[REDACTED]"]
    raised = double_server.call_tool("generate_tool", {"prompt": "LEAK and THROW", "model_file": str(model),
                                                       "data_file": str(data)})
    assert raised.isError and "rejected key [REDACTED] for [REDACTED]" in only_text(raised)
    insight = double_server.call_tool("insight_tool", {"prompt": "LEAK"})
    assert as_dict(insight)["markdown"].endswith("with [REDACTED] and [REDACTED]\n")
    assert_clean(double_server, leaked, raised, insight)
    assert "leaking [REDACTED] [REDACTED]" in double_server.stderr_text()


def test_threads_generation_starts_print_to_standard_error(double_server, tmp_path):
    # Generation (on the tool's worker thread) starts a thread and a pool of
    # its own; they print the API keys too.
    result = double_server.call_tool("generate_tool", {"prompt": "THREADS", "model_file": str(tmp_path / "t.mod"),
                                                       "data_file": str(tmp_path / "t.dat")})
    assert as_dict(result)["main_thread"] is False
    after = double_server.call_tool("list_providers_tool")
    assert texts(after) == ["openai", "google", "ollama"]
    assert_clean(double_server, result, after)
    err = double_server.stderr_text()
    for where in ("a thread", "pool worker 0", "pool worker 1"):
        assert f"MUSE STRAY printed from {where} [REDACTED] [REDACTED]\n" in err
        for how in ("written", "lines", "bytes"):
            assert f"MUSE STRAY {how} from {where}\n" in err


def test_many_requests_in_flight(double_server, tmp_path):
    async def many(session):
        return await asyncio.gather(
            *[session.call_tool("generate_tool", {"prompt": f"p{i}", "model_file": str(tmp_path / f"{i}.mod"),
                                                   "data_file": str(tmp_path / f"{i}.dat")}) for i in range(4)],
            session.list_tools(),
            session.send_ping(),
        )

    *generated, listed, _pong = double_server.call(many)
    assert all(not r.isError for r in generated)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"{i}.{e}" for i in range(4) for e in ("dat", "mod"))
    assert [t.name for t in listed.tools] == TOOL_NAMES
    assert_clean(double_server, *generated)


def test_asynchronous_back_end_end_to_end(tmp_path):
    server = ServerSession([str(HERE / "musebridge_double_server.py")], tmp_path, tmp_path / "stderr.log",
                           env={**SECRETS, "DOUBLE_LINKMESH": "1"})
    try:
        result = server.call_tool("generate_tool", {"prompt": "async", "model_file": str(tmp_path / "a.mod"),
                                                    "data_file": str(tmp_path / "a.dat"), "provider": "ollama"})
        stats = as_dict(result)
        assert stats["asynchronous"] is True
        assert stats["kwargs"] == {"model_name": "gpt-5", "iterations": 5,
                                                      "return_statistics": True, "llm_provider": "ollama"}
        assert (tmp_path / "a.mod").is_file()
        assert_clean(server, result)
        assert "NOISE ON STDOUT from generation" in server.stderr_text()
    finally:
        server.close()


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX pipes")
def test_server_exits_when_stdin_closes(tmp_path):
    import subprocess

    proc = subprocess.run([sys.executable, "-m", "tanvex.orvane_mcp"], input=b"", capture_output=True,
                          timeout=60, cwd=tmp_path)
    assert proc.returncode == 0 and proc.stdout == b""
