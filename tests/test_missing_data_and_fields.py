"""Names and data that are not there, and fields of tuple values, read alike
in the evaluator, in constraint sides and in the objective; whole models are
generated and their programs solved with SciPy."""

import re

import pytest

from tanvex.semantic_error import SemanticError

from bigm_models import con, model, optimum, var
from opl_nodes import at, binop, dvar, generator, ix, name, neg, nli, num, over, paren, rng, total

X = name("x")


def times(k, e):
    return binop("*", num(k), e)


def not_found(item, indices):
    return re.escape(f"Parameter or variable '{item}' with indices {indices} not found in environment.")


def max_x(constraints, data=None, decls=(), objective=X):
    """maximize the objective over x >= 0 under the constraints."""
    return optimum(model([var("x", "float+"), *decls], constraints, "maximize", objective), data)


# ------------------------------------------ names nobody knows in a side

@pytest.mark.parametrize("constraint, data, expected", [
    (con("<=", binop("+", X, times(3, name("q"))), num(3)), {}, not_found("q", None)),
    (con("<=", X, neg(name("q"))), {}, not_found("q", None)),
    (con("<=", binop("+", X, name("q")), num(3)), {}, not_found("q", None)),
    (con("<=", binop("+", X, times(3, at("q", nli(1)))), num(3)), {}, not_found("q", [1])),
    (con("<=", binop("+", X, times(3, name("q"))), num(3)), {"q": 0.5}, 1.5),
    (con("<=", X, neg(name("q"))), {"q": -2}, 2.0),
    # A missing entry of data that is there counts as zero.
    (con("<=", binop("+", X, times(3, at("q", nli(2)))), num(3)), {"q": {1: 5.0}}, 3.0),
])
def test_unknown_names_in_a_side_are_reported(constraint, data, expected):
    if isinstance(expected, str):
        with pytest.raises(SemanticError, match=f"^{expected}$"):
            max_x([constraint], data)
    else:
        assert max_x([constraint], data) == pytest.approx(expected)
