"""The constraint handler on the main road: linear rows (strict comparisons
included), forall expansion with dependent domains and filters, comparison
normalisation, simple-bound collection, bound tightening, and the refusal of
forms and inputs it cannot encode.  The main check solves the emitted
program with SciPy and compares with optima known independently."""

import contextlib
import copy
import io
import logging
import math
import re
import time

import pytest

import tanvex.sparseforge as sf
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator

from isolated import run_python
from opl_nodes import at, binop, ix, name, neg, num, over, paren, rng


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def cmp(op, left, right):
    return binop(op, left, right, sem_type="boolean")


def forall(iterators, member, where=None):
    node = {"type": "forall_constraint", "iterators": list(iterators), "constraint": member}
    if where is not None:
        node["index_constraint"] = where
    return node


def var(n, var_type="float+", hi=None):
    if hi is None:
        return {"type": "dvar", "name": n, "var_type": var_type}
    dims = [{"type": "range_index", "start": num(1), "end": num(h)} for h in (hi if isinstance(hi, list) else [hi])]
    return {"type": "dvar_indexed", "name": n, "var_type": var_type, "dimensions": dims}


def plus(*terms):
    node = terms[0]
    for t in terms[1:]:
        node = binop("+", node, t)
    return node


def model(decls, constraints, sense="minimize", objective=None):
    return {"declarations": list(decls), "constraints": list(constraints),
            "objective": {"type": sense, "expression": objective if objective is not None else num(0)}}


def generate(ast, data=None):
    gen = SciPyCSCCodeGenerator(ast, data or {}, logging.getLogger("test.handler"))
    return gen, gen.generate_code()


def solve(ast, data=None):
    gen, text = generate(ast, data)
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    return ns["results_container"]["scipy_output"]


def x_i(i="i"):
    return at("x", ix(i))


XY = [var("x"), var("y")]
SUM_X3 = plus(at("x", {"type": "number_literal_index", "value": 1}), at("x", {"type": "number_literal_index", "value": 2}),
              at("x", {"type": "number_literal_index", "value": 3}))


# --- solved with SciPy ----------------------------------------------------------

@pytest.mark.parametrize("ast, status, optimum", [
    # max x + y s.t. x + 2y <= 10, 3x + y <= 15
    (model(XY, [con("<=", plus(name("x"), binop("*", num(2), name("y"))), num(10)),
                con("<=", plus(binop("*", num(3), name("x")), name("y")), num(15))],
           "maximize", plus(name("x"), name("y"))), "OPTIMAL", 7.0),
    # min 2x + 3y s.t. x + y >= 4, x - y == 1
    (model(XY, [con(">=", plus(name("x"), name("y")), num(4)), con("==", binop("-", name("x"), name("y")), num(1))],
           "minimize", plus(binop("*", num(2), name("x")), binop("*", num(3), name("y")))), "OPTIMAL", 9.5),
    # forall(i in 1..3) x[i] <= 10; forall(i in 1..3: i != 2) x[i] <= i; max sum x
    (model([var("x", hi=3)], [forall([over("i", rng(num(1), num(3)))], con("<=", x_i(), num(10))),
                              forall([over("i", rng(num(1), num(3)))], con("<=", x_i(), name("i")),
                                     where=cmp("!=", name("i"), num(2)))],
           "maximize", SUM_X3), "OPTIMAL", 14.0),
    # 0 >= 5
    (model(XY, [con(">=", num(0), num(5))]), "INFEASIBLE", None),
    # int x; x < 5; x <= 10; max x  (the strict margin is 1 on an integral row)
    (model([var("x", "int")], [con("<", name("x"), num(5)), con("<=", name("x"), num(10))], "maximize", name("x")),
     "OPTIMAL", 4.0),
    # int x >= 0; x > 2.5 needs no whole margin: min x = 3
    (model([var("x", "int+")], [con(">", name("x"), num(2.5))], "minimize", name("x")), "OPTIMAL", 3.0),
    # int x; x > 2; min x = 3 (and not 2)
    (model([var("x", "int+")], [con(">", name("x"), num(2))], "minimize", name("x")), "OPTIMAL", 3.0),
    # dvar boolean x; x == 3: the bound tightening leaves [0, 1], the row decides
    (model([var("x", "boolean")], [con("==", name("x"), num(3))]), "INFEASIBLE", None),
    # x <= 3 then x == 5: infeasible, never the 5 the literal overwrite gave
    (model([var("x")], [con("<=", name("x"), num(3)), con("==", name("x"), num(5))], "maximize", name("x")),
     "INFEASIBLE", None),
])
def test_solved_models(ast, status, optimum):
    out = solve(ast)
    assert out["status"] == status
    if optimum is not None:
        assert out["objective_value"] == pytest.approx(optimum, abs=1e-7)


def test_a_continuous_strict_comparison_keeps_a_margin():
    out = solve(model([var("x")], [con("<", name("x"), num(5))], "maximize", name("x")))
    # the margin 10 * BOOL_EPS * (1 + 1): well above the solver's tolerance
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(5 - 10 * sf.BOOL_EPS * 2, abs=1e-9)


def test_comparison_equal_to_true_solves_and_leaves_the_ast_unchanged():
    inner = cmp("<=", plus(name("x"), name("y")), num(3))
    ast = model(XY, [con("==", paren(paren(inner)), {"type": "boolean_literal", "value": True})],
                "maximize", plus(name("x"), name("y")))
    before = copy.deepcopy(ast)
    assert solve(ast)["objective_value"] == pytest.approx(3.0)
    assert ast == before
    # a second generator on the same AST writes the same program
    assert generate(ast)[1] == generate(before)[1]


def test_every_forall_instance_sees_the_same_normalised_member():
    member = con("==", paren(cmp("<=", x_i(), name("i"))), {"type": "boolean_literal", "value": True})
    ast = model([var("x", hi=3)], [forall([over("i", rng(num(1), num(3)))], member)], "maximize", SUM_X3)
    before = copy.deepcopy(ast)
    gen, _ = generate(ast)
    assert gen.b_ub == [1.0, 2.0, 3.0] and ast == before


def test_dependent_range_and_filter():
    # forall(i in 1..n, j in i+1..n: i + j != 5) x[i] + x[j] <= 1, boolean x
    ast = model([var("x", "boolean", hi=4), {"type": "parameter_inline", "name": "n", "value": 4}],
                [forall([over("i", rng(num(1), name("n"))), over("j", rng(binop("+", name("i"), num(1)), name("n")))],
                        con("<=", plus(x_i(), x_i("j")), num(1)), where=cmp("!=", binop("+", name("i"), name("j")), num(5)))],
                "maximize", plus(SUM_X3, at("x", {"type": "number_literal_index", "value": 4})))
    gen, _ = generate(ast)
    pairs = [(1, 2), (1, 3), (2, 4), (3, 4)]  # (1, 4) and (2, 3) filtered out
    assert gen.A_ub == [[1.0 if k in p else 0.0 for k in (1, 2, 3, 4)] for p in pairs]
    assert solve(ast)["objective_value"] == 2.0  # x1 and x4, or x2 and x3


# --- rows -------------------------------------------------------------------------

def test_greater_or_equal_row_is_stored_negated():
    gen, _ = generate(model(XY, [con(">=", name("x"), plus(name("y"), num(3)))]))
    assert (gen.A_ub, gen.b_ub, gen.A_eq, gen.b_eq) == ([[-1.0, 1.0]], [-3.0], [], [])


def test_forall_rows_come_in_combination_order():
    member = con(">=", at("x", ix("i"), ix("j")), plus(binop("*", num(10), name("i")), name("j")))
    gen, _ = generate(model([var("x", hi=[2, 3])], [forall([over("i", rng(num(1), num(2))),
                                                             over("j", rng(num(1), num(3)))], member)]))
    assert gen.b_ub == [-11.0, -12.0, -13.0, -21.0, -22.0, -23.0]
    assert [row.index(-1.0) for row in gen.A_ub] == list(range(6))


@pytest.mark.parametrize("constraint, rows, rhs", [
    (con("<=", plus(name("x"), name("x")), num(4)), [[2.0, 0.0]], [4.0]),
    (con("<=", plus(name("x"), num(1)), plus(name("x"), num(3))), [[0.0, 0.0]], [2.0]),  # an empty row still counts
    # continuous strict rows keep a margin of 10 * BOOL_EPS * (1 + largest coefficient)
    (con("<", binop("*", num(0.5), name("x")), num(2)), [[0.5, 0.0]], [2.0 - 10 * sf.BOOL_EPS * 1.5]),
    (con(">", name("x"), name("y")), [[-1.0, 1.0]], [-(10 * sf.BOOL_EPS * 2.0)]),
])
def test_row_table(constraint, rows, rhs):
    gen, _ = generate(model(XY, [constraint]))
    assert (gen.A_ub, gen.b_ub) == (rows, rhs)


def test_collected_bounds():
    x1 = at("x", {"type": "number_literal_index", "value": 1})
    constraints = [con(">=", name("y"), num(3)), con(">=", num(7), name("y")), con("==", name("z"), num(4)),
                   con(">=", x1, num(2)), forall([over("i", rng(num(2), num(2)))], con(">=", x_i(), num(5))),
                   forall([over("i", rng(num(1), num(2)))], con("<=", x_i(), binop("+", num(4), name("i")))),
                   con(">", name("y"), num(9))]
    gen, _ = generate(model([var("y"), var("z"), var("x", hi=2)], constraints))
    assert gen._collected_lbs == {"y": 3.0, "z": 4.0, "x_1": 2.0, "x": 2.0, "x_2": 5.0}
    assert gen._collected_ubs == {"y": 7.0, "z": 4.0}  # x[i] <= 4 + i has no number node on the right


@pytest.mark.parametrize("wrap", [lambda e: e, paren])
def test_a_long_written_out_side_is_read_in_linear_time(wrap):
    # 10^5 terms, x[1] twice: merged by name, not by a scan per term
    n = 100_000
    side = plus(*[at("x", {"type": "number_literal_index", "value": k}) for k in [1, *range(1, n + 1)]])
    ast = model([var("x", hi=n)], [con(">=", num(1), wrap(side))])
    start = time.perf_counter()
    gen, _ = generate(ast)
    assert time.perf_counter() - start < 5.0
    assert gen.b_ub == [1.0] and gen.A_ub == [[2.0] + [1.0] * (n - 1)]


# --- bound tightening --------------------------------------------------------------

def tightened(decls, constraints, data=None):
    gen = SciPyCSCCodeGenerator(model(decls, constraints), data or {}, logging.getLogger("test.handler"))
    gen._build_variables()
    return dict(zip(gen.var_names, gen.bounds))


@pytest.mark.parametrize("constraints, expected", [
    ([con(">=", name("x"), num(2)), con("<=", name("x"), num(7))], [2.0, 7.0]),
    ([con("<=", name("x"), num(7)), con("<=", name("x"), num(10))], [0, 7.0]),
    ([con(">=", name("x"), num(-5))], [0, None]),
    ([con("==", name("x"), num(3))], [3.0, 3.0]),
    ([con("<=", name("x"), num(3)), con("==", name("x"), num(5))], [0, 3.0]),  # outside: unchanged
    ([con("==", name("x"), num(5)), con("<=", name("x"), num(3))], [5.0, 3.0]),
    ([con("==", name("x"), {"type": "boolean_literal", "value": True})], [1.0, 1.0]),
    ([con("<", name("x"), num(4)), con("!=", name("x"), num(2))], [0, None]),
    # a bound however it is written: reversed, scaled, with a constant moved
    ([con(">=", num(5), name("x"))], [0, 5.0]),
    ([con("<=", binop("*", num(2), name("x")), num(10000))], [0, 5000.0]),
    ([con("<=", binop("-", name("x"), num(3000)), num(0))], [0, 3000.0]),
    ([con(">=", neg(name("x")), num(-5)), con(">=", binop("*", name("x"), num(4)), num(2))], [0.5, 5.0]),
    ([con("==", binop("*", num(2), name("x")), num(4))], [2.0, 2.0]),
    ([con(">=", binop("/", num(30), num(3)), paren(name("x")))], [0, 10.0]),
    # 1 / 3 rounds down: moved outwards, so the bound never cuts the row's points
    ([con("<=", binop("*", num(3), name("x")), num(1))], [0, math.nextafter(1 / 3, math.inf)]),
    ([con(">=", binop("*", num(3), name("x")), num(10))], [math.nextafter(10 / 3, 0), None]),
    # two columns, or one twice: no bound
    ([con("<=", binop("+", name("x"), name("y")), num(5))], [0, None]),
    ([con("<=", binop("-", name("x"), name("x")), num(5))], [0, None]),
])
def test_tightening_table(constraints, expected):
    assert tightened([var("x"), var("y")], constraints)["x"] == expected


def test_equality_tightening_only_narrows_declared_bounds():
    assert tightened([var("b", "boolean")], [con("==", name("b"), num(3))])["b"] == [0, 1]
    assert tightened([var("b", "boolean")], [con("==", name("b"), num(1))])["b"] == [1.0, 1]


def test_tightening_walks_the_full_product_of_a_forall():
    iterators = [over("i", rng(num(1), num(2))), over("j", rng(name("i"), num(3)))]
    member = con("<=", at("x", ix("i"), ix("j")), binop("+", binop("*", num(10), name("i")), name("j")))
    bounds = tightened([var("x", hi=[2, 3])], [forall(iterators, member, where=cmp("!=", name("j"), num(3)))])
    assert bounds == {"x_1_1": [0, 11.0], "x_1_2": [0, 12.0], "x_1_3": [0, None],
                      "x_2_1": [0, None], "x_2_2": [0, 22.0], "x_2_3": [0, None]}


def test_tightening_skips_instances_whose_filter_fails():
    filt = cmp("==", name("missing"), num(1))
    bounds = tightened([var("x", hi=2)], [forall([over("i", rng(num(1), num(2)))], con("<=", x_i(), num(1)), where=filt)])
    assert bounds == {"x_1": [0, None], "x_2": [0, None]}


# --- refusals ------------------------------------------------------------------------

@pytest.mark.parametrize("constraint, message", [
    ({"type": "objective"}, "^Semantic Error: Unsupported constraint type: objective$"),
    (con("=<", name("x"), num(1)), "^Semantic Error: Unsupported operator in constraint: =<$"),
    (con("==", name("x"), cmp("<=", name("y"), num(3))),
     "^Semantic Error: Unsupported linear constraint side type: comparison <=$"),
    (con("<=", name("x"), name("p")), "^Constraint references parameter with no data provided$"),
    (forall([over("i", rng(num(1), num(2)))], con("<=", name("x"), num(1)), where=cmp(">=", name("x"), num(1))),
     r"^A decision variable stands in the filter of a forall that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"),
    (forall([over("i", rng(num(1), num(2)))], con("<=", name("x"), num(1)), where=cmp(">=", name("nope"), num(1))),
     "nope"),
    ({"type": "forall_constraint", "constraint": con("<=", name("x"), num(1))},
     "^Semantic Error: Unsupported forall_constraint type: missing iterators$"),
])
def test_refused(constraint, message):
    # p: an inline parameter written without its value (an external one
    # without data is refused before the build, test_missing_data_and_fields)
    decls = XY + [{"type": "parameter_inline", "name": "p", "value": None}]
    with pytest.raises(SemanticError, match=message):
        generate(model(decls, [constraint]))


def test_a_coefficient_of_no_column_is_the_not_found_error(monkeypatch):
    monkeypatch.setattr(SciPyCSCCodeGenerator, "_accumulate_sum_to_dict",
                        lambda self, expr, env, sign=1: ({"ghost": 1.0}, 0.0))
    with pytest.raises(SemanticError, match="^Not found: variable 'ghost'$"):
        generate(model(XY, [con("<=", name("x"), num(1))]))


LEAF = con("==", name("b"), num(1))
SUMCMP = {"type": "sum", "iterators": [over("i", rng(num(1), num(2)))], "expression": cmp(">=", x_i(), num(1))}


def test_linear_forms_next_to_boolean_variables_stay_linear():
    # b <= y and b == 1: a plain variable and a number are not reified
    ast = model([var("b", "boolean"), var("y")], [con("<=", name("b"), name("y")), con("==", name("b"), num(1)),
                                                   con("<=", name("y"), num(4))], "maximize", name("y"))
    out = solve(ast)
    assert out["status"] == "OPTIMAL" and out["solution"]["b"] == 1.0


# --- log lines and hostile input -----------------------------------------------------

def test_entry_lines_once_per_call_nested_calls_included(caplog):
    constraints = [forall([over("i", rng(num(1), num(2)))], con("<=", x_i(), num(1)))]
    with caplog.at_level(logging.DEBUG, logger="tanvex.sparseforge"):
        generate(model([var("x", hi=2)], constraints))
    entries = [r.getMessage() for r in caplog.records if "handle_constraint: " in r.getMessage()]
    assert len(entries) == 3 and entries[0] == "[SciPyCSCCodeGenerator] handle_constraint: " + str(constraints[0])
    assert any(r.getMessage().startswith("[SciPyCSCCodeGenerator] Final constraint row: [1.0, 0.0]")
               for r in caplog.records)


def test_deep_inputs_raise_recursion_error_in_a_child_process():
    code = """
import logging
from tanvex.sparseforge import SciPyCSCCodeGenerator
num = lambda v: {"type": "number", "value": v}
node = {"type": "constraint", "op": "<=", "left": {"type": "name", "value": "x"}, "right": num(1)}
for _ in range(200000):
    node = {"type": "forall_constraint", "iterators": [], "constraint": node}
tree = {"type": "constraint", "op": "==", "left": {"type": "constraint", "op": "==", "left": {"type": "name", "value": "x"}, "right": num(1)}, "right": num(1)}
for _ in range(200000):
    tree["left"] = {"type": "not", "value": tree["left"]}
for c in (node, tree):
    ast = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float"}], "constraints": [c],
           "objective": {"type": "minimize", "expression": num(0)}}
    try:
        SciPyCSCCodeGenerator(ast, {}, logging.getLogger("q")).generate_code()
    except RecursionError:
        print("RecursionError")
"""
    assert run_python(code).split() == ["RecursionError", "RecursionError"]


SELF_REFERENCES = """
import logging, sys, time
from tanvex.sparseforge import SciPyCSCCodeGenerator
logging.basicConfig(stream=sys.stderr)
logging.getLogger("tanvex.sparseforge").setLevel(getattr(logging, sys.argv[1]))
num = lambda v: {"type": "number", "value": v}
x = {"type": "name", "value": "x"}
over = [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1), "end": num(3)}}]
# A forall that is its own member.
member = {"type": "forall_constraint", "iterators": over}
member["constraint"] = member
# A forall whose filter contains itself.
cond = {"type": "binop", "op": ">=", "right": num(1), "sem_type": "boolean"}
cond["left"] = {"type": "parenthesized_expression", "expression": cond}
filtered = {"type": "forall_constraint", "iterators": over, "index_constraint": cond,
            "constraint": {"type": "constraint", "op": "<=", "left": x, "right": num(1)}}
for c in (member, filtered):
    ast = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float"}], "constraints": [c],
           "objective": {"type": "minimize", "expression": num(0)}}
    start = time.monotonic()
    try:
        SciPyCSCCodeGenerator(ast, {}).generate_code()
        print("no error")
    except RecursionError:
        print("RecursionError", time.monotonic() - start < 10)
"""


@pytest.mark.parametrize("level", ["WARNING", "DEBUG"])
def test_self_references_end_the_generation_at_every_logging_level(level):
    # A RecursionError is never read as a failed member or filter: with the
    # debug lines on, the bound-tightening pass used to catch it and go on
    # with the next combination, at a cost growing exponentially.
    out = run_python(SELF_REFERENCES, level, timeout=60)
    assert out.split("\n")[:2] == ["RecursionError True", "RecursionError True"]
