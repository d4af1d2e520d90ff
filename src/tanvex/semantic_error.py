"""The exception tanvex raises for errors in a model or its data."""

__all__ = ["SemanticError", "ModelDocumentError"]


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
