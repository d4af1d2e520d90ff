"""Models and data in their parsed form, written as JSON.

The code generator takes a model already parsed into a tree of plain
dictionaries (the AST) and its data as a dictionary.  Both are plain JSON
except for two things JSON cannot hold, which are written in a tagged form:

- a tuple: ``{"$tuple": [1, "a"]}``;
- a dictionary whose keys are not all strings (numbers or tuples):
  ``{"$items": [[key, value], ...]}``, each key written as a value (a
  number, a string, or a tagged tuple).

For example the data ``{"cost": {("a", 1): 5.0}, "Routes": [(1, "x")]}`` is
written ``{"cost": {"$items": [[{"$tuple": ["a", 1]}, 5.0]]},
"Routes": [{"$tuple": [1, "x"]}]}``.  ``dumps`` writes that form and
``loads`` reads it back.
"""

import json

__all__ = ["loads", "load", "dumps", "is_parsed_model"]

_TUPLE = "$tuple"
_ITEMS = "$items"


def _decode(obj):
    if len(obj) == 1:
        if _TUPLE in obj and isinstance(obj[_TUPLE], list):
            return tuple(obj[_TUPLE])
        if _ITEMS in obj and isinstance(obj[_ITEMS], list):
            items = {}
            for pair in obj[_ITEMS]:
                if not (isinstance(pair, list) and len(pair) == 2):
                    raise ValueError(f"'{_ITEMS}' entries must be [key, value] pairs, got {pair!r}")
                key = pair[0]
                if isinstance(key, list):
                    raise ValueError(f"a list cannot be a dictionary key (write a tuple as {{\"{_TUPLE}\": [...]}})")
                if key in items:
                    raise ValueError(f"'{_ITEMS}' gives the key {key!r} more than once; give each key one value")
                items[key] = pair[1]
            return items
    return obj


def loads(text, *, check=True):
    """The value of a JSON text, with tagged tuples and dictionaries read
    back as tuples and dictionaries with non-string keys.

    A model document (a value ``is_parsed_model`` takes for one) is checked
    unless ``check`` is false: a fault of its shape (an unknown node type, a
    missing or misspelt entry, a value of the wrong kind, a loop name twice
    in one list of iterators, a name declared twice) raises
    ``tanvex.ModelDocumentError`` naming it and its place."""
    value = json.loads(text, object_hook=_decode)
    if check and is_parsed_model(value):
        from ._data_check import check_data, check_meaning
        from ._model_shape import check_model

        check_model(value)
        check_meaning(value)
        if isinstance(value.get("data"), dict):
            check_data(value, value["data"])
    return value


def load(path, *, check=True):
    """``loads`` of the UTF-8 text of the file at ``path`` (a regular file
    of at most 1 GiB, see ``tanvex._input_files``)."""
    from ._input_files import read_input_file

    return loads(read_input_file(path), check=check)


def _encode(value):
    if isinstance(value, tuple):
        return {_TUPLE: [_encode(v) for v in value]}
    if isinstance(value, list):
        return [_encode(v) for v in value]
    if isinstance(value, dict):
        if all(isinstance(k, str) for k in value):
            return {k: _encode(v) for k, v in value.items()}
        return {_ITEMS: [[_encode(k), _encode(v)] for k, v in value.items()]}
    return value


def dumps(value, **kwargs):
    """JSON text of ``value``, tuples and dictionaries with non-string keys
    written in the tagged form (keyword arguments go to ``json.dumps``)."""
    return json.dumps(_encode(value), **kwargs)


def is_parsed_model(value):
    """Whether a value read from JSON looks like a parsed model: a dictionary
    with a ``declarations`` list or a ``constraints`` list, or an
    ``objective`` dictionary."""
    if not isinstance(value, dict):
        return False
    return (isinstance(value.get("declarations"), list) or isinstance(value.get("constraints"), list)
            or isinstance(value.get("objective"), dict))
