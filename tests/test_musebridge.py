"""In-process tests of the "Orvane MCP" generation server, tanvex.musebridge,
with the package's LLM layer and `solve` replaced by doubles."""

import asyncio
import builtins
import inspect
import json
import math
import sys
import threading
import types
import typing
from datetime import datetime
from pathlib import Path

import pytest

import tanvex
import tanvex.musebridge as mb
from tanvex._unavailable import LLMLayerUnavailableError

from exception_chains import EXIT_CASE_IDS, EXIT_CASES, caught, context_chain
from isolated import run_python
from musebridge_texts import (
    ASK_TOOL_DOC,
    GENERATE_TOOL_DOC,
    INSIGHT_TOOL_DOC,
    LIST_METHODS_TOOL_DOC,
    LIST_MODELS_TOOL_DOC,
    LIST_PROVIDERS_TOOL_DOC,
    MODULE_DOC,
)

LINKMESH = "tanvex.genai.tanvex_generative_linkmesh"
TOOL_NAMES = ["list_providers_tool", "list_models_tool", "list_methods_tool", "generate_tool", "ask_tool", "insight_tool"]
UNSUPPORTED = "Unsupported provider '{}'. Expected one of: gemini, google, ollama, openai."


def arg_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


# ---------------------------------------------------------------------------
# Doubles


class Double:
    """Records each call (positional args, keyword args in order, thread) and
    returns `result`, or raises `raises`."""

    def __init__(self, result=None, raises=None, action=None):
        self.result, self.raises, self.action = result, raises, action
        self.calls = []
        self.threads = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        self.threads.append(threading.current_thread())
        if self.action:
            self.action(*args, **kwargs)
        if self.raises is not None:
            raise self.raises
        return self.result


class AsyncDouble(Double):
    """The asynchronous back end: a coroutine function that records like Double."""

    async def __call__(self, *args, **kwargs):
        await asyncio.sleep(0)
        return Double.__call__(self, *args, **kwargs)


@pytest.fixture
def no_linkmesh(monkeypatch):
    monkeypatch.setitem(sys.modules, LINKMESH, None)


def install_linkmesh(monkeypatch, generate):
    module = types.ModuleType(LINKMESH)
    module.generative_solve_async = generate
    monkeypatch.setitem(sys.modules, LINKMESH, module)
    return module


@pytest.fixture
def generation(monkeypatch, no_linkmesh):
    double = Double({"iterations_done": 1})
    monkeypatch.setattr(mb, "generative_solve", double)
    return double


@pytest.fixture
def feedback(monkeypatch):
    double = Double("plain feedback")
    monkeypatch.setattr(mb, "generative_feedback", double)
    return double


@pytest.fixture
def thread_check():
    """Fails the test when a thread started during it is still alive."""
    before = set(threading.enumerate())
    yield
    assert set(threading.enumerate()) == before


# ---------------------------------------------------------------------------
# Module set-up


NAMESPACE = [
    "asyncio", "concurrent", "json", "tempfile", "datetime", "partial", "Path", "Any", "Callable",
    "Coroutine", "Optional", "TypeVar", "Union", "FastMCP", "generative_feedback", "generative_solve",
    "solve", "LLMProvider", "list_gemini_models", "list_ollama_models", "list_openai_models", "PathLike",
    "T", "DEFAULT_SOLVER", "DEFAULT_PROVIDER", "DEFAULT_MODEL", "METHODS", "mcp", "_normalize_solver",
    "_solve_backend", "_normalize_provider", "_build_llm_kwargs", "_run_in_thread", "_run_coro_in_thread",
    "_try_import_linkmesh", "_generate_with_best_available_backend", "_ask_for_feedback", "list_providers",
    "list_models", *TOOL_NAMES,
]


def test_import_in_a_fresh_interpreter():
    out = run_python(
        "import asyncio, json, sys, threading\n"
        "import tanvex.musebridge as mb\n"
        "tools = asyncio.run(mb.mcp.list_tools())\n"
        "print(json.dumps({'tools': [t.name for t in tools], 'name': mb.mcp.name, 'doc': mb.__doc__,\n"
        "  'instructions': mb.mcp.instructions, 'linkmesh': 'tanvex.genai.tanvex_generative_linkmesh' in sys.modules,\n"
        "  'threads': threading.active_count(), 'stdout': type(sys.stdout).__name__,\n"
        "  'names': [n for n in vars(mb) if not (n.startswith('__') and n.endswith('__'))]}))\n"
    )
    seen = json.loads(out)
    assert seen == {
        "tools": TOOL_NAMES, "name": "Orvane MCP", "doc": MODULE_DOC, "instructions": None,
        "linkmesh": False, "threads": 1, "stdout": "TextIOWrapper", "names": NAMESPACE,
    }


def test_bound_names_and_constants():
    import concurrent.futures
    import functools
    import tempfile
    from typing import Any, Callable, Coroutine, Optional, TypeVar, Union

    from mcp.server.fastmcp import FastMCP

    from tanvex.genai import _strategy_base as llm

    assert (mb.asyncio, mb.concurrent, mb.json, mb.tempfile) == (asyncio, concurrent, json, tempfile)
    assert mb.concurrent.futures is concurrent.futures
    assert (mb.datetime, mb.partial, mb.Path) == (datetime, functools.partial, Path)
    assert (mb.Any, mb.Callable, mb.Coroutine, mb.Optional, mb.TypeVar, mb.Union) == (
        Any, Callable, Coroutine, Optional, TypeVar, Union)
    assert mb.FastMCP is FastMCP
    assert (mb.generative_feedback, mb.generative_solve, mb.solve) == (
        tanvex.generative_feedback, tanvex.generative_solve, tanvex.solve)
    assert (mb.LLMProvider, mb.list_gemini_models, mb.list_ollama_models, mb.list_openai_models) == (
        llm.LLMProvider, llm.list_gemini_models, llm.list_ollama_models, llm.list_openai_models)
    assert typing.get_args(mb.PathLike) == (str, Path)
    assert isinstance(mb.T, TypeVar) and mb.T.__name__ == "T"
    assert (mb.DEFAULT_SOLVER, mb.DEFAULT_PROVIDER, mb.DEFAULT_MODEL) == ("highs", "openai", "gpt-5")
    assert type(mb.METHODS) is list and all(type(m) is tuple for m in mb.METHODS)
    assert mb.METHODS == [
        ("Korvel", "tanvex_generative"), ("Standard", "tanvex_standard"),
        ("Chain of Thought", "tanvex_chain_of_thought"), ("Tree of Thoughts", "tanvex_tree_of_thoughts"),
        ("ZOLT", "tanvex_zolt"), ("Chain of Experts", "tanvex_chain_of_experts"), ("Reflexion", "tanvex_reflexion"),
    ]


def test_import_fails_without_generative_solve():
    out = run_python(
        "import sys, tanvex\n"
        "del tanvex.generative_solve\n"
        "import mcp.server.fastmcp as f\n"
        "made = []\n"
        "class Spy(f.FastMCP):\n"
        "    def __init__(self, *a, **k): made.append(a); super().__init__(*a, **k)\n"
        "f.FastMCP = Spy\n"
        "try:\n"
        "    import tanvex.musebridge\n"
        "except ImportError as e:\n"
        "    cause = e.__cause__\n"
        "    print(type(e).__name__, type(cause).__name__, 'generative_solve' in str(cause), made,\n"
        "          'tanvex.musebridge' in sys.modules)\n"
    )
    assert out.strip() == "ImportError ImportError True [] False"


OPT = "Optional[str]"
KW = inspect.Parameter.KEYWORD_ONLY
PK = inspect.Parameter.POSITIONAL_OR_KEYWORD
VP = inspect.Parameter.VAR_POSITIONAL
VK = inspect.Parameter.VAR_KEYWORD

# name, doc, annotations ("return" last), defaults, kwdefaults, parameter kinds
FUNCTIONS = [
    ("_normalize_solver", "Normalize solver names for compiler/backend compatibility.",
     {"solver": OPT, "return": "str"}, None, None, [PK]),
    ("_solve_backend", "Normalize solver names for solve() backend selection.",
     {"solver": OPT, "return": "str"}, None, None, [PK]),
    ("_normalize_provider", "Normalize supported LLM provider names.",
     {"provider": OPT, "return": "str"}, None, None, [PK]),
    ("_build_llm_kwargs", "Build kwargs for generative helper calls.",
     {"llm_model": OPT, "provider": OPT, "return": "dict[str, str]"}, (None, None), None, [PK, PK]),
    ("_run_in_thread", "Run a synchronous callable in a dedicated worker thread.",
     {"func": "Callable[..., T]", "args": "Any", "kwargs": "Any", "return": "T"}, None, None, [PK, VP, VK]),
    ("_run_coro_in_thread", "Run an async coroutine safely from a sync context in a worker thread.",
     {"coro_factory": "Callable[[], Coroutine[Any, Any, T]]", "return": "T"}, None, None, [PK]),
    ("_try_import_linkmesh", "Try to import async LinkMesh generation implementation.", {}, None, None, []),
    ("_generate_with_best_available_backend", "Use async LinkMesh if available, otherwise fall back to sync generation.",
     {"prompt": "str", "model_file": "str", "data_file": "str", "iterations": "int", "llm_model": OPT,
      "provider": OPT, "return": "dict"},
     None, {"iterations": 5, "llm_model": None, "provider": None}, [PK, PK, PK, KW, KW, KW]),
    ("_ask_for_feedback", "Get feedback on an existing model/data pair.",
     {"prompt": "str", "model_file": "str", "data_file": "str", "llm_model": OPT, "provider": OPT,
      "return": "dict | str"},
     None, {"llm_model": None, "provider": None}, [PK, PK, PK, KW, KW]),
    ("list_providers", "List supported LLM providers.", {"return": "list"}, None, None, []),
    ("list_models", "List available models for a given provider.",
     {"provider": OPT, "prefix": OPT, "return": "list"}, ("openai", None), None, [PK, PK]),
    ("list_providers_tool", LIST_PROVIDERS_TOOL_DOC, {"return": "list"}, None, None, []),
    ("list_models_tool", LIST_MODELS_TOOL_DOC, {"provider": OPT, "prefix": OPT, "return": "list"},
     ("openai", None), None, [PK, PK]),
    ("list_methods_tool", LIST_METHODS_TOOL_DOC, {"return": "list[tuple[str, str]]"}, None, None, []),
    ("generate_tool", GENERATE_TOOL_DOC,
     {"prompt": "str", "model_file": "str", "data_file": "str", "llm_model": OPT, "provider": OPT,
      "iterations": "int", "return": "dict"}, (None, None, 5), None, [PK] * 6),
    ("ask_tool", ASK_TOOL_DOC,
     {"prompt": "str", "model_file": "str", "data_file": "str", "llm_model": OPT, "provider": OPT,
      "return": "dict | str"}, (None, None), None, [PK] * 5),
    ("insight_tool", INSIGHT_TOOL_DOC,
     {"prompt": "str", "provider": OPT, "llm_model": OPT, "iterations": "int", "solver": "str", "return": "dict"},
     (None, None, 5, "highs"), None, [PK] * 5),
]


def test_function_table_covers_the_seventeen_functions():
    assert [f[0] for f in FUNCTIONS] == NAMESPACE[28:]


@pytest.mark.parametrize("name,doc,annotations,defaults,kwdefaults,kinds", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_metadata(name, doc, annotations, defaults, kwdefaults, kinds):
    f = getattr(mb, name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, "tanvex.musebridge")
    assert f.__doc__ == doc
    assert f.__defaults__ == defaults
    assert f.__kwdefaults__ == kwdefaults
    assert f.__annotations__ == annotations
    assert list(f.__annotations__) == list(annotations)
    signature = inspect.signature(f)
    assert [p.kind for p in signature.parameters.values()] == kinds
    assert [p for p in annotations if p != "return"] == list(signature.parameters)
    assert not inspect.iscoroutinefunction(f)
    typing.get_type_hints(f)  # every annotation text resolves in the module


def test_nested_functions_runner_and_coro(monkeypatch, generation):
    seen = {}

    def spy_run_in_thread(func, *args, **kwargs):
        seen.setdefault("runner", func)
        return mb._run_in_thread.__wrapped__(func, *args, **kwargs)

    spy_run_in_thread.__wrapped__ = mb._run_in_thread
    monkeypatch.setattr(mb, "_run_in_thread", spy_run_in_thread)
    original_run_coro = mb._run_coro_in_thread

    def spy_run_coro(factory):
        seen["coro"] = factory
        return original_run_coro(factory)

    monkeypatch.setattr(mb, "_run_coro_in_thread", spy_run_coro)
    install_linkmesh(monkeypatch, AsyncDouble({"async": True}))
    assert mb.generate_tool("p", "m", "d") == {"async": True}

    runner, coro = seen["runner"], seen["coro"]
    assert runner.__qualname__ == "_run_coro_in_thread.<locals>._runner"
    assert (runner.__name__, runner.__doc__, runner.__annotations__) == ("_runner", None, {"return": "T"})
    assert str(inspect.signature(runner)) == "() -> 'T'"
    assert coro.__qualname__ == "_generate_with_best_available_backend.<locals>._coro"
    assert (coro.__name__, coro.__doc__, coro.__annotations__) == ("_coro", None, {"return": "dict"})
    assert inspect.iscoroutinefunction(coro) and not inspect.iscoroutinefunction(runner)
    made = coro()
    assert asyncio.iscoroutine(made) and "_coro" in repr(made)
    assert asyncio.run(made) == {"async": True}


def test_tools_as_the_server_shows_them():
    tools = asyncio.run(mb.mcp.list_tools())
    assert [t.name for t in tools] == TOOL_NAMES
    for t in tools:
        assert t.description == getattr(mb, t.name).__doc__
        assert mb.mcp._tool_manager.get_tool(t.name).fn is getattr(mb, t.name)
    schema = {t.name: t.inputSchema for t in tools}
    assert schema["list_providers_tool"]["properties"] == schema["list_methods_tool"]["properties"] == {}
    generate = schema["generate_tool"]
    assert list(generate["properties"]) == ["prompt", "model_file", "data_file", "llm_model", "provider", "iterations"]
    assert generate["required"] == ["prompt", "model_file", "data_file"]
    assert generate["properties"]["iterations"] == {"default": 5, "title": "Iterations", "type": "integer"}
    insight = schema["insight_tool"]
    assert list(insight["properties"]) == ["prompt", "provider", "llm_model", "iterations", "solver"]
    assert insight["required"] == ["prompt"]
    assert insight["properties"]["solver"] == {"default": "highs", "title": "Solver", "type": "string"}
    assert schema["list_models_tool"]["properties"]["provider"]["default"] == "openai"
    assert "required" not in schema["list_models_tool"]


def test_defaults_from_constants_are_taken_once(monkeypatch):
    monkeypatch.setattr(mb, "DEFAULT_PROVIDER", "ollama")
    monkeypatch.setattr(mb, "DEFAULT_SOLVER", "gurobi")
    assert mb.list_models.__defaults__ == mb.list_models_tool.__defaults__ == ("openai", None)
    assert mb.insight_tool.__defaults__ == (None, None, 5, "highs")


# ---------------------------------------------------------------------------
# Method list


def test_list_methods_tool_hands_out_the_module_list(monkeypatch):
    first = mb.list_methods_tool()
    assert first is mb.METHODS and mb.list_methods_tool() is first
    assert first[0] == ("Korvel", "tanvex_generative") and first[-1] == ("Reflexion", "tanvex_reflexion")
    other = [("X", "x")]
    monkeypatch.setattr(mb, "METHODS", other)
    assert mb.list_methods_tool() is other
    monkeypatch.setattr(mb, "METHODS", None)
    assert mb.list_methods_tool() is None
    monkeypatch.setattr(mb, "METHODS", (("X", "x"),))
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        mb.list_methods_tool()
    monkeypatch.delattr(mb, "METHODS")
    with pytest.raises(NameError, match="METHODS"):
        mb.list_methods_tool()
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        mb.list_methods_tool(1)


# ---------------------------------------------------------------------------
# Provider names and LLM keyword arguments


@pytest.mark.parametrize(
    "given,expected",
    [
        (None, "openai"), ("", "openai"), ("  GeMiNi \t", "google"), ("GOOGLE", "google"),
        ("OpenAI\n", "openai"), ("Ollama", "ollama"), ("gemini", "google"),
    ],
)
def test_normalize_provider(given, expected):
    assert mb._normalize_provider(given) == expected


@pytest.mark.parametrize("given", ["   ", "open ai", "anthropic", " Bogus "])
def test_normalize_provider_rejects_other_names(given):
    with pytest.raises(ValueError) as e:
        mb._normalize_provider(given)
    assert str(e.value) == UNSUPPORTED.format(given)
    assert e.value.args == (UNSUPPORTED.format(given),)


@pytest.mark.parametrize("given,got", [(0, "int"), ([], "list"), (b"openai", "bytes"), (type("S", (str,), {})("openai"), "S")])
def test_normalize_provider_type_errors(given, got):
    with pytest.raises(TypeError) as e:
        mb._normalize_provider(given)
    assert str(e.value) == arg_error("provider", "str", got)


def test_normalize_provider_default_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(mb, "DEFAULT_PROVIDER", "  Custom ")
    assert mb._normalize_provider(None) == mb._normalize_provider("") == "  Custom "
    monkeypatch.setattr(mb, "DEFAULT_PROVIDER", 3)
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        mb._normalize_provider(None)


@pytest.mark.parametrize(
    "kwargs,expected",
    [
        ({}, {}),
        ({"llm_model": "", "provider": ""}, {}),
        ({"llm_model": " GPT-X "}, {"model_name": " GPT-X "}),
        ({"provider": "  GeMiNi "}, {"llm_provider": "google"}),
        ({"provider": "ollama", "llm_model": "m"}, {"model_name": "m", "llm_provider": "ollama"}),
    ],
)
def test_build_llm_kwargs(kwargs, expected):
    built = mb._build_llm_kwargs(**kwargs)
    assert built == expected and list(built) == list(expected)
    assert mb._build_llm_kwargs(**kwargs) is not built


def test_build_llm_kwargs_errors():
    with pytest.raises(ValueError, match="^Unsupported provider 'x'"):
        mb._build_llm_kwargs("m", "x")
    with pytest.raises(TypeError) as e:
        mb._build_llm_kwargs(1, 2)
    assert str(e.value) == arg_error("llm_model", "str", "int")


# ---------------------------------------------------------------------------
# Worker threads


def test_run_in_thread_runs_on_a_worker_that_ends(thread_check):
    double = Double("value")
    assert mb._run_in_thread(double, 1, max_workers=7, timeout=0, fn=3) == "value"
    assert double.calls == [((1,), [("max_workers", 7), ("timeout", 0), ("fn", 3)])]
    assert double.threads[0] is not threading.current_thread()
    assert not double.threads[0].is_alive()
    assert mb._run_in_thread(func=double, key="k") == "value"
    assert double.calls[-1] == ((), [("key", "k")])
    mb._run_in_thread(double, args=(1,), kwargs={})  # the names of the variadics are ordinary keywords
    assert double.calls[-1] == ((), [("args", (1,)), ("kwargs", {})])
    assert mb._run_in_thread(Double(None)) is None


def test_run_in_thread_passes_the_same_exception(thread_check):
    error = LookupError("from the worker")
    with pytest.raises(LookupError) as e:
        mb._run_in_thread(Double(raises=error))
    assert e.value is error


def test_run_in_thread_call_errors(thread_check):
    with pytest.raises(TypeError, match=r"^_run_in_thread\(\) takes at least 1 positional argument \(0 given\)$"):
        mb._run_in_thread()
    with pytest.raises(TypeError, match="multiple values for keyword argument 'func'"):
        mb._run_in_thread(print, func=print)
    with pytest.raises(TypeError, match="the first argument must be callable"):
        mb._run_in_thread(5)


def test_run_in_thread_uses_the_module_names_at_call_time(monkeypatch):
    made = []

    class Pool:
        def __init__(self, **kwargs):
            made.append(kwargs)
            self.submitted = []

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            made.append(("exit", exc[0]))

        def submit(self, task, *rest):
            assert not rest
            made.append(task)
            return types.SimpleNamespace(result=task)

    fake = types.SimpleNamespace(futures=types.SimpleNamespace(ThreadPoolExecutor=Pool))
    monkeypatch.setattr(mb, "concurrent", fake)
    assert mb._run_in_thread(lambda a, b=0: a + b, 1, b=2) == 3
    assert made[0] == {"max_workers": 1}
    bound = made[1]
    assert bound.args == (1,) and bound.keywords == {"b": 2}
    assert made[2] == ("exit", None)


@pytest.mark.parametrize("work_raises,exit_raises", EXIT_CASES, ids=EXIT_CASE_IDS)
def test_run_in_thread_exit_raising_gives_what_a_with_statement_gives(monkeypatch, work_raises, exit_raises):
    class Pool:
        def __init__(self, **kwargs):
            pass

        def __enter__(self):
            return self

        def __exit__(self, typ, exc, tb):
            if exc is not None:
                raise exit_raises(exc)

        def submit(self, task):
            return types.SimpleNamespace(result=task)

    def work():
        raise work_raises()

    def in_python():
        with Pool() as pool:
            pool.submit(work).result()

    monkeypatch.setattr(mb, "concurrent", types.SimpleNamespace(futures=types.SimpleNamespace(ThreadPoolExecutor=Pool)))
    expected = context_chain(caught(in_python))
    error = caught(lambda: mb._run_in_thread(work))
    assert context_chain(error) == expected
    assert "cycle" not in expected


def test_run_coro_in_thread(thread_check):
    seen = []

    async def work():
        seen.append((threading.current_thread(), asyncio.get_running_loop()))
        return "done"

    assert mb._run_coro_in_thread(work) == "done"
    assert seen[0][0] is not threading.current_thread()
    error = ArithmeticError("in the coroutine")

    async def failing():
        raise error

    for factory in (failing, Double(raises=error)):
        with pytest.raises(ArithmeticError) as e:
            mb._run_coro_in_thread(factory)
        assert e.value is error

    async def inside_a_running_loop():
        seen.append((threading.current_thread(), asyncio.get_running_loop()))
        return mb._run_coro_in_thread(work)

    assert asyncio.run(inside_a_running_loop()) == "done"
    loops = [loop for _thread, loop in seen]
    assert len(set(map(id, loops))) == 3  # each call ran on an event loop of its own


def test_two_generations_meet_at_a_barrier(monkeypatch, no_linkmesh, thread_check):
    barrier = threading.Barrier(2, timeout=30)
    workers = []

    def generate(prompt, *args, **kwargs):
        workers.append(threading.current_thread())
        barrier.wait()  # both generations are running at once
        return {"prompt": prompt}

    monkeypatch.setattr(mb, "generative_solve", generate)
    results = {}
    callers = [
        threading.Thread(target=lambda p=p: results.__setitem__(p, mb.generate_tool(p, "m", "d"))) for p in "ab"
    ]
    for t in callers:
        t.start()
    for t in callers:
        t.join(60)
    assert results == {"a": {"prompt": "a"}, "b": {"prompt": "b"}}
    assert len(set(workers)) == 2 and not set(workers) & set(callers)


# ---------------------------------------------------------------------------
# Generation back end and the generate tool


@pytest.mark.parametrize(
    "llm_model,provider,sync_keywords,async_keywords",
    [
        (None, None, [], [("model_name", "gpt-5"), ("llm_provider", "openai")]),
        ("", "", [], [("model_name", "gpt-5"), ("llm_provider", "openai")]),
        (" M1 ", None, [("model_name", " M1 ")], [("model_name", " M1 "), ("llm_provider", "openai")]),
        (None, " GEMINI ", [("llm_provider", "google")], [("model_name", "gpt-5"), ("llm_provider", "google")]),
        ("m", "ollama", [("model_name", "m"), ("llm_provider", "ollama")],
         [("model_name", "m"), ("llm_provider", "ollama")]),
    ],
)
def test_both_back_ends_receive_their_keywords(monkeypatch, generation, llm_model, provider, sync_keywords,
                                               async_keywords):
    stats = mb.generate_tool("p", "m.mod", "d.dat", llm_model, provider, 3)
    assert stats is generation.result
    assert generation.calls == [(("p", "m.mod", "d.dat"),
                                 [("iterations", 3), ("return_statistics", True), *sync_keywords])]
    asynchronous = install_linkmesh(monkeypatch, AsyncDouble({"async": 1})).generative_solve_async
    assert mb.generate_tool("p", "m.mod", "d.dat", llm_model, provider, 3) == {"async": 1}
    (model, provider_kw) = async_keywords
    assert asynchronous.calls == [(("p", "m.mod", "d.dat"),
                                   [model, ("iterations", 3), ("return_statistics", True), provider_kw])]
    assert len(generation.calls) == 1


def test_keywords_from_the_kwargs_builder_merge_as_in_a_python_call(monkeypatch, generation):
    monkeypatch.setattr(mb, "_build_llm_kwargs", Double({"iterations": 9}))
    with pytest.raises(TypeError, match="^_run_in_thread\\(\\) got multiple values for keyword argument 'iterations'$"):
        mb.generate_tool("p", "m", "d")
    monkeypatch.setattr(mb, "_build_llm_kwargs", Double(["not", "a", "mapping"]))
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not list"):
        mb.generate_tool("p", "m", "d")
    assert generation.calls == []


def test_keywords_from_a_mapping_are_read_by_keys_and_subscription():
    # A mapping's items() may yield anything: `**` reads keys() and [key]
    # only, and so do the generation and feedback calls (in a child process:
    # reading malformed items took the interpreter down).
    out = run_python(r'''
import tanvex.musebridge as mb

class Odd:
    def keys(self): return ["model_name"]
    def __getitem__(self, key): return "m-" + key
    def items(self): return [("model_name",)] * 100 + [[]]

seen = []
mb._build_llm_kwargs = lambda **k: Odd()
mb._run_in_thread = lambda fn, *a, **k: seen.append(sorted(k.items())) or {}
mb._generate_with_best_available_backend("p", "m", "d")
mb._ask_for_feedback("p", "m", "d")
print(seen)
''')
    assert out.strip() == ("[[('iterations', 5), ('model_name', 'm-model_name'), ('return_statistics', True)], "
                           "[('model_name', 'm-model_name')]]")


def test_async_defaults_are_read_when_the_coroutine_runs(monkeypatch):
    asynchronous = install_linkmesh(monkeypatch, AsyncDouble({})).generative_solve_async
    monkeypatch.setattr(mb, "DEFAULT_MODEL", "model-now")
    monkeypatch.setattr(mb, "DEFAULT_PROVIDER", "provider-now")
    mb._generate_with_best_available_backend("p", "m", "d")
    assert asynchronous.calls[0][1] == [("model_name", "model-now"), ("iterations", 5),
                                        ("return_statistics", True), ("llm_provider", "provider-now")]


@pytest.mark.parametrize(
    "iterations,expected",
    [(3, 3), (0, 0), (-4, -4), (True, 1), (False, 0), (2.9, 2), (-1.5, -1)],
)
@pytest.mark.parametrize("tool", ["generate_tool", "insight_tool", "backend"])
def test_iterations_conversion(monkeypatch, generation, tmp_path, tool, iterations, expected):
    monkeypatch.setattr(mb.tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(mb, "solve", Double({}))
    monkeypatch.setattr(mb, "generative_feedback", Double("f"))
    if tool == "generate_tool":
        mb.generate_tool("p", "m", "d", iterations=iterations)
    elif tool == "insight_tool":
        mb.insight_tool("p", iterations=iterations)
    else:
        mb._generate_with_best_available_backend("p", "m", "d", iterations=iterations)
    (value,) = [v for k, v in generation.calls[0][1] if k == "iterations"]
    assert value == expected and type(value) is int


@pytest.mark.parametrize(
    "iterations,error,message",
    [
        ("5", TypeError, arg_error("iterations", "int", "str")),
        (None, TypeError, arg_error("iterations", "int", "NoneType")),
        ([5], TypeError, arg_error("iterations", "int", "list")),
        (math.nan, ValueError, "cannot convert float NaN to integer"),
        (math.inf, OverflowError, "cannot convert float infinity to integer"),
        (1j, TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'complex'"),
    ],
)
@pytest.mark.parametrize("tool", ["generate_tool", "insight_tool", "backend"])
def test_iterations_refused(monkeypatch, generation, tmp_path, tool, iterations, error, message):
    monkeypatch.setattr(mb.tempfile, "tempdir", str(tmp_path))
    call = {
        "generate_tool": lambda: mb.generate_tool(5, "m", "d", iterations=iterations),
        "insight_tool": lambda: mb.insight_tool(5, iterations=iterations),
        "backend": lambda: mb._generate_with_best_available_backend(5, "m", "d", iterations=iterations),
    }[tool]
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == message  # iterations is converted before `prompt` (5) is tested
    assert generation.calls == [] and list(tmp_path.iterdir()) == []


def test_argument_tests_follow_the_conversion(generation):
    with pytest.raises(TypeError) as e:
        mb.generate_tool(5, "m", "d", iterations=2.5)
    assert str(e.value) == arg_error("prompt", "str", "int")
    cases = [
        (("p", "m", None), arg_error("data_file", "str", "NoneType")),
        (("p", "m", "d", 1), arg_error("llm_model", "str", "int")),
        (("p", "m", "d", None, type("S", (str,), {})("x")), arg_error("provider", "str", "S")),
    ]
    for args, message in cases:
        with pytest.raises(TypeError) as e:
            mb.generate_tool(*args)
        assert str(e.value) == message
    with pytest.raises(TypeError, match=r"takes at most 6 positional arguments \(7 given\)"):
        mb.generate_tool("p", "m", "d", None, None, 5, 7)
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(4 given\)"):
        mb._generate_with_best_available_backend("p", "m", "d", 5)
    assert generation.calls == []


def test_unsupported_provider_fails_before_any_import_or_thread(monkeypatch, generation, thread_check):
    attempts = Double(None)
    monkeypatch.setattr(mb, "_try_import_linkmesh", attempts)
    with pytest.raises(ValueError) as e:
        mb.generate_tool("p", "m", "d", provider=" Bogus")
    assert str(e.value) == UNSUPPORTED.format(" Bogus")
    assert attempts.calls == [] and generation.calls == []


@pytest.mark.parametrize("asynchronous", [False, True])
def test_the_llm_layers_exception_is_the_one_the_caller_sees(monkeypatch, generation, asynchronous, thread_check):
    error = ConnectionError("the provider is down")
    if asynchronous:
        install_linkmesh(monkeypatch, AsyncDouble(raises=error))
    else:
        generation.raises = error
    with pytest.raises(ConnectionError) as e:
        mb.generate_tool("p", "m", "d")
    assert e.value is error
    assert len(generation.calls) == (0 if asynchronous else 1)  # no fall-back after a failed async generation


@pytest.mark.parametrize("asynchronous", [False, True])
def test_generation_result_check(monkeypatch, generation, asynchronous):
    class Stats(dict):
        pass

    for bad, got in [(Stats(), "Stats"), ([1], "list"), ("text", "str")]:
        if asynchronous:
            install_linkmesh(monkeypatch, AsyncDouble(bad))
        else:
            generation.result = bad
        with pytest.raises(TypeError) as e:
            mb.generate_tool("p", "m", "d")
        assert str(e.value) == f"Expected dict, got {got}"
    generation.result = None
    monkeypatch.setitem(sys.modules, LINKMESH, None)
    assert mb.generate_tool("p", "m", "d") is None


class BrokenLinkmesh(types.ModuleType):
    def __getattr__(self, name):
        raise RuntimeError("the module fails while loading")


@pytest.mark.parametrize(
    "module",
    [None, types.ModuleType(LINKMESH), BrokenLinkmesh(LINKMESH)],
    ids=["missing", "without-the-name", "failing"],
)
def test_linkmesh_that_cannot_be_imported_means_the_sync_back_end(monkeypatch, generation, module):
    monkeypatch.setitem(sys.modules, LINKMESH, module)
    assert mb._try_import_linkmesh() is None
    assert mb.generate_tool("p", "m", "d") is generation.result
    assert len(generation.calls) == 1


def test_linkmesh_import_is_tried_on_every_generation_and_a_false_object_counts(monkeypatch, generation):
    lookups = []

    class Falsy:
        def __bool__(self):
            return False

        async def __call__(self, *args, **kwargs):
            return {"falsy": True}

    class Counting(types.ModuleType):
        def __getattr__(self, name):
            lookups.append(name)
            return Falsy()

    monkeypatch.setitem(sys.modules, LINKMESH, Counting(LINKMESH))
    counts = []
    for _ in range(2):
        assert mb.generate_tool("p", "m", "d") == {"falsy": True}
        counts.append(lookups.count("generative_solve_async"))
    assert 0 < counts[0] < counts[1] and generation.calls == []


def test_an_await_of_something_not_awaitable_is_a_type_error(monkeypatch):
    install_linkmesh(monkeypatch, Double(5))
    with pytest.raises(TypeError, match="^object int can't be used in 'await' expression$"):
        mb.generate_tool("p", "m", "d")


def test_generate_tool_names_are_looked_up_at_call_time(monkeypatch):
    backend = Double({"from": "replacement"})
    monkeypatch.setattr(mb, "_generate_with_best_available_backend", backend)
    assert mb.generate_tool("p", "m", "d", "", "", True) == {"from": "replacement"}
    assert backend.calls == [(("p", "m", "d"), [("iterations", 1), ("llm_model", ""), ("provider", "")])]
    monkeypatch.delattr(mb, "_generate_with_best_available_backend")
    monkeypatch.setattr(builtins, "_generate_with_best_available_backend", backend, raising=False)
    assert mb.generate_tool("p", "m", "d") == {"from": "replacement"}


def test_standin_generation_reports_the_missing_llm_layer(no_linkmesh):
    with pytest.raises(LLMLayerUnavailableError) as e:
        mb.generate_tool("p", "m", "d")
    assert "LLM layer" in str(e.value) and "configured provider" in str(e.value)


# ---------------------------------------------------------------------------
# Ask


@pytest.mark.parametrize("answer", ["text", {"feedback": "f"}, None, 42])
def test_ask_tool_returns_the_answer_unchanged(feedback, answer, thread_check):
    feedback.result = answer
    assert mb.ask_tool("q", "m.mod", "d.dat", "", "  gemini") is answer
    assert feedback.calls == [(("q", "m.mod", "d.dat"), [("llm_provider", "google")])]
    assert feedback.threads[0] is not threading.current_thread()


def test_ask_for_feedback_arguments(feedback, thread_check):
    mb._ask_for_feedback("q", "m", "d", llm_model="x", provider=None)
    assert feedback.calls == [(("q", "m", "d"), [("model_name", "x")])]
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(4 given\)"):
        mb._ask_for_feedback("q", "m", "d", "x")
    with pytest.raises(ValueError, match="^Unsupported provider 'nope'"):
        mb.ask_tool("q", "m", "d", provider="nope")
    error = OSError("cannot read m")
    feedback.raises = error
    with pytest.raises(OSError) as e:
        mb.ask_tool("q", "m", "d")
    assert e.value is error
    assert len(feedback.calls) == 2


# ---------------------------------------------------------------------------
# Insight workflow

FIXED_NOW = datetime(2024, 1, 2, 3, 4, 5)
STAMP = "gen_tanvex_2024-01-02_03-04-05"
PROMPT_HEAD = (
    "Translate the following optimization solution into clear, non-technical language for a lay user. "
    "Include key findings and suggested next steps.\n\nSolution:\n"
)


class FixedClock:
    @staticmethod
    def now(*args):
        assert not args
        return FIXED_NOW


@pytest.fixture
def insight(monkeypatch, tmp_path, generation, feedback):
    """Fixed temporary directory and clock; records mkdtemp's arguments."""
    made = []

    def mkdtemp(**kwargs):
        made.append(kwargs)
        folder = tmp_path / f"tanvex_mcp_{len(made)}"
        folder.mkdir()
        return str(folder)

    monkeypatch.setattr(mb, "tempfile", types.SimpleNamespace(mkdtemp=mkdtemp))
    monkeypatch.setattr(mb, "datetime", FixedClock)
    solve = Double({"status": "OPTIMAL", "objective_value": 3.0, "b": [1, 2]})
    monkeypatch.setattr(mb, "solve", solve)
    return types.SimpleNamespace(folder=tmp_path / "tanvex_mcp_1", made=made, solve=solve,
                                 generation=generation, feedback=feedback)


def markdown(prompt, summary):
    return f"# GenAI Insight\n\n## Problem Description\n\n{prompt}\n\n## Insight\n\n{summary}\n"


def test_insight_workflow(insight, thread_check):
    result = mb.insight_tool("Plan the\nweek", provider=" Gemini", llm_model="m", iterations=2, solver=" GUROBI ")
    model, data = str(insight.folder / f"{STAMP}.mod"), str(insight.folder / f"{STAMP}.dat")
    assert insight.made == [{"prefix": "tanvex_mcp_"}]
    assert insight.generation.calls == [(("Plan the\nweek", model, data),
                                         [("iterations", 2), ("return_statistics", True), ("model_name", "m"),
                                          ("llm_provider", "google")])]
    assert insight.solve.calls == [((model, data), [("solver", "gurobi")])]
    solution = '{\n  "b": [\n    1,\n    2\n  ],\n  "objective_value": 3.0,\n  "status": "OPTIMAL"\n}'
    assert insight.feedback.calls == [((PROMPT_HEAD + solution, model, data),
                                       [("model_name", "m"), ("llm_provider", "google")])]
    assert list(result) == ["model_path", "data_path", "stats", "results", "feedback", "markdown"]
    assert result == {
        "model_path": model, "data_path": data, "stats": insight.generation.result,
        "results": insight.solve.result, "feedback": "plain feedback",
        "markdown": markdown("Plan the\nweek", "plain feedback"),
    }
    assert result["results"] is insight.solve.result and list(result["results"]) == ["status", "objective_value", "b"]


def test_insight_defaults(insight):
    mb.insight_tool("p")
    assert insight.generation.calls[0][1] == [("iterations", 5), ("return_statistics", True)]
    assert insight.solve.calls[0][1] == [("solver", "scipy")]


@pytest.mark.parametrize(
    "error,text",
    [(ValueError("bad model"), "Error solving generated model: bad model"),
     (RuntimeError(), "Error solving generated model: ")],
)
def test_insight_solve_failure_becomes_an_error_entry(insight, error, text):
    insight.solve.raises = error
    result = mb.insight_tool("p")
    assert result["results"] == {"error": text}
    prompt = insight.feedback.calls[0][0][0]
    assert prompt == PROMPT_HEAD + json.dumps({"error": text}, indent=2)


def test_insight_feedback_failure_becomes_an_error_entry(insight):
    insight.feedback.raises = TimeoutError("the provider timed out")
    result = mb.insight_tool("p")
    payload = {"error": "Error generating feedback: the provider timed out"}
    assert result["feedback"] == payload
    assert result["markdown"] == markdown("p", json.dumps(payload, indent=2))


def test_insight_interruptions_are_not_caught(insight):
    insight.solve.raises = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        mb.insight_tool("p")


@pytest.mark.parametrize(
    "answer,summary",
    [
        ("text answer", "text answer"),
        ({"feedback": "from feedback", "summary": "unused"}, "from feedback"),
        ({"feedback": "", "summary": "from summary"}, "from summary"),
        ({"score": 3, "when": FIXED_NOW}, '{\n  "score": 3,\n  "when": "2024-01-02 03:04:05"\n}'),
        (None, "None"),
        (type("Text", (str,), {})("sub"), "sub"),
        # A summary that is not text is shown as JSON or by its text; the
        # "feedback" entry of the result keeps what the LLM layer returned.
        ({"feedback": ["step 1", "step 2"]}, '[\n  "step 1",\n  "step 2"\n]'),
        ({"feedback": {"b": 1, "a": [2]}}, '{\n  "b": 1,\n  "a": [\n    2\n  ]\n}'),
        ({"summary": 42}, "42"),
        ({"feedback": True}, "True"),
    ],
)
def test_insight_summary(insight, answer, summary):
    insight.feedback.result = answer
    result = mb.insight_tool("p")
    assert result["feedback"] is answer
    assert result["markdown"] == markdown("p", summary)


def test_insight_keeps_its_work_when_results_keys_cannot_be_sorted(insight):
    # Mixed key kinds: the sorted dump fails; the prompt gets the unsorted one.
    insight.solve.result = {1: "one", "x": {2: "two", "a": "A"}}
    result = mb.insight_tool("p")
    assert result["results"] is insight.solve.result
    assert insight.feedback.calls[0][0][0] == PROMPT_HEAD + json.dumps(insight.solve.result, indent=2)


def test_insight_keeps_its_work_when_json_cannot_encode_at_all(insight):
    circular = {"status": "OPTIMAL"}
    circular["self"] = circular
    insight.solve.result = circular
    insight.feedback.result = {"info": circular, ("tuple", "key"): 1}
    result = mb.insight_tool("p")
    assert result["results"] is circular and result["feedback"] is insight.feedback.result
    assert insight.feedback.calls[0][0][0] == PROMPT_HEAD + str(circular)
    assert result["markdown"] == markdown("p", str(insight.feedback.result))


@pytest.mark.parametrize("writes", [False, True])
def test_insight_generation_failure_removes_only_an_empty_directory(insight, writes):
    error = RuntimeError("generation failed")

    def fail(prompt, model_path, data_path, **kwargs):
        if writes:
            Path(model_path).write_text("partial model")
        raise error

    insight.generation.action = fail
    with pytest.raises(RuntimeError) as e:
        mb.insight_tool("p")
    assert e.value is error
    assert insight.folder.exists() == writes
    assert insight.solve.calls == [] and insight.feedback.calls == []


def test_insight_with_an_unsupported_provider_leaves_no_directory(monkeypatch, tmp_path, no_linkmesh, thread_check):
    monkeypatch.setattr(mb.tempfile, "tempdir", str(tmp_path))
    with pytest.raises(ValueError) as e:
        mb.insight_tool("p", provider="bogus")
    assert str(e.value) == UNSUPPORTED.format("bogus")
    with pytest.raises(LLMLayerUnavailableError):
        mb.insight_tool("p")  # the stand-in LLM layer
    assert list(tmp_path.iterdir()) == []


def test_insight_with_the_real_temporary_directory(monkeypatch, tmp_path, generation, feedback):
    monkeypatch.setattr(mb.tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(mb, "solve", Double({"status": "OPTIMAL"}))
    result = mb.insight_tool("p")
    model, data = Path(result["model_path"]), Path(result["data_path"])
    assert model.parent == data.parent and model.parent.parent == tmp_path
    assert model.parent.name.startswith("tanvex_mcp_") and model.parent.is_dir()
    for path, ending in ((model, ".mod"), (data, ".dat")):
        assert path.name.startswith("gen_tanvex_") and path.suffix == ending
        stamp = path.stem[len("gen_tanvex_"):]
        assert len(stamp) == 19 and datetime.strptime(stamp, "%Y-%m-%d_%H-%M-%S")


def test_insight_names_a_model_file_generation_did_not_write(monkeypatch, tmp_path, generation, feedback):
    # The package's own `solve` (not a double): the missing file is named.
    monkeypatch.setattr(mb.tempfile, "tempdir", str(tmp_path))
    result = mb.insight_tool("p")
    assert result["results"] == {
        "error": f"Error solving generated model: [Errno 2] The model file does not exist: {result['model_path']!r}"}
    Path(result["model_path"]).parent.rmdir()


def test_insight_argument_tests(insight):
    for kwargs, message in [
        ({"prompt": None}, arg_error("prompt", "str", "NoneType")),
        ({"prompt": "p", "solver": None}, arg_error("solver", "str", "NoneType")),
        ({"prompt": "p", "provider": 1}, arg_error("provider", "str", "int")),
        ({"prompt": "p", "llm_model": b"m"}, arg_error("llm_model", "str", "bytes")),
    ]:
        with pytest.raises(TypeError) as e:
            mb.insight_tool(**kwargs)
        assert str(e.value) == message
    assert insight.made == []


# ---------------------------------------------------------------------------
# Threads: no thread, event loop or executor outlives a call


@pytest.mark.parametrize("outcome", ["success", "failure"])
@pytest.mark.parametrize("call", ["generate", "generate_async", "ask", "insight"])
def test_no_thread_survives_a_call(monkeypatch, insight, call, outcome):
    before = set(threading.enumerate())
    error = RuntimeError("failed") if outcome == "failure" else None
    if call == "generate_async":
        install_linkmesh(monkeypatch, AsyncDouble({}, raises=error))
    insight.generation.raises = insight.feedback.raises = error
    try:
        {
            "generate": lambda: mb.generate_tool("p", "m", "d"),
            "generate_async": lambda: mb.generate_tool("p", "m", "d"),
            "ask": lambda: mb.ask_tool("p", "m", "d"),
            "insight": lambda: mb.insight_tool("p"),
        }[call]()
    except RuntimeError as e:
        assert e is error
    assert set(threading.enumerate()) == before


# ---------------------------------------------------------------------------
# Provider and model listings


def test_list_providers(monkeypatch):
    assert mb.list_providers() == ["openai", "google", "ollama"]
    assert mb.list_providers_tool() == ["openai", "google", "ollama"]
    assert mb.list_providers() is not mb.list_providers()
    member = types.SimpleNamespace
    monkeypatch.setattr(mb, "LLMProvider", [member(value="b"), member(value="a"), member(value="b")])
    assert mb.list_providers() == ["b", "a", "b"]
    monkeypatch.setattr(mb, "LLMProvider", [])
    assert mb.list_providers() == []
    for broken in ([member(value="a"), object()], 5):
        monkeypatch.setattr(mb, "LLMProvider", broken)
        assert mb.list_providers() == ["openai", "google", "ollama"]
    monkeypatch.delattr(mb, "LLMProvider")
    assert mb.list_providers() == ["openai", "google", "ollama"]

    def interrupted():
        raise KeyboardInterrupt
        yield

    monkeypatch.setattr(mb, "LLMProvider", interrupted(), raising=False)
    with pytest.raises(KeyboardInterrupt):
        mb.list_providers()


@pytest.fixture
def listings(monkeypatch):
    doubles = {}
    for name in ("list_openai_models", "list_gemini_models", "list_ollama_models"):
        doubles[name] = Double([name])
        monkeypatch.setattr(mb, name, doubles[name])
    return doubles


@pytest.mark.parametrize(
    "args,kwargs,listing,passed",
    [
        ((), {}, "list_openai_models", []),
        (("  GEMINI",), {}, "list_gemini_models", []),
        (("ollama", ""), {}, "list_ollama_models", []),
        (("ollama",), {"prefix": " Ll "}, "list_ollama_models", [("prefix", " Ll ")]),
        ((None,), {"prefix": "gpt"}, "list_openai_models", [("prefix", "gpt")]),
    ],
)
@pytest.mark.parametrize("function", ["list_models", "list_models_tool"])
def test_list_models_routing(listings, function, args, kwargs, listing, passed):
    assert getattr(mb, function)(*args, **kwargs) == [listing]
    assert [(name, d.calls) for name, d in listings.items() if d.calls] == [(listing, [((), passed)])]


def test_list_models_results_and_errors(monkeypatch, listings):
    listings["list_openai_models"].result = None
    assert mb.list_models_tool() is None
    listings["list_openai_models"].result = ("a",)
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        mb.list_models()
    error = PermissionError("no key")
    listings["list_gemini_models"].raises = error
    with pytest.raises(PermissionError) as e:
        mb.list_models_tool("google")
    assert e.value is error
    with pytest.raises(ValueError, match="^Unsupported provider 'x'"):
        mb.list_models("x")
    monkeypatch.setattr(mb, "DEFAULT_PROVIDER", "elsewhere")
    with pytest.raises(ValueError, match="^Unsupported provider: None$"):
        mb.list_models(None)
    for args, message in [((1,), arg_error("provider", "str", "int")), (("openai", 2), arg_error("prefix", "str", "int"))]:
        with pytest.raises(TypeError) as e:
            mb.list_models_tool(*args)
        assert str(e.value) == message
    assert len(listings["list_openai_models"].calls) == 2


def test_standin_listings_report_the_missing_llm_layer():
    with pytest.raises(LLMLayerUnavailableError):
        mb.list_models_tool("ollama")


# ---------------------------------------------------------------------------
# Secrets never leave a tool


SECRET = "sk-test-SENTINEL-fedcba9876543210"


@pytest.fixture
def secret_env(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", SECRET)
    monkeypatch.setenv("GEMINI_API_KEY", "gm-" + SECRET)


def test_secrets_are_removed_from_results(secret_env, insight):
    insight.generation.result = {"key": SECRET, "nested": [("t", f"x{SECRET}y")], SECRET: Path(f"/k/{SECRET}")}
    insight.solve.raises = ValueError(f"bad key {SECRET}")
    insight.feedback.result = {"feedback": f"gm-{SECRET} used"}
    result = mb.insight_tool("p")
    assert SECRET not in repr(result)
    assert result["stats"] == {"key": "[REDACTED]", "nested": [("t", "x[REDACTED]y")],
                               "[REDACTED]": "/k/[REDACTED]"}
    assert result["results"] == {"error": "Error solving generated model: bad key [REDACTED]"}
    assert result["markdown"].endswith("\n[REDACTED] used\n")


def test_results_without_secrets_are_returned_as_they_are(secret_env, generation):
    stats = {"model": "m", "usage": [1, 2]}
    generation.result = stats
    assert mb.generate_tool("p", "m", "d") is stats


def test_secrets_are_removed_from_errors(secret_env, generation, feedback):
    cause = KeyError(f"cause {SECRET}")
    error = ConnectionError(f"401 for url https://x/?key={SECRET}")
    error.__cause__ = cause
    error.add_note(f"note {SECRET}")
    generation.raises = error
    with pytest.raises(ConnectionError) as e:
        mb.generate_tool("p", "m", "d")
    assert e.value is error
    assert str(error) == "401 for url https://x/?key=[REDACTED]"
    assert error.__notes__ == ["note [REDACTED]"] and str(cause) == "'cause [REDACTED]'"

    class Shown(Exception):
        def __str__(self):
            return f"shown {SECRET}"

    feedback.raises = Shown()
    with pytest.raises(RuntimeError) as e:
        mb.ask_tool("p", "m", "d")
    assert str(e.value) == "Shown: shown [REDACTED]"


def test_coroutine_protocol_of_the_async_back_end():
    # The coroutine objects that `_coro` makes follow the protocol of an
    # `async def` coroutine (checked in a process of its own).
    out = run_python(r'''
import asyncio, sys, types
import tanvex.musebridge as mb

class Steps:
    def __init__(self, final=None, catch=False):
        self.final, self.catch = final, catch
    def __await__(self):
        try:
            got = yield "first"
            got2 = yield f"second:{got}"
        except ValueError:
            if self.catch:
                return {"caught": True}
            raise
        return self.final if self.final is not None else {"done": got2}

awaitables = []
def generate(*args, **kwargs):
    return awaitables.pop(0)

linkmesh = types.ModuleType("tanvex.genai.tanvex_generative_linkmesh")
linkmesh.generative_solve_async = generate
sys.modules[linkmesh.__name__] = linkmesh
made = []
mb._run_coro_in_thread = lambda factory: made.append(factory) or {}
mb._generate_with_best_available_backend("p", "m", "d")
factory = made[0]

def fresh(*steps):
    awaitables.extend(steps)
    return factory()

def outcome(f, *args):
    try:
        return repr(f(*args))
    except StopIteration as e:
        return f"StopIteration({e.value!r})"
    except BaseException as e:
        return f"{type(e).__name__}({e})"

c = fresh(Steps())
print(outcome(c.send, None), outcome(c.send, "x"), outcome(c.send, "y"), outcome(c.send, None))
print(outcome(fresh().send, 1))
c = fresh(Steps()); c.send(None)
print(outcome(c.throw, ValueError("v")), outcome(c.send, None))
c = fresh(Steps(catch=True)); c.send(None)
print(outcome(c.throw, ValueError("v")))
c = fresh(Steps()); c.send(None)
print(outcome(c.close), outcome(c.send, None))
print(outcome(fresh().throw, KeyError("k")))
c = fresh(Steps(final=[1])); c.send(None); c.send(1)
print(outcome(c.send, 2))

class Reentrant:
    def __await__(self):
        yield current.send(None)
current = fresh(Reentrant())
print(outcome(current.send, None))

async def outer():
    return await fresh(asyncio.sleep(0, {"slept": 1}))
print(asyncio.run(outer()))
print(outcome(fresh().throw, 5))

class Meta(type):
    def __instancecheck__(cls, instance):
        raise KeyError("instance check")
class Thrown(Exception, metaclass=Meta):
    pass
print(outcome(fresh().throw, Thrown, 5), outcome(fresh().throw, Thrown, Thrown(6)))
''')
    assert out.splitlines() == [
        "'first' 'second:x' StopIteration({'done': 'y'}) RuntimeError(cannot reuse already awaited coroutine)",
        "TypeError(can't send non-None value to a just-started coroutine)",
        "ValueError(v) RuntimeError(cannot reuse already awaited coroutine)",
        "StopIteration({'caught': True})",
        "None RuntimeError(cannot reuse already awaited coroutine)",
        "KeyError('k')",
        "TypeError(Expected dict, got list)",
        "ValueError(coroutine already executing)",
        "{'slept': 1}",
        "TypeError(exceptions must be classes or instances deriving from BaseException, not int)",
        "Thrown(5) Thrown(6)",
    ]


def test_secret_removal_on_a_hostile_result_raises_instead_of_crashing():
    out = run_python(r'''
import os, sys
os.environ["OPENAI_API_KEY"] = "sk-hostile-SENTINEL-42424242"
sys.modules["tanvex.genai.tanvex_generative_linkmesh"] = None
import tanvex.musebridge as mb
deep = []
for _ in range(200000):
    deep = [deep]
class Loud:
    def __str__(self):
        raise KeyboardInterrupt
mb.generative_feedback = lambda *a, **k: {"deep": deep}
try:
    mb.ask_tool("p", "m", "d")
except RecursionError:
    print("RecursionError")
mb.generative_feedback = lambda *a, **k: Loud()
try:
    mb.ask_tool("p", "m", "d")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
''')
    assert out.split() == ["RecursionError", "KeyboardInterrupt"]
