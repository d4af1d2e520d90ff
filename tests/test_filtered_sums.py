"""Sums over a set of tuples filtered by a field: the index of the set by
that field gives the same program as the walk that evaluates the filter for
every element (forced here by replacing a method on the way), and it
follows changes of the set.  A constraint side that is such a sum of a
variable over the set's elements is read by the elements' positions among
the variable's columns: the same program again, and the general road
wherever the columns no longer follow the elements."""

import copy
import logging
import math

import pytest

from golden_models import filtered_sums
from opl_nodes import at, binop, cmp, con, ix, name, num, total
import tanvex.sparseforge as sf
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator


def field(base, f):
    return {"type": "field_access", "base": base, "field": f}


def program(ast, data, walk, before_objective=None):
    gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), logging.getLogger("test.filtered"))
    if walk:  # a replaced method on the way: the index stands aside
        built = gen._iterate_iterators_dynamic
        gen._iterate_iterators_dynamic = lambda *args: built(*args)
    if before_objective:  # runs once the columns are registered
        objective = gen._build_objective
        gen._build_objective = lambda: (before_objective(gen), objective())[1]
    try:
        return gen.generate_code()
    except Exception as e:
        return f"{type(e).__name__}: {e}"


def positioned_sums(ast, data, before_objective=None):
    """The program either way, and how many sides the positions read."""
    sf._plan_counts()
    fast = program(ast, data, walk=False, before_objective=before_objective)
    sums = sf._plan_counts()["sums"]
    assert fast == program(ast, data, walk=True, before_objective=before_objective)
    return sums


# Field values the comparison treats in its own way: ints against floats,
# NaN, an int too large for a float, bools, text equal to the field
# access's own text, elements of two lengths.
ARC_VALUES = [
    [(1, 2, 1.0), (1.0, 3, 2.5), (2, 3, math.nan), (3, 1, 4.0)],
    [(1, 2, 1.0), (2, 3, 2.0), (10**400, 1, 1.0)],
    [("a", 2, 1.0), ("a['src']", 3, 1.0), ("b", 1, 2.0)],
    [(1, 2, 1.0), (2, 3), (3, 1, 4.0)],
    [(True, 2, 1.0), (2, 3, 2.0), (1, 1, 0.5)],
    [],
]


@pytest.mark.parametrize("arcs", ARC_VALUES)
@pytest.mark.parametrize("nodes", [[1, 2, 3], [1.0, 2, "a", "a['src']", True]])
def test_index_and_walk_give_the_same_program(arcs, nodes):
    ast, data = filtered_sums()
    data = {**data, "Arcs": arcs, "Nodes": nodes}
    assert program(ast, data, walk=False) == program(ast, data, walk=True)


def test_the_golden_filtered_sums_read_the_index():
    ast, data = filtered_sums()
    gen = SciPyCSCCodeGenerator(ast, data, logging.getLogger("test.filtered"))
    gen.generate_code()
    assert list(gen._sum_filter_index.snapshot()) == ["Arcs"]
    # The sides `sum(a in Arcs: a.f == v) f[a]` (v a loop value or a number)
    # read by positions: 3 + 3 + 3 + 1 from the foralls and the single row.
    assert positioned_sums(*filtered_sums()) == 10


def swap_columns(first, second):
    def swap(gen):
        vi = gen.var_indices
        vi[first], vi[second] = vi[second], vi[first]
    return swap


def test_sides_read_by_position_follow_the_registry_and_the_set():
    ast, data = filtered_sums()
    # Two columns of f exchanged after their registration: the registry
    # tells the columns, the positions no longer do.
    swapped = swap_columns("f[(1, 2, 1.0)]", "f[(2, 3, 1.0)]")
    assert positioned_sums(ast, data, before_objective=swapped) == 0
    assert program(ast, data, False, swapped) != program(ast, data, False)
    # A new column added under another name changes nothing that is noted.
    assert positioned_sums(ast, data, before_objective=lambda g: g.var_indices.setdefault("g", 99)) == 10
    # A sum over another set of the same tuples in another order: its
    # elements are not f's columns in order.
    back = copy.deepcopy(ast)
    back["declarations"].insert(3, {"type": "set_of_tuples", "name": "Back", "tuple_type": "Arc"})
    back["constraints"] = [{"type": "forall_constraint", "iterators": [{"iterator": "s", "range": {
        "type": "named_set", "name": "Nodes"}}], "constraint": con("<=", total(
            [{"iterator": "a", "range": {"type": "named_set", "name": "Back"}}], at("f", ix("a")),
            cmp("==", field(name("a"), "src"), name("s"))), num(2))}]
    back_data = {**data, "Back": list(reversed(data["Arcs"]))}
    assert positioned_sums(back, back_data) == 0
    assert positioned_sums(back, {**back_data, "Back": list(data["Arcs"])}) == 3
    # Flow in minus flow out, the arcs (1, 1) and (1.0, 1) in both sums.
    arcs = {"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}
    flows = [total([arcs], at("f", ix("a")), cmp("==", field(name("a"), f), name("s"))) for f in ("dst", "src")]
    conservation = copy.deepcopy(ast)
    conservation["constraints"] = [{"type": "forall_constraint", "iterators": [{"iterator": "s", "range": {
        "type": "named_set", "name": "Nodes"}}], "constraint": con("==", binop("-", *flows), num(0))}]
    loops = {**data, "Arcs": data["Arcs"] + [(1, 1, 2.0)]}
    assert positioned_sums(conservation, loops) == 2 * 3


def test_the_index_follows_changes_of_the_set():
    ast, data = filtered_sums()
    gen = SciPyCSCCodeGenerator(ast, data, logging.getLogger("test.filtered"))
    gen.generate_code()
    arcs = {"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}
    node = total([arcs], at("f", ix("a")), cmp("==", field(name("a"), "src"), num(2)))
    side = lambda: {k: v for k, v in gen._accumulate_sum_to_dict(node, {}, 1)[0].items()}
    assert side() == {"f[(2, 3, 1.0)]": 1.0, "f[(2, 1, 1.5)]": 1.0}
    gen.data_dict["Arcs"][0] = (2, 2, 1.0)          # an element replaced in place: it has no column
    with pytest.raises(SemanticError, match=r"^Not found: tuple-indexed variable or parameter 'f\[\(2, 2, 1.0\)\]'$"):
        side()
    gen.data_dict["Arcs"][0] = (1, 2, 1.0)
    assert side() == {"f[(2, 3, 1.0)]": 1.0, "f[(2, 1, 1.5)]": 1.0}
    gen.data_dict["Arcs"] = [(2, 3, 1.0)]            # another list
    assert side() == {"f[(2, 3, 1.0)]": 1.0}


def test_a_transport_over_arcs_solves_to_the_direct_optimum():
    from golden_models import benchmark
    bench = benchmark("bench_transport")
    data = bench.transport_data(12)
    text = SciPyCSCCodeGenerator(bench.transport_model(), data, logging.getLogger("test.filtered")).generate_code()
    ns = {}
    import contextlib
    import io
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    out = ns["results_container"]["scipy_output"]
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(bench.direct_optimum(data))


def objective_program(ast, data, debug, before_objective=None):
    """(program or error, c, offset); with debug lines on, no native reading
    takes part."""
    lg = logging.getLogger("tanvex.sparseforge")
    level, propagate, drop = lg.level, lg.propagate, logging.NullHandler()
    if debug:
        lg.addHandler(drop)
        lg.propagate = False
        lg.setLevel(logging.DEBUG)
    try:
        gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), logging.getLogger("test.filtered"))
        if before_objective:
            objective = gen._build_objective
            gen._build_objective = lambda: (before_objective(gen), objective())[1]
        try:
            out = gen.generate_code()
        except Exception as e:
            out = f"{type(e).__name__}: {e}"
        return repr((out, getattr(gen, "c", None), getattr(gen, "obj_const_offset", None)))
    finally:
        if debug:
            lg.setLevel(level)
            lg.removeHandler(drop)
            lg.propagate = propagate


def arcs_objective(term, costs):
    ast, data = filtered_sums()
    ast["declarations"].append({"type": "parameter_external_indexed", "name": "c",
                                "dimensions": [{"type": "named_set_dimension", "name": "Arcs"}]})
    ast["objective"] = {"type": "maximize", "expression": total(
        [{"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}], term)}
    ast["constraints"] = ast["constraints"][:2]
    return ast, {**data, "c": dict(zip(data["Arcs"], costs))}


FA, GA, CA = at("f", ix("a")), at("g", ix("a")), at("c", ix("a"))
COSTS = [3, 2.5, -1, True, 0.0, -0.0, 7]


@pytest.mark.parametrize("term,costs,positioned", [
    (FA, COSTS, 6),                                                       # the first term makes the evaluator
    ({"type": "binop", "op": "*", "left": CA, "right": FA}, COSTS, 6),
    ({"type": "binop", "op": "*", "left": FA, "right": CA}, COSTS, 6),
    ({"type": "binop", "op": "*", "left": CA, "right": FA}, [1, math.inf, math.nan, 2, 10**400, 4, 5], 3),  # ends at the int too large
    ({"type": "binop", "op": "*", "left": CA, "right": FA}, COSTS[:5], 4),  # two arcs without a cost
    ({"type": "binop", "op": "*", "left": FA, "right": FA}, COSTS, 0),
    ({"type": "binop", "op": "+", "left": CA, "right": FA}, COSTS, 0),
])
def test_objective_terms_read_by_position_equal_the_general_road(term, costs, positioned):
    ast, data = arcs_objective(term, costs)
    sf._plan_counts()
    fast = objective_program(ast, data, debug=False)
    assert sf._plan_counts()["terms"] == positioned
    assert fast == objective_program(ast, data, debug=True)


class Cost(float):
    pass


def test_objective_terms_by_position_follow_the_registry_and_the_set():
    term = {"type": "binop", "op": "*", "left": CA, "right": FA}
    ast, data = arcs_objective(term, COSTS)
    cases = [
        (swap_columns("f[(1, 2, 1.0)]", "f[(2, 3, 1.0)]"), 0),  # no longer f's columns in order
        (lambda g: g.data_dict["Arcs"].reverse(), 0),            # the set's elements moved
        # The third arc's c[...] is a column, the fifth arc's cost is text:
        # read by position up to there, then the general road's error.
        (lambda g: g.var_indices.setdefault("c[(2, 3, 1.0)]", 0), 1),
        (lambda g: g.data_dict["c"].__setitem__((2, 1, 1.5), "x"), 3),
        # A cost of a float subclass takes the general road without an error;
        # the terms after it are read as before too.
        (lambda g: g.data_dict["c"].__setitem__((3, 1, 4.0), Cost(2.0)), 2),
    ]
    for before, positioned in cases:
        sf._plan_counts()
        fast = objective_program(ast, data, False, before)
        assert sf._plan_counts()["terms"] == positioned
        assert fast == objective_program(ast, data, True, before)


def random_arcs_model(rnd):
    pool = [1, 2, 3, 1.0, 2.5, "a", True, -0.0, 0.0]
    # (Arcs equal under == but written differently are distinct columns, or
    # refused as one name twice: either way both roads agree.)
    arcs = list(dict.fromkeys(
        (rnd.choice(pool), rnd.choice(pool), rnd.choice([1.0, 0.5, 2])) for _ in range(rnd.randint(0, 14))))
    nodes = rnd.sample(pool, rnd.randint(1, 4))
    arcs_it = {"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}
    s_it = {"iterator": "s", "range": {"type": "named_set", "name": "Nodes"}}
    constraints = []
    for _ in range(rnd.randint(1, 4)):
        in_forall = rnd.random() < 0.7
        number = num(rnd.choice([1, 2.5, 3]))
        other = name("s") if in_forall and rnd.random() < 0.7 else number
        def one_sum():
            f = field(name("a"), rnd.choice(["src", "dst"]))
            return total([arcs_it], rnd.choice([FA, GA]), cmp("==", f, other) if rnd.random() < 0.5
                         else cmp("==", other, f))
        # One sum, or two added or subtracted (flow in minus flow out).
        side = one_sum() if rnd.random() < 0.6 else binop(rnd.choice(["+", "-"]), one_sum(), one_sum())
        rhs = rnd.choice([num(rnd.randint(0, 5)), name("s"), at("cap", ix("s"))]) if in_forall else num(2)
        op = rnd.choice(["<=", ">=", "=="])
        node = con(op, side, rhs) if rnd.random() < 0.6 else con(op, rhs, side)
        constraints.append({"type": "forall_constraint", "iterators": [s_it], "constraint": node} if in_forall else node)
    costs = [rnd.choice([1, 2.5, -3, True, 0.0, math.inf]) for _ in arcs]
    term = rnd.choice([FA, {"type": "binop", "op": "*", "left": CA, "right": FA},
                       {"type": "binop", "op": "*", "left": FA, "right": CA}])
    ast, _ = filtered_sums()
    ast["declarations"] += [
        {"type": "dvar_indexed", "name": "g", "var_type": "float",
         "dimensions": [{"type": "named_set_dimension", "name": "Arcs"}]},
        {"type": "parameter_external_indexed", "name": "c",
         "dimensions": [{"type": "named_set_dimension", "name": "Arcs"}]},
        {"type": "parameter_external_indexed", "name": "cap",
         "dimensions": [{"type": "named_set_dimension", "name": "Nodes"}]}]
    ast["objective"] = {"type": rnd.choice(["minimize", "maximize"]), "expression": total([arcs_it], term)}
    ast["constraints"] = constraints
    data = {"Nodes": nodes, "Arcs": arcs, "c": dict(zip(arcs, costs)), "cap": [rnd.randint(1, 9) for _ in nodes]}
    return ast, data


def test_random_sums_over_arcs_either_road():
    """Random arcs (ints, floats, bools, texts, signed zeros), filters by
    either field against a loop value or a number, sums on either side of
    any operator, objective terms of each shape: the native and positioned
    readings give what the general road (debug lines on) gives."""
    import random

    taken = {"sums": 0, "terms": 0}
    for seed in range(60):
        ast, data = random_arcs_model(random.Random(seed))
        sf._plan_counts()
        fast = objective_program(ast, data, debug=False)
        counts = sf._plan_counts()
        assert fast == objective_program(ast, data, debug=True), seed
        for k in taken:
            taken[k] += counts[k]
    assert taken["sums"] > 20 and taken["terms"] > 20, taken  # the positions were read


def test_a_left_side_read_natively_takes_the_columns_the_registry_has_once_the_right_side_is_read(monkeypatch):
    """The general road enters the left side's columns after accumulating the
    right side, which can run the module's names: here `defaultdict`, made to
    exchange two columns of f the first time it is called once the
    constraints are under way (the fast road reads the first row's left side
    before that, the general road after)."""
    from collections import defaultdict

    ast, data = filtered_sums()
    nodes = {"iterator": "s", "range": {"type": "named_set", "name": "Nodes"}}
    ast["declarations"].append({"type": "parameter_external_indexed", "name": "cap",
                                "dimensions": [{"type": "named_set_dimension", "name": "Nodes"}]})
    ast["constraints"] = [{"type": "forall_constraint", "iterators": [nodes], "constraint": con(
        "<=", total([{"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}], FA,
                    cmp("==", field(name("a"), "src"), name("s"))), at("cap", ix("s")))}]
    data = {**data, "cap": [4, 5, 6]}
    building, exchanged = [], []

    def exchanging(factory):
        for g in building:
            vi = g.var_indices
            if not exchanged:
                vi["f[(1, 2, 1.0)]"], vi["f[(2, 3, 1.0)]"] = vi["f[(2, 3, 1.0)]"], vi["f[(1, 2, 1.0)]"]
                exchanged.append(g)
        return defaultdict(factory)

    monkeypatch.setattr(sf, "defaultdict", exchanging)

    def program_of(debug):
        building.clear()
        exchanged.clear()

        def constraints_under_way(gen):
            build = gen._build_constraints
            gen._build_constraints = lambda: (building.append(gen), build())[1]
        return objective_program(ast, data, debug, before_objective=constraints_under_way), len(exchanged)

    sf._plan_counts()
    fast = program_of(debug=False)
    assert sf._plan_counts()["sums"] >= 1
    assert fast == program_of(debug=True) and fast[1] == 1 and "A_ub" in fast[0]


def test_the_walk_finds_the_tuple_type_once_per_sum():
    """With the data in a dict subclass the index stands aside and every sum
    is walked, its filter evaluated for each element; the tuple type of the
    loop variable (searched for in the whole model, the objective first) is
    still searched for once per sum: here each search reads the values of
    the objective's sum node, a dict subclass that counts those reads."""
    from collections import defaultdict

    class Counted(dict):
        reads = 0

        def values(self):
            Counted.reads += 1
            return super().values()

    ast, data = filtered_sums()
    data["Arcs"] = [(i % 5 + 1, (3 * i) % 5 + 1, float(i)) for i in range(40)]
    data["Nodes"] = [1, 2, 3, 4, 5]
    ast["objective"]["expression"] = Counted(ast["objective"]["expression"])
    programs, reads = [], []
    for dict_type in (dict, lambda d: defaultdict(list, d)):
        gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), data, logging.getLogger("test.filtered"))
        gen.data_dict = dict_type(gen.data_dict)
        Counted.reads = 0
        programs.append(gen.generate_code())
        reads.append(Counted.reads)
    assert programs[0] == programs[1]
    # One search for each sum the constraints walk (five foralls over five
    # nodes, two single sums) and one for the objective's: 28 at most,
    # against one for every element the sums walk (at least 200) before.
    assert reads[1] <= 28, reads
