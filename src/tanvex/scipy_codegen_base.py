"""Base class and metaclass of the SciPy code generators of tanvex.

A code generator turns a parsed OPL model (a tree of plain dictionaries) and
its data into the text of a Python program that solves the model with
SciPy.  The concrete generator, ``tanvex.sparseforge.SciPyCSCCodeGenerator``,
derives from :class:`SciPyCodeGeneratorBase` and brings all of its own
members; the base only marks the family and records its members.
"""

__all__ = ["CodeGeneratorMeta", "SciPyCodeGeneratorBase"]


class CodeGeneratorMeta(type):
    """Metaclass of the code generators: keeps a registry of generator classes.

    Every class created with this metaclass that derives from another class of
    the family is recorded in :attr:`registry` under its dotted name
    (``module.qualname``); a later class of the same dotted name replaces the
    earlier entry.  The metaclass adds, removes and wraps nothing in the class
    namespace, so a class created directly as
    ``CodeGeneratorMeta(name, (SciPyCodeGeneratorBase,), namespace)`` gets
    exactly the members and annotations that ``namespace`` holds.
    """

    registry: dict = {}

    def __new__(mcls, name, bases, namespace, **kwargs):
        cls = super().__new__(mcls, name, bases, namespace, **kwargs)
        if any(isinstance(base, CodeGeneratorMeta) for base in bases):
            key = f"{cls.__module__}.{cls.__qualname__}"
            CodeGeneratorMeta.registry[key] = cls
        return cls

    @classmethod
    def generators(mcls):
        """Return the registered generator classes, in registration order."""
        return list(CodeGeneratorMeta.registry.values())


class SciPyCodeGeneratorBase(metaclass=CodeGeneratorMeta):
    """Common base of the classes that compile a model AST to SciPy code.

    A generator is constructed with the model AST, the data dictionary and an
    optional logger, and its ``generate_code()`` returns the program text.
    A generator makes one program: a ``generate_code()`` made from another
    thread while one runs, or once one has returned the program, raises a
    RuntimeError (make one generator per program, and per thread).
    Subclasses provide their own constructor and ``generate_code``; the base
    holds no state.
    """

    def generate_code(self):
        """Return the text of the generated Python program."""
        raise NotImplementedError(
            f"{type(self).__name__} does not implement generate_code()"
        )
