"""The model document's shape, checked before anything is generated: the
mistakes a writer of the JSON form makes are named with their place, as one
exception type, at every entry point; no document the generator reads
rightly is refused; the documentation of the shape is made from its one
statement, and every example there is checked."""

import contextlib
import copy
import importlib.util
import io
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tanvex
from tanvex import ModelDocumentError, SemanticError, model_json
from tanvex._model_shape import NODE_TYPES, check_model
from tanvex._parsed_models import run_program
from tanvex.sparseforge import SciPyCSCCodeGenerator
from tanvex.tanvex_core import OPLCompiler

from mcp_session import ServerSession
from opl_nodes import ix, name, num
from shape_examples import EXAMPLE_NODES, EXAMPLES

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES_DIR = ROOT / "examples"
GRAMMAR = ROOT / "src" / "tanvex" / "grammars" / "Tanvex grammar.md"
README = ROOT / "README.md"


def lp2():
    """examples/lp2 with its data in the document: max 3x + 5y, optimum 36."""
    return model_json.load(EXAMPLES_DIR / "lp2" / "model.json")


def loop(var, lo, hi):
    return {"iterator": var, "range": {"type": "range_specifier", "start": num(lo), "end": num(hi)}}


def counted(iterators, extra=None, forall=None):
    """x[1..4] boolean; maximise sum(iterators) x[i] (or with a forall)."""
    doc = {"declarations": [{"type": "dvar_indexed", "name": "x", "var_type": "boolean",
                             "dimensions": [{"type": "range_index", "start": num(1), "end": num(4)}]}],
           "objective": {"type": "maximize",
                         "expression": {"type": "sum", "iterators": iterators,
                                        "expression": {"type": "indexed_name", "name": "x",
                                                       "dimensions": [ix("i")]}, **(extra or {})}},
           "constraints": []}
    if forall is not None:
        doc["constraints"].append(forall)
    return doc


FILTER = {"type": "binop", "op": "<=", "left": ix("i"), "right": num(3), "sem_type": "boolean"}
X_I = {"type": "indexed_name", "name": "x", "dimensions": [ix("i")]}


def edit(f):
    doc = lp2()
    f(doc)
    return doc


def at(doc, *keys):
    for k in keys:
        doc = doc[k]
    return doc


# (document, words the message holds, the path it names)
MISTAKES = {
    "sum filter under 'filter'": (
        counted([loop("i", 1, 4)], {"filter": FILTER}),
        ["takes no entry 'filter'", "filter is 'index_constraint'"], "objective.expression.filter"),
    "sum filter under 'condition'": (
        counted([loop("i", 1, 4)], {"condition": FILTER}),
        ["takes no entry 'condition'", "'index_constraint'"], "objective.expression.condition"),
    "forall filter under 'filter'": (
        counted([loop("i", 1, 4)], forall={
            "type": "forall_constraint", "iterators": [loop("i", 1, 4)], "filter": FILTER,
            "constraint": {"type": "constraint", "op": "==", "left": X_I, "right": num(0)}}),
        ["'forall_constraint' node takes no entry 'filter'", "'index_constraint'"], "constraints[0].filter"),
    "number without value": (
        edit(lambda d: at(d, "constraints", 1, "left", "left").pop("value")),
        ["'number' node needs the entry 'value'"], "constraints[1].left.left"),
    "loop name twice in a sum": (
        counted([loop("i", 1, 3), loop("i", 1, 3)]),
        ["loop name 'i' is repeated"], "objective.expression.iterators[1].iterator"),
    "loop name twice in a forall": (
        counted([loop("i", 1, 4)], forall={
            "type": "forall_constraint", "iterators": [loop("i", 1, 3), loop("i", 1, 2)],
            "constraint": {"type": "constraint", "op": "<=", "left": X_I, "right": num(1)}}),
        ["loop name 'i' is repeated"], "constraints[0].iterators[1].iterator"),
    "name declared twice": (
        edit(lambda d: d["declarations"].extend([{"type": "parameter_inline", "name": "cap", "value": 10},
                                                 {"type": "parameter_inline", "name": "cap", "value": 5}])),
        ["name 'cap' is declared twice", "declarations[2]"], "declarations[3]"),
    "objective under 'expr'": (
        edit(lambda d: d["objective"].update(expr=d["objective"].pop("expression"))),
        ["'maximize' node takes no entry 'expr'", "'expression'"], "objective.expr"),
    "objective without type": (
        edit(lambda d: d["objective"].pop("type")),
        ["needs a 'type' entry"], "objective"),
    "constraint without op": (
        edit(lambda d: d["constraints"][0].pop("op")),
        ["'constraint' node needs the entry 'op'"], "constraints[0]"),
    "binop without right": (
        edit(lambda d: d["objective"]["expression"].pop("right")),
        ["'binop' node needs the entry 'right'"], "objective.expression"),
    "dvar_indexed without dimensions": (
        {**counted([loop("i", 1, 4)]), "declarations": [{"type": "dvar_indexed", "name": "x", "var_type": "boolean"}]},
        ["'dvar_indexed' node needs the entry 'dimensions'"], "declarations[0]"),
    "name node under 'name'": (
        edit(lambda d: d["constraints"][0].update(left={"type": "name", "name": "x"})),
        ["'name' node takes no entry 'name'", "'value'"], "constraints[0].left.name"),
    "number null": (
        edit(lambda d: d["constraints"][0]["right"].update(value=None)),
        ["must be a number, not null"], "constraints[0].right.value"),
    "forall constraints one object": (
        counted([loop("i", 1, 4)], forall={
            "type": "forall_constraint", "iterators": [loop("i", 1, 4)],
            "constraints": {"type": "constraint", "op": "<=", "left": X_I, "right": num(1)}}),
        ["must be a list of nodes", "not an object"], "constraints[0].constraints"),
    "set given as a number": (
        edit(lambda d: d["declarations"].append({"type": "typed_set", "name": "S", "value": 5})),
        ["must be a list of elements", "not a number"], "declarations[2].value"),
    "range end given as a list": (
        counted([{"iterator": "i", "range": {"type": "range_specifier", "start": num(1), "end": [4]}}]),
        ["must be a node", "not a list"], "objective.expression.iterators[0].range.end"),
    "objective given as a list": (
        edit(lambda d: d.update(objective=[d["objective"]])),
        ["must be a node (the objective)", "not a list"], "objective"),
    "declarations given as an object": (
        edit(lambda d: d.update(declarations={"x": d["declarations"][0]})),
        ["must be a list of nodes", "not an object"], "declarations"),
    "node type variable": (
        edit(lambda d: d["constraints"][0].update(left={"type": "variable", "value": "x"})),
        ["unknown node type 'variable'", "'name'"], "constraints[0].left"),
    "node type string": (
        edit(lambda d: d["constraints"][0].update(right={"type": "string", "value": "a"})),
        ["unknown node type 'string'", "'string_literal'"], "constraints[0].right"),
    "node type boolean": (
        edit(lambda d: d["constraints"][0].update(right={"type": "boolean", "value": True})),
        ["unknown node type 'boolean'", "'boolean_literal'"], "constraints[0].right"),
    "forall with both constraint and constraints": (
        counted([loop("i", 1, 4)], forall={
            "type": "forall_constraint", "iterators": [loop("i", 1, 4)],
            "constraint": {"type": "constraint", "op": "<=", "left": X_I, "right": num(1)}, "constraints": []}),
        ["'constraint' (one node) or 'constraints' (a list), not both"], "constraints[0]"),
    "an expression where a constraint stands": (
        edit(lambda d: d["constraints"].append(name("x"))),
        ["'name' node is no constraint"], "constraints[3]"),
    "a misspelt entry of the document": (
        edit(lambda d: d.update(constraint=[])),
        ["takes no entry 'constraint'", "'constraints'"], "constraint"),
    "unknown variable type": (
        edit(lambda d: d["declarations"][0].update(var_type="integer")),
        ["unknown variable type 'integer' of 'x'", "'int+'"], "declarations[0].var_type"),
    "sum with no iterators": (
        counted([]), ["'sum' node needs one or more iterators"], "objective.expression.iterators"),
    "forall with no iterators": (
        counted([loop("i", 1, 4)], forall={
            "type": "forall_constraint", "iterators": [],
            "constraint": {"type": "constraint", "op": "<=", "left": X_I, "right": num(1)}}),
        ["'forall_constraint' node needs one or more iterators"], "constraints[0].iterators"),
    "a constraint's op '='": (
        edit(lambda d: d["constraints"][0].update(op="=")),
        ["unknown operator '='", "probably '=='", "'<=', '>=', '==', '!=', '<', '>'"], "constraints[0].op"),
    "a binop's op 'x'": (
        edit(lambda d: d["objective"]["expression"].update(op="x")),
        ["unknown operator 'x'", "a 'binop' node's op is '+', '-', '*', '/'"], "objective.expression.op"),
    "objective sense misspelt": (
        edit(lambda d: d["objective"].update(type="maximise")),
        ["the objective's type is 'minimize' or 'maximize', not 'maximise'"], "objective.type"),
}


def write(tmp_path, doc):
    path = tmp_path / "model.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    return path


def quiet(f, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return f(*args, **kwargs)


@pytest.mark.parametrize("case", sorted(MISTAKES))
def test_each_mistake_is_named_with_its_place_at_every_entry_point(case, tmp_path):
    doc, words, path = MISTAKES[case]
    text = json.dumps(doc)
    model = write(tmp_path, doc)
    for call in (lambda: check_model(json.loads(text)),
                 lambda: quiet(tanvex.solve, str(model)),
                 lambda: OPLCompiler().compile_model(text),
                 lambda: model_json.loads(text),
                 lambda: model_json.load(model)):
        with pytest.raises(ModelDocumentError) as info:
            call()
        message = str(info.value)
        assert isinstance(info.value, SemanticError) and isinstance(info.value, ValueError)
        assert info.value.path == path, message
        assert message.startswith(f"Model document at {path}: " if path else "Model document: "), message
        for w in words:
            assert w in message, (w, message)
    # The generator's own API keeps its behaviour: no check there.
    assert model_json.loads(text, check=False) == json.loads(text)


def lp2_text_with(old, new):
    """examples/lp2's model text with the first ``old`` replaced by ``new``."""
    text = json.dumps(lp2())
    assert old in text
    return text.replace(old, new, 1)


# Mistakes only a text can hold: (model text, data text or None, words the
# message holds, the path it names).
TEXT_MISTAKES = {
    # JSON's reader keeps the last of two values of one key: the objective
    # 3x + 5y read as 3x * 5y... refused instead, naming the key.
    "two 'op' keys in one node": (
        lp2_text_with('"op": "+"', '"op": "+", "op": "*"'), None,
        ["Model document at objective.expression.op: ", "the key 'op' is given twice in one object",
         '"+", then "*"', "give each key once"], "objective.expression.op"),
    "a capacity given twice in the model's data": (
        lp2_text_with('"constraints": [', '"data": {"cap": 10, "cap": 12}, "constraints": ['), None,
        ["Model document at data.cap: ", "the key 'cap' is given twice", "10, then 12"], "data.cap"),
    "a capacity given twice in the data text": (
        json.dumps(lp2()), '{"w": 1, "cap": 10, "cap": 12}',
        ["Data at cap: ", "the key 'cap' is given twice", "10, then 12"], "cap"),
    "a key twice in a row of the data": (
        json.dumps(lp2()), '{"cost": {"a": {"x": 1, "y": 2, "x": 3}}}',
        ["Data at cost.a.x: ", "the key 'x' is given twice", "1, then 3"], "cost.a.x"),
    "a declaration's name given twice": (
        lp2_text_with('"name": "x"', '"name": "x", "name": "z"'), None,
        ["Model document at declarations[0].name: ", "the key 'name' is given twice"], "declarations[0].name"),
}


@pytest.mark.parametrize("case", sorted(TEXT_MISTAKES))
def test_each_mistake_of_the_text_is_named_with_its_place_at_every_entry_point(case, tmp_path, capsys):
    text, data_text, words, path = TEXT_MISTAKES[case]
    model = tmp_path / "model.json"
    model.write_text(text, encoding="utf-8")
    data = None
    if data_text is not None:
        data = tmp_path / "data.json"
        data.write_text(data_text, encoding="utf-8")
    calls = [lambda: quiet(tanvex.solve, str(model), str(data) if data else None),
             lambda: OPLCompiler().compile_model(text, data_text)]
    if data_text is None:
        calls += [lambda: model_json.loads(text), lambda: model_json.loads(text, check=False),
                  lambda: model_json.load(model)]
    for call in calls:
        with pytest.raises(ModelDocumentError) as info:
            call()
        message = str(info.value)
        assert info.value.path == path, message
        for w in words:
            assert w in message, (w, message)
    assert runner().main([str(model)] + ([str(data)] if data else [])) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("error: ") and all(w in err for w in words), err


# Texts that are no JSON the package reads: (model bytes, data bytes or
# None, words the message holds).
UNREADABLE = {
    "a // comment before the model": (b"// the lp2 model\n" + json.dumps(lp2()).encode(), None,
                                       ["The model text is not valid JSON", "JSON takes no comments"]),
    "a /* */ comment inside the model": (lp2_text_with('"constraints"', '/* rows */ "constraints"').encode(), None,
                                         ["The model text is not valid JSON", "JSON takes no comments"]),
    "a // comment in the data": (json.dumps(lp2()).encode(), b'{"cap": 10 // the capacity\n}',
                                 ["data of a model in parsed JSON form must be JSON", "JSON takes no comments"]),
    "a model file in Latin-1": (lp2_text_with('"name": "x"', '"name": "caf\u00e9"').encode("latin-1"), None,
                                ["the model file", "model.json' is not UTF-8 text"]),
    "a data file in Latin-1": (json.dumps(lp2()).encode(), '{"note": "caf\u00e9"}'.encode("latin-1"),
                               ["the data file", "data.json' is not UTF-8 text"]),
}


@pytest.mark.parametrize("case", sorted(UNREADABLE))
def test_a_text_that_is_no_json_says_why_at_every_entry_point(case, tmp_path, capsys):
    model_bytes, data_bytes, words = UNREADABLE[case]
    model = tmp_path / "model.json"
    model.write_bytes(model_bytes)
    data = None
    if data_bytes is not None:
        data = tmp_path / "data.json"
        data.write_bytes(data_bytes)
    calls = [lambda: quiet(tanvex.solve, str(model), str(data) if data else None),
             lambda: OPLCompiler().compile_model(model, data)]
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert all(w.lower() in str(info.value).lower() for w in words), str(info.value)
    assert runner().main([str(model)] + ([str(data)] if data else [])) == 2
    err = capsys.readouterr().err
    assert err.startswith("error: ") and all(w.lower() in err.lower() for w in words), err
    assert "OPL front end" not in err


def test_a_byte_order_mark_is_read_as_nothing(tmp_path, capsys):
    # Some editors begin a UTF-8 file with one: it was taken for OPL source.
    model = tmp_path / "model.json"
    model.write_bytes(b"\xef\xbb\xbf" + json.dumps(lp2()).encode())
    data = tmp_path / "data.json"
    data.write_bytes(b"\xef\xbb\xbf{}")
    assert quiet(tanvex.solve, str(model), str(data))["objective_value"] == 36
    text = "\ufeff" + json.dumps(lp2())
    assert "linprog" in OPLCompiler().compile_model(text, "\ufeff{}")[1]
    assert model_json.load(model) == model_json.loads(text) == lp2()
    assert runner().main([str(model), str(data)]) == 0
    assert "objective: 36" in capsys.readouterr().out


def x_over_1_3(constraints=(), objective=None, extra=(), data=None):
    """x[1..3] >= 0, minimise the sum of x (or ``objective``), with ``extra``
    declarations and ``constraints``."""
    doc = {"declarations": [{"type": "dvar_indexed", "name": "x", "var_type": "float+",
                             "dimensions": [{"type": "range_index", "start": num(1), "end": num(3)}]}, *extra],
           "objective": {"type": "minimize", "expression": objective or {
               "type": "sum", "iterators": [loop("i", 1, 3)], "expression": X_I}},
           "constraints": list(constraints)}
    if data is not None:
        doc["data"] = data
    return doc


def x_at(index):
    return {"type": "indexed_name", "name": "x", "dimensions": [index]}


def at_least(left, right):
    return {"type": "constraint", "op": ">=", "left": left, "right": right}


X1 = x_at({"type": "number_literal_index", "value": 1})
X2 = x_at({"type": "number_literal_index", "value": 2})
C_OVER_I = {"type": "parameter_external_indexed", "name": "c",
            "dimensions": [{"type": "range_index", "start": num(1), "end": num(3)}]}
DATA_ONLY = ["A decision variable stands in", "take data only"]

# Mistakes of meaning the document's shape does not show, refused by the
# generator: (document, words the message holds).
MEANING_MISTAKES = {
    "a decision variable in a sum's filter": (
        x_over_1_3(objective={"type": "sum", "iterators": [loop("i", 1, 3)], "expression": X_I,
                              "index_constraint": {**FILTER, "left": X_I}}),
        DATA_ONLY + ["a comparison"]),
    "a decision variable in a forall's filter": (
        x_over_1_3([{"type": "forall_constraint", "iterators": [loop("i", 1, 3)],
                     "index_constraint": {**FILTER, "left": {"type": "name", "value": "b"}},
                     "constraint": at_least(X_I, num(0))}],
                   extra=[{"type": "dvar", "name": "b", "var_type": "boolean"}]),
        DATA_ONLY + ["the filter of a forall"]),
    "a decision variable in a conditional": (
        x_over_1_3([at_least(X1, {"type": "conditional", "condition": {**FILTER, "left": X2},
                                  "then": num(1), "else": num(2)})]),
        DATA_ONLY),
    "a decision variable in minl": (
        x_over_1_3([at_least(X1, {"type": "minl", "args": [X2, num(2)]})]), DATA_ONLY + ["minl()"]),
    "a loop name outside its loop": (
        x_over_1_3([at_least(X_I, num(1))]),
        ["'i' is no loop name here", "known only inside its sum or forall"]),
    "a decision variable as an index": (
        x_over_1_3([at_least(x_at(ix("k")), num(1))], extra=[{"type": "dvar", "name": "k", "var_type": "int"}]),
        ["'k' is a decision variable: an index takes data only"]),
    "a set as an index": (
        x_over_1_3([at_least(X1, {"type": "indexed_name", "name": "c", "dimensions": [ix("S")]})],
                   extra=[{"type": "typed_set", "name": "S", "value": ["a", "b"]},
                          {"type": "parameter_external_indexed", "name": "c",
                           "dimensions": [{"type": "named_set_dimension", "name": "S"}]}],
                   data={"c": [1, 2]}),
        ["An index of 'c' stands for many values (['a', 'b'])", "loop over the set"]),
    "an undeclared set as an index": (
        x_over_1_3([at_least(X1, {"type": "indexed_name", "name": "c", "dimensions": [ix("S")]})],
                   extra=[C_OVER_I], data={"c": [1, 2, 3]}),
        ["'S' stands as an index of 'c' over a range", "a set not declared"]),
    "an array parameter used as a number": (
        x_over_1_3([at_least(X1, name("c"))], extra=[C_OVER_I], data={"c": [1, 2, 3]}),
        ["'c' is an array parameter, used here as one value", "c[i]"]),
    "an array of variables used as a number": (
        x_over_1_3(objective=name("x")), ["'x' is an array of decision variables, used here as one value"]),
    "a set used as a number": (
        x_over_1_3([at_least(X1, name("S"))], extra=[{"type": "typed_set", "name": "S", "value": ["a"]}]),
        ["'S' is a set or range, used here as one value"]),
    "a 2-D parameter given one index": (
        x_over_1_3([{"type": "forall_constraint", "iterators": [loop("i", 1, 3)],
                     "constraint": at_least(X_I, {"type": "indexed_name", "name": "c", "dimensions": [ix("i")]})}],
                   extra=[{"type": "typed_set", "name": "S", "value": ["a", "b"]},
                          {"type": "parameter_external_indexed", "name": "c", "dimensions": [
                              {"type": "range_index", "start": num(1), "end": num(3)},
                              {"type": "named_set_dimension", "name": "S"}]}],
                   data={"c": {"$items": [[1, {"a": 1, "b": 2}], [2, {"a": 1, "b": 2}], [3, {"a": 1, "b": 2}]]}}),
        ["parameter 'c' has 2 index sets", "written here with 1 index"]),
    "a null field of a tuple": (
        {"declarations": [
            {"type": "tuple_type", "name": "Arc", "fields": [{"name": "src", "type": "string"},
                                                            {"name": "cap", "type": "int"}]},
            {"type": "set_of_tuples", "name": "Arcs", "tuple_type": "Arc"},
            {"type": "dvar_indexed", "name": "f", "var_type": "float+",
             "dimensions": [{"type": "named_set_dimension", "name": "Arcs"}]}],
         "objective": {"type": "maximize", "expression": {
             "type": "sum", "iterators": [{"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}],
             "expression": {"type": "indexed_name", "name": "f", "dimensions": [ix("a")]}}},
         "constraints": [{"type": "forall_constraint",
                          "iterators": [{"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}],
                          "constraint": {"type": "constraint", "op": "<=",
                                         "left": {"type": "indexed_name", "name": "f", "dimensions": [ix("a")]},
                                         "right": {"type": "field_access", "base": ix("a"), "field": "cap"}}}],
         "data": {"Arcs": [("a", 1), ("b", None)]}},
        ["Data at Arcs[2].cap", "field 'cap' of tuple type 'Arc' takes a whole number there, not null"]),
}


@pytest.mark.parametrize("case", sorted(MEANING_MISTAKES))
def test_each_mistake_of_meaning_says_what_to_fix_at_every_entry_point(case, tmp_path, capsys):
    doc, words = MEANING_MISTAKES[case]
    text = model_json.dumps(doc)
    model = tmp_path / "model.json"
    model.write_text(text, encoding="utf-8")
    for call in (lambda: quiet(tanvex.solve, str(model)), lambda: OPLCompiler().compile_model(text)):
        with pytest.raises(SemanticError) as info:
            call()
        message = str(info.value)
        assert all(w in message for w in words), (words, message)
        assert "ExpressionEvaluator" not in message and "Non-ground" not in message
    assert runner().main([str(model)]) == 2
    err = capsys.readouterr().err
    assert err.startswith("error: ") and all(w in err for w in words), err


def test_the_runner_shows_each_fault_once(tmp_path):
    # The generator logs an error before raising it: the runner's output
    # held it up to three times before its own error line.
    doc = x_over_1_3([at_least(X1, name("q"))])
    model = write(tmp_path, doc)
    run = subprocess.run([sys.executable, str(EXAMPLES_DIR / "solve.py"), str(model)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr.splitlines() == ["error: Parameter or variable 'q' with indices None not found in environment."]


def test_an_operator_the_generator_does_not_have_is_named_by_the_check():
    for node, op, meant in ((at_least(X1, num(1)), "=", "=="), (at_least(X1, num(1)), "=<", "<="),
                            ({"type": "binop", "op": "^", "left": X1, "right": num(2)}, "^", None)):
        node = {**node, "op": op}
        doc = x_over_1_3([node] if node["type"] == "constraint" else [at_least(X1, node)])
        with pytest.raises(ModelDocumentError) as info:
            check_model(doc)
        message = str(info.value)
        assert f"unknown operator '{op}'" in message and info.value.path.endswith(".op"), message
        assert (f"probably '{meant}'" in message) if meant else "probably" not in message


def test_the_generators_own_api_takes_its_ast_as_given():
    # The worst mistakes solved another model (4 and 9 where 3 was meant):
    # refused at the JSON entry points, the generator itself keeps its ways.
    for case, value in (("sum filter under 'filter'", 4), ("loop name twice in a sum", 9)):
        doc = MISTAKES[case][0]
        out = quiet(run_program, SciPyCSCCodeGenerator(copy.deepcopy(doc), {}).generate_code())
        assert out["objective_value"] == value


def test_an_unknown_solver_is_refused_naming_the_solvers():
    model = EXAMPLES_DIR / "lp2" / "model.json"
    with pytest.raises(ValueError) as info:
        tanvex.solve(str(model), solver="cplex")
    assert "Unknown solver 'cplex'" in str(info.value) and "'scipy'" in str(info.value)
    assert "'gurobi'" in str(info.value) and "'highs'" in str(info.value)
    for known in ("scipy", " HiGHS ", "SciPy", None):
        assert quiet(tanvex.solve, str(model), solver=known)["objective_value"] == 36
    with pytest.raises(tanvex.FrontEndUnavailableError):
        tanvex.solve(str(model), solver="gurobi")


# --- every valid document passes unchanged ---------------------------------------

def corpus():
    """Models the suite solves: the examples, the golden models, the
    documentation's examples, and a fixed draw of the random linear and
    logical models."""
    sys.path.insert(0, str(ROOT / "tests"))
    import golden_models
    from hypothesis import HealthCheck, given, settings, strategies as st
    import linear_models
    import logic_models

    out = []
    for folder in sorted(p for p in EXAMPLES_DIR.iterdir() if (p / "model.json").exists()):
        out.append((f"examples/{folder.name}", json.loads((folder / "model.json").read_text(encoding="utf-8"))))
    for key, make in golden_models.MODELS.items():
        program = ROOT / "tests" / "golden" / f"{key}.program"
        if program.read_text(encoding="utf-8").startswith("error:"):
            continue  # a model the generator refuses
        out.append((f"golden {key}", make()[0]))
    for i, (doc, _) in enumerate(EXAMPLES):
        out.append((f"shape example {i}", doc))
    drawn = []

    @settings(max_examples=60, derandomize=True, database=None, deadline=None,
              suppress_health_check=list(HealthCheck))
    @given(st.one_of(linear_models.linear_models(), logic_models.logic_models()))
    def draw(model):
        drawn.append(model)

    draw()
    for i, m in enumerate(drawn):
        out.append((f"random {i}", m.ast))
    return out


def generated_fuzz_models():
    """The fuzzed stream's well-formed models that the generator takes."""
    import fuzz_models
    from hypothesis import HealthCheck, given, settings

    taken = []

    @settings(max_examples=40, derandomize=True, database=None, deadline=None,
              suppress_health_check=list(HealthCheck))
    @given(fuzz_models.well_formed())
    def draw(model):
        ast, data = model
        try:
            quiet(SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data)).generate_code)
        except (SemanticError, NotImplementedError):
            return  # refused by the generator itself
        taken.append(ast)

    draw()
    return taken


def test_every_model_the_suite_solves_passes_the_check_unchanged():
    models = corpus() + [(f"fuzz {i}", ast) for i, ast in enumerate(generated_fuzz_models())]
    assert len(models) > 100
    for label, ast in models:
        before = copy.deepcopy(ast)
        check_model(ast)
        assert ast == before, label


@pytest.mark.parametrize("index", range(len(EXAMPLES)))
def test_each_documented_example_passes_the_check_and_solves_to_its_optimum(index):
    doc, optimum = EXAMPLES[index]
    text = model_json.dumps(doc)
    model = model_json.loads(text)
    data = model.pop("data", {})
    out = quiet(run_program, SciPyCSCCodeGenerator(model, data).generate_code())
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(optimum)


def test_every_node_type_has_an_example_and_the_documents_list_them_all():
    sys.path.insert(0, str(ROOT / "scripts"))
    from node_tables import markdown_table, with_table

    assert set(EXAMPLE_NODES) == set(NODE_TYPES)
    table = markdown_table()
    for doc in (GRAMMAR, README):
        text = doc.read_text(encoding="utf-8")
        assert with_table(text) == text, f"{doc.name}: write it anew with python scripts/node_tables.py"
    for t, shape in NODE_TYPES.items():
        row = next(line for line in table.splitlines() if line.startswith(f"| `{t}`:"))
        for entry in [*shape["needs"], *shape["takes"]]:
            assert f"`{entry}`" in row, (t, entry)


def test_the_readme_gives_each_tools_arguments():
    import inspect

    import tanvex.musebridge as mb
    import tanvex.solvebridge as sb

    readme = " ".join(README.read_text(encoding="utf-8").split())
    tools = {sb: ["read_tanvex_grammar_tool", "solve_files_tool", "export_py_files_tool", "solve_strings_tool",
                  "export_py_strings_tool"],
             mb: ["list_providers_tool", "list_models_tool", "list_methods_tool", "generate_tool", "ask_tool",
                  "insight_tool"]}
    for module, names in tools.items():
        for tool in names:
            params = inspect.signature(getattr(module, tool)).parameters.values()
            shown = ", ".join(p.name if p.default is inspect.Parameter.empty else f"{p.name}={json.dumps(p.default)}"
                              for p in params).replace("=null", "=None")
            assert f"`{tool}({shown})`" in readme, (tool, shown)


# --- the runner and the solve tools show the message ------------------------------

def runner():
    spec = importlib.util.spec_from_file_location("example_runner", EXAMPLES_DIR / "solve.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("case", ["sum filter under 'filter'", "node type variable", "objective given as a list",
                                  "dvar_indexed without dimensions"])
def test_the_runner_prints_the_message_never_a_traceback(case, tmp_path, capsys):
    doc, words, path = MISTAKES[case]
    assert runner().main([str(write(tmp_path, doc))]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith(f"error: Model document at {path}: ") and "Traceback" not in err
    assert all(w in err for w in words)


def test_the_runner_prints_the_warnings_and_at_most_50_values(tmp_path, capsys):
    # A fixed charge x > 0 => y == 1 over an unbounded x rests on an assumed bound.
    x, y = name("x"), name("y")
    doc = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float+"},
                            {"type": "dvar", "name": "y", "var_type": "boolean"},
                            {"type": "dvar_indexed", "name": "z", "var_type": "float+",
                             "dimensions": [{"type": "range_index", "start": num(1), "end": num(60)}]}],
           "objective": {"type": "minimize", "expression": {
               "type": "binop", "op": "-", "left": {"type": "binop", "op": "*", "left": num(5), "right": y},
               "right": {"type": "binop", "op": "+", "left": x,
                         "right": {"type": "sum", "iterators": [loop("i", 1, 60)],
                                   "expression": {"type": "indexed_name", "name": "z", "dimensions": [ix("i")]}}}}},
           "constraints": [{"type": "implication_constraint",
                            "antecedent": {"type": "constraint", "op": ">", "left": x, "right": num(0)},
                            "consequent": {"type": "constraint", "op": "==", "left": y, "right": num(1)}},
                           {"type": "forall_constraint", "iterators": [loop("i", 1, 60)],
                            "constraint": {"type": "constraint", "op": "<=",
                                           "left": {"type": "indexed_name", "name": "z", "dimensions": [ix("i")]},
                                           "right": num(1)}}]}
    model = write(tmp_path, doc)
    assert runner().main([str(model)]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "status: OPTIMAL"
    assert out[1].startswith("warning: ") and "x" in out[1]
    values = [line for line in out if line.startswith("  ") and " = " in line]
    assert len(values) == 50 and out[-1] == "  ... and 12 more nonzero values"
    # tanvex.solve prints no more either.
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        result = tanvex.solve(str(model))
    printed = buffer.getvalue().splitlines()
    assert len(result["solution"]) == 62 and result["warnings"]
    assert len([line for line in printed if ": " in line and line.split(": ")[0] in result["solution"]]) == 50
    assert "... and 12 more nonzero values" in printed
    assert printed[-1].startswith("warning: ")


def test_a_status_without_a_message_says_so(tmp_path, capsys, monkeypatch):
    main = runner().main
    monkeypatch.setattr(tanvex, "solve", lambda *a, **k: {"status": "ERROR", "message": None,
                                                          "objective_value": None})
    assert main([str(EXAMPLES_DIR / "lp2")]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["status: ERROR", "the solver gave no message"]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("document_server")
    session = ServerSession(["-m", "tanvex.tanvex_mcp"], tmp, tmp / "stderr.log")
    yield session
    session.close()


def test_both_solve_tools_answer_a_mistake_with_its_message(server, tmp_path):
    doc, words, path = MISTAKES["sum filter under 'filter'"]
    model = write(tmp_path, doc)
    for tool, args in (("solve_files_tool", {"model_path": str(model)}),
                       ("solve_strings_tool", {"model_text": json.dumps(doc)}),
                       ("export_py_strings_tool", {"model_text": json.dumps(doc)})):
        result = server.call_tool(tool, args)
        assert result.isError, tool
        text = result.content[0].text
        assert f"Model document at {path}: " in text and all(w in text for w in words), text
    # A mistake of meaning, refused by the generator.
    doc, words = MEANING_MISTAKES["a decision variable in minl"]
    result = server.call_tool("solve_strings_tool", {"model_text": model_json.dumps(doc)})
    assert result.isError and all(w in result.content[0].text for w in words), result.content[0].text
    # A key given twice, in the model text and in the data text.
    for case in ("two 'op' keys in one node", "a capacity given twice in the data text"):
        text, data_text, words, path = TEXT_MISTAKES[case]
        result = server.call_tool("solve_strings_tool", {"model_text": text, "data_text": data_text})
        assert result.isError and all(w in result.content[0].text for w in words), result.content[0].text


# --- what the check costs ---------------------------------------------------------

def written_out_sum(n):
    """minimise x[1] + x[2] + ... + x[n], a left-nested sum written out."""
    expr = {"type": "indexed_name", "name": "x", "dimensions": [{"type": "number_literal_index", "value": 1}]}
    for i in range(2, n + 1):
        expr = {"type": "binop", "op": "+", "left": expr,
                "right": {"type": "indexed_name", "name": "x", "dimensions": [{"type": "number_literal_index",
                                                                              "value": i}]}}
    return {"declarations": [{"type": "dvar_indexed", "name": "x", "var_type": "float+",
                              "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]}],
            "objective": {"type": "minimize", "expression": expr}, "constraints": []}


def test_a_document_nested_deeper_than_json_reads_is_named(tmp_path, capsys):
    model = tmp_path / "model.json"
    nested = '{"declarations": [], "constraints": [], "objective": ' + "[" * 100_000 + "]" * 100_000 + "}"
    model.write_text(nested, encoding="utf-8")
    with pytest.raises(ModelDocumentError) as info:
        tanvex.solve(str(model))
    assert "nests deeper than the JSON reader can read" in str(info.value)
    assert runner().main([str(model)]) == 2
    assert "Traceback" not in capsys.readouterr().err


def test_a_written_out_sum_of_100000_terms_is_checked_without_recursion():
    doc = written_out_sum(100_000)
    start = time.perf_counter()
    check_model(doc)
    assert time.perf_counter() - start < 5
    # A fault deep down is found and placed.
    node = doc["objective"]["expression"]
    for _ in range(3):
        node = node["left"]
    node["right"]["dimensions"][0]["value"] = None
    with pytest.raises(ModelDocumentError) as info:
        check_model(doc)
    assert info.value.path == "objective.expression.left.left.left.right.dimensions[0].value"


def test_the_native_walk_and_the_python_walk_agree():
    from tanvex import _model_shape as shape

    cases = [doc for doc, _, _ in MISTAKES.values()] + [doc for _, doc in corpus()[:40]]
    for doc in cases:
        doc = json.loads(json.dumps(doc, default=list))
        try:
            roots = shape._roots(doc)
        except shape._Fault:
            continue
        try:
            shape._walk_python(roots)
            python_fault = False
        except shape._Fault:
            python_fault = True
        found = shape._native_walk()(roots, shape._NATIVE_PLAN, shape.MAX_NODE_DEPTH)
        assert (found is not None) == python_fault, doc
        if found is not None:
            with pytest.raises(shape._Fault):  # the node found holds the fault
                shape._check_node(*found, lambda item: None)


def test_a_disagreement_of_the_two_walks_is_an_error_never_a_document_let_through(monkeypatch):
    from tanvex import _model_shape as shape

    doc = lp2()
    node = doc["constraints"][1]["left"]
    # A native walk that refuses a node the table takes.
    monkeypatch.setattr(shape, "_native_walk", lambda: lambda roots, plan, max_depth: (node, shape._BITS[shape.EXPRESSION], False))
    with pytest.raises(RuntimeError) as info:
        check_model(doc)
    message = str(info.value)
    assert "check of the model document is at fault" in message and "constraints[1].left" in message
    assert not isinstance(info.value, ModelDocumentError)


def test_shared_nodes_and_cycles_are_walked_once():
    # 2^80 paths through shared nodes, and a node that holds itself: the
    # check ends at once (the generator refuses both on its own).
    node = {"type": "name", "value": "x"}
    for _ in range(80):
        node = {"type": "binop", "op": "+", "left": node, "right": node}
    doc = {"declarations": [{"type": "dvar", "name": "x"}], "constraints": [],
           "objective": {"type": "minimize", "expression": node}}
    check_model(doc)
    loop = {"type": "parenthesized_expression"}
    loop["expression"] = loop
    doc["objective"]["expression"] = loop
    check_model(doc)
    loop["expression"] = {"type": "uminus", "value": loop, "sign": 1}
    with pytest.raises(ModelDocumentError) as info:
        check_model(doc)
    assert info.value.path == "objective.expression.expression.sign"


# --- depth -----------------------------------------------------------------------

DEPTHS = r'''
import json, sys
from tanvex import ModelDocumentError, model_json
from tanvex._model_shape import MAX_NODE_DEPTH, check_model
from tanvex._parsed_models import parsed_model, compile_model, run_program

def num(v):
    return {"type": "number", "value": v}

X = {"type": "name", "value": "x"}

def nest(kind, n):
    """x inside n nodes of one kind."""
    e = X
    for _ in range(n):
        e = {"right": {"type": "binop", "op": "+", "left": num(1), "right": e},
             "left": {"type": "binop", "op": "+", "left": e, "right": num(1)},
             "paren": {"type": "parenthesized_expression", "expression": e},
             "uminus": {"type": "uminus", "value": e},
             "sum": {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier",
                     "start": num(1), "end": num(1)}}], "expression": e}}[kind]
    return e

def text(kind, n):
    # maximize x; x <= 3; (x in n nodes) <= 10000
    doc = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float+"}],
           "objective": {"type": "maximize", "expression": X},
           "constraints": [{"type": "constraint", "op": "<=", "left": X, "right": num(3)},
                           {"type": "constraint", "op": "<=", "left": nest(kind, n), "right": num(10000)}]}
    return json.dumps(doc)

sys.setrecursionlimit(1000)
out = {}
# The constraint node and x make two more levels; a sum's range and its
# bound, two more than its expression.
for kind in ["right", "paren", "uminus", "sum", "left"]:
    below = 3 if kind == "sum" else 2
    for n in [MAX_NODE_DEPTH - below, MAX_NODE_DEPTH - below + 1, 5000, 9000]:
        try:
            model = parsed_model(text(kind, n))
            result = run_program(compile_model(model, {}))
            out[f"{kind} {n}"] = (result["status"], result["objective_value"])
        except ModelDocumentError as e:
            out[f"{kind} {n}"] = str(e)
        except RecursionError:
            out[f"{kind} {n}"] = "RecursionError"
# Deeper than JSON's reader reads.
deeper = '{"declarations": [], "constraints": [], "objective": ' + "[" * 50_000 + "]" * 50_000 + "}"
for read in (model_json.loads, parsed_model):
    try:
        read(deeper)
        out[read.__name__] = "read"
    except ModelDocumentError as e:
        out[read.__name__] = str(e)
print("RESULT", repr(out))
'''


def test_a_document_nested_past_the_generators_depth_is_refused_by_the_check():
    """Every node kind nested up to the stated depth generates and solves;
    deeper is refused by the document check with a message naming the
    limit (not a bare RecursionError during generation); a chain of '+'
    nested on its left is read at any length; a text deeper than JSON's
    reader reads gets the runner's message from model_json.loads too."""
    from isolated import run_python
    from tanvex._model_shape import MAX_NODE_DEPTH, TOO_DEEP
    from tanvex.model_json import TOO_DEEP_FOR_JSON

    out = eval(run_python(DEPTHS, timeout=600).rsplit("RESULT ", 1)[1])
    refusal = f"Model document at constraints[1]: {TOO_DEEP}"
    assert "2,000 levels" in refusal and MAX_NODE_DEPTH == 2000
    for kind in ["right", "paren", "uminus", "sum"]:
        # right: x + 1 * n <= 10000 and x <= 3; paren, uminus (an even count
        # of signs), sum: x <= 10000 and x <= 3.
        below = 3 if kind == "sum" else 2
        # The sanitizer's larger stack frames leave room for fewer levels:
        # there the generator's guard may stop first, with a RecursionError.
        assert out[f"{kind} {MAX_NODE_DEPTH - below}"] in (
            [("OPTIMAL", 3.0), "RecursionError"] if os.environ.get("TANVEX_SANITIZED") else [("OPTIMAL", 3.0)]), kind
        for n in [MAX_NODE_DEPTH - below + 1, 5000, 9000]:
            assert out[f"{kind} {n}"] == refusal, (kind, n)
    for n in [MAX_NODE_DEPTH - 2, MAX_NODE_DEPTH - 1, 5000, 9000]:
        assert out[f"left {n}"] == ("OPTIMAL", 3.0), n
    assert out["loads"] == out["parsed_model"] == TOO_DEEP_FOR_JSON


def test_the_depth_check_is_the_same_walked_natively_or_in_python(monkeypatch):
    import tanvex._model_shape as shape

    def doc(n, op="*"):
        e = name("x")
        for _ in range(n):
            e = {"type": "binop", "op": op, "left": e, "right": num(1)}
        return {"declarations": [{"type": "dvar", "name": "x", "var_type": "float+"}],
                "objective": {"type": "minimize", "expression": e}, "constraints": []}

    def outcome(d):
        try:
            check_model(d)
            return "ok"
        except ModelDocumentError as e:
            return str(e)

    cases = [doc(1998), doc(1999), doc(3000), doc(3000, "-"), doc(3000, "+")]
    native = [outcome(d) for d in cases]
    monkeypatch.setattr(shape, "_native_walk", lambda: None)
    assert [outcome(d) for d in cases] == native
    too_deep = f"Model document at objective: {shape.TOO_DEEP}"
    assert native == ["ok", too_deep, too_deep, "ok", "ok"]
