"""Boolean reification: the binary column of a boolean tree (`bool_expr_var`)
and the literals of `atomic_bool`, driven through the constraint build with a
handler double that reifies trees and fixes or relates their columns."""

import itertools
import logging

import pytest

import tanvex.sparseforge as sf
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator

from isolated import run_python
from opl_nodes import AND, NOT, OR, QUIET, at, binop, dvar, generator, ix, name, nli, num

# --- nodes ---------------------------------------------------------------------


def bvar(v):
    return {"type": "name", "value": v, "sem_type": "boolean"}


def var_node(v):
    return v if isinstance(v, dict) else bvar(v)


def atom(v, k=1):
    """The literal v == k (a "constraint" node), v a name or a variable node."""
    return {"type": "constraint", "op": "==", "left": var_node(v), "right": num(k)}


def NE(left, right):
    return binop("!=", left, right, sem_type="boolean")


def CNE(left, right):
    return {"type": "constraint", "op": "!=", "left": left, "right": right}


def IMP(left, right):
    return {"type": "implies", "left": left, "right": right}


def PAR(x):
    return {"type": "parenthesized_expression", "expression": x, "sem_type": "boolean"}


def TIE(v, subtree):
    """v == subtree, v a boolean variable."""
    return binop("==", bvar(v), subtree, sem_type="boolean")


def cmp(op, left, right):
    return binop(op, left, right, sem_type="boolean")


def booleans(*names):
    return [dvar(n, var_type="boolean") for n in names]


# --- the build -----------------------------------------------------------------


@pytest.fixture
def build(monkeypatch):
    """build(decls, *steps): a generator with `decls` registered whose build
    runs each step(scope) as one constraint; returns (generator, results)."""

    def run(decls, *steps):
        results = []

        def double(scope, constr, env, constr_name_prefix=None):
            results.append(constr["step"](scope))

        monkeypatch.setattr(sf, "_handle_constraint", double)
        gen = generator(*decls, constraints=[{"type": "step", "step": s} for s in steps])
        gen._build_constraints()
        return gen, results

    return run


def reify(tree, env=None, fix=None):
    """A step: the tree's column, fixed to `fix` by an equality row if given."""

    def step(scope):
        column = scope.bool_expr_var(tree, {} if env is None else env)
        if fix is not None:
            scope.add_eq_row([(scope.generator.var_indices[column], 1.0)], fix)
        return column

    return step


def counters(scope):
    return scope.eq_row_idx, scope.ub_row_idx, len(scope.b_eq), len(scope.b_ub)


def truth_columns_pending():
    """Whether comparison truth columns are still the stand-in (they land
    with the constraint-assembly work)."""
    seen = []

    def probe(scope, constr, env, constr_name_prefix=None):
        try:
            scope.comparison_truth_var(cmp(">=", name("x"), num(1)), {})
        except NotImplementedError:
            seen.append(True)
        except Exception:
            pass

    saved = sf._handle_constraint
    sf._handle_constraint = probe
    try:
        generator(dvar("x"), constraints=[{"type": "probe"}])._build_constraints()
    finally:
        sf._handle_constraint = saved
    return bool(seen)


needs_truth_columns = pytest.mark.skipif(truth_columns_pending(),
                                         reason="comparison truth columns are not built yet")


# --- solving -------------------------------------------------------------------


def model(decls, steps, objective, sense, monkeypatch, bounds=None):
    """Runs the emitted program of a model whose constraints are `steps`;
    returns its results and its namespace."""
    results = []

    def double(scope, constr, env, constr_name_prefix=None):
        results.append(constr["step"](scope))

    def tighten(bnds, var_names, var_indices, constraints):
        for n, pair in (bounds or {}).items():
            bnds[var_indices[n]] = list(pair)

    monkeypatch.setattr(sf, "_handle_constraint", double)
    ast = {"declarations": decls, "constraints": [{"type": "step", "step": s} for s in steps],
           "objective": {"type": sense, "expression": objective}}
    gen = SciPyCSCCodeGenerator(ast, {}, QUIET)
    gen._tighten_bounds_from_constraints = tighten
    ns = {}
    exec(compile(gen.generate_code(), "<program>", "exec"), ns)
    return ns["results_container"]["scipy_output"], ns, results


def linear(*terms):
    """sum(coef * variable) as an expression node (a variable by name or node)."""
    nodes = [binop("*", num(k), v if isinstance(v, dict) else name(v)) for k, v in terms]
    expr = nodes[0]
    for node in nodes[1:]:
        expr = binop("+", expr, node)
    return expr


def row_step(coefs, op, rhs):
    """A step writing sum(coef * column) op rhs."""

    def step(scope):
        terms = [(scope.generator.var_indices[n], c) for n, c in coefs.items()]
        if op == "<=":
            scope.add_ub_row(terms, rhs)
        else:
            scope.add_ub_row([(i, -c) for i, c in terms], -rhs)

    return step


# --- the truth table -----------------------------------------------------------

a, b, c = atom("a"), atom("b"), atom("c")
b_or_c = OR(b, c)  # met twice in one tree below

TREES = [
    (AND(a, b), lambda v: v["a"] and v["b"]),
    (OR(a, b), lambda v: v["a"] or v["b"]),
    (NOT(a), lambda v: not v["a"]),
    (atom("a", 0), lambda v: not v["a"]),
    (atom("c", 1.0), lambda v: v["c"]),
    ({"type": "constraint", "op": "==", "left": num(1), "right": bvar("b")}, lambda v: v["b"]),
    (NE(a, b), lambda v: v["a"] != v["b"]),
    (CNE(a, atom("b", 0)), lambda v: v["a"] == v["b"]),
    (IMP(a, b), lambda v: not v["a"] or v["b"]),
    (AND(a, AND(b, c)), lambda v: v["a"] and v["b"] and v["c"]),
    (OR(AND(a, b), NOT(c)), lambda v: (v["a"] and v["b"]) or not v["c"]),
    (NOT(OR(a, atom("b", 0))), lambda v: not (v["a"] or not v["b"])),
    (NE(a, a), lambda v: False),
    (CNE(a, PAR(PAR(a))), lambda v: False),
    (AND(a, a), lambda v: v["a"]),
    (OR(a, atom("a", 0)), lambda v: True),
    (AND(a, NOT(a)), lambda v: False),
    (IMP(a, IMP(b, c)), lambda v: not v["a"] or not v["b"] or v["c"]),
    (IMP(AND(a, b), OR(atom("c", 0), a)), lambda v: True),
    (NE(AND(a, b), OR(b, c)), lambda v: (v["a"] and v["b"]) != (v["b"] or v["c"])),
    (NOT(NOT(b)), lambda v: v["b"]),
    (PAR(PAR(OR(a, c))), lambda v: v["a"] or v["c"]),
    (NE(NE(a, b), c), lambda v: (v["a"] != v["b"]) != v["c"]),
    (OR(OR(OR(a, b), c), atom("a", 0)), lambda v: True),
    (AND(NE(a, b), IMP(b, c)), lambda v: v["a"] != v["b"] and (not v["b"] or v["c"])),
    (NOT(IMP(c, atom("c", 0))), lambda v: v["c"]),
    # Ties of a boolean variable with a subtree are equivalences, wherever
    # they stand.
    (TIE("b", AND(a, c)), lambda v: v["b"] == (v["a"] and v["c"])),
    (NOT(TIE("b", OR(a, c))), lambda v: v["b"] != (v["a"] or v["c"])),
    (AND(TIE("a", OR(b, c)), c), lambda v: v["a"] == (v["b"] or v["c"]) and v["c"]),
    (OR(TIE("c", NOT(a)), b), lambda v: v["c"] == (not v["a"]) or v["b"]),
    (TIE("b", PAR(PAR(b))), lambda v: True),
    (IMP(atom("a", 0), TIE("b", AND(a, c))), lambda v: v["a"] or v["b"] == (v["a"] and v["c"])),
    (CNE(TIE("a", OR(b, c)), a), lambda v: (v["a"] == (v["b"] or v["c"])) != v["a"]),
    (OR(PAR(TIE("a", b_or_c)), NOT(b_or_c)), lambda v: v["a"] == (v["b"] or v["c"]) or not (v["b"] or v["c"])),
]


def test_every_tree_takes_its_truth_value_for_every_assignment(monkeypatch):
    """Every column equals its tree's truth value: with the atoms fixed by
    extra rows, both the least and the greatest feasible value of the root
    column are the truth value (so no row of the build restricts the atoms)."""
    pytest.importorskip("scipy")
    import numpy as np
    from scipy.optimize import linprog
    from scipy.sparse import csr_matrix, vstack

    out, ns, roots = model(booleans("a", "b", "c"), [reify(tree) for tree, _ in TREES], num(0), "minimize",
                           monkeypatch)
    assert out["status"] == "OPTIMAL"
    names = ns["var_names"]
    n = len(names)
    for (tree, truth), root in zip(TREES, roots):
        for values in itertools.product((0, 1), repeat=3):
            v = dict(zip("abc", values))
            fix = csr_matrix(([1.0] * 3, ([0, 1, 2], [names.index(x) for x in "abc"])), shape=(3, n))
            a_eq = fix if ns["A_eq"] is None else vstack([ns["A_eq"], fix])
            b_eq = list(ns["b_eq"]) + list(values)
            seen = []
            for sign in (1.0, -1.0):
                cost = np.zeros(n)
                cost[names.index(root)] = sign
                res = linprog(cost, A_ub=ns["A_ub"], b_ub=ns["b_ub"] or None, A_eq=a_eq, b_eq=b_eq,
                              bounds=ns["bounds"], integrality=ns["integrality"], method="highs")
                assert res.status == 0, (tree, v, res.message)
                seen.append(round(res.x[names.index(root)]))
            assert seen == [int(truth(v))] * 2, (tree, v)


# --- rows ------------------------------------------------------------------------

ROWS = [
    # tree, new columns, A_ub rows, b_ub, A_eq rows, b_eq (columns a, b, then the new ones)
    (AND(a, b), 1, [[-1, 0, 1], [0, -1, 1], [1, 1, -1]], [0, 0, 1], [], []),
    (OR(a, b), 1, [[1, 0, -1], [0, 1, -1], [-1, -1, 1]], [0, 0, 0], [], []),
    (NE(a, b), 1, [[1, -1, -1], [-1, 1, -1], [-1, -1, 1], [1, 1, 1]], [0, 0, 0, 2], [], []),
    (atom("a", 0), 1, [], [], [[1, 0, 1]], [1]),
    (NOT(b), 1, [], [], [[0, 1, 1]], [1]),
    (atom("b"), 0, [], [], [], []),
    # a == b as an equivalence z: z <= 1 - a + b, z <= 1 + a - b, z >= a + b - 1, z >= 1 - a - b.
    (TIE("a", PAR(b)), 1, [[1, -1, 1], [-1, 1, 1], [1, 1, -1], [-1, -1, -1]], [1, 1, 1, -1], [], []),
    # The same column on both sides: its coefficients add up (p != p is 0).
    (NE(a, a), 1, [[0, 0, -1], [0, 0, -1], [-2, 0, 1], [2, 0, 1]], [0, 0, 0, 2], [], []),
    (TIE("b", PAR(b)), 1, [[0, 0, 1], [0, 0, 1], [0, 2, -1], [0, -2, -1]], [1, 1, 1, -1], [], []),
    # Both sides give one column: the column itself.
    (AND(a, PAR(a)), 0, [], [], [], []),
]


@pytest.mark.parametrize("tree, new, a_ub, b_ub, a_eq, b_eq", ROWS)
def test_rows_of_each_form(build, tree, new, a_ub, b_ub, a_eq, b_eq):
    gen, (column,) = build(booleans("a", "b"), reify(tree))
    assert gen.var_names == ["a", "b"] + [f"_baux{k}" for k in range(new)]
    assert column == (gen.var_names[-1] if new else ("b" if tree == atom("b") else "a"))
    assert gen.A_ub == [[float(x) for x in r] for r in a_ub] and gen.b_ub == [float(x) for x in b_ub]
    assert gen.A_eq == [[float(x) for x in r] for r in a_eq] and gen.b_eq == [float(x) for x in b_eq]
    assert gen.bounds[2:] == [[0, 1]] * new and gen.integrality[2:] == [1] * new


def test_rows_of_a_nested_tree_follow_its_parts(build):
    # (a and b) or c: the inner conjunction's rows first, then the disjunction's.
    gen, (column,) = build(booleans("a", "b", "c"), reify(OR(AND(a, b), c)))
    assert column == "_baux1" and gen.var_names[3:] == ["_baux0", "_baux1"]
    assert gen.A_ub == [[-1, 0, 0, 1, 0], [0, -1, 0, 1, 0], [1, 1, 0, -1, 0],
                        [0, 0, 0, 1, -1], [0, 0, 1, 0, -1], [0, 0, -1, -1, 1]]
    assert gen.b_ub == [0.0, 0.0, 1.0, 0.0, 0.0, 0.0]


# --- caches -----------------------------------------------------------------------


def test_equal_subtrees_share_one_column_and_their_rows(build):
    tree = AND(a, OR(b, atom("c", 0)))
    log = []

    def step(scope):
        first = scope.bool_expr_var(tree, {})
        before = counters(scope)
        again = [scope.bool_expr_var(tree, {}),                                        # the same object
                 scope.bool_expr_var(AND(OR(atom("c", 0), b), PAR(a)), {}),            # operands swapped
                 scope.bool_expr_var(PAR(AND(a, OR(b, atom("c", 0)))), {"i": 3}),       # under a loop
                 scope.bool_expr_var(NOT(c), {}),                                       # the negation of c
                 scope.bool_expr_var(OR(NOT(NOT(b)), atom("c", 0)), {})]                # not in the cache
        log.append((first, again, before, counters(scope)))

    build(booleans("a", "b", "c"), step)
    first, again, before, after = log[0]
    assert again[:3] == [first] * 3 and again[3] == "_baux0"
    # Only not(not(b)) is new: two negations and one disjunction.
    assert after[:2] == (before[0] + 2, before[1] + 3) and again[4] not in again[:4]


def test_implication_is_its_disjunction(build):
    gen, (imp, lowered) = build(booleans("a", "b"), reify(IMP(a, b)), reify(OR(atom("a", 0), b)))
    assert imp == lowered and len(gen.b_eq) == 1 and len(gen.b_ub) == 3


@pytest.mark.parametrize("op", ["!=", "<=", ">=", "<", ">"])
def test_a_constraint_node_is_the_comparison_it_writes(build, op):
    # (A constraint node "!=" of two numbers was refused before.)
    node = {"type": "constraint", "op": op, "left": name("n"), "right": num(2)}
    written = build([dvar("n", var_type="int+")], reify(node))[0]
    binop = build([dvar("n", var_type="int+")], reify(cmp(op, name("n"), num(2))))[0]
    assert (written.var_names, written.A_ub, written.b_ub, written.A_eq, written.b_eq) == \
        (binop.var_names, binop.A_ub, binop.b_ub, binop.A_eq, binop.b_eq)
    assert len(written.var_names) > 1


def test_negations_are_shared_within_the_build(build):
    gen, cols = build(booleans("a", "b"), reify(atom("b", 0)), reify(atom("b", 0.0)), reify(NOT(atom("b"))),
                      reify(NOT(PAR(atom("b")))))
    assert cols == ["_baux0"] * 4 and gen.A_eq == [[0.0, 1.0, 1.0]] and gen.b_eq == [1.0]
    assert gen._bool_subtree_cache == {("not", "b"): "_baux0"}


def test_memo_answers_a_node_met_again_under_the_same_bindings(build):
    tree = OR(a, b)
    seen = []

    def step(scope):
        for env in ({"i": 1}, {"i": 1}, {"i": 2}):
            scope.bool_expr_var(tree, env)
        seen.append(dict(scope.expr_memo))

    build(booleans("a", "b"), step)
    (memo,) = seen
    # One entry per binding, both naming the one column.
    assert sorted(k[1] for k in memo) == [(("i", "1"),), (("i", "2"),)] and set(memo.values()) == {"_baux0"}


def test_a_dropped_node_never_answers_for_a_later_one(build):
    # The memo keys a node by its identity: a node made and dropped must not
    # lend its column to a new node that takes its address.
    def step(scope):
        seen, env = set(), {}
        for _ in range(50):
            scope.bool_expr_var(OR(a, b), env)
            seen.add(scope.bool_expr_var(AND(a, b), env))
        return seen

    gen, (seen,) = build(booleans("a", "b"), step)
    assert seen == {gen._bool_subtree_cache[("and", "a", "b")]}


def test_ties_over_other_variables_are_other_columns(build):
    s = OR(b, c)
    _, cols = build(booleans("a", "b", "c", "d"), reify(AND(TIE("a", s), c)), reify(AND(TIE("d", s), c)),
                    reify(AND(TIE("a", PAR(s)), c)), reify(AND(PAR(TIE("a", s)), c)))
    assert cols[0] != cols[1] and cols[0] == cols[2] == cols[3]


# --- loop environments ----------------------------------------------------------

Y = dvar("y", 1, 4, "boolean")


def y_at(*dims):
    return at("y", *dims) | {"sem_type": "boolean"}


@pytest.mark.parametrize("node, env, column", [
    (y_at(ix("i")), {"i": 2}, "y_2"),
    (y_at(binop("+", name("i"), num(1))), {"i": 2}, "y_3"),
    (y_at(binop("-", name("i"), nli(1))), {"i": 4}, "y_3"),
    (y_at(nli(1)), {"i": 4}, "y_1"),
])
def test_indexed_literals_resolve_their_index_under_the_loop(build, node, env, column):
    _, (pair,) = build([Y], lambda scope: scope.atomic_bool(atom(node), env))
    assert pair == (column, 1)


def test_the_same_tree_under_other_loop_values_gets_other_columns(build):
    tree = AND(atom(y_at(binop("+", name("i"), num(1)))), atom(y_at(ix("i")), 0))
    gen, cols = build([Y], *(reify(tree, {"i": i}) for i in (1, 2, 1)), reify(tree, {"i": 1, "j": 7}))
    assert cols[0] != cols[1] and cols[0] == cols[2] == cols[3]
    # Each column is tied to its own iteration's columns.
    assert gen._bool_subtree_cache[("and", "y_2", "_baux0")] == cols[0]
    assert gen._bool_subtree_cache[("and", "y_3", "_baux2")] == cols[1]
    assert gen._bool_subtree_cache[("not", "y_1")] == "_baux0"


def test_a_loop_over_indexed_literals_solves_per_iteration(monkeypatch):
    pytest.importorskip("scipy")
    # forall i in 0..2: y[i + 1] == 1 and c == 1; minimise y[1] + ... + y[4]: 3.
    tree = AND(atom(y_at(binop("+", name("i"), num(1)))), atom("c"))
    out, _, _ = model([Y] + booleans("c"), [reify(tree, {"i": i}, fix=1) for i in range(3)],
                      linear(*((1, at("y", nli(k))) for k in range(1, 5))), "minimize", monkeypatch)
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(3)
    assert [round(out["solution"][f"y_{k}"]) for k in range(1, 5)] == [1, 1, 1, 0]


# --- literals over columns that are not binary ---------------------------------


def test_a_literal_over_an_integer_column_is_no_literal(build):
    # n == 1 compares an integer column: its truth is the comparison's, never n itself.
    def step(scope):
        try:
            return scope.bool_expr_var(atom("n", 1), {})
        except NotImplementedError as e:  # until comparison truth columns land
            assert "comparison_truth_var" in str(e)
            return None

    _, (column,) = build([dvar("n", var_type="int+")], step)
    assert column is None or column != "n"


@needs_truth_columns
def test_a_disjunction_with_an_integer_literal_solves(monkeypatch):
    # (n == 1 or b == 1) == true, n in 0..10: max n is 10 (b carries the disjunction).
    out, _, _ = model([dvar("n", var_type="int"), dvar("b", var_type="boolean")],
                      [reify(OR(atom("n", 1), atom("b")), fix=1)], linear((1, "n")), "maximize", monkeypatch,
                      bounds={"n": (0, 10)})
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(10)


# --- failures ---------------------------------------------------------------------

UNSUPPORTED = "Unsupported or non-resolvable boolean expression node type: "


@pytest.mark.parametrize("tree, error, text", [
    (5, SemanticError, "Invalid boolean expr node (not a dict): 5"),
    (None, SemanticError, "Invalid boolean expr node (not a dict): None"),
    ({"type": "parenthesized_expression"}, SemanticError, "Invalid boolean expr node (not a dict): None"),
    (bvar("a"), SemanticError, UNSUPPORTED + "name ({'type': 'name', 'value': 'a', 'sem_type': 'boolean'})"),
    ({"value": 1}, SemanticError, UNSUPPORTED + "None ({'value': 1})"),
    ({"type": "aux_var", "name": "a"}, SemanticError, UNSUPPORTED + "aux_var ({'type': 'aux_var', 'name': 'a'})"),
    (cmp("+", name("a"), num(1)), SemanticError, UNSUPPORTED + "binop ("),
    (atom("a", 2), SemanticError, "Unsupported atomic boolean literal"),
    ({"type": "constraint", "op": "==", "left": bvar("a"), "right": bvar("b")}, SemanticError,
     "Unsupported atomic boolean literal"),
    (AND(a, {"type": "boolean_literal", "value": True}), SemanticError, UNSUPPORTED + "boolean_literal ("),
    (TIE("zz", AND(a, b)), SemanticError,
     "Boolean variable zz tied to a boolean expression is not a decision variable"),
    (TIE("n", AND(a, b)), SemanticError, "Boolean variable n tied to a boolean expression is not a binary column"),
    ({"type": "aux_var", "name": "n", "sem_type": "boolean"}, SemanticError,
     "Boolean auxiliary column n is not a binary column"),
    ({"type": "and", "left": a}, KeyError, "'right'"),
    ({"type": "not"}, KeyError, "'value'"),
    ({"type": "aux_var", "sem_type": "boolean"}, KeyError, "'name'"),
])
def test_errors(build, tree, error, text):
    def step(scope):
        with pytest.raises(error) as e:
            scope.bool_expr_var(tree, {})
        return str(e.value) if error is SemanticError else repr(e.value.args[0])

    _, (message,) = build(booleans("a", "b") + [dvar("n", var_type="int+")], step)
    assert message.startswith(text) and (message == text or text.endswith(" ("))


@pytest.mark.parametrize("node, result", [
    (atom("b"), ("b", 1)),
    (atom("b", 0), ("b", -1)),
    (atom("b", 1.0), ("b", 1)),
    (atom("b", -0.0), ("b", -1)),
    (atom("b", True), ("b", 1)),
    ({"type": "constraint", "op": "==", "left": num(1), "right": bvar("b")}, ("b", 1)),
    (atom(name("n"), 1), ("n", 1)),
    (atom("q"), ("q", 1)),  # a name that is no column is passed on as written
])
def test_atomic_literals(build, node, result):
    _, (pair,) = build(booleans("b") + [dvar("n", var_type="int+")], lambda scope: scope.atomic_bool(node, {}))
    assert pair == result


@pytest.mark.parametrize("node, text", [
    (5, "Non-dict atomic boolean node"),
    (atom("b", 2), "Unsupported atomic boolean literal"),
    (atom("b", 0.5), "Unsupported atomic boolean literal"),
    (atom("b", "1"), "Unsupported atomic boolean literal"),
    ({"type": "constraint", "op": "<=", "left": bvar("b"), "right": num(1)}, "Unsupported atomic boolean literal"),
    (binop("==", bvar("b"), num(1)), "Unsupported atomic boolean literal"),
    ({"type": "constraint", "op": "==", "left": bvar("b"), "right": {"type": "boolean_literal", "value": True}},
     "Unsupported atomic boolean literal"),
])
def test_atomic_literal_errors(build, node, text):
    def step(scope):
        with pytest.raises(SemanticError) as e:
            scope.atomic_bool(node, {})
        return str(e.value)

    _, (message,) = build(booleans("b"), step)
    assert message == text


def test_a_failed_call_leaves_no_row_and_no_cache_entry(build):
    seen = {}

    def step(scope):
        start = counters(scope)
        bad = OR(AND(a, atom("b", 0)), TIE("zz", AND(a, b)))  # the right side fails late
        with pytest.raises(SemanticError, match="zz"):
            scope.bool_expr_var(bad, {})
        seen["after_failure"] = counters(scope) == start
        seen["caches"] = (dict(scope.neg_cache), dict(scope.subtree_var_cache), dict(scope.expr_memo))
        # Met again, the left side is built anew with its rows.
        seen["column"] = scope.bool_expr_var(AND(a, atom("b", 0)), {})
        seen["rows"] = counters(scope)

    gen, _ = build(booleans("a", "b"), step)
    assert seen["after_failure"] and seen["caches"] == ({}, {}, {})
    assert seen["rows"] == (1, 3, 1, 3)
    assert gen.var_names[:2] == ["a", "b"] and seen["column"] in gen.var_names


def test_adopted_auxiliary_columns(build, caplog):
    caplog.set_level(logging.DEBUG, logger="tanvex.sparseforge")
    node = {"type": "aux_var", "name": "_ne0", "sem_type": "boolean"}
    gen, cols = build(booleans("a"), reify(node), reify(node),
                      reify({"type": "aux_var", "name": "a", "sem_type": "boolean"}))
    assert cols == ["_ne0", "_ne0", "a"]
    assert gen.var_names == ["a", "_ne0"] and gen.bounds[1] == [0, 1] and gen.integrality[1] == 1
    assert gen.c == [0.0] and "_ne0" not in gen.aux_created and gen.b_eq == gen.b_ub == []
    lines = [r.getMessage() for r in caplog.records if "aux_var" in r.getMessage()]
    assert lines == ["[DEBUG] Registered aux_var node: _ne0 (idx=1)", "[DEBUG] aux_var node already registered: a (idx=0)"]


def test_reified_columns_get_a_cost_when_the_objective_is_shorter(build):
    def step(scope):
        scope.generator.c = [0.0]
        return scope.bool_expr_var(atom("a", 0), {})

    gen, _ = build(booleans("a"), step)
    assert gen.c == [0.0, 0.0] and gen.aux_created == ["_baux0"]


def test_a_call_after_the_build_refuses(build):
    kept = []
    build(booleans("a"), kept.append)
    with pytest.raises(RuntimeError, match="build has ended"):
        kept[0].bool_expr_var(atom("a", 0), {})


def test_deep_and_cyclic_trees_raise_recursion_error():
    out = run_python("""
import sys
sys.path.insert(0, sys.argv[1])
import tanvex.sparseforge as sf
from opl_nodes import generator, dvar, num
atom = {"type": "constraint", "op": "==", "left": {"type": "name", "value": "a"}, "right": num(1)}
deep_not = atom
for _ in range(200_000):
    deep_not = {"type": "not", "value": deep_not}
deep_paren = atom
for _ in range(200_000):
    deep_paren = {"type": "parenthesized_expression", "expression": deep_paren}
cyclic = {"type": "and", "left": atom}
cyclic["right"] = {"type": "parenthesized_expression", "expression": cyclic}
looping = {"type": "parenthesized_expression"}
looping["expression"] = looping
chain = atom
for _ in range(50_000):
    chain = {"type": "or", "left": chain, "right": {"type": "constraint", "op": "==",
             "left": {"type": "name", "value": "a"}, "right": num(0)}}
def double(scope, constr, env, prefix=None):
    for tree in (deep_not, deep_paren, cyclic, looping):
        try:
            scope.bool_expr_var(tree, {})
        except RecursionError:
            print("RecursionError")
    print(scope.bool_expr_var(chain, {}), scope.ub_row_idx)
sf._handle_constraint = double
generator(dvar("a", var_type="boolean"), constraints=[{}])._build_constraints()
""", str(__import__("pathlib").Path(__file__).parent))
    # A chain of 50,000 disjunctions needs no deep recursion: one column and three rows each.
    assert out.split("\n")[:5] == ["RecursionError"] * 4 + ["_baux50000 150000"]


# --- models solved end to end ---------------------------------------------------


def test_m1_implication_disjunction_and_negated_conjunction(monkeypatch):
    pytest.importorskip("scipy")
    # bool a, b, c, d; a == 1 => b == 0; (b == 1 or c == 1) == true; not (c == 1 and d == 1) == true;
    # max 4a + 3b + 2c + d = 6 (a, c).
    steps = [reify(IMP(a, atom("b", 0)), fix=1), reify(OR(b, c), fix=1), reify(NOT(AND(c, atom("d"))), fix=1)]
    out, _, _ = model(booleans("a", "b", "c", "d"), steps, linear((4, "a"), (3, "b"), (2, "c"), (1, "d")),
                      "maximize", monkeypatch)
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(6)
    assert [round(out["solution"][v]) for v in "abcd"] == [1, 0, 1, 0]


@pytest.mark.parametrize("sense, best", [("maximize", 2), ("minimize", 1)])
def test_m3_exclusive_or(monkeypatch, sense, best):
    pytest.importorskip("scipy")
    out, _, _ = model(booleans("a", "b"), [reify(CNE(a, b), fix=1)], linear((2, "a"), (1, "b")), sense, monkeypatch)
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(best)


@pytest.mark.parametrize("sense, objective, best", [
    ("minimize", ((1, "a"), (1, "c")), 0),   # a and c stay free: the tie does not force them
    ("maximize", ((1, "b"), (-1, "a")), 0),  # b follows a and c: b = 1 needs a = 1
])
def test_a_nested_tie_fixed_true_relates_without_forcing(monkeypatch, sense, objective, best):
    pytest.importorskip("scipy")
    # (b == (a == 1 and c == 1)) == true.
    out, _, _ = model(booleans("a", "b", "c"), [reify(TIE("b", AND(a, c)), fix=1)], linear(*objective), sense,
                      monkeypatch)
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(best)


@needs_truth_columns
@pytest.mark.parametrize("objective, best", [(((1, "x"), (2, "y")), 22), (((3, "x"), (1, "y")), 32)])
def test_m7_implication_between_comparisons(monkeypatch, objective, best):
    # int x, y in 0..10; (x >= 3) => (y <= 2).
    tree = IMP(cmp(">=", name("x"), num(3)), cmp("<=", name("y"), num(2)))
    out, _, _ = model([dvar("x", var_type="int"), dvar("y", var_type="int")], [reify(tree, fix=1)],
                      linear(*objective), "maximize", monkeypatch, bounds={"x": (0, 10), "y": (0, 10)})
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(best)


@needs_truth_columns
def test_m14_conjunctive_antecedent(monkeypatch):
    # int x, y, w in 0..10; x + y >= 4; (x >= 3 and y >= 3) => (w <= 2); max w - x - y = 6.
    tree = IMP(AND(cmp(">=", name("x"), num(3)), cmp(">=", name("y"), num(3))), cmp("<=", name("w"), num(2)))
    out, _, _ = model([dvar(v, var_type="int") for v in "xyw"], [row_step({"x": 1, "y": 1}, ">=", 4),
                                                                   reify(tree, fix=1)],
                      linear((1, "w"), (-1, "x"), (-1, "y")), "maximize", monkeypatch,
                      bounds={v: (0, 10) for v in "xyw"})
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(6)


def test_benchmark_runs_and_checks_itself():
    pytest.importorskip("scipy")
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "bench_reification.py"
    spec = importlib.util.spec_from_file_location("bench_reification", path)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    lines = []
    assert set(bench.run(2_000, 2_000, out=lines.append)) == {"chain", "small trees"} and len(lines) == 1


# --- a build scope reached from two threads ---------------------------------------

TWO_THREADS = r'''
import sys, threading
sys.path.insert(0, sys.argv[1])
import tanvex.sparseforge as sf
from opl_nodes import generator, dvar, num

def atom(v, k=1):
    return {"type": "constraint", "op": "==", "left": {"type": "name", "value": v}, "right": num(k)}

second_inside = threading.Event()  # the second thread's call has begun (or ended)
first_done = threading.Event()     # the first call has returned
seen = {}

class Waits:
    """A loop value whose repr (read for the memo key) holds the second
    thread's call until the first call has returned."""
    def __repr__(self):
        second_inside.set()
        first_done.wait(30)
        return "2"

def second(scope):
    try:
        seen["second"] = scope.bool_expr_var({"type": "and", "left": atom("a"), "right": atom("b", 0)},
                                             {"j": Waits()})
    except RuntimeError as e:
        seen["second"] = "RuntimeError: " + str(e)
    finally:
        second_inside.set()

class StartsSecond:
    """A loop value whose repr (read while the first call's transaction is
    open) starts the second thread and lets it run into its own call."""
    def __init__(self, scope):
        self.scope = scope
    def __repr__(self):
        if "thread" not in seen:
            seen["thread"] = threading.Thread(target=second, args=(self.scope,))
            seen["thread"].start()
            second_inside.wait(30)
        return "1"

def deep(n):
    return 0 if n == 0 else 1 + deep(n - 1)

def double(scope, constr, env, prefix=None):
    seen["first"] = scope.bool_expr_var({"type": "or", "left": atom("a"), "right": atom("b")},
                                        {"i": StartsSecond(scope)})
    deep(200)  # reuse the stack the first call's frame had
    first_done.set()
    seen["thread"].join(30)
    # With no call open, a call from another thread opens its own transaction.
    other = threading.Thread(target=lambda: seen.__setitem__(
        "third", scope.bool_expr_var({"type": "not", "value": atom("a")}, {})))
    other.start()
    other.join(30)
    seen["rows"] = (scope.eq_row_idx, scope.ub_row_idx)

sf._handle_constraint = double
gen = generator(dvar("a", var_type="boolean"), dvar("b", var_type="boolean"), constraints=[{}])
gen._build_constraints()
print(seen["first"])
print(seen["second"])
print(seen["third"])
print(seen["rows"])
print(gen.var_names)
'''


def test_a_reification_is_never_joined_from_another_thread():
    # The first call's transaction lives in its frame: a second thread's call
    # made while it is open must not join it (it would outlive the frame and
    # write into it: stack-use-after-return under the sanitizer build, a
    # crash or a corrupted build otherwise).  Run in a child process.
    out = run_python(TWO_THREADS, str(__import__("pathlib").Path(__file__).parent)).splitlines()
    assert out[0] == "_baux0"
    assert out[1] == ("RuntimeError: a boolean expression of this constraint build is being reified on another "
                      "thread: a reification cannot be joined from another thread")
    assert out[2] == "_baux1"
    # The first call's three rows (z >= a, z >= b, z <= a + b) and the third
    # call's equality row (z + a = 1); nothing of the refused call.
    assert out[3] == "(1, 3)"
    assert out[4] == "['a', 'b', '_baux0', '_baux1']"
