"""Auxiliary binary columns: names, registry entries, and the remembered
numbering (which keeps many columns of one base linear; its timing is in
benchmarks/bench_evaluator.py) giving the names of a full search."""

import pytest

from tanvex.sparseforge import SciPyCSCCodeGenerator

from opl_nodes import dvar, generator


def bare():
    return SciPyCSCCodeGenerator({"declarations": []}, {})


def test_first_column_on_an_empty_registry():
    g = bare()
    assert g._ensure_aux_binary("or_flag") == "or_flag"
    assert (g.var_names, g.var_indices, g.bounds, g.integrality, g.c, g.aux_created) == (
        ["or_flag"], {"or_flag": 0}, [[0, 1]], [1], [0.0], ["or_flag"])
    assert type(g.bounds[0][0]) is int and type(g.c[0]) is float


@pytest.mark.parametrize("taken, base, expected", [
    (["xor_flag", "xor_flag_1"], "xor_flag", ["xor_flag_2", "xor_flag_3"]),
    (["cmp_sum_1"], "cmp_sum", ["cmp_sum", "cmp_sum_2"]),
    (["x", "x_2"], "x", ["x_1", "x_3", "x_4"]),
    ([], "b", ["b", "b_1", "b_2"]),
])
def test_first_free_names(taken, base, expected):
    g = bare()
    for n in taken:
        g.var_indices[n] = len(g.var_names)
        g.var_names.append(n)
    got = [g._ensure_aux_binary(base) for _ in expected]
    assert got == expected
    assert [g.var_indices[n] for n in got] == list(range(len(taken), len(taken) + len(expected)))


def test_the_remembered_numbering_gives_the_names_of_a_full_search():
    g = generator(dvar("x"), dvar("x_3"))
    assert [g._ensure_aux_binary("x") for _ in range(3)] == ["x_1", "x_2", "x_4"]
    # Columns added meanwhile by others are skipped, never aliased.
    for n in ("x_5", "x_7"):
        g.var_indices[n] = len(g.var_names)
        g.var_names.append(n)
    assert [g._ensure_aux_binary("x") for _ in range(2)] == ["x_6", "x_8"]
    # A column removed from the registry frees its name again.
    del g.var_indices["x_2"]
    assert g._ensure_aux_binary("x") == "x_2"
    # So does a new registry object.
    g.var_indices = {"x": 0}
    assert g._ensure_aux_binary("x") == "x_1"


def test_registry_lists_are_created_when_missing():
    g = bare()
    del g.bounds, g.c
    g._ensure_aux_binary("f")
    assert (g.bounds, g.integrality, g.c, g.aux_created) == ([[0, 1]], [1], [0.0], ["f"])
    with pytest.raises(TypeError, match=r"Argument 'base_name' has incorrect type \(expected str, got NoneType\)"):
        g._ensure_aux_binary(None)
    assert g.var_names == ["f"]

