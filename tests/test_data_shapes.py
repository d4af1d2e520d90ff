"""Every shape the data reader accepts for a set or a parameter gives the
same values for the same model: sets as lists, tuples, {"elements": [...]}
records or declared values; parameters as lists (read from the start of
their range, by the position of a set element), tuples, dictionaries
(keys as values or as their text), alternating keys and values, or
[key, value] pairs.  Each model is generated and its program solved with
SciPy; the optimum of each is worked out by hand."""

import json
import re

import pytest

from tanvex import model_json
from tanvex.semantic_error import SemanticError

from bigm_models import con, generate, model, optimum
from opl_nodes import at, binop, ix, name, num, over, paren, rng, total

SET_S = {"type": "named_set", "name": "S"}


def by_set(*names):
    return [{"type": "named_set_dimension", "name": n} for n in names]


def param(n, dims):
    return {"type": "parameter_external_indexed", "name": n, "dimensions": dims}


def x_over(dims):
    return {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": dims}


def forall(iterators, member):
    return {"type": "forall_constraint", "iterators": iterators, "constraints": [member]}


# ------------------------------------------------- a parameter over a set

def over_s(term):
    return total([over("s", SET_S)], term)


def set_model(set_decl):
    """x[s] <= cap[s] (cap = {a: 1, b: 0.25}), sum(s) p[s] * x[s] <= 1.5,
    maximize 2 * (sum(s) p[s] * x[s]) + sum(s) x[s]: p is read by the
    constraint side, by the evaluator (the product with a parenthesised
    sum) and by the objective's own sum.  With p = {a: 1, b: 3} the
    objective is 3 x_a + 7 x_b under x_a + 3 x_b <= 1.5: x_a = 1, x_b = 1/6,
    optimum 25/6.  p read in the wrong order gives 11/3, p read as zero 5/4."""
    px = binop("*", at("p", ix("s")), at("x", ix("s")))
    return model(
        [set_decl, param("p", by_set("S")), param("cap", by_set("S")), x_over(by_set("S"))],
        [forall([over("s", SET_S)], con("<=", at("x", ix("s")), at("cap", ix("s")))),
         con("<=", over_s(px), num(1.5))],
        "maximize", binop("+", binop("*", num(2), paren(over_s(px))), over_s(at("x", ix("s")))))


SETS = {
    "list": ({"type": "set_declaration", "name": "S"}, ["a", "b"]),
    "tuple": ({"type": "set_declaration", "name": "S"}, ("a", "b")),
    "record": ({"type": "set_declaration", "name": "S"}, {"elements": ["a", "b"]}),
    "declared": ({"type": "set_declaration", "name": "S", "value": ["a", "b"]}, None),
    "typed record": ({"type": "typed_set", "name": "S"}, {"elements": ["a", "b"]}),
}
VALUES = {
    "list": [1, 3],
    "tuple": (1, 3),
    "dict": {"a": 1, "b": 3},
    "alternating": ["a", 1, "b", 3],
    "pairs": [["a", 1], ["b", 3]],
    "tuple pairs": (("a", 1), ("b", 3)),
}


@pytest.mark.parametrize("values", VALUES)
@pytest.mark.parametrize("set_shape", SETS)
def test_a_parameter_over_a_set_reads_alike_in_every_shape(set_shape, values):
    set_decl, elements = SETS[set_shape]
    data = {"p": VALUES[values], "cap": {"a": 1, "b": 0.25}}
    if elements is not None:
        data["S"] = elements
    assert optimum(set_model(set_decl), data) == pytest.approx(25 / 6)


@pytest.mark.parametrize("elements, values", [
    ([3, 1, 2], [1, 10, 100]),      # a set of ints, listed out of order
    ((3, 1, 2), (1, 10, 100)),
    ([3, 1, 2], {3: 1, 1: 10, 2: 100}),
    ([3, 1, 2], {"3": 1, "1": 10, "2": 100}),  # keys as JSON writes them
    (["3", "1", "2"], {"3": 1, "1": 10, "2": 100}),  # elements that spell numbers
    (["3", "1", "2"], [1, 10, 100]),
    (["c", "a", "b"], [["b", 100], ["c", 1], ["a", 10]]),
])
def test_set_elements_are_keys_not_positions(elements, values):
    """x[s] <= cap[s] (cap = 1, 2, 3 along the set's order), maximize
    sum(s) p[s] * x[s] with p = 1, 10, 100 along that order: 1 + 20 + 300."""
    caps = dict(zip(elements, [1, 2, 3]))
    ast = model([{"type": "set_declaration", "name": "S"}, param("p", by_set("S")), param("cap", by_set("S")),
                 x_over(by_set("S"))],
                [forall([over("s", SET_S)], con("<=", at("x", ix("s")), at("cap", ix("s"))))],
                "maximize", over_s(binop("*", at("p", ix("s")), at("x", ix("s")))))
    assert optimum(ast, {"S": elements, "p": values, "cap": caps}) == pytest.approx(321.0)


LONG = 40  # long enough for the reader to index the set's positions


@pytest.mark.parametrize("elements", [
    [f"n{i}" for i in reversed(range(LONG))],
    list(reversed(range(1, LONG + 1))),                 # ints out of order: none at its own position
    [str(i) for i in range(LONG, 0, -1)],               # texts that spell ints
    [f"t{i}" if i % 2 else i for i in range(LONG)],     # ints and texts mixed
    tuple(f"n{i}" for i in range(LONG)),
])
def test_list_data_reads_by_position_in_a_long_set(elements):
    """p[s] = 1, 2, ... along the set's order, cap[s] the same by key:
    maximize sum(s) p[s] * x[s] with x[s] <= cap[s] is the sum of the
    squares only when every p is read at its own element."""
    caps = {e: i + 1 for i, e in enumerate(elements)}
    ast = model([{"type": "set_declaration", "name": "S"}, param("p", by_set("S")), param("cap", by_set("S")),
                 x_over(by_set("S"))],
                [forall([over("s", SET_S)], con("<=", at("x", ix("s")), at("cap", ix("s"))))],
                "maximize", over_s(binop("*", at("p", ix("s")), at("x", ix("s")))))
    data = {"S": elements, "p": list(range(1, LONG + 1)), "cap": caps}
    assert optimum(ast, data) == pytest.approx(sum(k * k for k in range(1, LONG + 1)))


def test_positions_in_a_long_set_follow_its_changes():
    names = [f"n{i}" for i in range(LONG)]
    ast = model([{"type": "set_declaration", "name": "S"}, param("p", by_set("S")), x_over(by_set("S"))],
                [forall([over("s", SET_S)], con("<=", at("x", ix("s")), num(1)))])
    gen, _ = generate(ast, {"S": list(names), "p": list(range(1, LONG + 1))})
    node = over_s(binop("*", at("p", ix("s")), at("x", ix("s"))))
    side = lambda: {k: v for k, v in gen._accumulate_sum_to_dict(node, {}, 1)[0].items() if k in ("x_n0", "x_n1")}
    assert side() == {"x_n0": 1.0, "x_n1": 2.0}
    s = gen.data_dict["S"]
    s[0], s[1] = s[1], s[0]                              # swapped in place
    assert side() == {"x_n0": 2.0, "x_n1": 1.0}
    s[5] = "new"                                         # an element the index has not seen
    p_sum = over_s(at("p", ix("s")))
    assert gen._accumulate_sum_to_dict(p_sum, {}, 1)[1] == sum(range(1, LONG + 1))
    gen.data_dict["S"] = ["n1"] * 5 + names[:LONG - 5]   # another list; the first position counts
    assert side() == {"x_n0": 6.0, "x_n1": 6.0}


@pytest.mark.parametrize("values", [{"a": 2}, [["a", 2]], ["a", 2]])
def test_key_value_data_may_leave_elements_out(values):
    """p given for a only, over S = {a, b, c}: where a side reads missing
    entries as zero, so do all three shapes (none is refused for its
    length).  x[s] <= 1, 2 * (sum(s) p[s] * x[s]) <= 2, maximize
    sum(s) x[s]: x_a = 1/2, optimum 2.5."""
    ast = model([{"type": "set_declaration", "name": "S"}, param("p", by_set("S")), x_over(by_set("S"))],
                [forall([over("s", SET_S)], con("<=", at("x", ix("s")), num(1))),
                 con("<=", binop("*", num(2), paren(over_s(binop("*", at("p", ix("s")), at("x", ix("s")))))),
                     num(2))],
                "maximize", over_s(at("x", ix("s"))))
    assert optimum(ast, {"S": ["a", "b", "c"], "p": values}) == pytest.approx(2.5)


# ----------------------------------------------- a parameter over a range

def range_model(lo, p_dim, x_dim, extra=()):
    """x[i] <= i - lo + 1 for i in lo..lo+1, maximize sum(i) p[i] * x[i]
    with p = 1, 10 from the range's start: 1 * 1 + 10 * 2 = 21."""
    i_range = rng(num(lo), num(lo + 1))
    cap = binop("+", binop("-", name("i"), num(lo)), num(1))
    return model([*extra, param("p", [p_dim]), x_over([x_dim])],
                 [forall([over("i", i_range)], con("<=", at("x", ix("i")), cap))],
                 "maximize", total([over("i", i_range)], binop("*", at("p", ix("i")), at("x", ix("i")))))


def range_index(lo):
    return {"type": "range_index", "start": num(lo), "end": num(lo + 1)}


R_DIM = {"type": "named_range_dimension", "name": "R"}


def declared_ranges(lo):
    """(parameter dimension, variable dimension, extra declarations, extra data)."""
    return {
        "range index": (range_index(lo), range_index(lo), (), {}),
        "inline range": (R_DIM, R_DIM, ({"type": "range_declaration_inline", "name": "R", "start": num(lo),
                                         "end": num(lo + 1)},), {}),
        "range in the data": (R_DIM, range_index(lo), ({"type": "range_declaration_external", "name": "R"},),
                              {"R": {"type": "range_data", "start": lo, "end": lo + 1}}),
    }


@pytest.mark.parametrize("values", [
    lambda lo: [1, 10],
    lambda lo: (1, 10),
    lambda lo: {lo: 1, lo + 1: 10},
    lambda lo: {str(lo): 1, str(lo + 1): 10},  # keys as JSON writes them
], ids=["list", "tuple", "dict", "text keys"])
@pytest.mark.parametrize("declared", ["range index", "inline range", "range in the data"])
@pytest.mark.parametrize("lo", [0, 1, 2])
def test_a_parameter_over_a_range_reads_alike_in_every_shape(lo, declared, values):
    p_dim, x_dim, extra, data = declared_ranges(lo)[declared]
    assert optimum(range_model(lo, p_dim, x_dim, extra), {**data, "p": values(lo)}) == pytest.approx(21.0)


@pytest.mark.parametrize("values", [[7, 8, 9], (7, 8, 9)])
def test_a_tuple_is_counted_like_a_list(values):
    p_dim, x_dim, extra, _ = declared_ranges(1)["inline range"]
    with pytest.raises(SemanticError, match="^" + re.escape(
            "Parameter 'p' has 3 items but declared range 'R' expects 2.") + "$"):
        optimum(range_model(1, p_dim, x_dim, extra), {"p": values})


# ------------------------------------------- a parameter over a set and a range

@pytest.mark.parametrize("values", [
    [[1, 2], [30, 40]],
    ((1, 2), (30, 40)),
    [[1, 2], (30, 40)],
    {"a": [1, 2], "b": (30, 40)},
    {"a": {0: 1, 1: 2}, "b": {0: 30, 1: 40}},
    {"a": {"0": 1, "1": 2}, "b": {"0": 30, "1": 40}},
])
@pytest.mark.parametrize("elements", [["a", "b"], ("a", "b"), {"elements": ["a", "b"]}])
def test_two_dimensional_data_reads_alike_in_every_shape(elements, values):
    """q over S x R (R = 0..1), x[s][r] <= 1, maximize sum q[s][r] x[s][r]:
    1 + 2 + 30 + 40."""
    dims = [{"type": "named_set_dimension", "name": "S"}, R_DIM]
    loops = [over("s", SET_S), over("r", "R")]
    q_x = binop("*", at("q", ix("s"), ix("r")), at("x", ix("s"), ix("r")))
    ast = model([{"type": "set_declaration", "name": "S"},
                 {"type": "range_declaration_inline", "name": "R", "start": num(0), "end": num(1)},
                 param("q", dims), x_over(dims)],
                [forall(loops, con("<=", at("x", ix("s"), ix("r")), num(1)))],
                "maximize", binop("*", num(1), paren(total(loops, q_x))))
    assert optimum(ast, {"S": elements, "q": values}) == pytest.approx(73.0)


# --------------------------------- shapes written in JSON, keys that are numbers

def from_json(text):
    """Data as a user writes it in JSON (tagged tuples and $items read back)."""
    return model_json.loads(text)


R_13 = {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": num(3)}
NUMBERED_1D = {
    # (declarations, the dimension of p and x, the loop's domain, the index set's data)
    "named range": ([R_13], R_DIM, "R", {}),
    "range in the dimension": ([], range_index(1) | {"end": num(3)}, rng(num(1), num(3)), {}),
    "set of ints": ([{"type": "set_declaration", "name": "S"}], by_set("S")[0], SET_S, {"S": [3, 1, 2]}),
}
# p = 1, 10, 100 at 1, 2, 3 in every shape (the list in the order of the
# index set: [3, 1, 2] for the set).
NUMBER_KEYED = {
    "list": lambda order: json_list([{1: 1, 2: 10, 3: 100}[k] for k in order]),
    "object, keys as text": lambda order: '{"1": 1, "2": 10, "3": 100}',
    "$items": lambda order: '{"$items": [[1, 1], [2, 10], [3, 100]]}',
    "pairs": lambda order: '[[1, 1], [2, 10], [3, 100]]',
    "pairs out of order": lambda order: '[[3, 100], [1, 1], [2, 10]]',
}


def json_list(values):
    return "[" + ", ".join(str(v) for v in values) + "]"


@pytest.mark.parametrize("shape", NUMBER_KEYED)
@pytest.mark.parametrize("index", NUMBERED_1D)
def test_number_keys_read_alike_in_every_shape(index, shape):
    """x[i] <= i, maximize sum(i) p[i] * x[i] with p = 1, 10, 100 at 1, 2, 3:
    1 + 20 + 300 (p read in another order gives less)."""
    decls, dim, domain, data = NUMBERED_1D[index]
    each = [over("i", domain)]
    ast = model([*decls, param("p", [dim]), x_over([dim])],
                [forall(each, con("<=", at("x", ix("i")), name("i")))],
                "maximize", total(each, binop("*", at("p", ix("i")), at("x", ix("i")))))
    order = data.get("S", [1, 2, 3])
    values = from_json(f'{{"p": {NUMBER_KEYED[shape](order)}}}')
    assert optimum(ast, {**data, **values}) == pytest.approx(321.0)


def index_kind(kind, n):
    """(declarations, dimension, loop domain, elements, data) of the n-th
    index of a 2-D parameter: a range 2..3 (named or in the dimension) or a
    set (b, a) of texts or (5, 4) of ints."""
    r, s = f"R{n}", f"S{n}"
    return {
        "named range": ([{"type": "range_declaration_inline", "name": r, "start": num(2), "end": num(3)}],
                        {"type": "named_range_dimension", "name": r}, r, [2, 3], {}),
        "range in the dimension": ([], range_index(2), rng(num(2), num(3)), [2, 3], {}),
        "set of texts": ([{"type": "set_declaration", "name": s}], by_set(s)[0], {"type": "named_set", "name": s},
                         ["b", "a"], {s: ["b", "a"]}),
        "set of ints": ([{"type": "set_declaration", "name": s}], by_set(s)[0], {"type": "named_set", "name": s},
                        [5, 4], {s: [5, 4]}),
    }[kind]


def two_d_shapes(first, second):
    """q = [[1, 2], [4, 8]] along the two index sets' orders, as JSON text."""
    q = [[1, 2], [4, 8]]
    return {
        "list of rows": json.dumps(q),
        "object of rows": json.dumps({str(first[i]): q[i] for i in range(2)}),  # keys as text, as JSON writes them
        "object of objects": json.dumps({str(first[i]): {str(second[j]): q[i][j] for j in range(2)} for i in range(2)}),
        "$items": json.dumps({"$items": [[{"$tuple": [first[i], second[j]]}, q[i][j]]
                                         for i in range(2) for j in range(2)]}),
    }


KINDS = ["named range", "range in the dimension", "set of texts", "set of ints"]


@pytest.mark.parametrize("shape", ["list of rows", "object of rows", "object of objects", "$items"])
@pytest.mark.parametrize("second", KINDS)
@pytest.mark.parametrize("first", KINDS)
def test_two_dimensional_data_reads_alike_over_every_pair_of_indices(first, second, shape):
    """q over I x J, x[i][j] <= u[i] * v[j] (u = 1, 3 and v = 1, 10 along
    the orders), maximize sum q[i][j] * x[i][j]: 1 + 2 * 10 + 4 * 3 + 8 * 30."""
    decls1, dim1, domain1, elements1, data1 = index_kind(first, 1)
    decls2, dim2, domain2, elements2, data2 = index_kind(second, 2)
    dims = [dim1, dim2]
    loops = [over("i", domain1), over("j", domain2)]
    ast = model([*decls1, *decls2, param("q", dims), param("u", [dim1]), param("v", [dim2]), x_over(dims)],
                [forall(loops, con("<=", at("x", ix("i"), ix("j")), binop("*", at("u", ix("i")), at("v", ix("j")))))],
                "maximize", total(loops, binop("*", at("q", ix("i"), ix("j")), at("x", ix("i"), ix("j")))))
    data = {**data1, **data2, "u": [1, 3], "v": [1, 10],
            **from_json(f'{{"q": {two_d_shapes(elements1, elements2)[shape]}}}')}
    assert optimum(ast, data) == pytest.approx(273.0)


@pytest.mark.parametrize("values", [
    '{"$items": [[{"$tuple": ["2", "e"]}, 2], [{"$tuple": ["2", "g"]}, 3]]}',
    '{"2": {"e": 2, "g": 3}}',
    '{"2": [2, 3]}',
    '[[2, 3]]',
])
def test_a_set_element_that_spells_a_number_stays_a_text(values):
    """S = {"2"}, T = {e, g}, x[s][t] <= w[t] (w = 1, 10), maximize
    sum q[s][t] * x[s][t] with q = 2, 3: 2 + 30."""
    dims = by_set("S", "T")
    loops = [over("s", SET_S), over("t", {"type": "named_set", "name": "T"})]
    ast = model([{"type": "set_declaration", "name": "S"}, {"type": "set_declaration", "name": "T"},
                 param("q", dims), param("w", by_set("T")), x_over(dims)],
                [forall(loops, con("<=", at("x", ix("s"), ix("t")), at("w", ix("t"))))],
                "maximize", total(loops, binop("*", at("q", ix("s"), ix("t")), at("x", ix("s"), ix("t")))))
    data = from_json(f'{{"S": ["2"], "T": ["e", "g"], "q": {values}, "w": {{"e": 1, "g": 10}}}}')
    assert optimum(ast, data) == pytest.approx(32.0)


FLOAT_SHAPES = {
    "list": lambda p: json.dumps(list(p.values())),
    "$items": lambda p: json.dumps({"$items": [[k, v] for k, v in p.items()]}),
    "pairs": lambda p: json.dumps([[k, v] for k, v in p.items()]),
}


@pytest.mark.parametrize("shape", FLOAT_SHAPES)
@pytest.mark.parametrize("elements", [[1.5, 2.5], [1.5 + k for k in range(LONG)]], ids=["short", "long"])
def test_a_set_of_floats_reads_every_shape(elements, shape):
    """x[s] <= cap[s] (1 at 1.5, 2 at 2.5, 0 elsewhere), maximize
    sum(s) p[s] * x[s] with p = 1, 10 at 1.5, 2.5 (0 elsewhere): 1 + 20.
    The long set is read through its index of positions."""
    p = {e: {1.5: 1, 2.5: 10}.get(e, 0) for e in elements}
    caps = {"$items": [[e, {1.5: 1, 2.5: 2}.get(e, 0)] for e in elements]}
    ast = model([{"type": "set_declaration", "name": "S"}, param("p", by_set("S")), param("cap", by_set("S")),
                 x_over(by_set("S"))],
                [forall([over("s", SET_S)], con("<=", at("x", ix("s")), at("cap", ix("s"))))],
                "maximize", over_s(binop("*", at("p", ix("s")), at("x", ix("s")))))
    data = from_json(f'{{"S": {json.dumps(elements)}, "p": {FLOAT_SHAPES[shape](p)}, "cap": {json.dumps(caps)}}}')
    assert optimum(ast, data) == pytest.approx(21.0)


@pytest.mark.parametrize("index, values, key", [
    ("set of texts", '[["a", 1], ["b", 10], ["a", 100]]', "'a'"),
    ("set of texts", '["a", 1, "b", 10, "a", 100]', "'a'"),
    ("named range", '[[1, 1], [2, 10], [1, 100]]', "1"),
    ("set of ints", '[[3, 1], [1, 5], [3, 10]]', "3"),
])
def test_a_key_given_twice_is_refused(index, values, key):
    """Keys and values give each key once: the list shape reads the first
    of two values, the readers of a dict the last; neither is surely meant."""
    if index == "set of texts":
        decls, dim, domain, data = [{"type": "set_declaration", "name": "S"}], by_set("S")[0], SET_S, {"S": ["a", "b"]}
    else:
        decls, dim, domain, data = NUMBERED_1D[index]
    ast = model([*decls, param("p", [dim]), x_over([dim])],
                [forall([over("i", domain)], con("<=", at("x", ix("i")), num(1)))],
                "maximize", total([over("i", domain)], binop("*", at("p", ix("i")), at("x", ix("i")))))
    message = f"Parameter 'p' gives the key {key} more than once; give each key one value."
    with pytest.raises(SemanticError, match="^" + re.escape(message) + "$"):
        optimum(ast, {**data, **from_json(f'{{"p": {values}}}')})
    # the same pairs written as "$items" are refused as they are read
    items = '{"p": {"$items": ' + values + '}}'
    if values.startswith("[["):
        with pytest.raises(ValueError, match=re.escape(f"'$items' gives the key {key} more than once")):
            from_json(items)


@pytest.mark.parametrize("given, expected", [(5, "declared range '1..4' expects 4"),
                                             (3, "declared range '1..4' expects 4")])
@pytest.mark.parametrize("declared", ["named", "in the dimension"])
def test_list_data_over_a_range_is_held_to_its_length(declared, given, expected):
    """float p[1..n] (or p[R], range R = 1..n) with n = 4 and 5 or 3 values:
    refused in the same words; 4 values solve (x[i] <= 1: 1 + 2 + 3 + 4)."""
    n_decl = {"type": "parameter_external", "name": "n"}
    if declared == "named":
        decls, dim = [n_decl, {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": name("n")}], R_DIM
        expected = "declared range 'R' expects 4"
    else:
        decls, dim = [n_decl], {"type": "range_index", "start": num(1), "end": name("n")}
    each = [over("i", rng(num(1), name("n")))]
    ast = model([*decls, param("p", [dim]), x_over([dim])],
                [forall(each, con("<=", at("x", ix("i")), num(1)))],
                "maximize", total(each, binop("*", at("p", ix("i")), at("x", ix("i")))))
    with pytest.raises(SemanticError, match="^" + re.escape(f"Parameter 'p' has {given} items but {expected}.") + "$"):
        optimum(ast, {"n": 4, "p": list(range(1, given + 1))})
    assert optimum(ast, {"n": 4, "p": [1, 2, 3, 4]}) == pytest.approx(10.0)
