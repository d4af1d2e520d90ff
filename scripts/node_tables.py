"""The node tables of the README and the grammar file, made from the one
statement of the model document's shape (``tanvex._model_shape``) and the
example documents the tests solve (``tests/shape_examples.py``):

    .venv/bin/python scripts/node_tables.py README.md "src/tanvex/grammars/Tanvex grammar.md"

writes the part of each file between ``TABLE_BEGIN`` and ``TABLE_END``
anew; a test compares them with ``with_table``."""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from tanvex._model_shape import (CONSTRAINT, DECLARATION, DIMENSION, EXPRESSION, KINDS, NODE_TYPES,  # noqa: E402
                                 OBJECTIVE, RANGE)
from shape_examples import EXAMPLE_NODES  # noqa: E402

__all__ = ["markdown_table", "with_table", "TABLE_BEGIN", "TABLE_END"]

_FAMILY_TITLES = [
    (DECLARATION, "Declarations (the list `declarations`)"),
    (OBJECTIVE, "The objective (`objective`)"),
    (CONSTRAINT, "Constraints (the list `constraints`; a comparison is a `constraint` node, below)"),
    (EXPRESSION, "Expressions E (a `constraint` node is also a comparison inside one)"),
    (RANGE, "What a loop runs over (the `range` of an iterator; a `named_set_dimension` too)"),
    (DIMENSION, "Index sets of a declaration (its `dimensions`)"),
]

_EXAMPLE_LIMIT = 160


def _example_text(node):
    text = json.dumps(node)
    if len(text) <= _EXAMPLE_LIMIT:
        return f"`{text}`"
    # A long node is shown with its children cut short: {...} and [...].
    short = {k: (v if not isinstance(v, (dict, list)) else ("\0{}" if isinstance(v, dict) else "\0[]"))
             for k, v in node.items()}
    text = json.dumps(short).replace('"\\u0000{}"', "{...}").replace('"\\u0000[]"', "[...]")
    return f"`{text}`"


def markdown_table():
    """The node types, their entries and an example of each, as Markdown:
    the text of the grammar's and the README's lists of node types."""
    lines = []
    for family, title in _FAMILY_TITLES:
        lines.append(f"{title}:")
        lines.append("")
        lines.append("| type | needs | may have | example |")
        lines.append("|---|---|---|---|")
        for name, shape in NODE_TYPES.items():
            if shape["family"] != family:
                continue
            needs = ", ".join(f"`{k}` ({kind})" for k, (kind, _) in shape["needs"].items()) or "-"
            takes = ", ".join(f"`{k}` ({kind})" for k, (kind, _) in shape["takes"].items()) or "-"
            example = _example_text(EXAMPLE_NODES[name]) if name in EXAMPLE_NODES else ""
            row = f"| `{name}`: {shape['note']} | {needs} | {takes} | {example} |"
            lines.append(row[:2] + row[2:-2].replace(" || ", " \\|\\| ") + row[-2:])
        lines.append("")
    lines.append("Kinds: " + "; ".join(f"{k}: {v}" for k, v in KINDS.items() if k not in ("objective",)) + ".")
    return "\n".join(lines)


TABLE_BEGIN = "<!-- The node types: made by scripts/node_tables.py (python scripts/node_tables.py FILE...) -->"
TABLE_END = "<!-- End of the node types -->"


def with_table(text):
    """``text`` with the part between ``TABLE_BEGIN`` and ``TABLE_END`` made
    anew from the table."""
    start = text.index(TABLE_BEGIN) + len(TABLE_BEGIN)
    end = text.index(TABLE_END)
    return text[:start] + "\n\n" + markdown_table() + "\n\n" + text[end:]


def main(paths):
    for path in paths:
        with open(path, encoding="utf-8") as f:
            old = f.read()
        new = with_table(old)
        if new != old:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new)
            print(f"{path}: the node types written anew")


if __name__ == "__main__":
    main(sys.argv[1:])
