"""An array over a set of tuples reads the same values in every shape the
examples' README lists: a {"$items": [[key, value], ...]} dictionary, a
list in the set's order (its length checked against the set), and
[key, value] pairs.  A small transport over arcs given as tuples is solved
from JSON files with each shape; its optimum is worked out by hand."""

import json

import pytest

import tanvex
from tanvex.semantic_error import SemanticError

# Arcs (source, sink), listed out of their sorted order, with cost and
# capacity: (2,1): 3, cap 5; (1,1): 1, cap 1; (2,2): 2, cap 2; (1,2): 4, cap 5.
ARCS = [[2, 1], [1, 1], [2, 2], [1, 2]]
COST = [3, 1, 2, 4]
CAP = [5, 1, 2, 5]
# Supply 3 at each source, demand 2 at sink 1 and 3 at sink 2.  Sink 1 takes
# 1 on (1,1) (its capacity) and 1 on (2,1): 1 + 3; sink 2 takes 2 on (2,2)
# and 1 on (1,2): 4 + 4; source 2 ships its whole 3.  Optimum 12.  Costs
# read in the arcs' sorted order would give (1,1) cost 3 and the optimum 13.
OPTIMUM = 12.0


def tup(arc):
    return {"$tuple": arc}


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def at(n, index):
    return {"type": "indexed_name", "name": n, "dimensions": [{"type": "name_reference_index", "name": index}]}


def over(var, set_name):
    return {"iterator": var, "range": {"type": "named_set", "name": set_name}}


def per(kind, n, set_name, **extra):
    return {"type": kind, "name": n, "dimensions": [{"type": "named_set_dimension", "name": set_name}], **extra}


def arcs_sum(field, loop_var):
    keep = {"type": "binop", "op": "==", "left": {"type": "field_access", "base": name("a"), "field": field},
            "right": name(loop_var), "sem_type": "boolean"}
    return {"type": "sum", "iterators": [over("a", "Arcs")], "expression": at("flow", "a"), "index_constraint": keep}


MODEL = {
    "declarations": [
        {"type": "tuple_type", "name": "Arc", "fields": [{"name": "src"}, {"name": "dst"}]},
        {"type": "typed_set", "name": "Sources"}, {"type": "typed_set", "name": "Sinks"},
        {"type": "set_of_tuples", "name": "Arcs", "tuple_type": "Arc"},
        per("parameter_external_indexed", "cost", "Arcs"), per("parameter_external_indexed", "cap", "Arcs"),
        per("parameter_external_indexed", "supply", "Sources"), per("parameter_external_indexed", "demand", "Sinks"),
        per("dvar_indexed", "flow", "Arcs", var_type="float+")],
    "objective": {"type": "minimize", "expression": {
        "type": "sum", "iterators": [over("a", "Arcs")],
        "expression": {"type": "binop", "op": "*", "left": at("cost", "a"), "right": at("flow", "a")}}},
    "constraints": [
        {"type": "forall_constraint", "iterators": [over("a", "Arcs")],
         "constraint": {"type": "constraint", "op": "<=", "left": at("flow", "a"), "right": at("cap", "a")}},
        {"type": "forall_constraint", "iterators": [over("s", "Sources")],
         "constraint": {"type": "constraint", "op": "<=", "left": arcs_sum("src", "s"), "right": at("supply", "s")}},
        {"type": "forall_constraint", "iterators": [over("t", "Sinks")],
         "constraint": {"type": "constraint", "op": ">=", "left": arcs_sum("dst", "t"), "right": at("demand", "t")}},
    ],
}

SHAPES = {
    "items": lambda values: {"$items": [[tup(a), v] for a, v in zip(ARCS, values)]},
    "list": lambda values: list(values),
    "pairs": lambda values: [[tup(a), v] for a, v in zip(ARCS, values)],
    "pairs, keys as lists": lambda values: [[a, v] for a, v in zip(ARCS, values)],
    "pairs out of order": lambda values: [[tup(a), v] for a, v in reversed(list(zip(ARCS, values)))],
}
# The arcs in the data (as tuples or as lists), or declared in the model.
SETS = {"tuples": [tup(a) for a in ARCS], "lists": ARCS, "declared": None}


def solve(tmp_path, data):
    model = MODEL
    if data.get("Arcs", ()) is None:
        del data["Arcs"]
        decls = [dict(d, value=[{"elements": a} for a in ARCS]) if d["name"] == "Arcs" else d
                 for d in MODEL["declarations"]]
        model = {**MODEL, "declarations": decls}
    model_file, data_file = tmp_path / "model.json", tmp_path / "data.json"
    model_file.write_text(json.dumps(model))
    data_file.write_text(json.dumps({"Sources": [1, 2], "Sinks": [1, 2], "supply": [3, 3], "demand": [2, 3],
                                     **data}))
    return tanvex.solve(model_file, data_file)


@pytest.mark.parametrize("arcs", SETS)
@pytest.mark.parametrize("cap_shape", SHAPES)
@pytest.mark.parametrize("cost_shape", SHAPES)
def test_every_shape_gives_the_same_optimum(tmp_path, cost_shape, cap_shape, arcs):
    result = solve(tmp_path, {"Arcs": SETS[arcs], "cost": SHAPES[cost_shape](COST), "cap": SHAPES[cap_shape](CAP)})
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(OPTIMUM)


@pytest.mark.parametrize("arcs", SETS)
@pytest.mark.parametrize("cost", [COST[:3], COST + [7], []])
def test_a_list_of_another_length_is_refused(tmp_path, cost, arcs):
    with pytest.raises(SemanticError, match=f"^Parameter 'cost' has {len(cost)} items but declared set 'Arcs' "
                                            "has 4 elements.$"):
        solve(tmp_path, {"Arcs": SETS[arcs], "cost": cost, "cap": CAP})
