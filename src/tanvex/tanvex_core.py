"""The OPL compiler entry point of tanvex.

``OPLCompiler.compile_model`` turns OPL model text (and optional data text)
into Python source.  Parsing OPL text is the job of the package's OPL front
end, which is not part of this build; the code generator that the front end
feeds, ``tanvex.sparseforge.SciPyCSCCodeGenerator``, is, and it can be used
directly with a model that is already parsed into its dictionary form.
"""

import errno
import os

from ._input_files import read_input_file
from ._unavailable import FrontEndUnavailableError

__all__ = ["OPLCompiler", "FrontEndUnavailableError"]

COMPILE_UNAVAILABLE_MESSAGE = (
    "Compiling OPL model text needs the package's OPL front end (parser), "
    "which is not installed in this build; give the model in its parsed "
    "JSON form instead (see the solve server's read_tanvex_grammar_tool, "
    "the file grammars/Tanvex grammar.md of the package, and examples/), or use "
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
        """Compile ``model_text`` (with optional ``data_text``) for ``solver``.

        Either may also be given as the path of its file: a path object, or
        a one-line text naming a ``.mod``, ``.dat`` or ``.json`` file (no
        model or data text is just a file name).  A path where there is no
        file raises ``FileNotFoundError`` naming it, before anything else is
        tried; one that is no regular file, or is larger than 1 GiB, an
        ``OSError`` naming it, before it is read.  The model document's
        shape is checked before anything is generated: a fault raises
        ``tanvex.ModelDocumentError`` (a ``SemanticError``) naming it and
        its place (``constraints[2].index_constraint``).
        """
        model_path = _path_of(model_text)
        data_path = _path_of(data_text)
        for path, what in ((model_path, "model"), (data_path, "data")):
            if path is not None and not os.path.exists(path):
                raise FileNotFoundError(errno.ENOENT, f"The {what} file does not exist", path)
        if model_path is not None:
            model_text = read_input_file(model_path, "model")
        if data_path is not None:
            data_text = read_input_file(data_path, "data")

        from ._parsed_models import compile_model, data_of, parsed_model, split_data

        model = parsed_model(model_text)
        if model is None:
            raise FrontEndUnavailableError(COMPILE_UNAVAILABLE_MESSAGE)
        model, data = split_data(model)
        data.update(data_of(data_text))
        return model, compile_model(model, data, solver), data


_FILE_SUFFIXES = (".mod", ".dat", ".json")


def _path_of(value):
    """The path ``value`` stands for (a str), or None when it is a text.

    A path object is a path; so is a text of one line that ends in a model
    or data file suffix and does not begin like a JSON document.
    """
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if not isinstance(value, str):
        return None
    name = value.strip()
    if not name or "\n" in name or "\r" in name or name.startswith("{"):
        return None
    return name if name.lower().endswith(_FILE_SUFFIXES) else None
