"""The exception tanvex raises for errors in a model or its data."""

__all__ = ["SemanticError"]


class SemanticError(Exception):
    """An error in an OPL model or its data, such as an undeclared name.

    Constructed with one message text; ``str(error)`` is that text and it is
    also kept as ``error.message``.
    """

    def __init__(self, message):
        super().__init__(message)
        self.message = message
