"""The indexes and notes a generator keeps for itself (the index of a set of
tuples by a field, the positions of a set's elements, the columns noted
at registration) are out of reach of its callers: whatever a caller does to
the attributes that hold them (changing what they hold, replacing,
deleting, or taking them from another generator), the constraints built
again are those of an untouched generator, never a crash, an error read
from freed memory or another program.  Each case runs in a child process."""

import copy
import logging
import pathlib

import pytest

from golden_models import filtered_sums
from isolated import run_python
from opl_nodes import at, binop, cmp, con, dvar, ix, name, nli, num, over, rng, total

QUIET = logging.getLogger("test.caches")


def field(base, f):
    return {"type": "field_access", "base": base, "field": f}


ARCS = {"iterator": "a", "range": {"type": "named_set", "name": "Arcs"}}
NODES = {"iterator": "s", "range": {"type": "named_set", "name": "Nodes"}}


def doubled_flows():
    """forall(s in Nodes) sum(a in Arcs: a.src == s) 2*f[a] <= 10: the kept
    arcs come from the set's index."""
    ast, data = filtered_sums()
    side = total([ARCS], binop("*", num(2), at("f", ix("a"))), cmp("==", field(name("a"), "src"), name("s")))
    ast["constraints"] = [{"type": "forall_constraint", "iterators": [NODES], "constraint": con("<=", side, num(10))}]
    return ast, data


def chain():
    """forall(i in 1..7) x[i] - 2*x[8] <= i: the columns of x computed from
    the note of its registration."""
    i = name("i")
    member = con("<=", binop("-", at("x", ix("i")), binop("*", num(2), at("x", nli(8)))), i)
    ast = {"declarations": [dvar("x", 1, 8, "float")],
           "constraints": [{"type": "forall_constraint", "iterators": [over("i", rng(num(1), num(7)))],
                            "constraint": member}],
           "objective": {"type": "minimize", "expression": total([over("i", rng(num(1), num(8)))],
                                                                   at("x", ix("i")))}}
    return ast, {}


def capacities():
    """forall(s in S) x[s] <= cap[s], cap given as a list over a set of 20
    names: each cap[s] read at the position the set's index gives."""
    names = [f"s{k}" for k in range(20)]
    dim = [{"type": "named_set_dimension", "name": "S"}]
    ast = {"declarations": [{"type": "typed_set", "name": "S"},
                            {"type": "parameter_external_indexed", "name": "cap", "dimensions": dim},
                            {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": dim},
                            {"type": "dvar", "name": "y", "var_type": "float+"}],
           "constraints": [{"type": "forall_constraint", "iterators": [{"iterator": "s", "range": {
               "type": "named_set", "name": "S"}}], "constraint": con(
                   "<=", binop("+", at("x", ix("s")), name("y")), at("cap", ix("s")))}],
           "objective": {"type": "maximize", "expression": name("y")}}
    return ast, {"S": names, "cap": [float(k) for k in range(20)]}


MODELS = {"doubled_flows": doubled_flows, "filtered_sums": filtered_sums, "chain": chain, "capacities": capacities}


def _other(model):
    """A generator of the same model over other data, generated."""
    ast, data = MODELS[model]()
    if "Arcs" in data:
        data = {**data, "Arcs": data["Arcs"][::-1]}
    if "S" in data:
        data = {**data, "S": data["S"][::-1]}
    gen = sf_generator()(ast, data, QUIET)
    gen.generate_code()
    return gen


def sf_generator():
    from tanvex.sparseforge import SciPyCSCCodeGenerator
    return SciPyCSCCodeGenerator


def _moved_positions(g):
    for p, m in g._sum_filter_index["Arcs"][6].items():
        for v in m or {}:
            m[v] = (10**6).to_bytes(8, "little")


def _moved_base(attr, decl):
    def move(g):
        note = getattr(g, attr)
        note[2][decl] = (note[2][decl][0] + 1, *note[2][decl][1:])
    return move


def _moved_element(g):
    g._set_positions["S"][2]["s3"] = 6


# model, what a caller does to the generator (once it has generated, or,
# for the cases in BEFORE_CONSTRAINTS, once its columns are registered)
TAMPERS = {
    "elements_cut": ("doubled_flows", lambda g: g._sum_filter_index["Arcs"][4].__delitem__(slice(1, None))),
    "elements_replaced_by_a_dict": ("doubled_flows", lambda g: g._sum_filter_index["Arcs"].__setitem__(4, {})),
    "named_columns_replaced_by_an_int": ("filtered_sums", lambda g: g._sum_filter_index["Arcs"].__setitem__(7, 5)),
    "kept_positions_moved": ("doubled_flows", _moved_positions),
    "filter_index_replaced": ("doubled_flows", lambda g: setattr(g, "_sum_filter_index", {"Arcs": [0] * 8})),
    "filter_index_of_another_generator": (
        "filtered_sums", lambda g: setattr(g, "_sum_filter_index", _other("filtered_sums")._sum_filter_index)),
    "tuple_columns_moved": ("filtered_sums", _moved_base("_tuple_column_index", "f")),
    "tuple_columns_deleted": ("filtered_sums", lambda g: delattr(g, "_tuple_column_index")),
    "range_columns_moved": ("chain", _moved_base("_range_column_index", "x")),
    "range_columns_replaced": ("chain", lambda g: setattr(g, "_range_column_index", None)),
    "set_position_moved": ("capacities", _moved_element),
    "set_positions_of_another_generator": (
        "capacities", lambda g: setattr(g, "_set_positions", _other("capacities")._set_positions)),
}
BEFORE_CONSTRAINTS = {"range_columns_moved", "range_columns_replaced"}



# Caches read by single calls: (set up a generator and return it, the call
# whose answer is compared, what a caller does in between).
def _numbered():
    g = sf_generator()({"declarations": [], "constraints": []}, {}, QUIET)
    for n in ("a", "c", "d", "e", "b", "b"):
        g._add_variable(n)
    return g


X3 = at("x", nli(3))


def _declared():
    g = sf_generator()(chain()[0], {}, QUIET)
    g._build_variables()
    g._eval_expr(X3, {})
    return g


def _tables():
    table = {f"k{i}": float(i) for i in range(100)}
    table[("a", 1)] = 42.0
    g = sf_generator()({"declarations": [], "constraints": []}, {"p": table}, QUIET)
    g._resolve_parameter("p", ["a", 1], {}, True)
    return g


def _loose_keys():
    g = sf_generator()({"declarations": [], "constraints": []}, {}, QUIET)
    for n in ("x_(1)", "x_((1))"):
        g.var_indices[n] = len(g.var_names)
        g.var_names.append(n)
    g._resolve_variable("x", [1])
    return g


def _flipped_answer(g):
    table, size, found, stamp = g._tuple_key_dicts["p"]
    g._tuple_key_dicts["p"] = (table, size, not found, stamp)


CALLS = {
    "numbering_hint_moved": (_numbered, lambda g: g._add_variable("b"),
                             lambda g: g._column_numbering_hints[2].__setitem__("b", 4)),
    "numbering_hints_replaced": (_numbered, lambda g: g._add_variable("b"),
                                 lambda g: setattr(g, "_column_numbering_hints", [g.var_indices, 0, {"b": 5}])),
    "declaration_index_changed": (_declared, lambda g: g._eval_expr(X3, {}),
                                  lambda g: g._decl_index[3].__setitem__("x", 5)),
    "declaration_index_replaced": (_declared, lambda g: g._eval_expr(X3, {}),
                                   lambda g: setattr(g, "_decl_index", (g.ast["declarations"], (), 0, {}))),
    "tuple_key_answer_flipped": (_tables, lambda g: g._resolve_parameter("p", ["a", 1], {}, True), _flipped_answer),
    "loose_match_moved": (_loose_keys, lambda g: g._resolve_variable("x", [1]),
                          lambda g: g._loose_column_index[3].__setitem__("x_1", "x_((1))")),
}


def answered(case, tamper):
    make, call, change = CALLS[case]
    g = make()
    if tamper:
        try:
            change(g)
        except (TypeError, AttributeError, KeyError):
            pass  # what the generator keeps for itself is out of reach
    try:
        return repr(call(g))
    except Exception as e:  # noqa: BLE001 (compared with the untouched run's outcome)
        return f"{type(e).__name__}: {e}"


def _tamper(gen, tamper):
    try:
        TAMPERS[tamper][1](gen)
    except (TypeError, AttributeError, KeyError):
        pass  # what the generator keeps for itself is out of reach


def rebuilt(model, tamper=None, before_constraints=False):
    """The constraints built again after a whole generation (with `tamper`
    applied in between): their lines and rows, or the error raised.  With
    `before_constraints`, the program of one generation whose constraints
    are built after the tamper."""
    ast, data = MODELS[model]()
    gen = sf_generator()(copy.deepcopy(ast), copy.deepcopy(data), QUIET)
    if before_constraints:
        build = gen._build_constraints
        gen._build_constraints = lambda: (tamper and _tamper(gen, tamper), build())[1]
    try:
        program = gen.generate_code()
        if before_constraints:
            return program
        if tamper:
            _tamper(gen, tamper)
        n = len(gen.scipy_code_lines)
        gen._build_constraints()
    except Exception as e:  # noqa: BLE001 (compared with the untouched run's outcome)
        return f"{type(e).__name__}: {e}"
    return repr((gen.scipy_code_lines[n:], gen.A_ub, gen.b_ub, gen.A_eq, gen.b_eq))


CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import test_generator_caches as t
tamper = sys.argv[2]
model, before = t.TAMPERS[tamper][0], tamper in t.BEFORE_CONSTRAINTS
print(t.rebuilt(model, tamper, before) == t.rebuilt(model, None, before))
"""


@pytest.mark.parametrize("tamper", list(TAMPERS))
def test_a_changed_cache_changes_nothing(tamper):
    here = pathlib.Path(__file__).resolve().parent
    assert run_python(CHILD, here, tamper).strip() == "True"


CALL_CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import test_generator_caches as t
print(t.answered(sys.argv[2], True) == t.answered(sys.argv[2], False))
"""


@pytest.mark.parametrize("case", list(CALLS))
def test_a_changed_cache_changes_no_answer(case):
    here = pathlib.Path(__file__).resolve().parent
    assert run_python(CALL_CHILD, here, case).strip() == "True"


def test_the_models_read_the_caches():
    """Each model takes the road whose state the cases change; the holders
    give a copy of what they hold."""
    gens = {}
    for model in MODELS:
        assert rebuilt(model).startswith("(")
        ast, data = MODELS[model]()
        gens[model] = sf_generator()(ast, data, QUIET)
        gens[model].generate_code()
    flows, sums, ranges, caps = (gens[m] for m in MODELS)
    assert list(flows._sum_filter_index.snapshot()) == ["Arcs"]
    assert sums._tuple_column_index.snapshot()[0] is sums.var_indices
    assert list(sums._tuple_column_index.snapshot()[1]) == ["f"]
    assert ranges._range_column_index.snapshot() == (ranges.var_indices, {"x": (0, (1,), (8,))})
    assert caps._set_positions.snapshot() == {"S": {f"s{k}": k + 1 for k in range(20)}}
    assert _declared()._decl_index.snapshot() == {"x": chain()[0]["declarations"][0]}
    assert _numbered()._column_numbering_hints.snapshot() == {}
    assert _tables()._tuple_key_dicts.snapshot() == {"p": (101, True)}
    registry, _, _, index, usable = _loose_keys()._loose_column_index.snapshot()
    assert index == {"x_1": ["x_(1)", "x_((1))"]} and usable


THREADED = """
import sys, threading
sys.path.insert(0, sys.argv[1])
import test_generator_caches as t

ATTRS = ["_sum_filter_index", "_set_positions", "_tuple_column_index", "_range_column_index", "_decl_index",
         "_column_numbering_hints", "_loose_column_index", "_tuple_key_dicts"]


def edits(gen, stop):
    # Cuts the elements of the filter index over and over; now and then
    # deletes or replaces each attribute.
    k = 0
    while not stop.is_set():
        k += 1
        try:
            del gen._sum_filter_index["Arcs"][4][1:]
        except (AttributeError, TypeError, KeyError):
            pass
        if k % 1000 == 0:
            for a in ATTRS:
                try:
                    delattr(gen, a) if k % 2000 else setattr(gen, a, {"Arcs": [0] * 8})
                except AttributeError:
                    pass


sys.setswitchinterval(1e-6)
ast, _ = t.doubled_flows()
nodes = list(range(1, 61))
data = {"Nodes": nodes, "Arcs": [(i, j, 1.0) for i in nodes for j in nodes if (i * 7 + j * 3) % 5 == 0]}
plain = t.sf_generator()(ast, data, t.QUIET).generate_code()
gen = t.sf_generator()(ast, data, t.QUIET)
stop = threading.Event()
editor = threading.Thread(target=edits, args=(gen, stop))
editor.start()
try:
    edited = gen.generate_code()
finally:
    stop.set()
    editor.join()
print(edited == plain)
"""


def test_a_thread_that_changes_the_caches_during_a_generation_changes_nothing():
    here = pathlib.Path(__file__).resolve().parent
    assert run_python(THREADED, here).strip() == "True"
