"""The data and the meaning of a model document, checked against its
declarations before anything is generated.

The document check (``tanvex._model_shape.check_model``) checks the shape of
each node.  What it cannot see is checked here, once, where it runs:

- ``check_meaning(document)``: what the declarations and the expressions
  mean together.  The objective is a number (not a comparison), a filter is
  a comparison (not a number), a set of tuples names a declared tuple type,
  a tuple field has a known type, a number is finite.  A fault raises
  ``ModelDocumentError`` naming its place, as the document check does.
- ``check_data(document, data)``: every value a set, range or parameter
  gets (from the data or written in the model) against its declaration:
  the shape of an array against its index sets (the rows of 2-D data, data
  longer than its range or set), each value of the right kind (a number
  where a number is read: never true/false, null, an object, NaN, an
  infinity or a number that overflows), each set element once and of its
  declared type, each tuple record with one item per field of its field's
  type, no data for a decision variable, and no name given both in the
  model and in the data.  A fault raises ``ModelDataError`` (a
  ``SemanticError`` and a ``ValueError``) naming the set or parameter, the
  element or row, what was given and what is expected.

Valid data cost one pass over their values; a list of numbers is checked in
bulk (its types collected with ``map``, its finiteness by its sum).
"""

import json
import math
from itertools import chain

from .semantic_error import ModelDataError, ModelDocumentError

__all__ = ["check_meaning", "check_data", "data_with_inline_sets", "ModelDataError"]

# Node types whose value is a truth value.
_COMPARISONS = frozenset({"<=", ">=", "==", "!=", "<", ">"})
_LOGICAL = frozenset({"and", "or", "not", "implies", "constraint", "boolean_literal"})

# Declaration kinds, by what they declare.
_PARAMETERS = frozenset({"parameter_external", "parameter_external_indexed", "parameter_external_explicit",
                         "parameter_external_explicit_indexed", "parameter_inline", "parameter_inline_indexed"})
_INLINE_PARAMETERS = frozenset({"parameter_inline", "parameter_inline_indexed"})
_SCALAR_SETS = frozenset({"typed_set", "typed_set_external", "set_declaration"})
_TUPLE_SETS = frozenset({"set_of_tuples", "set_of_tuples_external"})
_EXTERNAL_SETS = frozenset({"typed_set_external", "set_of_tuples_external"})
_VARIABLES = frozenset({"dvar", "dvar_indexed"})
_TUPLE_ARRAYS = frozenset({"tuple_array", "tuple_array_external"})

# The scalar types of a tuple field or a set's elements.
_SCALAR_TYPES = {"int": "a whole number", "float": "a number", "string": "a text"}

_MISSING = object()


def _is_truth(node):
    """Whether an expression node is a truth value (a comparison or a
    logical expression)."""
    while isinstance(node, dict) and node.get("type") == "parenthesized_expression":
        node = node.get("expression")
    if not isinstance(node, dict):
        return False
    kind = node.get("type")
    if kind in _LOGICAL:
        return True
    return kind == "binop" and node.get("op") in _COMPARISONS


def _what_node(node):
    while isinstance(node, dict) and node.get("type") == "parenthesized_expression":
        node = node.get("expression")
    kind = node.get("type") if isinstance(node, dict) else None
    if kind == "number":
        return f"the number {node.get('value')!r}"
    if kind == "name":
        return f"the name '{node.get('value')}'"
    if kind == "indexed_name":
        return f"'{node.get('name')}[...]'"
    if kind == "binop":
        return f"a '{node.get('op')}' expression"
    return f"a '{kind}' node"


def _kind_of(value):
    """What a data value is, in a message."""
    if value is True or value is False:
        return f"{'true' if value else 'false'} (a truth value)"
    if value is None:
        return "null"
    if isinstance(value, float) and not math.isfinite(value):
        return f"{value!r} (not a finite number)"
    if isinstance(value, dict):
        keys = list(value)
        shown = ", ".join(json.dumps(k) if isinstance(k, str) else repr(k) for k in keys[:3])
        return f"an object {{{shown}{', ...' if len(keys) > 3 else ''}}}" if keys else "an empty object"
    if isinstance(value, tuple):
        return f"the tuple {value!r}"
    if isinstance(value, list):
        return f"a list of {len(value)} items"
    if isinstance(value, str):
        return f"the text {value!r}"
    return repr(value)


# --- the meaning of the document ---------------------------------------------------

def _fault(path, message):
    raise ModelDocumentError(f"Model document at {path}: {message}" if path else f"Model document: {message}", path)


def _nodes_of_types(roots, types, grouped=False):
    """The dicts under the list ``roots`` whose "type" is in the set
    ``types``, each once, depth first (the generator's native walk: no
    recursion, a document of any depth); with ``grouped``, a dict of each
    type found to its nodes."""
    _load_native()
    return _nodes_of_types(roots, types, grouped)


def _place_of(root, path, target):
    """The place of the dict ``target`` under ``root`` (at ``path``):
    ``objective.expression.left``.  One walk, each container's parent kept,
    the place written out for the target only."""
    parents = {id(root): None}
    stack = [root]
    while stack:
        obj = stack.pop()
        if obj is target:
            keys = []
            link = parents[id(obj)]
            while link is not None:
                parent, key = link
                keys.append(f"[{key}]" if isinstance(key, int) else f".{key}")
                link = parents[id(parent)]
            return path + "".join(reversed(keys))
        items = obj.items() if type(obj) is dict else enumerate(obj)
        for key, value in items:
            if type(value) in (dict, list) and id(value) not in parents:
                parents[id(value)] = (obj, key)
                stack.append(value)
    return path


def _check_expressions(root, path, arity=None):
    """The filters, the numbers and the number of indices of each array
    (``arity``: name -> (its declaration's place, its number of index sets,
    what it is)) under ``root``, which is at ``path``."""
    groups = _nodes_of_types([root], _LOOKED_AT, True)
    numbers = groups.get("number", []) + groups.get("number_literal_index", [])
    if numbers and _first_misfit([node.get("value") for node in numbers], True) != -1:
        for node in numbers:
            value = node.get("value")
            if value is True or value is False or (type(value) is float and not math.isfinite(value)):
                _fault(f"{_place_of(root, path, node)}.value",
                       f"a number node holds {_kind_of(value)}; write a finite number")
    indexed = groups.get("indexed_name", ())
    if arity and indexed:
        get = arity.get
        indexed = [node for node in indexed if (declared := get(node.get("name"))) is not None
                   and isinstance(node.get("dimensions"), list) and len(node["dimensions"]) != declared[1]]
    else:
        indexed = ()
    others = [*indexed, *(node for kind in _RANGES_AND_LOOPS for node in groups.get(kind, ()))]
    for node in others:
        kind = node.get("type")
        if kind == "indexed_name":
            where, count, what = arity.get(node.get("name"))
            given = node.get("dimensions")
            place = _place_of(root, path, node)
            if count == 0:
                _fault(f"{place}.dimensions", f"'{node.get('name')}' is a single {what} ({where}), written here "
                                              f"with {_count(len(given), 'index')}; write it as a 'name' node")
            _fault(f"{place}.dimensions", f"{what} '{node.get('name')}' has {_count(count, 'index set')} "
                                          f"({where}), written here with {_count(len(given), 'index')}")
        elif kind in ("range_specifier", "range_index"):
            for which in ("start", "end"):
                bound = node.get(which)
                if isinstance(bound, dict) and bound.get("type") == "number":
                    value = bound.get("value")
                    if isinstance(value, float) and math.isfinite(value) and not value.is_integer():
                        _fault(f"{_place_of(root, path, node)}.{which}.value",
                               f"the {which} of a range is {value!r}; a range's bounds are whole numbers")
        else:
            flt = node.get("index_constraint")
            if flt is not None and not _is_truth(flt):
                _fault(f"{_place_of(root, path, node)}.index_constraint",
                       "a filter is a comparison (i <= j, a != b, ...) or a logical expression of comparisons, "
                       f"not {_what_node(flt)}")


_NUMBER_NODES = frozenset({"number", "number_literal_index"})
_RANGES_AND_LOOPS = ("range_specifier", "range_index", "sum", "forall_constraint")
_LOOKED_AT = frozenset({"indexed_name", "range_specifier", "range_index", "number", "number_literal_index", "sum",
                        "forall_constraint"})


def _count(n, word):
    plural = "indices" if word == "index" else word + "s"
    return f"1 {word}" if n == 1 else f"{n} {plural}"


def _arity(decls):
    """name -> (place, number of index sets, what it is) of the decision
    variables and the parameters declared with their index sets (those
    over a set of tuples left out: their keys are tuples)."""
    tuple_sets = {d.get("name") for d in decls if isinstance(d, dict) and (
        d.get("type") in _TUPLE_SETS or d.get("type") == "tuple_array" or d.get("type") == "tuple_array_external"
        or (d.get("type") in _SCALAR_SETS and d.get("element_type") not in (None, *_SCALAR_TYPES)))}
    arity = {}
    for i, decl in enumerate(decls):
        if not isinstance(decl, dict) or not isinstance(decl.get("name"), str) or decl["name"] in arity:
            continue
        kind = decl.get("type")
        dims = decl.get("dimensions")
        if kind == "dvar":
            arity[decl["name"]] = (f"declarations[{i}]", 0, "decision variable")
        elif kind in _VARIABLES | _PARAMETERS and isinstance(dims, list) and dims:
            if any(not isinstance(d, dict) or d.get("name") in tuple_sets for d in dims):
                continue
            arity[decl["name"]] = (f"declarations[{i}]", len(dims),
                                   "decision variable" if kind in _VARIABLES else "parameter")
    return arity


def check_meaning(document):
    """Check what the document's declarations and expressions mean together
    (see the module's text); ``ModelDocumentError`` naming the first fault."""
    decls = document.get("declarations") or []
    tuple_types = {d.get("name") for d in decls if isinstance(d, dict) and d.get("type") == "tuple_type"}
    for i, decl in enumerate(decls):
        if not isinstance(decl, dict):
            continue
        kind = decl.get("type")
        place = f"declarations[{i}]"
        if kind == "tuple_type":
            for j, field in enumerate(decl.get("fields") or []):
                if not isinstance(field, dict):
                    continue
                extra = sorted(set(field) - {"name", "type"})
                if extra:
                    _fault(f"{place}.fields[{j}]", f"a field of tuple type '{decl.get('name')}' takes 'name' and "
                                                   f"'type', not '{extra[0]}'")
                ftype = field.get("type")
                if ftype is not None and not isinstance(ftype, str):
                    _fault(f"{place}.fields[{j}].type", f"the type of field '{field.get('name')}' of tuple type "
                                                       f"'{decl.get('name')}' is a text ('int', 'float', 'string' or a "
                                                       f"declared tuple type), not {_kind_of(ftype)}")
                if ftype is not None and ftype not in _SCALAR_TYPES and ftype not in tuple_types:
                    _fault(f"{place}.fields[{j}].type",
                           f"unknown type {ftype!r} of field '{field.get('name')}' of tuple type "
                           f"'{decl.get('name')}'; a field's type is 'int', 'float', 'string' or a declared tuple type")
        elif kind in _TUPLE_SETS or kind in _TUPLE_ARRAYS:
            for key in ("tuple_type", "tuple_type_name", "element_type"):
                named = decl.get(key)
                if isinstance(named, str) and named not in tuple_types:
                    known = ", ".join(f"'{t}'" for t in sorted(tuple_types)) or "none"
                    what = "set" if kind in _TUPLE_SETS else "tuple array"
                    _fault(f"{place}.{key}", f"{what} '{decl.get('name')}' names the tuple type '{named}', which is "
                                             f"not declared (declared tuple types: {known})")
        elif kind in _SCALAR_SETS:
            etype = decl.get("element_type")
            if etype is not None and etype not in _SCALAR_TYPES and etype not in tuple_types:
                _fault(f"{place}.element_type", f"unknown element type {etype!r} of set '{decl.get('name')}'; it is "
                                                "'int', 'float', 'string' or a declared tuple type")
    objective = document.get("objective")
    if isinstance(objective, dict) and _is_truth(objective.get("expression")):
        _fault("objective.expression", f"the objective is a number to {objective.get('type')}, not "
                                       f"{_what_node(objective.get('expression'))} (a truth value)")
    arity = _arity(decls)
    if isinstance(objective, dict):
        _check_expressions(objective, "objective", arity)
    for i, constraint in enumerate(document.get("constraints") or []):
        if isinstance(constraint, (dict, list)):
            _check_expressions(constraint, f"constraints[{i}]", arity)
    for i, decl in enumerate(decls):
        if isinstance(decl, dict) and decl.get("type") in ("range_declaration_inline", "range_declaration_external"):
            _check_expressions(decl, f"declarations[{i}]")


# --- the data against the declarations ---------------------------------------------

def _data_fault(path, message):
    path = str(path)
    raise ModelDataError(f"Data at {path}: {message}", path)


def _at(path, key):
    return f"{path}[{key!r}]"


class _RowPath:
    """The place of a row, written out only for a message."""

    __slots__ = ("path", "axis", "i")

    def __init__(self, path, axis, i):
        self.path, self.axis, self.i = path, axis, i

    def __str__(self):
        key = self.axis.elements[self.i] if self.axis.elements is not None else self.i + 1
        return _at(self.path, key)


_NUMBERS = frozenset({int, float})
_TEXTS_AND_NUMBERS = frozenset({int, float, str})
_CONTAINERS = frozenset({list, dict, tuple})
_KEYS = frozenset({str, tuple})
_FIELD_TYPES = {"int": frozenset({int}), "float": _NUMBERS, "string": frozenset({str})}


def _number_fault(path, what, value, needs="a number"):
    hint = ""
    if value is True or value is False:
        hint = " (write 1 or 0)"
    elif isinstance(value, str):
        try:
            float(value)
            hint = f" (write the number {value} without quotes)"
        except ValueError:
            pass
    elif isinstance(value, float) and not math.isfinite(value):
        hint = " (the data hold finite numbers only; a bound that is no limit is left out)"
    elif isinstance(value, dict) and "$tuple" in value:
        hint = ' (a tuple is written {"$tuple": [item, ...]})'
    _data_fault(path, f"{what} takes {needs} there, not {_kind_of(value)}{hint}")


class _Axis:
    """An index set of an array: its elements when known (a list, or for a
    range a ``range``), their number, what it is called in a message, and
    whether it is a range."""

    __slots__ = ("elements", "label", "is_range", "members", "size")

    def __init__(self, elements, label, is_range):
        self.elements = elements
        self.label = label
        self.is_range = is_range
        self.members = None
        if isinstance(elements, range):
            self.size = max(0, elements.stop - elements.start)
        else:
            self.size = len(elements) if elements is not None else None

    def has(self, key):
        if self.elements is None:
            return True
        if self.is_range:
            if isinstance(key, str):
                try:
                    key = int(key)
                except ValueError:
                    return False
            elif isinstance(key, float) and key.is_integer():
                key = int(key)
            return type(key) is int and key in self.elements
        if self.members is None:
            self.members = set(self.elements)
        if isinstance(key, list):
            key = tuple(key)
        try:
            if key in self.members:
                return True
        except TypeError:
            return False
        if isinstance(key, str):
            # A number written as a key in JSON's way, as text.
            for read in (int, float):
                try:
                    if read(key) in self.members:
                        return True
                except ValueError:
                    pass
        return False

    def why(self):
        return f"one per element of {self.label}"


def _whole(value):
    return isinstance(value, int) and not isinstance(value, bool) or (
        isinstance(value, float) and math.isfinite(value) and value.is_integer())


class _Checker:
    def __init__(self, document, data):
        self.data = data
        self.decls = {}
        for i, decl in enumerate(document.get("declarations") or []):
            if isinstance(decl, dict) and isinstance(decl.get("name"), str):
                self.decls.setdefault(decl["name"], (i, decl))
        self.tuple_fields = {}
        for name, (_, decl) in self.decls.items():
            if decl.get("type") == "tuple_type":
                fields = []
                for field in decl.get("fields") or []:
                    if isinstance(field, dict):
                        ftype = field.get("type")
                        fields.append((field.get("name"), ftype if isinstance(ftype, str) else None))
                    else:
                        fields.append((field, None))
                self.tuple_fields[name] = fields
        self.elements = {}   # set name -> its elements (a list), once read
        self.members = {}    # set name -> the set of its elements, when made
        self.ranges = {}     # range name -> (lo, hi), when known
        self.document = document
        self._numeric = None  # the names read as numbers, once needed
        self._facts = None    # (the names indexed, the loops' ranges), once needed

    def used_names(self):
        """The names the model uses: those its objective, its constraints
        and its decision variables' declarations mention, and what the
        declarations of those mention in turn.  What nothing uses is not
        checked against the data (it needs none)."""
        roots = [r for r in (self.document.get("objective"), self.document.get("constraints"))
                 if isinstance(r, (dict, list))]
        roots += [d for _, d in self.decls.values() if d.get("type") in _VARIABLES]
        used = set()
        work = [roots]
        while work:
            for node in _nodes_of_types(work.pop(), _NAME_NODE_TYPES):
                name = node.get(_NAME_NODES[node.get("type")])
                if isinstance(name, str) and name not in used:
                    used.add(name)
                    entry = self.decls.get(name)
                    if entry is not None:
                        decl = entry[1]
                        work.append([decl])
                        for key in ("index_set", "tuple_type", "tuple_type_name", "element_type"):
                            if isinstance(decl.get(key), str):
                                used.add(decl[key])
        # An index set a used tuple array names, by its name only.
        for name in [n for n in used if n in self.decls and self.decls[n][1].get("type") in _TUPLE_ARRAYS]:
            index = self.decls[name][1].get("index_set")
            if isinstance(index, str) and index not in used:
                used.add(index)
                if index in self.decls:
                    for node in _nodes_of_types([self.decls[index][1]], _NAME_NODE_TYPES):
                        used.add(node.get(_NAME_NODES[node.get("type")]))
        return used

    def numeric_names(self):
        if self._numeric is None:
            self._numeric = _numeric_names(self.document)
        return self._numeric

    def facts(self):
        """The names the model indexes, and the ranges its loops run over."""
        if self._facts is None:
            roots = [r for r in (self.document.get("objective"), self.document.get("constraints"))
                     if isinstance(r, (dict, list))]
            indexed, ranges = set(), []
            for node in _nodes_of_types(roots, _INDEXED_OR_LOOPS):
                if node.get("type") == "indexed_name":
                    indexed.add(node.get("name"))
                else:
                    ranges.append(node)
            self._facts = indexed, ranges
        return self._facts

    @staticmethod
    def clean(values, numeric):
        """Whether a list holds single values of the right kind only (the
        native pass; texts only where the parameter is not read as a
        number, which is worked out only when a text is there)."""
        return _first_misfit(values, False) == -1 or (not numeric and _first_misfit(values, True) == -1)

    # The value of a name: the data's, else the declaration's inline value.
    def value_of(self, name):
        if name in self.data:
            return self.data[name]
        entry = self.decls.get(name)
        if entry is not None and "value" in entry[1]:
            return entry[1]["value"]
        return _MISSING

    def scalar(self, node, depth=0):
        """The number an expression of data gives (a range bound), or None
        when it cannot be worked out here."""
        if depth > 50 or not isinstance(node, dict):
            return None
        kind = node.get("type")
        if kind in ("number", "number_literal_index"):
            return node.get("value")
        if kind == "parenthesized_expression":
            return self.scalar(node.get("expression"), depth + 1)
        if kind == "uminus":
            v = self.scalar(node.get("value"), depth + 1)
            return -v if isinstance(v, (int, float)) and not isinstance(v, bool) else None
        if kind in ("name", "name_reference_index"):
            name = node.get("value") if kind == "name" else node.get("name")
            entry = self.decls.get(name)
            if entry is None or entry[1].get("type") not in _PARAMETERS or entry[1].get("dimensions"):
                return None
            v = self.value_of(name)
            return None if v is _MISSING else v
        if kind == "binop" and node.get("op") in ("+", "-", "*"):
            a = self.scalar(node.get("left"), depth + 1)
            b = self.scalar(node.get("right"), depth + 1)
            if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (a, b)):
                return None
            return a + b if node["op"] == "+" else a - b if node["op"] == "-" else a * b
        return None

    def bound(self, node, range_name, which, place):
        """A range's bound as a whole number (None: not known here);
        ``range_name`` says which range ("range 'I'"), ``place`` is the
        bound's place in the document."""
        value = self.scalar(node)
        if value is None:
            return None
        if isinstance(value, (int, float)) and not isinstance(value, bool) and _whole(value):
            return int(value)
        message = f"the {which} of {range_name} is {_kind_of(value)}"
        if isinstance(node, dict) and node.get("type") == "name":
            given = node.get("value")
            message += f" (the value of '{given}'); a range's bounds are whole numbers"
            if given in self.data:
                raise ModelDataError(f"Data at {given}: {message}", given)
            entry = self.decls.get(given)
            if entry is not None:
                place = f"declarations[{entry[0]}].value"
        else:
            message += "; a range's bounds are whole numbers"
        _fault(place, message)

    # --- index sets ---
    def axis(self, dim, owner):
        if not isinstance(dim, dict):
            return _Axis(None, "its index set", False)
        kind = dim.get("type")
        if kind == "range_index":
            where = f"declarations[{self.decls[owner][0]}].dimensions" if owner in self.decls else owner
            lo = self.bound(dim.get("start"), f"the index range of '{owner}'", "start", where)
            hi = self.bound(dim.get("end"), f"the index range of '{owner}'", "end", where)
            if lo is None or hi is None:
                return _Axis(None, "its range", True)
            return _Axis(range(lo, hi + 1), f"range {lo}..{hi}", True)
        name = dim.get("name")
        entry = self.decls.get(name)
        if kind == "named_range_dimension" and (entry is None or entry[1].get("type") not in _SCALAR_SETS | _TUPLE_SETS):
            if isinstance(dim.get("start"), dict) and isinstance(dim.get("end"), dict):
                where = f"declarations[{self.decls[owner][0]}].dimensions" if owner in self.decls else owner
                lo = self.bound(dim.get("start"), f"range '{name}'", "start", where)
                hi = self.bound(dim.get("end"), f"range '{name}'", "end", where)
                if lo is None or hi is None:
                    return _Axis(None, f"range '{name}'", True)
                return _Axis(range(lo, hi + 1), f"range '{name}' = {lo}..{hi}", True)
            bounds = self.ranges.get(name)
            if bounds is None:
                return _Axis(None, f"range '{name}'", True)
            lo, hi = bounds
            return _Axis(range(lo, hi + 1), f"range '{name}' = {lo}..{hi}", True)
        if name in self.ranges:
            lo, hi = self.ranges[name]
            return _Axis(range(lo, hi + 1), f"range '{name}' = {lo}..{hi}", True)
        elements = self.elements.get(name)
        if elements is None:
            return _Axis(None, f"'{name}'", False)
        axis = _Axis(elements, f"'{name}'", False)
        axis.members = self.members.get(name)
        return axis

    # --- values ---
    def leaf(self, value, path, what, numeric):
        t = type(value)
        if t is int or (t is float and math.isfinite(value)):
            return
        if t is str:
            if numeric:
                _number_fault(path, what, value, "a number (it is used in arithmetic)")
            return
        if t is tuple and not numeric:
            return
        _number_fault(path, what, value)

    def leaves(self, values, path, what, numeric, keys=None, types=None):
        """A list of single values; ``keys`` names each position (a list or
        a dictionary's keys; else its number from 1).  Checked in bulk: the
        types collected once, the finiteness by the sum."""
        if self.clean(values, numeric):
            return
        if types is None:
            types = set(map(type, values))
        if types <= _NUMBERS:
            if float not in types:
                return
            try:
                if math.isfinite(sum(values)):
                    return
            except OverflowError:
                pass
        elif types <= _TEXTS_AND_NUMBERS and not numeric:
            if float not in types or not any(type(v) is float and not math.isfinite(v) for v in values):
                return
        if keys is not None:
            keys = list(keys)
        for i, v in enumerate(values):
            self.leaf(v, _at(path, keys[i] if keys is not None and i < len(keys) else i + 1), what, numeric)

    def keys_in(self, keys, axis, path, what):
        """Every key an element of ``axis`` (checked in bulk first)."""
        if axis.elements is None:
            return
        if axis.is_range:
            if set(map(type, keys)) <= {int} and (not keys or (min(keys) >= axis.elements.start
                                                               and max(keys) < axis.elements.stop)):
                return
        else:
            if axis.members is None:
                axis.members = set(axis.elements)
            try:
                if axis.members.issuperset(keys):
                    return
            except TypeError:
                pass
        for key in keys:
            if not axis.has(key):
                _data_fault(_at(path, key), f"{what} is indexed by {axis.label}; the key {key!r} is not one of its "
                                            "elements")

    def array(self, value, axes, path, what, numeric, name):
        """``value`` read over the index sets ``axes``."""
        if not axes:
            if isinstance(value, (list, dict)):
                if isinstance(value, dict):
                    _data_fault(path, f"{what} takes a single value there, not {_kind_of(value)}")
                _data_fault(path, f"{what} takes a single value there (its index sets are all used), not "
                                  f"{_kind_of(value)}")
            self.leaf(value, path, what, numeric)
            return
        axis = axes[0]
        rest = axes[1:]
        if isinstance(value, dict):
            if len(axes) > 1 and value and all(isinstance(k, tuple) for k in value):
                # $items keyed by tuples of all the indices.
                for key, v in value.items():
                    if len(key) != len(axes):
                        _data_fault(_at(path, key), f"{what} has {len(axes)} indices, the key {key!r} "
                                                    f"has {len(key)}")
                    for a, k in zip(axes, key):
                        if not a.has(k):
                            _data_fault(_at(path, key), f"{what}: {k!r} is not an element of {a.label}")
                    self.array(v, [], _at(path, key), what, numeric, name)
                return
            self.keys_in(value.keys(), axis, path, what)
            if not rest:
                values = list(value.values())
                if self.clean(values, numeric):
                    return
                types = set(map(type, values))
                if not types & _CONTAINERS:
                    self.leaves(values, path, what, numeric, value.keys(), types)
                    return
            for key, v in value.items():
                self.array(v, rest, _at(path, key), what, numeric, name)
            return
        if isinstance(value, (list, tuple)) and not (isinstance(value, tuple) and not rest and not numeric):
            if not rest:
                # The last index: values in order, pairs or keys and values
                # alternating (read by the data section); each single value
                # checked here.
                if (axis.size is None or len(value) == axis.size) and self.clean(value, numeric):
                    return
                types = set(map(type, value))
                pairs = tuple in types and not axis.is_range and all(
                    type(v) is not tuple or (len(v) == 2 and axis.has(v[0])) for v in value)
                if list not in types and dict not in types and not pairs:
                    n = len(value)
                    size = axis.size
                    if n != size and n % 2 == 0 and types & _KEYS and \
                            all(isinstance(k, (str, tuple)) for k in value[::2]) and (
                            size is None or n <= 2 * size) and all(axis.has(k) for k in value[::2]):
                        # Keys and values alternating.
                        keys = value[::2]
                        self.keys_in(keys, axis, path, what)
                        self.leaves(value[1::2], path, what, numeric, keys)
                        return
                    if size == 0 and n and axis.is_range:
                        # (a length of another range or set is refused as the data are read)
                        self.too_long(path, what, n, axis, name)
                    self.leaves(value, path, what, numeric, axis.elements if n == size else None, types)
                else:
                    for i, v in enumerate(value):
                        if isinstance(v, list) and len(v) == 2 or (pairs and type(v) is tuple):
                            self.array(v[1], [], _at(path, v[0] if not isinstance(v[0], list) else tuple(v[0])),
                                       what, numeric, name)
                        elif isinstance(v, (list, dict)):
                            _data_fault(_at(path, i + 1), f"{what} takes a single value there, not "
                                                          f"{_kind_of(v)}")
                        else:
                            self.leaf(v, _at(path, i + 1), what, numeric)
                return
            # Rows, one per element of the first index.
            if axis.elements is not None and len(value) != axis.size:
                if len(value) > axis.size or not isinstance(value, list):
                    self.too_long(path, what, len(value), axis, name)
                _data_fault(path, f"{what} has {len(value)} rows but {axis.label} has "
                                  f"{axis.size} elements (one row per element)")
            inner = rest[0]
            for i, row in enumerate(value):
                if isinstance(row, list) and len(rest) == 1 and inner.elements is not None \
                        and len(row) != inner.size:
                    key = axis.elements[i] if axis.elements is not None else i + 1
                    _data_fault(_at(path, key),
                                f"{what} data does not match its declared shape: row {key!r} has {len(row)} "
                                f"values, expected {inner.size} ({inner.why()})")
                if not isinstance(row, (list, tuple, dict)):
                    key = axis.elements[i] if axis.elements is not None else i + 1
                    _data_fault(_at(path, key), f"{what} has {len(axes)} index sets; a row over {inner.label} is "
                                                f"expected there, not {_kind_of(row)}")
                self.array(row, rest, _RowPath(path, axis, i), what, numeric, name)
            return
        if len(axes) and not isinstance(value, (list, dict)):
            if isinstance(value, tuple):
                self.leaf(value, path, what, numeric)
                return
            _data_fault(path, f"{what} is indexed by {' x '.join(a.label for a in axes)}; it takes a list or an "
                              f"object of values there, not {_kind_of(value)}")

    def loose(self, value, path, what, numeric, depth):
        """The values of an array declared without its index sets, at any
        depth (up to 32 levels of lists and objects)."""
        if isinstance(value, dict):
            items = value.items()
        elif isinstance(value, list):
            if self.clean(value, numeric):
                return
            items = enumerate(value, 1)
        else:
            self.leaf(value, path, what, numeric)
            return
        if depth > 32:
            _data_fault(path, f"{what} nests its values more than 32 levels deep")
        for key, v in items:
            self.loose(v, _at(path, key), what, numeric, depth + 1)

    def too_long(self, path, what, given, axis, name):
        size = axis.size
        extra = ""
        if axis.is_range and size == 0:
            extra = " (the range is empty: its start is after its end)"
        _data_fault(path, f"{what} has {given} items but {axis.label} has {size} elements{extra}; give one value "
                          "per element")

    # --- sets ---
    def set_elements(self, name, decl, value, path):
        kind = decl.get("type")
        what = f"set '{name}'"
        data_type = None
        if isinstance(value, dict):
            if set(value) == {"elements"} and isinstance(value["elements"], (list, tuple)):
                value = value["elements"]
            elif (kind in _TUPLE_SETS and set(value) == {"elements", "tuple_type"}
                  and isinstance(value["elements"], (list, tuple)) and isinstance(value["tuple_type"], str)):
                # The data's record names the tuple type of its elements.
                data_type = value["tuple_type"]
                value = value["elements"]
            else:
                keys = ", ".join(repr(k) for k in list(value)[:3])
                _data_fault(path, f"{what} is given an object (keys {keys}); a set is a list of its elements, "
                                  'or {"elements": [...]}')
        if value is None:
            value = []
        if not isinstance(value, (list, tuple)):
            _data_fault(path, f"{what} is a list of its elements, not {_kind_of(value)}")
        fields = None
        type_name = None
        if kind in _TUPLE_SETS:
            for key in ("tuple_type", "tuple_type_name", "element_type"):
                if isinstance(decl.get(key), str):
                    type_name = decl[key]
                    break
            if data_type is not None:
                if data_type not in self.tuple_fields:
                    _data_fault(f"{path}.tuple_type", f"{what} names the tuple type '{data_type}', which is not "
                                                      "declared")
                type_name = data_type
            fields = self.tuple_fields.get(type_name)
        else:
            etype = decl.get("element_type")
            if etype in self.tuple_fields:
                type_name, fields = etype, self.tuple_fields[etype]
            elif etype in _SCALAR_TYPES:
                for i, v in enumerate(value):
                    self.scalar_of_type(v, etype, _at(path, i + 1), f"{what} (of element type '{etype}')")
        tuple_set = kind in _TUPLE_SETS or fields is not None
        members = self.bulk_elements(value, tuple_set, fields)
        if members is not None:
            self.members[name] = members
            return list(value)
        elements = []
        seen = set()
        for i, v in enumerate(value):
            place = _at(path, i + 1)
            if tuple_set:
                v = self.record(v, type_name, fields, place, what)
            else:
                t = type(v)
                if not (t is str or t is int or (t is float and math.isfinite(v)) or t is tuple):
                    if isinstance(v, dict) and "$tuple" in v:
                        _data_fault(place, f"{what} has an element {_kind_of(v)}; a tuple is written "
                                           '{"$tuple": [item, ...]}')
                    _data_fault(place, f"{what} has an element {_kind_of(v)}; an element is a number, a text or a "
                                       "tuple")
            try:
                fresh = v not in seen
            except TypeError:
                _data_fault(place, f"{what} has an element {_kind_of(v)} that cannot be compared")
            if not fresh:
                _data_fault(place, f"{what} has the element {v!r} twice (item {i + 1} repeats an earlier one); "
                                   "give each element once")
            seen.add(v)
            elements.append(v)
        return elements

    @staticmethod
    def bulk_elements(value, tuple_set, fields):
        """The set of the elements when they are all well formed and each
        given once, checked in bulk (else None: see each one)."""
        if not tuple_set:
            if _first_misfit(value, True) != -1:
                return None
            members = set(value)
            return members if len(members) == len(value) else None
        width = len(fields) if fields is not None else -1
        if _first_misfit(value, True, width) != -1:
            return None
        typed = [(j, _FIELD_TYPES[ftype]) for j, (_, ftype) in enumerate(fields or ()) if ftype in _FIELD_TYPES]
        if typed:
            flat = list(chain.from_iterable(value))
            for j, allowed in typed:
                if not set(map(type, flat[j::width])) <= allowed:
                    return None
        members = set(value)
        return members if len(members) == len(value) else None

    def scalar_of_type(self, v, etype, path, what):
        t = type(v)
        if etype == "string":
            ok = t is str
        elif etype == "int":
            ok = t is int
        else:
            ok = t is int or (t is float and math.isfinite(v))
        if not ok:
            hint = ""
            if etype == "int" and t is float and math.isfinite(v):
                hint = " (a whole number)"
            elif t is str and etype != "string":
                try:
                    float(v)
                    hint = f" (write the number {v} without quotes)"
                except ValueError:
                    pass
            _data_fault(path, f"{what} takes {_SCALAR_TYPES[etype]} there, not {_kind_of(v)}{hint}")

    def record(self, v, type_name, fields, path, what):
        """One element of a set of tuples, as a tuple of its items."""
        if isinstance(v, dict):
            if set(v) <= {"elements", "type"} and isinstance(v.get("elements"), (list, tuple)):
                v = v["elements"]  # {"elements": [...]}, or a tuple literal node
            elif fields is None and v and all(isinstance(k, str) for k in v) and "$tuple" not in v:
                v = list(v.values())  # a record, in its own order
            elif fields is not None and all(isinstance(k, str) for k in v) and set(v) <= {f for f, _ in fields}:
                missing = [f for f, _ in fields if f not in v]
                if missing:
                    _data_fault(path, f"{what}: the record has no field '{missing[0]}' of tuple type '{type_name}'")
                v = [v[f] for f, _ in fields]
            elif fields is not None and all(isinstance(k, str) for k in v):
                extra = sorted(k for k in v if k not in {f for f, _ in fields})
                _data_fault(path, f"{what}: tuple type '{type_name}' has no field '{extra[0]}' (its fields: "
                                  f"{', '.join(repr(f) for f, _ in fields)})")
            else:
                _data_fault(path, f"{what} has an element {_kind_of(v)}; a tuple is written "
                                  '{"$tuple": [item, ...]} or as a list of its items')
        if not isinstance(v, (list, tuple)):
            if fields is not None and len(fields) != 1:
                _data_fault(path, f"{what} holds tuples of type '{type_name}' ({len(fields)} fields), not "
                                  f"{_kind_of(v)}")
            v = [v]
        items = []
        for j, item in enumerate(v):
            if isinstance(item, dict) and set(item) == {"type", "value"}:
                item = item["value"]  # a literal node written inline
            items.append(item)
        if fields is not None and len(items) != len(fields):
            _data_fault(path, f"{what}: a tuple of type '{type_name}' has {len(fields)} fields "
                              f"({', '.join(repr(f) for f, _ in fields)}), the element {_plain(items)} has "
                              f"{len(items)} items")
        for j, item in enumerate(items):
            field, ftype = fields[j] if fields is not None else (j + 1, None)
            t = type(item)
            place = f"{path}.{field}" if fields is not None else f"{path}[{j + 1}]"
            if ftype in _SCALAR_TYPES:
                self.scalar_of_type(item, ftype, place, f"{what}: field '{field}' of tuple type '{type_name}'")
            elif not (t is str or t is int or (t is float and math.isfinite(item)) or t in (tuple, list)):
                _data_fault(place, f"{what}: item {field!r} of a tuple is {_kind_of(item)}; it is a number or a text")
        return tuple(tuple(i) if isinstance(i, list) else i for i in items)

    def tuple_array(self, name, decl, value, path):
        type_name = decl.get("tuple_type")
        fields = self.tuple_fields.get(type_name)
        what = f"tuple array '{name}'"
        index = decl.get("index_set")
        elements = self.elements.get(index)
        axis = _Axis(elements, f"'{index}'", False)
        axis.members = self.members.get(index)
        if isinstance(value, dict) and not (set(value) == {"elements"}):
            records = list(value.values())
            keys = list(value)
            for k in keys:
                if not axis.has(k):
                    _data_fault(_at(path, k), f"{what} is indexed by '{index}'; the key {k!r} is not one of its "
                                              "elements")
        elif isinstance(value, (list, tuple)):
            records = list(value)
            keys = list(elements) if elements is not None and len(elements) == len(records) else None
            if elements is not None and len(records) != len(elements):
                _data_fault(path, f"{what} has {len(records)} records but '{index}' has {len(elements)} elements "
                                  "(one record per element)")
        else:
            _data_fault(path, f"{what} is a list of records, one per element of '{index}', not {_kind_of(value)}")
        for i, rec in enumerate(records):
            place = _at(path, keys[i] if keys is not None else i + 1)
            self.record(rec, type_name, fields, place, what)

    # --- the whole ---
    def run(self):
        data = self.data
        # Names given both ways, and data for what takes none.
        for name in data:
            entry = self.decls.get(name)
            if entry is None:
                continue
            i, decl = entry
            kind = decl.get("type")
            if kind in _VARIABLES:
                _data_fault(name, f"'{name}' is a decision variable (declarations[{i}]); the solver finds its "
                                  "values, the data give values to parameters and sets only")
            if kind == "tuple_type":
                _data_fault(name, f"'{name}' is a tuple type (declarations[{i}]); the data give values to parameters "
                                  "and sets only")
            if "value" in decl and decl.get("value") is not None and kind not in ("range_declaration_external",):
                _data_fault(name, f"'{name}' has its value both in the model (declarations[{i}], {decl['type']}) and "
                                  "in the data; give it in one place")
        if not any(name in data or "value" in decl or decl.get("type") == "range_declaration_inline"
                   for name, (_, decl) in self.decls.items()):
            return  # no value to check
        used = self.used_names()
        for name, (i, decl) in self.decls.items():
            kind = decl.get("type")
            if name not in used:
                continue
            in_data = name in data
            place = name if in_data else f"declarations[{i}].value"
            if kind in _SCALAR_SETS or kind in _TUPLE_SETS:
                value = self.value_of(name)
                if value is _MISSING:
                    continue
                try:
                    self.elements[name] = self.set_elements(name, decl, value, place)
                except ModelDataError as e:
                    if in_data:
                        raise
                    _written_in_the_model(e, place)
            elif kind == "range_declaration_inline":
                lo = self.bound(decl.get("start"), f"range '{name}'", "start", f"declarations[{i}].start")
                hi = self.bound(decl.get("end"), f"range '{name}'", "end", f"declarations[{i}].end")
                if lo is not None and hi is not None:
                    self.ranges[name] = (lo, hi)
            elif kind == "range_declaration_external" and in_data:
                value = data[name]
                if isinstance(value, dict) and value.get("type") == "range_data":
                    bounds = []
                    for which in ("start", "end"):
                        bound = value.get(which)
                        if not _whole(bound):
                            _data_fault(f"{name}.{which}", f"the {which} of range '{name}' is {_kind_of(bound)}; "
                                                           "a range's bounds are whole numbers")
                        bounds.append(int(bound))
                    self.ranges[name] = tuple(bounds)
        given_single = [n for n in data if n in self.decls and self.decls[n][1].get("type") in _PARAMETERS
                        and not self.decls[n][1].get("dimensions")]
        for node in self.facts()[1] if given_single else ():
            # The bounds of a loop's range that the data give (a number
            # written there is checked with the document).
            for which in ("start", "end"):
                bound = node.get(which)
                if isinstance(bound, dict) and bound.get("type") == "name" and bound.get("value") in data:
                    self.bound(bound, "a loop's range", which, "")
        for name, (i, decl) in self.decls.items():
            kind = decl.get("type")
            if name not in used:
                continue
            if kind in _PARAMETERS:
                value = self.value_of(name)
                if value is _MISSING:
                    continue
                in_data = name in data
                place = name if in_data else f"declarations[{i}].value"
                axes = [self.axis(d, name) for d in decl.get("dimensions") or []]
                what = f"parameter '{name}'"
                try:
                    if not axes and isinstance(value, (list, dict)) and name in self.facts()[0]:
                        # Declared without its index sets but indexed: its
                        # values are checked, their shape is the data's.
                        self.loose(value, place, what, _ReadAsNumber(self, name), 0)
                        continue
                    if not axes and not isinstance(value, (list, dict)) and name in self.facts()[0]:
                        _data_fault(place, f"{what} is given a single value, {_kind_of(value)}, but the model indexes "
                                           f"it ({name}[...]); give it one value per index (a list or an object), and "
                                           "its index sets in its declaration's 'dimensions'")
                    self.array(value, axes, place, what, _ReadAsNumber(self, name), name)
                except ModelDataError as e:
                    if in_data:
                        raise
                    _written_in_the_model(e, place)
            elif kind in _TUPLE_ARRAYS and name in data:
                self.tuple_array(name, decl, data[name], name)


class _ReadAsNumber:
    """Whether the model reads a parameter as a number, worked out (by a
    walk of the model) only when asked: when its data hold a text."""

    __slots__ = ("checker", "name")

    def __init__(self, checker, name):
        self.checker, self.name = checker, name

    def __bool__(self):
        return self.name in self.checker.numeric_names()


def _written_in_the_model(error, place):
    """A fault of a value written in the model (a declaration's ``value``),
    raised as the document's fault at its place."""
    message = str(error)
    if message.startswith("Data at "):
        message = message[len("Data at "):]
    raise ModelDocumentError(f"Model document at {message}", error.path) from None


def _plain(items):
    return "(" + ", ".join(repr(i) for i in items) + ("," if len(items) == 1 else "") + ")"


def _numeric_names(document):
    """The names the model reads as numbers (in arithmetic, a constraint's
    side, the objective), less those it also reads as an index or compares
    with == or != (a text may be meant there)."""
    numeric = set()
    symbolic = set()

    def named(node):
        if type(node) is dict:
            symbolic.add(node.get("value") if node.get("type") == "name" else node.get("name"))

    roots = [root for root in (document.get("objective"), document.get("constraints")) if isinstance(root, (dict, list))]
    for obj in _nodes_of_types(roots, _NAMING):
        kind = obj.get("type")
        if kind == "name":
            numeric.add(obj.get("value"))
        elif kind == "indexed_name":
            numeric.add(obj.get("name"))
            dims = obj.get("dimensions")
            if type(dims) is list:
                for d in dims:
                    named(d)
        elif kind == "name_reference_index":
            symbolic.add(obj.get("name"))
        elif kind in ("binop", "constraint"):
            if obj.get("op") in ("==", "!="):
                named(obj.get("left"))
                named(obj.get("right"))
        elif kind in ("field_access", "field_access_index"):
            named(obj.get("base"))
    return numeric - symbolic


_NAMING = frozenset({"name", "indexed_name", "name_reference_index", "binop", "constraint", "field_access",
                     "field_access_index"})
_INDEXED_OR_LOOPS = frozenset({"indexed_name", "range_specifier"})
# The nodes that name a declaration, and the entry that holds the name.
_NAME_NODES = {"name": "value", "indexed_name": "name", "name_reference_index": "name", "named_range": "name",
               "named_set": "name", "named_range_dimension": "name", "named_set_dimension": "name"}
_NAME_NODE_TYPES = frozenset(_NAME_NODES)


def _first_misfit(values, texts, width=None):
    """The position of the first item of a list or tuple that is not a
    finite number (nor a text, when ``texts``), or with a ``width`` not a
    tuple of such values (of ``width`` items, when not negative); -1 when
    there is none (the generator's native pass; ``_load_native`` puts it
    here)."""
    _load_native()
    return _first_misfit(values, texts, width)


def _load_native():
    """Put the generator's native passes in the place of their stand-ins."""
    global _first_misfit, _nodes_of_types
    from .sparseforge import _first_misfit as misfit, _nodes_of_types as nodes

    _first_misfit, _nodes_of_types = misfit, nodes


def check_data(document, data):
    """Check ``data`` (a dictionary of names to values) and the values the
    model writes inline against the model's declarations; ``ModelDataError``
    naming the first fault."""
    if not isinstance(document, dict) or not isinstance(data, dict):
        return
    _Checker(document, data).run()


def data_with_inline_sets(document, data):
    """``data``, with the inline value of each external set that the data
    do not give (the model's own elements are its elements)."""
    added = None
    for decl in document.get("declarations") or []:
        if (isinstance(decl, dict) and decl.get("type") in _EXTERNAL_SETS and isinstance(decl.get("name"), str)
                and decl.get("value") is not None and decl["name"] not in data):
            if added is None:
                added = dict(data)
            added[decl["name"]] = decl["value"]
    return data if added is None else added
