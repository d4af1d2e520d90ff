"""Rows bounding one variable (a variable against a number either way round,
against a loop value, scaled) in foralls are tightened into the column
bounds, recorded for the big-M estimates and written from plans: the
program text and the generator's state (bounds, collected bounds and the
rest) are those of the general road (debug lines on), also where names of
the bracket form stand in the registry or the data, where the registry or
the data change during the walk, and for members no plan reads."""

import pytest

from golden_models import MODELS, benchmark
from isolated import run_python
from opl_nodes import at, binop, con, ix, name, nli, num, over, rng, total
from test_bulk_plans import same_both_ways


@pytest.mark.parametrize("stem", ["bound_shapes", "bound_data", "bound_rows", "implications", "example_diet"])
def test_golden_models_either_road(stem):
    counts, program = same_both_ways(*MODELS[stem]())
    assert isinstance(program, str)
    if stem.startswith("bound_"):
        assert counts["rows"] > 0 and counts["bounds"] > 0


def test_the_benchmark_shape_comes_from_plans():
    n = 300  # past the lookups after which the names of the registry are read at once
    counts, _ = same_both_ways(benchmark("bench_bound_rows").bound_rows_model(n), {})
    # Four rows and a term per i; three bounds per i tightened (the first
    # combination makes the evaluator, on the general road).
    assert counts == {"rows": 4 * n, "terms": n, "bounds": 3 * (n - 1), "sums": 0, "joins": 0}


N = 150


def bracket_model(extra_members=(), where=None):
    """x[1..N] bounded every way, beside a scalar column and a data entry
    named like elements of x in the bracket form (the name the handler and
    the tightening give x[7] and x[9]) and a variable over tuples."""
    decls = [{"type": "dvar_indexed", "name": "x", "var_type": "float",
              "dimensions": [{"type": "range_index", "start": num(1), "end": num(N)}]},
             {"type": "dvar", "name": "x[(7,)]", "var_type": "float"},
             {"type": "tuple_type", "name": "P", "fields": [{"name": "a"}]},
             {"type": "set_of_tuples", "name": "Ps", "tuple_type": "P"},
             {"type": "dvar_indexed", "name": "f", "var_type": "float+",
              "dimensions": [{"type": "named_set_dimension", "name": "Ps"}]},
             {"type": "set_declaration", "name": "S"}, {"type": "parameter_external", "name": "w"}]
    xi = at("x", ix("i"))
    loops = [over("i", rng(num(1), num(N))), over("s", "S")]
    members = [con(">=", xi, num(0)), con("<=", num(-1), xi), con("<=", xi, binop("+", name("i"), num(5))),
               con(">=", num(50), xi), con(">=", binop("*", num(2), xi), num(-8)), *extra_members]
    forall = {"type": "forall_constraint", "iterators": loops, "constraints": members}
    if where is not None:
        forall["index_constraint"] = where
    ast = {"declarations": decls, "constraints": [forall],
           "objective": {"type": "maximize", "expression": total(loops[:1], xi)}}
    return ast, {"x[(9,)]": 1, "Ps": [(1,), (2,)], "S": ["a"], "w": "b"}


def test_bracket_names_in_the_registry_and_the_data():
    counts, program = same_both_ways(*bracket_model())
    assert isinstance(program, str) and counts["rows"] > 0 and counts["bounds"] > 0


class ChangesOnCompare(str):
    """A data value that, compared in a forall's filter at the `at`-th
    comparison, changes the generator's registry or data: a key of the
    bracket form added, a key removed and put back, a data entry added."""

    gen, at, change, seen = None, 0, None, 0

    def __eq__(self, other):
        if self.gen is not None:
            ChangesOnCompare.seen += 1
            if ChangesOnCompare.seen == self.at:
                self.change(self.gen)
        return False

    def __ne__(self, other):
        return not self == other

    __hash__ = str.__hash__


CHANGES = {
    "bracket key added": lambda gen: gen.var_indices.__setitem__("x[(120,)]", gen.var_indices["x[(7,)]"]),
    "key removed and put back": lambda gen: gen.var_indices.__setitem__("x_3", gen.var_indices.pop("x_3")),
    "data entry added": lambda gen: gen.data_dict.__setitem__("x[(130,)]", 2),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("phase", ["_tighten_bounds_from_constraints", "_build_constraints"])
def test_changes_during_the_walk_are_followed(change, phase):
    w = ChangesOnCompare("w")
    w.change, w.at = CHANGES[change], 100

    def prepare(gen):  # armed when the phase begins, so that both roads change at the same step
        original = getattr(gen, phase)

        def armed(*args):
            w.gen, ChangesOnCompare.seen = gen, 0
            try:
                return original(*args)
            finally:
                w.gen = None

        setattr(gen, phase, armed)

    ast, data = bracket_model(where=binop("!=", name("s"), name("w"), sem_type="boolean"))
    data["w"] = w
    counts, program = same_both_ways(ast, data, prepare=prepare)
    # (A key removed before the constraints voids the note of x's columns:
    # then no row comes from a plan.)
    assert isinstance(program, str) and counts["bounds"] > 0


# Members of a bound's shape that no plan may read, each with its reason: the
# general road answers for them, with its errors, and nothing crashes.
ODD_MEMBERS = """
import sys
sys.path.insert(0, {tests!r})
from opl_nodes import at, binop, con, ix, name, nli, num, over, rng, total
from test_bulk_plans import run
x = lambda *d: at("x", *d)
members = [
    {{"type": "constraint", "op": ">=", "left": x(ix("i"))}},                # no right side
    {{"type": "constraint", "op": ">=", "right": num(0)}},                   # no left side
    con(">=", x(ix("i")), {{"type": "number", "value": "3"}}),              # a number that is text
    con(">=", x(ix("i")), num(10 ** 400)),                                  # a number no float holds
    con(">=", x(ix("i")), num(True)),                                       # a bool
    con("<=", x(nli(2.0)), num(4)),                                         # an index written as a float
    con("<=", x(nli(99)), num(4)),                                          # an index outside the range
    con("<=", x(ix("q")), num(4)),                                          # an index that names nothing
    con("<=", {{"type": "indexed_name", "name": "x", "dimensions": "i"}}, num(4)),  # dimensions no list
    con("<=", x(ix("i"), ix("i")), num(4)),                                 # one index too many
    con("<", x(ix("i")), num(4)),                                           # a strict comparison
    con("==", x(ix("i")), num(4)),                                          # an equality
    con("<=", name("x"), num(4)),                                           # the variable's bare name
    con(">=", x(ix("i")), name("y")),                                       # another variable
    con("<=", binop("*", num(0), x(ix("i"))), num(4)),                      # a coefficient of zero
]
decls = [{{"type": "dvar_indexed", "name": "x", "var_type": "float",
           "dimensions": [{{"type": "range_index", "start": num(1), "end": num(3)}}]}},
         {{"type": "dvar", "name": "y", "var_type": "float"}}]
def outcome(ast, data, debug):
    try:
        return run(ast, data, debug=debug)
    except Exception as e:  # what the general road raises, the fast one raises too
        return type(e).__name__, str(e)
for k, member in enumerate(members):
    for domain in (rng(num(1), num(3)), {{"type": "named_set", "name": "F"}}):
        loops = [over("i", domain)]
        ast = {{"declarations": decls + [{{"type": "set_declaration", "name": "F"}}],
               "constraints": [{{"type": "forall_constraint", "iterators": loops,
                                 "constraints": [con(">=", x(ix("i")), num(-1)), member]}}],
               "objective": {{"type": "minimize", "expression": name("y")}}}}
        data = {{"F": [1.0, 2.0, 3.0]}}  # a set of floats: loop values that are no ints
        assert repr(outcome(ast, data, False)) == repr(outcome(ast, data, True)), (k, domain)
print("ok", len(members))
"""


def test_members_no_plan_reads_are_no_crash():
    from pathlib import Path
    out = run_python(ODD_MEMBERS.format(tests=str(Path(__file__).resolve().parent)), timeout=300)
    assert out.split()[0] == "ok"
