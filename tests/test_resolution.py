"""Name resolution of the code generator: range bounds, safe index evaluation,
parameter, inline and variable lookups, the resolution chain, tuple-indexed
column names."""

import sys

import pytest

from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator


def make_gen(*decls, data=None, ast_extra=None):
    ast = {"declarations": list(decls), "constraints": [], "objective": {}}
    if ast_extra:
        ast.update(ast_extra)
    return SciPyCSCCodeGenerator(ast, data or {})


def num(v):
    return {"type": "number", "value": v}


def name(n):
    return {"type": "name", "value": n}


def binop(op, left, right):
    return {"type": "binop", "op": op, "left": left, "right": right}


def rng_decl(n, start, end):
    return {"type": "range_declaration_inline", "name": n, "start": start, "end": end}


def deep(levels, leaf, wrap):
    node = leaf
    for _ in range(levels):
        node = wrap(node)
    return node


# ---------------------------------------------------------------------------
# Range bounds

BOUND_CASES = [
    # expr, data, static, dynamic(env={})
    (num(3), {}, 3, 3),
    (num(2.9), {}, 2.9, 2),
    (num(-2.9), {}, -2.9, -2),
    (name("n"), {"n": 7}, 7, 7),
    (name("n"), {"n": 2.5}, 2.5, 2),
    (name("n"), {"n": True}, True, 1),
    (binop("+", name("n"), num(1)), {"n": 4}, 5, 5),
    (binop("-", name("n"), num(1)), {"n": 4}, 3, 3),
    (binop("*", num(2), name("h")), {"h": 1.5}, 3.0, 2),
    ({"type": "uminus", "value": num(4)}, {}, -4, -4),
    ({"type": "parenthesized_expression", "expression": num(6)}, {}, 6, 6),
    ({"type": "minl", "args": [num(3), num(1), num(2)]}, {}, 1, 1),
    ({"type": "maxl", "args": [num(3), name("n"), num(2)]}, {"n": 5}, 5, 5),
]


@pytest.mark.parametrize("expr,data,static,dynamic", BOUND_CASES)
def test_bound_values(expr, data, static, dynamic):
    gen = make_gen(data=data)
    got = gen._eval_bound(expr)
    assert got == static and type(got) is type(static)
    got = gen._eval_bound_dynamic(expr, {})
    assert got == dynamic and type(got) is int


def test_dynamic_bound_floor_division_and_env_first():
    gen = make_gen(data={"n": 7, "i": 100})
    half = binop("/", name("n"), num(2))
    assert gen._eval_bound_dynamic(half, {}) == 3
    assert gen._eval_bound_dynamic(half, {"n": -7}) == -4
    assert gen._eval_bound_dynamic(binop("+", name("i"), num(1)), {"i": 2}) == 3
    with pytest.raises(SemanticError, match=r"^Semantic Error: Unsupported operator in index bound binop: /$"):
        gen._eval_bound(half)


def test_range_name_stands_for_its_end():
    gen = make_gen(rng_decl("R", num(1), name("n")), data={"n": 4})
    assert gen._eval_bound_dynamic(name("R"), {}) == 4
    assert gen._eval_bound(name("R")) == 4


@pytest.mark.parametrize("method", ["_eval_bound", "_eval_bound_dynamic"])
def test_unresolvable_bound_name_raises_not_found(method):
    # A name the data lacks (here an enclosing loop variable) has no static
    # value: both evaluators report it instead of silently taking 1.
    gen = make_gen(data={"n": 3})
    args = (binop("+", name("i"), num(1)),) + (({},) if method == "_eval_bound_dynamic" else ())
    with pytest.raises(SemanticError) as err:
        getattr(gen, method)(*args)
    assert str(err.value) == "Semantic Error: Unsupported name in index bound type: i"


@pytest.mark.parametrize(
    "expr,message",
    [
        ({"type": "call"}, "Semantic Error: Unsupported expr in index bound type: call"),
        ({"type": "minl", "args": []}, "Semantic Error: Unsupported expr in index bound type: minl"),
        (binop("%", num(1), num(2)), "Semantic Error: Unsupported operator in index bound binop: %"),
    ],
)
def test_bound_errors_both(expr, message):
    gen = make_gen()
    for call in (lambda: gen._eval_bound(expr), lambda: gen._eval_bound_dynamic(expr, {})):
        with pytest.raises(SemanticError) as err:
            call()
        assert str(err.value) == message


def test_bound_error_details():
    gen = make_gen()
    with pytest.raises(SemanticError, match="^Semantic Error: Unsupported expr in index bound type: <class 'int'>$"):
        gen._eval_bound(5)
    with pytest.raises(SemanticError, match="number literal in index bound type: <class 'str'>"):
        gen._eval_bound_dynamic(num("3"), {})
    assert gen._eval_bound(num("3")) == "3"
    assert gen._eval_bound_dynamic({"type": "number"}, {}) == 0
    with pytest.raises(KeyError):
        gen._eval_bound({"type": "number"})
    with pytest.raises(TypeError, match="Argument 'expr' has incorrect type"):
        gen._eval_bound_dynamic({"type": "binop", "op": "+", "left": None, "right": num(1)}, {})
    with pytest.raises(SemanticError, match="name in index bound type: None"):
        gen._eval_bound_dynamic({"type": "name"}, {})
    # The operand's own error is reported before the operator's.
    with pytest.raises(SemanticError, match="name in index bound"):
        gen._eval_bound(binop("/", name("zz"), num(1)))


@pytest.mark.parametrize(
    "wrap",
    [
        lambda n: {"type": "uminus", "value": n},
        lambda n: {"type": "parenthesized_expression", "expression": n},
        lambda n: binop("+", n, num(1)),
    ],
)
def test_deep_bound_raises_recursion_error(wrap):
    gen = make_gen()
    expr = deep(100_000, num(1), wrap)
    with pytest.raises(RecursionError):
        gen._eval_bound(expr)
    with pytest.raises(RecursionError):
        gen._eval_bound_dynamic(expr, {})
    assert gen._eval_bound(deep(50, num(1), wrap)) is not None
