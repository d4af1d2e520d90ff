"""Iteration over iterator lists: static unrolling, dynamic iteration with
dependent domains, the sum-term filter and tuple-set loop variables."""

import collections
import itertools

import pytest

from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator


def make_gen(*decls, data=None):
    return SciPyCSCCodeGenerator({"declarations": list(decls), "constraints": [], "objective": {}}, data or {})


def num(v):
    return {"type": "number", "value": v}


def name(n):
    return {"type": "name", "value": n}


def plus(left, right):
    return {"type": "binop", "op": "+", "left": left, "right": right}


def rs(start, end):
    return {"type": "range_specifier", "start": start, "end": end}


def it(var, rng):
    return {"iterator": var, "range": rng}


def named(kind, n):
    return {"type": kind, "name": n}


def rng_decl(n, start, end):
    return {"type": "range_declaration_inline", "name": n, "start": start, "end": end}


DECLS = (
    rng_decl("R", num(1), name("n")),
    {"type": "typed_set", "name": "Cities", "value": ["x", "y"]},
    {"type": "typed_set_external", "name": "Ext"},
    {"type": "typed_set", "name": "NoValue", "value": None},
    {"type": "set_declaration", "name": "Plain", "value": [7, 8]},
    {"type": "set_declaration", "name": "PlainData", "value": [7, 8]},
    {"type": "set_declaration", "name": "PlainNone", "value": [4]},
    {"type": "set_declaration", "name": "PlainNoValue"},
    {"type": "typed_set", "name": "Rec"},
    {"type": "typed_set", "name": "Keys"},
    {"type": "set_of_tuples", "name": "Arcs"},
    {"type": "typed_set", "name": "Twice", "value": ["first"]},
    {"type": "typed_set", "name": "Twice", "value": ["second"]},
    {"type": "typed_set", "name": "EmptyData", "value": ["v"]},
)
DATA = {
    "n": 3,
    "Ext": ["e1", "e2"],
    "PlainData": [1, 2],
    "PlainNone": None,
    "Rec": {"elements": [3, 1]},
    "Keys": {"k1": 0, "k2": 0},
    "Arcs": [[1, "a"], [2, "b"]],
    "EmptyData": [],
}


def gen_with_sets():
    return make_gen(*DECLS, data=dict(DATA))


# ---------------------------------------------------------------------------
# Iterator unrolling

UNROLL_CASES = [
    (rs(num(1), num(3)), [1, 2, 3]),
    (rs(num(3), num(1)), []),
    (rs(num(1.9), num(3.7)), [1, 2, 3]),
    (rs(num(-1.5), num(1)), [-1, 0, 1]),
    (rs(num(1), name("n")), [1, 2, 3]),
    (named("named_range", "R"), [1, 2, 3]),
    (named("named_set", "R"), [1, 2, 3]),
    (named("named_range", "Cities"), ["x", "y"]),
    (named("named_set", "Ext"), ["e1", "e2"]),
    (named("named_set", "NoValue"), []),
    (named("named_set", "Plain"), [7, 8]),
    (named("named_set", "PlainData"), [1, 2]),
    (named("named_set", "PlainNone"), [4]),
    (named("named_set", "PlainNoValue"), []),
    (named("named_set", "Rec"), [3, 1]),
    (named("named_set", "Keys"), ["k1", "k2"]),
    (named("named_set", "Arcs"), [(1, "a"), (2, "b")]),
    (named("named_set", "Twice"), ["first"]),
    (named("named_set", "EmptyData"), []),
]


@pytest.mark.parametrize("rng,values", UNROLL_CASES)
def test_unroll_domains(rng, values):
    gen = gen_with_sets()
    loop_vars, loop_ranges = gen._unroll_iterators([it("i", rng)])
    assert loop_vars == ["i"]
    assert list(loop_ranges[0]) == values


def test_unroll_several_and_empty():
    gen = gen_with_sets()
    assert gen._unroll_iterators([]) == ([], [])
    loop_vars, loop_ranges = gen._unroll_iterators([it("i", rs(num(1), num(2))), it("c", named("named_set", "Ext"))])
    assert loop_vars == ["i", "c"]
    assert loop_ranges == [[1, 2], ["e1", "e2"]]
    assert loop_ranges[1] is gen.data_dict["Ext"]  # handed out, not copied


@pytest.mark.parametrize(
    "iterators,message",
    [
        ([it("i", named("named_set", "T"))], "Not found: range or set 'T'"),
        ([it("i", named("named_range", "T"))], "Not found: range or set 'T'"),
        ([it("i", named("named_set_dimension", "Cities"))],
         "Semantic Error: Unsupported iterator range type type: named_set_dimension"),
        ([it("i", rs(num(1), num(2))), it("j", {"type": "weird"})],
         "Semantic Error: Unsupported iterator range type type: weird"),
        # A bound naming an enclosing loop variable has no static value.
        ([it("j", rs(plus(name("i"), num(1)), num(3)))], "Semantic Error: Unsupported name in index bound type: i"),
        ([it("j", rs(num(1), name("missing")))], "Semantic Error: Unsupported name in index bound type: missing"),
    ],
)
def test_unroll_errors(iterators, message):
    gen = gen_with_sets()
    with pytest.raises(SemanticError) as err:
        gen._unroll_iterators(iterators)
    assert str(err.value) == message


def test_unroll_missing_keys_fail_with_lookup_error():
    gen = gen_with_sets()
    with pytest.raises(KeyError):
        gen._unroll_iterators([{"range": rs(num(1), num(2))}])
    with pytest.raises(TypeError, match="Argument 'iterators' has incorrect type"):
        gen._unroll_iterators((it("i", rs(num(1), num(2))),))


# ---------------------------------------------------------------------------
# Dynamic iteration

def values_of(result):
    return [vals for _, vals in result]


def test_dependent_ranges():
    gen = make_gen()
    iters = [it("i", rs(num(1), name("n"))), it("j", rs(plus(name("i"), num(1)), name("n")))]
    result = gen._iterate_iterators_dynamic(iters, {"n": 3})
    assert values_of(result) == [(1, 2), (1, 3), (2, 3)]
    assert [env for env, _ in result] == [{"n": 3, "i": 1, "j": 2}, {"n": 3, "i": 1, "j": 3}, {"n": 3, "i": 2, "j": 3}]
    gen = make_gen(data={"n": 3})
    iters = [it("i", rs(num(1), num(3))), it("j", rs(plus(name("i"), num(1)), num(3)))]
    assert values_of(gen._iterate_iterators_dynamic(iters, {})) == [(1, 2), (1, 3), (2, 3)]


def test_empty_iterators_and_empty_domains():
    gen = make_gen()
    outer = {"a": 1}
    result = gen._iterate_iterators_dynamic([], outer)
    assert result == [({"a": 1}, ())] and result[0][0] is not outer
    iters = [it("i", rs(num(1), num(3))), it("j", rs(num(5), name("i")))]
    assert gen._iterate_iterators_dynamic(iters, {}) == []


def test_outer_binding_restored_after_inner_loop():
    gen = make_gen()
    iters = [it("a", rs(num(1), num(2))), it("b", rs(num(1), name("k"))), it("k", rs(num(1), num(2)))]
    outer = {"k": 5}
    result = gen._iterate_iterators_dynamic(iters, outer)
    assert values_of(result) == list(itertools.product([1, 2], range(1, 6), [1, 2]))
    assert all(env["k"] == vals[2] for env, vals in result)
    assert outer == {"k": 5}
    result[0][0]["a"] = 99
    assert result[1][0]["a"] == 1


def test_repeated_loop_name():
    gen = make_gen()
    iters = [it("i", rs(num(1), num(2))), it("i", rs(num(1), num(3)))]
    result = gen._iterate_iterators_dynamic(iters, {})
    assert values_of(result) == list(itertools.product([1, 2], [1, 2, 3]))
    assert [env["i"] for env, _ in result] == [1, 2, 3, 1, 2, 3]


DYNAMIC_SET_CASES = [
    (named("named_set", "Rec"), [3, 1]),
    (named("named_set_dimension", "Rec"), [3, 1]),
    (named("named_set", "Keys"), ["k1", "k2"]),
    (named("named_set", "Cities"), ["x", "y"]),
    (named("named_set", "Arcs"), [(1, "a"), (2, "b")]),
    (named("named_range", "R"), [1, 2, 3]),
    # Resolved like unrolling does; none of these may come back empty.
    (named("named_set", "R"), [1, 2, 3]),
    (named("named_range", "Cities"), ["x", "y"]),
    (named("named_range", "Ext"), ["e1", "e2"]),
    (named("named_set", "Plain"), [7, 8]),
    (named("named_set", "PlainNone"), [4]),
]


@pytest.mark.parametrize("rng,values", DYNAMIC_SET_CASES)
def test_dynamic_named_domains(rng, values):
    gen = gen_with_sets()
    assert values_of(gen._iterate_iterators_dynamic([it("s", rng)], {})) == [(v,) for v in values]


@pytest.mark.parametrize("kind", ["named_set", "named_range", "named_set_dimension"])
def test_dynamic_unknown_name_is_not_found(kind):
    gen = gen_with_sets()
    with pytest.raises(SemanticError) as err:
        gen._iterate_iterators_dynamic([it("i", rs(num(1), num(2))), it("s", named(kind, "T"))], {})
    assert str(err.value) == "Not found: range or set 'T'"


@pytest.mark.parametrize(
    "entry,error",
    [
        ({"iterator": "i", "range": {"type": "weird"}}, "Unsupported iterator range type type: weird"),
        ({"iterator": "i"}, "Unsupported iterator range type type: None"),
        ({"iterator": "i", "range": None}, "Unsupported iterator range type type: None"),
    ],
)
def test_dynamic_unsupported_range(entry, error):
    gen = make_gen()
    with pytest.raises(SemanticError, match=error):
        gen._iterate_iterators_dynamic([entry], {})


def test_dynamic_entry_and_bound_type_errors():
    gen = make_gen()
    with pytest.raises(AttributeError):
        gen._iterate_iterators_dynamic([5], {})
    with pytest.raises(TypeError, match="Argument 'it' has incorrect type"):
        gen._iterate_iterators_dynamic([collections.OrderedDict(iterator="i", range=rs(num(1), num(2)))], {})
    with pytest.raises(TypeError, match="Argument 'expr' has incorrect type"):
        gen._iterate_iterators_dynamic([it("i", {"type": "range_specifier", "end": num(2)})], {})


INDEPENDENT = [
    [it("i", rs(num(1), num(3)))],
    [it("i", rs(num(1), name("n"))), it("c", named("named_set", "Cities"))],
    [it("a", named("named_set", "Arcs")), it("r", named("named_range", "R"))],
    [it("p", named("named_set", "PlainData")), it("q", named("named_set", "Rec")), it("k", named("named_set", "Keys"))],
    [it("i", rs({"type": "uminus", "value": num(1)}, {"type": "maxl", "args": [num(0), name("n")]}))],
    [it("i", rs(num(1), num(2))), it("e", named("named_set", "EmptyData"))],
]


@pytest.mark.parametrize("iters", INDEPENDENT)
def test_both_mechanisms_agree_on_independent_domains(iters):
    gen = gen_with_sets()
    loop_vars, loop_ranges = gen._unroll_iterators(iters)
    dynamic = gen._iterate_iterators_dynamic(iters, {"z": 0})
    assert values_of(dynamic) == list(itertools.product(*loop_ranges))
    for env, vals in dynamic:
        assert env == {"z": 0, **dict(zip(loop_vars, vals))}


def test_deep_range_bound_in_iteration():
    gen = make_gen()
    end = num(1)
    for _ in range(100_000):
        end = {"type": "parenthesized_expression", "expression": end}
    with pytest.raises(RecursionError):
        gen._iterate_iterators_dynamic([it("i", rs(num(1), end))], {})
    with pytest.raises(RecursionError):
        gen._unroll_iterators([it("i", rs(num(1), end))])


def test_many_iterators_do_not_recurse():
    gen = make_gen()
    iters = [it(f"v{k}", rs(num(1), num(1))) for k in range(20_000)]
    result = gen._iterate_iterators_dynamic(iters, {})
    assert len(result) == 1 and result[0][1] == (1,) * 20_000


def test_dynamic_iteration_is_fast():
    import time

    gen = make_gen(
        {"type": "set_of_tuples", "name": "Arcs"},
        data={"Arcs": [[i, i + 1] for i in range(300)], "n": 300},
    )
    iters = [it("i", rs(num(1), name("n"))), it("a", named("named_set", "Arcs"))]
    started = time.perf_counter()
    assert len(gen._iterate_iterators_dynamic(iters, {})) == 90_000
    assert time.perf_counter() - started < 2.0


# ---------------------------------------------------------------------------
# Sum-term filter

NE = {"type": "binop", "op": "!=", "left": name("i"), "right": name("j")}


def filter_gen():
    gen = make_gen()

    def eval_expr(expr, env=None):
        # Evaluator double: a ground comparison of two loop variables.
        if expr.get("op") == "!=":
            return ({}, 1.0 if env[expr["left"]["value"]] != env[expr["right"]["value"]] else 0.0)
        if expr.get("type") == "boom":
            raise SemanticError("decision variable in a condition")
        if expr.get("type") == "triple":
            return ({}, 0.0, 0.0)
        return ({}, expr["value"])

    gen._eval_expr = eval_expr
    return gen


@pytest.mark.parametrize(
    "loop_vars,idx,cond,expected",
    [
        (["i", "j"], (1, 2), None, ({"n": 5, "i": 1, "j": 2}, True)),
        (["i", "j"], (2, 2), NE, ({"n": 5, "i": 2, "j": 2}, False)),
        (["i", "j"], (1, 2), NE, ({"n": 5, "i": 1, "j": 2}, True)),
        (["i", "j", "k"], (1, 2), None, ({"n": 5, "i": 1, "j": 2}, True)),
        (["i"], (1, 2), None, ({"n": 5, "i": 1}, True)),
        (["n"], (9,), None, ({"n": 9}, True)),
        (["i"], (1,), {"type": "boom"}, ({"n": 5, "i": 1}, True)),
        (["i"], (1,), {"type": "triple"}, ({"n": 5, "i": 1}, True)),
        (["i"], (1,), {"type": "v", "value": ""}, ({"n": 5, "i": 1}, False)),
        (["i"], (1,), {"type": "v", "value": "x > 0"}, ({"n": 5, "i": 1}, True)),
        (["t", "u"], ([1, "a"], [2]), None, ({"n": 5, "t": (1, "a"), "u": [2]}, True)),
        (["t"], ((1, "a"),), None, ({"n": 5, "t": (1, "a")}, True)),
    ],
)
def test_should_include_sum_term(loop_vars, idx, cond, expected):
    gen = filter_gen()
    env = {"n": 5}
    result = gen._should_include_sum_term(loop_vars, idx, {"t"}, env, cond, {"type": "number", "value": 1})
    assert result == expected
    assert env == {"n": 5}


def test_sum_term_filter_interrupt_propagates():
    gen = make_gen()

    def interrupted(expr, env=None):
        raise KeyboardInterrupt

    gen._eval_expr = interrupted
    with pytest.raises(KeyboardInterrupt):
        gen._should_include_sum_term(["i"], (1,), set(), {}, {"type": "x"}, {})
    with pytest.raises(TypeError):
        gen._should_include_sum_term(["t"], (5,), {"t"}, {}, None, {})


# ---------------------------------------------------------------------------
# Tuple-set loop variables

def test_get_tuple_set_names():
    gen = make_gen(
        {"type": "set_of_tuples", "name": "A"},
        {"type": "set_of_tuples_external", "name": "B"},
        {"type": "typed_set", "name": "C"},
        {"type": "set_declaration", "name": "D"},
    )
    iters = [
        it("a", named("named_set", "A")),
        it("b", named("named_set", "B")),
        it("a", named("named_set", "B")),
        it("c", named("named_set", "C")),
        it("d", named("named_set", "D")),
        it("u", named("named_set", "Unknown")),
        it("r", named("named_range", "A")),
        {"iterator": "x"},
        {"range": named("named_set", "A")},
    ]
    assert gen._get_tuple_set_names(iters) == {"a", "b", None}
    assert gen._get_tuple_set_names([]) == set()
    with pytest.raises(AttributeError):
        gen._get_tuple_set_names([{"iterator": "x", "range": None}])


def test_deeply_nested_tuple_loop_name_is_refused():
    name_key = 1
    for _ in range(200_000):
        name_key = (name_key,)
    gen = make_gen()
    with pytest.raises(RecursionError):
        gen._iterate_iterators_dynamic([it(name_key, rs(num(1), num(2)))], {})
    with pytest.raises(RecursionError):
        gen._should_include_sum_term([name_key], (1,), set(), {}, None, {})
