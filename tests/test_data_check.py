"""The data (and the values a model writes) checked against the declarations
before anything is generated.

One table of mistakes, each a small model and its data with the words its
message must hold, run at the entry points a user meets: ``tanvex.solve`` on
files, ``OPLCompiler().compile_model`` on texts, and the solve server's
``solve_strings_tool`` through the real server.  Beside it, valid models of
each data shape solving to their optima, worked out by hand.
"""

import contextlib
import io
import json
import math

import pytest

import tanvex
from tanvex import ModelDataError, ModelDocumentError, SemanticError, model_json
from tanvex.tanvex_core import OPLCompiler

from mcp_session import ServerSession
from opl_nodes import binop, con, ix, name, nli, num


def doc(declarations, objective, constraints=(), sense="minimize"):
    return {"declarations": declarations, "objective": {"type": sense, "expression": objective},
            "constraints": list(constraints)}


def loop(var, rng):
    return {"iterator": var, "range": rng}


def named(n):
    return {"type": "named_range", "name": n}


def span(lo, hi):
    return {"type": "range_specifier", "start": lo, "end": hi}


def x(*indices):
    return {"type": "indexed_name", "name": "x", "dimensions": list(indices)}


def p(pname, *indices):
    return {"type": "indexed_name", "name": pname, "dimensions": list(indices)}


def total(iterators, term, flt=None):
    node = {"type": "sum", "iterators": iterators, "expression": term}
    if flt is not None:
        node["index_constraint"] = flt
    return node


def forall(iterators, constraint, flt=None):
    node = {"type": "forall_constraint", "iterators": iterators, "constraint": constraint}
    if flt is not None:
        node["index_constraint"] = flt
    return node


def dvar(n, *dims, var_type="float+"):
    if not dims:
        return {"type": "dvar", "name": n, "var_type": var_type}
    return {"type": "dvar_indexed", "name": n, "var_type": var_type, "dimensions": list(dims)}


def ext(n, *dims):
    if not dims:
        return {"type": "parameter_external", "name": n}
    return {"type": "parameter_external_indexed", "name": n, "dimensions": list(dims)}


def rng(n, lo, hi):
    return {"type": "range_declaration_inline", "name": n, "start": lo, "end": hi}


def set_dim(n):
    return {"type": "named_set_dimension", "name": n}


def range_dim(n):
    return {"type": "named_range_dimension", "name": n}


def external_set(n, **extra):
    return {"type": "typed_set_external", "name": n, **extra}


def weights(n, w):
    """maximise sum(i in I) w[i] * x[i], x[i] <= 1, I = 1..n: the sum of the positive w."""
    model = doc([ext("n"), rng("I", num(1), name("n")), ext("w", range_dim("I")), dvar("x", range_dim("I"))],
                total([loop("i", named("I"))], binop("*", p("w", ix("i")), x(ix("i")))),
                [forall([loop("i", named("I"))], con("<=", x(ix("i")), num(1)))], sense="maximize")
    return model, {"n": n, "w": w}


def grid(n, q):
    """maximise sum(i, j in I) q[i][j] * x[i][j], x <= 1, I = 1..n."""
    model = doc([ext("n"), rng("I", num(1), name("n")), ext("q", range_dim("I"), range_dim("I")),
                 dvar("x", range_dim("I"), range_dim("I"))],
                total([loop("i", named("I")), loop("j", named("I"))],
                      binop("*", p("q", ix("i"), ix("j")), x(ix("i"), ix("j")))),
                [forall([loop("i", named("I")), loop("j", named("I"))], con("<=", x(ix("i"), ix("j")), num(1)))],
                sense="maximize")
    return model, {"n": n, "q": q}


def over_set(elements, cost, set_extra=None):
    """minimise sum(f in Foods) cost[f] * x[f], x[f] >= 1."""
    model = doc([external_set("Foods", **(set_extra or {})), ext("cost", set_dim("Foods")),
                 dvar("x", set_dim("Foods"))],
                total([loop("f", named("Foods"))], binop("*", p("cost", ix("f")), x(ix("f")))),
                [forall([loop("f", named("Foods"))], con(">=", x(ix("f")), num(1)))])
    data = {"cost": cost}
    if elements is not None:
        data["Foods"] = elements
    return model, data


ARC = {"type": "tuple_type", "name": "Arc",
       "fields": [{"name": "src", "type": "string"}, {"name": "dst", "type": "string"}, {"name": "cap", "type": "int"}]}


def arcs(elements, tuple_type="Arc", arc=ARC):
    """maximise sum(a in Arcs) a.cap * y[a], y <= 1: the sum of the caps."""
    field = {"type": "field_access", "base": {"type": "name_reference_index", "name": "a"}, "field": "cap"}
    y = {"type": "indexed_name", "name": "y", "dimensions": [ix("a")]}
    model = doc([arc, {"type": "set_of_tuples", "name": "Arcs", "tuple_type": tuple_type},
                 dvar("y", set_dim("Arcs"))],
                total([loop("a", named("Arcs"))], binop("*", field, y)),
                [forall([loop("a", named("Arcs"))], con("<=", y, num(1)))], sense="maximize")
    return model, {"Arcs": elements}


def simple(decls, objective, constraints, data, sense="maximize"):
    return doc(decls, objective, constraints, sense), data


def capped(cap_value, extra_decls=(), sense="maximize"):
    """maximise z, z <= cap."""
    return doc([dvar("z"), *extra_decls], name("z"), [con("<=", name("z"), cap_value)], sense)


def edit(build, f):
    model, data = build
    f(model, data)
    return model, data


def tup(*items):
    return {"$tuple": list(items)}


# name -> (model, data written as JSON text, words the message holds)
MISTAKES = {
    # A set given an object.
    "set given an object": (over_set({"element": ["a", "b"]}, [1, 2]),
                            ["set 'Foods' is given an object", "'element'", '{"elements": [...]}']),
    "set given $items": (over_set({"$items": [["a", 1]]}, [1]), ["set 'Foods' is given an object"]),
    # true/false where a number is meant.
    "true as a single value": ((capped(name("cap"), [ext("cap")]), {"cap": True}),
                               ["Data at cap", "parameter 'cap'", "true", "write 1 or 0"]),
    "false in an array": (weights(3, [3, False, 2]),
                          ["Data at w[2]", "parameter 'w'", "false"]),
    # Range bounds and data longer than its range.
    "range bound not whole": (weights(4.5, [1, 2, 3, 4]),
                              ["range 'I'", "4.5", "'n'", "whole numbers"]),
    "range bound in the model not whole": (edit(weights(2, [1, 2]), lambda m, d: m["declarations"][1].update(
        end=num(2.5))), ["Model document at declarations[1].end", "range 'I' is 2.5", "whole numbers"]),
    "loop bound not whole": ((doc([ext("n"), dvar("x", {"type": "range_index", "start": num(1), "end": num(5)})],
                                  total([loop("i", span(num(1), name("n")))], x(ix("i"))),
                                  [forall([loop("i", span(num(1), num(5)))], con("<=", x(ix("i")), num(1)))],
                                  "maximize"), {"n": 4.5}),
                             ["Data at n", "the end of a loop's range is 4.5", "whole numbers"]),
    "loop bound in the model not whole": (
        (doc([dvar("x", {"type": "range_index", "start": num(1), "end": num(5)})],
             total([loop("i", span(num(1), num(4.5)))], x(ix("i"))),
             [forall([loop("i", span(num(1), num(5)))], con("<=", x(ix("i")), num(1)))], "maximize"), {}),
        ["Model document at objective.expression.iterators[0].range.end.value", "4.5", "whole numbers"]),
    "4 x 4 data over 1..3": (grid(3, [[1] * 4] * 4), ["parameter 'q'", "4", "range 'I' = 1..3"]),
    "rows too long over 1..3": (grid(3, [[1] * 4] * 3), ["parameter 'q'", "row 1 has 4 values, expected 3"]),
    "short rows over a range": (grid(3, [[1, 1, 1], [1, 1], [1, 1, 1]]),
                                ["Data at q[2]", "row 2 has 2 values, expected 3", "range 'I' = 1..3"]),
    "4 x 4 data over an empty range": (grid(-3, [[1] * 4] * 4), ["parameter 'q'", "range 'I' = 1..-3", "empty",
                                                                 "start is after its end"]),
    # Values that are not finite.
    "NaN in the data": (weights(3, [1, float("nan"), 3]),
                        ["Data at w[2]", "nan", "finite"]),
    "Infinity as a capacity": ((capped(name("cap"), [ext("cap")]), {"cap": float("inf")}),
                               ["Data at cap", "inf", "finite"]),
    "1e400 in a number node": ((capped(num(float("inf"))), {}), ["constraints[0].right.value", "finite"]),
    # The objective is a number.
    "comparison as the objective": ((doc([dvar("z")], con("<=", name("z"), num(3)), sense="maximize"), {}),
                                    ["objective.expression", "the objective is a number", "truth value"]),
    "and as the objective": ((doc([dvar("z")], {"type": "and", "left": con("<=", name("z"), num(3)),
                                                "right": con(">=", name("z"), num(1))}), {}),
                             ["objective.expression", "a number to minimize"]),
    # A name given in the model and in the data.
    "inline parameter also in the data": ((capped(name("cap"), [{"type": "parameter_inline", "name": "cap",
                                                                 "value": 10}]), {"cap": 20}),
                                          ["'cap' has its value both in the model", "and in the data"]),
    "external set with a value also in the data": (over_set(["a"], [1], {"value": ["b"]}),
                                                   ["'Foods' has its value both in the model", "in the data"]),
    # Tuple data.
    "record with an extra item": (arcs([tup("a", "b", 3, 9)]), ["set 'Arcs'", "3 fields", "4 items"]),
    "record with a missing item": (arcs([tup("a", "b")]), ["set 'Arcs'", "3 fields", "2 items"]),
    "2.5 in an int field": (arcs([tup("a", "b", 2.5)]), ["Data at Arcs[1].cap", "field 'cap'", "2.5",
                                                         "a whole number"]),
    "text spelling a number in a numeric field": (arcs([tup("a", "b", "4")]),
                                                  ["Data at Arcs[1].cap", "'4'", "without quotes"]),
    "null field": (arcs([tup("a", None, 4)]), ["Data at Arcs[1].dst", "field 'dst'", "null"]),
    "int set given texts": (over_set(["a", "b"], [1, 2], {"element_type": "int"}),
                            ["Data at Foods[1]", "element type 'int'", "'a'"]),
    # Data for a decision variable.
    "data for a variable": ((capped(num(3)), {"z": 5}), ["Data at z", "'z' is a decision variable"]),
    # Filters are comparisons.
    "number as a filter": ((doc([dvar("x", {"type": "range_index", "start": num(1), "end": num(3)})],
                                total([loop("i", span(num(1), num(3)))], x(ix("i")), num(1)),
                                [forall([loop("i", span(num(1), num(3)))], con("<=", x(ix("i")), num(1)))],
                                "maximize"), {}),
                           ["objective.expression.index_constraint", "a filter is a comparison", "the number 1"]),
    "parameter as a filter": ((doc([ext("k"), dvar("x", {"type": "range_index", "start": num(1), "end": num(3)})],
                                   name("k"),
                                   [forall([loop("i", span(num(1), num(3)))], con("<=", x(ix("i")), num(1)),
                                           name("k"))]), {"k": 0}),
                              ["constraints[0].index_constraint", "the name 'k'"]),
    # Tuple types.
    "undeclared tuple type": (arcs([tup("a", "b", 1)], tuple_type="Arcc"),
                              ["declarations[1].tuple_type", "'Arcc', which is not declared", "'Arc'"]),
    "field of an unknown type": (arcs([tup("a", "b", 1)], arc={**ARC, "fields": [{"name": "src", "type": "str"},
                                                                                  *ARC["fields"][1:]]}),
                                 ["declarations[0].fields[0].type", "unknown type 'str'", "'string'"]),
    "extra entry in a field": (arcs([tup("a", "b", 1)], arc={**ARC, "fields": [{"name": "src", "type": "string",
                                                                                "size": 3}, *ARC["fields"][1:]]}),
                               ["declarations[0].fields[0]", "not 'size'"]),
    # Bare exceptions before.
    "object as a set element": (over_set(["a", {"name": "b"}], [1, 2]),
                                ["Data at Foods[2]", "an element an object", "a number, a text or a tuple"]),
    "$tuple of a text": (over_set([{"$tuple": "energy"}], [1]),
                         ["Data at Foods[1]", '{"$tuple": [item, ...]}']),
    "inline value an object": ((capped(name("cap"), [{"type": "parameter_inline", "name": "cap",
                                                      "value": {"a": 1}}]), {}),
                               ["Model document at declarations[1].value", "parameter 'cap'", "a single value"]),
    # Messages that name what to fix.
    "text in arithmetic": ((capped(name("cap"), [ext("cap")]), {"cap": "15"}),
                           ["Data at cap", "parameter 'cap'", "used in arithmetic", "'15'"]),
    "tuple in arithmetic": (weights(3, [1, tup(1, 2), 3]),
                            ["Data at w[2]", "the tuple (1, 2)", "a number"]),
    "list where a value is expected": (weights(3, [1, [2], 3]),
                                       ["Data at w[2]", "parameter 'w'", "a single value"]),
    "single value indexed": (weights(3, 5),
                             ["Data at w", "indexed by range 'I' = 1..3", "not 5"]),
    "too many indices in the data": (grid(2, [[[1], [1]], [[1], [1]]]),
                                     ["Data at q[1][1]", "a single value"]),
    "too few indices in the data": (grid(2, [1, 2]), ["Data at q[1]", "a row over range 'I' = 1..2"]),
    "scalar parameter indexed": ((doc([ext("k"), dvar("x", {"type": "range_index", "start": num(1), "end": num(2)})],
                                      total([loop("i", span(num(1), num(2)))],
                                            binop("*", p("k", ix("i")), x(ix("i")))),
                                      [forall([loop("i", span(num(1), num(2)))], con("<=", x(ix("i")), num(1)))]),
                                  {"k": 4}),
                                 ["Data at k", "parameter 'k' is given a single value, 4", "the model indexes it"]),
    "array indexed with too many indices": (edit(weights(2, [1, 2]), lambda m, d: m["objective"]["expression"].update(
        expression=binop("*", p("w", ix("i"), ix("i")), x(ix("i"))))),
        ["objective.expression.expression.left.dimensions", "parameter 'w' has 1 index set (declarations[2])",
         "written here with 2 indices"]),
    "variable indexed with too few indices": (edit(grid(2, [[1, 2], [3, 4]]), lambda m, d: m["constraints"].append(
        con("<=", x(nli(1)), num(1)))),
        ["constraints[1].left.dimensions", "decision variable 'x' has 2 index sets", "with 1 index"]),
    "true in an array declared without index sets": (
        edit(over_set(["a", "b"], {"a": True, "b": 3.5}), lambda m, d: m["declarations"].__setitem__(1, ext("cost"))),
        ["Data at cost['a']", "true"]),
    "null set element": (over_set(["a", None], [1, 2]), ["Data at Foods[2]", "an element null"]),
    "set element twice": (over_set(["a", "b", "a"], [1, 2, 3]),
                          ["Data at Foods[3]", "the element 'a' twice", "give each element once"]),
    "range start after its end": (weights(-3, [1, 2, 3, 4]),
                                  ["parameter 'w' has 4 items", "range 'I' = 1..-3", "start is after its end"]),
}


def quiet(f, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return f(*args, **kwargs)


def texts(case):
    (model, data), words = MISTAKES[case]
    return model_json.dumps(model), model_json.dumps(data), words


def check_message(error, words):
    message = str(error)
    assert isinstance(error, SemanticError) and isinstance(error, ValueError), repr(error)
    assert isinstance(error, (ModelDataError, ModelDocumentError)), repr(error)
    assert message.startswith(("Data at ", "Model document at ")), message
    for w in words:
        assert w in message, (w, message)


@pytest.mark.parametrize("case", sorted(MISTAKES))
def test_each_mistake_is_named_at_the_file_and_text_entry_points(case, tmp_path):
    model_text, data_text, words = texts(case)
    (tmp_path / "model.json").write_text(model_text, encoding="utf-8")
    (tmp_path / "data.json").write_text(data_text, encoding="utf-8")
    for call in (lambda: quiet(tanvex.solve, str(tmp_path / "model.json"), str(tmp_path / "data.json")),
                 lambda: OPLCompiler().compile_model(model_text, data_text)):
        with pytest.raises(SemanticError) as info:
            call()
        check_message(info.value, words)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("data_check_server")
    session = ServerSession(["-m", "tanvex.tanvex_mcp"], tmp, tmp / "stderr.log")
    yield session
    session.close()


def test_the_solve_server_answers_each_mistake_with_its_message(server):
    for case in sorted(MISTAKES):
        model_text, data_text, words = texts(case)
        result = server.call_tool("solve_strings_tool", {"model_text": model_text, "data_text": data_text})
        assert result.isError, case
        text = result.content[0].text
        assert all(w in text for w in words), (case, text)


def test_model_json_loads_checks_the_data_a_document_carries():
    (model, data), words = MISTAKES["set element twice"]
    with pytest.raises(ModelDataError) as info:
        model_json.loads(model_json.dumps({**model, "data": data}))
    check_message(info.value, words)
    assert model_json.loads(model_json.dumps({**model, "data": data}), check=False)["data"] == data


# --- valid data of each shape, solved to their optima worked out by hand -------------

def solve_texts(model, data):
    _, program, _ = OPLCompiler().compile_model(model_json.dumps(model), model_json.dumps(data))
    from tanvex._parsed_models import run_program

    return quiet(run_program, program)


VALID = {
    # 1-D over a range: a list, an object with number keys as texts, pairs.
    "list over a range": (weights(3, [3, -1, 2]), 5),
    "object over a range": (weights(3, {"1": 3, "2": -1, "3": 2}), 5),
    "pairs over a range": (weights(3, [[1, 3], [2, -1], [3, 2]]), 5),
    "range bound a whole float": (weights(3.0, [3, -1, 2]), 5),
    # A parameter_external with index sets takes a list as its _indexed form does.
    "parameter_external with dimensions given a list": (
        edit(weights(3, [3, -1, 2]), lambda m, d: m["declarations"][2].update(type="parameter_external")), 5),
    # 2-D over ranges: rows, an object of rows, $items keyed by pairs.
    "rows over ranges": (grid(2, [[1, -2], [3, 4]]), 8),
    "object of rows": (grid(2, {"1": [1, -2], "2": {"1": 3, "2": 4}}), 8),
    "items keyed by pairs": (grid(2, {(1, 1): 1, (1, 2): -2, (2, 1): 3, (2, 2): 4}), 8),
    # 1-D over a set: a list, an object, alternating keys and values; a set as {"elements": [...]}.
    "list over a set": (over_set(["a", "b"], [2, 3.5]), 5.5),
    "object over a set": (over_set({"elements": ["a", "b"]}, {"a": 2, "b": 3.5}), 5.5),
    "keys and values alternating": (over_set(["a", "b"], ["a", 2, "b", 3.5]), 5.5),
    "int set": (over_set([1, 2], [2, 3.5], {"element_type": "int"}), 5.5),
    "set of numbers, keys written as text": (over_set([1, 2], {"1": 2, "2": 3.5}), 5.5),
    # An object for a parameter declared without its index sets, indexed by the model.
    "object for a parameter declared without index sets": (
        edit(over_set(["a", "b"], {"a": 2, "b": 3.5}), lambda m, d: m["declarations"].__setitem__(1, ext("cost"))),
        5.5),
    # An external set with an inline value and no data: its own elements.
    "external set with an inline value": (edit(over_set(None, [2, 3.5], {"value": ["a", "b"]}),
                                               lambda m, d: None), 5.5),
    # Tuples: $tuple elements, lists, records.
    "tuples": (arcs([tup("a", "b", 3), tup("b", "c", 4)]), 7),
    "tuples as lists": (arcs([["a", "b", 3], ["b", "c", 4]]), 7),
    "tuples as records": (arcs([{"src": "a", "dst": "b", "cap": 3}, {"src": "b", "dst": "c", "cap": 4}]), 7),
    "pairs as tuples over a set": (over_set(["a", "b"], [tup("a", 2), tup("b", 3.5)]), 5.5),
    "tuples whose data name their tuple type": (
        edit(arcs({"tuple_type": "Arc2", "elements": [tup(3, "a", "b"), tup(4, "b", "c")]}),
             lambda m, d: m["declarations"].insert(1, {"type": "tuple_type", "name": "Arc2", "fields": [
                 {"name": "cap", "type": "int"}, {"name": "src"}, {"name": "dst"}]})), 7),
    # What nothing uses needs no data and is not checked against it.
    "unused declarations with odd data": (
        edit(weights(3, [3, -1, 2]), lambda m, d: (m["declarations"].extend([
            {"type": "typed_set", "name": "T"}, ext("r", set_dim("T")), ext("q")]), d.update(T=3, q=[4], r=True))),
        5),
    # A set of tuples written in the model as tuple literal nodes.
    "tuple literals in the model": (
        edit(arcs([]), lambda m, d: (m["declarations"][1].update(value=[
            {"type": "tuple_literal", "elements": [{"type": "string_literal", "value": "a"}, "b", 3]},
            ["b", "c", {"type": "number", "value": 4}]]), d.clear())), 7),
    # A text parameter compared with an element, never in arithmetic.
    "text compared with an element": (
        simple([external_set("S"), ext("pick"), dvar("x", set_dim("S"))],
               total([loop("s", named("S"))], x(ix("s"))),
               [forall([loop("s", named("S"))], con("<=", x(ix("s")), num(1))),
                forall([loop("s", named("S"))], con("<=", x(ix("s")), num(0)),
                       binop("==", name("s"), name("pick"), sem_type="boolean"))],
               {"S": ["a", "b", "c"], "pick": "b"}), 2),
}


@pytest.mark.parametrize("case", sorted(VALID))
def test_valid_data_of_each_shape_solve_to_their_optima(case):
    (model, data), optimum = VALID[case]
    results = solve_texts(model, data)
    assert results["status"] == "OPTIMAL", results
    assert math.isclose(results["objective_value"], optimum, abs_tol=1e-6), results


def test_a_set_of_thousands_and_its_array_are_checked_in_bulk():
    import time

    n = 200_000
    model, data = over_set([f"f{i}" for i in range(n)], [float(i % 7) for i in range(n)])
    from tanvex._data_check import check_data

    t0 = time.perf_counter()
    check_data(model, data)
    assert time.perf_counter() - t0 < 1.0
    data["cost"][n // 2] = float("nan")
    with pytest.raises(ModelDataError, match=rf"Data at cost\['f{n // 2}'\]"):
        check_data(model, data)


def test_hostile_data_raise_a_semantic_error_or_nothing():
    """Random values (huge ranges, NaN, objects, tuples, nesting) for every
    name of the table's models: the check names a fault or passes, never
    anything else."""
    import random

    from tanvex._data_check import check_data, check_meaning

    rnd = random.Random(7)
    atoms = [0, 1, -3, 2.5, float("nan"), float("inf"), True, False, None, "a", "1", "", (1, 2), ("a", "b", 3),
             {}, [], {"elements": ["a"]}, {"$tuple": "x"}, {"a": 1}, {(1, 1): 2}, [1, 2], 10 ** 400, 10 ** 12]

    def value(depth=0):
        r = rnd.random()
        if depth > 3 or r < 0.4:
            return rnd.choice(atoms)
        if r < 0.7:
            return [value(depth + 1) for _ in range(rnd.randint(0, 5))]
        if r < 0.85:
            return {rnd.choice(["a", "b", "1", "2", "elements"]): value(depth + 1) for _ in range(rnd.randint(0, 3))}
        return tuple(value(depth + 1) for _ in range(rnd.randint(0, 3)))

    cases = [case for case, _ in MISTAKES.values()] + [case for case, _ in VALID.values()]
    for _ in range(3000):
        model, data = rnd.choice(cases)
        data = dict(data)
        for key in [*data, "n", "x"]:
            if rnd.random() < 0.5:
                data[key] = value()
        try:
            check_meaning(model)
            check_data(model, data)
        except SemanticError:
            pass


def test_every_form_of_a_comparison_is_a_filter():
    from tanvex._data_check import check_meaning

    i = name("i")
    for flt in (con("<=", i, num(2)), binop("!=", i, num(2), sem_type="boolean"),
                {"type": "and", "left": con("<=", i, num(2)), "right": con(">=", i, num(1))},
                {"type": "not", "value": con("==", i, num(2))}, {"type": "boolean_literal", "value": True},
                {"type": "parenthesized_expression", "expression": con("<", i, num(3))}):
        model = doc([dvar("x", {"type": "range_index", "start": num(1), "end": num(3)})],
                    total([loop("i", span(num(1), num(3)))], x(ix("i")), flt),
                    [forall([loop("i", span(num(1), num(3)))], con("<=", x(ix("i")), num(1)), flt)])
        check_meaning(model)


def test_a_range_given_in_the_data_bounds_the_rows_over_it():
    from tanvex._data_check import check_data

    model, data = grid(2, [[1, 2], [3, 4]])
    model["declarations"][1] = {"type": "range_declaration_external", "name": "I"}
    check_data(model, {**data, "I": {"type": "range_data", "start": 1, "end": 2}})
    with pytest.raises(ModelDataError, match=r"Data at q\[1\]: .*row 1 has 2 values, expected 3 "
                                             r"\(one per element of range 'I' = 1..3\)"):
        check_data(model, {**data, "I": {"type": "range_data", "start": 1, "end": 3}, "q": [[1, 2]] * 3})
    with pytest.raises(ModelDataError, match=r"Data at I.end: the end of range 'I' is 2.5"):
        check_data(model, {**data, "I": {"type": "range_data", "start": 1, "end": 2.5}})


def test_the_native_passes_of_the_check():
    from tanvex.sparseforge import _first_misfit, _nodes_of_types

    # The first item that is not a finite number (nor a text, where texts may stand).
    assert _first_misfit([1, 2.5, "a"], True) == -1 and _first_misfit([1, 2.5, "a"], False) == 2
    assert [_first_misfit([1, bad], True) for bad in (True, None, float("nan"), float("-inf"), (1,), [1])] == [1] * 6
    assert _first_misfit({"a": 1}, True) == -2
    # Tuples of a width.
    assert _first_misfit([(1, "a"), (2, "b")], True, 2) == -1 and _first_misfit([(1, "a"), (2,)], True, 2) == 1
    assert _first_misfit([(1, "a"), (2,)], True, -1) == -1 and _first_misfit([(1, None)], True, -1) == 0
    # Every node of the types asked for, each once: shared nodes and cycles too, and any depth.
    shared = {"type": "number", "value": 1}
    root = {"type": "binop", "left": shared, "right": shared, "list": []}
    root["list"].append(root)
    root["list"].append(root["list"])
    assert _nodes_of_types([root], {"number"}) == [shared]
    assert _nodes_of_types([root], {"binop", "number"}) == [root, shared]
    assert _nodes_of_types([root], {"binop", "number"}, True) == {"binop": [root], "number": [shared]}
    deep = {"type": "number", "value": 0}
    for _ in range(200_000):
        deep = {"type": "uminus", "value": deep}
    assert len(_nodes_of_types([deep], {"uminus"})) == 200_000


def test_documents_the_document_check_takes_are_checked_without_a_bare_exception():
    """Entries of the table's models and data replaced by odd values (a
    list or an object as a field's type, a node as a set element, NaN):
    what the document check takes, the data check names or passes."""
    import copy
    import random

    from tanvex._data_check import check_data, check_meaning
    from tanvex._model_shape import check_model

    rnd = random.Random(11)
    odd = [0, 2.5, True, None, "a", "Foods", "I", "Arc", [], {}, float("nan"), 10 ** 30, num(2.5), name("n"),
           set_dim("Foods"), [set_dim("Foods")], [{"name": "a", "type": "int"}], ["a", "b"]]

    def mutate(obj, depth=0):
        if isinstance(obj, (dict, list)) and obj:
            key = rnd.choice(list(obj)) if isinstance(obj, dict) else rnd.randrange(len(obj))
            if rnd.random() < 0.3 or depth > 6:
                obj[key] = copy.deepcopy(rnd.choice(odd))
            else:
                mutate(obj[key], depth + 1)

    cases = [case for case, _ in MISTAKES.values()] + [case for case, _ in VALID.values()]
    for _ in range(4000):
        model, data = copy.deepcopy(rnd.choice(cases))
        for _ in range(rnd.randint(1, 3)):
            mutate(model if rnd.random() < 0.7 else data)
        try:
            check_model(model)
        except ModelDocumentError:
            continue
        try:
            check_meaning(model)
            check_data(model, data)
        except SemanticError:
            pass
