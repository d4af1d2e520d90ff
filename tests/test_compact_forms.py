"""Long lists in the program's compact forms (joined text, steps, palettes,
marshal) load into exactly the values and types of their literal display:
every float bit (-0.0, NaN), bools apart from ints, None, big ints, strs of
any characters."""

import logging
import math
import struct

import pytest

import tanvex.sparseforge as sf
from tanvex.sparseforge import SciPyCSCCodeGenerator

from opl_nodes import at, ix, num, over, rng


def data_lines(data, threshold):
    previous = sf._long_list_threshold(threshold)
    try:
        gen = SciPyCSCCodeGenerator({"declarations": []}, dict(data), logging.getLogger("test.compact"))
        gen._generate_data_declarations(gen.data_dict)
        return [line for line in gen.scipy_code_lines if line.startswith("v = ")]
    finally:
        sf._long_list_threshold(previous)


def same_values(a, b):
    """Equal item for item, of the same types, floats bit for bit."""
    assert type(a) is type(b)
    if isinstance(a, float):
        assert struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            same_values(x, y)
    else:
        assert a == b


SEPARATORS = " ,;|:/#"
CASES = {
    "text": (["x_1", "y_2_3", "", "z[1]", "long name"], ".split(','"),
    "text, other separator": (["a b", "c,d", "e;f", "g|h", "i:j"], ".split('/'"),
    "text, every separator taken": ([c + "x" for c in SEPARATORS], "__import__('marshal')"),
    "quotes and other characters": (["it's", "a\\b", "line\nbreak", "é", "\udc80", "tab\t"], "__import__('marshal')"),
    "steps": ([0, 0, 1, 1, 5, 255, 510, 510], "accumulate"),
    "palette of ints": ([3, -7, 3, 2**40, -2**40, 3, 0], "lambda t, b"),
    "bools apart from ints": ([True, 1, False, 0, True, None], "lambda t, b"),
    "floats, every bit": ([0.0, -0.0, math.nan, math.inf, -math.inf, 5e-324, 1e308, -0.0], "lambda t, b"),
    "many floats": ([i / 7 for i in range(300)] + [-0.0, math.nan], "__import__('marshal')"),
    "many ints": ([i * 1000003 for i in range(300)] + [-(2**62)], "__import__('marshal')"),
    "huge ints": ([2**70, -(2**80), 1, 2, 3], "__import__('marshal')"),
    "nested": ([[1, 2.5], {"k": (None, "s")}, (3,), [True]], "__import__('marshal')"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_each_form_loads_the_literal_values(case):
    value, form = CASES[case]
    compact, = data_lines({"v": value}, 4)
    literal, = data_lines({"v": value}, 10**9)
    assert form in compact and compact.startswith("v = ") and compact != literal
    got = {}
    exec(compact, got)
    same_values(got["v"], value)


def test_program_arrays_in_compact_forms_load_the_literal_values():
    pytest.importorskip("scipy")
    # 300 columns with bounds of their own (more than a palette holds), the
    # objective, rows and right-hand sides of every kind.
    decls = [{"type": "dvar_indexed", "name": "x", "var_type": "int+",
              "dimensions": [{"type": "range_index", "start": num(1), "end": num(300)}]},
             {"type": "dvar", "name": "b", "var_type": "boolean"}]
    member = {"type": "constraint", "op": "<=", "left": at("x", ix("i")),
              "right": {"type": "binop", "op": "/", "left": {"type": "name", "value": "i"}, "right": num(3)}}
    ast = {"declarations": decls,
           "objective": {"type": "maximize", "expression": {"type": "sum", "iterators": [over("i", rng(num(1), num(300)))],
                                                           "expression": at("x", ix("i"))}},
           "constraints": [{"type": "forall_constraint", "iterators": [over("i", rng(num(1), num(300)))],
                            "constraints": [member]}]}
    texts = {}
    for threshold in (4, 10**9):
        previous = sf._long_list_threshold(threshold)
        try:
            texts[threshold] = SciPyCSCCodeGenerator(ast, {}, logging.getLogger("test.compact")).generate_code()
        finally:
            sf._long_list_threshold(previous)
    compact, literal = texts[4], texts[10**9]
    names = ["var_names", "bounds", "integrality", "c", "A_ub_rows", "A_ub_cols", "A_ub_data", "b_ub"]
    for n in names:
        line_c = next(line for line in compact.split("\n") if line.startswith(n + " = "))
        line_l = next(line for line in literal.split("\n") if line.startswith(n + " = "))
        assert line_c != line_l, n
        a, b = {}, {}
        exec(line_c, a)
        exec(line_l, b)
        same_values(a[n], b[n])
        if n == "bounds":
            assert len({id(p) for p in a[n]}) == len(a[n])  # a list of its own for each column
