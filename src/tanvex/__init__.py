"""tanvex: OPL optimisation models compiled to SciPy programs.

The native core of the package is made of three extension modules, imported
on demand (this module does not import them):

- ``tanvex.sparseforge``: ``SciPyCSCCodeGenerator``, which compiles a model
  parsed into its dictionary form, with its data, into the text of a Python
  program that solves it with SciPy's HiGHS interface;
- ``tanvex.solvebridge``: the "Tanvex MCP" tool server (solve or compile OPL
  models, read the grammar);
- ``tanvex.musebridge``: the "Orvane MCP" tool server (LLM-based generation).

The OPL front end (the parser behind ``solve`` and ``OPLCompiler``) and the
LLM layer (behind ``generative_solve`` and ``generative_feedback``) are not
installed in this build.  Their entry points exist so that the servers can be
imported, and raise ``FrontEndUnavailableError`` (or its subclass
``LLMLayerUnavailableError``) with a message naming what is missing.
"""

import errno
import os

from ._unavailable import FrontEndUnavailableError, LLMLayerUnavailableError
from ._unavailable import llm_layer_unavailable as _llm_layer_unavailable
from .semantic_error import ModelDataError, ModelDocumentError, SemanticError

__all__ = [
    "solve",
    "generative_solve",
    "generative_feedback",
    "SemanticError",
    "ModelDocumentError",
    "ModelDataError",
    "FrontEndUnavailableError",
    "LLMLayerUnavailableError",
]

SOLVE_UNAVAILABLE_MESSAGE = (
    "Solving OPL model text needs the package's OPL front end (parser and "
    "compiler), which is not installed in this build; give the model in its "
    "parsed JSON form instead (see the solve server's read_tanvex_grammar_tool, "
    "the file grammars/Tanvex grammar.md of the package, and examples/), or "
    "call tanvex.sparseforge.SciPyCSCCodeGenerator with a parsed model AST."
)


def _read_text(path, what):
    from ._input_files import read_input_file

    return read_input_file(path, what)


def _require_file(path, what):
    """Raise FileNotFoundError naming ``path`` when nothing is there."""
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, f"The {what} file does not exist", path)


def solve(model_path, data_path=None, solver="scipy"):
    """Solve the model in ``model_path`` with the data in ``data_path``.

    ``solver`` names the back end: "scipy" (or "highs", the same: SciPy's
    HiGHS) or "gurobi" (not part of this build: it raises
    ``FrontEndUnavailableError``), compared without case or surrounding
    blanks, None standing for "scipy"; any other name raises ``ValueError`` naming the solvers this
    build has, before anything is read.  Returns the dictionary of solver
    results (``status``, ``objective_value``, ``solution``, ``stats``, and
    ``warnings`` when the optimum rests on an assumed bound).  The program's
    report is printed with at most the first 50 nonzero values (then how
    many more there are), followed by the warnings, one a line.  This build takes a model in its parsed JSON form (the
    dictionary form the code generator reads, see ``tanvex.model_json``),
    with its data as JSON (in ``data_path``, or in the model document under
    ``"data"``): the model is compiled to a SciPy program, which is run.
    OPL source text raises ``FrontEndUnavailableError``: the OPL front end
    is not installed in this build.

    A model or data path where there is no file raises ``FileNotFoundError``
    naming it, before anything else is tried; a file that cannot be read
    raises the ``OSError`` of the attempt (naming it too).  Only a regular
    file of at most 1 GiB (``tanvex._input_files.MAX_INPUT_BYTES``) is read:
    any other path raises an ``OSError`` naming it, before it is read.
    Empty model text, JSON that is not a model document, and a model
    document without its ``declarations``, ``objective`` or ``constraints``
    entry raise ``ValueError`` saying so.  The model document's shape is
    checked before anything is generated: an unknown node type, a missing,
    misspelt or unknown entry, a value of the wrong kind, a loop name twice
    in one list of iterators or a name declared twice raises
    ``ModelDocumentError`` (a ``SemanticError`` and a ``ValueError``)
    naming the fault and its place (``constraints[2].index_constraint``).
    So does what the document means (a comparison as the objective, a
    number as a filter, an array written with another number of indices
    than declared).  The data, and the values the model writes, are then
    checked against the declarations: a value of the wrong kind (true/false,
    null, an object, NaN or an infinity where a number is read), data of
    another shape than their index sets, a set element given twice or a
    tuple record that does not fit its type raises ``ModelDataError`` (a
    ``SemanticError`` and a ``ValueError``) naming the set or parameter, the
    element or row (``Data at cost['a'][2]: ...``), what was given and what
    is expected.
    """
    from ._parsed_models import check_solver

    check_solver(solver)
    model_file = str(model_path)
    data_file = str(data_path) if data_path else None
    _require_file(model_file, "model")
    if data_file is not None:
        _require_file(data_file, "data")

    from ._parsed_models import compile_model, data_of, parsed_model, run_program, split_data

    model = parsed_model(_read_text(model_file, "model"))
    if model is None:
        raise FrontEndUnavailableError(SOLVE_UNAVAILABLE_MESSAGE)
    model, data = split_data(model)
    data.update(data_of(_read_text(data_file, "data") if data_file is not None else None))
    return run_program(compile_model(model, data, solver))


def generative_solve(*args, **kwargs):
    """Have an LLM write an OPL model file and a data file from a prompt.

    Usual call: ``generative_solve(prompt, model_path, data_path,
    iterations=5, return_statistics=True, model_name=..., llm_provider=...)``;
    the result would be a dictionary of generation statistics.  Raises
    ``LLMLayerUnavailableError``: the LLM layer is not installed in this build.
    """
    raise _llm_layer_unavailable("model generation (generative_solve)")


def generative_feedback(*args, **kwargs):
    """Ask an LLM for feedback on an existing model file and data file.

    Usual call: ``generative_feedback(prompt, model_path, data_path,
    model_name=..., llm_provider=...)``; the result would be a text or a
    dictionary.  Raises ``LLMLayerUnavailableError``: the LLM layer is not
    installed in this build.
    """
    raise _llm_layer_unavailable("model feedback (generative_feedback)")
