"""The program's lines written without a Python call per line give what the
calls give: the alias lines of the variable section (straight into the
buffer only while `_add_code_line` and `_indent` are the generator's own),
the removal of the earlier variable lines by `generate_code` (a line
whose stripped text begins "var_names = ", "bounds = " or "integrality = ",
as str.strip reads whitespace), and those lines written only once, at the
end, while every phase is the generator's own."""

import logging

import pytest

from golden_models import MODELS, THRESHOLDS
from opl_nodes import num
from tanvex.sparseforge import SciPyCSCCodeGenerator, _long_list_threshold


def indexed(name, n):
    return {"type": "dvar_indexed", "name": name, "var_type": "float+",
            "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]}


def model():
    return {"declarations": [indexed("x", 3), {"type": "dvar", "name": "z", "var_type": "float"}],
            "objective": {"type": "minimize", "expression": num(0)}, "constraints": []}


def test_alias_lines_follow_a_replaced_indent():
    plain = SciPyCSCCodeGenerator(model(), {}, logging.getLogger("t"))
    plain._build_variables()
    assert [line for line in plain.scipy_code_lines if "Alias" in line] == [
        "# Alias: x['1']", "# Alias: x['2']", "# Alias: x['3']"]
    calls = []
    odd = SciPyCSCCodeGenerator(model(), {}, logging.getLogger("t"))
    odd._indent = lambda: calls.append(1) or ">> "
    odd._build_variables()
    assert [line for line in odd.scipy_code_lines if "Alias" in line] == [
        ">> # Alias: x['1']", ">> # Alias: x['2']", ">> # Alias: x['3']"]
    assert len(calls) == len(odd.scipy_code_lines)


WHITE = ["", " ", "\t", "\u3000", "\x1c", "\x85", "\u2028"]


def test_earlier_variable_lines_are_removed_as_strip_reads_them():
    # (A line that begins with one of the names is rewritten by the
    # constraint build first: each line here begins otherwise.)
    lines = []
    for w in WHITE[1:]:
        for text in ("var_names = [1]", "bounds = x", "integrality =", "integrality = ", "# var_names = 1",
                     "bounds  = 1", "c = [2]", "var_names = "):
            lines += [w + text, w + text + w]

    def data_section(self, data):
        for line in lines:
            self._add_code_line(line)

    gen = SciPyCSCCodeGenerator(model(), {}, logging.getLogger("t"))
    gen._generate_data_declarations = data_section.__get__(gen)
    program = gen.generate_code().split("\n")
    prefixes = ("var_names = ", "bounds = ", "integrality = ")
    kept = [line for line in lines if not line.strip().startswith(prefixes)]
    assert [line for line in program if line in set(lines)] == kept
    assert sum(line.startswith(prefixes) for line in program) == 3  # the final ones


def program_or_error(ast, data, replaced_indent):
    gen = SciPyCSCCodeGenerator(ast, data, logging.getLogger("t"))
    if replaced_indent:  # the same lines, through a method replaced on the instance
        gen._indent = gen._indent
    try:
        return gen.generate_code(), gen.var_names, gen.bounds, gen.integrality, gen.scipy_code_lines
    except Exception as e:
        return f"{type(e).__name__}: {e}"


def odd_name_model():
    # A scalar column named by an object that has no literal, and a
    # constraint the build refuses: the variable lines fail first.
    decls = [{"type": "dvar", "name": object(), "var_type": "float"}, indexed("x", 2)]
    return {"declarations": decls, "objective": {"type": "minimize", "expression": num(0)},
            "constraints": [{"type": "constraint", "op": "<=", "left": {"type": "name", "value": "nowhere"},
                             "right": num(1)}]}, {}


@pytest.mark.parametrize("stem", sorted(MODELS) + ["odd_name"])
def test_variable_lines_written_once_give_the_same_program(stem):
    # While the phases are the generator's own, the variable lines are
    # written once, at the end; with a method on the way replaced, in the
    # variable phase, again in the constraint phase and at the end.  The
    # same program and state (or the same error) either way.
    make = odd_name_model if stem == "odd_name" else MODELS[stem]
    previous = _long_list_threshold(THRESHOLDS.get(stem))
    try:
        assert program_or_error(*make(), False) == program_or_error(*make(), True)
    finally:
        _long_list_threshold(previous)
