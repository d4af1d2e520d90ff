"""Logical forms at the edges where a big-M encoding goes wrong: truth values
at a comparison's boundary, strict comparisons over continuous columns,
bounds the model states however it writes them, bounds it does not state,
counts of every comparison, fractional weights.  Each model's optimum is
known by hand."""

import logging

import pytest

import tanvex.sparseforge as sf
from tanvex.semantic_error import SemanticError

from bigm_models import B, X, Y, cmp, con, imp, model, rows, solve, times, var
from opl_nodes import at, binop, name, neg, nli, num, over, rng, total

V = name("v")


def margin(m):
    """The band a strict comparison over continuous columns loses next to
    its bound, on a row of big-M m."""
    return 10 * sf.BOOL_EPS * (1 + m)


def count(term, n, var_name="i"):
    return total([over(var_name, rng(num(1), num(n)))], term)


def xi(v="x", i="i"):
    return at(v, {"type": "name_reference_index", "name": i})


def x1(v="x"):
    return at(v, nli(1))


def box(lo):
    return [con(">=", X, num(lo)), con("<=", X, num(10)), con(">=", Y, num(0)), con("<=", Y, num(8))]


def forall_i(n, member):
    return {"type": "forall_constraint", "iterators": [over("i", rng(num(1), num(n)))], "constraint": member}


CASES = [
    # --- counts of comparisons: "!=" is counted, never dropped
    pytest.param(model([var("x", "int+", 1)], [con("<=", x1(), num(2)), con(">=", count(cmp("!=", xi(), num(0)), 1), num(1))],
                       "minimize", count(xi(), 1)), "OPTIMAL", 1.0, id="count of != at least 1"),
    pytest.param(model([var("x", "int+", 2)], [forall_i(2, con("<=", xi(), num(2))),
                                               con("<=", count(cmp("!=", xi(), num(0)), 2), num(1))],
                       "maximize", count(xi(), 2)), "OPTIMAL", 2.0, id="count of != at most 1"),
    pytest.param(model([var("x", "int+", 3)], [forall_i(3, con("<=", xi(), num(2))),
                                               con("==", count(cmp("!=", xi(), num(1)), 3), num(2))],
                       "maximize", count(xi(), 3)), "OPTIMAL", 5.0, id="count of != equal to 2"),
    pytest.param(model([var("x", "int+", 3)], [forall_i(3, con("<=", xi(), num(4))),
                                               con(">", count(cmp("<", xi(), num(2)), 3), num(1))],
                       "maximize", count(xi(), 3)), "OPTIMAL", 6.0, id="count of < above 1"),
    # --- continuous comparisons take their right truth value at the boundary
    pytest.param(model([var("x", "float+"), var("y", "float+")],
                       [con(">=", Y, num(1)), imp(con(">=", Y, num(1)), con("<=", X, num(5)))], "maximize", X),
                 "OPTIMAL", 5.0, id="(y >= 1) => (x <= 5) with y >= 1"),
    pytest.param(model([var("x", "float+"), var("b", "boolean")], [con("<=", X, num(1)), con("==", B, cmp("<=", X, num(1)))],
                       "minimize", B), "OPTIMAL", 1.0, id="b == (x <= 1) with x <= 1"),
    pytest.param(model([var("x", "float+"), var("b", "boolean")], [con("<=", X, num(1)), con("==", B, cmp(">=", X, num(1)))],
                       "minimize", B), "OPTIMAL", 0.0, id="b == (x >= 1) with x <= 1"),
    pytest.param(model([var("x", "float+"), var("b", "boolean")], [con("<=", X, num(1)), con("==", B, cmp(">=", X, num(1)))],
                       "maximize", B), "OPTIMAL", 1.0, id="b == (x >= 1) at x = 1, max"),
    pytest.param(model([var("x"), var("y")], box(0) + [imp(con(">=", X, num(0)), con("<=", Y, num(3)))], "maximize", Y),
                 "OPTIMAL", 3.0, id="(x >= 0) => (y <= 3), x in [0, 10]"),
    pytest.param(model([var("x"), var("y")], box(5) + [imp(con(">=", X, num(5)), con("<=", Y, num(3)))], "maximize", Y),
                 "OPTIMAL", 3.0, id="(x >= 5) => (y <= 3), x in [5, 10]"),
    pytest.param(model([var("x"), var("y")], box(0) + [imp(con(">=", X, num(0)), con("<=", Y, num(3)))], "minimize", neg(Y)),
                 "OPTIMAL", -3.0, id="(x >= 0) => (y <= 3), the other sense"),
    pytest.param(model([var("y", "float+"), var("b", "boolean")],
                       [con(">", Y, num(0)), imp(con(">", Y, num(0)), con("==", B, num(1))), con("<=", Y, num(2))],
                       "minimize", B), "OPTIMAL", 1.0, id="y > 0 => b == 1 with y > 0"),
    # x = 0 satisfies x >= 0: the consequent holds there (no fixed charge)
    pytest.param(model([var("x", "float+"), var("b", "boolean")],
                       [con("<=", X, num(4)), imp(con(">=", X, num(0)), con("==", B, num(1)))], "minimize", B),
                 "OPTIMAL", 1.0, id="x >= 0 => b == 1"),
    # a strict row over continuous columns: feasible, within the band of its bound
    pytest.param(model([var("v", "float"), var("z", "int")],
                       [con(">=", V, num(-2)), con("<=", V, num(-1)), con(">=", name("z"), num(1)), con("<=", name("z"), num(4)),
                        con(">", binop("-", times(-3, V), name("z")), num(2))], "minimize", neg(V)),
                 "OPTIMAL", 1 + margin(3) / 3, id="-3v - z > 2"),
    pytest.param(model([var("x", "float")], [con(">", X, num(5)), con("<=", X, num(5))], "maximize", X),
                 "INFEASIBLE", None, id="x > 5 and x <= 5"),
    # --- bounds stated on a single column, wherever and however written
    pytest.param(model([var("x", "int+"), var("b", "boolean")], [con("==", B, cmp("<=", X, num(10))), con(">=", num(3000), X)],
                       "maximize", X), "OPTIMAL", 3000.0, id="reversed bound after the reified comparison"),
    pytest.param(model([var("x", "int+"), var("b", "boolean")],
                       [con("==", B, cmp("<=", X, num(10))), con("<=", binop("-", X, num(3000)), num(0))], "maximize", X),
                 "OPTIMAL", 3000.0, id="x - 3000 <= 0"),
    pytest.param(model([var("x", "int+", 1)], [con("<=", times(2, x1()), num(10000)),
                                               con(">=", count(cmp(">=", xi(), num(0)), 1), num(1))], "maximize", x1()),
                 "OPTIMAL", 5000.0, id="2 x <= 10000 with a count"),
    pytest.param(model([var("x", "int+", 1)], [con("<=", times(2, x1()), num(10000)), con("!=", x1(), num(3))],
                       "maximize", x1()), "OPTIMAL", 5000.0, id="2 x <= 10000 with !="),
    pytest.param(model([var("x", "int+"), var("b", "boolean")],
                       [imp(con("==", B, num(0)), con("<=", X, num(2))), con(">=", num(3), X)],
                       "minimize", binop("+", times(-3, X), times(2, B))), "OPTIMAL", -7.0, id="b == 0 => x <= 2"),
    pytest.param(model([var("x", "int", 1), var("b", "boolean")],
                       [con("==", B, cmp(">=", x1(), num(7))), forall_i(1, con(">=", times(-1, xi()), num(-2500))),
                        forall_i(1, con("<=", num(-2500), xi()))], "maximize", x1()),
                 "OPTIMAL", 2500.0, id="bounds in a forall"),
    # a fractional bound on an integer column is rounded inwards
    pytest.param(model([var("b", "boolean"), var("c", "boolean")], [con(">=", B, num(0.5)), con("==", name("c"), cmp(">=", B, num(1)))],
                       "maximize", name("c")), "OPTIMAL", 1.0, id="b >= 0.5 on a boolean"),
    pytest.param(model([var("b", "boolean"), var("x", "float+")],
                       [con(">=", B, num(0.5)), imp(con("==", num(1), B), con("<=", X, num(1))), con("<=", X, num(4))],
                       "maximize", X), "OPTIMAL", 1.0, id="b >= 0.5 and 1 == b => x <= 1"),
    # --- counts written right of their comparison
    pytest.param(model([var("x", "int+", 1)], [con("<=", x1(), num(2)), con("<=", num(1), count(cmp(">=", xi(), num(1)), 1))],
                       "minimize", x1()), "OPTIMAL", 1.0, id="1 <= count"),
    pytest.param(model([var("a", "boolean", 3)], [con(">=", num(0), count(cmp(">=", num(1), xi("a")), 3))],
                       "minimize", count(xi("a"), 3)), "INFEASIBLE", None, id="0 >= count"),
    pytest.param(model([var("a", "boolean", 2)], [con(">", num(1), count(times(0.5, cmp(">=", xi("a"), num(1))), 2))],
                       "maximize", count(xi("a"), 2)), "OPTIMAL", 1.0, id="1 > weighted count"),
    # --- bounds the model implies through its linear rows
    pytest.param(model([var("x", "int+", 2), var("b", "boolean")],
                       [con("==", B, cmp("<=", x1(), num(10))), con("<=", count(xi(), 2), num(5000))], "maximize", x1()),
                 "OPTIMAL", 5000.0, id="x[1] bounded through a sum"),
    pytest.param(model([var("x", "float+"), var("z", "float"), var("b", "boolean")],
                       [con("<=", X, num(3000)), con("==", name("z"), binop("+", X, num(5))),
                        con("==", B, cmp(">=", name("z"), num(100)))], "maximize", name("z")),
                 "OPTIMAL", 3005.0, id="z bounded through an equality"),
    # a condition is no constraint: b == 1 => x <= 10 bounds nothing
    pytest.param(model([var("x", "int+"), var("b", "boolean"), var("c", "boolean")],
                       [imp(con("==", B, num(1)), con("<=", X, num(10))), con("==", name("c"), cmp(">=", X, num(20)))],
                       "maximize", X), "OPTIMAL", 1000.0, id="a consequent bounds nothing"),
    # --- strict weighted sums: exact on the lattice of the weights
    pytest.param(model([var("v", "boolean", 2)], [con(">", count(times(0.5, cmp(">=", xi("v"), num(1))), 2), num(1))],
                       "maximize", count(xi("v"), 2)), "INFEASIBLE", None, id="0.5 * count > 1"),
    pytest.param(model([var("v", "boolean", 3)], [con("<", count(times(0.25, cmp(">=", xi("v"), num(1))), 3), num(0.5))],
                       "maximize", count(xi("v"), 3)), "OPTIMAL", 1.0, id="0.25 * count < 0.5"),
]


@pytest.mark.parametrize("ast, status, best", CASES)
def test_optimum(ast, status, best):
    _, out = solve(ast)
    assert out["status"] == status
    if best is not None:
        assert out["objective_value"] == pytest.approx(best, abs=1e-6)


def test_model_data_is_no_indicator_of_a_counted_comparison():
    ast = model([var("x", "int+", 3), {"type": "parameter_inline", "name": "p", "value": 1}],
                [con("==", name("p"), cmp(">=", count(cmp(">=", xi(), num(1)), 3), num(2)))], "minimize", count(xi(), 3))
    with pytest.raises(SemanticError, match="Indicator 'p' of a reified count names model data"):
        solve(ast)


# --- bounds the model does not state


def unbounded_reified(sense):
    """x int+ with no upper bound, tied to a comparison: its big-M rows need
    one."""
    return model([var("x", "int+"), var("b", "boolean")], [con("==", B, cmp("<=", X, num(10)))], sense, X)


def test_an_assumed_bound_is_stated_logged_and_reported(caplog):
    with caplog.at_level(logging.WARNING, logger="tanvex.sparseforge"):
        gen, out = solve(unbounded_reified("maximize"))
    # the bound the rows assumed is the column's bound in the program
    assert gen.bounds[gen.var_indices["x"]] == [0, 1000.0]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "[SciPyCSCCodeGenerator] Column 'x' has no upper bound in the model; its big-M rows assume x <= 1000.0, "
        "which the program states as its bound: bound 'x' in the model if its values may lie beyond"]
    assert out["status"] == "OPTIMAL" and out["objective_value"] == 1000.0
    assert out["warnings"] == [
        "x = 1000.0 is at the upper bound 1000.0 that the big-M rows assumed, as the model gives x no upper bound: "
        "the optimum may lie beyond it; bound x in the model"]


def test_warnings_only_when_a_solution_ends_on_an_assumed_bound():
    _, out = solve(unbounded_reified("minimize"))
    assert out["status"] == "OPTIMAL" and out["objective_value"] == 0.0 and "warnings" not in out
    gen, out = solve(model([var("x", "int+"), var("b", "boolean")],
                           [con("==", B, cmp("<=", X, num(10))), con("<=", X, num(50))], "maximize", X))
    assert out["objective_value"] == 50.0 and "warnings" not in out
    assert "assumed_bounds" not in "\n".join(gen.scipy_code_lines)


@pytest.mark.parametrize("ast", [
    pytest.param(model([var("x", "int+"), var("b", "boolean")], [imp(con("==", B, num(0)), con("<=", X, num(2)))],
                       "maximize", X), id="zero antecedent"),
    pytest.param(model([var("x", "float+"), var("y", "boolean")], [imp(con(">", X, num(0)), con("==", Y, num(1)))],
                       "maximize", X), id="fixed charge"),
    pytest.param(model([var("x", "float"), var("y", "boolean")], [imp(con(">", num(0), X), con("==", Y, num(1)))],
                       "minimize", X), id="fixed charge below zero"),
    pytest.param(model([var("x", "float+"), var("y", "float+")], [imp(con(">=", Y, num(1)), con("<=", X, num(5))),
                                                                    con("<=", Y, num(3))], "maximize", X),
                 id="implication flag"),
    pytest.param(model([var("x", "float"), var("y", "float+")], [imp(con("==", X, num(1)), con("<=", Y, num(5)))],
                       "maximize", Y), id="equality antecedent"),
])
def test_no_default_big_m_is_written(ast):
    gen, out = solve(ast)
    coefficients = [abs(v) for system in (gen.A_ub, gen.A_eq) for r in system for v in r]
    assert max(coefficients) < sf.BIG_M_DEFAULT / 100
    assert out["status"] == "OPTIMAL" and out["warnings"]


def test_the_demand_series_is_the_assumed_bound_of_a_fixed_charge():
    # x[t] > 0 => y[t] == 1 with no bound on x: the remaining demand from t on
    decls = [var("x", "float+", 2), var("y", "boolean", 2),
             {"type": "parameter_external_indexed", "name": "demand", "dimensions": [
                 {"type": "range_index", "start": num(1), "end": num(2)}]}]
    ast = model(decls, [imp(con(">", x1(), num(0)), con("==", x1("y"), num(1)))], "maximize",
                binop("-", x1(), times(1, x1("y"))))
    gen, out = solve(ast, {"demand": [30, 12]})
    assert gen.bounds[gen.var_indices["x_1"]] == [0, 42.0]
    assert rows(gen)[0] == ({"x_1": 1.0, "y_1": -42.0}, 0.0)
    assert out["objective_value"] == pytest.approx(41.0) and out["warnings"]


def test_many_assumed_bounds_are_counted_in_one_line(caplog):
    n = 12
    ast = model([var("x", "int+", n), var("b", "boolean", n)],
                [forall_i(n, con("==", xi("b"), cmp("<=", xi(), num(3))))], "minimize", count(xi(), n))
    with caplog.at_level(logging.WARNING, logger="tanvex.sparseforge"):
        gen, out = solve(ast)
    lines = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(lines) == 11 and lines[9].startswith("[SciPyCSCCodeGenerator] Column 'x_10' has no upper bound")
    assert lines[10] == ("[SciPyCSCCodeGenerator] 2 more columns have no bound in the model on a side their big-M "
                         "rows need; the bounds the rows assume are stated in the program's assumed_bounds")
    assert all(gen.bounds[gen.var_indices[f"x_{i}"]] == [0, 1000.0] for i in range(1, n + 1))
    assert out["status"] == "OPTIMAL" and out["objective_value"] == 0.0
