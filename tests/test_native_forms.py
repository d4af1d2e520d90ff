"""The native readings of common linear shapes (in `eval`, in the handler's
constraint sides and in the objective's sums) give exactly what the general
road gives: the same program text, float for float.  The general road is
taken whenever debug lines are written or a method on the way is replaced;
both are used here to compare.  Also a smoke run of the basic-model
benchmark, which checks its own results."""

import importlib.util
import logging
import pathlib

import pytest

import tanvex.sparseforge as sf
from tanvex import model_json
from tanvex.sparseforge import ExpressionEvaluator, SciPyCSCCodeGenerator

from opl_nodes import at, binop, ix, name, neg, num, over, paren, rng

ROOT = pathlib.Path(__file__).resolve().parent.parent


class Drop(logging.Handler):
    def emit(self, record):
        pass


def program(ast, data=None):
    return SciPyCSCCodeGenerator(ast, data or {}, logging.getLogger("test.native")).generate_code()


def general_program(ast, data=None):
    """The same generation with debug lines on: every native reading stands
    aside."""
    lg = logging.getLogger("tanvex.sparseforge")
    level, drop = lg.level, Drop()
    lg.addHandler(drop)
    lg.propagate, propagate = False, lg.propagate
    lg.setLevel(logging.DEBUG)
    try:
        return program(ast, data)
    finally:
        lg.setLevel(level)
        lg.removeHandler(drop)
        lg.propagate = propagate


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


X = lambda i="i": at("x", ix(i))  # noqa: E731
Y = lambda i="i": at("y", ix(i))  # noqa: E731

SIDES = [
    (binop("-", X(), Y()), binop("-", name("i"), num(1))),
    (binop("+", binop("*", num(0.1), X()), binop("*", Y(), num(0.2))), num(0.30000000000000004)),
    (binop("/", binop("-", X(), neg(Y())), num(3)), paren(binop("+", num(-0.0), name("i")))),
    (binop("-", binop("-", binop("+", X(), Y()), X()), binop("*", num(2.5), Y())), binop("*", name("i"), num(1e-13))),
    (paren(paren(binop("+", X(), num(7)))), binop("-", binop("*", num(3), X()), neg(num(0)))),
    (binop("+", name("z"), binop("*", binop("+", num(1), name("i")), X())), num(-0.0)),
    (binop("-", at("x", {"type": "number_literal_index", "value": 2.0}), name("z")), name("i")),
]


def sides_model():
    decls = [{"type": "dvar_indexed", "name": n, "var_type": "float",
              "dimensions": [{"type": "range_index", "start": num(1), "end": num(3)}]} for n in ("x", "y")]
    decls.append({"type": "dvar", "name": "z", "var_type": "float+"})
    members = [con(op, left, right) for (left, right) in SIDES for op in ("<=", ">=", "==", "<")]
    objective = {"type": "sum", "iterators": [over("i", rng(num(1), num(3)))],
                 "expression": binop("+", binop("*", binop("-", name("i"), num(0.5)), X()), binop("/", Y(), num(7)))}
    return {"declarations": decls, "objective": {"type": "minimize", "expression": objective},
            "constraints": [{"type": "forall_constraint", "iterators": [over("i", rng(num(1), num(3)))],
                             "constraints": members}]}


@pytest.mark.parametrize("example", ["lp2", "diet", "transport", "assignment", "knapsack", "pairs"])
def test_examples_give_the_same_program_either_road(example):
    model, data = (model_json.load(ROOT / "examples" / example / f) for f in ("model.json", "data.json"))
    assert program(model, data) == general_program(model, data)


def test_sides_and_objective_give_the_same_program_either_road():
    ast = sides_model()
    assert program(ast) == general_program(ast)  # the whole text: every float, signs of zero included


def test_a_replaced_handler_is_called(monkeypatch):
    seen = []
    original = ExpressionEvaluator._eval_indexed_name

    def spy(self, expr, env):
        seen.append(expr["name"])
        return original(self, expr, env)

    monkeypatch.setattr(ExpressionEvaluator, "_eval_indexed_name", spy)
    ast = sides_model()
    assert program(ast) == general_program(ast) and "x" in seen and "y" in seen


def test_a_replaced_accumulation_is_called(monkeypatch):
    calls = []
    original = SciPyCSCCodeGenerator._accumulate_sum_to_dict

    def spy(self, expr, env, sign=1):
        calls.append(sign)
        return original(self, expr, env, sign=sign)

    monkeypatch.setattr(SciPyCSCCodeGenerator, "_accumulate_sum_to_dict", spy)
    ast = sides_model()
    assert program(ast) == general_program(ast) and len(calls) >= 2 * len(SIDES) * 4 * 3


def test_basic_model_benchmark_runs_and_checks_itself():
    spec = importlib.util.spec_from_file_location("bench_basic_model", ROOT / "benchmarks" / "bench_basic_model.py")
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    result = bench.run_tanvex(6)
    assert result["time"] > 0 and result["size_mb"] > 0
    assert sf.SciPyCSCCodeGenerator  # the module stays importable after the solver stand-in is removed


def balanced(leaves):
    """The leaves added as a balanced tree of "+" / "-" nodes."""
    if len(leaves) == 1:
        return leaves[0]
    mid = len(leaves) // 2
    op = "-" if len(leaves) % 3 == 0 else "+"
    return binop(op, balanced(leaves[:mid]), balanced(leaves[mid:]))


def balanced_sum_model(n, objective=True):
    """x[1..n]; a balanced tree of n terms, names repeated (each column in
    both halves, some cancelling) and numbers among them, in the objective
    or in a constraint."""
    leaves = []
    for k in range(n):
        i = k % (n // 3) + 1
        leaves.append(binop("*", num(0.1 * (k % 7) - 0.3), at("x", {"type": "number_literal_index", "value": i}))
                      if k % 5 else num(k * 0.25))
    tree = balanced(leaves)
    decl = {"type": "dvar_indexed", "name": "x", "var_type": "float+",
            "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]}
    if objective:
        return {"declarations": [decl], "objective": {"type": "minimize", "expression": tree}, "constraints": []}
    return {"declarations": [decl], "objective": {"type": "minimize", "expression": num(0)},
            "constraints": [con("<=", tree, num(5))]}


@pytest.mark.parametrize("objective", [True, False])
def test_a_sum_written_as_a_balanced_tree_reads_the_same_either_road(objective):
    ast = balanced_sum_model(600, objective)
    assert program(ast) == general_program(ast)


def test_a_sum_written_as_a_balanced_tree_takes_linear_time():
    """Four times the terms: about four times the time (loose), not sixteen."""
    import time

    def took(n):
        best = float("inf")
        for _ in range(2):
            ast = balanced_sum_model(n)
            t0 = time.perf_counter()
            program(ast)
            best = min(best, time.perf_counter() - t0)
        return best

    small, large = took(5000), took(20000)
    assert large < 9 * small, (small, large)
