"""Solving and compiling models given in their parsed JSON form.

This build has no OPL parser; what it takes instead is a model already
parsed into the dictionary form the code generator reads, written as JSON
(``tanvex.model_json`` describes the form), with its data as JSON too.
``solve`` and ``OPLCompiler.compile_model`` come here when the model text is
such a document.
"""

import json

from . import model_json
from ._data_check import check_data, check_meaning, data_with_inline_sets
from ._model_shape import check_model, json_kind
from ._program_process import MAX_PRINTED_VALUES  # the most nonzero values a solve prints
from ._unavailable import FrontEndUnavailableError
from .semantic_error import ModelDocumentError

__all__ = ["parsed_model", "split_data", "data_of", "compile_model", "run_program", "SOLVERS", "check_solver"]

# The solvers of this build, by the names ``tanvex.solve`` takes (compared
# without case or surrounding blanks), and what each stands for.
SOLVERS = {"scipy": "SciPy's HiGHS", "highs": "SciPy's HiGHS", "gurobi": "Gurobi, not part of this build"}

_GUROBI_MESSAGE = (
    "The Gurobi back end is not part of this build; models are solved with "
    "SciPy's HiGHS (solver 'highs' or 'scipy')."
)


_DOCUMENT = "a model document is a JSON object with 'declarations', 'objective' and 'constraints' entries"

# The entries the code generator reads without a default, in its order.
_REQUIRED = ("declarations", "objective", "constraints")


def _json_kind(value):
    if isinstance(value, dict):
        return "an object with no 'declarations' or 'constraints' list and no 'objective' object"
    return json_kind(value)


def parsed_model(text):
    """The model of a JSON document of the parsed form, else None.

    The document may carry the model's data under the key ``"data"`` (one
    text holding both); ``split_data`` takes it out.

    A byte-order mark at the start is read as nothing.  A text that begins
    like a JSON object (``{`` then ``"``, comments skipped) but does not
    parse raises ``ValueError`` naming the JSON error, rather than being
    taken for OPL source.  So do an empty (or blank) text, JSON that is no
    model document (a list, a number, an object without the model's
    entries), and a model document without one of the entries the code
    generator reads ("The model document has no 'objective' entry").  Only
    a text that is not JSON at all gives None (it would be OPL source).
    A model document is then checked (``tanvex._model_shape.check_model``):
    a fault of its shape raises ``ModelDocumentError`` (a ``SemanticError``
    and a ``ValueError``) naming the fault and its place.
    """
    if not isinstance(text, str):
        return None
    stripped = (text[1:] if text.startswith("\ufeff") else text).strip()  # less a byte-order mark
    if not stripped:
        raise ValueError(f"The model text is empty; {_DOCUMENT}")
    if not stripped.startswith("{"):
        try:
            value = json.loads(stripped)
        except json.JSONDecodeError as e:
            if model_json.looks_like_object(stripped):  # after a comment
                raise ValueError(f"The model text is not valid JSON: {model_json.error_text(e)}") from None
            return None
        raise ValueError(f"The model text is JSON but not a model document (it is {_json_kind(value)}); {_DOCUMENT}")
    try:
        # (Nested deeper than JSON's reader reads: ModelDocumentError, with
        # model_json.TOO_DEEP_FOR_JSON.)
        value = model_json.loads(stripped, check=False)
    except json.JSONDecodeError as e:
        if model_json.looks_like_object(stripped):
            raise ValueError(f"The model text is not valid JSON: {model_json.error_text(e)}") from None
        return None
    if not model_json.is_parsed_model(value):
        raise ValueError(f"The model text is JSON but not a model document (it is {_json_kind(value)}); {_DOCUMENT}")
    missing = [key for key in _REQUIRED if key not in value]
    if missing:
        raise ModelDocumentError("The model document has no " + " and no ".join(f"'{key}' entry" for key in missing))
    check_model(value)
    check_meaning(value)
    return value


def split_data(model):
    """(the model without its ``"data"`` entry, that entry or {})."""
    if "data" not in model:
        return model, {}
    model = dict(model)
    data = model.pop("data")
    if not isinstance(data, dict):
        raise ValueError(f"The model's \"data\" entry must be a JSON object of names to values, got {type(data).__name__}")
    return model, data


def data_of(data_text):
    """The data dictionary of a JSON data text (None or blank: no data)."""
    if data_text is None or not data_text.lstrip("\ufeff").strip():
        return {}
    try:
        data = model_json._read(data_text, "Data")
    except json.JSONDecodeError as e:
        raise ValueError(
            "The data of a model in parsed JSON form must be JSON too (an object of names to values): "
            + model_json.error_text(e)
        ) from None
    if not isinstance(data, dict):
        raise ValueError(f"The data must be a JSON object of names to values, got {type(data).__name__}")
    return data


def compile_model(model, data, solver="scipy"):
    """The Python program of a parsed model and its data dictionary: the
    code generator's output.  The data (and the values the model writes) are
    checked against the declarations first (``tanvex._data_check``): a fault
    raises ``ModelDataError`` naming it."""
    if isinstance(solver, str) and solver.strip().lower() == "gurobi":
        raise FrontEndUnavailableError(_GUROBI_MESSAGE)
    from .sparseforge import SciPyCSCCodeGenerator

    check_data(model, data)
    data = data_with_inline_sets(model, data)

    return SciPyCSCCodeGenerator(model, data).generate_code()


def check_solver(solver):
    """Refuse a solver name this build does not have (ValueError naming the
    ones it has); None stands for the default, "scipy"."""
    if solver is None or (isinstance(solver, str) and solver.strip().lower() in SOLVERS):
        return
    names = ", ".join(f"'{name}' ({what})" for name, what in SOLVERS.items())
    raise ValueError(f"Unknown solver {solver!r}; the solvers of this build are {names}")


def run_program(source):
    """Run a generated program (``tanvex._program_runner.run_program``: in
    a program process on a tool server's worker thread, else here)."""
    from ._program_runner import run_program

    return run_program(source)
