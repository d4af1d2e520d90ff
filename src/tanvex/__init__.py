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

from ._unavailable import FrontEndUnavailableError, LLMLayerUnavailableError
from ._unavailable import llm_layer_unavailable as _llm_layer_unavailable
from .semantic_error import SemanticError

__all__ = [
    "solve",
    "generative_solve",
    "generative_feedback",
    "SemanticError",
    "FrontEndUnavailableError",
    "LLMLayerUnavailableError",
]

SOLVE_UNAVAILABLE_MESSAGE = (
    "Solving OPL model text needs the package's OPL front end (parser and "
    "compiler), which is not installed in this build; call "
    "tanvex.sparseforge.SciPyCSCCodeGenerator with a parsed model AST instead."
)


def solve(model_path, data_path=None, solver="scipy"):
    """Solve the OPL model in ``model_path`` with the data in ``data_path``.

    ``solver`` is the back end, "scipy" or "gurobi".  The result would be a
    dictionary of solver results.  Raises ``FrontEndUnavailableError``: the
    OPL front end is not installed in this build.
    """
    raise FrontEndUnavailableError(SOLVE_UNAVAILABLE_MESSAGE)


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
