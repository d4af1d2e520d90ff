"""The generator's sources include from higher layers down, never up (the
order CONTRIBUTING.md gives)."""

import os
import re
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parent.parent / "src" / "sparseforge"

# From the top; "" is the folder's root, shared by every layer.
LAYERS = ["driver", "handler", "reification", "linearforms", "bulk", "constraintbuild",
          "bigm", "datasection", "evaluator", "resolution", ""]


@pytest.mark.skipif(not SOURCES.is_dir(), reason="needs the source tree")
def test_every_include_runs_down():
    rank = {folder: i for i, folder in enumerate(LAYERS)}
    upward = []
    for path in sorted(SOURCES.rglob("*.[ch]pp")):
        folder = path.parent.relative_to(SOURCES).as_posix()
        folder = "" if folder == "." else folder
        if folder == "" and path.name == "module.cpp":
            continue  # wires every layer together
        assert folder in rank, f"{folder}/ has no place in the layers"
        for included in re.findall(r'#include "([^"]+)"', path.read_text(encoding="utf-8")):
            target = os.path.relpath(os.path.normpath(path.parent / included), SOURCES)
            if target.startswith(".."):
                continue  # the shared runtime, below every layer
            target_folder = os.path.dirname(target)
            if rank.get(target_folder, -1) < rank[folder]:
                upward.append(f"{path.relative_to(SOURCES)} includes {included}")
    assert upward == []
