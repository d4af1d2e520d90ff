"""Implication constraints: zero antecedent, fixed charge, binary
consequents and the linear forms with implication flags.  The main check
solves the emitted program with SciPy and compares the optimum with the
value the model means; a few tables pin the rows, names and error texts."""

import pytest

import tanvex.sparseforge as sf

from bigm_models import (B, C, TRUE, W, X, Y, Z, between, cmp, con, forall, generate, imp, minus, model,
                         optimum, plus, rows, times, var)
from isolated import run_python
from opl_nodes import at, ix, name, nli, num, paren
from tanvex.semantic_error import SemanticError

pytest.importorskip("scipy")


def eq(v, k):
    return con("==", v, num(k))


def bounded(decls, bounds, constraints, sense, objective):
    """A model whose variables get the bounds {name: (lo, hi)} as constraints."""
    limits = [c for n, (lo, hi) in bounds.items() for c in between(name(n), lo, hi)]
    return model(decls, limits + list(constraints), sense, objective)


def ints(*names):
    return [var(n, "int") for n in names]


BOOL_B, BOOL_C, BOOL_Y = var("b", "boolean"), var("c", "boolean"), var("y", "boolean")
V = name("v")
AND_XY3 = {"type": "and", "left": cmp(">=", X, num(3)), "right": cmp(">=", Y, num(3))}
X_GE_5_Y_LE_3 = imp(con(">=", X, num(5)), con("<=", Y, num(3)))
Z_EQ_3_SUM_LE_10 = imp(eq(Z, 3), con("<=", plus(X, Y), num(10)))
XY_0_10 = {"x": (0, 10), "y": (0, 10)}


@pytest.mark.parametrize("ast, best", [
    # Zero antecedent: v = 1 must leave x its whole range (M >= ub - c), and
    # x == 0 also bounds x from below.
    pytest.param(bounded([BOOL_B, var("x")], {"x": (0, 40)}, [imp(eq(B, 0), con("<=", X, num(5)))],
                         "maximize", minus(X, times(50, B))), 5, id="b==0 => x<=5"),
    pytest.param(bounded([BOOL_B, var("x")], {"x": (-10, 10)}, [imp(eq(B, 0), con("<=", X, num(-5)))],
                         "maximize", minus(X, times(5, B))), 5, id="b==0 => x<=-5"),
    pytest.param(bounded([BOOL_B, var("x")], {"x": (-10, 10)}, [imp(eq(B, 0), eq(X, 0))],
                         "minimize", plus(X, times(5, B))), -5, id="b==0 => x==0"),
    # ... over a v that may be negative: the linear forms (x - M v <= c
    # would cut x at v = -1).
    pytest.param(bounded([var("v", "int"), var("x")], {"x": (0, 40), "v": (-1, 1)},
                         [eq(V, -1), imp(eq(V, 0), con("<=", X, num(5)))], "maximize", X), 40, id="v==0 => x<=5, v=-1"),
    # Fixed charge, and its mirror 0 > x (x below zero switches y on).
    pytest.param(model([var("x"), BOOL_Y], [con("<=", X, num(80)), con(">=", X, num(10)),
                                            imp(con(">", X, num(0)), eq(Y, 1))], "minimize", plus(X, times(5, Y))),
                 15, id="x>0 => y==1"),
    pytest.param(bounded([var("x"), BOOL_Y], {"x": (-10, 10)}, [imp(con(">", num(0), X), eq(Y, 1))],
                         "minimize", plus(X, times(20, Y))), 0, id="0>x => y==1"),
    # x = 0 satisfies 0 >= x, so y = 1 there: the infimum 0 is approached
    # to within the margin 10 * BOOL_EPS * (1 + M), M = 10
    pytest.param(bounded([var("x"), BOOL_Y], {"x": (-10, 10)}, [imp(con(">=", num(0), X), eq(Y, 1))],
                         "minimize", plus(X, times(20, Y))), 10 * sf.BOOL_EPS * 11, id="0>=x => y==1"),
    # Binary consequents ...
    pytest.param(model([BOOL_B, BOOL_C], [imp(eq(B, 1), eq(C, 1))], "maximize", minus(B, C)), 0, id="b==1 => c==1"),
    pytest.param(model([BOOL_B, BOOL_C], [imp(eq(B, 1), eq(C, 0))], "maximize", plus(B, C)), 1, id="b==1 => c==0"),
    # ... only between 0/1 columns: c in 0..10 is not held to c <= 1, an
    # integer v = 3 is not held to v <= c.
    pytest.param(bounded([BOOL_B] + ints("c"), {"c": (0, 10)}, [imp(eq(B, 1), con("<=", C, num(0)))],
                         "maximize", plus(C, times(20, B))), 20, id="b==1 => c<=0, c int"),
    pytest.param(bounded([BOOL_B] + ints("c"), {"c": (0, 10)}, [imp(eq(B, 1), con("<=", C, num(0)))], "maximize", C),
                 10, id="b==1 => c<=0, b free"),
    pytest.param(bounded(ints("v") + [BOOL_C], {"v": (0, 3)}, [imp(eq(V, 1), con(">=", C, num(1)))],
                         "maximize", minus(V, C)), 3, id="v==1 => c>=1, v int"),
    pytest.param(bounded([BOOL_B, var("x")], {"x": (0, 100)}, [eq(B, 1), imp(eq(B, 1), con("<=", X, num(5)))],
                         "maximize", X), 5, id="b==1 => x<=5"),
    # Equality antecedent: f = 0 needs z != 3, and with f = 0 the consequent
    # keeps its whole range (M from the sum of the terms' bounds).
    pytest.param(bounded(ints("z") + [var("x"), var("y")], {"z": (0, 10), "x": (0, 100), "y": (0, 100)},
                         [eq(Z, 3), Z_EQ_3_SUM_LE_10], "maximize", plus(X, Y)), 10, id="z==3 => x+y<=10 at z=3"),
    pytest.param(bounded(ints("z") + [var("x"), var("y")], {"z": (0, 10), "x": (0, 100), "y": (0, 100)},
                         [eq(Z, 5), Z_EQ_3_SUM_LE_10], "maximize", plus(X, Y)), 200, id="z==3 => x+y<=10 at z=5"),
    # Inequality antecedent: a non-strict one holds at d = 0.
    *[pytest.param(bounded(ints("x") + [var("y")], {"x": (0, 10), "y": (0, 8)}, [eq(X, at_x), X_GE_5_Y_LE_3],
                           "maximize", Y), best, id=f"x>=5 => y<=3 at x={at_x}")
      for at_x, best in ((7, 3), (5, 3), (4, 8))],
    pytest.param(bounded(ints("x") + [var("y")], {"x": (0, 10), "y": (0, 8)},
                         [eq(X, 5), imp(con("<=", num(5), X), con("<=", Y, num(3)))], "maximize", Y), 3,
                 id="5<=x => y<=3 at x=5"),
    # A comparison implying a bound, a conjunction of comparisons as the
    # condition (the conjunction conditions, it is not posted), a strict
    # consequent (it keeps its margin).
    pytest.param(bounded(ints("x", "y"), XY_0_10, [imp(con(">=", X, num(3)), con("<=", Y, num(2)))],
                         "maximize", plus(X, times(2, Y))), 22, id="x>=3 => y<=2, max x+2y"),
    pytest.param(bounded(ints("x", "y"), XY_0_10, [imp(con(">=", X, num(3)), con("<=", Y, num(2)))],
                         "maximize", plus(times(3, X), Y)), 32, id="x>=3 => y<=2, max 3x+y"),
    pytest.param(bounded(ints("x", "y", "w"), XY_0_10 | {"w": (0, 10)},
                         [con(">=", plus(X, Y), num(4)), imp(con("==", paren(AND_XY3), TRUE), con("<=", W, num(2)))],
                         "maximize", minus(minus(W, X), Y)), 6, id="(x>=3 && y>=3) == true => w<=2"),
    pytest.param(bounded(ints("x", "y", "w"), XY_0_10 | {"w": (0, 10)},
                         [eq(X, 3), eq(Y, 4), imp(con("==", TRUE, AND_XY3), con("<=", W, num(2)))], "maximize", W),
                 2, id="(x>=3 && y>=3) => w<=2, condition true"),
    pytest.param(bounded(ints("x", "y") + [BOOL_B], XY_0_10, [eq(X, 3), imp(con("==", AND_XY3, TRUE), eq(B, 1))],
                         "maximize", minus(Y, times(20, B))), 2, id="conjunction => b==1"),
    pytest.param(bounded(ints("x", "y"), XY_0_10, [imp(con(">=", Y, num(1)), con("<", X, num(5)))],
                         "maximize", plus(X, Y)), 14, id="y>=1 => x<5"),
    # An implication between 0/1 literals next to trees compared with true.
    pytest.param(model([var(v, "boolean") for v in "abcd"],
                       [imp(eq(name("a"), 1), eq(name("b"), 0)),
                        con("==", {"type": "or", "left": eq(name("b"), 1), "right": eq(name("c"), 1)}, TRUE),
                        con("==", paren({"type": "not", "value": {"type": "and", "left": eq(name("c"), 1),
                                                                    "right": eq(name("d"), 1)}}), TRUE)],
                       "maximize", plus(times(4, name("a")), times(3, name("b")), times(2, name("c")), name("d"))),
                 6, id="literal implication beside trees == true"),
    pytest.param(bounded([var("x"), var("y")], XY_0_10, [imp(con(">=", Y, num(1)), con("<", X, num(5)))],
                         "maximize", plus(X, Y)), 15 - 10 * sf.BOOL_EPS * 6, id="y>=1 => x<5, continuous"),
    # Indexed sides name their elements under the loop values (x[i + 1]).
    pytest.param(model([var("x", "int", 3), var("y", "float", 2)],
                       [eq(at("x", nli(2)), 7), eq(at("x", nli(3)), 2),
                        forall("i", 1, 2, con("<=", at("y", ix("i")), num(8)),
                               imp(con(">=", at("x", plus(ix("i"), nli(1))), num(5)),
                                   con("<=", at("y", ix("i")), num(3))))],
                       "maximize", plus(at("y", nli(1)), at("y", nli(2)))), 11, id="forall x[i+1] >= 5 => y[i] <= 3"),
])
def test_solved(ast, best):
    assert optimum(ast) == pytest.approx(best, abs=1e-7)


def test_flags_are_numbered_across_forms_and_never_alias_a_declared_variable():
    decls = [var("x", "int"), var("y"), var("z", "int"), var("implication_flag_c1")]
    constraints = between(X, 0, 10) + between(Z, 0, 10) + [
        con("<=", name("implication_flag_c1"), num(7)),
        imp(con(">=", X, num(5)), con("<=", Y, num(3))),
        forall("i", 1, 2, imp(eq(Z, 3), con("<=", Y, num(4)))),
    ]
    gen, text = generate(model(decls, constraints, "maximize", name("implication_flag_c1")))
    assert gen.var_names[4:] == ["implication_flag_c0", "implication_flag_c1_1", "implication_flag_c1_1_side",
                                 "implication_flag_c2", "implication_flag_c2_side"]
    assert len(set(gen.var_names)) == len(gen.var_names) and gen._impl_counter == 3
    assert optimum(model(decls, constraints, "maximize", name("implication_flag_c1"))) == pytest.approx(7)


def x_at(i):
    return at("x", nli(i))


@pytest.mark.parametrize("decls, constraints, expected", [
    # b == 0 => x <= 5 with x in [0, 40]: M = ub - c.
    ([var("b", "boolean"), var("x")], between(X, 0, 40) + [imp(eq(B, 0), con("<=", X, num(5)))],
     ({"x": 1.0, "b": -35.0}, 5.0)),
    # x > 0 => y == 1 after x <= 80; 1 == y is the same consequent.
    ([var("x"), var("y", "boolean")], [con("<=", X, num(80)), imp(con(">", X, num(0)), con("==", num(1), Y))],
     ({"x": 1.0, "y": -80.0}, 0.0)),
    # The bound collected for x[1] is no bound of x[2]: its own (declared
    # through a later constraint) serves.
    ([var("x", "float+", 2), var("y", "boolean")],
     [con("<=", x_at(1), num(20)), imp(con(">", x_at(2), num(0)), eq(Y, 1)), con("<=", x_at(2), num(50))],
     ({"x_2": 1.0, "y": -50.0}, 0.0)),
    # No bound: the data's "demand" from x's last index on.
    ([var("x", "float+", 4), var("y", "boolean", 4)], [imp(con(">", x_at(2), num(0)), eq(at("y", nli(2)), 1))],
     ({"x_2": 1.0, "y_2": -90.0}, 0.0)),
    # b == 1 => c == 0 between binaries: no big-M.
    ([var("b", "boolean"), var("c", "boolean")], [imp(eq(B, 1), con("<=", C, num(0)))], ({"b": 1.0, "c": 1.0}, 1.0)),
])
def test_single_rows(decls, constraints, expected):
    gen, _ = generate(model(decls, constraints), {"demand": [10, 20, 30, 40]})
    assert expected in rows(gen)


def test_linear_form_rows():
    # x >= 5 => y <= 3, x in 0..10 (int), y in [0, 8]: lo = -5, hi = 5;
    # f = 1 forces x >= 5, f = 0 forces x <= 4, f = 1 forces y <= 3.
    gen, _ = generate(model([var("x", "int"), var("y")], between(X, 0, 10) + between(Y, 0, 8) +
                            [imp(con(">=", X, num(5)), con("<=", Y, num(3)))]))
    f = "implication_flag_c0"
    assert rows(gen)[4:] == [({"x": -1.0, f: 5.0}, 0.0), ({"x": 1.0, f: -6.0}, 4.0), ({"y": 1.0, f: 5.0}, 8.0)]
    # z == 3 => y <= 4 with z in 0..10: d in [-3, 7], M = 7; f = 0 forces
    # |z - 3| >= 1 through z's side binary.
    gen, _ = generate(model([var("z", "int"), var("y")], between(Z, 0, 10) + between(Y, 0, 8) +
                            [imp(eq(Z, 3), con("<=", Y, num(4)))]))
    g = f + "_side"
    assert rows(gen)[4:] == [({"z": 1.0, f: 7.0}, 10.0), ({"z": -1.0, f: 7.0}, 4.0),
                             ({"z": -1.0, f: -8.0, g: -8.0}, -4.0), ({"z": 1.0, f: -8.0, g: 8.0}, 10.0),
                             ({"y": 1.0, f: 4.0}, 8.0)]


@pytest.mark.parametrize("ant, cons, message", [
    (name("b"), eq(C, 1), "^Implication antecedent must be boolean var == 1 or linear constraint$"),
    ({"type": "or", "left": eq(B, 1), "right": eq(C, 1)}, eq(C, 1),
     "^Implication antecedent must be boolean var == 1 or linear constraint$"),
    (con("!=", X, num(2)), con("<=", Y, num(1)), "^Unsupported implication comparison operator$"),
    (con(">=", times(2, X), num(4)), con("<=", Y, num(1)), "^Unsupported linear expression form in implication$"),
    (eq(X, 2), eq(Y, 1), "^Equality consequent not yet supported$"),
    (eq(B, 1), name("c"), "^Implication consequent must be a constraint$"),
    (con(">", X, num(0)), eq(name("ghost"), 1), "^Implication variables not indexed properly$"),
    (con(">=", name("p"), num(1)), con("<=", Y, num(1)), "^Variable 'p' not indexed$"),
    (con("==", paren(AND_XY3), TRUE), name("c"),
     "^Implication antecedent must be boolean var == 1 or linear constraint$"),
])
def test_refused(ant, cons, message):
    decls = [var("x"), var("y"), BOOL_B, BOOL_C, {"type": "parameter_inline", "name": "p", "value": 3}]
    with pytest.raises(SemanticError, match=message):
        generate(model(decls, [imp(ant, cons)]))


def test_deep_sides_raise_recursion_error_in_a_child_process():
    code = """
import logging
from tanvex.sparseforge import SciPyCSCCodeGenerator
num = lambda v: {"type": "number", "value": v}
side = {"type": "name", "value": "x"}
for _ in range(300000):
    side = {"type": "binop", "op": "+", "left": num(1), "right": side}
c = lambda op, l, r: {"type": "constraint", "op": op, "left": l, "right": r}
for ant in (c(">=", side, num(2)), c("==", side, num(2))):
    ast = {"declarations": [{"type": "dvar", "name": v, "var_type": "float"} for v in "xy"],
           "constraints": [{"type": "implication_constraint", "antecedent": ant,
                            "consequent": c("<=", {"type": "name", "value": "y"}, num(1))}],
           "objective": {"type": "minimize", "expression": num(0)}}
    try:
        SciPyCSCCodeGenerator(ast, {}, logging.getLogger("q")).generate_code()
    except RecursionError:
        print("RecursionError")
"""
    assert run_python(code).split() == ["RecursionError", "RecursionError"]


def test_benchmark_runs_and_checks_itself():
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "bench_bigm_forms.py"
    spec = importlib.util.spec_from_file_location("bench_bigm_forms", path)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    lines = []
    assert set(bench.run((300,), solve_n=12, out=lines.append)) == {300} and len(lines) == 2
