"""Sets of tuples read without a Python call per element give what the
Python roads give: the elements of a set held as plain data (made natively
while TupleSetHelper's accessor is the package's own, else by it), and the
elements of declarations indexed by a set of tuples read by the native
linear forms (`flow[a]`, `cost[a]` for a loop value `a`).  Each model is
generated both ways, the Python roads forced by replacing a function or
method on the way, and must give the same program, or the same error."""

import copy
import logging

import pytest

from golden_models import benchmark, filtered_sums
from tanvex import tuple_set_helper
from tanvex.sparseforge import SciPyCSCCodeGenerator


def generated(ast, data, python_roads, monkeypatch):
    with monkeypatch.context() as m:
        gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), logging.getLogger("test.tuples"))
        if python_roads:
            to_tuple = tuple_set_helper._to_tuple
            m.setattr(tuple_set_helper, "_to_tuple", lambda *args: to_tuple(*args))
            lookup = gen._lookup_var_or_param
            gen._lookup_var_or_param = lambda *args, **kw: lookup(*args, **kw)
        try:
            return gen.generate_code(), gen.var_names, repr(gen.c)
        except Exception as e:
            return f"{type(e).__name__}: {e}"


def transport(arcs, cost=None, extra=None):
    bench = benchmark("bench_transport")
    data = bench.transport_data(3)
    data["Arcs"] = arcs
    data["cost"] = {tuple(a) if isinstance(a, list) else a: 2 for a in arcs} if cost is None else cost
    return bench.transport_model(), {**data, **(extra or {})}


ARCS = [(1, 1), (1, 2), (2, 3), (3, 3)]

CASES = {
    "tuples": transport(ARCS),
    "lists": transport([list(a) for a in ARCS]),
    "floats and text": transport([(1, 1), (1.0, 2), (2, "x"), (3, 3.5)]),
    "none and bools": transport([(1, None), (True, 2), (2, False), (3, 3)]),
    "nested": transport([(1, (1, 2)), (1, 2), (2, 3)]),
    "records": transport([{"src": 1, "dst": 1}, {"src": 2, "dst": 3}], cost={(1, 1): 1, (2, 3): 4}),
    "literal nodes": transport([({"type": "number", "value": 1}, 1), (2, 3)], cost={(1, 1): 1, (2, 3): 4}),
    "cost floats": transport(ARCS, cost={a: 0.5 + i for i, a in enumerate(ARCS)}),
    "cost bools": transport(ARCS, cost={a: i % 2 == 0 for i, a in enumerate(ARCS)}),
    "cost too large": transport(ARCS, cost={a: 10**400 for a in ARCS}),
    "cost text": transport(ARCS, cost={a: "k" for a in ARCS}),
    "cost missing": transport(ARCS, cost={a: 1 for a in ARCS[1:]}),
    "cost map": transport(ARCS, extra={"cost__map": {a: 3.0 for a in ARCS}}),
    "cost map not a dict": transport(ARCS, extra={"cost__map": [1, 2]}),
    "cost not a dict": transport(ARCS, cost=[1, 2, 3, 4]),
    "cost pairs": transport(ARCS, cost=[[list(a), 1 + i] for i, a in enumerate(ARCS)]),
    "duplicates": transport(ARCS + [(1, 2)]),
    "empty": transport([]),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_native_and_python_roads_give_the_same_program(case, monkeypatch):
    ast, data = CASES[case]
    assert generated(ast, data, False, monkeypatch) == generated(ast, data, True, monkeypatch)


@pytest.mark.parametrize("arcs", [[(1, 2, 1.0), (1.0, 3, 2.5), (2, 3, float("nan")), (3, 1, 4.0)],
                                  [(1, 2, 1.0), (2, 3, 2.0), (10**400, 1, 1.0)],
                                  [("a", 2, 1.0), ("a['src']", 3, 1.0), ("b", 1, 2.0)]])
def test_filtered_sums_over_odd_elements(arcs, monkeypatch):
    ast, data = filtered_sums()
    data = {**data, "Arcs": arcs}
    assert generated(ast, data, False, monkeypatch) == generated(ast, data, True, monkeypatch)


def test_a_declaration_the_accessor_reads_otherwise(monkeypatch):
    # A declaration whose name is no str: the accessor compares it with ==.
    class Name:
        calls = 0

        def __ne__(self, other):
            Name.calls += 1
            return True

    ast, data = transport(ARCS)
    ast["declarations"].insert(0, {"type": "set_declaration", "name": Name()})
    native = generated(ast, data, False, monkeypatch)
    assert Name.calls > 0
    assert native == generated(ast, data, True, monkeypatch)


def test_a_replaced_accessor_is_called(monkeypatch):
    calls = []
    original = tuple_set_helper.TupleSetHelper.get_tuple_set
    monkeypatch.setattr(tuple_set_helper.TupleSetHelper, "get_tuple_set",
                        staticmethod(lambda *args: calls.append(args[0]) or original(*args)))
    ast, data = transport(ARCS)
    SciPyCSCCodeGenerator(ast, data, logging.getLogger("test.tuples")).generate_code()
    assert calls and set(calls) == {"Arcs"}


ODD_ELEMENTS = [(1e16,), (1e-5, 0.0001), (0.1, -0.0), (1.5e300, 5e-324), (123456789.123, -7), (10**30, 1),
                (-(2**63), 2**63 - 1), ("it's", 'say "x"'), ("a\\b", "\t"), ("é", ""), (None, True, False),
                (float("inf"), float("nan")), ((1, 2), "n"), (), ("x",)]


def test_column_names_of_odd_elements_are_their_reprs():
    decls = [{"type": "tuple_type", "name": "T", "fields": []},
             {"type": "set_of_tuples", "name": "S", "tuple_type": "T"},
             {"type": "dvar_indexed", "name": "v", "var_type": "float+",
              "dimensions": [{"type": "named_set_dimension", "name": "S"}]}]
    ast = {"declarations": decls, "constraints": [], "objective": {"type": "minimize",
                                                                   "expression": {"type": "number", "value": 0}}}
    gen = SciPyCSCCodeGenerator(ast, {"S": ODD_ELEMENTS}, logging.getLogger("test.tuples"))
    gen._build_variables()
    assert gen.var_names == [f"v[{k!r}]" for k in ODD_ELEMENTS]
