"""Small builders of model AST nodes and of a generator whose decision
variables are registered, for the evaluator and linear-form tests."""

import logging

from tanvex.sparseforge import SciPyCSCCodeGenerator

QUIET = logging.getLogger("test.evaluator")


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def lit(v):
    return {"type": "string_literal", "value": v}


def ix(n):
    """An index position naming a loop variable or data name."""
    return {"type": "name_reference_index", "name": n}


def nli(v):
    return {"type": "number_literal_index", "value": v}


def binop(op, left, right, **extra):
    return {"type": "binop", "op": op, "left": left, "right": right, **extra}


# Boolean literals, constraint nodes and boolean-typed comparisons.
TRUE = {"type": "boolean_literal", "value": True, "sem_type": "boolean"}
FALSE = {"type": "boolean_literal", "value": False, "sem_type": "boolean"}


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def cmp(op, left, right):
    return binop(op, left, right, sem_type="boolean")


def AND(left, right):
    return {"type": "and", "left": left, "right": right, "sem_type": "boolean"}


def OR(left, right):
    return {"type": "or", "left": left, "right": right, "sem_type": "boolean"}


def NOT(x):
    return {"type": "not", "value": x, "sem_type": "boolean"}


def at(n, *dims):
    return {"type": "indexed_name", "name": n, "dimensions": list(dims)}


def neg(v):
    return {"type": "uminus", "value": v}


def paren(e):
    return {"type": "parenthesized_expression", "expression": e}


def rng(start, end):
    return {"type": "range_specifier", "start": start, "end": end}


def over(var, domain):
    """An iterator: `domain` is a range node or the name of a range or set."""
    if isinstance(domain, str):
        domain = {"type": "named_range", "name": domain}
    return {"iterator": var, "range": domain}


def total(iterators, term, where=None):
    node = {"type": "sum", "iterators": list(iterators), "expression": term}
    if where is not None:
        node["index_constraint"] = where
    return node


def dvar(n, lo=1, hi=None, var_type="float+"):
    """A scalar variable, or one indexed by one or more ranges lo..hi."""
    if hi is None:
        return {"type": "dvar", "name": n, "var_type": var_type}
    dims = hi if isinstance(hi, list) else [(lo, hi)]
    return {"type": "dvar_indexed", "name": n, "var_type": var_type,
            "dimensions": [{"type": "range_index", "start": num(a), "end": num(b)} for a, b in dims]}


def generator(*decls, data=None, objective=None, constraints=None):
    """A generator whose declared variables are registered (bound tightening
    left out, as the constraint phase that feeds it is not part of these
    tests)."""
    ast = {"declarations": list(decls), "constraints": constraints or [],
           "objective": objective or {"type": "minimize", "expression": num(0)}}
    gen = SciPyCSCCodeGenerator(ast, data or {}, QUIET)
    gen._tighten_bounds_from_constraints = lambda *args: None
    gen._build_variables()
    del gen._tighten_bounds_from_constraints
    return gen
