"""The expression evaluator: dispatch and result checks, literals and names,
indexed names, index expressions, tuples and fields, arithmetic,
comparisons, boolean connectives, minl/maxl and sums."""

import logging
import re

import pytest

from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import ExpressionEvaluator

from isolated import run_python
from opl_nodes import at, binop, dvar, generator, ix, lit, name, neg, nli, num, over, paren, rng, total

TUPLE = {"type": "tuple_literal", "elements": []}


def tup(*elements):
    return {"type": "tuple_literal", "elements": list(elements)}


def cmp(op, left, right):
    return binop(op, left, right, sem_type="boolean")


def logic(kind, left, right=None):
    if kind == "not":
        return {"type": "not", "value": left}
    return {"type": kind, "left": left, "right": right}


@pytest.fixture
def gen():
    """x[1..3], scalar y and b, string and number data."""
    return generator(dvar("x", 1, 3), dvar("y"), dvar("b", var_type="boolean"),
                     data={"s": "ab", "t2": "cd", "n": 3, "lst": [1, 2], "flag": True})


@pytest.fixture
def ev(gen):
    gen._eval_expr(num(0))
    return gen._expr_evaluator


def in_build(gen):
    gen._allow_symbolic_bool = True
    return gen


# ---------------------------------------------------------------- dispatch

EVAL_CASES = [
    (num(2), None, ({}, 2.0)),
    (num(2.5), None, ({}, 2.5)),
    (num(True), None, ({}, 1.0)),
    ({"type": "boolean_literal"}, None, ({}, 0.0)),
    ({"type": "boolean_literal", "value": "false"}, None, ({}, 1.0)),
    (nli(3), None, ({}, 3)),
    (lit("abc"), None, ({}, "abc")),
    # A "constraint" node is the comparison it writes.
    ({"type": "constraint", "op": "<=", "left": num(1), "right": num(2)}, None, ({}, 1.0)),
    ({"type": "constraint", "op": "!=", "left": num(1), "right": num(1)}, None, ({}, 0.0)),
    (paren(name("y")), None, ({"y": 1.0}, 0.0)),
    (name("i"), {"i": 3}, ({}, 3.0)),
    (name("x_2"), None, ({"x_2": 1.0}, 0.0)),
    ({"type": "implies", "left": num(1), "right": num(0)}, None, ({}, 0.0)),
    ({"type": "implies", "left": num(0), "right": num(0)}, None, ({}, 1.0)),
    (ix("i"), {"i": 2}, ({}, 2.0)),
    (ix("i"), {"i": "a"}, ({}, "a")),
    (ix("i"), {}, ({}, "i")),
    # A tuple is the tuple, as a "name" node reads it.
    (ix("t"), {"t": ("a", 1)}, ({}, ("a", 1))),
    ({"type": "name_reference_index"}, {}, ({}, "None")),
]


@pytest.mark.parametrize("node, env, expected", EVAL_CASES)
def test_eval_results(gen, node, env, expected):
    got = gen._eval_expr(node, env)
    assert got == expected
    assert type(got[1]) is type(expected[1])


def test_entry_line_and_missing_type(gen, caplog):
    with caplog.at_level(logging.DEBUG, logger="tanvex.sparseforge"):
        with pytest.raises(SemanticError) as info:
            gen._eval_expr({"value": 1})
    assert str(info.value) == "Semantic Error: Unsupported expr type: missing or non-string 'type'"
    assert caplog.messages == ["[EVAL_ENTRY] type=None, expr={'value': 1}, env=None"]


def test_debug_lines_of_one_handler(gen, caplog):
    with caplog.at_level(logging.DEBUG, logger="tanvex.sparseforge"):
        gen._eval_expr(num(2), {"i": 1})
    assert caplog.messages == [
        "[EVAL_ENTRY] type=number, expr={'type': 'number', 'value': 2}, env={'i': 1}",
        "[EVAL] Handler for type 'number' returned: ({}, 2) (type: <class 'tuple'>)",
        "[EVAL] Handler for type 'number' returned tuple: coef={}, val=2 (type(val): <class 'int'>)",
    ]


def test_unknown_type_and_missing_literal_value(gen):
    with pytest.raises(NotImplementedError) as info:
        gen._eval_expr({"type": "foo"})
    assert str(info.value) == "Expression type 'foo' is not supported by the SciPy code generator."
    with pytest.raises(KeyError):
        gen._eval_expr({"type": "string_literal"})


# What a decision variable where only data may stand is told.
DATA_ONLY_TAIL = ("that must be decided from the data: a filter (index_constraint), the condition of a conditional "
                  "and the arguments of minl and maxl take data only (parameters, loop names, numbers), never a "
                  "decision variable; a condition on variables is stated as a constraint (an implication_constraint, "
                  "say)")


@pytest.mark.parametrize("returned, message", [
    (None, "ExpressionEvaluator.eval: handler for type 'number' returned None (expr={'type': 'number', 'value': 1})"),
    ([{}, 1.0], "The evaluation of the 'number' node gave [{}, 1.0], not a pair (coefficients, value)"),
    (({}, 1.0, 2), "The evaluation of the 'number' node gave ({}, 1.0, 2), not a pair (coefficients, value)"),
    (({}, None), "the 'number' node has no value (null in the data): give it a number, or a text"),
    (({}, [1]), "the 'number' node stands for many values here ([1]), not one: one value is needed here"),
    (({}, {"a": 1}), "the 'number' node stands for many values here ({'a': 1}), not one: one value is needed here"),
])
def test_replaced_handler_results_are_checked(ev, returned, message):
    ev._eval_number = lambda expr, env: returned
    with pytest.raises(SemanticError) as info:
        ev.eval(num(1))
    assert str(info.value) == message


def test_replaced_handler_is_found_at_call_time(ev):
    class Tup(tuple):
        pass
    ev._eval_number = lambda expr, env: Tup(({"q": 2.0}, True))
    got = ev.eval(num(1))
    assert got == ({"q": 2.0}, 1.0) and type(got) is tuple
    ev._get_handler = lambda t: None  # every node now goes to the literal fallback
    assert ev.eval(nli(4)) == ({}, 4)
    with pytest.raises(NotImplementedError):
        ev.eval(num(1))


def test_handler_lookup_and_implies_rewrite(ev):
    assert ev._get_handler("nope") is None
    assert ev._get_handler("sum") == ev._eval_sum
    a, b = num(1), num(2)
    node = {"type": "implies", "left": a, "right": b}
    out = ev._rewrite_implies(node)
    assert out == {"type": "or", "left": {"type": "not", "value": a}, "right": b}
    assert out["left"]["value"] is a and out["right"] is b and list(out) == ["type", "left", "right"]
    with pytest.raises(KeyError):
        ev._rewrite_implies({"type": "implies", "left": a})


def test_argument_types_are_exact(ev):
    class D(dict):
        pass
    with pytest.raises(TypeError, match=r"Argument 'expr' has incorrect type \(expected dict, got D\)"):
        ev.eval(D(type="number", value=1))
    with pytest.raises(TypeError, match=r"Argument 't' has incorrect type \(expected str, got S\)"):
        ev.eval({"type": type("S", (str,), {})("number"), "value": 1})


# ------------------------------------------------------ names and conditions

def test_names(gen):
    assert gen._eval_expr(name("b")) == ({"b": 1.0}, 0.0)
    assert gen._eval_expr(name("s")) == ({}, "ab")
    with pytest.raises(SemanticError, match=r"^'l' stands for many values here \(\[1, 2\]\), not one: it is indexed"):
        gen._eval_expr(name("l"), {"l": [1, 2]})
    with pytest.raises(SemanticError, match=r"^Parameter or variable 'q' with indices None not found"):
        gen._eval_expr(name("q"))


def test_conditionals(gen):
    cond = {"type": "conditional", "condition": num(0), "else": num(7)}
    assert gen._eval_expr(cond) == ({}, 7.0)  # "then" is never read
    assert gen._eval_expr({**cond, "condition": num(2), "then": name("y")}) == ({"y": 1.0}, 0.0)
    with pytest.raises(SemanticError, match=r"^A decision variable stands in the condition of a conditional that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"):
        gen._eval_expr({**cond, "condition": name("y"), "then": num(1)})
    assert gen._eval_expr({**cond, "condition": name("s"), "then": num(1)}) == ({}, 1.0)  # data text decides


def test_conditional_on_an_undecided_comparison_is_refused(gen):
    # In a constraint build, x > 0 is text; a conditional cannot pick a
    # branch from it.
    in_build(gen)
    node = {"type": "conditional", "condition": cmp(">", name("y"), num(0)), "then": num(1), "else": num(2)}
    with pytest.raises(SemanticError, match=r"^A decision variable stands in the condition of a conditional that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"):
        gen._eval_expr(node)


# ------------------------------------------------------------- indexed names

SETS = {"S": ["a", "b", "c"]}


def param_gen(data, *dims):
    decls = [{"type": "set_declaration", "name": "S"},
             {"type": "parameter_external_indexed", "name": "p", "dimensions": list(dims)}]
    return generator(*decls, dvar("x", 1, 3), data={**SETS, **data})


SET_DIM = {"type": "named_set_dimension", "name": "S"}
RANGE_DIM = {"type": "range_index", "start": num(1), "end": num(4)}


@pytest.mark.parametrize("data, dims, indices, expected", [
    ({"p": [10, 20, 30]}, [SET_DIM], [lit("b")], 20.0),
    ({"p": [[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]]}, [SET_DIM, RANGE_DIM], [lit("c"), nli(4)], 12.0),
    ({"p__map": {"b": 7}, "p": [10, 20, 30]}, [SET_DIM], [lit("b")], 7.0),
    ({"p__map": [10, 20, 30]}, [SET_DIM], [lit("b")], 20.0),
    ({"p": {"z": 5}}, [SET_DIM], [lit("z")], 5.0),
    ({"p": [True]}, [SET_DIM], [nli(1)], 1.0),
    ({"p": ["u", "v"]}, [SET_DIM], [nli(2)], "v"),
])
def test_indexed_parameters(data, dims, indices, expected):
    g = param_gen(data, *dims)
    got = g._eval_expr(at("p", *indices))
    assert got == ({}, expected) and type(got[1]) is type(expected)


def test_indexed_names(gen):
    assert gen._eval_expr(at("x", ix("i")), {"i": 2}) == ({"x_2": 1.0}, 0.0)
    g = param_gen({"p": [[1, 2], [3, 4]]}, RANGE_DIM)
    with pytest.raises(SemanticError) as info:
        g._eval_expr(at("p", nli(1)))
    assert str(info.value) == "Expected float, str, or dict for parameter value, got <class 'list'>: [1, 2]"


def test_declarations_are_read_as_they_are_at_each_evaluation():
    g = param_gen({"p": [10, 20, 30]}, SET_DIM)
    decl = g.ast["declarations"][1]
    p_b = at("p", lit("b"))
    assert g._eval_expr(p_b) == ({}, 20.0)
    decl["name"] = "p_old"  # changed in place: no declaration of p now
    with pytest.raises(SemanticError, match=r"'p' with indices \['b'\] not found"):
        g._eval_expr(p_b)
    decl["name"] = "p"
    assert g._eval_expr(p_b) == ({}, 20.0)
    g.ast["declarations"][1] = {"type": "dvar_indexed", "name": "p", "dimensions": [SET_DIM]}  # replaced
    with pytest.raises(SemanticError, match=r"'p' with indices \['b'\] not found"):
        g._eval_expr(p_b)
    g.ast["declarations"].insert(0, decl)  # an earlier declaration of the same name wins
    assert g._eval_expr(p_b) == ({}, 20.0)
    g.ast["declarations"] = [d for d in g.ast["declarations"] if d is not decl]
    with pytest.raises(SemanticError):
        g._eval_expr(p_b)
    g._find_decl = lambda name, decl_type=None: decl if name == "p" else None  # a replacement is asked
    assert g._eval_expr(p_b) == ({}, 20.0)


def test_symbolic_lookups(gen):
    # What the resolver answers for a reference that nothing knows while
    # missing parameters count as zero.
    gen._resolve_param_value = lambda name, indices=None, env=None, zero=False: (False, "q[1][2]", True)
    with pytest.raises(SemanticError, match=r"^Not found: indexed variable or parameter 'q'$"):
        gen._eval_expr(at("q", nli(1), nli(2)))
    assert gen._eval_expr(at("q", lit("a"))) == ({"q": 1.0}, 0.0)
    with pytest.raises(SemanticError, match=r"^Unresolved name 'q' in expression \(missing parameter or variable\)$"):
        gen._eval_expr(name("q"))


# ---------------------------------------------------------- index expressions

INDEX_CASES = [
    (nli(3.0), {}, 3), (nli(2.5), {}, 2.5), (nli("3"), {}, "3"),
    (ix("i"), {"i": 2.0}, 2), (ix("i"), {"i": "7"}, 7), (ix("i"), {"i": "a"}, "a"),
    (ix("n"), {}, 3), (ix("n"), {"n": 9}, 9), (ix("w"), {}, "w"),
    (name("k"), {"k": "12"}, 12), (name("k"), {"k": " -3 "}, -3), (name("k"), {"k": "1_000"}, 1000),
    (name("k"), {"k": "2.5"}, "2.5"), ({"type": "name"}, {}, None),
    (lit("12"), {}, "12"), ({"type": "string_literal"}, {}, None),
    (binop("+", ix("i"), nli(1)), {"i": 2}, 3), (binop("+", ix("i"), nli(1)), {}, "(i + 1)"),
    (binop("*", nli(2.5), nli(2)), {}, "(2.5 * 2)"), (binop("*", nli(2.0), nli(2)), {}, 4),
    (binop("+", ix("t"), nli(1)), {"t": True}, 2), (binop("/", ix("a"), nli(2)), {}, "(a / 2)"),
    (binop("-", nli(2), nli(5)), {}, -3),
    (neg(ix("i")), {"i": 3}, -3), (neg(ix("j")), {}, "-(j)"), (neg(nli(2.0)), {}, -2), (neg(nli(2.5)), {}, -2.5),
    (paren(binop("+", nli(1), nli(1))), {}, 2),
    ({"type": "minl", "args": [num(3), num(5)]}, {}, 3),
    (tup(nli(1), lit("a"), tup(nli(2.0))), {}, (1, "a", (2,))), (tup("b"), {}, ("b",)), (tup(), {}, ()),
    ({"type": "index_expr", "value": 4.0}, {}, 4), ({"type": "number", "value": 4.0}, {}, 4),
    ({"type": "index_expr", "name": "n"}, {"n": 1}, 1), ({"type": "indexed_name", "name": "p"}, {}, "p"),
]


@pytest.mark.parametrize("node, env, expected", INDEX_CASES)
def test_index_values(gen, node, env, expected):
    got = gen._eval_index_expr(node, env)
    assert got == ({}, expected) and type(got[1]) is type(expected)


@pytest.mark.parametrize("node, error, message", [
    (binop("/", nli(7), nli(2)), SemanticError, "Semantic Error: Unsupported operator in index: /"),
    (binop("%", nli(7), nli(2)), SemanticError, "Semantic Error: Unsupported operator in index: %"),
    ({"type": "index_expr"}, SemanticError, "Semantic Error: Unsupported index expr type: index_expr"),
    ({}, SemanticError, "Semantic Error: Unsupported index expr type: None"),
    (neg(tup()), TypeError, "bad operand type for unary -: 'tuple'"),
    (binop("+", "i", nli(1)), TypeError, "Argument 'dim_expr' has incorrect type (expected dict, got str)"),
])
def test_index_refusals(gen, node, error, message):
    with pytest.raises(error) as info:
        gen._eval_index_expr(node, {})
    assert str(info.value) == message


def test_index_entry_shares_the_evaluator(gen):
    fresh = generator(dvar("y"))
    assert fresh._eval_index_expr(nli(1), {}) == ({}, 1)
    ev = fresh._expr_evaluator
    fresh._eval_expr(num(1))
    assert fresh._expr_evaluator is ev and type(ev) is ExpressionEvaluator and ev.parent is fresh


# ------------------------------------------------------------------ tuples

def test_tuple_literals(gen):
    node = tup(num(3), lit("abc"), tup(num(1), num(2)), {"type": "boolean_literal", "value": True},
               {"type": "boolean_literal"}, "a", nli(3), name("y"))
    got = gen._eval_expr(node)
    assert got == ({}, (3.0, "abc", (1.0, 2.0), True, False, "a", 3, 0.0))
    assert [type(v) for v in got[1][3:5]] == [bool, bool] and type(got[1][6]) is int
    assert gen._eval_expr(tup()) == ({}, ())
    for bad, text in [(lit(None), "<class 'NoneType'>"), (lit([1]), "<class 'list'>")]:
        with pytest.raises(SemanticError, match=rf"^Tuple element evaluated to unsupported type: {text}$"):
            gen._eval_expr(tup(bad))


def test_extract_index_value():
    assert ExpressionEvaluator._extract_index_value(({}, 5.0)) == 5.0
    assert ExpressionEvaluator._extract_index_value(({}, 5.0, 1)) == ({}, 5.0, 1)
    assert ExpressionEvaluator._extract_index_value((1, 2)) == (1, 2)


TUPLE_SET_DECLS = [
    {"type": "tuple_type", "name": "Arc", "fields": [{"name": "id"}, {"name": "tag"}]},
    {"type": "set_of_tuples", "name": "A", "tuple_type": "Arc"},
]


def tuple_gen(data, *decls):
    return generator(*TUPLE_SET_DECLS, *decls, data={"A": [(1, "a"), (2, "b")], **data})


def test_tuple_indexed_names():
    f = {"type": "dvar_indexed", "name": "f", "var_type": "float+",
         "dimensions": [{"type": "named_set_dimension", "name": "A"}]}
    w = {"type": "parameter_inline_indexed", "name": "w", "value": [10, 20],
         "dimensions": [{"type": "named_set_dimension", "name": "A"}]}
    q = {"type": "parameter_external_indexed", "name": "q",
         "dimensions": [{"type": "named_set_dimension", "name": "A"}]}
    g = tuple_gen({"f": {(1, "a"): 99}, "q__map": {(1, "a"): 5}, "q": {(2, "b"): 6}}, f, w, q)
    key = {"t": (1, "a")}
    assert g._eval_expr(at("f", ix("t")), key) == ({"f[(1, 'a')]": 1.0}, 0.0)  # the column wins over data
    assert g._eval_expr(at("w", ix("t")), {"t": (2, "b")}) == ({}, 20.0)
    assert g._eval_expr(at("q", ix("t")), key) == ({}, 5.0)
    with pytest.raises(SemanticError, match=r"^Not found: tuple-indexed variable or parameter 'q\[\(2, 'b'\)\]'$"):
        g._eval_expr(at("q", ix("t")), {"t": (2, "b")})  # only q__map is consulted
    # In a sum, the missing entry of sparse data adds nothing.
    assert g._eval_expr(total([over("t", {"type": "named_set", "name": "A"})], at("q", ix("t")))) == ({}, 5.0)


# ----------------------------------------------------------- field access

ROUTE = {"type": "tuple_type", "name": "Route", "fields": [{"name": "orig"}, {"name": "dest"}, {"name": "cost"}]}


def field(base, f):
    return {"type": "field_access", "base": base, "field": f}


def typed(n, sem_type="Route"):
    return {"type": "name", "value": n, "sem_type": sem_type}


def test_fields_of_tuples_and_records():
    g = generator(ROUTE, dvar("y"))
    env = {"t": (1, "a", 3.5), "r": {"cost": 2.0}, "a": {"b": {"c": 4.0}}}
    assert g._eval_expr(field(typed("t"), "cost"), env) == ({}, 3.5)
    assert g._eval_expr(field(name("r"), "cost"), env) == ({}, 2.0)
    assert g._eval_expr(field(typed("r"), "cost"), env) == ({}, 2.0)
    assert g._eval_expr(field(name("r"), "weight"), env) == ({}, "r['weight']")
    assert g._eval_expr(field(field(name("a"), "b"), "c"), env) == ({}, 4.0)
    assert g._eval_expr(field(paren(name("r")), "cost"), env) == ({}, 2.0)
    assert g._eval_expr(field(num(5), "cost"), env) == ({}, "{'type': 'number', 'value': 5}['cost']")
    with pytest.raises(SemanticError, match=r"^'r' stands for many values here \(\{'cost': 2.0\}\), not one"):
        g._eval_expr(name("r"), env)
    with pytest.raises(SemanticError, match=r"^'a.b' stands for many values here \(\{'c': 4.0\}\), not one"):
        g._eval_expr(field(name("a"), "b"), env)


def test_fields_of_tuples_never_fall_back_to_text():
    sum_over_t = total([over("t", "R")], num(0))
    g = generator(ROUTE, {"type": "set_of_tuples", "name": "R", "tuple_type": "Route"}, dvar("y"),
                  objective={"type": "minimize", "expression": sum_over_t})
    env = {"t": (1, "a", 3.5)}
    # The tuple type of t comes from the sum that iterates it over R.
    assert g._eval_expr(field(name("t"), "cost"), env) == ({}, 3.5)
    with pytest.raises(SemanticError, match=r"^Not found: tuple field 'weight in tuple type Route for value t'$"):
        g._eval_expr(field(typed("t"), "weight"), env)
    with pytest.raises(SemanticError, match=r"^Not found: tuple field 'weight in tuple type Route for value t'$"):
        g._eval_expr(field(name("t"), "weight"), env)
    # Without a sum over it, a tuple type of the same length is used.
    assert g._eval_expr(field(name("u"), "dest"), {"u": (2, "b", 1.0)}) == ({}, "b")
    with pytest.raises(SemanticError, match=r"^Not found: tuple field 'dest in tuple types for value u'$"):
        g._eval_expr(field(name("u"), "dest"), {"u": (2, "b")})


def test_field_by_position_and_tuple_type_search():
    g = generator(ROUTE, dvar("y"))
    ev = g._expr_evaluator if hasattr(g, "_expr_evaluator") else (g._eval_expr(num(0)), g._expr_evaluator)[1]
    assert ev._find_tuple_type_for_iterator("t") is None
    assert ev._resolve_tuple_field_access_by_index(name("t"), "cost", (1, 2, 3)) == ({}, 3)
    del g.tuple_types
    assert ev._resolve_tuple_field_access_by_index(name("t"), "cost", (1, 2, 3)) == ({}, "t[cost]")
    g.ast["constraints"] = [{"type": "forall_constraint", "iterators": [over("t", "R")]},
                            total([over("t", {"type": "named_range", "name": "R"})], num(0))]
    g.ast["declarations"].append({"type": "set_of_tuples", "name": "R"})
    assert ev._find_tuple_type_for_iterator("t") is None  # the first sum over t decides: no tuple_type
    g.data_dict["R2"] = {"tuple_type": "Route"}
    g.ast["constraints"].append(total([over("t", "R2")], num(0)))
    assert ev._find_tuple_type_for_iterator("t") == "Route"


# -------------------------------------------------------------- arithmetic

ARITHMETIC = [
    (binop("-", name("y"), name("y")), ({"y": 0.0}, 0.0)),
    (binop("-", num(1), name("y")), ({"y": -1.0}, 1.0)),
    (binop("*", binop("+", name("y"), num(1)), num(3)), ({"y": 3.0}, 3.0)),
    (binop("*", num(3), binop("+", name("y"), num(1))), ({"y": 3.0}, 3.0)),
    (binop("*", num(0), name("y")), ({"y": 0.0}, 0.0)),
    (binop("/", num(7), num(10)), ({}, 0.7000000000000001)),
    (binop("/", num(49), num(49)), ({}, 0.9999999999999999)),
    (binop("/", name("y"), num(1e-12)), ({"y": 1e12}, 0.0)),
    (binop("/", binop("+", name("y"), num(2)), num(4)), ({"y": 0.25}, 0.5)),
    (neg(name("y")), ({"y": -1.0}, -0.0)),
    (neg(num(0)), ({}, -0.0)),
    (binop("+", name("y"), name("s")), ({"y": 1.0}, "(0.0) + (ab)")),
    (binop("-", name("s"), name("y")), ({"y": -1.0}, "(ab) - (0.0)")),
    (binop("*", name("s"), num(2)), ({}, "(ab) * (2.0)")),
    (binop("/", num(2), name("s")), ({}, "(2.0) / (ab)")),
    (neg(name("s")), ({}, "-(ab)")),
    (binop("+", ix("t"), num(2)), ({}, "(('a', 1)) + (2.0)")),
]


@pytest.mark.parametrize("node, expected", ARITHMETIC)
def test_arithmetic(gen, node, expected):
    got = gen._eval_expr(node, {"t": ("a", 1)})
    assert got == expected
    assert [str(v) for v in got[0].values()] == [str(v) for v in expected[0].values()]  # -0.0 and 0.0 apart
    assert str(got[1]) == str(expected[1])


@pytest.mark.parametrize("node, message", [
    (binop("*", binop("*", num(0), name("y")), name("b")),
     "Semantic Error: Unsupported nonlinear term type: variable * variable"),
    (binop("/", name("y"), binop("+", binop("*", num(0), name("b")), num(2))),
     "Semantic Error: Unsupported nonlinear term type: division by variable"),
    (binop("/", name("y"), num(1e-13)), "Division by zero"),
    (binop("/", num(1), num(0)), "Division by zero"),
    # A symbolic value never takes a variable's coefficient away.
    (binop("*", name("y"), name("s")), "Semantic Error: Unsupported nonlinear term type: symbolic value * variable"),
    (binop("*", name("s"), binop("+", name("y"), num(1))),
     "Semantic Error: Unsupported nonlinear term type: symbolic value * variable"),
    (binop("/", name("y"), name("s")), "Semantic Error: Unsupported nonlinear term type: symbolic value / variable"),
])
def test_arithmetic_refusals(gen, node, message):
    with pytest.raises(SemanticError) as info:
        gen._eval_expr(node)
    assert str(info.value) == message


def test_arithmetic_operand_guards(ev):
    ev.eval = lambda expr, env=None: None
    with pytest.raises(SemanticError, match=r"^_handle_binop_sub: left or right is None: left=None, right=None$"):
        ev._handle_binop_sub(num(1), num(2), {})
    ev.eval = lambda expr, env=None: [{}, 1.0]
    with pytest.raises(SemanticError) as info:
        ev._handle_binop_mul(num(1), num(2), {})
    assert str(info.value) == "_handle_binop_mul: left or right did not return a tuple: left=[{}, 1.0], right=[{}, 1.0]"


# ------------------------------------------------------------- comparisons

@pytest.mark.parametrize("node, env, expected", [
    (binop("==", num(2), num(2.0)), {}, 1.0),
    (binop("==", num(2), num(3)), {}, 0.0),
    (binop("==", name("i"), name("j")), {"i": (1, 2), "j": (1, 2)}, 1.0),
    (binop("==", name("i"), num(2)), {"i": 2}, 1.0),
    # Tuples compare as values, not as printed text.
    (binop("==", name("t"), tup(num(1), lit("a"))), {"t": (1, "a")}, 1.0),
    (binop("==", name("t"), tup(num(1), lit("b"))), {"t": (1, "a")}, 0.0),
    # Strings of the model are values, also outside a constraint build.
    (binop("==", lit("ab"), lit("ab")), {}, 1.0),
    (binop("==", name("r"), lit("north")), {"r": "north"}, 1.0),
    (binop("==", ix("r"), lit("south")), {"r": "north"}, 0.0),
    (binop("==", name("s"), lit("ab")), {}, 1.0),
    (binop("!=", lit("ab"), lit("ab")), {}, 0.0),
    (binop("!=", name("s"), name("t2")), {}, 1.0),
    (binop("!=", num(1), num(1.0)), {}, 0.0),
    # Two tuples: != is the negation of ==.
    (binop("!=", name("p"), name("q")), {"p": (1, 2), "q": (1, 3)}, 1.0),
    (binop("!=", name("p"), name("q")), {"p": (1, 2), "q": (1, 2)}, 0.0),
    (binop("!=", name("t"), tup(num(1), lit("a"))), {"t": (1, "a")}, 0.0),
    (binop("<", num(3), num(5)), {}, 1.0),
    (binop("<=", num(5), num(5)), {}, 1.0),
    (binop(">", num(2), num(3)), {}, 0.0),
    (binop(">=", num(5), num(5)), {}, 1.0),
    (binop("<", num(float("nan")), num(5)), {}, 0.0),
])
def test_decided_comparisons(gen, node, env, expected):
    for context in (False, True):
        gen._allow_symbolic_bool = context
        got = gen._eval_expr(node, env)
        assert got == ({}, expected) and type(got[1]) is float


@pytest.mark.parametrize("node, in_build", [
    (binop("==", name("y"), num(3)), "(0.0) == (3.0)"),
    (binop("==", num(0), name("y")), "(0.0) == (0.0)"),
    (binop("<=", binop("+", name("y"), num(1)), num(3)), "(1.0) <= (3.0)"),
    (binop("!=", name("b"), cmp(">=", name("y"), num(1))), None),
    (binop("<", lit("a"), lit("b")), "(a) < (b)"),
])
def test_undecided_comparisons(gen, node, in_build):
    env = {"p": (1, 2), "q": (1, 3)}
    with pytest.raises(SemanticError, match=r"^A decision variable stands in a comparison( ==)? that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"):
        gen._eval_expr(node, env)
    gen._allow_symbolic_bool = True
    if in_build is not None:
        assert gen._eval_expr(node, env) == ({}, in_build)


def test_text_that_stands_for_an_undecided_value_is_not_compared_outside_a_build(gen):
    with pytest.raises(SemanticError, match=r"^A decision variable stands in a comparison == that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"):
        gen._eval_expr(binop("==", binop("+", name("s"), name("t2")), lit("x")))


def test_exclusive_or_makes_a_column_each_time(gen):
    node = binop("!=", cmp("<=", name("missing"), num(1)), cmp(">=", name("y"), num(1)))
    assert gen._eval_expr(node) == ({"type": "aux_var", "name": "xor_flag", "sem_type": "boolean"}, 0.0)
    lit_left = binop("!=", {"type": "boolean_literal", "value": True}, cmp(">=", name("y"), num(1)))
    assert gen._eval_expr(lit_left)[0]["name"] == "xor_flag_1"
    assert gen.var_names[-2:] == ["xor_flag", "xor_flag_1"] and gen.integrality[-1] == 1


def test_unsupported_operator(gen):
    with pytest.raises(SemanticError, match=r"^Semantic Error: Unsupported operator in binop: %$"):
        gen._eval_expr(binop("%", num(1), num(2)))


# ----------------------------------------------------- boolean connectives

@pytest.mark.parametrize("node, expected", [
    (logic("not", num(0)), 1.0), (logic("not", num(2.5)), 0.0), (logic("not", tup()), 1.0),
    (logic("and", num(1), num(0)), 0.0), (logic("and", num(1), num(2)), 1.0),
    (logic("or", num(0), num(2)), 1.0), (logic("or", num(0), num(0)), 0.0),
    ({"type": "implies", "left": num(1), "right": num(0)}, 0.0),
    ({"type": "implies", "left": num(0), "right": num(0)}, 1.0),
])
def test_decided_connectives(gen, node, expected):
    assert gen._eval_expr(node) == ({}, expected)


@pytest.mark.parametrize("node, word, in_build", [
    (logic("not", name("y")), "NOT", "!(0.0)"),
    (logic("not", name("s")), "NOT", "!(ab)"),
    (logic("and", cmp(">=", name("y"), num(1)), cmp(">=", name("b"), num(1))), "AND",
     "((0.0) >= (1.0)) && ((0.0) >= (1.0))"),
    (logic("or", num(0), name("y")), "OR", "(0.0) || (0.0)"),
])
def test_undecided_connectives(gen, node, word, in_build):
    if word != "AND":  # (the comparisons of the AND case refuse first)
        with pytest.raises(SemanticError, match=rf"^A decision variable stands in an? '{word.lower()}' that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"):
            gen._eval_expr(node)
    gen._allow_symbolic_bool = True
    assert gen._eval_expr(node) == ({}, in_build)


def test_connectives_evaluate_both_operands(gen):
    with pytest.raises(SemanticError, match=r"'z' with indices None not found"):
        gen._eval_expr(logic("and", num(0), name("z")))


# ------------------------------------------------------------ minl / maxl

@pytest.mark.parametrize("kind, args, expected", [
    ("minl", [num(3), num(1), num(2)], 1.0), ("maxl", [num(3), num(1), num(2)], 3.0),
    ("minl", [num(5)], 5.0), ("maxl", [num(1), num(2)], 2.0),
    ("minl", [lit("2.5"), lit(" 7 ")], 2.5), ("maxl", [{"type": "boolean_literal", "value": True}, num(0)], 1.0),
    ("minl", [num(float("nan")), num(1)], float("nan")), ("minl", [num(1), num(float("nan"))], 1.0),
])
def test_minl_maxl(gen, kind, args, expected):
    got = gen._eval_expr({"type": kind, "args": args})
    assert got[0] == {} and str(got[1]) == str(expected) and type(got[1]) is float


@pytest.mark.parametrize("kind, args, message", [
    ("minl", None, "minl() requires at least one argument"),
    ("maxl", [], "maxl() requires at least one argument"),
    ("minl", [lit("abc")], "Non-numeric argument 'abc' in minl()"),
    ("maxl", [tup()], "Unsupported argument type in maxl(): <class 'tuple'>"),
    ("minl", [name("y"), num(1)], "A decision variable stands in an argument of minl() " + DATA_ONLY_TAIL),
    ("minl", [binop("-", name("y"), name("y"))], "A decision variable stands in an argument of minl() " + DATA_ONLY_TAIL),
    ("minl", [name("y"), lit("abc")], "A decision variable stands in an argument of minl() " + DATA_ONLY_TAIL),
    ("maxl", [lit("abc"), name("y")], "Non-numeric argument 'abc' in maxl()"),
])
def test_minl_maxl_refusals(gen, kind, args, message):
    node = {"type": kind} if args is None else {"type": kind, "args": args}
    with pytest.raises(SemanticError) as info:
        gen._eval_expr(node)
    assert str(info.value) == message


# --------------------------------------------------------------------- sums

def sum_gen(**data):
    decls = [dvar("x", hi=[(1, 3), (1, 3)]), dvar("z", 1, 4),
             {"type": "set_declaration", "name": "R"},
             {"type": "parameter_external_indexed", "name": "cap",
              "dimensions": [{"type": "named_set_dimension", "name": "R"}]},
             {"type": "range_declaration_inline", "name": "I", "start": num(1), "end": name("n")}]
    return generator(*decls, data={"n": 3, "R": ["north", "south", "east"],
                                   "cap": {"north": 5, "east": 7}, **data})


def z_sum(end, term=None, where=None):
    return total([over("i", rng(num(1), end))], term or at("z", ix("i")), where)


def test_sums(gen):
    g = sum_gen()
    assert list(g._eval_expr(z_sum(num(3)))[0].items()) == [("z_1", 1.0), ("z_2", 1.0), ("z_3", 1.0)]
    assert g._eval_expr(total([over("i", "I"), over("j", rng(num(1), num(4)))], num(2))) == ({}, 24.0)
    # An empty domain gives ({}, 0.0) before any term is looked at.
    assert g._eval_expr({"type": "sum", "iterators": [over("i", rng(num(1), num(0))), over("j", "I")]}) == ({}, 0.0)
    plus_minus = {"type": "conditional", "condition": binop("==", ix("i"), nli(1)), "then": num(1), "else": num(-1)}
    cancel = z_sum(num(2), binop("*", at("z", nli(1)), plus_minus))
    assert g._eval_expr(cancel) == ({"z_1": 0.0}, 0.0)
    text = z_sum(num(3), {"type": "conditional", "condition": binop("==", name("i"), num(1)),
                          "then": num(2), "else": name("s")})
    g.data_dict["s"] = "ab"
    assert g._eval_expr(text) == ({}, "((2.0) + (ab)) + (ab)")


def test_sum_filters_and_environments():
    g = sum_gen()
    env = {"i": "outer", "k": 2}
    two_and_four = logic("and", binop("!=", name("i"), num(1)), binop("!=", name("i"), num(3)))
    assert list(g._eval_expr(z_sum(num(4), where=two_and_four), env)[0]) == ["z_2", "z_4"]
    for falsy in (num(0), lit("")):
        assert g._eval_expr(z_sum(num(3), where=falsy)) == ({}, 0.0)
    # Over a set of names, with a filter on a name.
    north = total([over("r", {"type": "named_set", "name": "R"})], at("cap", ix("r")),
                  binop("==", name("r"), lit("north")))
    assert g._eval_expr(north) == ({}, 5.0)
    # The loop variable shadows the environment only inside the sum.
    assert g._eval_expr(z_sum(name("k")), env) == ({"z_1": 1.0, "z_2": 1.0}, 0.0)
    assert env == {"i": "outer", "k": 2}


def test_dependent_domains_see_the_enclosing_loops():
    g = sum_gen()
    nested = total([over("i", rng(num(1), num(3)))],
                   total([over("j", rng(name("i"), num(3)))], at("x", ix("i"), ix("j"))))
    coefs, value = g._eval_expr(nested)
    assert list(coefs) == ["x_1_1", "x_1_2", "x_1_3", "x_2_2", "x_2_3", "x_3_3"] and value == 0.0
    two_levels = total([over("i", rng(num(1), num(3))), over("j", rng(num(1), name("i")))], at("x", ix("i"), ix("j")))
    assert len(g._eval_expr(two_levels)[0]) == 6


def test_sum_filters_that_cannot_be_decided_are_errors():
    g = sum_gen()
    with pytest.raises(SemanticError, match=r"'nope' with indices None not found"):
        g._eval_expr(z_sum(num(3), where=binop(">", name("nope"), num(0))))
    with pytest.raises(SemanticError, match=r"^A decision variable stands in a comparison that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"):
        g._eval_expr(z_sum(num(3), where=binop(">=", at("z", ix("i")), num(1))))
    g._allow_symbolic_bool = True
    with pytest.raises(SemanticError, match=r"^A decision variable stands in the filter of a sum that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"):
        g._eval_expr(z_sum(num(3), where=binop(">=", at("z", ix("i")), num(1))))
    with pytest.raises(SemanticError, match=r"^A decision variable stands in the filter of a sum that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"):
        g._eval_expr(z_sum(num(3), where=at("z", ix("i"))))


def test_sum_terms_drop_only_missing_entries_of_sparse_data():
    g = sum_gen()
    sparse = total([over("r", {"type": "named_set", "name": "R"})], at("cap", ix("r")))
    assert g._eval_expr(sparse) == ({}, 12.0)  # cap has no entry for south
    for term, message in [
        (binop("*", at("z", ix("i")), at("z", ix("i"))), "variable * variable"),
        (binop("/", num(1), binop("-", name("i"), num(2))), "Division by zero"),
        (at("nowhere", ix("i")), "'nowhere' with indices"),
        (at("z", binop("+", ix("i"), nli(3))), "out of declared domain"),
    ]:
        with pytest.raises(SemanticError, match=re.escape(message)):
            g._eval_expr(z_sum(num(3), term))


# --------------------------------------------------- long written-out sums

def chain(leaves, ops):
    node = leaves[0]
    for op, leaf in zip(ops, leaves[1:]):
        node = binop(op, node, leaf)
    return node


def through_recursion(ev):
    """Replaces the two additive handlers on the instance by wrappers, which
    takes the evaluator off its walk along the left spine."""
    cls = type(ev)
    ev._handle_binop_add = lambda l, r, env: cls._handle_binop_add(ev, l, r, env)
    ev._handle_binop_sub = lambda l, r, env: cls._handle_binop_sub(ev, l, r, env)


@pytest.mark.parametrize("seed", range(4))
def test_left_deep_chains_match_the_recursive_evaluation(gen, caplog, seed):
    import random
    rnd = random.Random(seed)
    pool = [name("y"), name("b"), at("x", nli(2)), num(0.1), num(-0.0), num(3), name("s"), neg(name("y")),
            binop("*", num(2.5), name("b")), paren(binop("-", name("y"), num(1))), ix("t")]
    leaves = [rnd.choice(pool) for _ in range(40)]
    node = chain(leaves, [rnd.choice("+-") for _ in range(39)])
    env = {"t": ("a", 1)}
    with caplog.at_level(logging.DEBUG, logger="tanvex.sparseforge"):
        fast = gen._eval_expr(node, env)
        fast_log = list(caplog.messages)
        caplog.clear()
        through_recursion(gen._expr_evaluator)
        slow = gen._eval_expr(node, env)
    assert repr(fast) == repr(slow) and list(fast[0]) == list(slow[0])
    assert fast_log == caplog.messages


def test_chain_errors_come_from_the_level_that_raises(gen):
    node = chain([name("y"), num(1), binop("*", name("y"), name("b")), num(2)], "+-+")
    with pytest.raises(SemanticError, match="variable \\* variable"):
        gen._eval_expr(node)
    broken = chain([name("y"), num(1), num(2)], "++")
    broken["left"]["right"] = "not a node"
    with pytest.raises(TypeError, match=r"^Argument 'right' has incorrect type \(expected dict, got str\)$"):
        gen._eval_expr(broken)
    ev = gen._expr_evaluator
    ev.eval = lambda expr, env=None: ExpressionEvaluator.eval(ev, expr, env) if expr.get("type") != "number" else None
    with pytest.raises(SemanticError) as info:
        ExpressionEvaluator.eval(ev, chain([name("y"), num(1), name("y")], "++"))
    assert str(info.value) == "_handle_binop_add: left or right is None: left=({'y': 1.0}, 0.0), right=None"


DEEP = r'''
import sys, time
sys.path.insert(0, sys.argv[1])
sys.setrecursionlimit(10**6)
from opl_nodes import *
from tanvex.semantic_error import SemanticError

g = generator(dvar("y"), dvar("b"))
N = 100_000

def nest(wrap, leaf=None):
    node = leaf or name("y")
    for _ in range(N):
        node = wrap(node)
    return node

left = nest(lambda n: binop("+", n, name("y")))
t = time.perf_counter()
assert g._eval_expr(left) == ({"y": N + 1.0}, 0.0)
assert g._accumulate_sum_to_dict(left, {}) == ({"y": N + 1.0}, 0.0)
mixed = nest(lambda n: binop("-", binop("+", n, name("b")), num(1)))
assert g._eval_expr(mixed) == ({"y": 1.0, "b": float(N)}, -float(N))
assert dict(g._accumulate_sum_to_dict(mixed, {})[0]) == {"y": 1.0, "b": float(N)}
print("chains", round(time.perf_counter() - t, 2))

deep = {
    "right": nest(lambda n: binop("+", name("y"), n)),
    "uminus": nest(neg),
    "paren": nest(paren),
    "not": nest(lambda n: {"type": "not", "value": n}),
    "cond": nest(lambda n: {"type": "conditional", "condition": num(1), "then": n}),
    "sum": nest(lambda n: total([over("i", rng(num(1), num(1)))], n)),
    "tuple": nest(lambda n: {"type": "tuple_literal", "elements": [n]}, num(1)),
    "field": nest(lambda n: {"type": "field_access", "base": n, "field": "f"}),
}
calls = {
    "eval": lambda n: g._eval_expr(n),
    "index": lambda n: g._eval_index_expr(n, {}),
    "side": lambda n: g._accumulate_sum_to_dict(n, {}),
    "python": lambda n: g._emit_python_expr(n),
    "symbolic": lambda n: g._emit_symbolic_expr(n),
}
outcomes = set()
for kind, node in deep.items():
    for call_name, call in calls.items():
        try:
            call(node)
            outcomes.add("ok")
        except RecursionError:
            outcomes.add("RecursionError")
        except (SemanticError, KeyError, TypeError, NotImplementedError) as e:
            outcomes.add(type(e).__name__)
g.ast["objective"] = {"type": "minimize", "expression": deep["paren"]}
try:
    g._expr_evaluator._find_tuple_type_for_iterator("t")
except RecursionError:
    outcomes.add("search refused")
print(sorted(outcomes))
'''


def test_deep_expressions_raise_recursion_error_and_long_chains_do_not():
    import pathlib
    out = run_python(DEEP, pathlib.Path(__file__).parent, timeout=300)
    assert "chains" in out
    outcomes = eval(out.strip().splitlines()[-1])
    assert "RecursionError" in outcomes and "search refused" in outcomes
    assert set(outcomes) <= {"RecursionError", "search refused", "SemanticError", "KeyError", "TypeError",
                             "NotImplementedError", "ok"}


FUZZ = r'''
import logging, random, sys
import tanvex.sparseforge as sf

logging.getLogger("tanvex.sparseforge").setLevel(logging.CRITICAL)
rng = random.Random(int(sys.argv[1]))
TYPES = ["number", "name", "binop", "uminus", "parenthesized_expression", "minl", "maxl", "sum", "not", "and",
         "or", "implies", "conditional", "indexed_name", "field_access", "field_access_index", "tuple_literal",
         "string_literal", "number_literal_index", "name_reference_index", "boolean_literal", "index_expr",
         "constraint", "range_specifier", "named_range", "named_set", None, 7]
KEYS = ["type", "value", "name", "left", "right", "op", "expression", "args", "dimensions", "elements", "base",
        "field", "condition", "then", "else", "iterators", "iterator", "range", "start", "end",
        "index_constraint", "sem_type"]
OPS = ["+", "-", "*", "/", "==", "!=", "<", "<=", ">", ">=", "%", None]

class Weird(dict):
    def get(self, *a):
        raise ValueError("weird get")
    def __eq__(self, other):
        raise ValueError("weird eq")
    __hash__ = dict.__hash__

def value(depth):
    r = rng.random()
    if depth > 5 or r < 0.25:
        return rng.choice([0, 1, -1, 2.5, float("nan"), float("inf"), True, None, "", "i", "x", "x_1", "t",
                           "1", " -3 ", "a", (1, "a"), (), b"x", 10**30, {"cost": 1.0}])
    if r < 0.35:
        return [value(depth + 1) for _ in range(rng.randint(0, 3))]
    if r < 0.4:
        return Weird(type=rng.choice(TYPES))
    node = {}
    for k in rng.sample(KEYS, rng.randint(1, 6)):
        node[k] = rng.choice(OPS) if k == "op" else value(depth + 1)
    node["type"] = rng.choice(TYPES)
    return node

one, three = {"type": "number", "value": 1}, {"type": "number", "value": 3}
decls = [{"type": "dvar_indexed", "name": "x", "var_type": "float+",
          "dimensions": [{"type": "range_index", "start": one, "end": three}]},
         {"type": "tuple_type", "name": "T", "fields": [{"name": "cost"}, {"name": "id"}]},
         {"type": "set_of_tuples", "name": "S", "tuple_type": "T"}]
ast = {"declarations": decls, "constraints": [], "objective": {"type": "minimize", "expression": one}}
gen = sf.SciPyCSCCodeGenerator(ast, {"S": [(1.0, "a")], "p": [1, 2], "n": 2})
gen._tighten_bounds_from_constraints = lambda *a: None
gen._build_variables()
gen._eval_expr({"type": "number", "value": 0})
ev = gen._expr_evaluator
methods = [m for m, v in vars(sf.ExpressionEvaluator).items() if callable(v) or isinstance(v, staticmethod)]
gen_methods = ["_eval_expr", "_eval_index_expr", "_accumulate_sum_to_dict", "_emit_python_expr",
               "_traverse_expression", "_accumulate_objective", "_build_objective", "_ensure_aux_binary"]
failures = {}
for trial in range(int(sys.argv[2])):
    gen._allow_symbolic_bool = rng.random() < 0.5
    env = rng.choice([{}, {"i": 1, "t": (1.0, "a")}, {"i": "a"}, None])
    target, m = (ev, rng.choice(methods)) if rng.random() < 0.6 else (gen, rng.choice(gen_methods))
    args = [value(1) for _ in range(rng.randint(0, 4))]
    if args and rng.random() < 0.7:
        args[-1] = env if env is not None else {}
    try:
        getattr(target, m)(*args)
    except SystemError as e:
        failures[m] = repr(e)
    except (Exception, RecursionError):
        pass
print("FAILURES", failures)
'''


@pytest.mark.parametrize("seed", [11, 12])
def test_random_nodes_raise_ordinary_exceptions(seed):
    out = run_python(FUZZ, seed, 3000, timeout=300)
    assert "FAILURES {}" in out, out[-2000:]


LIST_DATA_DIMS = r'''
import tanvex.sparseforge as sf

class Hollow(list):  # len() 1, iterates as empty
    def __iter__(self):
        return iter([])

decl = {"type": "parameter_inline_indexed", "name": "p",
        "dimensions": Hollow([{"type": "range_index", "start": {"type": "number", "value": 1},
                               "end": {"type": "number", "value": 2}}])}
g = sf.SciPyCSCCodeGenerator({"declarations": [decl]}, {"p": [5, 6]})
try:
    g._eval_expr({"type": "indexed_name", "name": "p", "dimensions": [{"type": "string_literal", "value": "a"}]}, {})
except Exception as e:
    print(type(e).__name__)
'''


def test_parameter_dimensions_whose_iteration_disagrees_with_their_length():
    assert run_python(LIST_DATA_DIMS, timeout=60).strip() == "SemanticError"


INDEX_NODE_DROPPED = r'''
import sys
sys.path.insert(0, sys.argv[1])
from opl_nodes import dvar, generator

g = generator(dvar("x", 1, 3))
dims, keep = [], []

class Drops:
    """Compared while the index node's "type" is looked up: empties the
    dimension list (freeing the node) and makes a new node."""
    def __hash__(self):
        return hash("type")
    def __eq__(self, other):
        dims.clear()
        keep.append({"type": "number_literal_index", "value": 3})
        return False

node = {Drops(): 0}
node.update(type="number_literal_index", value=2)
dims.append(node)
del node
print(g._eval_expr({"type": "indexed_name", "name": "x", "dimensions": dims}, {}))
'''


def test_index_node_dropped_from_its_list_while_read():
    import pathlib
    out = run_python(INDEX_NODE_DROPPED, pathlib.Path(__file__).parent, timeout=60,
                     env={"PYTHONMALLOC": "malloc_debug"})
    assert out.strip() == "({'x_2': 1.0}, 0.0)"


def test_long_chains_evaluate_under_an_environment():
    # The form a parser gives x[1] + ... + x[n]: no recursion, whatever the
    # environment, and every column once.
    n = 20_000
    g = generator(dvar("x", 1, n))
    node = at("x", nli(1))
    for k in range(2, n + 1):
        node = binop("-" if k % 3 == 0 else "+", node, at("x", ix("i") if k == n else nli(k)))
    coefs, value = g._eval_expr(node, {"i": n})
    assert len(coefs) == n and value == 0.0
    assert coefs["x_1"] == coefs[f"x_{n}"] == 1.0 and coefs["x_3"] == -1.0
    assert g._eval_expr(binop("*", num(2), paren(node)), {"i": n})[0]["x_6"] == -2.0
