"""Forall members and objective sum terms written from plans made once give
exactly what the handler and the evaluator give: the same program text and
the same generator state, on the examples, the basic model and random linear
models, also when the registry changes under the plans.  The general road is
taken with debug lines on (every plan and native reading stands aside)."""

import logging
import math
import pathlib
import random

import pytest

import tanvex.sparseforge as sf
from tanvex import model_json
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator

from isolated import run_python
from opl_nodes import at, binop, ix, name, neg, nli, num, over, paren, rng, total

ROOT = pathlib.Path(__file__).resolve().parent.parent
STATE = ["var_names", "var_indices", "bounds", "integrality", "c", "obj_const_offset", "b_eq", "b_ub",
         "_collected_lbs", "_collected_ubs", "scipy_code_lines", "_range_column_index"]


class Drop(logging.Handler):
    def emit(self, record):
        pass


def run(ast, data=None, debug=False, prepare=None):
    """(program text or the error raised, generator state)."""
    lg = logging.getLogger("tanvex.sparseforge")
    level, drop, propagate = lg.level, Drop(), lg.propagate
    if debug:
        lg.addHandler(drop)
        lg.propagate = False
        lg.setLevel(logging.DEBUG)
    try:
        gen = SciPyCSCCodeGenerator(ast, data or {}, logging.getLogger("test.plans"))
        if prepare:
            prepare(gen)
        try:
            outcome = gen.generate_code()
        except (SemanticError, ValueError, TypeError, IndexError, KeyError, NotImplementedError) as e:
            outcome = (type(e).__name__, str(e))
        state = {k: getattr(gen, k, None) for k in STATE}
        if state["_range_column_index"] is not None:  # the note's registry and declarations
            registry, decls = state["_range_column_index"].snapshot()
            state["_range_column_index"] = (registry is gen.var_indices, decls)
        for k in ("A_eq", "A_ub"):
            state[k] = [list(r) for r in getattr(gen, k, [])]
        return outcome, state
    finally:
        if debug:
            lg.setLevel(level)
            lg.removeHandler(drop)
            lg.propagate = propagate


def same_both_ways(ast, data=None, prepare=None):
    """Both roads agree (floats compared by their text, so -0.0 and NaN count
    too); returns the plan counts of the fast road and its outcome."""
    sf._plan_counts()
    fast = run(ast, data, prepare=prepare)
    counts = sf._plan_counts()
    general = run(ast, data, debug=True, prepare=prepare)
    assert sf._plan_counts() == {"rows": 0, "terms": 0, "bounds": 0, "sums": 0, "joins": 0}  # debug lines on: no plan
    assert repr(fast) == repr(general)
    return counts, fast[0]


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def forall(iterators, members, where=None):
    node = {"type": "forall_constraint", "iterators": list(iterators), "constraints": list(members)}
    if where is not None:
        node["index_constraint"] = where
    return node


def dvar(n, var_type="float", *ranges):
    if not ranges:
        return {"type": "dvar", "name": n, "var_type": var_type}
    return {"type": "dvar_indexed", "name": n, "var_type": var_type,
            "dimensions": [{"type": "range_index", "start": num(a), "end": num(b)} for a, b in ranges]}


X = lambda *d: at("x", *[ix(v) if isinstance(v, str) else nli(v) for v in d])  # noqa: E731
Y = lambda d: at("y", ix(d) if isinstance(d, str) else nli(d))  # noqa: E731
I3 = over("i", rng(num(1), num(3)))
J3 = over("j", rng(num(1), num(3)))


def basic(n):
    import importlib.util
    spec = importlib.util.spec_from_file_location("bench_basic_model", ROOT / "benchmarks" / "bench_basic_model.py")
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    return bench.basic_model(n)


def test_basic_model_rows_and_objective_come_from_plans():
    counts, program = same_both_ways(basic(5))
    # The first term makes the evaluator (on the general road), the others
    # are read from the plan.
    assert counts == {"rows": 2 * 25, "terms": 25 - 1, "bounds": 0, "sums": 0, "joins": 0}
    assert "A_ub_rows = [0, 0, 1, 1," in program


@pytest.mark.parametrize("example", ["lp2", "diet", "transport", "assignment", "knapsack", "pairs"])
def test_examples_either_road(example):
    model, data = (model_json.load(ROOT / "examples" / example / f) for f in ("model.json", "data.json"))
    same_both_ways(model, data)


# Members the plans take, with what each tests.
TAKEN = [
    con("<=", binop("-", X("i", "j"), X("j", "i")), binop("-", name("i"), num(1))),      # spine, loop value
    con(">=", binop("+", binop("*", num(0.1), X("i", 1)), binop("*", Y("j"), num(0.2))), num(0.3)),
    con("==", binop("/", binop("-", X("i", "j"), neg(Y("i"))), num(3)), paren(binop("+", num(-0.0), name("j")))),
    con("<=", paren(paren(binop("+", X("i", "j"), num(7)))), binop("-", binop("*", num(3), X(2, 2)), neg(num(0)))),
    con(">=", binop("+", name("z"), binop("*", binop("+", num(1), name("i")), X("i", "j"))), num(-0.0)),
    con("<=", binop("-", binop("-", binop("+", X("i", "j"), Y("i")), X("i", "j")), binop("*", num(2.5), Y("j"))),
        binop("*", name("i"), num(1e-13))),
    con("==", binop("-", X("i", "j"), X("i", "j")), num(2)),                                 # an empty row
    con("<=", binop("+", at("x", ix("i"), nli(2.0)), name("z")), binop("/", name("i"), num(7))),
]
# Members reading the value of an enclosing forall's loop (n).
ENCLOSED = [con(">=", binop("*", name("n"), X("j", "i")), binop("-", name("z"), name("n"))),
            con(">=", X("n", "j"), num(0))]
# Bounds the handler records for the big-M estimates, taken with their
# records: an element, either way round, a scalar column, a written index.
BOUNDS = [
    con("<=", X("i", "j"), num(4)),
    con(">=", num(-1), Y("j")),
    con(">=", name("z"), num(0.5)),
    con("<=", num(-2.5), X(2, "i")),
]
# Members left to the handler (each for a reason of the acceptance test).
LEFT = [
    con(">=", at("x", ix("i"), nli(2.0)), num(0)),         # a bound on an element named from a float index
    con("==", X("i", "j"), binop("+", Y("i"), num(1))),    # a variable alone in an equality
    con("<", binop("+", X("i", "j"), Y("i")), num(4)),     # a strict comparison
    con("<=", binop("+", X("i", "j"), name("b")), num(1)),  # a boolean variable
    con("<=", binop("*", name("p"), X("i", "j")), num(1)),  # a parameter
    con("<=", total([over("k", rng(num(1), num(2)))], X("i", "k")), Y("i")),  # a sum
]


def model(members, where=None, outer=None):
    decls = [dvar("x", "float", (1, 3), (1, 3)), dvar("y", "int", (1, 3)), dvar("z", "float+"),
             dvar("b", "boolean"), {"type": "parameter_inline", "name": "p", "value": 2.5}]
    inner = forall([I3, J3], members, where)
    constraints = [forall([over("n", rng(num(2), num(3)))], [inner])] if outer else [inner]
    objective = total([I3, over("j", rng(name("i"), num(3)))],
                      binop("+", binop("*", binop("-", name("i"), num(0.5)), X("i", "j")), binop("/", Y("j"), num(7))))
    return {"declarations": decls, "objective": {"type": "minimize", "expression": objective},
            "constraints": constraints}


def test_members_taken_and_left_give_the_same_program():
    counts, program = same_both_ways(model(TAKEN + BOUNDS + ENCLOSED + LEFT, outer=True))
    assert isinstance(program, str)
    assert counts["rows"] == 2 * 9 * (len(TAKEN) + len(BOUNDS) + len(ENCLOSED)) and counts["terms"] >= 6 - 1


def test_a_filter_and_an_enclosing_forall():
    where = binop("!=", name("i"), name("j"), sem_type="boolean")
    counts, _ = same_both_ways(model(TAKEN + ENCLOSED, where=where, outer=True))
    assert counts["rows"] == 2 * 6 * (len(TAKEN) + len(ENCLOSED))


@pytest.mark.parametrize("member", [
    con("<=", binop("*", X("i", "j"), Y("i")), num(1)),          # two variable factors
    con("<=", binop("/", X("i", "j"), binop("-", name("i"), name("i"))), num(1)),  # a zero divisor
    con("<=", binop("+", X("i", "j"), Y("j")), at("y", ix("z"))),  # an index that names no loop
])
def test_errors_of_the_handler_are_met_the_same_way(member):
    _, outcome = same_both_ways(model([member]))
    assert isinstance(outcome, tuple)


def test_an_index_outside_the_declared_range_is_the_handlers_business():
    # y has no element 4: for that combination the handler answers (here
    # with its domain error), after the rows of the earlier ones.
    ast = model([])
    ast["constraints"] = [forall([I3, over("k", rng(num(1), num(4)))],
                                 [con("<=", binop("+", X("i", 1), at("y", ix("k"))), num(1))])]
    _, outcome = same_both_ways(ast)
    assert outcome[0] == "SemanticError" and "out of declared domain" in outcome[1]


def swap_columns(gen):
    vi = gen.var_indices
    vi["x_1_2"], vi["x_2_1"] = vi["x_2_1"], vi["x_1_2"]


@pytest.mark.parametrize("change", ["swap", "delete and restore", "rebind"])
def test_a_registry_changed_after_the_variables_is_followed(change):
    # Changed between the variables and the constraints: the column index
    # noted with the variables no longer answers.
    def prepare(gen):
        original = gen._build_objective

        def then_change():
            original()
            if change == "swap":
                swap_columns(gen)
            elif change == "delete and restore":
                gen.var_indices["x_1_1"] = gen.var_indices.pop("x_1_1")
            else:  # a new registry of the same content
                gen.var_indices = dict(gen.var_indices)

        gen._build_objective = then_change

    scalar_only = con(">=", binop("+", name("z"), name("i")), name("j"))
    counts, program = same_both_ways(model([scalar_only] + TAKEN), prepare=prepare)
    # The index noted with the variables no longer answers; a member without
    # indexed variables still has its plan.
    assert isinstance(program, str) and counts["rows"] == 9


class SwapOnCompare(str):
    """String data that, compared in a forall's filter, swaps two columns of
    the registry (once): the plans are made before, the change comes in the
    middle of the expansion."""

    gen = None

    def __eq__(self, other):
        if self.gen is not None and other == "b":
            swap_columns(self.gen)
            self.gen = None
        return False

    def __ne__(self, other):
        return not self == other

    __hash__ = str.__hash__


def test_a_registry_changed_during_the_expansion_is_followed():
    w = SwapOnCompare("w")

    def prepare(gen):  # armed once the constraint build begins (with debug lines on, bound tightening compares too)
        original = gen._build_constraints

        def armed():
            w.gen = gen
            original()

        gen._build_constraints = armed

    ast = model([])
    ast["declarations"] += [{"type": "parameter_external", "name": "w"}, {"type": "set_declaration", "name": "S"}]
    ast["constraints"] = [forall([I3, J3, over("s", "S")], TAKEN[:2], binop("!=", name("s"), name("w"), sem_type="boolean"))]
    counts, program = same_both_ways(ast, {"w": w, "S": ["a", "b"]}, prepare=prepare)
    assert isinstance(program, str) and 0 < counts["rows"] < 2 * 2 * 9


def random_side(rnd, depth=0):
    leaves = [lambda: num(rnd.choice([0, 1, 2, -3, 0.5, -0.0, 1e-13, 2.5])), lambda: name(rnd.choice("ij")),
              lambda: X(rnd.choice("ij"), rnd.choice(["i", "j", 1, 3])), lambda: Y(rnd.choice(["i", "j", 2])),
              lambda: name("z")]
    if depth > 2 or rnd.random() < 0.3:
        return rnd.choice(leaves)()
    kind = rnd.random()
    if kind < 0.15:
        return neg(random_side(rnd, depth + 1))
    if kind < 0.25:
        return paren(random_side(rnd, depth + 1))
    op = rnd.choice("+-+-*/")
    left, right = random_side(rnd, depth + 1), random_side(rnd, depth + 1)
    if op == "*" and rnd.random() < 0.8:
        left = num(rnd.choice([2, -1.5, 0.1]))
    if op == "/":
        right = num(rnd.choice([3, -0.25, 7]))
    return binop(op, left, right)


@pytest.mark.parametrize("seed", range(12))
def test_random_linear_models_either_road(seed):
    rnd = random.Random(seed)
    members = [con(rnd.choice(["<=", ">=", "=="]), random_side(rnd), random_side(rnd)) for _ in range(6)]
    where = binop("<=", name("i"), name("j"), sem_type="boolean") if seed % 3 == 0 else None
    same_both_ways(model(members, where=where, outer=seed % 2 == 1))


def test_plans_of_a_model_cover_every_row_and_term():
    counts, program = same_both_ways(model(TAKEN))
    assert counts == {"rows": 9 * len(TAKEN), "terms": 6 - 1, "bounds": 0, "sums": 0, "joins": 0}
    ns = {"results_container": {}}
    pytest.importorskip("scipy")
    exec(compile(program, "<program>", "exec"), ns)
    assert ns["results_container"]["scipy_output"]["status"] in {"OPTIMAL", "INFEASIBLE", "UNBOUNDED"}


def test_the_column_index_of_a_declaration_is_noted_only_for_a_complete_registration():
    gen = SciPyCSCCodeGenerator({"declarations": [dvar("x", "float", (1, 2), (3, 4))]}, {},
                                logging.getLogger("test.plans"))
    gen._build_variables()
    registry, decls = gen._range_column_index.snapshot()
    assert registry is gen.var_indices and decls == {"x": (0, (1, 3), (2, 2))}
    dup = SciPyCSCCodeGenerator({"declarations": [dvar("x_1", "float"), dvar("x", "float", (1, 2))]}, {},
                                logging.getLogger("test.plans"))
    with pytest.raises(SemanticError):
        dup._build_variables()
    assert not hasattr(dup, "_range_column_index")


def test_the_basic_model_solves_to_its_optimum():
    pytest.importorskip("scipy")
    n = 6
    ns = {"results_container": {}}
    exec(compile(SciPyCSCCodeGenerator(basic(n), {}, logging.getLogger("t")).generate_code(), "<p>", "exec"), ns)
    out = ns["results_container"]["scipy_output"]
    assert out["status"] == "OPTIMAL" and math.isclose(out["objective_value"], n * n * (n - 1), abs_tol=1e-6)


OBJECTIVES = [
    total([I3, J3], X("i", "j"), where=binop("<", name("i"), name("j"), sem_type="boolean")),
    binop("-", total([I3], binop("*", name("i"), Y("i"))), total([J3], binop("/", X(1, "j"), num(3)))),
    binop("+", total([I3, over("j", rng(name("i"), num(3)))], binop("-", X("j", "i"), name("j"))), name("z")),
    binop("-", num(4), total([I3], neg(paren(binop("+", Y("i"), binop("*", num(-0.0), name("z"))))))),
    total([over("i", rng(num(1), num(4)))], Y("i")),  # y has no element 4: the evaluator's error
]


@pytest.mark.parametrize("objective", OBJECTIVES)
@pytest.mark.parametrize("sense", ["minimize", "maximize"])
def test_objective_sums_either_road(objective, sense):
    ast = model(TAKEN[:1])
    ast["objective"] = {"type": sense, "expression": objective}
    same_both_ways(ast)


# The iterators lose their last entry after the plans are made and before
# the walk begins (a name compared, or written into the comment line): the
# plans read a loop the combinations have no value for.
SHRINKING_ITERATORS = """
import logging, sys
from tanvex.sparseforge import SciPyCSCCodeGenerator
num = lambda v: {"type": "number", "value": v}
name = lambda v: {"type": "name", "value": v}
span = lambda a, b: {"type": "range_specifier", "start": a, "end": b}
term = {"type": "binop", "op": "+", "left": name("z"), "right": {"type": "binop", "op": "*", "left": name("j"), "right": num(2)}}
class Shrinks(str):
    def shrink(self):
        del ITS[1:]
        return False
    def __eq__(self, other):
        return self.shrink()
    def __str__(self):
        self.shrink()
        return "2"
    __hash__ = str.__hash__
z = {"type": "dvar", "name": "z", "var_type": "float"}
if sys.argv[1] == "forall":
    ITS = [{"iterator": "i", "range": span(num(1), num(2))}, {"iterator": "j", "range": span(num(1), num(2))}]
    objective = name("z")
    members = [{"type": "constraint", "op": "<=", "left": term, "right": num(1e300)},
               {"type": "constraint", "op": "<=", "left": name(Shrinks("w")), "right": term}]
    constraints = [{"type": "forall_constraint", "iterators": ITS, "constraints": members}]
else:
    ITS = [{"iterator": "i", "range": span(num(1), num(2))}, {"iterator": "j", "range": span(num(1), name(Shrinks("n")))}]
    first = {"type": "sum", "iterators": [{"iterator": "k", "range": span(num(1), num(1))}], "expression": name("z")}
    objective = {"type": "binop", "op": "+", "left": first, "right": {"type": "sum", "iterators": ITS, "expression": term}}
    constraints = []
ast = {"declarations": [z], "objective": {"type": "minimize", "expression": objective}, "constraints": constraints}
try:
    SciPyCSCCodeGenerator(ast, {}, logging.getLogger("test.plans")).generate_code()
    print("generated", len(ITS))
except Exception as e:
    print(type(e).__name__, len(ITS))
"""


@pytest.mark.parametrize("where", ["forall", "objective"])
def test_iterators_shrinking_before_the_walk_are_no_crash(where):
    out = run_python(SHRINKING_ITERATORS, where).split()
    # An answer (the handler's error for the name it cannot read), no crash.
    assert out[1] == "1" and out[0] in {"generated", "SemanticError", "TypeError"}


def solved(program):
    pytest.importorskip("scipy")
    ns = {"results_container": {}}
    exec(compile(program, "<program>", "exec"), ns)
    return ns["results_container"]["scipy_output"]


def offset_model(sense, extra_dim=False):
    """x over -2..1 x 0..n (n from the data), y over -1..n-2, each bounded
    below by forall members the plans take (filters, zero, negative and
    repeated coefficients, divisions); the objective sums with weights of
    either sign."""
    D = lambda a, b: {"type": "range_index", "start": a, "end": b}  # noqa: E731
    xd = [D(num(-2), num(1)), D(num(0), name("n"))]
    decls = [{"type": "parameter_external", "name": "n"},
             {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": xd},
             {"type": "dvar_indexed", "name": "y", "var_type": "float",
              "dimensions": [D(num(-1), binop("-", name("n"), num(2)))]}]
    if extra_dim:  # w over a set of ints and a range: no column index, the handler's road
        decls += [{"type": "set_declaration", "name": "S"},
                  {"type": "dvar_indexed", "name": "w", "var_type": "float+",
                   "dimensions": [{"type": "named_set_dimension", "name": "S"}, D(num(1), num(2))]}]
    I, J, K = over("i", rng(num(-2), num(1))), over("j", rng(num(0), name("n"))), over("k", rng(num(-1), num(1)))
    xij = at("x", ix("i"), ix("j"))
    bound = binop("+", binop("*", name("i"), name("j")), num(2))
    members = [
        con(">=", binop("-", xij, binop("*", num(0), at("y", nli(0)))), bound),
        con("<=", binop("/", neg(xij), num(0.5)), neg(paren(binop("*", num(2), bound)))),
        con(">=", binop("+", xij, xij), binop("*", bound, num(2))),
    ]
    if extra_dim:
        members.append(con(">=", binop("+", at("w", nli(4), nli(2)), xij), num(1)))
    where = binop("!=", binop("+", name("i"), name("j")), num(0), sem_type="boolean")
    constraints = [forall([I, J], members, where),
                   forall([K], [con("==", binop("*", num(2), at("y", ix("k"))), binop("-", name("k"), num(1)))])]
    sign = num(1 if sense == "minimize" else -1)  # maximize the negated objective
    weight = binop("*", sign, binop("+", name("j"), num(1)))
    objective = binop("+", total([I, J], binop("*", weight, xij)),
                      total([K], binop("*", neg(binop("*", sign, name("k"))), at("y", ix("k")))))
    return ({"declarations": decls, "objective": {"type": sense, "expression": objective}, "constraints": constraints},
            {"n": 3, "S": [-1, 4]})


@pytest.mark.parametrize("extra_dim", [False, True])
@pytest.mark.parametrize("sense", ["minimize", "maximize"])
def test_offset_ranges_solve_to_the_known_optimum(sense, extra_dim):
    ast, data = offset_model(sense, extra_dim)
    counts, program = same_both_ways(ast, data)
    assert counts["rows"] > 0 and counts["terms"] > 0
    known = sum((j + 1) * max(0, i * j + 2) for i in range(-2, 2) for j in range(0, 4) if i + j != 0)
    known += sum(-k * (k - 1) / 2 for k in range(-1, 2))
    out = solved(program)
    assert out["status"] == "OPTIMAL"
    assert math.isclose(out["objective_value"], known if sense == "minimize" else -known, abs_tol=1e-7)
