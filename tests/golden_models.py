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
from opl_nodes import AND, NOT, OR, TRUE, at, binop, cmp, con, ix, name, num, over, rng, total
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
    "basic_model_compact": lambda: (benchmark("bench_basic_model").basic_model(6), {}),
    "transport_arcs_compact": lambda: (benchmark("bench_transport").transport_model(),
                                       benchmark("bench_transport").transport_data(6)),
    "logic_count_compact": logic_form("count"),
}

THRESHOLDS = {"basic_model_compact": 10, "transport_arcs_compact": 10, "logic_count_compact": 10}
