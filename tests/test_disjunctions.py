"""And/or trees of linear comparisons compared with a truth value: a
conjunction posts its conjuncts, a disjunction gets one or-flag per
disjunct, false or 0 fixes the tree's reified column to 0, and anything
else is refused."""

import pytest

import tanvex.sparseforge as sf

from bigm_models import FALSE, TRUE, X, Y, between, cmp, con, forall, generate, model, optimum, rows, var
from opl_nodes import name, num
from tanvex.semantic_error import SemanticError

pytest.importorskip("scipy")


def OR(left, right):
    return {"type": "or", "left": left, "right": right}


def AND(left, right):
    return {"type": "and", "left": left, "right": right}


LOW_OR_HIGH = OR(cmp("<=", X, num(3)), cmp(">=", X, num(7)))
MIDDLE = AND(cmp(">=", X, num(3)), cmp("<=", X, num(5)))


@pytest.mark.parametrize("lo, hi, tree, truth, sense, best", [
    (4, 10, LOW_OR_HIGH, num(1), "minimize", 7),
    (0, 5000, LOW_OR_HIGH, num(1), "maximize", 5000),
    (0, 10, LOW_OR_HIGH, num(1), "maximize", 10),
    (4, 6, OR(cmp("<=", X, num(3)), AND(cmp(">=", X, num(6)), cmp("<=", Y, num(2)))), num(1), "maximize", 6),
    (0, 10, LOW_OR_HIGH, num(0), "maximize", 6),
    (0, 10, LOW_OR_HIGH, num(0), "minimize", 4),
    (3, 10, MIDDLE, num(0), "minimize", 6),
    (0, 10, MIDDLE, num(1), "maximize", 5),
    # x != 5 holds in its disjunct: x in 4..6 with x >= 5 leaves 6.
    (5, 6, OR(cmp("!=", X, num(5)), cmp(">=", X, num(100))), num(1), "minimize", 6),
])
def test_solved(lo, hi, tree, truth, sense, best):
    decls = [var("x", "int"), var("y", "int")]
    ast = model(decls, between(X, lo, hi) + between(Y, 0, 10) + [con("==", tree, truth)], sense, X)
    assert optimum(ast) == pytest.approx(best)


@pytest.mark.parametrize("truth, sense, best", [(TRUE, "minimize", 7), (FALSE, "maximize", 6)])
def test_compared_with_a_boolean_literal(truth, sense, best):
    # A tree compared with true or false is settled by the conjunctions and
    # disjunctions of literals, which reify it.
    ast = model([var("x", "int")], between(X, 4, 10) + [con("==", LOW_OR_HIGH, truth)], sense, X)
    assert optimum(ast) == pytest.approx(best)


def test_a_continuous_inequality_keeps_its_margin():
    ast = model([var("x")], between(X, 0, 5) + [con("==", OR(cmp("!=", X, num(5)), cmp(">=", X, num(9))), num(1))],
                "maximize", X)
    # x - 5 in [-5, 0]: M = 6, and the margin 10 * BOOL_EPS * (1 + M)
    assert optimum(ast) == pytest.approx(5 - 10 * sf.BOOL_EPS * 7, abs=1e-9)


def test_rows_of_a_disjunction():
    # x, y in [0, 10]: x - 3 has M = 11, y - 5 has M = 11.
    gen, _ = generate(model([var("x"), var("y")], between(X, 0, 10) + between(Y, 0, 10) +
                            [con("==", OR(cmp("<=", X, num(3)), cmp(">=", Y, num(5))), num(1))]))
    assert rows(gen)[4:] == [({"x": 1.0, "or_flag_0": 11.0}, 14.0), ({"y": -1.0, "or_flag_1": 11.0}, 6.0),
                             ({"or_flag_0": -1.0, "or_flag_1": -1.0}, -1.0)]


def test_a_conjunction_posts_its_conjuncts():
    gen, _ = generate(model([var("x"), var("y")], [con("==", AND(cmp("<=", X, num(3)), cmp(">=", Y, num(2))), num(1))]))
    assert rows(gen) == [({"x": 1.0}, 3.0), ({"y": -1.0}, -2.0)] and gen.var_names == ["x", "y"]


def test_or_flag_names():
    tree = con("==", OR(cmp("<=", X, num(3)), cmp(">=", X, num(7))), num(1))
    gen, _ = generate(model([var("x"), var("or_flag_0")], [tree, tree]))
    assert gen.var_names[2:] == ["or_flag_0_", "or_flag_1", "or_flag_0__", "or_flag_1_"]
    # In a forall, the n-th instance lengthens the names by n - 1 "_" up
    # to 16 of them; later ones are numbered.
    gen, _ = generate(model([var("x")], [forall("i", 1, 20, tree)]))
    firsts = gen.var_names[1::2]
    assert firsts[:17] == ["or_flag_0" + "_" * k for k in range(17)]
    assert firsts[17:] == ["or_flag_0_1", "or_flag_0_2", "or_flag_0_3"]
    assert len(set(gen.var_names)) == len(gen.var_names)


@pytest.mark.parametrize("tree, truth, message", [
    (LOW_OR_HIGH, num(2), "^A tree of comparisons joined by and/or can only be compared with true, false, 1 or 0, "
                          "not {'type': 'number', 'value': 2}$"),
    (LOW_OR_HIGH, name("y"), "can only be compared with true, false, 1 or 0"),
    (OR(cmp("<", X, num(3)), cmp(">=", X, num(7))), num(1), "^Semantic Error: Unsupported boolean leaf type: "),
    (AND(cmp("<=", X, num(3)), name("y")), num(1), "^Semantic Error: Unsupported boolean leaf type: "),
])
def test_refused(tree, truth, message):
    with pytest.raises(SemanticError, match=message):
        generate(model([var("x"), var("y")], [con("==", tree, truth)]))
