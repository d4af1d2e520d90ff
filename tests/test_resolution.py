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


# ---------------------------------------------------------------------------
# Safe index evaluation

INDEX_CASES = [
    (3, {}, 3),
    (2.0, {}, 2.0),
    ((1, "a"), {}, (1, "a")),
    ("2", {}, 2),
    ("2.0", {}, 2.0),
    ("'Paris'", {}, "Paris"),
    ("(1, 2)", {}, (1, 2)),
    ("None", {}, None),
    ("True", {}, True),
    ("i+1", {"i": 2}, 3),
    ("-i", {"i": 2}, -2),
    ("i*2.5", {"i": 2}, 4),
    ("i//2", {"i": 2}, 1),
    ("(i, i+1)", {"i": 2}, (2, 3)),
    ("n//2", {}, 3),
    ("n", {}, 7),
    ("h", {}, 2.5),
    ("h*2", {}, 5),  # 2.5 * 2 -> 5.0 -> 5
    ("n", {"n": 1}, 1),
    ("t", {}, 1),
    ("i/2", {"i": 2}, "i/2"),
    ("i%2", {"i": 2}, "i%2"),
    ("+i", {"i": 2}, "+i"),
    ("i**2", {"i": 2}, "i**2"),
    ("f(1)", {}, "f(1)"),
    ("i//0", {"i": 2}, "i//0"),
    ("Paris", {}, "Paris"),
    ("Lyon", {}, 9),
    ("c", {"c": "zz"}, "c"),
    ("(i, 'a')", {"i": 2}, "(i, 'a')"),
    ("(1, 'a')", {}, (1, "a")),
    ("007", {}, 7),
    ("1 2", {}, "1 2"),
    ("x.y", {}, "x.y"),
    ("lambda: 1", {}, "lambda: 1"),
    ("__import__('os')", {}, "__import__('os')"),
    ("if", {}, "if"),
]


@pytest.mark.parametrize("idx,env,expected", INDEX_CASES)
def test_eval_index(idx, env, expected):
    gen = make_gen(data={"n": 7.0, "h": 2.5, "Lyon": 9, "t": True})
    got = gen._eval_index(idx, env)
    assert got == expected and type(got) is type(expected)


def test_eval_index_never_runs_code_or_warns(recwarn):
    gen = make_gen()
    for text in ["1+2", "3*4", "(1, 2)", "7//2", "1.5*2"]:
        gen._eval_index(text, {})
    assert not [w for w in recwarn if issubclass(w.category, DeprecationWarning)]
    with pytest.raises(TypeError, match="Argument 'env' has incorrect type"):
        gen._eval_index("i", None)


@pytest.mark.parametrize("text", ["-" * 100_000 + "1", "(" * 100_000 + "1" + ")" * 100_000, "1" + "+1" * 100_000])
def test_eval_index_deep_text_survives(text):
    gen = make_gen()
    assert gen._eval_index(text, {}) in (text, 100_001, 1)


# ---------------------------------------------------------------------------
# Parameter data lookup

def range_dim(start):
    return {"type": "range_index", "start": num(start), "end": num(99)}


def param_decl(pname, *dims):
    return {"type": "parameter_external_indexed", "name": pname, "dimensions": list(dims)}


PARAM_CASES = [
    # data value, declaration dims, indices, result value (None: not found)
    ([10, 20, 30], [range_dim(1)], [2], 20.0),
    ([10, 20, 30], [range_dim(0)], [2], 30.0),
    ([10, 20, 30], [{"type": "named_set_dimension", "name": "S"}], [2], 20.0),
    ([10, 20, 30], None, [2], 20.0),
    ([10, 20, 30], None, [0], None),
    ([10, 20, 30], None, [4], None),
    ([10, 20, 30], None, ["2"], 20.0),
    ([10, 20, 30], None, [2.0], 20.0),
    ([10, 20, 30], None, [2.5], None),
    ([[1, 2], [3, 4]], None, [2, 1], 3.0),
    ([1, 10, 2, 20], None, [1], 1.0),
    ({"a": {"b": 4}}, None, ["a", "b"], 4.0),
    ({2.5: 7}, None, [2.5], 7.0),
    ({("a", 1): 4.0}, None, ["a", 1], 4.0),
    ({("a", 1): 4.0}, None, [("a", 1)], 4.0),
    ({("a", 1): 4.0}, None, ["b", 1], None),
    ({("a", 1): None}, None, ["a", 1], "NONE"),
    ({"a": None}, None, ["a"], None),
    ((7, 8, 9), None, [1], 7.0),  # a tuple is read as the list of its items
    ((7, 8, 9), [range_dim(0)], [1], 8.0),
    ([True, 5], None, [1], 1.0),
    ({"a": "txt"}, None, ["a"], "txt"),
    ([10, 20], None, [], [10, 20]),
    ([], None, [], {}),
    ([], None, [1], None),
    (True, None, [], 1.0),
]


@pytest.mark.parametrize("val,dims,indices,expected", PARAM_CASES)
def test_resolve_parameter_table(val, dims, indices, expected):
    decls = [param_decl("p", *dims)] if dims else []
    gen = make_gen(*decls, data={"p": val})
    if expected is None:
        assert gen._resolve_parameter("p", indices, {}, True) == (False, 0.0, False)
        with pytest.raises(SemanticError) as err:
            gen._resolve_parameter("p", indices, {})
        assert str(err.value) == f"Parameter or variable 'p' with indices {indices!s} not found in environment."
    else:
        want = None if expected == "NONE" else expected
        got = gen._resolve_parameter("p", indices, {})
        assert got == (False, want, False) and type(got[1]) is type(want)


@pytest.mark.parametrize(
    "val,expected",
    [(3, (False, 3.0, False)), (True, (False, True, False)), ("abc", (False, "abc", False))],
)
def test_resolve_parameter_scalars(val, expected):
    gen = make_gen(data={"p": val})
    got = gen._resolve_parameter("p", None, {})
    assert got == expected and type(got[1]) is type(expected[1])


@pytest.mark.parametrize("val", [{"a": 1}, [1, 2], None])
def test_resolve_parameter_scalar_misses(val):
    gen = make_gen(data={"p": val})
    assert gen._resolve_parameter("p", None, {}, True) == (False, 0.0, False)


@pytest.mark.parametrize(
    "val,converted",
    [
        (["a", 1.5, "b", 2.5], {"a": 1.5, "b": 2.5}),
        ([["a", 1.5], ["b", 2.5]], {"a": 1.5, "b": 2.5}),
        ([["a", 1], 2], {("a", 1): 2}),
        (["a", 1.5, "b"], None),
        ([1, 10, 2, 20], None),
        ([["a", "x"]], None),
        ([[1, 2], [3, 4]], None),
        ([], {}),
    ],
)
def test_key_value_lists_are_converted_in_place(val, converted):
    gen = make_gen(data={"p": list(val)})
    gen._resolve_parameter("p", ["a"], {}, True)
    assert gen.data_dict["p"] == (converted if converted is not None else val)


def test_conversion_then_lookup_and_log(caplog):
    gen = make_gen(data={"p": ["a", 1.5, "b", 2.5]})
    with caplog.at_level("DEBUG", logger="tanvex.sparseforge"):
        assert gen._resolve_parameter("p", ["a"], {}) == (False, 1.5, False)
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "[resolve_parameter] Converted flat KV list to dict for param 'p': {'a': 1.5, 'b': 2.5}"
    assert messages[1].startswith("[resolve_parameter] Lookup param: p, indices=['a'], val={'a': 1.5")
    assert messages[-1] == "[resolve_parameter] Found numeric param: 1.5"


def test_out_of_list_index_logs_and_misses(caplog):
    gen = make_gen(data={"p": [10, 20, 30]})
    with caplog.at_level("DEBUG", logger="tanvex.sparseforge"):
        assert gen._resolve_parameter("p", [0], {}, True) == (False, 0.0, False)
    messages = [r.getMessage() for r in caplog.records]
    assert "[resolve_parameter] List lookup with start=1: v[-1] (len=3)" in messages
    assert messages[-2:] == [
        "[resolve_parameter] Exception during lookup: list index out of range",
        "[resolve_parameter] Param not found: p, indices=[0]",
    ]


def test_map_companion_wins_and_list_bases():
    gen = make_gen(data={"p": [5], "p__map": {"x": 7}, "q": 3, "q__map": None})
    assert gen._resolve_parameter("p", ["x"], {}) == (False, 7.0, False)
    assert gen.data_dict["p"] == [5]
    assert gen._resolve_parameter("q", None, {}, True) == (False, 0.0, False)
    gen = make_gen(
        param_decl("p", {"type": "named_range_dimension", "name": "R"}),
        rng_decl("R", num(0), num(3)),
        data={"p": [10, 20, 30]},
    )
    assert gen._resolve_parameter("p", [0], {}) == (False, 10.0, False)


def test_parameter_index_uses_env():
    gen = make_gen(data={"p": [10, 20, 30]})
    assert gen._resolve_parameter("p", ["i+1"], {"i": 1}) == (False, 20.0, False)


# ---------------------------------------------------------------------------
# Inline parameters

def inline(pname, value, dims=None):
    d = {"type": "parameter_inline_indexed", "name": pname, "value": value}
    if dims is not None:
        d["dimensions"] = dims
    return d


INLINE_CASES = [
    ([2, 1], 3.0),
    (["2", "1"], 3.0),
    ([3, 1], None),
    ([0, 1], None),
    ([1], None),
    ([1, 1, 1], None),
]


@pytest.mark.parametrize("indices,expected", INLINE_CASES)
def test_inline_array(indices, expected):
    gen = make_gen(inline("q", [[1, 2], [3, 4]]))
    if expected is None:
        with pytest.raises(SemanticError) as err:
            gen._resolve_ast_parameter("q", indices)
        assert str(err.value) == f"AST parameter 'q' with indices {indices!s} not found."
    else:
        assert gen._resolve_ast_parameter("q", indices) == (False, expected, False)


def test_inline_scalar_dict_and_bool():
    gen = make_gen(
        {"type": "parameter_inline", "name": "n", "value": 5},
        inline("b", [True, 2]),
        inline("d", {"a": 5}),
    )
    assert gen._resolve_ast_parameter("n", None) == (False, 5.0, False)
    assert gen._resolve_ast_parameter("n", [1]) == (False, 5.0, False)
    assert gen._resolve_ast_parameter("b", [1]) == (False, 1.0, False)
    assert gen._resolve_ast_parameter("d", ["a"]) == (False, 5.0, False)
    with pytest.raises(SemanticError, match=r"^AST parameter 'b' with indices None not found\.$"):
        gen._resolve_ast_parameter("b", None)
    with pytest.raises(SemanticError, match="AST parameter 'z'"):
        SciPyCSCCodeGenerator({}, {})._resolve_ast_parameter("z", None)


@pytest.mark.parametrize(
    "dims,indices,expected",
    [
        ([range_dim(0)], [0], 5.0),
        ([range_dim(0)], [2], 7.0),
        ([range_dim(0)], [3], None),
        ([range_dim(1)], [1], 5.0),
        ([{"type": "named_range_dimension", "name": "R"}], [0], 5.0),
        (None, [1], 5.0),
    ],
)
def test_inline_array_honours_declared_start(dims, indices, expected):
    # a[0..2] = [5, 6, 7]: a[0] is the first item, not a miss.
    gen = make_gen(inline("a", [5, 6, 7], dims), rng_decl("R", num(0), num(2)))
    if expected is None:
        with pytest.raises(SemanticError):
            gen._resolve_ast_parameter("a", indices)
    else:
        assert gen._resolve_ast_parameter("a", indices) == (False, expected, False)


# ---------------------------------------------------------------------------
# Variable references

def dvar(vname, *dims):
    return {"type": "dvar_indexed", "name": vname, "dimensions": list(dims)}


def register(gen, *names):
    for n in names:
        gen.var_indices[n] = len(gen.var_names)
        gen.var_names.append(n)
        gen.bounds.append([0, None])


VARIABLE_CASES = [
    # registered columns, name, indices, result
    (["x"], "x", None, (True, "x", False)),
    (["x"], "x", [], None),
    (["x_"], "x", [], (True, "x_", False)),
    (["x_2_1"], "x", [2.0, True], (True, "x_2_1", False)),
    (["x_2.5"], "x", [2.5], (True, "x_2.5", False)),
    (["x_a_3"], "x", ["a", 3], (True, "x_a_3", False)),
    (["x_(1, 2)"], "x", [(1, 2)], (True, "x_(1, 2)", False)),
    (["x_1, 2"], "x", [(1, 2)], (True, "x_1, 2", False)),
    (["y_1, 2", "x_1, 2"], "x", [(1, 2)], (True, "x_1, 2", False)),
    (["x_1, 2", "x_((1, 2))"], "x", [(1, 2)], (True, "x_1, 2", False)),
    (["x_((1, 2))", "x_1, 2"], "x", [(1, 2)], (True, "x_((1, 2))", False)),
    (["x[(1, 2)]", "x(_1, 2)", "x_((1, 2))"], "x", [(1, 2)], (True, "x_((1, 2))", False)),
    (["x[(1, 2)]", "x[1, 2]"], "x", [(1, 2)], None),
    (["x_1"], "y", [1], None),
]


@pytest.mark.parametrize("cols,vname,indices,expected", VARIABLE_CASES)
def test_resolve_variable_table(cols, vname, indices, expected):
    gen = make_gen()
    register(gen, *cols)
    assert gen._resolve_variable(vname, indices) == expected


def test_loose_match_index_follows_registry_growth():
    gen = make_gen()
    register(gen, "x_1")
    assert gen._resolve_variable("x", [(1, 2)]) is None
    register(gen, "x_1, 2")
    assert gen._resolve_variable("x", [(1, 2)]) == (True, "x_1, 2", False)
    register(gen, "x_(1), 2")
    assert gen._resolve_variable("x", [(1, 2)]) == (True, "x_1, 2", False)
    gen.var_indices = {"x_(1, (2))": 0}
    assert gen._resolve_variable("x", [(1, 2)]) == (True, "x_(1, (2))", False)


def test_loose_match_is_indexed():
    # Misses against a large registry must not scan every column each time.
    import time

    gen = make_gen()
    gen.var_indices.update((f"x_{i}_{i}", i) for i in range(200_000))
    started = time.perf_counter()
    for i in range(1_000):
        assert gen._resolve_variable("cost", [i]) is None
    assert time.perf_counter() - started < 1.0


DOMAIN_CASES = [
    ([range_dim(1) | {"end": num(3)}], [5], "Index [5] for 'x' is out of declared domain (5 not in [1..3])"),
    ([range_dim(1) | {"end": num(3)}], ["a"],
     "Index ['a'] for 'x' is out of declared domain (a not in [1..3]): 'a' is no loop name here, nor a name of "
     "the model or the data: a loop name is known only inside its sum or forall (a sum or forall without "
     "iterators binds none)"),
    ([range_dim(1) | {"end": num(3.9)}], [4], "Index [4] for 'x' is out of declared domain (4 not in [1..3])"),
    ([range_dim(1) | {"end": num(3.9)}], [3], None),
    (
        [range_dim(1) | {"end": num(3)}, {"type": "named_set_dimension", "name": "Cities"}],
        [5, "d"],
        "Index [5, 'd'] for 'x' is out of declared domain (5 not in [1..3]; d not in Cities)",
    ),
    ([{"type": "named_set_dimension", "name": "Cities"}], ["a"], None),
    ([{"type": "named_set_dimension", "name": "Rec"}], ["b"], "Index ['b'] for 'x' is out of declared domain (b not in Rec)"),
    ([{"type": "named_set_dimension", "name": "Rec"}], ["q"], None),
    ([{"type": "named_set_dimension", "name": "Nowhere"}], ["q"], None),
    ([{"type": "named_set_dimension", "name": "Empty"}], [2], "Index [2] for 'x' is out of declared domain (2 not in Empty)"),
    ([{"type": "named_range_dimension", "name": "R"}], [0], "Index [0] for 'x' is out of declared domain (0 not in [1..2])"),
    ([{"type": "named_range_dimension", "name": "Ext"}], [0], None),
    ([range_dim(1), range_dim(1)], [5], None),
    ([{"type": "range_index", "start": {"type": "number"}, "end": num(3)}], [5], None),
]


@pytest.mark.parametrize("dims,indices,message", DOMAIN_CASES)
def test_declared_domain_check(dims, indices, message, caplog):
    gen = make_gen(
        dvar("x", *dims),
        rng_decl("R", num(1), num(2)),
        {"type": "typed_set", "name": "Empty"},
        data={"Cities": ["a", "b"], "Rec": {"elements": ["q"]}},
    )
    register(gen, "x_1")
    if message is None:
        assert gen._resolve_variable("x", indices) is None
        return
    with caplog.at_level("DEBUG", logger="tanvex.sparseforge"):
        with pytest.raises(SemanticError) as err:
            gen._resolve_variable("x", indices)
    assert str(err.value) == message
    assert caplog.records[-1].getMessage() == "[resolve_variable] " + message


def test_domain_bound_errors_propagate():
    gen = make_gen(dvar("x", {"type": "range_index", "start": num(1), "end": {"type": "call"}}))
    with pytest.raises(SemanticError, match="Unsupported expr in index bound type: call"):
        gen._resolve_variable("x", [5])
    # A registered column is never checked against the domain.
    register(gen, "x_5")
    assert gen._resolve_variable("x", [5]) == (True, "x_5", False)


# ---------------------------------------------------------------------------
# The resolution chain

CHAIN_DECLS = (
    {"type": "parameter_inline", "name": "k", "value": 4},
    inline("arr", [1.5, 2.5]),
    dvar("x", range_dim(1) | {"end": num(3)}),
)


def chain_gen():
    gen = make_gen(*CHAIN_DECLS, data={"d": 2, "both": 9, "arr2": [7, 8], "m": [5], "m__map": {"x": 7},
                                       "tk": {("a", 1): 4.0}})
    register(gen, "v", "both", "x_1", "x_2", "x_3")
    return gen


CHAIN_CASES = [
    # name, indices, env, flag, result
    ("i", None, {"i": 3}, False, (False, 3, False)),
    ("i", None, {"i": None}, False, (False, None, False)),
    ("v", None, {"v": 3}, False, (False, 3, False)),
    ("x", [2], {"x": 3}, False, (True, "x_2", False)),
    ("both", None, None, False, (True, "both", False)),
    ("d", None, None, False, (False, 2.0, False)),
    ("d", None, {}, False, (False, 2.0, False)),
    ("k", None, None, False, (False, 4.0, False)),
    ("arr", [2], None, False, (False, 2.5, False)),
    ("arr2", [2], None, False, (False, 8.0, False)),
    ("zz", None, None, True, (False, 0.0, False)),
    ("m", ["x"], None, False, (False, 7.0, False)),
    ("tk", ["a", 1], None, False, (False, 4.0, False)),
    ("tk", [("a", 1)], None, False, (False, 4.0, False)),
    ("arr2", ["i"], {"i": 1}, False, (False, 7.0, False)),
    ("arr", [2], None, True, (False, 0.0, False)),
]


@pytest.mark.parametrize("vname,indices,env,flag,expected", CHAIN_CASES)
def test_chain_precedence(vname, indices, env, flag, expected):
    gen = chain_gen()
    assert gen._lookup_var_or_param(vname, indices, env, flag) == expected
    assert gen._resolve_param_value(vname, indices, env, flag) == expected


def test_chain_not_found_message_and_log(caplog):
    gen = chain_gen()
    with caplog.at_level("DEBUG", logger="tanvex.sparseforge"):
        with pytest.raises(SemanticError) as err:
            gen._lookup_var_or_param("zz", [2.0, "a"])
    text = "Parameter or variable 'zz' with indices [2.0, 'a'] not found in environment."
    assert str(err.value) == text
    errors = [r for r in caplog.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["[resolve_param_value] SemanticError: " + text]
    with pytest.raises(SemanticError, match=r"^Parameter or variable 'zz' with indices None not found"):
        gen._lookup_var_or_param("zz")


def test_chain_domain_error_ends_the_chain():
    gen = chain_gen()
    for flag in (False, True):
        with pytest.raises(SemanticError, match=r"Index \[5\] for 'x' is out of declared domain \(5 not in \[1\.\.3\]\)"):
            gen._lookup_var_or_param("x", [5], None, flag)


def test_chain_symbolic_when_every_source_misses():
    gen = chain_gen()

    def no_data(name, indices, env, flag):
        raise SemanticError("no data")

    gen._resolve_parameter = no_data
    assert gen._lookup_var_or_param("zz", None, None, True) == (False, "zz", True)
    assert gen._lookup_var_or_param("zz", [2.0, "a", (1, 2)], None, True) == (False, "zz[2.0][a][(1, 2)]", True)
    assert gen._lookup_var_or_param("zz", [], None, True) == (False, "zz[]", True)
    gen._resolve_parameter = lambda *args: None
    assert gen._lookup_var_or_param("k", None, None, False) == (False, 4.0, False)
    gen._resolve_parameter = lambda *args: [1]
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        gen._lookup_var_or_param("q")


def test_other_errors_of_sources_propagate():
    gen = make_gen({"type": "parameter_inline", "name": "s", "value": "abc"})
    gen.data_dict.pop("s")
    with pytest.raises(ValueError):
        gen._lookup_var_or_param("s")


def test_hook_on_instance_serves_nested_lookups():
    gen = chain_gen()
    calls = []
    method = type(gen)._resolve_param_value

    def forced(name, indices=None, env=None, default_zero_if_missing=False):
        calls.append((name, indices))
        return method(gen, name, indices, env, True)

    def eval_expr(expr, env=None):
        # A small evaluator double: an indexed name whose index is a name.
        _, idx, _ = gen._lookup_var_or_param(expr["index"], None, env)
        _, value, _ = gen._lookup_var_or_param(expr["name"], [idx], env)
        return ({}, value)

    gen._eval_expr = eval_expr
    gen._resolve_param_value = forced
    assert gen._eval_expr({"name": "arr2", "index": "i"}, {"i": 2}) == ({}, 8.0)
    assert gen._eval_expr({"name": "nope", "index": "nope2"}, {}) == ({}, 0.0)
    assert calls == [("i", None), ("arr2", [2]), ("nope2", None), ("nope", [0.0])]
    del gen._resolve_param_value
    with pytest.raises(SemanticError):
        gen._lookup_var_or_param("nope")
    assert len(calls) == 4


# ---------------------------------------------------------------------------
# Tuple-indexed column names

TUPLE_NAME_CASES = [
    ("x[(1,'a')]", 7),
    ("x[( 1 , 'a' )]", 7),
    ('x[(1, "a")]', 7),
    ("x[(1, 'a')]", 7),
    ("x[(1, 'a')]]]", 7),
    ("x[(2)]", 8),
    ("x[(1, a)]", None),
    ("x[(1, 'a'(]", "error"),
    ("x[1]", "error"),
    ("'x[(1, 2)]'", "error"),
    ("x[(1, [2])]", "error"),
    ("x[(3)]", "error"),
    ("x", "error"),
]


@pytest.mark.parametrize("vname,expected", TUPLE_NAME_CASES)
def test_resolve_tuple_index_varname(vname, expected):
    gen = make_gen()
    gen.var_indices.update({"x[(1, 'a')]": 7, "x[2]": 8})
    if expected == "error":
        with pytest.raises(SemanticError) as err:
            gen._resolve_tuple_index_varname(vname)
        assert str(err.value) == f"Variable '{vname}' not found in environment."
    else:
        assert gen._resolve_tuple_index_varname(vname) == expected


def test_not_found_range_text():
    assert str(make_gen()._not_found_error("range", "T")) == "Not found: range 'T'"


def test_large_tuple_keyed_table_lookups():
    table = {(i, f"c{i}"): float(i) for i in range(1_000)}
    gen = make_gen(data={"p": table, "q": {f"k{i}": i for i in range(1_000)}})
    for i in range(0, 1_000, 7):
        assert gen._resolve_parameter("p", [i, f"c{i}"], {}) == (False, float(i), False)
        assert gen._resolve_parameter("q", [f"k{i}"], {}) == (False, float(i), False)


@pytest.mark.parametrize("text,expected", [(" 1", 1), ("\t(1, 2)", (1, 2)), ("  i+1", "  i+1"), ("i+1 ", 3), (" x", " x")])
def test_eval_index_leading_blanks(text, expected):
    # The literal reader drops leading blanks; the arithmetic reader does not.
    assert make_gen()._eval_index(text, {"i": 2}) == expected


def test_cyclic_range_names_raise_recursion_error():
    gen = make_gen(rng_decl("R", num(1), name("S")), rng_decl("S", num(1), name("R")))
    with pytest.raises(RecursionError):
        gen._eval_bound(name("R"))
    with pytest.raises(RecursionError):
        gen._eval_bound_dynamic(name("R"), {})


def deep_tuple(levels):
    t = 1
    for _ in range(levels):
        t = (t,)
    return t


def test_deeply_nested_tuple_keys_are_refused():
    key = deep_tuple(200_000)
    gen = make_gen(data={"p": {(1, 2): 3.0}, "q": {"a": 1}})
    with pytest.raises(RecursionError):
        gen._resolve_parameter("p", [key], {})
    with pytest.raises(RecursionError):
        gen._resolve_parameter("q", [key], {})
    with pytest.raises(RecursionError):
        gen._eval_bound({"type": "name", "value": key})
    with pytest.raises(RecursionError):
        gen._eval_bound_dynamic({"type": "name", "value": key}, {})
    assert gen._resolve_parameter("p", [1, 2], {}) == (False, 3.0, False)


# ---------------------------------------------------------------------------
# Cached lookups stay exact when a registry or a data table loses keys


def drop_key(d, key, how):
    if how == "del":
        del d[key]
    elif how == "pop":
        d.pop(key)
    elif how == "popitem":
        assert d.popitem()[0] == key
    else:
        d.clear()


@pytest.mark.parametrize("how", ["del", "pop", "popitem", "clear"])
def test_loose_match_after_columns_are_removed(how):
    gen = make_gen()
    register(gen, "x_(1, 2)")
    assert gen._resolve_variable("x", ["1, 2"]) == (True, "x_(1, 2)", False)
    drop_key(gen.var_indices, "x_(1, 2)", how)
    gen.var_indices["x_(3), 4"] = 0  # as many keys as before
    assert gen._resolve_variable("x", ["3, 4"]) == (True, "x_(3), 4", False)
    assert gen._resolve_variable("x", ["1, 2"]) is None


@pytest.mark.parametrize("how", ["del", "pop", "clear"])
def test_tuple_key_table_after_keys_are_replaced(how):
    table = {f"k{i}": float(i) for i in range(100)}
    gen = make_gen(data={"p": table})
    assert gen._resolve_parameter("p", ["a", 1], {}, True) == (False, 0.0, False)
    if how == "clear":
        table.clear()
        table.update((f"k{i}", float(i)) for i in range(99))
    else:
        drop_key(table, "k99", how)
    table[("a", 1)] = 42.0  # as many keys as before, one of them a tuple
    assert gen._resolve_parameter("p", ["a", 1], {}) == (False, 42.0, False)
    assert gen._resolve_parameter("p", [("a", 1)], {}) == (False, 42.0, False)


# ---------------------------------------------------------------------------
# The shortcut for digit runs gives what the literal reader gives


@pytest.mark.parametrize("text,expected", [("0" * 5000, 0), ("0" * 4301, 0), ("1" * 5000, "1" * 5000), ("007", 7)])
def test_eval_index_long_digit_runs(text, expected):
    got = make_gen()._eval_index(text, {})
    assert got == expected and type(got) is type(expected)
