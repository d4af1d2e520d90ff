"""The emitted program of each model in `golden_models.py` is the one kept
in `tests/golden/`, byte for byte (a model the generator refuses keeps its
error instead).  After a deliberate change of the emitted text, write the
files anew and review their diff:

    TANVEX_GOLDEN_UPDATE=1 .venv/bin/python -m pytest tests/test_golden_programs.py
"""

import logging
import os
import pathlib

import pytest

from golden_models import MODELS, THRESHOLDS
from tanvex.sparseforge import SciPyCSCCodeGenerator, _long_list_threshold

GOLDEN = pathlib.Path(__file__).resolve().parent / "golden"
UPDATE = os.environ.get("TANVEX_GOLDEN_UPDATE") == "1"


def emitted(stem):
    ast, data = MODELS[stem]()
    previous = _long_list_threshold(THRESHOLDS.get(stem))
    try:
        return SciPyCSCCodeGenerator(ast, data, logging.getLogger("test.golden")).generate_code()
    except Exception as e:  # a refused model keeps its error
        return f"error: {type(e).__name__}: {e}\n"
    finally:
        _long_list_threshold(previous)


@pytest.mark.parametrize("stem", sorted(MODELS))
def test_emitted_program_is_unchanged(stem):
    path = GOLDEN / f"{stem}.program"
    text = emitted(stem)
    if UPDATE:
        GOLDEN.mkdir(exist_ok=True)
        path.write_bytes(text.encode())
    assert text.encode() == path.read_bytes()


def test_every_golden_file_has_its_model():
    assert sorted(p.stem for p in GOLDEN.glob("*.program")) == sorted(MODELS)
