"""Sums over a set of tuples filtered by a field: the index of the set by
that field gives the same program as the walk that evaluates the filter for
every element (forced here by replacing a method on the way), and it
follows changes of the set."""

import copy
import logging
import math

import pytest

from golden_models import filtered_sums
from opl_nodes import at, cmp, con, ix, name, num, total
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator


def field(base, f):
    return {"type": "field_access", "base": base, "field": f}


def program(ast, data, walk):
    gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), logging.getLogger("test.filtered"))
    if walk:  # a replaced method on the way: the index stands aside
        built = gen._iterate_iterators_dynamic
        gen._iterate_iterators_dynamic = lambda *args: built(*args)
    try:
        return gen.generate_code()
    except Exception as e:
        return f"{type(e).__name__}: {e}"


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
    assert list(gen._sum_filter_index) == ["Arcs"]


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
