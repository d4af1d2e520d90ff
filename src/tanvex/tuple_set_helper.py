"""Reading the elements of a set of tuples from a model and its data."""

from collections.abc import Mapping

from .semantic_error import SemanticError

__all__ = ["TupleSetHelper"]

# Declaration kinds that hold a set of tuples.
_SET_OF_TUPLES_KINDS = ("set_of_tuples", "set_of_tuples_external")
# Declaration keys that may name the tuple type of a set of tuples.
_TUPLE_TYPE_KEYS = ("tuple_type", "tuple_type_name", "element_type")
# Declaration keys that may hold the inline elements of a set of tuples.
_INLINE_VALUE_KEYS = ("value", "elements")


def _declarations(ast):
    if isinstance(ast, Mapping):
        decls = ast.get("declarations")
        if isinstance(decls, (list, tuple)):
            return [d for d in decls if isinstance(d, Mapping)]
    return []


def _find_set_declaration(set_name, decls):
    """The set's declaration: the first set-of-tuples kind of that name,
    else the first declaration of that name of any kind, else None."""
    first_any = None
    for decl in decls:
        if decl.get("name") != set_name:
            continue
        if decl.get("type") in _SET_OF_TUPLES_KINDS:
            return decl
        if first_any is None:
            first_any = decl
    return first_any


def _type_name(value):
    """A tuple type named by a string or by a mapping holding its name."""
    if isinstance(value, str) and value:
        return value
    if isinstance(value, Mapping):
        name = value.get("name")
        if isinstance(name, str) and name:
            return name
    return None


def _tuple_type_of(entry, decl):
    """Name of the set's tuple type, taken from a data record or the declaration."""
    if isinstance(entry, Mapping):
        name = _type_name(entry.get("tuple_type"))
        if name:
            return name
    if decl is not None:
        for key in _TUPLE_TYPE_KEYS:
            name = _type_name(decl.get(key))
            if name:
                return name
    return None


def _field_names(type_name, decls):
    """Field names, in order, of the declared tuple type ``type_name``, or None."""
    if not type_name:
        return None
    for decl in decls:
        if decl.get("type") == "tuple_type" and decl.get("name") == type_name:
            names = []
            for field in decl.get("fields") or []:
                if isinstance(field, Mapping):
                    names.append(field.get("name"))
                else:
                    names.append(field)
            return names
    return None


def _literal(value):
    """A component value: a literal node gives its value, anything else stays."""
    if isinstance(value, Mapping) and "value" in value and "type" in value:
        return value["value"]
    return value


def _component(value):
    """One component of a tuple, with literal nodes and one level of nested
    tuples (a tuple literal node, a list or a tuple) made plain and hashable."""
    value = _literal(value)
    if isinstance(value, Mapping) and "elements" in value:
        return tuple(_literal(v) for v in value["elements"])
    if isinstance(value, (list, tuple)):
        return tuple(_literal(v) for v in value)
    return value


def _to_tuple(set_name, item, type_name, fields):
    """One element of the set as a plain tuple."""
    if isinstance(item, (list, tuple)):
        return tuple(_component(v) for v in item)
    if isinstance(item, Mapping):
        if "elements" in item:
            # A tuple literal as written in the model: <a, b, ...>.
            return tuple(_component(v) for v in item["elements"])
        # A record: field name -> value.
        if fields:
            missing = [f for f in fields if f not in item]
            if missing:
                raise SemanticError(
                    f"Set of tuples '{set_name}': element {dict(item)!r} has no "
                    f"field '{missing[0]}' of tuple type '{type_name}'"
                )
            return tuple(_component(item[f]) for f in fields)
        return tuple(_component(v) for v in item.values())
    # A scalar element stands for a one-component tuple.
    return (_component(item),)


class TupleSetHelper:
    """Accessor for the elements of a set of tuples declared in a model."""

    @staticmethod
    def get_tuple_set(set_name, ast, data_dict):
        """Return the elements of the set of tuples ``set_name``, in order.

        Each element is a plain tuple.  The data wins over the model: when
        ``data_dict`` has an entry for the set (a list of elements, or a
        record whose ``"elements"`` holds that list), that entry is used,
        even when it is empty.  Otherwise the elements written inline in the
        set's declaration (its ``"value"`` or ``"elements"``) are used.

        An element may be a list or tuple of components, a tuple literal node
        (a mapping with ``"elements"``), or a record mapping field names to
        values.  A record is ordered by the fields of the set's tuple type
        when the declaration (or the data record) names a declared
        ``tuple_type``, otherwise by the record's own order.

        Raises ``SemanticError`` when neither the data nor the declaration
        gives the set's elements.
        """
        decls = _declarations(ast)
        decl = _find_set_declaration(set_name, decls)

        entry = None
        if isinstance(data_dict, Mapping) and set_name in data_dict:
            entry = data_dict[set_name]

        items = None
        if entry is not None:
            if isinstance(entry, Mapping):
                if "elements" not in entry:
                    raise SemanticError(
                        f"Set of tuples '{set_name}': data record has no 'elements'"
                    )
                items = entry["elements"]
            else:
                items = entry
            if items is None:
                items = []
            if isinstance(items, (str, bytes)) or not hasattr(items, "__iter__"):
                raise SemanticError(
                    f"Set of tuples '{set_name}': data of type "
                    f"{type(items).__name__} is not a list of tuples"
                )
        elif decl is not None:
            for key in _INLINE_VALUE_KEYS:
                value = decl.get(key)
                if isinstance(value, (list, tuple)):
                    items = value
                    break

        if items is None:
            raise SemanticError(f"Not found: set of tuples '{set_name}'")

        type_name = _tuple_type_of(entry, decl)
        fields = _field_names(type_name, decls)
        return [_to_tuple(set_name, item, type_name, fields) for item in items]
