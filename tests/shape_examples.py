"""Small model documents that show every node type of the model document
(``tanvex._model_shape.NODE_TYPES``), each with its optimum worked out by
hand: the tests check that each passes the document check and solves to it,
and the node tables of the README and the grammar file take the first node
of each type from them as its example (``scripts/node_tables.py``)."""

from tanvex._model_shape import NODE_TYPES

__all__ = ["EXAMPLES", "EXAMPLE_NODES"]


def _n(v):
    return {"type": "number", "value": v}


def _v(name):
    return {"type": "name", "value": name}


def _ix(name, *idx):
    return {"type": "indexed_name", "name": name, "dimensions": list(idx)}


def _ri(name):
    return {"type": "name_reference_index", "name": name}


def _b(op, left, right, **extra):
    return {"type": "binop", "op": op, "left": left, "right": right, **extra}


def _c(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def _doc(declarations, sense, objective, constraints, data=None):
    doc = {"declarations": declarations, "objective": {"type": sense, "expression": objective},
           "constraints": constraints}
    if data is not None:
        doc["data"] = data
    return doc


_I3 = {"iterator": "i", "range": {"type": "range_specifier", "start": _n(1), "end": _n(3)}}

# (document, optimum)
EXAMPLES = [
    # Scalar variables, numbers, names, arithmetic, parentheses, unary minus.
    (_doc([{"type": "dvar", "name": "x", "var_type": "float+"}, {"type": "dvar", "name": "y", "var_type": "int+"},
           {"type": "parameter_inline", "name": "cap", "value": 10}, {"type": "parameter_external", "name": "w"}],
          "minimize", _b("+", {"type": "uminus", "value": _v("x")},
                         {"type": "parenthesized_expression", "expression": _b("*", _n(2), _v("y"))}),
          [_c("<=", _b("+", _v("x"), _v("y")), _v("cap")), _c("<=", _v("x"), _v("w")),
           _c(">=", _v("y"), {"type": "uminus", "value": _n(1)})],
          {"w": 4}), -4),
    # Arrays over ranges: sums with filters, foralls with a list of constraints, minl/maxl, conditionals.
    (_doc([{"type": "parameter_inline", "name": "n", "value": 3},
           {"type": "range_declaration_inline", "name": "I", "start": _n(1), "end": _v("n")},
           {"type": "dvar_indexed", "name": "x", "var_type": "float+",
            "dimensions": [{"type": "named_range_dimension", "name": "I"}]},
           {"type": "dvar_indexed", "name": "z", "var_type": "float+",
            "dimensions": [{"type": "range_index", "start": _n(1), "end": _n(2)}]},
           {"type": "parameter_inline_indexed", "name": "c", "value": [3, 1, 2],
            "dimensions": [{"type": "named_range_dimension", "name": "I"}]},
           {"type": "range_declaration_external", "name": "Unused"},
           {"type": "dexpr", "name": "total", "expression": _n(0)}],
          "maximize",
          {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "named_range", "name": "I"}}],
           "index_constraint": _b("!=", _ri("i"), _n(2), sem_type="boolean"),
           "expression": _b("*", _ix("c", _ri("i")), _ix("x", _ri("i")))},
          [{"type": "forall_constraint", "iterators": [_I3],
            "constraints": [_c("<=", _ix("x", _ri("i")),
                                {"type": "maxl", "args": [_n(1), {"type": "minl", "args": [_v("i"), _n(2)]}]}),
                            _c(">=", _ix("x", _ri("i")), _n(0))]},
           {"type": "forall_constraint", "iterators": [_I3], "index_constraint": _b("==", _ri("i"), _n(3),
                                                                                   sem_type="boolean"),
            "constraint": _c("<=", _ix("x", _ri("i")),
                             {"type": "conditional", "condition": _b(">", _v("n"), _n(2), sem_type="boolean"),
                              "then": _n(1), "else": _n(5)})},
           _c("<=", _ix("z", {"type": "number_literal_index", "value": 1}), _n(1))]), 5),
    # Logic: implications, and/or/not, boolean literals, implies inside an expression.
    (_doc([{"type": "dvar", "name": "x", "var_type": "int"}, {"type": "dvar", "name": "y", "var_type": "int"},
           {"type": "dvar", "name": "b", "var_type": "boolean"}],
          "maximize", _b("+", _v("x"), _v("y")),
          [_c("<=", _v("x"), _n(5)), _c("<=", _v("y"), _n(5)), _c(">=", _v("x"), _n(0)), _c(">=", _v("y"), _n(0)),
           {"type": "implication_constraint", "antecedent": _c(">=", _v("x"), _n(4)),
            "consequent": _c("<=", _v("y"), _n(3))},
           _c("==", {"type": "or", "left": _b("<=", _v("x"), _n(4), sem_type="boolean"),
                     "right": {"type": "not", "value": _b(">=", _v("y"), _n(1), sem_type="boolean"),
                               "sem_type": "boolean"}, "sem_type": "boolean"},
              {"type": "boolean_literal", "value": True, "sem_type": "boolean"}),
           _c("==", {"type": "and", "left": _b("<=", _v("x"), _n(5), sem_type="boolean"),
                     "right": {"type": "implies", "left": _b(">=", _v("x"), _n(5), sem_type="boolean"),
                               "right": _b(">=", _v("y"), _n(9), sem_type="boolean")}, "sem_type": "boolean"},
              {"type": "boolean_literal", "value": True, "sem_type": "boolean"}),
           _c("==", _v("b"), _b("<=", _v("x"), _n(2), sem_type="boolean"))]), 8),
    # Sets of strings, sets of tuples, field access, tuple literals, string literals, tuple arrays.
    (_doc([{"type": "typed_set", "name": "S", "value": ["a", "b"]},
           {"type": "typed_set_external", "name": "T"},
           {"type": "set_declaration", "name": "U", "value": ["u"]},
           {"type": "tuple_type", "name": "Arc", "fields": [{"name": "src", "type": "string"},
                                                            {"name": "cap", "type": "int"}]},
           {"type": "set_of_tuples", "name": "Arcs", "tuple_type": "Arc"},
           {"type": "set_of_tuples_external", "name": "More", "tuple_type": "Arc"},
           {"type": "tuple_array", "name": "info", "tuple_type": "Arc", "index_set": "T"},
           {"type": "tuple_array_external", "name": "info2", "tuple_type": "Arc", "index_set": "T"},
           {"type": "parameter_external_explicit", "name": "q"},
           {"type": "parameter_external_explicit_indexed", "name": "r",
            "dimensions": [{"type": "named_set_dimension", "name": "S"}]},
           {"type": "dexpr_indexed", "name": "load", "dimensions": [{"type": "named_set_dimension", "name": "S"}]},
           {"type": "parameter_external_indexed", "name": "p",
            "dimensions": [{"type": "named_set_dimension", "name": "S"}]},
           {"type": "dvar_indexed", "name": "f", "var_type": "float+",
            "dimensions": [{"type": "named_set_dimension", "name": "Arcs"}]},
           {"type": "dvar_indexed", "name": "s", "var_type": "float+",
            "dimensions": [{"type": "named_set_dimension", "name": "S"}]}],
          "maximize",
          _b("+", {"type": "sum", "iterators": [{"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}],
                   "expression": _ix("f", _ri("a"))},
             {"type": "sum", "iterators": [{"iterator": "k", "range": {"type": "named_set", "name": "S"}}],
              "expression": _ix("s", _ri("k"))}),
          [{"type": "forall_constraint",
            "iterators": [{"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}],
            "constraint": _c("<=", _ix("f", _ri("a")),
                             {"type": "field_access", "base": _ri("a"), "field": "cap"})},
           _c("<=", _ix("f", {"type": "tuple_literal", "elements": [{"type": "string_literal", "value": "a"}, 1]}),
              _n(0.5)),
           {"type": "forall_constraint", "iterators": [{"iterator": "k", "range": {"type": "named_set", "name": "S"}}],
            "constraint": _c("<=", _ix("s", _ri("k")), _ix("p", _ri("k")))},
           _c("<=", _ix("s", {"type": "string_literal", "value": "b"}), _n(1)),
           {"type": "forall_constraint",
            "iterators": [{"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}],
            "constraint": _c("<=", _ix("s", {"type": "field_access_index", "base": _ri("a"), "field": "src"}),
                             _n(3))}],
          {"Arcs": [{"$tuple": ["a", 1]}, {"$tuple": ["b", 2]}], "More": [], "T": ["t"], "info": [["a", 1]],
           "info2": [["b", 2]], "p": [4, 2], "q": 1, "r": [1, 2]}), 6.5),
]

# The first node of each type in the examples, for the documentation.
EXAMPLE_NODES = {}


def _collect_examples():
    stack = [doc for doc, _ in reversed(EXAMPLES)]
    while stack:
        value = stack.pop()
        if isinstance(value, dict):
            t = value.get("type")
            if isinstance(t, str) and t in NODE_TYPES and t not in EXAMPLE_NODES:
                EXAMPLE_NODES[t] = value
            for v in reversed(list(value.values())):
                stack.append(v)
        elif isinstance(value, list):
            for v in reversed(value):
                stack.append(v)


_collect_examples()
