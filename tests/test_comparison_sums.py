"""Counts of comparisons: sum(i in I) (comparison) >= k or == k, and a name
set equal to such a count compared with a number.  Every instance column
takes its comparison's truth exactly (both ways, at equality too), the
sum's filter is honoured, and each constraint is encoded once."""

import pytest

from bigm_models import B, between, cmp, con, forall, generate, minus, model, optimum, plus, solve, times, var
from opl_nodes import at, ix, name, nli, num, over, rng
from tanvex.semantic_error import SemanticError

pytest.importorskip("scipy")


def x(i="i"):
    return at("x", ix(i) if isinstance(i, str) else nli(i))


def count(op, k=2, where=None, lo=1, hi=3):
    """sum(i in lo..hi [: where]) (x[i] op k)."""
    node = {"type": "sum", "iterators": [over("i", rng(num(lo), num(hi)))], "expression": cmp(op, x(), num(k))}
    if where is not None:
        node["index_constraint"] = where
    return node


SUM_X = plus(x(1), x(2), x(3))
X_INT = [var("x", "int", 3)]
X_0_10 = forall("i", 1, 3, *between(x(), 0, 10))


def fixed_x(values):
    return [con("==", x(i + 1), num(v)) for i, v in enumerate(values)]


@pytest.mark.parametrize("constraint, best", [
    (con(">=", count(">="), num(2)), 4),   # two of x[i] >= 2
    (con(">=", count("<="), num(2)), 0),   # two of x[i] <= 2: the operator is kept
    (con("==", count(">="), num(3)), 6),
    (con(">=", count(">", 1), num(2)), 4),
    (con(">=", count("<", 1), num(3)), 0),
])
def test_counts_solved(constraint, best):
    assert optimum(model(X_INT, [X_0_10, constraint], "minimize", SUM_X)) == pytest.approx(best)


# x = (1, 2, 3): how many of x[i] op 2 hold.
TRUE_COUNTS = {">=": 2, "<=": 2, "==": 1, "<": 1, ">": 1}


@pytest.mark.parametrize("op", sorted(TRUE_COUNTS))
@pytest.mark.parametrize("shift", [-1, 0, 1])
def test_each_instance_column_is_its_comparisons_truth(op, shift):
    # Fixing the count to anything but the true one is infeasible, also when
    # an instance holds with equality (x[2] = 2).
    k = TRUE_COUNTS[op] + shift
    _, out = solve(model(X_INT, fixed_x([1, 2, 3]) + [con("==", count(op), num(k))]))
    assert out["status"] == ("OPTIMAL" if shift == 0 else "INFEASIBLE")


def test_the_filter_is_honoured():
    # Only x[1] and x[3] count: both must reach 1; x[2] is free of charge.
    where = cmp("!=", name("i"), num(2))
    objective = plus(times(10, x(1)), times(10, x(3)))
    assert optimum(model(X_INT, [X_0_10, con(">=", count(">=", 1, where), num(2))], "minimize", objective)) == 20
    indicator = con("==", B, cmp(">=", count(">=", 1, where), num(2)))
    ast = model(X_INT + [var("b", "boolean")], [X_0_10, indicator], "maximize", minus(times(30, B), objective))
    assert optimum(ast) == 10


def test_one_encoding_per_constraint_and_the_column_names():
    gen, _ = generate(model(X_INT, [X_0_10, con(">=", count(">="), num(2)), con("==", count("<="), num(1))]))
    names = ["cmp_sum", "cmp_sum_1", "cmp_sum_2", "cmp_sum_3", "cmp_sum_4", "cmp_sum_5"]
    assert [n for n in gen.var_names if n.startswith("cmp_sum")] == names and gen.aux_created == names
    # 6 bounds, 2 link rows per ">=" instance and the count; the "<="
    # instances equal their truth columns (2 rows each) by one equality each.
    assert len(gen.b_ub) == 6 + 6 + 1 + 2 * 3 and gen.b_ub[12] == -2
    assert gen.b_eq[-1] == 1 and len(gen.b_eq) == 3 + 1


@pytest.mark.parametrize("op, k, truth", [
    (">=", 2, 1), (">=", 3, 0), (">", 1, 1), (">", 2, 0),
    (">=", 1.5, 1), (">=", 2.5, 0), (">", 1.5, 1), (">", 0.5, 1), (">", 2.5, 0),  # the count is whole
    (">=", 0, 1), (">=", 4, 0),
])
@pytest.mark.parametrize("sense", ["minimize", "maximize"])
def test_indicator_equals_the_truth_of_the_count(op, k, truth, sense):
    # x = (1, 2, 3): two of x[i] >= 2 hold.
    ast = model(X_INT + [var("b", "boolean")], fixed_x([1, 2, 3]) + [con("==", B, cmp(op, count(">="), num(k)))],
                sense, B)
    assert optimum(ast) == truth


def test_indicator_rows_and_column():
    # b == (sum(i in 1..4) (x[i] >= 2) > 2), b not declared: made after the
    # links; k = 3, N = 4.
    gen, _ = generate(model([var("x", "int", 4)], [con("==", B, cmp(">", count(">=", hi=4), num(2)))]))
    assert gen.var_names[4:] == ["cmp_sum", "cmp_sum_1", "cmp_sum_2", "cmp_sum_3", "b"]
    links = {f"cmp_sum{s}": -1.0 for s in ("", "_1", "_2", "_3")}
    rows = [({n: v for n, v in zip(gen.var_names, r) if v}, rhs) for r, rhs in zip(gen.A_ub[-2:], gen.b_ub[-2:])]
    assert rows == [({**links, "b": 3.0}, 0.0), ({**{n: 1.0 for n in links}, "b": -2.0}, 2.0)]


@pytest.mark.parametrize("decls, constraint, error, message", [
    (X_INT + [var("b", "int")], con("==", B, cmp(">=", count(">="), num(2))), SemanticError,
     "^Boolean variable b tied to a boolean expression is not a binary column$"),
    (X_INT, con(">=", count(">=", where=cmp("==", name("nope"), num(1))), num(2)), SemanticError, "nope"),
    (X_INT, con(">=", count(">=", where=cmp(">=", x(), num(1))), num(2)), SemanticError,
     r"^A decision variable stands in the filter of a sum that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"),
])
def test_refused(decls, constraint, error, message):
    with pytest.raises(error, match=message):
        generate(model(decls, [constraint]))
