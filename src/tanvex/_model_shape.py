"""The shape of a model document, stated once.

A model in its parsed JSON form is a tree of objects ("nodes"), each with a
``type`` naming its kind and the entries that kind takes.  ``NODE_TYPES``
below is the one statement of that shape: for every node type the code
generator reads, the entries it needs and the entries it may have, each with
the JSON kind of its value.  ``check_model`` checks a document against it
before anything is generated (both of its walks, the native one and the one
here, read it), and the node tables of the grammar file and the README are
made from it (``scripts/node_tables.py``, with the example documents of
``tests/shape_examples.py``, which the tests solve).

A fault is raised as ``ModelDocumentError`` (a ``SemanticError``) naming the
place of the fault in the document: ``constraints[2].index_constraint``,
``objective.expression.left``.
"""

import json

from .semantic_error import ModelDocumentError

__all__ = ["NODE_TYPES", "TOP_ENTRIES", "KINDS", "check_model", "json_kind", "ModelDocumentError"]

# The kinds of an entry's value.  A node kind names the family of node types
# allowed there.
KINDS = {
    "expression": "a node (an expression)",
    "expressions": "a list of nodes (expressions)",
    "constraint": "a node (a constraint)",
    "constraints": "a list of nodes (constraints)",
    "range": "a node (a range or set to loop over)",
    "dimensions": "a list of nodes (index sets)",
    "indices": "a list of one or more nodes (index expressions)",
    "iterators": 'a list of one or more iterators {"iterator": name, "range": range}',
    "declarations": "a list of nodes (declarations)",
    "objective": "a node (the objective)",
    "items": "a list of nodes or plain values",
    "fields": 'a list of field names, or of objects {"name": field, "type": scalar type}',
    "string": "a string",
    "number": "a number",
    "boolean": "true or false",
    "scalar": "a number or a string",
    "value": "any JSON value",
    "object": "an object",
    "list": "a list",
    "elements": "a list of elements (or null: none)",
    "var_type": 'a variable type: "boolean", "int+", "int", "float+" or "float"',
    "comparison": 'a comparison: "<=", ">=", "==", "!=", "<" or ">"',
    "operator": 'an operator: "+", "-", "*", "/", or a comparison "<=", ">=", "==", "!=", "<", ">"',
}

# Node families: where a node may stand.
EXPRESSION, CONSTRAINT, RANGE, DIMENSION, DECLARATION, OBJECTIVE = (
    "expression", "constraint", "range", "dimension", "declaration", "objective")

_SEM = {"sem_type": ("string", "the node's value type; \"boolean\" marks a comparison or logical value")}


def _node(family, needs=(), takes=(), note=""):
    """One node type: ``needs`` and ``takes`` are (entry, kind, meaning)
    triples of the required and the optional entries."""
    takes = dict((k, (kind, meaning)) for k, kind, meaning in takes)
    if family == EXPRESSION:
        takes.update(_SEM)
    return {"family": family, "needs": {k: (kind, meaning) for k, kind, meaning in needs},
            "takes": takes, "note": note}


# Every node type the code generator reads, by family, in the order the
# documentation lists them.
NODE_TYPES = {
    # Declarations.
    "dvar": _node(DECLARATION, [("name", "string", "the variable")],
                  [("var_type", "var_type", 'the type of its columns (default "float")')],
                  "a decision variable"),
    "dvar_indexed": _node(DECLARATION, [("name", "string", "the variable"),
                                        ("dimensions", "dimensions", "its index sets, outermost first")],
                          [("var_type", "var_type", 'as for "dvar"')], "an array of decision variables"),
    "parameter_external": _node(DECLARATION, [("name", "string", "the parameter")],
                                [("dimensions", "dimensions", "its index sets")], "a parameter given in the data"),
    "parameter_external_indexed": _node(DECLARATION, [("name", "string", "the parameter")],
                                        [("dimensions", "dimensions", "its index sets")],
                                        "an array parameter given in the data"),
    "parameter_external_explicit": _node(DECLARATION, [("name", "string", "the parameter")],
                                         [("dimensions", "dimensions", "its index sets")],
                                         "a parameter given in the data"),
    "parameter_external_explicit_indexed": _node(DECLARATION, [("name", "string", "the parameter")],
                                                 [("dimensions", "dimensions", "its index sets")],
                                                 "an array parameter given in the data"),
    "parameter_inline": _node(DECLARATION, [("name", "string", "the parameter"), ("value", "value", "its value")],
                              [("dimensions", "dimensions", "its index sets")], "a parameter with its value"),
    "parameter_inline_indexed": _node(DECLARATION, [("name", "string", "the parameter"),
                                                    ("value", "value", "its values, in the order of the index set")],
                                      [("dimensions", "dimensions", "its index sets")],
                                      "an array parameter with its values"),
    "typed_set": _node(DECLARATION, [("name", "string", "the set")],
                       [("value", "elements", "its elements (else the data's)"),
                        ("element_type", "string", "the type of its elements")],
                       "a set (a set of tuples when its element_type names a tuple type: {Arc} S)"),
    "typed_set_external": _node(DECLARATION, [("name", "string", "the set")],
                                [("value", "elements", "its elements (else the data's)"),
                                 ("element_type", "string", "the type of its elements")],
                                "a set given in the data (of tuples when its element_type names a tuple type)"),
    "set_declaration": _node(DECLARATION, [("name", "string", "the set")],
                             [("value", "elements", "its elements (else the data's)")], "a set"),
    "tuple_type": _node(DECLARATION, [("name", "string", "the tuple type"), ("fields", "fields", "its fields, in order")],
                        (), "a tuple type"),
    "set_of_tuples": _node(DECLARATION, [("name", "string", "the set")],
                           [("tuple_type", "string", "the tuple type of its elements"),
                            ("tuple_type_name", "string", "the same"), ("element_type", "string", "the same"),
                            ("value", "elements", 'its elements, each {"elements": [...]} (else the data\'s)')],
                           "a set of tuples"),
    "set_of_tuples_external": _node(DECLARATION, [("name", "string", "the set")],
                                    [("tuple_type", "string", "the tuple type of its elements"),
                                     ("tuple_type_name", "string", "the same"), ("element_type", "string", "the same"),
                                     ("value", "elements", 'its elements, each {"elements": [...]} (else the data\'s)')],
                                    "a set of tuples given in the data"),
    "tuple_array": _node(DECLARATION, [("name", "string", "the array"), ("tuple_type", "string", "its tuple type"),
                                       ("index_set", "string", "the set it is indexed by")],
                         (), "an array of tuple records given in the data"),
    "tuple_array_external": _node(DECLARATION, [("name", "string", "the array"),
                                                ("tuple_type", "string", "its tuple type"),
                                                ("index_set", "string", "the set it is indexed by")],
                                  (), "an array of tuple records given in the data"),
    "range_declaration_inline": _node(DECLARATION, [("name", "string", "the range"),
                                                    ("start", "expression", "its first value"),
                                                    ("end", "expression", "its last value")],
                                      (), "a range start..end"),
    "range_declaration_external": _node(DECLARATION, [("name", "string", "the range")],
                                        [("start", "expression", "not read"), ("end", "expression", "not read")],
                                        "a range given in the data (it cannot index a variable or drive a loop)"),
    "dexpr": _node(DECLARATION, [("name", "string", "the expression's name")],
                   [("expression", "expression", "its expression (not expanded)")],
                   "a decision expression, accepted but not expanded"),
    "dexpr_indexed": _node(DECLARATION, [("name", "string", "the expression's name")],
                           [("dimensions", "dimensions", "its index sets"),
                            ("expression", "expression", "its expression (not expanded)")],
                           "an array of decision expressions, accepted but not expanded"),
    # The objective.
    "minimize": _node(OBJECTIVE, [("expression", "expression", "the objective")], (), "the objective, minimised"),
    "maximize": _node(OBJECTIVE, [("expression", "expression", "the objective")], (), "the objective, maximised"),
    # Constraints.
    "constraint": _node(EXPRESSION, [("op", "comparison", '"<=", ">=", "==", "!=", "<" or ">"'),
                                     ("left", "expression", "the left side"), ("right", "expression", "the right side")],
                        (), 'a comparison left op right, op "<=", ">=", "==", "!=", "<" or ">"; also a leaf of a '
                            'logical expression'),
    "forall_constraint": _node(CONSTRAINT, [("iterators", "iterators", "the loops")],
                               [("index_constraint", "expression", "the filter: the combinations kept"),
                                ("constraint", "constraint", "the constraint stated for each combination"),
                                ("constraints", "constraints", "or a list of them")],
                               'one constraint per combination of its loops; it takes "constraint" or '
                               '"constraints", not both'),
    "implication_constraint": _node(CONSTRAINT, [("antecedent", "expression", "the condition"),
                                                 ("consequent", "expression", "what holds when it does")],
                                    (), "antecedent => consequent"),
    # Expressions.
    "number": _node(EXPRESSION, [("value", "number", "the number")], (), "a number"),
    "string_literal": _node(EXPRESSION, [("value", "string", "the text")], (), "a string"),
    "boolean_literal": _node(EXPRESSION, [], [("value", "boolean", "the truth value (default false)")],
                             "true or false"),
    "name": _node(EXPRESSION, [("value", "string", "the name")], (),
                  "a variable, parameter, loop variable or tuple by its name"),
    "indexed_name": _node(EXPRESSION, [("name", "string", "the variable or parameter"),
                                       ("dimensions", "indices", "its indices, one node each")], (), "x[i][j]"),
    "name_reference_index": _node(EXPRESSION, [("name", "string", "the loop variable or data name")], (),
                                  "a name used as an index"),
    "number_literal_index": _node(EXPRESSION, [("value", "scalar", "the index")], (), "a number used as an index"),
    "parenthesized_expression": _node(EXPRESSION, [("expression", "expression", "the expression")], (), "( E )"),
    "uminus": _node(EXPRESSION, [("value", "expression", "the operand")], (), "- E"),
    "binop": _node(EXPRESSION, [("op", "operator", '"+", "-", "*", "/", or a comparison "<=", ">=", "==", "!=", '
                                                 '"<", ">" (with "sem_type": "boolean")'),
                                ("left", "expression", "the left operand"), ("right", "expression", "the right operand")],
                   (), 'E op E: op "+", "-", "*", "/", or a comparison "<=", ">=", "==", "!=", "<", ">" with '
                       '"sem_type": "boolean"'),
    "not": _node(EXPRESSION, [("value", "expression", "the operand")], (), "! E"),
    "and": _node(EXPRESSION, [("left", "expression", "one side"), ("right", "expression", "the other")], (), "E && E"),
    "or": _node(EXPRESSION, [("left", "expression", "one side"), ("right", "expression", "the other")], (), "E || E"),
    "implies": _node(EXPRESSION, [("left", "expression", "the condition"), ("right", "expression", "the consequence")],
                     (), "E => E inside an expression"),
    "conditional": _node(EXPRESSION, [("condition", "expression", "a condition fixed by the data"),
                                      ("then", "expression", "its value when the condition holds"),
                                      ("else", "expression", "its value otherwise")], (), "( c ? a : b )"),
    "minl": _node(EXPRESSION, [("args", "expressions", "the arguments, fixed by the data")], (), "minl(a, b, ...)"),
    "maxl": _node(EXPRESSION, [("args", "expressions", "the arguments, fixed by the data")], (), "maxl(a, b, ...)"),
    "sum": _node(EXPRESSION, [("iterators", "iterators", "the loops"), ("expression", "expression", "the term")],
                 [("index_constraint", "expression", "the filter: the combinations kept")],
                 "sum(i in I: filter) term"),
    "tuple_literal": _node(EXPRESSION, [("elements", "items", "its items")], (), "<1, \"a\">"),
    "field_access": _node(EXPRESSION, [("base", "expression", "the tuple"), ("field", "string", "the field")], (),
                          "t.field"),
    "field_access_index": _node(EXPRESSION, [("base", "expression", "the tuple"), ("field", "string", "the field")],
                                (), "t.field used as an index"),
    # What a loop runs over.
    "range_specifier": _node(RANGE, [("start", "expression", "the first value"), ("end", "expression", "the last value")],
                             (), "start..end"),
    "named_range": _node(RANGE, [("name", "string", "a declared range or set")], (), "a range or set by its name"),
    "named_set": _node(RANGE, [("name", "string", "a declared set or range")], (), "a set or range by its name"),
    # Index sets of a declaration.
    "range_index": _node(DIMENSION, [("start", "expression", "the first index"), ("end", "expression", "the last index")],
                         (), "start..end"),
    "named_range_dimension": _node(DIMENSION, [("name", "string", "a declared range")],
                                   [("start", "expression", "bounds written here too (the data section reads "
                                                            "them when both are given)"),
                                    ("end", "expression", "the same")], "a range by its name"),
    "named_set_dimension": _node(DIMENSION, [("name", "string", "a declared set")], (), "a set by its name"),
}

# Where each family may stand: the node kinds and the families they allow.
# A loop may also run over a declaration's index set written as one.
_FAMILIES = {
    "expression": frozenset({EXPRESSION}),
    "expressions": frozenset({EXPRESSION}),
    "constraint": frozenset({CONSTRAINT, EXPRESSION}),
    "constraints": frozenset({CONSTRAINT, EXPRESSION}),
    "range": frozenset({RANGE, DIMENSION}),
    "dimensions": frozenset({DIMENSION}),
    "indices": frozenset({EXPRESSION}),
    "items": frozenset({EXPRESSION}),
    "declarations": frozenset({DECLARATION}),
    "objective": frozenset({OBJECTIVE}),
}
# Constraint positions take these node types only: every other one is
# refused by the generator as a constraint.
_CONSTRAINT_TYPES = frozenset({"constraint", "forall_constraint", "implication_constraint"})
# The entries of which a node takes one, not both.
_EXCLUSIVE = {"forall_constraint": ("constraint", "constraints")}
# The variable types.
VAR_TYPES = ("boolean", "int+", "int", "float+", "float")
# The comparisons, and the operators of a 'binop' node.
COMPARISONS = ("<=", ">=", "==", "!=", "<", ">")
OPERATORS = ("+", "-", "*", "/") + COMPARISONS
# The kinds whose value is one of a few strings, and those strings.
CHOICES = {"var_type": VAR_TYPES, "comparison": COMPARISONS, "operator": OPERATORS}
# Operators a writer may mean by another spelling.
_OPERATOR_HINTS = {"=": "==", "===": "==", "=<": "<=", "=>": ">=", "<>": "!=", "\u2264": "<=", "\u2265": ">=",
                   "\u2260": "!=", "\u00d7": "*", "\u00f7": "/"}

# The model document itself.
TOP_ENTRIES = {
    "declarations": ("declarations", True, "the declarations, in order"),
    "objective": ("objective", True, 'the objective: {"type": "minimize" | "maximize", "expression": E}'),
    "constraints": ("constraints", True, "the constraints"),
    "data": ("object", False, "the model's data: names to values"),
}
# Entries of the document that are taken for misspellings of its own.
_TOP_HINTS = {"declaration": "declarations", "decls": "declarations", "constraint": "constraints",
              "subject_to": "constraints", "objectives": "objective", "minimize": "objective",
              "maximize": "objective", "goal": "objective"}

# An iterator of a sum or forall.
ITERATOR_ENTRIES = {"iterator": ("string", True, "the loop variable"), "range": ("range", True, "what it runs over")}

# Words a writer may use for an entry, and the entry meant.
_ENTRY_HINTS = {
    "filter": "index_constraint", "condition": "index_constraint", "where": "index_constraint",
    "expr": "expression", "body": "expression", "term": "expression",
    "operator": "op", "lhs": "left", "rhs": "right", "val": "value",
    "indices": "dimensions", "index": "dimensions", "dims": "dimensions",
    "iterator": "iterators", "loops": "iterators", "vars": "iterators",
    "lower": "start", "upper": "end", "from": "start", "to": "end",
    "arguments": "args", "operand": "value",
    "kind": "type", "vartype": "var_type", "var": "name", "id": "name", "identifier": "value", "name": "value",
    "var_name": "name", "variable": "name",
}
# Node types a writer may mean by another word.
_TYPE_HINTS = {
    "variable": "name", "var": "name", "identifier": "name", "ident": "name", "id": "name",
    "string": "string_literal", "str": "string_literal", "text": "string_literal",
    "boolean": "boolean_literal", "bool": "boolean_literal", "true": "boolean_literal", "false": "boolean_literal",
    "int": "number", "integer": "number", "float": "number", "num": "number", "literal": "number",
    "indexed": "indexed_name", "index": "indexed_name", "subscript": "indexed_name", "array": "indexed_name",
    "forall": "forall_constraint", "implication": "implication_constraint", "neg": "uminus", "negate": "uminus",
    "minus": "uminus", "paren": "parenthesized_expression", "parenthesized": "parenthesized_expression",
    "comparison": "constraint", "summation": "sum", "min": "minl", "max": "maxl", "field": "field_access",
    "tuple": "tuple_literal", "range": "range_specifier", "set": "named_set",
}


# ---------------------------------------------------------------------------
# The check

# Kind codes.  The native walk is given them by name with the plan
# (``_NATIVE_PLAN["kinds"]``) and maps each name to its own: a kind it does
# not know is an error there, never a code read as another.
_K_NODE, _K_NODES, _K_ITERATORS, _K_ITEMS, _K_FIELDS = 1, 2, 3, 4, 5
_K_STRING, _K_NUMBER, _K_BOOLEAN, _K_SCALAR, _K_VALUE, _K_OBJECT, _K_LIST, _K_ELEMENTS, _K_CHOICE = range(6, 15)
_K_INDICES = 15  # a list of nodes, not empty
_CODE_NAMES = {
    _K_NODE: "node", _K_NODES: "nodes", _K_ITERATORS: "iterators", _K_ITEMS: "items", _K_FIELDS: "fields",
    _K_STRING: "string", _K_NUMBER: "number", _K_BOOLEAN: "boolean", _K_SCALAR: "scalar", _K_VALUE: "value",
    _K_OBJECT: "object", _K_LIST: "list", _K_ELEMENTS: "elements", _K_CHOICE: "choice", _K_INDICES: "indices",
}
_CODES = {
    "expression": _K_NODE, "constraint": _K_NODE, "range": _K_NODE, "objective": _K_NODE,
    "expressions": _K_NODES, "constraints": _K_NODES, "dimensions": _K_NODES, "indices": _K_INDICES,
    "declarations": _K_NODES, "iterators": _K_ITERATORS, "items": _K_ITEMS, "fields": _K_FIELDS,
    "string": _K_STRING, "number": _K_NUMBER, "boolean": _K_BOOLEAN, "scalar": _K_SCALAR,
    "value": _K_VALUE, "object": _K_OBJECT, "list": _K_LIST, "elements": _K_ELEMENTS,
    **{kind: _K_CHOICE for kind in CHOICES},
}
# Families as bits (given to the native walk with the plan).
_BITS = {EXPRESSION: 1, CONSTRAINT: 2, RANGE: 4, DIMENSION: 8, DECLARATION: 16, OBJECTIVE: 32}


def _mask(families):
    return sum(_BITS[f] for f in families)


class _NodeShape:
    """The shape of one node type, in the form the check reads."""

    __slots__ = ("type", "family", "bit", "allowed", "needs", "entries", "takes_text", "exclusive")

    def __init__(self, name, shape):
        self.type = name
        self.family = shape["family"]
        self.bit = _BITS[self.family]
        entries = {**shape["needs"], **shape["takes"]}
        self.allowed = frozenset(entries) | {"type"}
        self.needs = tuple(shape["needs"])
        # entry -> (kind code, allowed families (bits), kind name)
        self.entries = {k: (_CODES[kind], _mask(_FAMILIES.get(kind, ())), kind) for k, (kind, _) in entries.items()}
        self.takes_text = ", ".join(f"'{k}'" for k in entries)
        self.exclusive = _EXCLUSIVE.get(name, ())


_NODE_SHAPES = {name: _NodeShape(name, shape) for name, shape in NODE_TYPES.items()}

# What the native walk reads: the kind codes by name, the families a loop's
# range may be, and for each node type (its family bit, whether it stands as
# a constraint, how many entries it needs, its entries as (name, kind code,
# families, needed, a constraint place, the strings a choice takes), the
# pair of entries of which it takes one).
_NATIVE_PLAN = {
    "kinds": {name: code for code, name in _CODE_NAMES.items()},
    "range_families": _mask(_FAMILIES["range"]),
    "types": {
        name: (shape.bit, name in _CONSTRAINT_TYPES, len(shape.needs),
               tuple((k, code, fams, k in shape.needs, kind in ("constraint", "constraints"), CHOICES.get(kind, ()))
                     for k, (code, fams, kind) in shape.entries.items()),
               shape.exclusive)
        for name, shape in _NODE_SHAPES.items()
    },
}


def json_kind(value):
    """How a JSON value is named in a message: "a number", "a list", "null", ..."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, dict):
        return "an object"
    return f"a {type(value).__name__}"


def _fits(code, value, kind=None):
    if code == _K_STRING:
        return isinstance(value, str)
    if code == _K_NUMBER:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if code == _K_BOOLEAN:
        return isinstance(value, bool)
    if code == _K_SCALAR:
        return isinstance(value, (int, float, str)) and not isinstance(value, bool)
    if code == _K_OBJECT:
        return isinstance(value, dict)
    if code == _K_VALUE:
        return True
    if code == _K_ELEMENTS:
        return value is None or isinstance(value, (list, tuple))
    if code == _K_CHOICE:
        return isinstance(value, str) and value in CHOICES[kind]
    return isinstance(value, list)  # _K_LIST, _K_NODES, _K_ITERATORS, _K_ITEMS, _K_FIELDS


class _Fault(Exception):
    """A fault found by the walk: where it is (an object, or a pair of a
    container and a key or position), and the text."""

    def __init__(self, where, text):
        super().__init__(text)
        self.where = where
        self.text = text


_PLACES = {EXPRESSION: "an expression", CONSTRAINT: "a constraint", RANGE: "what a loop runs over",
           DIMENSION: "an index set of a declaration", DECLARATION: "a declaration", OBJECTIVE: "the objective"}


def _family_text(mask):
    names = sorted(t for t, s in _NODE_SHAPES.items() if s.bit & mask)
    return ", ".join(f"'{t}'" for t in names)


def _type_fault(node, mask, constraint_place):
    t = node.get("type")
    if mask == _BITS[OBJECTIVE]:
        if "type" not in node:
            raise _Fault(node, "the objective needs a 'type' entry: 'minimize' or 'maximize'")
        raise _Fault((node, "type"), f"the objective's type is 'minimize' or 'maximize', not {t!r}")
    if not isinstance(t, str):
        raise _Fault(node, f"a node needs a 'type' entry (a string), got {json_kind(t) if 'type' in node else 'none'}")
    node_shape = _NODE_SHAPES.get(t)
    if node_shape is not None:
        if constraint_place and node_shape.bit & mask:
            raise _Fault(node, f"a '{t}' node is no constraint: a constraint is a 'constraint', "
                               f"'forall_constraint' or 'implication_constraint' node")
        wanted = " or ".join(p for f, p in _PLACES.items() if _BITS[f] & mask)
        raise _Fault(node, f"a '{t}' node cannot stand here: this place takes {wanted} ({_family_text(mask)})")
    hint = _TYPE_HINTS.get(t.lower())
    if hint is not None and hint in _NODE_SHAPES and _NODE_SHAPES[hint].bit & mask:
        raise _Fault(node, f"unknown node type '{t}'; the node type meant is probably '{hint}', written "
                           f"{_sketch(hint)}")
    raise _Fault(node, f"unknown node type '{t}'; the node types here are {_family_text(mask)}")


_PLACEHOLDERS = {_K_NODE: "\0{}", _K_NODES: "\0[]", _K_INDICES: "\0[]", _K_ITERATORS: "\0[]", _K_ITEMS: "\0[]",
                 _K_FIELDS: "\0[]", _K_LIST: "\0[]", _K_OBJECT: "\0{}", _K_STRING: "...", _K_NUMBER: 1,
                 _K_SCALAR: 1, _K_BOOLEAN: True, _K_VALUE: 1, _K_ELEMENTS: "\0[]"}


def _sketch(t):
    """A node of type ``t`` with the entries it needs, its child nodes and
    lists cut short: ``{"type": "name", "value": "..."}``."""
    node = {"type": t}
    for key, (code, _, kind) in _NODE_SHAPES[t].entries.items():
        if key in _NODE_SHAPES[t].needs:
            node[key] = CHOICES[kind][0] if code == _K_CHOICE else _PLACEHOLDERS[code]
    return json.dumps(node).replace('"\\u0000{}"', "{...}").replace('"\\u0000[]"', "[...]")


def _entry_fault(node, node_shape, key):
    hint = _ENTRY_HINTS.get(key) if isinstance(key, str) else None
    advice = ""
    if hint is not None and hint in node_shape.entries and hint != key:
        stated = NODE_TYPES[node_shape.type]
        role = {**stated["needs"], **stated["takes"]}[hint][1].split(":")[0].split(",")[0]
        role = role[4:] if role.startswith("the ") else role
        advice = f" (a '{node_shape.type}' node's {role} is '{hint}')"
    raise _Fault((node, key), f"a '{node_shape.type}' node takes no entry {key!r}{advice}; its entries are "
                              f"'type', {node_shape.takes_text}")


def _value_fault(node, key, kind, value):
    if kind == "var_type":
        if isinstance(value, str):
            shown = repr(value)
        else:
            shown = json.dumps(value) if isinstance(value, (int, float, bool)) or value is None else json_kind(value)
        name = node.get("name")
        of = f" of '{name}'" if isinstance(name, str) else ""
        raise _Fault((node, key), f"unknown variable type {shown} {of.strip()}: the variable types are "
                                  + ", ".join(f"'{t}'" for t in VAR_TYPES))
    if kind in ("comparison", "operator"):
        t = node.get("type")
        shown = repr(value) if isinstance(value, str) else json_kind(value)
        hint = _OPERATOR_HINTS.get(value) if isinstance(value, str) else None
        advice = f" (the operator meant is probably '{hint}')" if hint in CHOICES[kind] else ""
        raise _Fault((node, key), f"unknown operator {shown}{advice}: a '{t}' node's op is "
                                  + ", ".join(f"'{o}'" for o in CHOICES[kind]))
    shown = "an empty list" if isinstance(value, list) and not value else json_kind(value)
    raise _Fault((node, key), f"must be {KINDS[kind]}, not {shown}")


def _check_node(node, mask, constraint_place, push):
    """Check one node (a dict) standing where the families of ``mask`` may,
    and hand its child nodes to ``push`` as (node, mask, constraint place)
    once each is known to be an object."""
    t = node.get("type")
    node_shape = _NODE_SHAPES.get(t) if type(t) is str else None
    if node_shape is None or not node_shape.bit & mask or (constraint_place and t not in _CONSTRAINT_TYPES):
        _type_fault(node, mask, constraint_place)
    if not node_shape.allowed.issuperset(node):
        for key in node:
            if key not in node_shape.allowed:
                _entry_fault(node, node_shape, key)
    for key in node_shape.needs:
        if key not in node:
            kind = node_shape.entries[key][2]
            raise _Fault(node, f"a '{t}' node needs the entry '{key}': {KINDS[kind]}")
    entries = node_shape.entries
    for key, value in node.items():
        if key == "type":
            continue
        code, fams, kind = entries[key]
        if code == _K_NODE:
            if not isinstance(value, dict):
                _value_fault(node, key, kind, value)
            push((value, fams, kind == "constraint"))
        elif code == _K_NODES or code == _K_INDICES:
            if not isinstance(value, list) or (code == _K_INDICES and not value):
                _value_fault(node, key, kind, value)
            constraint_list = kind == "constraints"
            for i, item in enumerate(value):
                if not isinstance(item, dict):
                    raise _Fault((value, i), f"must be a node (an object), not {json_kind(item)}")
            for i in range(len(value) - 1, -1, -1):
                push((value[i], fams, constraint_list))
        elif code == _K_ITERATORS:
            _check_iterators(node, key, value, push)
        elif code == _K_ITEMS:
            if not isinstance(value, list):
                _value_fault(node, key, kind, value)
            for item in value:
                if isinstance(item, dict):
                    push((item, fams, False))
        elif code == _K_FIELDS:
            _check_fields(node, key, value)
        elif not _fits(code, value, kind):
            _value_fault(node, key, kind, value)
    if node_shape.exclusive:
        first, second = node_shape.exclusive
        has_first = first in node
        if has_first == (second in node):
            raise _Fault(node, f"a '{t}' node takes '{first}' (one node) or '{second}' (a list), "
                               + ("not both" if has_first else "and has neither"))


def _check_iterators(node, key, value, push):
    if not isinstance(value, list):
        _value_fault(node, key, "iterators", value)
    if not value:
        raise _Fault((node, key), f"a '{node.get('type')}' node needs one or more iterators, not an empty list: "
                                  f"its loop names are known only inside it")
    names = set()
    range_mask = _mask(_FAMILIES["range"])
    for i, it in enumerate(value):
        if not isinstance(it, dict):
            raise _Fault((value, i), f"an iterator must be an object {{\"iterator\": name, \"range\": range}}, "
                                     f"not {json_kind(it)}")
        for k in it:
            if k not in ITERATOR_ENTRIES:
                filter_word = k == "index_constraint" or _ENTRY_HINTS.get(k) == "index_constraint"
                raise _Fault((it, k), f"an iterator takes no entry {k!r}; its entries are 'iterator', 'range'"
                                      + (" (a filter is the 'index_constraint' of the sum or forall)"
                                         if filter_word else ""))
        for k, (kind, _, _) in ITERATOR_ENTRIES.items():
            if k not in it:
                raise _Fault((value, i), f"an iterator needs the entry '{k}': {KINDS[kind]}")
        name = it["iterator"]
        if not isinstance(name, str):
            raise _Fault((it, "iterator"), f"must be a string, not {json_kind(name)}")
        if name in names:
            raise _Fault((it, "iterator"), f"the loop name '{name}' is repeated in one list of iterators")
        names.add(name)
        rng = it["range"]
        if not isinstance(rng, dict):
            raise _Fault((it, "range"), f"must be {KINDS['range']}, not {json_kind(rng)}")
    for i in range(len(value) - 1, -1, -1):
        push((value[i]["range"], range_mask, False))


def _check_fields(node, key, value):
    if not isinstance(value, list):
        _value_fault(node, key, "fields", value)
    for i, f in enumerate(value):
        if isinstance(f, str):
            continue
        if not isinstance(f, dict) or not isinstance(f.get("name"), str):
            raise _Fault((value, i), f"a field must be a name or an object with a 'name' entry (a string), "
                                     f"not {json_kind(f)}")


def _roots(document):
    """Check the document's own entries and its declarations' names; the
    roots of the walk: (a node or a list of nodes, kind code, families,
    constraint place)."""
    for key, (kind, required, _) in TOP_ENTRIES.items():
        if required and key not in document:
            raise _Fault(document, f"the model document has no '{key}' entry")
    roots = []
    for key, value in document.items():
        entry = TOP_ENTRIES.get(key)
        if entry is None:
            if key in _TOP_HINTS:
                raise _Fault((document, key), f"the model document takes no entry {key!r} (the entry "
                                              f"read is '{_TOP_HINTS[key]}')")
            continue  # not read: a note of the writer's
        kind = entry[0]
        code = _CODES[kind]
        if not (isinstance(value, dict) if code == _K_NODE else _fits(code, value, kind)):
            raise _Fault((document, key), f"must be {KINDS[kind]}, not {json_kind(value)}")
        if code in (_K_NODE, _K_NODES):
            if code == _K_NODES:
                for i, item in enumerate(value):
                    if not isinstance(item, dict):
                        raise _Fault((value, i), f"must be a node (an object), not {json_kind(item)}")
            roots.append((value, code, _mask(_FAMILIES[kind]), kind == "constraints"))
    names = {}
    for i, decl in enumerate(document["declarations"]):
        name = decl.get("name")
        if isinstance(name, str):
            if name in names:
                raise _Fault((document["declarations"], i),
                             f"the name '{name}' is declared twice (also by declarations[{names[name]}])")
            names[name] = i
    return roots


# The most levels of nodes one inside another that the check lets through.
# The left side of a "+" or "-" node is at its node's level: the generator
# walks a chain of them down its left side without recursion, so a long sum
# written out that way is read at any length.  Any other child is a level
# below.  Deeper documents are refused here with a message saying so (the
# generator itself would reach the interpreter's recursion limit at some
# thousands of levels, for some nodes sooner than for others; JSON's own
# reader reads nearly ten thousand).
MAX_NODE_DEPTH = 2000

TOO_DEEP = (f"its nodes nest more than {MAX_NODE_DEPTH:,} levels one inside another (a sum written out with "
            "each '+' on the right of the next, say, or as many parentheses); the code generator reads at most "
            f"{MAX_NODE_DEPTH:,} levels: write a long sum as a 'sum' node over a range, or with each '+' or "
            "'-' on the left of the next (read at any length)")


def _too_deep(root):
    return _Fault(root, TOO_DEEP)


def _walk_python(roots):
    """The walk of every node below the roots, in Python; raises _Fault at
    the first fault.  An explicit stack: no recursion, whatever the depth."""
    stack = []
    for value, code, mask, constraint_place in reversed(roots):
        if code == _K_NODE:
            stack.append((value, mask, constraint_place, 1, value))
        else:
            stack.extend((item, mask, constraint_place, 1, item) for item in reversed(value))
    seen = set()
    while stack:
        node, mask, constraint_place, depth, root = stack.pop()
        ident = id(node)
        if ident in seen:
            continue
        seen.add(ident)
        if depth > MAX_NODE_DEPTH:
            raise _too_deep(root)
        spine = node.get("left") if (isinstance(node, dict) and node.get("type") == "binop"
                                     and node.get("op") in ("+", "-")) else None

        def push(entry, depth=depth, spine=spine, root=root):
            stack.append((*entry, depth if spine is not None and entry[0] is spine else depth + 1, root))

        _check_node(node, mask, constraint_place, push)


def _native_walk():
    """The native walk of the nodes (``tanvex.sparseforge._check_nodes``),
    or None when the extension is not there."""
    try:
        from .sparseforge import _check_nodes
    except ImportError:
        return None
    return _check_nodes


def _walk(document):
    roots = _roots(document)
    native = _native_walk()
    if native is None:
        _walk_python(roots)
        return
    found = native(roots, _NATIVE_PLAN, MAX_NODE_DEPTH)
    if found is None:
        return
    if len(found) == 4:  # nested too deep under the top node given
        raise _too_deep(found[0])
    # The node where the native walk stopped: its own check says why.
    node, mask, constraint_place = found
    if isinstance(node, dict):
        _check_node(node, mask, constraint_place, lambda item: None)
    # Both read one table: a node the one refuses and the other takes is a
    # fault of the check itself, never a document let through.
    raise _Disagreement(node)


class _Disagreement(Exception):
    """The native walk stopped at a node that the check of the node takes."""

    def __init__(self, node):
        super().__init__("the two walks of the document check disagree")
        self.node = node


def _path_of(document, target):
    """The path in ``document`` of ``target``: an object, or a pair (the
    container, the key or position) for an entry.  Searched only when a
    fault is reported, without recursion."""
    if isinstance(target, tuple):
        container, key = target
    else:
        container, key = target, None

    def joined(path, key):
        if isinstance(key, int):
            return f"{path}[{key}]"
        return f"{path}.{key}" if path else str(key)

    stack = [(document, "")]
    seen = set()
    while stack:
        value, path = stack.pop()
        if value is container:
            return path if key is None else joined(path, key)
        if id(value) in seen:
            continue
        seen.add(id(value))
        if isinstance(value, dict):
            for k, v in value.items():
                if isinstance(v, (dict, list)):
                    stack.append((v, joined(path, k)))
        elif isinstance(value, list):
            for i, v in enumerate(value):
                if isinstance(v, (dict, list)):
                    stack.append((v, joined(path, i)))
    return "?"


def check_model(document):
    """Check the shape of a model document (the parsed JSON form, a dict
    with ``declarations``, ``objective``, ``constraints`` and optionally
    ``data``): every node's type is known and allowed where it stands,
    every entry its type needs is there, of the right kind, no entry its
    type does not take; no loop name twice in one list of iterators, no name
    declared twice.  Raises ``ModelDocumentError`` naming the first fault
    and its place; returns None.  The nodes are walked natively when the
    extension is there, in Python otherwise, with the same result."""
    if not isinstance(document, dict):
        raise ModelDocumentError(f"The model document must be a JSON object, not {json_kind(document)}", "")
    try:
        _walk(document)
    except _Fault as fault:
        path = _path_of(document, fault.where)
        where = f" at {path}" if path else ""
        raise ModelDocumentError(f"Model document{where}: {fault.text}", path) from None
    except _Disagreement as disagreement:
        path = _path_of(document, disagreement.node)
        raise RuntimeError(f"The check of the model document is at fault, not the document: its native walk "
                           f"refuses the node at {path or 'the top'} and its own check of that node takes it; "
                           f"nothing was solved (please report this with the document)") from None
