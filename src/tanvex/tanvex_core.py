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
    "which is not installed in this build; "
    "tanvex.sparseforge.SciPyCSCCodeGenerator compiles a parsed model AST "
    "to Python."
)


class OPLCompiler:
    """Compiles OPL model and data text to a Python program.

    ``compile_model`` returns a 3-tuple whose second item is the generated
    Python source.  In this build it raises ``FrontEndUnavailableError``,
    since the OPL parser is not installed.
    """

    def compile_model(self, model_text, data_text=None, solver="scipy"):
        """Compile ``model_text`` (with optional ``data_text``) for ``solver``.

        Raises ``FrontEndUnavailableError``: the OPL front end is not
        installed in this build.
        """
        raise FrontEndUnavailableError(COMPILE_UNAVAILABLE_MESSAGE)
