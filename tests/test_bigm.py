"""Big-M of a comparison, safe bounds, bound inference, boolean comparison
trees and the two linearisers."""

import pytest

import tanvex.sparseforge as sf
from tanvex.semantic_error import SemanticError

from isolated import run_python
from opl_nodes import at, binop, dvar, generator, ix, name, num, paren

BIG = sf.BIG_M_DEFAULT


def cmp(op, left, right):
    return binop(op, left, right, sem_type="boolean")


def collect(gen, lbs=None, ubs=None):
    gen._collected_lbs = dict(lbs or {})
    gen._collected_ubs = dict(ubs or {})
    return gen


def free():
    """x, y free columns (type float: no registry bound), as the Parts' tables assume."""
    return generator(dvar("x", var_type="float"), dvar("y", var_type="float"))


# --- big-M --------------------------------------------------------------------


@pytest.mark.parametrize("comp, lbs, ubs, expected", [
    (cmp("<=", num(3), num(5)), {}, {}, 3.0),
    (cmp("<=", name("x"), num(10)), {}, {}, 2001.0),
    (cmp("<=", name("x"), num(10)), {"x": 0}, {"x": 10}, 11.0),
    (cmp(">=", binop("*", num(-2), name("x")), num(4)), {"x": 1}, {}, 2005.0),
    (cmp("<=", name("x"), name("x")), {}, {}, 1.0),
    ({"op": "<=", "left": name("x"), "right": 5}, {"x": 0}, {}, 1001.0),
    ({"op": "<=", "left": name("x"), "right": None}, {"x": 3}, {}, 1001.0),
    ({"op": "<=", "left": name("x"), "right": "txt"}, {"x": -3000}, {}, 4001.0),
    ({"op": "<=", "right": num(1)}, {}, {}, BIG),
    (cmp("<=", name("x"), num(10)), {"x": float("nan")}, {"x": float("inf")}, 2001.0),
])
def test_big_m_table(comp, lbs, ubs, expected):
    gen = collect(free(), lbs, ubs)
    assert gen._big_m_for_comparison(comp) == expected


def test_big_m_ignores_the_operator_and_the_empty_environment():
    gen = free()
    ms = {gen._big_m_for_comparison(cmp(op, name("x"), num(10)), env=e)
          for op in ("<=", ">=", "==", "!=", "<") for e in (None, {})}
    assert ms == {2001.0}  # no collected bounds yet: the stand-ins


def test_big_m_reads_a_bare_symbol_only_for_itself():
    gen = collect(generator(dvar("x", 1, 2, var_type="float")), {"x": 0}, {"x": 5})
    assert gen._big_m_for_comparison(cmp("<=", at("x", ix("i")), num(0)), env={"i": 1}) == 2001.0


def test_big_m_of_a_symbolic_side_is_the_default(monkeypatch):
    gen = free()
    monkeypatch.setattr(gen, "_eval_expr", lambda expr, env=None: ({}, "x + ?"))
    assert gen._big_m_for_comparison(cmp("<=", name("x"), num(1))) == BIG


@pytest.mark.parametrize("registry, lbs, ubs, expected", [
    ([0, 5000], {}, {}, 5001.0),        # declared bounds: x - 10 in [-10, 4990]
    ([0, 5000], {}, {"x": 100}, 101.0),  # a collected bound narrows them
    ([0, None], {}, {}, 1001.0),        # the stand-in only where neither bounds
    ([None, None], {"x": 5}, {}, 996.0),
])
def test_big_m_uses_the_declared_bounds(registry, lbs, ubs, expected):
    gen = collect(generator(dvar("x", var_type="int")), lbs, ubs)
    gen.bounds[0] = registry
    assert gen._big_m_for_comparison(cmp("<=", name("x"), num(10))) == expected


def test_big_m_with_an_auxiliary_column():
    gen = free()
    b = gen._ensure_aux_binary("b")
    # 3b - x - 2 with b in [0, 1] and x in the stand-ins: [-1002 + 0, 3 + 1000 - 2]
    m = gen._big_m_for_comparison(cmp("<=", binop("*", num(3), name(b)), binop("+", name("x"), num(2))))
    assert m == 2004.0


# --- safe bounds ----------------------------------------------------------------


def model():
    return generator(dvar("b", var_type="boolean"), dvar("n", var_type="int"), dvar("p", var_type="float+"),
                     dvar("x", 1, 3, var_type="float+"), dvar("q", 1, 2, var_type="int"))


@pytest.mark.parametrize("node, lbs, ubs, expected", [
    (name("b"), None, None, (0.0, 1.0)),
    (name("n"), None, None, (None, None)),
    (name("zz"), None, None, (None, None)),
    (name("p"), {}, {"p": 10}, (0.0, 10)),
    (name("n"), {"n": 3}, {}, (3, None)),
    (name("b"), {"b": 0.5}, {}, (0.5, 1.0)),
    (name("b"), {}, {"b": 5}, (0.0, 1.0)),
    (name("zz"), {"zz": 1}, {"zz": 2}, (1, 2)),
    (num(3), {}, {}, (3.0, 3.0)),
    ({"type": "number"}, {}, {}, (0.0, 0.0)),
    (binop("+", name("p"), num(5)), {"p": 2}, {"p": 10}, (7.0, 15.0)),
    (binop("-", name("p"), name("n")), {"p": 2, "n": 1}, {"p": 10, "n": 3}, (-1, 9)),
    (binop("+", name("p"), name("n")), {"p": 2}, {"p": 10}, (None, None)),
    ({"type": "unaryop", "op": "-", "value": name("p")}, {"p": 2}, {"p": 10}, (-10, -2)),
    ({"type": "uminus", "value": name("p")}, {"p": 2}, {"p": 10}, (None, None)),
    (binop("*", num(2), name("b")), {}, {}, (0.0, 2.0)),
    (binop("*", name("b"), num(-2)), {}, {}, (-2.0, -0.0)),
    (binop("*", num(2), name("p")), {"p": 1}, {"p": 4}, (None, None)),
    (binop("/", name("p"), num(2)), {"p": 1}, {"p": 4}, (None, None)),
    (paren(name("p")), {"p": 1}, {"p": 4}, (None, None)),
    (at("x", ix("i")), {"x_1": 1, "x_2": 2, "x_3": 3}, {"x_1": 5, "x_2": 6, "x_3": 7}, (1.0, 7.0)),
])
def test_linear_bounds_table(node, lbs, ubs, expected):
    gen = model()
    if lbs is not None:
        collect(gen, lbs, ubs)
    got = gen._linear_bounds_safe(node)
    assert got == expected and type(got) is tuple
    assert [type(v) for v in got] == [type(v) for v in expected]


@pytest.mark.parametrize("lbs, ubs, expected", [
    # The bare name holds the tightest bound of one element; the others are
    # wider or unbounded, so it holds for none of them as a whole.
    ({"x": 4}, {"x": 1, "x_1": 1, "x_2": 5}, (0.0, None)),
    ({}, {"x": 1, "x_1": 1, "x_2": 5, "x_3": 9}, (0.0, 9.0)),
    ({"x_1": 2, "x_2": 3, "x_3": 1}, {}, (1.0, None)),
])
def test_bounds_of_an_indexed_variable_as_a_whole_are_the_loosest_over_its_elements(lbs, ubs, expected):
    gen = collect(model(), lbs, ubs)
    assert gen._linear_bounds_safe(at("x", ix("i"))) == expected
    assert gen._infer_var_bounds("x_7") == expected


def test_element_bounds_follow_new_columns_and_new_collected_bounds():
    gen = collect(model(), {}, {"x_1": 1, "x_2": 2})
    assert gen._linear_bounds_safe(at("x", ix("i"))) == (0.0, None)  # x_3 unbounded
    gen._collected_ubs["x_3"] = 3
    assert gen._linear_bounds_safe(at("x", ix("i"))) == (0.0, 3.0)
    # A new element without a bound makes the whole unbounded again.
    gen.var_indices["x_4"] = len(gen.var_names)
    gen.var_names.append("x_4")
    gen.bounds.append([0, None])
    assert gen._linear_bounds_safe(at("x", ix("i"))) == (0.0, None)
    # A new registry starts afresh.
    gen.var_names = list(gen.var_names[:-1])
    assert gen._linear_bounds_safe(at("x", ix("i"))) == (0.0, 3.0)


def test_element_bounds_narrow_as_bounds_are_collected():
    gen = collect(model(), {}, {})
    for i in (1, 2, 3):  # x_1 .. x_3 declared 0..100
        gen.bounds[gen.var_indices[f"x_{i}"]] = [0, 100]
    node = at("x", ix("i"))
    assert gen._linear_bounds_safe(node) == (0.0, 100.0)
    gen._collected_ubs.update(x_1=5, x_2=7)
    assert gen._linear_bounds_safe(node) == (0.0, 100.0)  # x_3 still 0..100
    gen._collected_ubs["x_3"] = 6
    assert gen._linear_bounds_safe(node) == (0.0, 7.0)
    assert gen._infer_var_bounds("x") == (0.0, 7.0)


def test_an_element_named_in_its_loop_keeps_its_own_bounds():
    gen = collect(model(), {"x_2": 1}, {"x_2": 4, "x": 1})
    node = at("x", {"type": "number_literal_index", "value": 2})
    assert gen._linear_bounds_safe(node) == (1, 4)


@pytest.mark.parametrize("vname, lbs, ubs, expected", [
    ("p", {"p": 1}, {"p": 2}, (0, None)),       # the registry answers first
    ("n", {"n": 1}, {}, (None, None)),
    ("b", {}, {}, (0, 1)),
    ("zz_3", {"zz": 2}, {}, (2, None)),         # no column has the base: the bare record
    ("zz_3", {"zz": 2}, {"zz_3": 5}, (None, 5)),
    ("zz", {}, {}, (None, None)),
    ("_baux0", {}, {}, (None, None)),
    ("x_9", {"x": 3}, {}, (0.0, None)),         # x's elements: the loosest, not x's record
    ("q_5", {}, {"q_1": 4, "q_2": 6, "q": 4}, (None, 6.0)),
])
def test_infer_var_bounds_table(vname, lbs, ubs, expected):
    gen = collect(model(), lbs, ubs)
    assert gen._infer_var_bounds(vname) == expected


def test_infer_var_bounds_passes_over_a_broken_registry_entry():
    gen = collect(model(), {"p": 7}, {})
    gen.bounds = gen.bounds[:2]
    assert gen._infer_var_bounds("p") == (7, None)
    with pytest.raises(TypeError):
        gen._infer_var_bounds(3)


# --- boolean comparison trees ---------------------------------------------------------


def land(a, b):
    return {"type": "and", "left": a, "right": b}


def lor(a, b):
    return {"type": "or", "left": a, "right": b}


def test_flatten_bool():
    gen = free()
    a, b, c = (cmp("<=", name(v), num(1)) for v in "abc")
    assert gen._flatten_bool(land(a, land(b, c)), "and") == [a, b, c]
    assert gen._flatten_bool(land(land(a, b), c), "and") == [a, b, c]
    either = lor(land(a, b), c)
    assert gen._flatten_bool(either, "and")[0] is either and len(gen._flatten_bool(either, "and")) == 1
    assert gen._flatten_bool(lor(land(a, b), c), "or") == [land(a, b), c]
    assert gen._flatten_bool({"type": "and", "left": a}, "and") == [a, None]
    assert gen._flatten_bool(3, "or") == [3] and gen._flatten_bool(None, "and") == [None]
    leaves = gen._flatten_bool(land(a, b), "and")
    assert leaves[0] is a
    with pytest.raises(TypeError):
        gen._flatten_bool(a, None)


@pytest.mark.parametrize("node, expected", [
    ({"type": "binop", "sem_type": "boolean", "op": "!="}, True),
    (cmp("<=", name("x"), num(1)), True),
    ({"type": "binop", "sem_type": "boolean", "op": "<"}, False),
    ({"type": "binop", "sem_type": "boolean", "op": ">"}, False),
    ({"type": "binop", "op": "=="}, False),
    ({"type": "binop", "sem_type": "float", "op": "=="}, False),
    ({"type": "constraint", "sem_type": "boolean", "op": "=="}, False),
    (paren(cmp("<=", name("x"), num(1))), False),
])
def test_is_linear_comparison(node, expected):
    assert free()._is_linear_comparison(node) is expected


def test_is_linear_comparison_refuses_a_non_dict():
    with pytest.raises(TypeError):
        free()._is_linear_comparison(None)


def test_deep_trees_raise_recursion_error():
    out = run_python("""
import sys
sys.path.insert(0, "tests")
from opl_nodes import generator, dvar, name, num
gen = generator(dvar("x"))
node = name("x")
for _ in range(200000):
    node = {"type": "and", "left": node, "right": None}
try:
    gen._flatten_bool(node, "and")
except RecursionError:
    print("flatten")
node = num(1)
for _ in range(200000):
    node = {"type": "binop", "op": "+", "left": node, "right": num(1)}
try:
    gen._linear_bounds_safe(node)
except RecursionError:
    print("bounds")
loop = {"type": "and"}
loop["left"] = loop
try:
    gen._flatten_bool(loop, "and")
except RecursionError:
    print("cycle")
""")
    assert out.split() == ["flatten", "bounds", "cycle"]


# --- linearisers ---------------------------------------------------------------------


def test_linearize_or_rows():
    gen = free()
    gen._linearize_or([cmp("<=", name("x"), num(5)), cmp(">=", name("y"), num(3))])
    assert gen.var_names[2:] == ["or_flag", "or_flag_1"]
    assert gen.A_ub == [[1.0, 0.0, 2001.0], [0.0, -1.0, 0.0, 2001.0], [0.0, 0.0, -1.0, -1.0]]
    assert gen.b_ub == [2006.0, 1998.0, -1.0]


def test_linearize_or_equality_and_plain_numbers():
    gen = free()
    gen._linearize_or([{"op": "==", "left": name("x"), "right": 5}], env={})
    assert gen.A_ub == [[1.0, 0.0, 2001.0], [-1.0, 0.0, 2001.0], [0.0, 0.0, -1.0]]
    assert gen.b_ub == [2006.0, 1996.0, -1.0]
    gen2 = free()
    gen2._linearize_or([])
    assert gen2.A_ub == [] and gen2.var_names == ["x", "y"]


def test_expand_and_rows():
    gen = free()
    gen._expand_and([cmp("<=", binop("+", name("x"), name("y")), num(4)), cmp("==", name("x"), num(1)),
                     cmp(">=", name("y"), num(0))])
    assert gen.A_ub == [[1.0, 1.0], [0.0, -1.0]] and gen.b_ub == [4.0, 0.0]
    assert gen.A_eq == [[1.0, 0.0]] and gen.b_eq == [1.0]


def test_expand_and_integer_keys(monkeypatch):
    gen = free()
    monkeypatch.setattr(gen, "_accumulate_sum_to_dict",
                        lambda expr, env, sign=1: ({0: 2.0, 1: 3.0, 2: 9.0, -1: 4.0, "ghost": 1.0}, 0.0))
    gen._expand_and([{"op": "<=", "left": name("x"), "right": 0}])
    assert gen.A_ub == [[2.0, 3.0]]


@pytest.mark.parametrize("op, kind, feasible", [
    # x integer in 0..3, y fixed: which x satisfy the rows for some flags.
    ("!=", "or", {0, 1, 3}),
    ("<", "or", {0, 1}),
    (">", "or", {3}),
    ("!=", "and", {0, 1, 3}),
    ("<", "and", {0, 1}),
    (">", "and", {3}),
])
def test_strict_halves_and_not_equal(op, kind, feasible):
    pytest.importorskip("scipy")
    import numpy as np
    from scipy.optimize import milp, LinearConstraint, Bounds

    got = set()
    for value in range(4):
        gen = generator(dvar("x", var_type="int"))
        gen.bounds[0] = [0, 3]
        comp = cmp(op, name("x"), num(2))
        if kind == "or":
            gen._linearize_or([comp])
        else:
            gen._expand_and([comp])
        n = len(gen.var_names)
        rows = [list(r) + [0.0] * (n - len(r)) for r in gen.A_ub]
        lb = np.array([value] + [0] * (n - 1), float)
        ub = np.array([value] + [1] * (n - 1), float)
        res = milp(np.zeros(n), constraints=[LinearConstraint(np.array(rows), -np.inf, np.array(gen.b_ub))],
                   integrality=np.ones(n), bounds=Bounds(lb, ub))
        if res.status == 0:
            got.add(value)
    assert got == feasible


def test_fractional_strict_halves_use_a_small_margin():
    gen = generator(dvar("x", var_type="float"))
    gen._expand_and([cmp("<", name("x"), num(2.5))])
    assert gen.A_ub == [[1.0]] and gen.b_ub == [2.5 - 10 * sf.BOOL_EPS * (1 + 1.0)]


def test_linearisers_refuse_unknown_operators():
    gen = free()
    with pytest.raises(SemanticError, match="Unsupported operator in disjunction: =<"):
        gen._linearize_or([cmp("=<", name("x"), num(1))])
    with pytest.raises(SemanticError, match="Unsupported operator in conjunction: None"):
        gen._expand_and([{"op": None, "left": name("x"), "right": num(1)}])
