"""The exception tanvex raises for errors in a model or its data."""

__all__ = ["SemanticError", "ModelDocumentError", "ModelDataError"]


class SemanticError(Exception):
    """An error in an OPL model or its data, such as an undeclared name.

    Constructed with one message text; ``str(error)`` is that text and it is
    also kept as ``error.message``.
    """

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class ModelDocumentError(SemanticError, ValueError):
    """A model document (the parsed JSON form) whose shape is wrong: an
    unknown node type, a missing or misspelt entry, a value of the wrong
    kind, a loop name repeated in one list of iterators, a name declared
    twice.  ``error.path`` is the place of the fault in the document
    (``constraints[2].index_constraint``; empty for the document itself).
    A ``SemanticError``, and a ``ValueError`` as the document's other
    faults are."""

    def __init__(self, message, path=""):
        super().__init__(message)
        self.path = path


class ModelDataError(SemanticError, ValueError):
    """Data (or a value written in the model) that do not fit their
    declaration: a value of the wrong kind, data of the wrong shape, a set
    element given twice.  The message names the set or parameter, the
    element or row, what was given and what is expected; ``error.path`` is
    the place in the data (``cost['a'][2]``).  A ``SemanticError``, and a
    ``ValueError`` as the document's other faults are."""

    def __init__(self, message, path=""):
        super().__init__(message)
        self.path = path
