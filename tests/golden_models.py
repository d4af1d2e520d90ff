"""The models whose emitted programs are kept in `tests/golden/`: the
examples, the side-by-side benchmark shapes at a small size, the logical
forms of the benchmarks and of the fuzzed stream, and sums over a set of
tuples filtered in several ways.  `MODELS` maps a file stem to a function
returning (ast, data); a model named in `THRESHOLDS` is generated with
that long-list threshold (`_long_list_threshold`), so that its lists take
their compact forms at a small size."""

import copy
import importlib.util
import json
import pathlib
import sys

import fuzz_models as fz
from opl_nodes import AND, NOT, OR, TRUE, at, binop, cmp, con, ix, name, neg, nli, num, over, rng, total
from tanvex import model_json

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
BENCHMARKS = ROOT / "benchmarks"


def benchmark(stem):
    if str(BENCHMARKS) not in sys.path:
        sys.path.insert(0, str(BENCHMARKS))  # their shared harness
    spec = importlib.util.spec_from_file_location(stem, BENCHMARKS / f"{stem}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def example(folder):
    return lambda: (json.loads((EXAMPLES / folder / "model.json").read_text()),
                    model_json.load(EXAMPLES / folder / "data.json"))


def logic_form(form, n=5):
    def build():
        bench = benchmark("bench_logic_forms")
        constraints, sense, objective, *_ = bench.forms(n)[form]
        return bench.model(n, constraints, sense, objective), {}
    return build


def fuzz_extra(i):
    """One of the fuzzed stream's extra constraint forms over its tuple-set
    declarations, with a few linear rows around it."""
    def build():
        decls = copy.deepcopy(fz.ROUTE_DECLS) + [{"type": "dvar", "name": "x0", "var_type": "int+"}]
        constraints = [con("<=", name("y"), num(9)), con("<=", name("x0"), num(4)),
                       copy.deepcopy(fz.EXTRA_CONSTRAINTS[i])]
        ast = {"declarations": decls, "constraints": constraints,
               "objective": {"type": "maximize", "expression": binop("+", name("y"), name("x0"))}}
        return ast, copy.deepcopy(fz.ROUTE_DATA)
    return build


def field(base, f):
    return {"type": "field_access", "base": base, "field": f}


def implications():
    x, y, z, b = (at(v, ix("i")) for v in "xyzb")
    imp = lambda a, c: {"type": "implication_constraint", "antecedent": a, "consequent": c}
    decls = [{"type": "dvar_indexed", "name": v, "var_type": "boolean" if v == "b" else "int",
              "dimensions": [{"type": "range_index", "start": num(1), "end": num(4)}]} for v in "xyzb"]
    members = [con(">=", x, num(0)), con("<=", x, num(10)), con(">=", y, num(-3)), con("<=", y, num(10)),
               con(">=", z, num(0)), con("<=", z, num(6)),
               imp(con(">=", x, num(5)), con("<=", y, num(3))),
               imp(con("==", z, num(3)), con("<=", binop("+", x, y), num(10))),
               imp(con("==", b, num(1)), con(">=", binop("+", x, y), num(5))),
               imp(con("<=", x, num(3)), con(">=", y, num(2))),
               con("==", {"type": "implies", "left": cmp("<=", y, num(1)), "right": cmp(">=", z, num(2))}, TRUE)]
    loops = [over("i", rng(num(1), num(4)))]
    ast = {"declarations": decls,
           "constraints": [{"type": "forall_constraint", "iterators": loops, "constraints": members}],
           "objective": {"type": "maximize", "expression": total(loops, binop("-", binop("+", x, y), z))}}
    return ast, {}


def logic_trees():
    decls = [{"type": "dvar", "name": v, "var_type": t} for v, t in
             (("u", "int+"), ("v", "int+"), ("p", "boolean"), ("q", "boolean"), ("r", "boolean"))]
    u, v, p, q, r = map(name, "uvpqr")
    constraints = [con("<=", u, num(9)), con("<=", v, num(9)),
                   con("==", AND(cmp("<=", u, num(3)), cmp(">=", v, num(2))), TRUE),
                   con("==", OR(cmp("==", p, num(1)), cmp("==", q, num(0))), TRUE),
                   con("==", NOT(cmp("<=", binop("+", u, v), num(3))), TRUE),
                   con("==", OR(cmp("==", u, num(0)), cmp("==", v, num(0))), {"type": "boolean_literal",
                                                                               "value": False}),
                   con("!=", u, v), con("!=", p, q), con("!=", u, num(2)),
                   con("==", r, cmp("<=", binop("+", u, v), num(3))),
                   con("==", r, AND(cmp("==", p, num(1)), cmp("==", q, num(0)))),
                   con("<=", r, OR(cmp("==", p, num(1)), cmp("==", q, num(1)))),
                   con(">=", cmp(">=", u, num(3)), r)]
    ast = {"declarations": decls, "constraints": constraints,
           "objective": {"type": "minimize", "expression": binop("+", u, binop("*", num(2), v))}}
    return ast, {}


ARC_DECLS = [
    {"type": "tuple_type", "name": "Arc", "fields": [{"name": "src"}, {"name": "dst"}, {"name": "w"}]},
    {"type": "typed_set", "name": "Nodes"},
    {"type": "set_of_tuples", "name": "Arcs", "tuple_type": "Arc"},
    {"type": "dvar_indexed", "name": "f", "var_type": "float+",
     "dimensions": [{"type": "named_set_dimension", "name": "Arcs"}]},
]
ARCS = [(1, 2, 1.0), (1, 3, 2.5), (2, 3, 1.0), (3, 1, 4.0), (2, 1, 1.5), (3, 2, 0.5), (1.0, 1, 3.0)]


def filtered_sums():
    """Sums over a set of arcs filtered by a field compared with a loop value
    of an enclosing forall (either side, ==, !=, with other conditions), by a
    number, by an iterator of the same sum, and with a typed name; the data
    holds a float field equal to an int."""
    a = name("a")
    typed_a = {"type": "name", "value": "a", "sem_type": "Arc"}
    s = name("s")
    arcs = {"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}
    nodes = over("s", "Nodes")
    fa = at("f", ix("a"))
    each = lambda where, op, rhs: {"type": "forall_constraint", "iterators": [nodes],
                                   "constraint": con(op, total([arcs], fa, where), rhs)}
    constraints = [
        each(cmp("==", field(a, "src"), s), "<=", num(10)),
        each(cmp("==", s, field(a, "dst")), ">=", num(1)),
        each(cmp("!=", field(a, "src"), s), "<=", num(30)),
        each(AND(cmp("==", field(a, "src"), s), cmp(">=", field(a, "w"), num(1))), "<=", num(8)),
        each(cmp("==", field(typed_a, "dst"), binop("+", s, num(0))), "<=", num(12)),
        con("<=", total([arcs], fa, cmp("==", field(a, "src"), num(2))), num(7)),
        con(">=", total([arcs, over("t", "Nodes")], fa, cmp("==", field(a, "dst"), name("t"))), num(2)),
        each(cmp("==", field(a, "src"), s), ">=", total([over("t", "Nodes")], num(0),
                                                        cmp("==", name("t"), s))),
    ]
    objective = total([arcs], binop("*", field(a, "w"), fa))
    ast = {"declarations": copy.deepcopy(ARC_DECLS), "constraints": constraints,
           "objective": {"type": "minimize", "expression": objective}}
    return ast, {"Nodes": [1, 2, 3], "Arcs": list(ARCS)}


def bound_shapes():
    """Rows bounding one variable, written every way the bound tightening
    and the recording of bounds read them: variable against a number either
    way round, against a loop value, scaled or with a constant moved, a
    scalar and a two-dimensional variable, a filter, an enclosing forall
    whose loop value bounds and indexes, an integer column whose bound is
    rounded, an equality; implications whose big-M reads the bounds."""
    i, k = name("i"), name("k")
    x, y, w, v = (at(n, ix("i")) for n in "xywv")
    z = name("z")
    dims = [{"type": "range_index", "start": num(1), "end": num(4)}]
    decls = [{"type": "dvar_indexed", "name": n, "var_type": t, "dimensions": dims}
             for n, t in (("x", "float"), ("y", "float"), ("w", "int"), ("v", "float+"))]
    decls += [{"type": "dvar_indexed", "name": "u", "var_type": "float", "dimensions": dims * 2},
              {"type": "dvar", "name": "z", "var_type": "float"}]
    imp = lambda a, c: {"type": "implication_constraint", "antecedent": a, "consequent": c}
    loops = [over("i", rng(num(1), num(4)))]
    members = [con(">=", x, num(0)), con("<=", x, num(10)), con("<=", num(-2), y), con(">=", num(8), y),
               con("<=", x, i), con("<=", binop("*", num(2), y), num(12)), con(">=", neg(w), num(-7)),
               con("<=", binop("-", x, num(3)), i), con(">=", z, num(-1)), con(">=", w, num(0.5)),
               con("<=", num(1), at("u", nli(1), ix("i"))), con(">=", at("u", ix("i"), nli(2)), num(-4.5)),
               con("==", v, num(2)), con("<=", binop("+", x, y), num(15)),
               imp(con(">=", x, num(5)), con("<=", y, num(3)))]
    where = cmp("!=", i, num(2))
    inner = {"type": "forall_constraint", "iterators": [over("i", rng(num(1), k))],
             "constraints": [con(">=", at("u", ix("i"), ix("k")), k), con("<=", at("x", ix("k")), num(9)),
                             con("<=", at("u", ix("k"), ix("i")), k)]}
    constraints = [{"type": "forall_constraint", "iterators": loops, "constraints": members},
                   {"type": "forall_constraint", "iterators": loops, "index_constraint": where,
                    "constraints": [con(">=", y, num(-1)), con("<=", num(0), w), con("<=", v, num(6))]},
                   {"type": "forall_constraint", "iterators": [over("k", rng(num(2), num(3)))], "constraint": inner},
                   con("<=", at("y", nli(2)), num(2.5)), con(">=", num(3), at("w", nli(1))), con("<=", z, num(4))]
    objective = binop("+", total(loops, binop("-", binop("+", x, y), binop("+", w, v))), z)
    ast = {"declarations": decls, "constraints": constraints,
           "objective": {"type": "maximize", "expression": objective}}
    return ast, {}


def bound_data():
    """Bounds on variables over a set of ints and a set of tuples, and a
    bound read from a parameter."""
    arcs = {"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}
    sizes = {"iterator": "j", "range": {"type": "named_set", "name": "S"}}
    loops = [over("i", rng(num(1), num(4)))]
    fa, sj, xi = at("f", ix("a")), at("s", ix("j")), at("x", ix("i"))
    decls = copy.deepcopy(ARC_DECLS) + [
        {"type": "set_declaration", "name": "S"}, {"type": "parameter_external_indexed", "name": "cap"},
        {"type": "dvar_indexed", "name": "s", "var_type": "int",
         "dimensions": [{"type": "named_set_dimension", "name": "S"}]},
        {"type": "dvar_indexed", "name": "x", "var_type": "float",
         "dimensions": [{"type": "range_index", "start": num(1), "end": num(4)}]}]
    constraints = [{"type": "forall_constraint", "iterators": [arcs], "constraints": [con(">=", fa, num(1)),
                                                                                     con("<=", num(0), fa)]},
                   {"type": "forall_constraint", "iterators": [sizes], "constraints": [con("<=", sj, num(10)),
                                                                                      con(">=", num(3), sj)]},
                   {"type": "forall_constraint", "iterators": loops, "constraints": [
                       con("<=", xi, at("cap", ix("i"))), con(">=", xi, num(0))]}]
    objective = binop("+", binop("-", total([sizes], sj), total([arcs], fa)), total(loops, xi))
    ast = {"declarations": decls, "constraints": constraints,
           "objective": {"type": "maximize", "expression": objective}}
    return ast, {"Nodes": [1, 2, 3], "Arcs": list(ARCS), "S": [2, 5, 7], "cap": [4, 3, 2.5, 1]}


MODELS = {
    **{f"example_{e}": example(e) for e in ("lp2", "diet", "transport", "assignment", "knapsack", "pairs")},
    "basic_model": lambda: (benchmark("bench_basic_model").basic_model(4), {}),
    "transport_arcs": lambda: (benchmark("bench_transport").transport_model(),
                               benchmark("bench_transport").transport_data(8)),
    "bound_rows": lambda: (benchmark("bench_bound_rows").bound_rows_model(5), {}),
    "bigm_forms": lambda: (benchmark("bench_bigm_forms").model(4), {}),
    **{f"logic_{form}": logic_form(form) for form in ("relations", "trees", "xor", "weighted", "count", "reified")},
    **{f"fuzz_extra_{i}": fuzz_extra(i) for i in range(len(fz.EXTRA_CONSTRAINTS))},
    "implications": implications,
    "logic_trees": logic_trees,
    "filtered_sums": filtered_sums,
    "bound_shapes": bound_shapes,
    "bound_data": bound_data,
    "basic_model_compact": lambda: (benchmark("bench_basic_model").basic_model(6), {}),
    "transport_arcs_compact": lambda: (benchmark("bench_transport").transport_model(),
                                       benchmark("bench_transport").transport_data(6)),
    "logic_count_compact": logic_form("count"),
}

THRESHOLDS = {"basic_model_compact": 10, "transport_arcs_compact": 10, "logic_count_compact": 10}
