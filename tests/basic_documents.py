"""The basic model as a tool call gives it: a JSON model document and a JSON
data document, its data written out entry by entry as by hand.

    for i, j in 1..n:  x[i,j] - y[i,j] >= low[i],  x[i,j] + y[i,j] >= 0
    minimise sum(i, j) cost[i][j] x[i,j] + y[i,j]          (x, y >= 0)

with low[i] = i - 1 and costs of 1 to 7.125 (no two rows alike): any y > 0
costs more than it saves, so x[i,j] = low[i], y = 0 is optimal, and the
optimum is sum(i, j) cost[i][j] (i - 1).  At n = 120 its program is some MB."""

import json


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def at(var, *indices):
    return {"type": "indexed_name", "name": var,
            "dimensions": [{"type": "name_reference_index", "name": i} for i in indices]}


def binop(op, left, right):
    return {"type": "binop", "op": op, "left": left, "right": right}


def basic_model():
    dims = [{"type": "named_range_dimension", "name": "I"}] * 2
    loops = [{"iterator": "i", "range": {"type": "named_range", "name": "I"}},
             {"iterator": "j", "range": {"type": "named_range", "name": "I"}}]
    return {
        "declarations": [
            {"type": "parameter_external", "name": "n"},
            {"type": "range_declaration_inline", "name": "I", "start": num(1), "end": name("n")},
            {"type": "parameter_external_indexed", "name": "low", "dimensions": dims[:1]},
            {"type": "parameter_external_indexed", "name": "cost", "dimensions": dims},
            {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": dims},
            {"type": "dvar_indexed", "name": "y", "var_type": "float+", "dimensions": dims}],
        "objective": {"type": "minimize", "expression": {
            "type": "sum", "iterators": loops,
            "expression": binop("+", binop("*", at("cost", "i", "j"), at("x", "i", "j")), at("y", "i", "j"))}},
        "constraints": [{"type": "forall_constraint", "iterators": loops, "constraints": [
            {"type": "constraint", "op": ">=", "left": binop("-", at("x", "i", "j"), at("y", "i", "j")),
             "right": at("low", "i")},
            {"type": "constraint", "op": ">=", "left": binop("+", at("x", "i", "j"), at("y", "i", "j")),
             "right": num(0)}]}],
    }


def cost(i, j):
    return 1 + ((7 * i + 13 * j) % 50) / 8


def basic_data(n):
    return {"n": n, "low": [i - 1 for i in range(1, n + 1)],
            "cost": [[cost(i, j) for j in range(1, n + 1)] for i in range(1, n + 1)]}


def basic_texts(n):
    """(model text, data text) of the basic model at n, indented as people
    write JSON."""
    return json.dumps(basic_model(), indent=1), json.dumps(basic_data(n), indent=1)


def basic_optimum(n):
    return sum(cost(i, j) * (i - 1) for i in range(1, n + 1) for j in range(1, n + 1))
