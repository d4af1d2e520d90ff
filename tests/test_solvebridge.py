"""In-process tests of the "Tanvex MCP" solve server module, tanvex.solvebridge."""

import asyncio
import builtins
import importlib.resources
import inspect
import json
import os
import subprocess
import sys
import tempfile
import typing
from pathlib import Path
from typing import Optional, TypeVar, Union

import pytest

import tanvex
import tanvex.solvebridge as sb
import tanvex.tanvex_core
from tanvex._unavailable import FrontEndUnavailableError

from exception_chains import EXIT_CASE_IDS, EXIT_CASES, caught, context_chain

# ---------------------------------------------------------------------------
# Doubles


class SolveDouble:
    """Stands in for the package's `solve`; records each call and the input
    directory as it was while the call ran."""

    def __init__(self, result=None, raises=None, printing=None):
        self.result = {"status": "OPTIMAL"} if result is None else result
        self.raises = raises
        self.printing = printing
        self.calls = []
        self.snapshots = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        folder = Path(args[0]).parent
        if Path(args[0]).name == "model.mod" and Path(args[0]).is_file():
            self.snapshots.append(
                (folder, {p.name: p.read_bytes() for p in sorted(folder.iterdir())})
            )
        if self.printing is not None:
            print(self.printing)
        if self.raises is not None:
            raise self.raises
        return self.result

    @property
    def folder(self):
        return self.snapshots[-1][0]

    @property
    def files(self):
        return self.snapshots[-1][1]


class OperationDouble:
    """Records positional and keyword arguments and returns a fixed value."""

    def __init__(self, result, printing=None, raises=None):
        self.result = result
        self.printing = printing
        self.raises = raises
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.printing is not None:
            print(self.printing)
        if self.raises is not None:
            raise self.raises
        return self.result


def compiler_double(result=("ast", "print('compiled')", {"meta": 1})):
    """A class standing in for OPLCompiler; records instances and calls."""

    class Compiler:
        instances = []
        calls = []

        def __init__(self, *args, **kwargs):
            assert not args and not kwargs
            Compiler.instances.append(self)

        def compile_model(self, *args, **kwargs):
            Compiler.calls.append((self, args, kwargs))
            return result() if callable(result) else result

    return Compiler


@pytest.fixture
def solve(monkeypatch):
    double = SolveDouble()
    monkeypatch.setattr(sb, "solve", double)
    return double


# ---------------------------------------------------------------------------
# Module set-up: namespace, constants, function metadata

NAMESPACE_ORDER = [
    "tempfile", "files", "Path", "Optional", "TypeVar", "Union", "FastMCP", "solve",
    "OPLCompiler", "PathLike", "T", "DEFAULT_SOLVER", "DEFAULT_PROVIDER", "DEFAULT_MODEL",
    "METHODS", "mcp", "_read_text", "_normalize_solver", "_solve_backend",
    "_compile_to_python", "solve_from_files", "solve_from_strings", "export_py_from_files",
    "export_py_from_strings", "read_tanvex_grammar", "read_tanvex_grammar_tool",
    "solve_files_tool", "export_py_files_tool", "solve_strings_tool", "export_py_strings_tool",
]


def test_namespace_in_order():
    names = [n for n in vars(sb) if not (n.startswith("__") and n.endswith("__"))]
    assert names == NAMESPACE_ORDER


def test_bound_names_and_constants():
    from importlib.resources import files
    from mcp.server.fastmcp import FastMCP

    assert sb.tempfile is tempfile
    assert sb.files is files
    assert sb.Path is Path
    assert (sb.Optional, sb.TypeVar, sb.Union) == (Optional, TypeVar, Union)
    assert sb.FastMCP is FastMCP
    assert sb.solve is tanvex.solve
    assert sb.OPLCompiler is tanvex.tanvex_core.OPLCompiler
    assert sb.PathLike == Union[str, Path]
    assert typing.get_args(sb.PathLike) == (str, Path)
    assert isinstance(sb.T, TypeVar) and sb.T.__name__ == "T"
    assert (sb.DEFAULT_SOLVER, sb.DEFAULT_PROVIDER, sb.DEFAULT_MODEL) == ("highs", "openai", "gpt-5")
    assert type(sb.METHODS) is list and all(type(m) is tuple for m in sb.METHODS)
    assert sb.METHODS == [
        ("Korvel", "tanvex_generative"),
        ("Standard", "tanvex_standard"),
        ("Chain of Thought", "tanvex_chain_of_thought"),
        ("Tree of Thoughts", "tanvex_tree_of_thoughts"),
        ("ZOLT", "tanvex_zolt"),
        ("Chain of Experts", "tanvex_chain_of_experts"),
        ("Reflexion", "tanvex_reflexion"),
    ]
    assert isinstance(sb.mcp, FastMCP) and sb.mcp.name == "Tanvex MCP"


def test_module_docstring():
    doc = sb.__doc__
    lines = doc.split("\n")
    assert lines[0] == "FastMCP server exposing Tanvex solver functionality as MCP tools."
    assert "standalone" in doc and "existing MCP setup" in doc
    assert "- solving OPL models from files or strings\n" in doc
    assert "- exporting compiled Python code from OPL inputs\n" in doc
    marker = "Example VS Code MCP config (.vscode/mcp.json):\n"
    head, config_text = doc.split(marker)
    config = json.loads(config_text)
    assert config == {
        "servers": {
            "Tanvex MCP": {
                "type": "stdio",
                "command": "${workspaceFolder}/venv/bin/python",
                "args": ["-m", "tanvex.tanvex_mcp"],
            }
        },
        "inputs": [],
    }
    assert '\n  "servers": {\n    "Tanvex MCP": {\n      "type": "stdio",' in config_text


SOLVE_FILES_DOC = (
    "Solve an optimization model from `.mod` and optional `.dat` files.\n"
    "\n"
    "    Args:\n"
    "        model_path: Path to the OPL model file.\n"
    "        data_path: Optional path to the OPL data file.\n"
    "        solver: Solver name or alias. Supported values currently map to SciPy/HiGHS\n"
    "            or Gurobi depending on configuration.\n"
    "\n"
    "    Returns:\n"
    "        A dictionary containing solver outputs (status, objective value, variable\n"
    "        assignments, and any solver metadata) as produced by :func:`solve`.\n"
    "    "
)
EXPORT_FILES_DOC = (
    "Compile an OPL model (and optional data) to Python source.\n"
    "\n"
    "    This tool reads the given `.mod` and optional `.dat` file paths,\n"
    "    compiles them to Python using the internal compiler, and returns the\n"
    "    generated Python code as a string. It does not write the generated\n"
    "    code to disk (the caller may do so).\n"
    "\n"
    "    Args:\n"
    "        model_path: Filesystem path to an OPL model file (.mod).\n"
    "        data_path: Optional path to an OPL data file (.dat).\n"
    "        solver: Solver name or alias influencing backend codegen.\n"
    "\n"
    "    Returns:\n"
    "        A string containing the compiled Python source.\n"
    "\n"
    "    Raises:\n"
    "        Exceptions from the compiler (syntax/semantic errors) or I/O\n"
    "        errors reading the input files are propagated.\n"
    "    "
)
SOLVE_STRINGS_DOC = (
    "Solve an OPL model and optional data provided as strings.\n"
    "\n"
    "    Args:\n"
    "        model_text: OPL model source code as a string.\n"
    "        data_text: Optional OPL data file contents as a string.\n"
    "        solver: Solver name or alias. This maps to the internal solver\n"
    "            backends (for example, ``highs`` -> SciPy/HiGHS or ``gurobi``).\n"
    "\n"
    "    Returns:\n"
    "        A dictionary containing solver outputs (status, objective value,\n"
    "        variable assignments, and any solver metadata) as produced by\n"
    "        :func:`solve`.\n"
    "    "
)
EXPORT_STRINGS_DOC = (
    "Compile OPL model and optional data provided as strings to Python.\n"
    "\n"
    "    Useful for programmatic use where model/data are held in memory. The\n"
    "    function returns the compiled Python source as a string.\n"
    "\n"
    "    Args:\n"
    "        model_text: OPL model source as a string.\n"
    "        data_text: Optional OPL data contents as a string.\n"
    "        solver: Solver name or alias affecting code generation.\n"
    "\n"
    "    Returns:\n"
    "        A string with the compiled Python source.\n"
    "\n"
    "    Raises:\n"
    "        Compilation errors or other exceptions raised by the internal\n"
    "        compiler are propagated to the caller.\n"
    "    "
)

TOOL_DOCS = {
    "read_tanvex_grammar_tool": ("MCP tool returning the Tanvex grammar as a string.", 1, 50),
    "solve_files_tool": (SOLVE_FILES_DOC, 12, 491),
    "export_py_files_tool": (EXPORT_FILES_DOC, 19, 728),
    "solve_strings_tool": (SOLVE_STRINGS_DOC, 13, 519),
    "export_py_strings_tool": (EXPORT_STRINGS_DOC, 17, 584),
}
TOOL_NAMES = list(TOOL_DOCS)

PATH_ANN = {"model_path": "PathLike", "data_path": "Optional[PathLike]", "solver": "str"}
TEXT_ANN = {"model_text": "str", "data_text": "Optional[str]", "solver": "str"}
TOOL_PATH_ANN = {"model_path": "str", "data_path": "Optional[str]", "solver": "str"}
PATH_SIG = "(model_path: 'PathLike', data_path: 'Optional[PathLike]' = None, solver: 'str' = 'highs')"
TEXT_SIG = "(model_text: 'str', data_text: 'Optional[str]' = None, solver: 'str' = 'highs')"
TOOL_PATH_SIG = "(model_path: 'str', data_path: 'Optional[str]' = None, solver: 'str' = 'highs')"
PATHLIKE = Union[str, Path]
PATH_HINTS = {"model_path": PATHLIKE, "data_path": Optional[PATHLIKE], "solver": str}
TEXT_HINTS = {"model_text": str, "data_text": Optional[str], "solver": str}
TOOL_PATH_HINTS = {"model_path": str, "data_path": Optional[str], "solver": str}
SOLVER_ONLY = {"solver": "Optional[str]"}

# name, doc, annotations (without "return"), return text, defaults, signature, hints
FUNCTIONS = [
    ("_read_text", None, {"path": "Path"}, "str", None, "(path: 'Path')", {"path": Path}),
    ("_normalize_solver", "Normalize solver names for compiler/backend compatibility.",
     SOLVER_ONLY, "str", None, "(solver: 'Optional[str]')", {"solver": Optional[str]}),
    ("_solve_backend", "Normalize solver names for solve() backend selection.",
     SOLVER_ONLY, "str", None, "(solver: 'Optional[str]')", {"solver": Optional[str]}),
    ("_compile_to_python", "Compile OPL model/data text to Python code.",
     TEXT_ANN, "str", (None, "highs"), TEXT_SIG, TEXT_HINTS),
    ("solve_from_files", "Solve a model from filesystem paths.",
     PATH_ANN, "dict", (None, "highs"), PATH_SIG, PATH_HINTS),
    ("solve_from_strings", "Solve a model provided as strings.",
     TEXT_ANN, "dict", (None, "highs"), TEXT_SIG, TEXT_HINTS),
    ("export_py_from_files", "Compile a model from files into Python code.",
     PATH_ANN, "str", (None, "highs"), PATH_SIG, PATH_HINTS),
    ("export_py_from_strings", "Compile model/data text into Python code.",
     TEXT_ANN, "str", (None, "highs"), TEXT_SIG, TEXT_HINTS),
    ("read_tanvex_grammar", "Return the Tanvex grammar file contents as a UTF-8 string.",
     {}, "str", None, "()", {}),
    ("read_tanvex_grammar_tool", TOOL_DOCS["read_tanvex_grammar_tool"][0], {}, "str", None, "()", {}),
    ("solve_files_tool", SOLVE_FILES_DOC, TOOL_PATH_ANN, "dict", (None, "highs"),
     TOOL_PATH_SIG, TOOL_PATH_HINTS),
    ("export_py_files_tool", EXPORT_FILES_DOC, TOOL_PATH_ANN, "str", (None, "highs"),
     TOOL_PATH_SIG, TOOL_PATH_HINTS),
    ("solve_strings_tool", SOLVE_STRINGS_DOC, TEXT_ANN, "dict", (None, "highs"), TEXT_SIG, TEXT_HINTS),
    ("export_py_strings_tool", EXPORT_STRINGS_DOC, TEXT_ANN, "str", (None, "highs"),
     TEXT_SIG, TEXT_HINTS),
]


def test_function_table_covers_fourteen_functions():
    assert [f[0] for f in FUNCTIONS] == NAMESPACE_ORDER[16:]
    assert len(FUNCTIONS) == 14


@pytest.mark.parametrize("name,doc,ann,ret,defaults,sig,hints", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_metadata(name, doc, ann, ret, defaults, sig, hints):
    f = getattr(sb, name)
    assert f.__name__ == name and f.__qualname__ == name
    assert f.__module__ == "tanvex.solvebridge"
    assert f.__doc__ == doc
    assert f.__defaults__ == defaults
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {**ann, "return": ret}
    assert all(type(v) is str for v in f.__annotations__.values())
    assert f.__globals__ is vars(sb)
    assert str(inspect.signature(f)) == f"{sig} -> '{ret}'"
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in inspect.signature(f).parameters.values()
    )
    assert typing.get_type_hints(f) == {**hints, "return": {"str": str, "dict": dict}[ret]}
    assert not inspect.iscoroutinefunction(f)


@pytest.mark.parametrize("name", TOOL_NAMES)
def test_tool_docstrings_byte_exact(name):
    doc, n_lines, length = TOOL_DOCS[name]
    actual = getattr(sb, name).__doc__
    assert actual == doc
    assert len(actual) == length
    assert len(actual.split("\n")) == n_lines
    if n_lines > 1:
        assert actual.endswith("\n    ")


def test_solver_defaults_are_frozen_at_definition(monkeypatch):
    monkeypatch.setattr(sb, "DEFAULT_SOLVER", "gurobi")
    for name, *_rest, defaults, _sig, _hints in FUNCTIONS:
        assert getattr(sb, name).__defaults__ == defaults
    recorder = OperationDouble({"ok": 1})
    monkeypatch.setattr(sb, "solve", recorder)
    sb.solve_files_tool("m.mod")
    sb.solve_from_strings("model")
    assert [c[1] for c in recorder.calls] == [{"solver": "scipy"}, {"solver": "scipy"}]


def test_tools_registered_in_order_with_their_docstrings():
    tools = asyncio.run(sb.mcp.list_tools())
    assert [t.name for t in tools] == TOOL_NAMES
    for t in tools:
        assert t.description == getattr(sb, t.name).__doc__
    schema = {t.name: t.inputSchema for t in tools}
    for name in TOOL_NAMES[1:]:
        first = "model_path" if "files" in name else "model_text"
        second = "data_path" if "files" in name else "data_text"
        s = schema[name]
        assert list(s["properties"]) == [first, second, "solver"]
        assert s["required"] == [first]
        assert s["properties"][first]["type"] == "string"
        assert s["properties"][second]["default"] is None
        assert {"type": "null"} in s["properties"][second]["anyOf"]
        assert s["properties"]["solver"] == {"default": "highs", "title": "Solver", "type": "string"}
    assert schema["read_tanvex_grammar_tool"]["properties"] == {}


def test_tool_names_are_bound_to_the_registered_functions():
    manager = sb.mcp._tool_manager
    for name in TOOL_NAMES:
        assert manager.get_tool(name).fn is getattr(sb, name)


def test_import_needs_mcp_and_reads_no_stdin(tmp_path):
    code = (
        "import sys\n"
        "sys.modules['mcp'] = None\n"
        "try:\n"
        "    import tanvex.solvebridge\n"
        "except ImportError as e:\n"
        "    print('ImportError', 'tanvex.solvebridge' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path)
    assert out.stdout.strip() == "ImportError False"
    # A plain import builds the server and returns at once, with stdin left open.
    proc = subprocess.Popen(
        [sys.executable, "-c", "import tanvex.solvebridge as s; print(len(s.mcp._tool_manager.list_tools()))"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=tmp_path,
    )
    try:
        assert proc.wait(timeout=60) == 0  # stdin is still open: nothing read it
        assert proc.stdout.read().strip() == "5"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
        proc.stdout.close()


# ---------------------------------------------------------------------------
# Solver names

NORMALIZE = [
    (None, "scipy"),
    ("", "scipy"),
    ("highs", "scipy"),
    (" HiGhS\n", "scipy"),
    ("SCIPY", "scipy"),
    ("\tScipy ", "scipy"),
    ("gurobi", "gurobi"),
    ("  GUROBI\t", "gurobi"),
    ("\u2003Gurobi\u3000", "gurobi"),  # Unicode white space is stripped
    ("   ", ""),  # emptiness is tested before stripping
    ("CPLEX", "cplex"),
    ("  Cp Lex ", "cp lex"),  # inner white space stays
    ("hi ghs", "hi ghs"),
    ("ΑΣ", "ας"),  # the str type's own lower-casing (final sigma)
    ("gurobi2", "gurobi2"),
]


@pytest.mark.parametrize("given,expected", NORMALIZE)
def test_normalize_solver(given, expected):
    assert sb._normalize_solver(given) == expected
    assert sb._normalize_solver(solver=given) == expected
    assert type(sb._normalize_solver(given)) is str


@pytest.mark.parametrize("given,expected", NORMALIZE)
def test_solve_backend(given, expected):
    want = "gurobi" if expected == "gurobi" else "scipy"
    assert sb._solve_backend(given) == want
    assert sb._solve_backend(solver=given) == want


@pytest.mark.parametrize("fn", ["_normalize_solver", "_solve_backend"])
def test_solver_name_call_errors(fn):
    f = getattr(sb, fn)
    with pytest.raises(TypeError, match=rf"^{fn}\(\) takes exactly 1 positional argument \(0 given\)$"):
        f()
    with pytest.raises(TypeError) as e:
        f(1)
    assert str(e.value) == "Argument 'solver' has incorrect type (expected str, got int)"

    class Name(str):
        pass

    with pytest.raises(TypeError) as e:
        f(Name("highs"))
    assert str(e.value) == "Argument 'solver' has incorrect type (expected str, got Name)"


def test_solve_backend_uses_normalize_solver_at_call_time(monkeypatch):
    monkeypatch.setattr(sb, "_normalize_solver", lambda solver: "gurobi")
    assert sb._solve_backend("highs") == "gurobi"
    monkeypatch.delattr(sb, "_normalize_solver")
    with pytest.raises(NameError, match="^name '_normalize_solver' is not defined$"):
        sb._solve_backend("highs")


# ---------------------------------------------------------------------------
# Solving from files


@pytest.mark.parametrize(
    "args,kwargs,expected",
    [
        (("model.mod",), {}, ("model.mod", None, "scipy")),
        (("model.mod", "data.dat"), {}, ("model.mod", "data.dat", "scipy")),
        (("model.mod", ""), {}, ("model.mod", None, "scipy")),
        (("model.mod", None, " Gurobi "), {}, ("model.mod", None, "gurobi")),
        (("model.mod",), {"solver": "cplex"}, ("model.mod", None, "scipy")),
        ((Path("m.mod"), Path("d.dat")), {}, ("m.mod", "d.dat", "scipy")),
        ((Path("m.mod"), Path("")), {}, ("m.mod", ".", "scipy")),  # a Path is always true
        (("./dir//model.mod", "dir/./d.dat/"), {}, ("dir/model.mod", "dir/d.dat", "scipy")),
        (("",), {}, (".", None, "scipy")),
        (("a/../b.mod", "~/d.dat"), {}, ("a/../b.mod", "~/d.dat", "scipy")),
        ((), {"model_path": "m", "data_path": "d", "solver": "GUROBI"}, ("m", "d", "gurobi")),
    ],
)
def test_solve_from_files_call_form(solve, args, kwargs, expected):
    result = sb.solve_from_files(*args, **kwargs)
    assert result is solve.result
    ((call_args, call_kwargs),) = solve.calls
    assert call_args == expected[:2]
    assert call_kwargs == {"solver": expected[2]}
    assert all(type(v) is str for v in call_args if v is not None)


def test_solve_from_files_checks_solver_first(solve):
    with pytest.raises(TypeError) as e:
        sb.solve_from_files(object(), 5, None)
    assert str(e.value) == "Argument 'solver' has incorrect type (expected str, got NoneType)"
    with pytest.raises(TypeError):
        sb.solve_from_files(5)  # a model path from which no Path can be built
    with pytest.raises(TypeError):
        sb.solve_from_files("m.mod", 5)
    assert solve.calls == []


@pytest.mark.parametrize("fn", ["solve_from_files", "solve_from_strings"])
def test_solve_result_check(monkeypatch, fn):
    class MyDict(dict):
        pass

    for value, message in [([1], "Expected dict, got list"), (MyDict(), "Expected dict, got MyDict"),
                           ("text", "Expected dict, got str")]:
        monkeypatch.setattr(sb, "solve", SolveDouble(result=value))
        with pytest.raises(TypeError) as e:
            getattr(sb, fn)("m")
        assert str(e.value) == message
    monkeypatch.setattr(sb, "solve", OperationDouble(None))
    assert getattr(sb, fn)("m") is None


# ---------------------------------------------------------------------------
# Solving from strings: the input directory


def test_solve_from_strings_writes_model_only(solve):
    result = sb.solve_from_strings("minimize x;\n")
    assert result is solve.result
    ((args, kwargs),) = solve.calls
    assert kwargs == {"solver": "scipy"}
    assert args[1] is None
    assert Path(args[0]).name == "model.mod"
    assert solve.files == {"model.mod": b"minimize x;\n"}
    assert not solve.folder.exists()


def test_solve_from_strings_writes_utf8_files(solve):
    sb.solve_from_strings("dvar float+ é;\n", "n = 3; // ü\n", "GUROBI")
    ((args, kwargs),) = solve.calls
    assert kwargs == {"solver": "gurobi"}
    assert [Path(a).name for a in args] == ["model.mod", "data.dat"]
    assert Path(args[0]).parent == Path(args[1]).parent == solve.folder
    assert solve.files == {
        "data.dat": "n = 3; // ü\n".encode("utf-8"),
        "model.mod": "dvar float+ é;\n".encode("utf-8"),
    }
    assert not solve.folder.exists()


def test_solve_from_strings_empty_texts(solve):
    sb.solve_from_strings("", "")
    assert solve.files == {"data.dat": b"", "model.mod": b""}
    assert solve.calls[0][0][1] is not None


def test_solve_from_strings_new_directory_each_call(solve):
    sb.solve_from_strings("a")
    sb.solve_from_strings("b")
    first, second = solve.snapshots
    assert first[0] != second[0]
    assert not first[0].exists() and not second[0].exists()


def test_solve_from_strings_passes_paths_to_solve_from_files(monkeypatch):
    recorder = OperationDouble({"ok": True})
    monkeypatch.setattr(sb, "solve_from_files", recorder)
    assert sb.solve_from_strings("m", None, " X ") == {"ok": True}
    ((args, kwargs),) = recorder.calls
    assert type(args[0]) is type(Path("x")) and args[0].name == "model.mod"
    assert args[1] is None
    assert kwargs == {"solver": " X "}  # mapped once, inside solve_from_files


class CountingTempfile:
    """A `tempfile` stand-in for the module namespace."""

    def __init__(self, fail_cleanup=False):
        self.created = []
        outer = self

        class TemporaryDirectory(tempfile.TemporaryDirectory):
            def __init__(self, *args, **kwargs):
                assert not args and not kwargs
                super().__init__()
                outer.created.append(self.name)

            def cleanup(self):
                super().cleanup()
                if fail_cleanup:
                    raise OSError("cleanup failed on purpose")

        self.TemporaryDirectory = TemporaryDirectory


@pytest.mark.parametrize(
    "args,param,got",
    [
        ((None,), "model_text", "NoneType"),
        (("m", 5), "data_text", "int"),
        (("m", None, None), "solver", "NoneType"),
        ((b"m", 5, None), "model_text", "bytes"),
    ],
)
def test_solve_from_strings_type_errors_create_nothing(monkeypatch, solve, args, param, got):
    stub = CountingTempfile()
    monkeypatch.setattr(sb, "tempfile", stub)
    with pytest.raises(TypeError) as e:
        sb.solve_from_strings(*args)
    assert str(e.value) == f"Argument '{param}' has incorrect type (expected str, got {got})"
    assert stub.created == [] and solve.calls == []


# The directory is removed on every way out, and the error that `solve`
# raised is the one the caller sees.


def test_directory_removed_when_solve_raises(monkeypatch):
    error = ValueError("solver exploded")
    double = SolveDouble(raises=error)
    monkeypatch.setattr(sb, "solve", double)
    with pytest.raises(ValueError) as e:
        sb.solve_from_strings("m", "d")
    assert e.value is error
    assert not double.folder.exists()


def test_directory_removed_when_solve_returns_a_bad_type(monkeypatch):
    double = SolveDouble(result=["not", "a", "dict"])
    monkeypatch.setattr(sb, "solve", double)
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        sb.solve_from_strings("m")
    assert not double.folder.exists()


@pytest.mark.parametrize("model,data", [("bad \ud800 model", None), ("m", "bad \udfff data")])
def test_directory_removed_when_text_cannot_be_encoded(monkeypatch, solve, model, data):
    stub = CountingTempfile()
    monkeypatch.setattr(sb, "tempfile", stub)
    with pytest.raises(UnicodeEncodeError):
        sb.solve_from_strings(model, data)
    assert len(stub.created) == 1
    assert not os.path.exists(stub.created[0])
    assert solve.calls == []


def test_directory_removed_when_interrupted(monkeypatch):
    double = SolveDouble(raises=KeyboardInterrupt())
    monkeypatch.setattr(sb, "solve", double)
    with pytest.raises(KeyboardInterrupt):
        sb.solve_from_strings("m")
    assert not double.folder.exists()


def test_solve_error_wins_over_a_failed_removal(monkeypatch):
    monkeypatch.setattr(sb, "tempfile", CountingTempfile(fail_cleanup=True))
    error = RuntimeError("solve failed")
    double = SolveDouble(raises=error)
    monkeypatch.setattr(sb, "solve", double)
    with pytest.raises(RuntimeError) as e:
        sb.solve_from_strings("m")
    assert e.value is error
    assert any("could not be removed" in n and "cleanup failed on purpose" in n for n in error.__notes__)
    assert not double.folder.exists()


def test_failed_removal_after_success_is_the_error(monkeypatch, solve):
    monkeypatch.setattr(sb, "tempfile", CountingTempfile(fail_cleanup=True))
    with pytest.raises(OSError, match="cleanup failed on purpose"):
        sb.solve_from_strings("m")


class ExitRaisingTempfile:
    """A `tempfile` stand-in whose directory, on leaving the block with an
    exception, is removed and then raises `exit_raises(exception)`."""

    def __init__(self, exit_raises):
        self.created = []
        outer = self

        class TemporaryDirectory(tempfile.TemporaryDirectory):
            def __init__(self):
                super().__init__()
                outer.created.append(self.name)

            def __exit__(self, typ, exc, tb):
                super().__exit__(typ, exc, tb)
                if exc is not None:
                    raise exit_raises(exc)

        self.TemporaryDirectory = TemporaryDirectory


# Where the directory's exit re-raises the exception it was given, or an
# interruption wins, the caller sees what the `with` statement would give.
@pytest.mark.parametrize("solve_raises,exit_raises", EXIT_CASES, ids=EXIT_CASE_IDS)
def test_directory_exit_raising_gives_what_a_with_statement_gives(monkeypatch, solve_raises, exit_raises):
    def failing_solve(*args, **kwargs):
        raise solve_raises()

    def in_python():
        with ExitRaisingTempfile(exit_raises).TemporaryDirectory():
            failing_solve()

    stub = ExitRaisingTempfile(exit_raises)
    monkeypatch.setattr(sb, "tempfile", stub)
    monkeypatch.setattr(sb, "solve", failing_solve)
    outer = LookupError("handled by the caller")
    try:
        raise outer
    except LookupError:
        expected = context_chain(caught(in_python))
        error = caught(lambda: sb.solve_from_strings("m", "d"))
        assert sys.exception() is outer
    assert error.__context__ is not error
    assert context_chain(error) == expected
    assert "cycle" not in expected
    assert len(stub.created) == 1 and not os.path.exists(stub.created[0])


def test_tempfile_is_looked_up_at_call_time(monkeypatch, solve):
    stub = CountingTempfile()
    monkeypatch.setattr(sb, "tempfile", stub)
    sb.solve_from_strings("m")
    assert stub.created == [str(solve.folder)]


# ---------------------------------------------------------------------------
# Compiling


def test_compile_to_python_call_form(monkeypatch):
    compiler = compiler_double()
    monkeypatch.setattr(sb, "OPLCompiler", compiler)
    assert sb.export_py_from_strings("model text") == "print('compiled')"
    assert sb.export_py_from_strings("m", "", " GUROBI ") == "print('compiled')"
    assert sb._compile_to_python("m", "d", "Other Name") == "print('compiled')"
    calls = [(args, kwargs) for _self, args, kwargs in compiler.calls]
    assert calls == [
        (("model text", None), {"solver": "scipy"}),
        (("m", ""), {"solver": "gurobi"}),
        (("m", "d"), {"solver": "other name"}),
    ]
    # A new compiler for every call.
    assert len(compiler.instances) == 3 and len({id(i) for i in compiler.instances}) == 3
    assert [c[0] for c in compiler.calls] == compiler.instances


class Items:
    """An iterable that is neither a tuple nor a list."""

    def __init__(self, items, fail_at=None):
        self.items = items
        self.fail_at = fail_at

    def __iter__(self):
        for i, item in enumerate(self.items):
            if i == self.fail_at:
                raise LookupError("iteration failed")
            yield item


def forever():
    while True:
        yield "x"


@pytest.mark.parametrize("make", [tuple, list, Items], ids=["tuple", "list", "iterable"])
@pytest.mark.parametrize(
    "n,error",
    [
        (0, "need more than 0 values to unpack"),
        (1, "need more than 1 value to unpack"),
        (2, "need more than 2 values to unpack"),
        (4, "too many values to unpack (expected 3)"),
        (7, "too many values to unpack (expected 3)"),
    ],
)
def test_compile_result_unpack_errors(monkeypatch, make, n, error):
    monkeypatch.setattr(sb, "OPLCompiler", compiler_double(lambda: make([f"item{i}" for i in range(n)])))
    for fn in (sb._compile_to_python, sb.export_py_from_strings, sb.export_py_strings_tool):
        with pytest.raises(ValueError) as e:
            fn("m")
        assert str(e.value) == error


@pytest.mark.parametrize(
    "result,expected",
    [
        (("a", "code", "c"), "code"),
        (["a", "code", "c"], "code"),
        (lambda: Items(["a", "code", "c"]), "code"),
        (lambda: iter(("a", "code", "c")), "code"),
        (("a", None, "c"), None),
    ],
)
def test_compile_result_second_item(monkeypatch, result, expected):
    monkeypatch.setattr(sb, "OPLCompiler", compiler_double(result))
    assert sb._compile_to_python("m") == expected
    assert sb.export_py_strings_tool("m") == expected


def test_compile_result_other_failures(monkeypatch):
    monkeypatch.setattr(sb, "OPLCompiler", compiler_double(("a", 5, "c")))
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        sb._compile_to_python("m")
    monkeypatch.setattr(sb, "OPLCompiler", compiler_double(5))
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        sb._compile_to_python("m")
    monkeypatch.setattr(sb, "OPLCompiler", compiler_double(lambda: Items(["a", "b", "c", "d"], fail_at=3)))
    with pytest.raises(LookupError, match="iteration failed"):
        sb._compile_to_python("m")
    monkeypatch.setattr(sb, "OPLCompiler", compiler_double(lambda: Items(["a", "b"], fail_at=1)))
    with pytest.raises(LookupError, match="iteration failed"):
        sb._compile_to_python("m")
    monkeypatch.setattr(sb, "OPLCompiler", compiler_double(forever))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        sb._compile_to_python("m")


@pytest.mark.parametrize("fn", ["_compile_to_python", "export_py_from_strings", "export_py_strings_tool"])
def test_compile_argument_types(monkeypatch, fn):
    compiler = compiler_double()
    monkeypatch.setattr(sb, "OPLCompiler", compiler)
    f = getattr(sb, fn)
    for args, param, got in [((None,), "model_text", "NoneType"), (("m", 1), "data_text", "int"),
                             (("m", None, None), "solver", "NoneType"), ((1, 1, 1), "model_text", "int")]:
        with pytest.raises(TypeError) as e:
            f(*args)
        assert str(e.value) == f"Argument '{param}' has incorrect type (expected str, got {got})"
    assert compiler.instances == []


def test_export_py_from_files_reads_utf8_with_universal_newlines(monkeypatch, tmp_path):
    compiler = compiler_double()
    monkeypatch.setattr(sb, "OPLCompiler", compiler)
    model = tmp_path / "m.mod"
    data = tmp_path / "d.dat"
    model.write_bytes("dvar int x;\r\nminimize x;\rsubject to { x >= 1; }\n".encode("utf-8"))
    data.write_bytes("\ufeffn = 1; // é\r\n".encode("utf-8"))
    assert sb.export_py_from_files(str(model), data, "Gurobi") == "print('compiled')"
    assert sb.export_py_from_files(model, "") == "print('compiled')"
    assert sb.export_py_files_tool(str(model)) == "print('compiled')"
    calls = [(args, kwargs) for _self, args, kwargs in compiler.calls]
    model_text = "dvar int x;\nminimize x;\nsubject to { x >= 1; }\n"
    assert calls == [
        ((model_text, "\ufeffn = 1; // é\n"), {"solver": "gurobi"}),
        ((model_text, None), {"solver": "scipy"}),
        ((model_text, None), {"solver": "scipy"}),
    ]


def test_export_py_from_files_failures(monkeypatch, tmp_path):
    compiler = compiler_double()
    monkeypatch.setattr(sb, "OPLCompiler", compiler)
    model = tmp_path / "m.mod"
    model.write_text("m", encoding="utf-8")
    missing = tmp_path / "missing.dat"
    with pytest.raises(FileNotFoundError) as e:
        sb.export_py_from_files(tmp_path / "nope.mod", missing)
    assert e.value.filename == str(tmp_path / "nope.mod")
    with pytest.raises(FileNotFoundError) as e:
        sb.export_py_from_files(model, missing)
    assert e.value.filename == str(missing)
    with pytest.raises(TypeError) as e:
        sb.export_py_from_files(tmp_path / "nope.mod", None, None)
    assert str(e.value) == "Argument 'solver' has incorrect type (expected str, got NoneType)"
    bad = tmp_path / "bad.mod"
    bad.write_bytes(b"\xff\xfe bad")
    with pytest.raises(UnicodeDecodeError) as e:
        sb.export_py_from_files(bad)
    assert str(e.value).startswith(f"The file {str(bad)!r} is not UTF-8 text: ")
    with pytest.raises(IsADirectoryError):
        sb.export_py_from_files(tmp_path)
    assert compiler.instances == []


def test_read_text_accepts_any_reader():
    class Reader:
        def __init__(self, value):
            self.value = value
            self.calls = []

        def read_text(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return self.value

    r = Reader("text")
    assert sb._read_text(r) == "text"
    assert r.calls == [((), {"encoding": "utf-8"})]
    assert sb._read_text(Reader(None)) is None
    with pytest.raises(TypeError, match="^Expected str, got bytes$"):
        sb._read_text(Reader(b"x"))
    with pytest.raises(AttributeError):
        sb._read_text(None)


# ---------------------------------------------------------------------------
# The grammar


def test_read_tanvex_grammar():
    expected = (importlib.resources.files("tanvex") / "grammars" / "Tanvex grammar.md").read_text(encoding="utf-8")
    assert expected
    assert sb.read_tanvex_grammar() == expected
    assert sb.read_tanvex_grammar_tool() == expected


def test_read_tanvex_grammar_looks_up_files_each_call(monkeypatch, tmp_path):
    (tmp_path / "grammars").mkdir()
    resource = tmp_path / "grammars" / "Tanvex grammar.md"
    resource.write_bytes("first\r\ngrammar é\n".encode("utf-8"))
    seen = []

    def files(package):
        seen.append(package)
        return tmp_path

    monkeypatch.setattr(sb, "files", files)
    assert sb.read_tanvex_grammar() == "first\ngrammar é\n"
    resource.write_text("second", encoding="utf-8")
    assert sb.read_tanvex_grammar_tool() == "second"
    assert seen == ["tanvex", "tanvex"]
    resource.unlink()
    with pytest.raises(FileNotFoundError):
        sb.read_tanvex_grammar_tool()


# ---------------------------------------------------------------------------
# Tools: binding, types, forwarding, results

FILE_TOOLS = [("solve_files_tool", "solve_from_files", {"ok": 1}),
              ("export_py_files_tool", "export_py_from_files", "code")]
TEXT_TOOLS = [("solve_strings_tool", "solve_from_strings", {"ok": 1}),
              ("export_py_strings_tool", "export_py_from_strings", "code")]
FORWARDING = FILE_TOOLS + TEXT_TOOLS


def first_param(tool):
    return "model_path" if "files" in tool else "model_text"


def second_param(tool):
    return "data_path" if "files" in tool else "data_text"


@pytest.mark.parametrize("tool,operation,value", FORWARDING)
def test_tool_forwards_by_position(monkeypatch, tool, operation, value):
    op = OperationDouble(value)
    monkeypatch.setattr(sb, operation, op)
    f = getattr(sb, tool)
    first, second = first_param(tool), second_param(tool)
    assert f("m") is value
    assert f("m", "d", "gurobi") is value
    assert f(**{first: "m", "solver": "x"}) is value
    assert f("m", **{second: None}) is value
    assert f("", "", "") is value
    assert [c for c in op.calls] == [
        (("m", None, "highs"), {}),
        (("m", "d", "gurobi"), {}),
        (("m", None, "x"), {}),
        (("m", None, "highs"), {}),
        (("", "", ""), {}),
    ]


def test_grammar_tool_forwards_without_arguments(monkeypatch):
    op = OperationDouble("grammar")
    monkeypatch.setattr(sb, "read_tanvex_grammar", op)
    assert sb.read_tanvex_grammar_tool() == "grammar"
    assert op.calls == [((), {})]


@pytest.mark.parametrize("tool,operation,value", FORWARDING)
def test_tool_call_errors(monkeypatch, tool, operation, value):
    op = OperationDouble(value)
    monkeypatch.setattr(sb, operation, op)
    f = getattr(sb, tool)
    first, second = first_param(tool), second_param(tool)

    class Text(str):
        pass

    cases = [
        ((), {}, f"{tool}() takes at least 1 positional argument (0 given)"),
        ((), {"solver": "highs", second: "d"}, f"{tool}() takes at least 1 positional argument (0 given)"),
        (("a", "b", "c", "d"), {}, f"{tool}() takes at most 3 positional arguments (4 given)"),
        (("a", "b", "c", "d", "e"), {}, f"{tool}() takes at most 3 positional arguments (5 given)"),
        (("a",), {"bogus": 1}, f"{tool}() got an unexpected keyword argument 'bogus'"),
        (("a",), {first: "b"}, f"{tool}() got multiple values for keyword argument '{first}'"),
        (("a", "b"), {second: "c"}, f"{tool}() got multiple values for keyword argument '{second}'"),
        ((None,), {}, f"Argument '{first}' has incorrect type (expected str, got NoneType)"),
        ((Path("m"),), {}, f"Argument '{first}' has incorrect type (expected str, got PosixPath)"),
        (("m", Path("d")), {}, f"Argument '{second}' has incorrect type (expected str, got PosixPath)"),
        (("m", None, None), {}, "Argument 'solver' has incorrect type (expected str, got NoneType)"),
        (("m",), {"solver": None}, "Argument 'solver' has incorrect type (expected str, got NoneType)"),
        ((Text("m"),), {}, f"Argument '{first}' has incorrect type (expected str, got Text)"),
        (("m", 1, 2), {}, f"Argument '{second}' has incorrect type (expected str, got int)"),
        ((1, 1, None), {}, f"Argument '{first}' has incorrect type (expected str, got int)"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as e:
            f(*args, **kwargs)
        assert str(e.value) == message, (args, kwargs)
    assert op.calls == []


def test_grammar_tool_call_errors(monkeypatch):
    op = OperationDouble("g")
    monkeypatch.setattr(sb, "read_tanvex_grammar", op)
    f = sb.read_tanvex_grammar_tool
    for args, kwargs, message in [
        ((1,), {}, "read_tanvex_grammar_tool() takes no arguments (1 given)"),
        ((1, 2), {}, "read_tanvex_grammar_tool() takes no arguments (2 given)"),
        ((), {"x": 1}, "read_tanvex_grammar_tool() takes no keyword arguments"),
        ((1,), {"x": 1}, "read_tanvex_grammar_tool() takes no keyword arguments"),
    ]:
        with pytest.raises(TypeError) as e:
            f(*args, **kwargs)
        assert str(e.value) == message
    assert op.calls == []


@pytest.mark.parametrize("tool,operation,value", FORWARDING + [("read_tanvex_grammar_tool", "read_tanvex_grammar", "g")])
def test_tool_result_check(monkeypatch, tool, operation, value):
    expected = "dict" if isinstance(value, dict) else "str"
    args = () if tool == "read_tanvex_grammar_tool" else ("m",)

    class Sub(type(value)):
        pass

    for bad, got in [([1], "list"), (Sub(), "Sub"), ((), "tuple"), (3, "int")]:
        monkeypatch.setattr(sb, operation, OperationDouble(bad))
        with pytest.raises(TypeError) as e:
            getattr(sb, tool)(*args)
        assert str(e.value) == f"Expected {expected}, got {got}"
    monkeypatch.setattr(sb, operation, OperationDouble(None))
    assert getattr(sb, tool)(*args) is None


@pytest.mark.parametrize("tool,operation,value", FORWARDING + [("read_tanvex_grammar_tool", "read_tanvex_grammar", "g")])
def test_tool_operation_looked_up_at_call_time(monkeypatch, tool, operation, value):
    args = () if tool == "read_tanvex_grammar_tool" else ("m",)
    error = ArithmeticError("from the operation")
    monkeypatch.setattr(sb, operation, OperationDouble(value, raises=error))
    with pytest.raises(ArithmeticError) as e:
        getattr(sb, tool)(*args)
    assert e.value is error
    monkeypatch.delattr(sb, operation)
    with pytest.raises(NameError) as e:
        getattr(sb, tool)(*args)
    assert str(e.value) == f"name '{operation}' is not defined"
    # Then among the built-in names.
    monkeypatch.setattr(builtins, operation, OperationDouble(value), raising=False)
    assert getattr(sb, tool)(*args) is value


@pytest.mark.parametrize(
    "deleted,call",
    [
        ("solve", lambda: sb.solve_from_files("m")),
        ("Path", lambda: sb.solve_from_files("m")),
        ("_solve_backend", lambda: sb.solve_from_files("m")),
        ("solve_from_files", lambda: sb.solve_from_strings("m")),
        ("tempfile", lambda: sb.solve_from_strings("m")),
        ("OPLCompiler", lambda: sb._compile_to_python("m")),
        ("_normalize_solver", lambda: sb._compile_to_python("m")),
        ("_compile_to_python", lambda: sb.export_py_from_strings("m")),
        ("_read_text", lambda: sb.export_py_from_files("m")),
        ("files", lambda: sb.read_tanvex_grammar()),
    ],
)
def test_deleted_module_name_gives_name_error(monkeypatch, solve, deleted, call):
    monkeypatch.setattr(sb, "OPLCompiler", compiler_double())
    monkeypatch.delattr(sb, deleted)
    with pytest.raises(NameError) as e:
        call()
    assert str(e.value) == f"name '{deleted}' is not defined"


def test_solve_found_among_builtins(monkeypatch):
    double = SolveDouble()
    monkeypatch.delattr(sb, "solve")
    monkeypatch.setattr(builtins, "solve", double, raising=False)
    assert sb.solve_from_files("m") is double.result


# ---------------------------------------------------------------------------
# Standard output belongs to the protocol while a tool runs (the router of
# tool_output: a tool's own writes go to standard error, every other write
# where it went before; nothing is swapped back afterwards)

TOOL_CASES = FORWARDING + [("read_tanvex_grammar_tool", "read_tanvex_grammar", "g")]


@pytest.mark.parametrize("tool,operation,value", TOOL_CASES)
def test_tool_sends_stdout_to_stderr(monkeypatch, capsys, tool, operation, value):
    args = () if tool == "read_tanvex_grammar_tool" else ("m",)
    op = OperationDouble(value, printing="noise from the operation")
    monkeypatch.setattr(sb, operation, op)
    assert getattr(sb, tool)(*args) is value
    print("outside the tool")
    out, err = capsys.readouterr()
    assert out == "outside the tool\n"
    assert "noise from the operation\n" in err


@pytest.mark.parametrize("error", [ValueError("boom"), KeyboardInterrupt()])
def test_stdout_routing_survives_a_failing_operation(monkeypatch, capsys, error):
    monkeypatch.setattr(sb, "solve", SolveDouble(raises=error, printing="printed before failing"))
    with pytest.raises(type(error)) as e:
        sb.solve_strings_tool("m")
    assert e.value is error
    print("after the failure")
    out, err = capsys.readouterr()
    assert out == "after the failure\n" and "printed before failing" in err


def test_a_stream_installed_by_the_operation_stays_and_tools_still_route(monkeypatch, capsys):
    # Nothing is put back when a tool ends: a stream that the operation makes
    # sys.stdout stays so; a later tool's own output still goes to stderr.
    import io

    monkeypatch.setattr(sys, "stdout", sys.stdout)  # restored after the test
    replaced = io.StringIO()

    def rebinding(*args, **kwargs):
        sys.stdout = replaced
        return {"ok": 1}

    monkeypatch.setattr(sb, "solve", rebinding)
    sb.solve_strings_tool("m")
    assert sys.stdout is replaced
    monkeypatch.setattr(sb, "solve", SolveDouble(printing="from the second tool"))
    sb.solve_strings_tool("m")
    print("outside")
    assert replaced.getvalue() == "outside\n"
    assert "from the second tool" in capsys.readouterr().err


def test_solve_from_strings_itself_leaves_stdout_alone(monkeypatch, capsys):
    double = SolveDouble(printing="direct call")
    monkeypatch.setattr(sb, "solve", double)
    sb.solve_from_strings("m")
    assert capsys.readouterr().out == "direct call\n"


# ---------------------------------------------------------------------------
# The package's stand-ins


def test_standin_solve_reports_the_missing_front_end():
    with pytest.raises(FrontEndUnavailableError) as e:
        sb.solve_strings_tool("minimize 0;")
    assert "Solving OPL model text needs the package's OPL front end" in str(e.value)
    with pytest.raises(FrontEndUnavailableError) as e:
        sb.export_py_strings_tool("minimize 0;")
    assert "Compiling OPL model text needs the package's OPL front end" in str(e.value)


def test_standin_solve_leaves_no_directory(monkeypatch):
    stub = CountingTempfile()
    monkeypatch.setattr(sb, "tempfile", stub)
    with pytest.raises(FrontEndUnavailableError):
        sb.solve_strings_tool("minimize 0;", "")
    assert len(stub.created) == 1 and not os.path.exists(stub.created[0])


def test_overlapping_tool_calls_and_other_threads(monkeypatch, capsys):
    import threading

    first_inside = threading.Event()
    second_inside = threading.Event()
    first_done = threading.Event()
    bystander_done = threading.Event()

    def first(*args):
        first_inside.set()
        assert second_inside.wait(30)
        print("first tool")
        return {"who": "first"}

    def second(*args):
        second_inside.set()
        assert first_done.wait(30) and bystander_done.wait(30)
        print("second tool, after the first ended")
        return "second"

    monkeypatch.setattr(sb, "solve_from_strings", first)
    monkeypatch.setattr(sb, "export_py_from_strings", second)
    results = {}

    def run_first():
        results["first"] = sb.solve_strings_tool("m")
        first_done.set()

    def run_second():
        assert first_inside.wait(30)
        results["second"] = sb.export_py_strings_tool("m")

    def bystander():
        # A thread that is not running a tool, printing while a tool runs:
        # nothing tells it from a thread the tool's work started, so its
        # writes go to stderr too.
        assert second_inside.wait(30)
        print("bystander thread")
        bystander_done.set()

    threads = [threading.Thread(target=f) for f in (run_first, run_second, bystander)]
    for t in threads:
        t.start()
    # The main thread (the one serving the protocol) keeps stdout.
    assert second_inside.wait(30)
    print("main thread")
    for t in threads:
        t.join(60)
    assert results == {"first": {"who": "first"}, "second": "second"}
    out, err = capsys.readouterr()
    assert out == "main thread\n"
    assert "first tool\n" in err and "second tool, after the first ended\n" in err and "bystander thread\n" in err


def test_nested_tool_calls(monkeypatch, capsys):
    def outer(*args):
        result = sb.export_py_strings_tool("inner")
        print("outer, after the inner tool")
        return {"inner": result}

    monkeypatch.setattr(sb, "solve_from_strings", outer)
    monkeypatch.setattr(sb, "export_py_from_strings", OperationDouble("code", printing="inner"))
    assert sb.solve_strings_tool("m") == {"inner": "code"}
    out, err = capsys.readouterr()
    assert out == ""
    assert err.count("inner\n") == 1 and "outer, after the inner tool\n" in err


# ---------------------------------------------------------------------------
# Audit: order of the steps of solve_from_files


@pytest.mark.parametrize("args", [(5,), ("m.mod", 5), (object(), "d.dat")])
def test_solve_from_files_bad_path_fails_before_solve_is_looked_up(monkeypatch, args):
    # The paths are built first; `solve` is looked up only when the call
    # reaches it, so a path from which no Path can be built reports the path
    # class's own error even when `solve` is not bound at all.
    monkeypatch.delattr(sb, "solve")
    with pytest.raises(TypeError) as e:
        sb.solve_from_files(*args)
    assert "not defined" not in str(e.value)


def test_solve_from_files_maps_the_solver_before_solve_is_looked_up(monkeypatch):
    seen = []

    def backend(solver):
        seen.append(solver)
        raise LookupError("no such back end")

    monkeypatch.delattr(sb, "solve")
    monkeypatch.setattr(sb, "_solve_backend", backend)
    with pytest.raises(LookupError, match="^no such back end$"):
        sb.solve_from_files("m.mod", None, "x")
    assert seen == ["x"]
