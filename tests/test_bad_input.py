"""A user's mistake is refused with a message that names it, never solved as
another model: objective and variable types outside their words, model
documents that are no model or lack an entry, and paths that are no regular
file or are too large to read, through each entry point."""

import copy
import json
import os
from pathlib import Path

import pytest

import tanvex
import tanvex._input_files as input_files
import tanvex.solvebridge as sb
from tanvex import model_json
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator
from tanvex.tanvex_core import OPLCompiler

from isolated import run_python_capped
from mcp_session import ServerSession

TYPES = ["'boolean'", "'int+'", "'int'", "'float+'", "'float'"]
SENSES = ["'minimize'", "'maximize'"]


def _x_at_most(bound, sense="maximize"):
    """max x subject to x <= bound, x a float; y[1..2] and z[S] take part too."""
    return {
        "declarations": [
            {"type": "dvar", "name": "x", "var_type": "float"},
            {"type": "dvar_indexed", "name": "y", "var_type": "int+",
             "dimensions": [{"type": "range_index", "start": {"type": "number", "value": 1},
                             "end": {"type": "number", "value": 2}}]},
            {"type": "set_declaration", "name": "S"},
            {"type": "dvar_indexed", "name": "z", "var_type": "boolean",
             "dimensions": [{"type": "named_set_dimension", "name": "S"}]},
        ],
        "objective": {"type": sense, "expression": {"type": "name", "value": "x"}},
        "constraints": [{"type": "constraint", "op": "<=", "left": {"type": "name", "value": "x"},
                         "right": {"type": "number", "value": bound}}],
    }


DATA = {"S": ["a", "b"]}


def _with(change):
    ast = _x_at_most(5.5)
    change(ast)
    return ast


def _var_type(index, value):
    def change(ast):
        ast["declarations"][index]["var_type"] = value
    return change


def _sense(value):
    def change(ast):
        ast["objective"]["type"] = value
    return change


# (what, model AST, the words the SemanticError must contain)
SEMANTIC_CASES = [
    *[(f"objective {t!r}", _with(_sense(t)), [repr(t), *SENSES]) for t in ["maximise", "Maximize", "max", "minimise", None]],
    ("var_type 'integer' of a scalar", _with(_var_type(0, "integer")), ["'integer'", "'x'", *TYPES]),
    ("var_type 'Int' over a range", _with(_var_type(1, "Int")), ["'Int'", "'y'", *TYPES]),
    ("var_type 'integer' over a set", _with(_var_type(3, "integer")), ["'integer'", "'z'", *TYPES]),
    ("var_type 5", _with(_var_type(0, 5)), ["type 5 ", "'x'", *TYPES]),
]


def _generate(ast, tmp_path):
    gen = _generate.last = SciPyCSCCodeGenerator(copy.deepcopy(ast), dict(DATA))
    return gen.generate_code()


def _solve(ast, tmp_path):
    path = tmp_path / "model.json"
    path.write_text(model_json.dumps({**ast, "data": DATA}), encoding="utf-8")
    return tanvex.solve(str(path))


def _compile(ast, tmp_path):
    return OPLCompiler().compile_model(model_json.dumps(ast), json.dumps(DATA))


@pytest.mark.parametrize("entry", [_generate, _solve, _compile], ids=["generate_code", "solve", "compile_model"])
@pytest.mark.parametrize("what, ast, words", SEMANTIC_CASES, ids=[c[0] for c in SEMANTIC_CASES])
def test_types_outside_their_words_are_refused(entry, what, ast, words, tmp_path):
    with pytest.raises(SemanticError) as info:
        entry(ast, tmp_path)
    for word in words:
        assert word in str(info.value), (what, str(info.value))
    if entry is _generate:
        # Refused before any column of the declaration is made.
        refused = [d["name"] for d in ast["declarations"] if d.get("var_type") not in (None, "boolean", "int+", "float")]
        columns = _generate.last.var_indices
        assert not [c for c in columns if any(c == n or c.startswith(n + "_") for n in refused)]


def test_the_accepted_types_still_solve(tmp_path):
    assert _solve(_x_at_most(5.5), tmp_path)["objective_value"] == pytest.approx(5.5)
    # A missing var_type is a free float, as before.
    ast = _with(lambda a: a["declarations"][0].pop("var_type"))
    assert _solve(ast, tmp_path)["objective_value"] == pytest.approx(5.5)


def _without(key):
    ast = _x_at_most(5.5)
    del ast[key]
    return model_json.dumps(ast)


DOCUMENT = ["'declarations'", "'objective'", "'constraints'"]

# (what, model text, the words the ValueError must contain)
DOCUMENT_CASES = [
    ("no objective", _without("objective"), ["The model document has no 'objective' entry"]),
    ("no declarations", _without("declarations"), ["The model document has no 'declarations' entry"]),
    ("no constraints", _without("constraints"), ["The model document has no 'constraints' entry"]),
    ("empty text", "", ["The model text is empty", *DOCUMENT]),
    ("blank text", " \n\t", ["The model text is empty"]),
    ("JSON array", "[1, 2]", ["JSON but not a model document", "a list", *DOCUMENT]),
    ("JSON number", "42", ["JSON but not a model document", "a number"]),
    ("JSON object of something else", '{"data": {}}', ["JSON but not a model document", "an object"]),
]


@pytest.mark.parametrize("what, text, words", DOCUMENT_CASES, ids=[c[0] for c in DOCUMENT_CASES])
def test_documents_that_are_no_model_are_named(what, text, words, tmp_path):
    path = tmp_path / "model.json"
    path.write_text(text, encoding="utf-8")
    for call in (lambda: tanvex.solve(str(path)), lambda: OPLCompiler().compile_model(text),
                 lambda: OPLCompiler().compile_model(path)):
        with pytest.raises(ValueError) as info:
            call()
        for word in words:
            assert word in str(info.value), (what, str(info.value))


def _readers(model, data=None):
    """Every entry point that reads a model (and data) file."""
    return [
        lambda: tanvex.solve(model, data),
        lambda: OPLCompiler().compile_model(Path(model), data and Path(data)),
        lambda: sb.solve_from_files(model, data),
        lambda: sb.export_py_from_files(model, data),
        *([] if data else [lambda: model_json.load(model)]),
    ]


def test_a_file_over_the_limit_is_refused_before_it_is_read(tmp_path, monkeypatch):
    model = tmp_path / "model.json"
    model.write_text(model_json.dumps({**_x_at_most(5.5), "note": "p" * 1000}), encoding="utf-8")
    data = tmp_path / "data.json"
    data.write_text(json.dumps({**DATA, "padding": "p" * 1000}), encoding="utf-8")
    monkeypatch.setattr(input_files, "MAX_INPUT_BYTES", 1000)
    small = tmp_path / "small.json"
    small.write_text(json.dumps(_x_at_most(1)), encoding="utf-8")
    for path, calls in ((model, _readers(str(model))), (data, _readers(str(small), str(data)))):
        for call in calls:
            with pytest.raises(OSError) as info:
                call()
            message = str(info.value)
            assert str(path) in message and "larger than the limit of 1000 bytes" in message, message
    monkeypatch.setattr(input_files, "MAX_INPUT_BYTES", 1 << 30)
    assert input_files._size_text(input_files.MAX_INPUT_BYTES) == "1 GiB"
    assert tanvex.solve(str(model), str(data))["objective_value"] == pytest.approx(5.5)


def test_a_device_is_no_file_to_read(tmp_path):
    # In a child process with its memory capped: a reader that reads
    # /dev/zero whole would run into the cap.
    out = run_python_capped(
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from test_bad_input import _readers, _x_at_most\n"
        "import tanvex.model_json as mj\n"
        "open(sys.argv[2], 'w').write(mj.dumps(_x_at_most(5.5)))\n"
        "messages = []\n"
        "for call in _readers('/dev/zero') + _readers(sys.argv[2], '/dev/zero'):\n"
        "    try:\n"
        "        call()\n"
        "        messages.append('no error')\n"
        "    except Exception as e:\n"
        "        messages.append(f'{type(e).__name__}: {e}')\n"
        "print(json.dumps(messages))\n",
        os.path.dirname(__file__), tmp_path / "model.json",
        memory_mb=512)
    messages = json.loads(out)
    assert len(messages) == 9
    for message in messages:
        assert message.startswith("OSError") and "'/dev/zero'" in message, message
        assert "is not a regular file (a character device)" in message, message
    # solve, compile_model and solve_from_files say which file it is.
    assert sum("The model file" in m for m in messages) == 3 and sum("The data file" in m for m in messages) == 3


def test_tool_results_carry_the_messages(tmp_path):
    pipe = tmp_path / "model.json"
    os.mkfifo(pipe)  # read whole, a pipe without a writer would never end
    server = ServerSession(["-m", "tanvex.tanvex_mcp"], tmp_path, tmp_path / "stderr.log")
    try:
        for tool, arguments, words in [
            ("solve_files_tool", {"model_path": str(pipe)}, [str(pipe), "not a regular file (a pipe)"]),
            ("export_py_files_tool", {"model_path": "/dev/zero"}, ["'/dev/zero'", "not a regular file"]),
            ("solve_strings_tool", {"model_text": _without("objective")},
             ["The model document has no 'objective' entry"]),
            ("solve_strings_tool", {"model_text": model_json.dumps(_with(_sense("maximise"))),
                                    "data_text": json.dumps(DATA)}, ["'maximise'", *SENSES]),
        ]:
            result = server.call_tool(tool, arguments)
            (content,) = result.content
            assert result.isError, content.text
            for word in words:
                assert word in content.text, (tool, content.text)
    finally:
        server.close()
