"""The OPL compiler entry point of tanvex.

``OPLCompiler.compile_model`` turns OPL model text (and optional data text)
into Python source.  Parsing OPL text is the job of the package's OPL front
end, which is not part of this build; the code generator that the front end
feeds, ``tanvex.sparseforge.SciPyCSCCodeGenerator``, is, and it can be used
directly with a model that is already parsed into its dictionary form.
"""

from ._unavailable import FrontEndUnavailableError

__all__ = ["OPLCompiler", "FrontEndUnavailableError"]

COMPILE_UNAVAILABLE_MESSAGE = (
    "Compiling OPL model text needs the package's OPL front end (parser), "
    "which is not installed in this build; give the model in its parsed "
    "JSON form instead (see the grammar resource and examples/), or use "
    "tanvex.sparseforge.SciPyCSCCodeGenerator, which compiles a parsed "
    "model AST to Python."
)


class OPLCompiler:
    """Compiles a model and optional data text to a Python program.

    ``compile_model`` returns a 3-tuple (the model as parsed, the generated
    Python source, the data as read).  This build takes a model in its
    parsed JSON form (see ``tanvex.model_json``) with its data as JSON (the
    data text, or the model document's ``"data"`` entry); OPL
    source text raises ``FrontEndUnavailableError``, since the OPL parser is
    not installed.
    """

    def compile_model(self, model_text, data_text=None, solver="scipy"):
        """Compile ``model_text`` (with optional ``data_text``) for ``solver``."""
        from ._parsed_models import compile_model, data_of, parsed_model, split_data

        model = parsed_model(model_text)
        if model is None:
            raise FrontEndUnavailableError(COMPILE_UNAVAILABLE_MESSAGE)
        model, data = split_data(model)
        data.update(data_of(data_text))
        return model, compile_model(model, data, solver), data
