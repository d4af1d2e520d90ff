"""Comparison keys, truth columns of comparisons and of sums of comparisons,
tested through the build scope's closures (a handler double calls them, as
the constraint handler and boolean reification will), and end to end by
solving the emitted program with SciPy."""

import itertools
import types

import pytest

import tanvex.sparseforge as sf
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator

from isolated import run_python
from opl_nodes import QUIET, at, binop, dvar, generator, ix, lit, name, neg, num, over, paren, rng, total



def margin(m):
    """The separation of a difference off any lattice, on a row of big-M m."""
    return 10 * sf.BOOL_EPS * (1 + m)


def cmp(op, left, right):
    return binop(op, left, right, sem_type="boolean")


def in_build(monkeypatch, gen, body):
    """Runs `body(scope)` inside a constraint build of `gen`; returns what it
    returned and the scope's <= rows as they stood then."""
    seen = {}

    def double(scope, constr, env, constr_name_prefix=None):
        seen["result"] = body(scope)
        seen["scope"] = types.SimpleNamespace(**{k: getattr(scope, k) for k in (
            "A_ub_rows", "A_ub_cols", "A_ub_data", "b_ub", "comparison_truth_cache")})

    monkeypatch.setattr(sf, "_handle_constraint", double)
    gen.ast["constraints"] = [{"type": "probe"}]
    gen._build_constraints()
    return seen["result"], seen["scope"]


def ub_rows(scope, first=0):
    """The <= rows from row `first` on, as ({column: coefficient}, rhs)."""
    rows = {}
    for r, c, v in zip(scope.A_ub_rows, scope.A_ub_cols, scope.A_ub_data):
        rows.setdefault(r, {})[c] = v
    return [(rows.get(r, {}), scope.b_ub[r]) for r in range(first, len(scope.b_ub))]


# --- comparison keys -------------------------------------------------------------------


def keys(monkeypatch, gen, cases):
    return in_build(monkeypatch, gen, lambda scope: [scope.comparison_key(n, e) for n, e in cases])[0]


def test_key_table(monkeypatch):
    gen = generator(dvar("x", var_type="int"), dvar("v", 1, 3))
    x = name("x")
    k = keys(monkeypatch, gen, [
        (cmp("==", x, num(3)), {}), (cmp("==", num(3), x), {}), (cmp("!=", x, num(3)), {}),
        (cmp("<=", x, num(3)), {}), (cmp(">=", num(3), x), {}),
        (cmp("<=", paren(paren(x)), num(3)), {}),
        (cmp("<=", at("v", ix("i")), num(5)), {"i": 1}), (cmp("<=", at("v", ix("i")), num(5)), {"i": 2}),
        (cmp("<=", at("v", ix("i")), num(5)), {"i": 1}),
        (cmp("<=", name("k"), num(1)), {"k": 4}), (cmp("<=", name("k"), num(1)), {}),
        (cmp("<=", x, num(3.0)), {}),
        (cmp("<=", binop("+", x, name("y")), num(0)), {}), (cmp("<=", binop("+", name("y"), x), num(0)), {}),
    ])
    assert k[0] == k[1] == ("cmp", "==", ("name", "x"), ("number", 3))
    assert k[2] == ("cmp", "!=", ("name", "x"), ("number", 3))
    assert k[3] != k[4] and k[3] == k[5]
    assert k[6] == ("cmp", "<=", ("indexed", "v_1"), ("number", 5)) and k[6] != k[7] and k[6] == k[8]
    assert k[9][2] == ("name", 4) and k[10][2] == ("name", "k")
    assert k[3] == k[11] and hash(k[3]) == hash(k[11])
    assert k[12] != k[13]


def test_sum_keys_carry_the_environment(monkeypatch):
    gen = generator(dvar("x", 1, 3))
    body = at("x", ix("j"))
    s = total([over("j", rng(num(1), num(3)))], body)
    s_i = total([over("i", rng(num(1), num(3)))], at("x", ix("i")))
    s_lit = total([over("i", rng(num(1), num(3)))], at("x", {"type": "number_literal_index", "value": 2}))
    k = keys(monkeypatch, gen, [(cmp("<=", s, num(1)), {"j": 2}), (cmp("<=", s, num(1)), {"j": 2, "t": "a"}),
                                (cmp("<=", s_i, num(1)), {"i": 2}), (cmp("<=", s_lit, num(1)), {"i": 2})])
    assert k[0][2][2] == () and k[1][2][2] == (("t", "'a'"),)
    # The sum's own loop variable is not the outer one of the same name.
    assert k[2] != k[3]


@pytest.mark.parametrize("build_side, env_a, env_b", [
    (lambda: at("x", binop("-", name("t"), num(1))), {"t": 2}, {"t": 3}),    # x[t-1]
    (lambda: at("cap", ix("i")), {"i": 1}, {"i": 2}),                         # data
    (lambda: neg(at("x", ix("i"))), {"i": 1}, {"i": 2}),                      # unary minus
    (lambda: {"type": "field_access", "base": name("r"), "field": "f"}, {"r": ("a", 1)}, {"r": ("b", 2)}),
    (lambda: at("x", {"type": "weird_index"}), {"i": 1}, {"i": 2}),           # index that does not evaluate
])
def test_keys_of_different_instances_differ(monkeypatch, build_side, env_a, env_b):
    gen = generator(dvar("x", 1, 3), data={"cap": [3, 5]})
    node = cmp("!=", name("y"), build_side())
    k = keys(monkeypatch, gen, [(node, env_a), (node, env_b), (node, dict(env_a))])
    assert k[0] != k[1] and k[0] == k[2]


def test_equality_sides_of_different_kinds_are_ordered(monkeypatch):
    gen = generator(dvar("y", var_type="int"))
    # y != i with i bound: a number against a text, and None against both.
    k = keys(monkeypatch, gen, [(cmp("!=", name("y"), name("i")), {"i": i}) for i in (1, 2, 3)] +
             [(cmp("!=", name("i"), name("y")), {"i": 1}), (cmp("==", {"type": "name"}, num(1)), {}),
              (cmp("==", lit("a"), {"type": "weird"}), {}), (cmp("==", 2, "2"), {})])
    assert len(set(k[:3])) == 3 and k[0] == k[3]
    assert k[0] == ("cmp", "!=", ("name", 1), ("name", "y"))
    assert k[4] == ("cmp", "==", ("name", None), ("number", 1))
    assert k[6] == ("cmp", "==", ("lit", 2), ("lit", "2"))


# --- truth columns: rows ------------------------------------------------------------------


def truth(monkeypatch, gen, node, env=None):
    return in_build(monkeypatch, gen, lambda scope: scope.comparison_truth_var(node, env or {}))


def test_le_and_ge_rows(monkeypatch):
    gen = generator(dvar("x", var_type="float"), dvar("y", var_type="float"))
    z, scope = truth(monkeypatch, gen, cmp("<=", name("x"), num(3)))
    assert z == "cmp_flag_0" and gen.var_names[2] == z and gen.bounds[2] == [0, 1] and gen.integrality[2] == 1
    assert ub_rows(scope) == [({0: 1.0, 2: 2001.0}, 2004.0), ({0: -1.0, 2: -2001.0}, -3.0 - margin(2001.0))]
    assert "# comparison truth var for <=" in gen.scipy_code_lines

    gen = generator(dvar("x", var_type="float"), dvar("y", var_type="float"))
    z, scope = truth(monkeypatch, gen, cmp(">=", name("x"), name("y")))
    assert ub_rows(scope) == [({0: -1.0, 1: 1.0, 2: 4001.0}, 4001.0), ({0: 1.0, 1: -1.0, 2: -4001.0}, -margin(4001.0))]


def test_constant_comparisons_and_cancelled_terms(monkeypatch):
    gen = generator(dvar("x", var_type="float"))
    _, scope = in_build(monkeypatch, gen, lambda s: [s.comparison_truth_var(cmp("<=", num(3), num(5)), {}),
                                                    s.comparison_truth_var(cmp("<=", name("x"), name("x")), {})])
    # 3 <= 5: d = -2, M = 3, z forced to 1; x <= x: M = 1, the rows hold z alone.
    # Both differences are whole numbers: z = 0 would need d >= 1.
    assert ub_rows(scope) == [({1: 3.0}, 5.0), ({1: -3.0}, -3.0), ({2: 1.0}, 1.0), ({2: -1.0}, -1.0)]


@pytest.mark.parametrize("replacement, m", [
    (lambda comp, env=None: 7.0, 7.0),
    (lambda comp, env=None: 1 / 0, sf.BIG_M_DEFAULT),
])
def test_big_m_comes_from_the_generator_method(monkeypatch, replacement, m):
    gen = generator(dvar("x", var_type="float"))
    monkeypatch.setattr(gen, "_big_m_for_comparison", replacement)
    _, scope = truth(monkeypatch, gen, cmp("<=", name("x"), num(3)))
    assert ub_rows(scope)[0] == ({0: 1.0, 1: m}, m + 3.0)


def test_cached_comparisons_write_nothing(monkeypatch):
    gen = generator(dvar("x", var_type="float"))
    node = cmp("<=", name("x"), num(3))
    names, scope = in_build(monkeypatch, gen, lambda s: [s.comparison_truth_var(node, {}),
                                                        s.comparison_truth_var(dict(node), {"i": 1}),
                                                        s.comparison_truth_var(cmp("<=", name("x"), num(4)), {})])
    assert names == ["cmp_flag_0", "cmp_flag_0", "cmp_flag_1"] and len(scope.b_ub) == 4
    assert gen.scipy_code_lines.count("# comparison truth var for <=") == 2


def test_truth_column_names_take_the_first_free_number(monkeypatch):
    gen = generator(dvar("cmp_flag_0", var_type="float"), dvar("cmp_flag_2", var_type="float"))
    names, _ = in_build(monkeypatch, gen, lambda s: [s.comparison_truth_var(cmp("<=", name("cmp_flag_0"), num(v)), {})
                                                    for v in range(3)])
    assert names == ["cmp_flag_1", "cmp_flag_3", "cmp_flag_4"]
    assert len(set(gen.var_names)) == len(gen.var_names) == len(gen.bounds)


@pytest.mark.parametrize("node, message", [
    (cmp("<", name("x"), num(3)), "Not a supported comparison binop for truth var"),
    (binop("<=", name("x"), num(3)), "Not a supported comparison binop for truth var"),
    ("x <= 3", "Not a supported comparison binop for truth var"),
    (cmp("<=", name("x"), lit("abc")), "Non-numeric term 'abc' in linear comparison; cannot linearize"),
    (cmp("<=", name("x"), {"type": "tuple_literal", "elements": [num(1)]}),
     "Unsupported constant type <class 'tuple'> in linear comparison"),
])
def test_refusals(monkeypatch, node, message):
    gen = generator(dvar("x", var_type="float"))
    with pytest.raises(SemanticError) as e:
        truth(monkeypatch, gen, node)
    assert str(e.value) == message and gen.var_names == ["x"]


def test_a_numeric_text_counts_as_its_number(monkeypatch):
    gen = generator(dvar("x", var_type="float"))
    _, scope = truth(monkeypatch, gen, cmp("<=", name("x"), lit("2.5")))
    # x - 2.5 over x in the assumed [-1000, 1000]: M = 2001, never the 1e6 default
    assert ub_rows(scope)[1] == ({0: -1.0, 1: -2001.0}, -2.5 - margin(2001.0))


def dense_reference(gen, scope, node, env, rows_before):
    """The literal dense rows of a <= / >= truth column: every row a dense
    list over all columns, thinned to its nonzeros in column order."""
    lc, lv = gen._eval_expr(node["left"], dict(env))
    rc, rv = gen._eval_expr(node["right"], dict(env))
    coef = dict(lc)
    for n, c in rc.items():
        coef[n] = coef.get(n, 0.0) - c
    const = float(lv) - float(rv)
    m = gen._big_m_for_comparison(node, env=env)
    z = scope.comparison_truth_cache[scope.comparison_key(node, env)]
    neg = {n: -c for n, c in coef.items()}
    # the separation: 1 for a difference that only takes whole values
    whole = const == int(const) and all(abs(c) <= 1e-12 or (c == int(c) and gen.integrality[gen.var_indices[n]] == 1)
                                        for n, c in coef.items())
    s = 1.0 if whole else margin(m)
    if node["op"] == "<=":
        table = [(coef, m, m - const), (neg, -m, const - s)]
    else:
        table = [(neg, m, m + const), (coef, -m, -const - s)]
    out = []
    for row_dict, zc, rhs in table:
        row_dict = dict(row_dict)
        row_dict[z] = row_dict.get(z, 0.0) + zc
        dense = [0.0] * len(gen.var_names)
        for n, c in row_dict.items():
            if n in gen.var_indices:
                dense[gen.var_indices[n]] += c
        out.append(([(j, v) for j, v in enumerate(dense) if abs(v) > 1e-12], rhs))
    return out


def test_rows_are_those_of_the_dense_form(monkeypatch):
    gen = generator(dvar("x", 1, 4, var_type="float"), dvar("y", var_type="float"))
    x = lambda i: at("x", {"type": "number_literal_index", "value": i})
    nodes = [
        cmp("<=", binop("+", binop("*", num(0.1), x(1)), binop("*", num(0.2), name("y"))),
            binop("+", binop("*", num(0.3), x(1)), num(0.7))),
        cmp(">=", binop("-", x(2), binop("*", num(1e-13), x(3))), binop("*", num(1 / 3), name("y"))),
        cmp("<=", binop("*", num(2.5), x(4)), binop("+", binop("*", num(2.5), x(4)), num(1))),
    ]
    gen._collected_lbs = {"x_1": -3.25, "y": 0.125}
    gen._collected_ubs = {"x_2": 7.5}

    def body(scope):
        got = []
        for node in nodes:
            before = len(scope.b_ub)
            scope.comparison_truth_var(node, {})
            rows = [(sorted(r.items()), rhs) for r, rhs in ub_rows(scope, before)]
            got.append((rows, dense_reference(gen, scope, node, {}, before)))
        return got

    for rows, reference in in_build(monkeypatch, gen, body)[0]:
        assert rows == reference


# --- truth columns: soundness both ways ------------------------------------------------


def satisfied(scope, fixed):
    """Whether the <= rows hold with the given columns fixed, for some value
    of the remaining binaries (the helpers)."""
    rows = ub_rows(scope)
    free_cols = sorted({c for r, _ in rows for c in r} - set(fixed))
    for values in itertools.product((0, 1), repeat=len(free_cols)):
        point = {**fixed, **dict(zip(free_cols, values))}
        if all(sum(v * point[c] for c, v in r.items()) <= rhs + 1e-9 for r, rhs in rows):
            return True
    return False


HOLDS = {"<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b, "==": lambda a, b: a == b, "!=": lambda a, b: a != b}


@pytest.mark.parametrize("op", ["<=", ">=", "==", "!="])
@pytest.mark.parametrize("var_type, bounds, const, values", [
    ("int", [0, 5000], 3, [0, 2, 3, 4, 2500, 5000]),
    ("int", [None, None], 3, [-1000, -7, 2, 3, 4, 1000]),
    ("int", [0, 5], 2.5, [0, 2, 3, 5]),
    ("float", [0, 10], 2.5, [0.0, 2.0, 2.4, 2.5, 2.6, 3.0, 10.0]),
    ("float", [0, 10], 3, [2.9, 3.0, 3.1]),
])
def test_truth_column_equals_the_truth_for_every_value(monkeypatch, op, var_type, bounds, const, values):
    gen = generator(dvar("x", var_type=var_type))
    gen.bounds[0] = bounds
    z, scope = truth(monkeypatch, gen, cmp(op, name("x"), num(const)))
    zc = gen.var_indices[z]
    for v in values:
        expected = HOLDS[op](v, const)
        assert satisfied(scope, {0: v, zc: int(expected)}), (v, "truth value refused")
        assert not satisfied(scope, {0: v, zc: int(not expected)}), (v, "wrong value allowed")


def test_truth_column_of_two_integer_columns_uses_a_separation_of_one(monkeypatch):
    gen = generator(dvar("x", var_type="int"), dvar("y", var_type="int"))
    gen.bounds[:2] = [[0, 3], [0, 3]]
    z, scope = truth(monkeypatch, gen, cmp("!=", binop("*", num(2), name("x")), name("y")))
    zc = gen.var_indices[z]
    for x, y in itertools.product(range(4), repeat=2):
        expected = 2 * x != y
        assert satisfied(scope, {0: x, 1: y, zc: int(expected)})
        assert not satisfied(scope, {0: x, 1: y, zc: int(not expected)})


# --- sums of comparisons ---------------------------------------------------------------


def count_of(body, iterators=None, where=None):
    return total(iterators or [over("i", rng(num(1), num(3)))], body, where)


def test_sum_equal_to_its_count_is_a_conjunction(monkeypatch):
    gen = generator(dvar("x", 1, 3, var_type="float"))
    term = cmp("<=", at("x", ix("i")), num(5))
    (b, b2), scope = in_build(monkeypatch, gen, lambda s: [s.comparison_truth_var(cmp("==", count_of(term), num(3)), {}),
                                                          s.comparison_truth_var(cmp("==", num(3), paren(count_of(paren(term)))), {})])
    assert gen.var_names[3:] == ["cmp_flag_0", "cmp_flag_1", "cmp_flag_2", "cmp_flag_3"] and b == "cmp_flag_3"
    assert b2 == b  # the same comparison, sides swapped: one key
    rows = ub_rows(scope)
    assert rows[6:10] == [({3: -1.0, 6: 1.0}, 0.0), ({4: -1.0, 6: 1.0}, 0.0), ({5: -1.0, 6: 1.0}, 0.0),
                          ({3: 1.0, 4: 1.0, 5: 1.0, 6: -1.0}, 2.0)]
    lines = [l for l in gen.scipy_code_lines if l.startswith("# comparison truth var")]
    assert lines == ["# comparison truth var for <="] * 3 + ["# comparison truth var for conjunction of sum-comparisons"]


def test_sum_cases_that_take_the_general_rows(monkeypatch):
    gen = generator(dvar("x", 1, 3, var_type="float"))
    term = cmp("<=", at("x", ix("i")), num(5))
    none_pass = count_of(term, where=cmp(">", name("i"), num(9)))
    constant_body = count_of(cmp("<=", name("x_1"), num(1)))

    def body(s):
        # Count 2 of 3: the term columns are made, then the general rows
        # cannot take a count of comparisons over variables.
        with pytest.raises(SemanticError, match="Non-numeric term"):
            s.comparison_truth_var(cmp("==", count_of(term), num(2)), {})
        return [s.comparison_truth_var(cmp("==", none_pass, num(0)), {}),
                s.comparison_truth_var(cmp("==", constant_body, num(3)), {})]

    (empty, repeated), scope = in_build(monkeypatch, gen, body)
    rows = ub_rows(scope)
    assert gen.var_names[3:6] == ["cmp_flag_0", "cmp_flag_1", "cmp_flag_2"]
    # No term: b alone, forced to 1.
    bcol = gen.var_indices[empty]
    assert ({bcol: -1.0}, -1.0) in rows
    # One term column listed three times.
    rcol = gen.var_indices[repeated]
    assert rows[-1][0][rcol] == -1.0 and sorted(rows[-1][0].values()) == [-1.0, 3.0] and rows[-1][1] == 2.0


def test_sum_of_strict_comparisons_is_refused(monkeypatch):
    gen = generator(dvar("x", 1, 3, var_type="float"))
    with pytest.raises(SemanticError, match="Not a supported comparison binop for truth var"):
        truth(monkeypatch, gen, cmp("==", count_of(cmp("<", at("x", ix("i")), num(5))), num(3)))


# --- end to end: the handler's fallback for != and negations -------------------------------


def fallback_handler(scope, constr, env, constr_name_prefix=None):
    """Encodes constraints as the handler's fallback will: a comparison's
    truth column fixed to 1 (to 0 under `not`); forall unrolled over the
    product of its iterators."""
    gen = scope.generator
    if constr["type"] == "forall_constraint":
        loop_vars, ranges = gen._unroll_iterators(constr["iterators"])
        for values in itertools.product(*ranges):
            fallback_handler(scope, constr["constraint"], {**env, **dict(zip(loop_vars, values))})
        return
    value = 1.0
    if constr["type"] == "not":
        constr, value = constr["expression"], 0.0
    node = cmp(constr["op"], constr["left"], constr["right"])
    z = scope.comparison_truth_var(node, env)
    scope.add_eq_row({gen.var_indices[z]: 1.0}, value)


def constraint(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def forall(iterators, body):
    return {"type": "forall_constraint", "iterators": iterators, "constraint": body}


def solve(monkeypatch, decls, constraints, sense, objective, bounds=None, data=None):
    pytest.importorskip("scipy")
    monkeypatch.setattr(sf, "_handle_constraint", fallback_handler)
    gen = SciPyCSCCodeGenerator({"declarations": decls, "constraints": constraints,
                                 "objective": {"type": sense, "expression": objective}}, data or {}, QUIET)

    def declared_bounds(b, names, indices, constraints):
        for n, pair in (bounds or {}).items():
            b[indices[n]][:] = pair
    gen._tighten_bounds_from_constraints = declared_bounds
    ns = {}
    exec(compile(gen.generate_code(), "<program>", "exec"), ns)
    return ns["results_container"]["scipy_output"]


INT = dict(var_type="int")


@pytest.mark.parametrize("sense, expected", [("maximize", 5000.0), ("minimize", 0.0)])
def test_not_equal_with_wide_declared_bounds(monkeypatch, sense, expected):
    out = solve(monkeypatch, [dvar("x", **INT)], [constraint("!=", name("x"), num(3))], sense, name("x"),
                bounds={"x": [0, 5000]})
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(expected)


def test_reified_comparison_does_not_cap_its_variable(monkeypatch):
    # x <= 10 reified only: its truth column is free, x is not restricted.
    def only_reify(scope, constr, env, constr_name_prefix=None):
        scope.comparison_truth_var(cmp("<=", name("x"), num(10)), env)
    pytest.importorskip("scipy")
    monkeypatch.setattr(sf, "_handle_constraint", only_reify)
    gen = SciPyCSCCodeGenerator({"declarations": [dvar("x", **INT)], "constraints": [{"type": "any"}],
                                 "objective": {"type": "maximize", "expression": name("x")}}, {}, QUIET)
    gen._tighten_bounds_from_constraints = lambda b, n, i, c: b[0].__setitem__(slice(None), [0, 5000])
    ns = {}
    exec(compile(gen.generate_code(), "<program>", "exec"), ns)
    assert ns["results_container"]["scipy_output"]["objective_value"] == pytest.approx(5000)


@pytest.mark.parametrize("sense, expected", [("maximize", 4.0), ("minimize", 0.0)])
def test_not_equal_to_each_loop_value(monkeypatch, sense, expected):
    c = [forall([over("i", rng(num(1), num(3)))], constraint("!=", name("y"), name("i")))]
    out = solve(monkeypatch, [dvar("y", **INT)], c, sense, name("y"), bounds={"y": [0, 4]})
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(expected)


def test_not_equal_to_each_data_value(monkeypatch):
    decls = [dvar("y", **INT), {"type": "range_declaration_inline", "name": "I", "start": num(1), "end": num(2)}]
    c = [forall([over("i", "I")], constraint("!=", name("y"), at("cap", ix("i"))))]
    out = solve(monkeypatch, decls, c, "maximize", name("y"), bounds={"y": [0, 5]}, data={"cap": [3, 5]})
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(4.0)


def test_equality_truth_column_holds_under_not(monkeypatch):
    c = [{"type": "not", "expression": constraint("==", name("x"), num(2))}]
    out = solve(monkeypatch, [dvar("x", **INT)], c, "maximize", name("x"), bounds={"x": [0, 2]})
    assert out["objective_value"] == pytest.approx(1.0)


def test_fractional_not_equal_keeps_the_integers_around_it(monkeypatch):
    c = [constraint("!=", name("x"), num(2.5)), constraint("==", name("x"), num(2))]
    out = solve(monkeypatch, [dvar("x", **INT)], c, "maximize", name("x"), bounds={"x": [0, 5]})
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(2.0)


def test_equality_outside_a_boolean_is_infeasible(monkeypatch):
    out = solve(monkeypatch, [dvar("x", var_type="boolean")], [constraint("==", name("x"), num(3))],
                "minimize", name("x"))
    assert out["status"] == "INFEASIBLE"


def test_benchmark_runs_and_checks_itself():
    pytest.importorskip("scipy")
    import importlib.util
    import pathlib
    path = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "bench_truth_columns.py"
    spec = importlib.util.spec_from_file_location("bench_truth_columns", path)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    lines = []
    assert set(bench.run(400, out=lines.append)) == {"build", "load", "elements"} and len(lines) == 3


def test_after_the_build_no_truth_column_is_made(monkeypatch):
    gen = generator(dvar("x", var_type="float"))
    scope, _ = in_build(monkeypatch, gen, lambda s: s)
    with pytest.raises(RuntimeError, match="has ended"):
        scope.comparison_truth_var(cmp("<=", name("x"), num(1)), {})
    assert gen.var_names == ["x"]


def test_deep_comparison_sides_raise_recursion_error():
    out = run_python("""
import sys
sys.path.insert(0, "tests")
import tanvex.sparseforge as sf
from isolated import run_python
from opl_nodes import generator, dvar, name, num
gen = generator(dvar("x"))
side = name("x")
for _ in range(200000):
    side = {"type": "binop", "op": "+", "left": side, "right": num(1)}
wrapped = name("x")
for _ in range(200000):
    wrapped = {"type": "parenthesized_expression", "expression": wrapped}
node = {"type": "binop", "op": "<=", "sem_type": "boolean", "left": side, "right": num(1)}
def probe(scope, constr, env, constr_name_prefix=None):
    for call, n in ((scope.comparison_key, node), (scope.comparison_truth_var, node),
                    (scope.comparison_key, dict(node, left=wrapped)),
                    (scope.comparison_truth_var, dict(node, op="==", left={"type": "sum", "iterators": [], "expression": wrapped}))):
        try:
            call(n, {})
        except RecursionError:
            print("refused")
sf._handle_constraint = probe
gen.ast["constraints"] = [{"type": "probe"}]
gen._build_constraints()
""")
    assert out.split() == ["refused"] * 4


HOSTILE = """
import logging, random, sys
sys.path.insert(0, "tests")
import tanvex.sparseforge as sf
from opl_nodes import generator, dvar

logging.getLogger("tanvex.sparseforge").setLevel(logging.CRITICAL)
rng = random.Random(int(sys.argv[1]))
TYPES = ["binop", "name", "number", "indexed_name", "sum", "parenthesized_expression", "uminus",
         "field_access", "string_literal", None, 3]

class Weird(dict):
    def get(self, *a):
        raise ValueError("weird get")
    __hash__ = dict.__hash__

def value(depth):
    r = rng.random()
    if depth > 4 or r < 0.3:
        return rng.choice([0, 1, 2.5, float("nan"), True, None, "", "i", "x", "x_1", "<=", "==", "!=",
                           (1, 2), b"x", [1], {}, 10**30])
    if r < 0.4:
        return Weird(type=rng.choice(TYPES))
    node = {k: value(depth + 1) for k in rng.sample(
        ["left", "right", "op", "value", "name", "dimensions", "expression", "iterators",
         "index_constraint", "sem_type"], rng.randint(0, 6))}
    node["type"] = rng.choice(TYPES)
    if rng.random() < 0.5:
        node.update(type="binop", sem_type="boolean", op=rng.choice(["<=", ">=", "==", "!="]))
    return node

failures = []
def probe(scope, constr, env, constr_name_prefix=None):
    for _ in range(int(sys.argv[2])):
        call = rng.choice([scope.comparison_key, scope.comparison_truth_var])
        e = rng.choice([{}, {"i": 1}, {"i": "a", "x": (1, 2)}, {"i": [1]}])
        try:
            call(value(0), e)
        except SystemError as ex:
            failures.append(repr(ex))
        except (Exception, RecursionError):
            pass
gen = generator(dvar("x", 1, 3), dvar("y", var_type="int"))
gen.ast["constraints"] = [{"type": "probe"}]
sf._handle_constraint = probe
gen._build_constraints()
for m in ("_big_m_for_comparison", "_linear_bounds_safe", "_var_bounds_safe", "_linearize_or", "_expand_and"):
    for _ in range(200):
        v = value(0)
        try:
            getattr(gen, m)([v] if m in ("_linearize_or", "_expand_and") else (v if isinstance(v, dict) else {}))
        except SystemError as ex:
            failures.append(repr(ex))
        except (Exception, RecursionError):
            pass
print("FAILURES", failures)
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_hostile_nodes_raise_ordinary_exceptions(seed):
    assert "FAILURES []" in run_python(HOSTILE, seed, 3000, timeout=300)


def test_a_sum_keys_its_loop_variable_apart_from_every_value(monkeypatch):
    gen = generator(dvar("x", 1, 3))
    over_i = [over("i", rng(num(1), num(3)))]
    body_i, body_text = at("x", ix("i")), at("x", {"type": "number_literal_index", "value": ""})
    k = keys(monkeypatch, gen, [(cmp("<=", total(over_i, body_i), num(1)), {}),
                                (cmp("<=", total(over_i, body_text), num(1)), {})])
    assert k[0] != k[1]
    assert k[0][2][3][2][0][0] == "\0loop variable"
