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

# JSON's own reader stops at a nesting of some thousands of levels (a
# RecursionError); `loads` raises ModelDocumentError with this text instead.
TOO_DEEP_FOR_JSON = (
    "The model text nests deeper than the JSON reader can read (some thousands of levels, a written-out "
    "sum of as many terms, say); write a long sum as a 'sum' node over a range, or build the model in "
    "Python and give it to tanvex.sparseforge.SciPyCSCCodeGenerator")

_TUPLE = "$tuple"
# The byte-order mark some editors put at the start of a UTF-8 file: read
# as nothing.
_MARK = "\ufeff"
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


def _shown(value):
    """A value as a message shows it: its JSON text, cut short."""
    try:
        text = json.dumps(value, default=repr)
    except (TypeError, ValueError, RecursionError):
        text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _joined(path, key):
    if isinstance(key, str):
        return f"{path}.{key}" if path else key
    return f"{path}[{key!r}]"


def _place_of(root, target):
    """The path of the object ``target`` in ``root`` (``constraints[0].left``;
    "" for the root itself), by identity, without recursion; None when it is
    not there.  Searched only when a fault is reported."""
    stack = [(root, "")]
    seen = set()
    while stack:
        value, path = stack.pop()
        if value is target:
            return path
        if id(value) in seen:
            continue
        seen.add(id(value))
        if isinstance(value, dict):
            for k, v in value.items():
                if isinstance(v, (dict, list, tuple)):
                    stack.append((v, _joined(path, k)))
        elif isinstance(value, (list, tuple)):
            for i, v in enumerate(value):
                if isinstance(v, (dict, list, tuple)):
                    stack.append((v, f"{path}[{i}]"))
    return None


def _read(text, label=None):
    """``json.loads`` of ``text`` (less a byte-order mark at its start) with
    the tagged forms read back, refusing
    an object that gives a key twice (JSON's reader would keep the last
    value and drop the other without a word): ``ModelDocumentError`` naming
    the key and its place, in the message of ``label`` ("Data"; by default
    "Model document" for a model document, else "JSON text")."""
    repeated = []

    def pairs_hook(pairs):
        if len(pairs) == 1:
            key, item = pairs[0]
            if key == _TUPLE and type(item) is list:
                return tuple(item)  # the commonest tagged form, read without another call
            return _decode({key: item})
        obj = dict(pairs)
        if len(obj) == len(pairs):
            return obj
        value = _decode(obj)
        if not repeated:
            first = {}
            for key, item in pairs:
                if key in first:
                    repeated.append((value, key, first[key], item))
                    break
                first[key] = item
        return value

    if isinstance(text, str) and text.startswith(_MARK):
        text = text[1:]
    value = json.loads(text, object_pairs_hook=pairs_hook)
    if repeated:
        from .semantic_error import ModelDocumentError

        obj, key, first, second = repeated[0]
        place = _place_of(value, obj)
        if label is None:
            label = "Model document" if is_parsed_model(value) else "JSON text"
        path = _joined(place or "", key)
        raise ModelDocumentError(
            f"{label} at {path}: the key {key!r} is given twice in one object ({_shown(first)}, then "
            f"{_shown(second)}); JSON keeps only the last, so give each key once", path)
    return value


def _after_blanks_and_comments(text, i):
    """The position of the first character at or after ``i`` that is
    neither blank nor inside a ``//`` or ``/* */`` comment."""
    n = len(text)
    while i < n:
        if text[i] in " \t\r\n":
            i += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end + 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        else:
            break
    return i


def looks_like_object(text):
    """Whether ``text`` begins like a JSON object (``{`` then ``"`` or
    ``}``), comments that JSON does not take skipped: OPL source never
    does."""
    i = _after_blanks_and_comments(text, 0)
    return text.startswith("{", i) and text.startswith(('"', "}"), _after_blanks_and_comments(text, i + 1))


def error_text(error):
    """The text of a ``json.JSONDecodeError``, with what to do when it
    stands at a comment (JSON takes none)."""
    text = str(error)
    doc, pos = getattr(error, "doc", None), getattr(error, "pos", None)
    if isinstance(doc, str) and isinstance(pos, int) and doc.startswith(("//", "/*"), pos):
        text += "; JSON takes no comments (// or /* */): remove them"
    return text


def loads(text, *, check=True):
    """The value of a JSON text, with tagged tuples and dictionaries read
    back as tuples and dictionaries with non-string keys.

    An object that gives a key twice raises ``tanvex.ModelDocumentError``
    naming the key and its place (JSON's own reader keeps the last value
    without a word).  A model document (a value ``is_parsed_model`` takes
    for one) is checked unless ``check`` is false: a fault of its shape (an
    unknown node type, a missing or misspelt entry, a value of the wrong
    kind, a loop name twice in one list of iterators, a name declared
    twice, nodes nested more than ``_model_shape.MAX_NODE_DEPTH`` levels
    deep) raises ``tanvex.ModelDocumentError`` naming it and its place.  A
    text nested deeper than JSON's reader reads raises
    ``ModelDocumentError`` too (``TOO_DEEP_FOR_JSON``), never a bare
    RecursionError."""
    try:
        value = _read(text)
    except RecursionError:
        from .semantic_error import ModelDocumentError

        raise ModelDocumentError(TOO_DEEP_FOR_JSON) from None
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
