"""Foralls whose filter equates a field of an inner loop's tuple with a
value of the loops outside it (`forall(a, b in A: a.dst == b.src && a !=
b)`): the inner loop's elements come from an index of its set, and the
program is the one the walk over every pair gives (forced here by
replacing a method on the way), on random arcs and filters of every form
the index reads and of forms it must leave to the walk."""

import contextlib
import copy
import io
import logging
import math
import random

import pytest

from opl_nodes import AND, at, binop, cmp, con, ix, name, num, total
import tanvex.sparseforge as sf
from tanvex.sparseforge import SciPyCSCCodeGenerator

QUIET = logging.getLogger("test.joins")


def field(base, f, ref=False):
    return {"type": "field_access", "base": ix(base) if ref else name(base), "field": f}


def over(var, domain):
    if isinstance(domain, str):
        return {"iterator": var, "range": {"type": "named_set", "name": domain}}
    lo, hi = domain
    return {"iterator": var, "range": {"type": "range_specifier", "start": num(lo), "end": num(hi)}}


def forall(iterators, constraint, where=None):
    node = {"type": "forall_constraint", "iterators": list(iterators), "constraint": constraint}
    if where is not None:
        node["index_constraint"] = where
    return node


def x(v):
    return at("x", ix(v))


def arcs_model(constraints, sense="maximize"):
    """tuple Arc {src; dst; cap}  {Arc} A;  dvar float+ x[A] in 0..10;
    maximize (or minimize) sum(a in A) x[a]; the constraints given."""
    return {"declarations": [
        {"type": "tuple_type", "name": "Arc", "fields": [{"name": "src"}, {"name": "dst"}, {"name": "cap"}]},
        {"type": "set_of_tuples", "name": "A", "tuple_type": "Arc"},
        {"type": "dvar_indexed", "name": "x", "var_type": "float+",
         "dimensions": [{"type": "named_set_dimension", "name": "A"}]}],
        "objective": {"type": sense, "expression": total([over("a", "A")], x("a"))},
        "constraints": [forall([over("a", "A")], con("<=", x("a"), num(10)))] + list(constraints)}


def program(ast, data, walk):
    gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), QUIET)
    if walk:  # a replaced method on the way: the index stands aside
        built = gen._iterate_iterators_dynamic
        gen._iterate_iterators_dynamic = lambda *args: built(*args)
    try:
        return gen.generate_code()
    except Exception as e:
        return f"{type(e).__name__}: {e}"


def both_roads(ast, data):
    """The program by the index (and how many levels it narrowed), checked
    equal to the walk's."""
    sf._plan_counts()
    fast = program(ast, data, walk=False)
    joins = sf._plan_counts()["joins"]
    assert fast == program(ast, data, walk=True)
    return fast, joins


def solved(text):
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    out = ns["results_container"]["scipy_output"]
    return out["status"], out["objective_value"]


JOIN = cmp("==", field("a", "dst"), field("b", "src"))
DISTINCT = cmp("!=", name("a"), name("b"))
PATH = [(1, 2, 3), (2, 3, 4), (2, 4, 5), (3, 1, 6), (4, 4, 9)]


# (constraints, optimum of maximize sum x[a], x[a] <= 10), worked out by hand
# on PATH: arcs 12, 23, 24, 31, 44.
HAND = {
    # Consecutive distinct arcs: x12 + x23 <= 3, x12 + x24 <= 3, x23 + x31 <= 4,
    # x24 + x44 <= 5, x31 + x12 <= 6 (44 follows itself but is not distinct).
    # x44 is in one row only: x24 + x44 = 5.  The three rows over 12, 23, 31
    # add up to 2 (x12 + x23 + x31) <= 13, met at x12 = 2.5, x23 = 0.5,
    # x31 = 3.5 (x24 = 0): 6.5 + 5 = 11.5.
    "pairs joined": ([forall([over("a", "A"), over("b", "A")], con("<=", binop("+", x("a"), x("b")),
                                                                 field("a", "cap")), AND(JOIN, DISTINCT))], 11.5),
    # The same rows, the join on the right of the `&&`, the inner field
    # first and read through an index position.
    "written the other way": ([forall([over("a", "A"), over("b", "A")],
                                      con("<=", binop("+", x("a"), x("b")), field("a", "cap")),
                                      AND(DISTINCT, cmp("==", field("b", "src", ref=True), field("a", "dst"))))], 11.5),
    # A range outside: forall(i in 1..4, b in A: b.src == i) x[b] <= i:
    # x12 <= 1, x23 <= 2, x24 <= 2, x31 <= 3, x44 <= 4: 12.
    "a range outside": ([forall([over("i", (1, 4)), over("b", "A")], con("<=", x("b"), name("i")),
                                cmp("==", field("b", "src"), name("i")))], 12.0),
}


def test_a_small_join_solves_to_its_optimum_by_hand():
    for case in ("pairs joined", "written the other way", "a range outside"):
        constraints, optimum = HAND[case]
        text, joins = both_roads(arcs_model(constraints), {"A": PATH})
        assert joins > 0, case
        assert solved(text) == ("OPTIMAL", pytest.approx(optimum)), case


def direct_optimum(arcs, rows):
    """maximize sum x, 0 <= x <= 10, each row (coefficients by arc, bound)."""
    import numpy as np
    from scipy.optimize import linprog

    pos = {a: k for k, a in enumerate(arcs)}
    a_ub = np.zeros((len(rows), len(arcs)))
    for r, (coefs, _) in enumerate(rows):
        for arc, c in coefs.items():
            a_ub[r, pos[arc]] += c
    res = linprog(-np.ones(len(arcs)), A_ub=a_ub if rows else None, b_ub=[b for _, b in rows] if rows else None,
                  bounds=[(0, 10)] * len(arcs), method="highs")
    assert res.status == 0
    return -res.fun


@pytest.mark.parametrize("seed", range(4))
def test_joins_three_deep_solve_to_the_direct_optimum(seed):
    rnd = random.Random(seed)
    arcs = sorted({(rnd.randint(1, 5), rnd.randint(1, 5), rnd.randint(1, 9)) for _ in range(14)})
    member = con("<=", binop("+", binop("+", x("a"), x("b")), x("c")), field("a", "cap"))
    where = AND(AND(JOIN, cmp("==", field("b", "dst"), field("c", "src"))), DISTINCT)
    ast = arcs_model([forall([over("a", "A"), over("b", "A"), over("c", "A")], member, where)])
    text, joins = both_roads(ast, {"A": arcs})
    assert joins > 0
    rows = []
    for a in arcs:
        for b in arcs:
            for c in arcs:
                if a[1] == b[0] and b[1] == c[0] and a != b:
                    coefs = {}
                    for arc in (a, b, c):
                        coefs[arc] = coefs.get(arc, 0) + 1
                    rows.append((coefs, a[2]))
    assert solved(text) == ("OPTIMAL", pytest.approx(direct_optimum(arcs, rows)))


# ------------------------------------------------------------ random models

POOL = [1, 2, 3, 1.0, 2.5, "a", "b", True, -0.0, math.nan, "b['src']", "a['dst']", 10**400]


def random_side(rnd, names):
    """A side of a comparison in a filter: a number, a loop name, a field of
    one (by name or by index position), or something no loop binds."""
    pick = rnd.random()
    if pick < 0.15:
        return num(rnd.choice([1, 2, 2.5, 3]))
    if pick < 0.3:
        return name(rnd.choice(names))
    if pick < 0.33:
        return name("nowhere")
    if pick < 0.35:
        return at("p", ix(rnd.choice(names)))
    return field(rnd.choice(names), rnd.choice(["src", "dst", "cap", "cap", "nofield"] if rnd.random() < 0.05
                                                 else ["src", "dst", "cap"]), ref=rnd.random() < 0.3)


def random_filter(rnd, names):
    ops = ["=="] * 5 + ["!=", "!=", "<", "<=", ">", ">="]
    parts = []
    inner = names[-1]
    # Mostly a join of the inner loop with an outer one.
    if rnd.random() < 0.85:
        outer = rnd.choice(names[:-1])
        j = cmp("==", field(inner, rnd.choice(["src", "dst"]), ref=rnd.random() < 0.3),
                field(outer, rnd.choice(["src", "dst"])) if rnd.random() < 0.8 else name(outer))
        parts.append(j if rnd.random() < 0.5 else cmp("==", j["right"], j["left"]))
    for _ in range(rnd.randint(0, 2)):
        if rnd.random() < 0.3:
            parts.append(cmp("!=", name(rnd.choice(names)), name(rnd.choice(names))))
        else:
            parts.append(cmp(rnd.choice(ops), random_side(rnd, names), random_side(rnd, names)))
    if not parts:
        parts.append(cmp("!=", name(names[0]), name(inner)))
    rnd.shuffle(parts)
    node = parts[0]
    for p in parts[1:]:
        node = AND(node, p) if rnd.random() < 0.5 else AND(p, node)
    if rnd.random() < 0.05:
        node = {"type": "or", "left": node, "right": cmp("==", num(1), num(2)), "sem_type": "boolean"}
    return node


def random_join_model(rnd):
    if rnd.random() < 0.6:
        nodes = [1, 2, 3, 4]
        arcs = list(dict.fromkeys((rnd.choice(nodes), rnd.choice(nodes), rnd.randint(1, 9))
                                  for _ in range(rnd.randint(0, 12))))
    else:  # values the comparisons treat in their own ways
        arcs = list(dict.fromkeys((rnd.choice(POOL), rnd.choice(POOL), rnd.choice([1, 2.5, "c", 3]))
                                  for _ in range(rnd.randint(0, 8))))
        if rnd.random() < 0.1 and arcs:
            arcs[0] = arcs[0][:2]  # elements of two lengths
    depth = rnd.choice([2, 2, 2, 3])
    names = ["a", "b", "c"][:depth]
    iterators = [over(v, "A") for v in names]
    if rnd.random() < 0.2:  # a range outside
        iterators[0] = over(names[0], (1, rnd.randint(1, 4)))
    terms = [x(v) for v in names if iterators[names.index(v)]["range"]["type"] == "named_set"]
    side = terms[0]
    for t in terms[1:]:
        side = binop("+", side, t)
    rhs = rnd.choice([num(rnd.randint(1, 9)), field(names[-1], "cap"), name(names[0])])
    if rnd.random() < 0.15:  # a sum inside the member
        side = binop("+", side, total([over("d", "A")], x("d"), cmp("==", field("d", "src"), field(names[-1], "dst"))))
    ast = arcs_model([forall(iterators, con(rnd.choice(["<=", "<=", ">="]), side, rhs), random_filter(rnd, names))],
                     sense=rnd.choice(["maximize", "minimize"]))
    ast["declarations"].append({"type": "parameter_external_indexed", "name": "p",
                                "dimensions": [{"type": "named_set_dimension", "name": "A"}]})
    return ast, {"A": arcs, "p": {a: 1 for a in arcs}}


def test_random_joins_either_road():
    """Random arcs (ints, floats, bools, texts, NaN, an int too large for a
    float, text equal to a field access's own text), filters joining the
    inner loop with an outer one and comparing loop names, fields and
    numbers, ranges outside, three loops deep: the index gives the walk's
    program, error for error."""
    narrowed = 0
    for seed in range(150):
        ast, data = random_join_model(random.Random(seed))
        sf._plan_counts()
        fast = program(ast, data, walk=False)
        narrowed += sf._plan_counts()["joins"]
        assert fast == program(ast, data, walk=True), seed
    assert narrowed > 100  # the index was read


def test_the_pairs_walked_grow_with_the_rows():
    """Twice the arcs on twice the nodes: about twice the time, not four
    times (loose: the walk over every pair takes about 4x)."""
    import time

    ast = arcs_model([forall([over("a", "A"), over("b", "A")], con("<=", binop("+", x("a"), x("b")),
                                                                     field("a", "cap")), AND(JOIN, DISTINCT))])

    def took(n):
        rnd = random.Random(n)
        arcs = sorted({(rnd.randint(1, n // 4), rnd.randint(1, n // 4), rnd.randint(1, 9)) for _ in range(n)})
        best = math.inf
        for _ in range(2):
            t0 = time.perf_counter()
            SciPyCSCCodeGenerator(copy.deepcopy(ast), {"A": arcs}, QUIET).generate_code()
            best = min(best, time.perf_counter() - t0)
        return best

    small, large = took(400), took(1600)
    assert large < 8 * small, (small, large)


def random_ranges_model(rnd):
    """Two or three loops over ranges (and a set of tuples among them), a
    filter of comparisons between loop values, fields and numbers that no
    index narrows: read without the evaluator, combination by combination."""
    arcs = list(dict.fromkeys((rnd.randint(1, 4), rnd.choice([1, 2, 2.5, "a"]), rnd.randint(1, 9))
                              for _ in range(rnd.randint(1, 6))))
    names = ["i", "j", "k"][:rnd.choice([2, 2, 3])]
    iterators = [over(v, (rnd.randint(0, 2), rnd.randint(1, 4))) for v in names]
    if rnd.random() < 0.4:
        iterators[rnd.randrange(len(names))] = over("b", "A")
    loops = [it["iterator"] for it in iterators]
    ranged = [it["iterator"] for it in iterators if it["range"]["type"] == "range_specifier"]

    def side():
        pick = rnd.random()
        if pick < 0.25:
            return num(rnd.choice([0, 1, 2, 2.5, 3]))
        if pick < 0.7 or "b" not in loops:
            return name(rnd.choice(loops))
        return field("b", rnd.choice(["src", "dst", "cap"]))

    parts = [cmp(rnd.choice(["==", "!=", "<", "<=", ">", ">="]), side(), side()) for _ in range(rnd.randint(1, 3))]
    where = parts[0]
    for p in parts[1:]:
        where = AND(where, p)
    terms = [at("y", ix(v)) for v in ranged] + ([x("b")] if "b" in loops else [])
    left = terms[0]
    for t in terms[1:]:
        left = binop("+", left, t)
    ast = arcs_model([forall(iterators, con("<=", left, num(rnd.randint(1, 9))), where)],
                     sense=rnd.choice(["maximize", "minimize"]))
    ast["declarations"].append({"type": "dvar_indexed", "name": "y", "var_type": "float+",
                                "dimensions": [{"type": "range_index", "start": num(0), "end": num(4)}]})
    return ast, {"A": arcs}


def test_random_filters_over_ranges_either_road():
    """Filters over ranges (and tuples) that no index narrows are read
    without the evaluator: the same program as the walk's, error for
    error (a text compared with a number by an ordering, say)."""
    kinds = set()
    for seed in range(150):
        ast, data = random_ranges_model(random.Random(seed))
        fast = program(ast, data, walk=False)
        kinds.add(fast.split(":")[0] if len(fast) < 300 else "program")
        assert fast == program(ast, data, walk=True), seed
    assert "program" in kinds


def test_filtered_pairs_of_ranges_are_cheap():
    """forall(i, j in 1..n: i == j) y[i] + y[j] <= 3: the filter of each of
    the n^2 pairs is read without the evaluator (about 6 us a pair before)."""
    import time

    n = 400
    ast = {"declarations": [{"type": "dvar_indexed", "name": "y", "var_type": "float+",
                             "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]}],
           "objective": {"type": "maximize", "expression": total([over("i", (1, n))], at("y", ix("i")))},
           "constraints": [forall([over("i", (1, n)), over("j", (1, n))],
                                  con("<=", binop("+", at("y", ix("i")), at("y", ix("j"))), num(3)),
                                  cmp("==", name("i"), name("j")))]}
    t0 = time.perf_counter()
    text = SciPyCSCCodeGenerator(copy.deepcopy(ast), {}, QUIET).generate_code()
    took = time.perf_counter() - t0
    assert solved(text) == ("OPTIMAL", pytest.approx(1.5 * n))  # 2 y[i] <= 3
    assert took < n * n * 3e-6, took


@pytest.mark.parametrize("n", [12, 40, 300])
def test_the_join_benchmark_runs_and_checks_itself(n):
    """The benchmark's tanvex run (matrices checked against the rows worked
    out from the data; solved against SciPy on a matrix built apart at n <=
    40), the index reading every level of the join, either road alike."""
    from golden_models import benchmark

    bench = benchmark("bench_joins")
    sf._plan_counts()
    result = bench.run_tanvex(n)
    assert sf._plan_counts()["joins"] == result["arcs"] > 0 and result["rows"] > 0
    if n <= 40:
        both_roads(bench.join_model(), bench.join_data(n))


# --- rows of members over tuples written from plans ---------------------------


def outcome(ast, data, road):
    """The program (or the error) and the bounds recorded for the big-M
    estimates, by the road given: "fast", "planless" (the rows' plans stand
    aside, a method on their way replaced; the join's index still reads the
    filter) or "walk" (plans and index aside)."""
    gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), QUIET)
    if road == "planless":
        built = gen._accumulate_sum_to_dict
        gen._accumulate_sum_to_dict = lambda *args, **kw: built(*args, **kw)
    elif road == "walk":
        built_walk = gen._iterate_iterators_dynamic
        gen._iterate_iterators_dynamic = lambda *args: built_walk(*args)
    try:
        text = gen.generate_code()
    except Exception as e:
        text = f"{type(e).__name__}: {e}"
    return text, repr(getattr(gen, "_collected_lbs", None)), repr(getattr(gen, "_collected_ubs", None))


def random_member_side(rnd, loops, depth=0):
    """A linear side over loops of tuples: elements of x (over A) and y (over
    B, another set), fields of the loops' tuples as numbers (texts and
    unknown fields among them), numbers, + - * / and unary minus."""
    pick = rnd.random()
    if depth > 2 or pick < 0.35:
        v = rnd.choice(loops)
        return at("y" if rnd.random() < 0.1 else "x", ix(v))
    if pick < 0.55:
        return field(rnd.choice(loops), rnd.choice(["src", "dst", "cap", "cap"] + (["w"] if rnd.random() < 0.1 else [])),
                     ref=rnd.random() < 0.3)
    if pick < 0.65:
        return num(rnd.choice([0, 1, 2, 0.5, -3]))
    if pick < 0.7:
        return {"type": "uminus", "value": random_member_side(rnd, loops, depth + 1)}
    op = rnd.choice(["+", "+", "-", "*", "/"])
    left, right = random_member_side(rnd, loops, depth + 1), random_member_side(rnd, loops, depth + 1)
    if op in "*/" and rnd.random() < 0.8:  # mostly a number times (or over) a term
        right = field(rnd.choice(loops), "cap") if rnd.random() < 0.5 else num(rnd.choice([2, 0.25, 0]))
    return binop(op, left, right)


def random_tuple_rows_model(rnd):
    """Arcs of ints, floats, texts (1 and 1.0 both, caps of every kind),
    members of variables over the tuples and fields as numbers, with and
    without a join."""
    pool = [1, 2, 3, 1.0, 2.5, "a"] if rnd.random() < 0.4 else [1, 2, 3, 4]
    arcs = list(dict.fromkeys((rnd.choice(pool), rnd.choice(pool), rnd.choice([1, 2, 2.5, 7, 0, "c"]
                                                                           if rnd.random() < 0.3 else [1, 5, 9]))
                              for _ in range(rnd.randint(0, 10))))
    others = arcs[::-1] if rnd.random() < 0.5 else arcs[: len(arcs) // 2]
    depth = rnd.choice([1, 2, 2, 3])
    loops = ["a", "b", "c"][:depth]
    iterators = [over(v, "A") for v in loops]
    members = [con(rnd.choice(["<=", ">=", "=="]), random_member_side(rnd, loops), random_member_side(rnd, loops))
               for _ in range(rnd.randint(1, 2))]
    if rnd.random() < 0.3:  # a bound (recorded for the big-M estimates, tightened in the program's bounds)
        members.append(con(rnd.choice(["<=", ">="]), x(rnd.choice(loops)),
                           num(rnd.choice([3, 8, 0.5])) if rnd.random() < 0.7 else field(loops[0], "cap")))
    where = None
    if depth > 1 and rnd.random() < 0.7:
        where = AND(cmp("==", field(loops[-1], "src"), field(loops[0], "dst")), cmp("!=", name(loops[0]), name(loops[-1])))
    node = {"type": "forall_constraint", "iterators": iterators, "constraints": members}
    if where is not None:
        node["index_constraint"] = where
    ast = arcs_model([node], sense=rnd.choice(["maximize", "minimize"]))
    if rnd.random() < 0.05:
        ast["declarations"][0]["fields"].append({"name": "w"})
    ast["declarations"] += [{"type": "set_of_tuples", "name": "B", "tuple_type": "Arc"},
                            {"type": "dvar_indexed", "name": "y", "var_type": "float+",
                             "dimensions": [{"type": "named_set_dimension", "name": "B"}]}]
    return ast, {"A": arcs, "B": others}


def test_random_rows_over_tuples_from_plans_either_road():
    """Members over loops of tuples, written from plans (x[a] by the
    element's position, a.cap as a number, a bound x[a] <= 3 recorded under
    the element's name and tightened in the program's bounds) or by the
    handler: the same program and recorded bounds, error for error, with
    and without the join's index."""
    from_plans = bounds = 0
    for seed in range(300):
        ast, data = random_tuple_rows_model(random.Random(seed))
        sf._plan_counts()
        fast = outcome(ast, data, "fast")
        counts = sf._plan_counts()
        from_plans += counts["rows"]
        bounds += counts["bounds"]
        assert fast == outcome(ast, data, "planless"), seed
        assert fast == outcome(ast, data, "walk"), seed
    assert from_plans > 500 and bounds > 100


def test_the_join_rows_come_from_plans():
    """The join of the benchmark: every row from a plan (the bounds x[a] <=
    10 and the join's), the program the handler's, solved to the optimum
    worked out by hand."""
    member = con("<=", binop("+", x("a"), x("b")), field("a", "cap"))
    ast = arcs_model([forall([over("a", "A"), over("b", "A")], member, AND(JOIN, DISTINCT))])
    sf._plan_counts()
    fast = outcome(ast, {"A": PATH}, "fast")
    assert sf._plan_counts()["rows"] == 5 + 5  # x[a] <= 10 for each arc, the five pairs of HAND's "pairs joined"
    assert fast == outcome(ast, {"A": PATH}, "planless")
    assert solved(fast[0]) == ("OPTIMAL", pytest.approx(11.5))
