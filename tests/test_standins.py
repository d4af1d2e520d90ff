"""Tests of the plain-Python modules of the installed tanvex package."""

import importlib.resources

import pytest

import tanvex
from tanvex._unavailable import FrontEndUnavailableError, LLMLayerUnavailableError
from tanvex.genai import _strategy_base
from tanvex.scipy_codegen_base import CodeGeneratorMeta, SciPyCodeGeneratorBase
from tanvex.semantic_error import SemanticError
from tanvex.tanvex_core import OPLCompiler
from tanvex.tuple_set_helper import TupleSetHelper


def _ast(*decls):
    return {"declarations": list(decls), "constraints": [], "objective": {}}


TUPLE_TYPE = {
    "type": "tuple_type",
    "name": "Route",
    "fields": [{"name": "src"}, {"name": "dst"}, {"name": "cap"}],
}
ROUTES = {"type": "set_of_tuples_external", "name": "Routes", "tuple_type": "Route"}


def test_semantic_error_message():
    err = SemanticError("Not found: range 'T'")
    assert isinstance(err, Exception)
    assert str(err) == "Not found: range 'T'"
    assert err.message == "Not found: range 'T'"
    with pytest.raises(SemanticError, match="range 'T'"):
        raise err


def test_get_tuple_set_from_list_data():
    data = {"Routes": [[1, "a", 5], (2, "b", 6)]}
    result = TupleSetHelper.get_tuple_set("Routes", _ast(TUPLE_TYPE, ROUTES), data)
    assert result == [(1, "a", 5), (2, "b", 6)]
    assert all(type(t) is tuple for t in result)
    assert data == {"Routes": [[1, "a", 5], (2, "b", 6)]}  # data left unchanged


def test_get_tuple_set_from_elements_record():
    data = {"Routes": {"elements": [[1, "a", 5], [2, "b", 6]]}}
    result = TupleSetHelper.get_tuple_set("Routes", _ast(ROUTES), data)
    assert result == [(1, "a", 5), (2, "b", 6)]


def test_get_tuple_set_orders_records_by_tuple_type_fields():
    data = {"Routes": [{"cap": 5, "dst": "a", "src": 1}, {"dst": "b", "cap": 6, "src": 2}]}
    result = TupleSetHelper.get_tuple_set("Routes", _ast(TUPLE_TYPE, ROUTES), data)
    assert result == [(1, "a", 5), (2, "b", 6)]


def test_get_tuple_set_records_without_declared_type_keep_their_order():
    data = {"S": [{"b": 2, "a": 1}]}
    assert TupleSetHelper.get_tuple_set("S", _ast(), data) == [(2, 1)]


def test_get_tuple_set_falls_back_to_inline_value():
    decl = {
        "type": "set_of_tuples",
        "name": "Routes",
        "value": [{"type": "tuple_literal", "elements": [1, "x"]}, [2, "y"]],
    }
    assert TupleSetHelper.get_tuple_set("Routes", _ast(decl), {}) == [(1, "x"), (2, "y")]


def test_get_tuple_set_data_wins_even_when_empty():
    decl = {"type": "set_of_tuples", "name": "S", "value": [[1, 2]]}
    assert TupleSetHelper.get_tuple_set("S", _ast(decl), {"S": []}) == []


def test_get_tuple_set_not_found():
    with pytest.raises(SemanticError) as info:
        TupleSetHelper.get_tuple_set("Missing", _ast(ROUTES), {})
    assert str(info.value) == "Not found: set of tuples 'Missing'"


def test_compile_model_reports_missing_front_end():
    with pytest.raises(FrontEndUnavailableError) as info:
        OPLCompiler().compile_model("dvar float x; minimize x;", None, solver="scipy")
    message = str(info.value)
    assert "OPL front end" in message and "not installed" in message
    assert "SciPyCSCCodeGenerator" in message and "read_tanvex_grammar_tool" in message


def test_solve_reports_missing_front_end(tmp_path):
    (tmp_path / "model.mod").write_text("dvar float x; minimize x;\n", encoding="utf-8")
    with pytest.raises(FrontEndUnavailableError) as info:
        tanvex.solve(str(tmp_path / "model.mod"), None, solver="scipy")
    message = str(info.value)
    assert message.startswith("Solving OPL model text needs the package's OPL front end")
    assert "SciPyCSCCodeGenerator" in message and "read_tanvex_grammar_tool" in message
    assert isinstance(info.value, RuntimeError)


def test_a_missing_path_is_reported_as_such_before_anything_else(tmp_path, monkeypatch):
    # Nothing else is tried: not the model's form, not the code generator.
    import tanvex._parsed_models as parsed

    monkeypatch.setattr(parsed, "compile_model", None)
    model = tmp_path / "model.mod"
    model.write_text("dvar float x; minimize x;\n", encoding="utf-8")
    missing_model = tmp_path / "no such folder" / "model.mod"
    missing_data = tmp_path / "data.dat"
    cases = [
        (lambda: tanvex.solve(str(missing_model)), missing_model),
        (lambda: tanvex.solve(missing_model, missing_data, solver="scipy"), missing_model),
        (lambda: tanvex.solve(str(model), str(missing_data)), missing_data),
        (lambda: OPLCompiler().compile_model(missing_model), missing_model),
        (lambda: OPLCompiler().compile_model(str(missing_model), None), missing_model),
        (lambda: OPLCompiler().compile_model("dvar float x;", missing_data), missing_data),
        (lambda: OPLCompiler().compile_model(" model.JSON "), "model.JSON"),
    ]
    for call, path in cases:
        with pytest.raises(FileNotFoundError) as info:
            call()
        assert info.value.filename == str(path)
        assert str(info.value) in (f"[Errno 2] The model file does not exist: {str(path)!r}",
                                   f"[Errno 2] The data file does not exist: {str(path)!r}")
    assert "data file" in str(pytest.raises(FileNotFoundError, tanvex.solve, str(model), str(missing_data)).value)
    # A file that is there is read: OPL text in it still needs the front end.
    with pytest.raises(FrontEndUnavailableError, match="OPL front end"):
        OPLCompiler().compile_model(model)
    # A directory is no file to read: the error of the attempt, naming it.
    with pytest.raises(IsADirectoryError) as info:
        tanvex.solve(str(tmp_path))
    assert info.value.filename == str(tmp_path)


def test_llm_entry_points_report_missing_layer():
    with pytest.raises(LLMLayerUnavailableError, match="LLM layer"):
        tanvex.generative_solve("p", "m.mod", "d.dat", iterations=2, return_statistics=True)
    with pytest.raises(FrontEndUnavailableError, match="not installed"):
        tanvex.generative_feedback("p", "m.mod", "d.dat", model_name="m", llm_provider="openai")
    for listing in (
        _strategy_base.list_openai_models,
        _strategy_base.list_gemini_models,
        _strategy_base.list_ollama_models,
    ):
        with pytest.raises(LLMLayerUnavailableError):
            listing()
        with pytest.raises(LLMLayerUnavailableError):
            listing(prefix="g")


def test_provider_enumeration_values_in_order():
    assert [p.value for p in _strategy_base.LLMProvider] == ["openai", "google", "ollama"]


def test_generator_metaclass_accepts_direct_creation():
    ns = {
        "__module__": "tanvex.example",
        "__qualname__": "ExampleGenerator",
        "__annotations__": {"lower_bounds": "list[Any]"},
        "generate_code": len,  # a non-function callable as a method
    }
    cls = type(SciPyCodeGeneratorBase)("ExampleGenerator", (SciPyCodeGeneratorBase,), ns)
    assert isinstance(cls, CodeGeneratorMeta)
    assert issubclass(cls, SciPyCodeGeneratorBase)
    assert CodeGeneratorMeta.registry["tanvex.example.ExampleGenerator"] is cls
    assert cls.__annotations__ == {"lower_bounds": "list[Any]"}
    assert not hasattr(cls, "lower_bounds")


def test_grammar_resource_is_readable():
    resource = importlib.resources.files("tanvex") / "grammars" / "Tanvex grammar.md"
    text = resource.read_text(encoding="utf-8")
    assert text.strip()
    assert "subject to" in text and "dvar" in text


def test_numpy_and_scipy_are_dependencies_of_the_package_itself():
    # `solve`, both servers and the emitted programs need them at run time:
    # a plain `pip install` (no extra) must bring them.
    import importlib.metadata
    import re

    plain = set()
    for requirement in importlib.metadata.requires("tanvex"):
        if "extra ==" not in requirement:
            plain.add(re.match(r"[A-Za-z0-9_.-]+", requirement).group(0).lower())
    assert {"mcp", "numpy", "scipy"} <= plain
