"""The constraint build frame: its scope and row writer, the generator's dense
rows, the emitted matrix lines, the final rewrite of the variable lines,
auxiliary columns, and the compact form of long lists in the program."""

import itertools
import logging
import math
import re
import tracemalloc

import pytest

import tanvex.sparseforge as sf
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def row(terms, op, rhs):
    """A constraint node the handler double reads: sum(coef * column) op rhs."""
    return {"type": "row", "terms": terms, "op": op, "rhs": rhs}


def handler_double(scope, constr, env, constr_name_prefix=None):
    """Writes the rows of `row` nodes (and of `x op c` constraints) through
    the scope's row writer, as the constraint handler does."""
    assert env == {} and constr_name_prefix is None
    gen = scope.generator
    if constr["type"] == "constraint":
        constr = row({constr["left"]["value"]: 1.0}, constr["op"], constr["right"]["value"])
    if constr["type"] == "fail":
        raise SemanticError("refused")
    terms = [(gen.var_indices[n], c) for n, c in constr["terms"].items()]
    if constr["op"] == "==":
        scope.add_eq_row(terms, constr["rhs"])
    elif constr["op"] == "<=":
        scope.add_ub_row(terms, constr["rhs"])
    else:
        scope.add_ub_row([(col, -c) for col, c in terms], -constr["rhs"])


@pytest.fixture
def handler(monkeypatch):
    monkeypatch.setattr(sf, "_handle_constraint", handler_double)


def generator(names, constraints=(), bounds=None, integrality=None, c=None, data=None):
    """A generator whose registry holds `names`, as the variable and objective
    phases leave it, with their lines in the buffer."""
    gen = SciPyCSCCodeGenerator({"declarations": [], "constraints": list(constraints),
                                 "objective": {"type": "minimize", "expression": num(0)}}, data)
    gen.var_names = list(names)
    gen.var_indices.update({n: i for i, n in enumerate(names)})
    gen.bounds = bounds if bounds is not None else [[0, None] for _ in names]
    gen.integrality = integrality if integrality is not None else [0] * len(names)
    gen.c = c if c is not None else [0.0] * len(names)
    gen._add_code_line(f"var_names = {gen.var_names!r}")
    gen._add_code_line(f"bounds = {gen.bounds!r}")
    gen._add_code_line(f"integrality = {gen.integrality!r}")
    gen._add_code_line(f"c = {gen.c!r}")
    return gen


def install_phases(gen, costs, sense="minimize"):
    """Doubles of the phases that are not the frame's, for generate_code."""
    gen.ast["objective"]["type"] = sense

    def objective():
        sign = -1.0 if sense == "maximize" else 1.0
        gen.c = [sign * costs.get(n, 0.0) for n in gen.var_names]
        gen._add_code_line("c = " + repr(gen.c))
        gen._add_code_line("objective_offset = 0.0")

    gen._tighten_bounds_from_constraints = lambda *args: None
    gen._build_objective = objective


def dvar(var_name, var_type):
    return {"type": "dvar", "name": var_name, "var_type": var_type}


def run_program(text):
    ns = {}
    exec(compile(text, "<program>", "exec"), ns)
    return ns


# --- the frame's lines ------------------------------------------------------


def test_no_constraints_writes_the_fixed_lines(handler):
    gen = generator(["x", "y"])
    start = len(gen.scipy_code_lines)
    gen._build_constraints()
    assert gen.scipy_code_lines[start:] == [
        "# Constraints (sparse)",
        "from scipy.sparse import csr_matrix",
        "A_eq_rows = []",
        "A_eq_cols = []",
        "A_eq_data = []",
        "b_eq = []",
        "A_ub_rows = []",
        "A_ub_cols = []",
        "A_ub_data = []",
        "b_ub = []",
        "A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(0, 2)) if len(b_eq) > 0 else None",
        "A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(0, 2)) if len(b_ub) > 0 else None",
    ]
    assert gen.A_eq == [] and gen.A_ub == [] and type(gen.A_eq) is list
    assert gen.b_eq == [] and gen.b_ub == [] and gen.aux_created == []
    assert gen._collected_lbs == {} and gen._collected_ubs == {}
    assert gen._allow_symbolic_bool is False


def test_rows_lines_and_dense_rows(handler):
    gen = generator(["x", "y", "z"], [
        row({"x": 1.0, "y": 2.0}, "<=", 7),
        row({"z": 1.0, "x": 1.0, "y": 1e-13}, "==", 2.5),
        row({"y": 1.0}, ">=", 1),
        row({"y": 0.0}, "<=", 0),  # no coefficient left: an empty row
    ])
    gen._build_constraints()
    lines = gen.scipy_code_lines
    at = lines.index("from scipy.sparse import csr_matrix")
    assert lines[at + 1:at + 9] == [
        "A_eq_rows = [0, 0]", "A_eq_cols = [0, 2]", "A_eq_data = [1.0, 1.0]", "b_eq = [2.5]",
        "A_ub_rows = [0, 0, 1]", "A_ub_cols = [0, 1, 1]", "A_ub_data = [1.0, 2.0, -1.0]", "b_ub = [7, -1, 0]",
    ]
    assert lines[at + 9].endswith("shape=(1, 3)) if len(b_eq) > 0 else None")
    assert lines[at + 10].endswith("shape=(3, 3)) if len(b_ub) > 0 else None")
    assert gen.A_eq == [[1.0, 0.0, 1.0]]
    assert gen.A_ub == [[1.0, 2.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 0.0]]
    assert [type(v) for v in gen.b_ub] == [int, int, int]


def test_emitted_program_solves_with_scipy(handler):
    pytest.importorskip("scipy")
    # maximise 3x + 2y + z, x + y <= 4.5, x - y == 0.5, y <= 3, z + x <= 2.5,
    # x, y, z >= 0, y integer.
    constraints = [row({"x": 1.0, "y": 1.0}, "<=", 4.5), row({"x": 1.0, "y": -1.0}, "==", 0.5),
                   {"type": "constraint", "op": "<=", "left": {"type": "name", "value": "y"}, "right": num(3)},
                   row({"z": 1.0, "x": 1.0}, "<=", 2.5)]
    gen = SciPyCSCCodeGenerator({"declarations": [dvar("x", "float+"), dvar("y", "int+"), dvar("z", "float+")],
                                 "constraints": constraints, "objective": {"type": "maximize", "expression": num(0)}})
    install_phases(gen, {"x": 3.0, "y": 2.0, "z": 1.0}, "maximize")
    out = run_program(gen.generate_code())["results_container"]["scipy_output"]

    # Independently: y integral in 0..3 fixes x = y + 0.5; z takes what is left.
    best = max(3 * (y + 0.5) + 2 * y + max(0.0, 2.5 - (y + 0.5))
               for y in range(4) if 2 * y + 0.5 <= 4.5 and y + 0.5 <= 2.5)
    assert out["status"] == "OPTIMAL"
    assert out["objective_value"] == pytest.approx(best)


def test_infeasible_rows_report_infeasible(handler):
    pytest.importorskip("scipy")
    gen = SciPyCSCCodeGenerator({"declarations": [dvar("x", "boolean")],
                                 "constraints": [row({"x": 1.0}, "==", 3)],
                                 "objective": {"type": "minimize", "expression": num(0)}})
    install_phases(gen, {"x": 1.0})
    out = run_program(gen.generate_code())["results_container"]["scipy_output"]
    assert out["status"] == "INFEASIBLE" and out["objective_value"] is None


# --- the generator's dense rows -------------------------------------------------


def test_dense_rows_read_like_lists(handler):
    gen = generator(["a", "b"], [row({"a": 1.0}, "<=", 1), row({"b": 2.0}, "<=", 2), row({"a": 3.0}, "<=", 3)])
    gen._build_constraints()
    rows = gen.A_ub
    expected = [[1.0, 0.0], [0.0, 2.0], [3.0, 0.0]]
    assert len(rows) == 3 and rows == expected and expected == rows and not (rows != expected)
    assert rows[0] == [1.0, 0.0] and rows[-1] == [3.0, 0.0] and rows[1:] == expected[1:] and rows[::-2] == expected[::-2]
    assert list(rows) == expected and [r for r in rows] == expected and list(reversed(rows)) == expected[::-1]
    assert [0.0, 2.0] in rows and repr(rows) == repr(expected)
    assert rows != expected[:2] and rows != [[1.0, 0.0], [0.0, 2.0], [3.0, 1.0]] and rows != "x"
    with pytest.raises(IndexError):
        rows[3]
    with pytest.raises(TypeError):
        hash(rows)
    # Appended rows (as the linearisers append them) are kept as given.
    extra = [1.0, 1.0, 1.0]
    rows.append(extra)
    assert len(rows) == 4 and rows[3] is extra and rows[-1] is extra
    assert rows == expected + [extra]


def test_duplicate_triplets_sum(monkeypatch):
    def writer(scope, constr, env, constr_name_prefix=None):
        scope.add_ub_row([(1, 1.0), (0, 2.0), (1, 0.5)], 4)   # one row: 2.0 at 0, 1.5 at 1
        scope.add_ub_row({0: 1e-12, 1: -1e-12}, 0.0)           # at most 1e-12: no triplet
    monkeypatch.setattr(sf, "_handle_constraint", writer)
    gen = generator(["a", "b"], [row({}, "<=", 0)])
    gen._build_constraints()
    assert gen.A_ub == [[2.0, 1.5], [0.0, 0.0]]
    lines = gen.scipy_code_lines
    assert "A_ub_data = [2.0, 1.5]" in lines
    assert "b_ub = [4, 0.0]" in lines


def test_coefficients_the_solver_cannot_take_are_refused_after_the_last_row(monkeypatch):
    """The row writer keeps NaN and infinities as written; the build refuses
    the first coefficient the solver cannot take (not finite, or of
    magnitude 1e15 or more) once the last row is written, naming the row,
    the top-level constraint that wrote it and the column, and writes no
    matrix lines."""
    def writer(scope, constr, env, constr_name_prefix=None):
        if constr["rhs"] == 0:
            scope.add_ub_row([(0, 1.0), (1, 9.9e14)], 4)
        else:
            scope.add_ub_row([(1, 2.0)], 1.0)
            scope.add_ub_row([(0, math.nan), (1, math.inf)], 1.0)
    monkeypatch.setattr(sf, "_handle_constraint", writer)
    gen = generator(["a", "b"], [row({}, "<=", 0), row({}, "<=", 1)])
    with pytest.raises(SemanticError, match=re.escape(
            "Constraint coefficient in row 2 of A_ub (constraints[1]), column 'a', is nan: the solver takes a "
            "constraint coefficient of magnitude below 1e+15")):
        gen._build_constraints()
    assert not any(line.startswith("A_ub_data") for line in gen.scipy_code_lines)


def test_a_row_with_a_column_out_of_range_writes_nothing(monkeypatch):
    seen = {}

    def writer(scope, constr, env, constr_name_prefix=None):
        scope.add_eq_row([(0, 1.0)], 1)
        for bad in ([(2, 1.0)], [(-1, 1.0)], [(0, 1.0), (5, 1.0)]):
            with pytest.raises(IndexError):
                scope.add_eq_row(bad, 9)
        with pytest.raises(TypeError):
            scope.add_eq_row([("a", 1.0)], 9)
        seen.update(eq_row_idx=scope.eq_row_idx, b_eq=list(scope.b_eq), rows=scope.A_eq_rows, scope=scope)

    monkeypatch.setattr(sf, "_handle_constraint", writer)
    gen = generator(["a", "b"], [row({}, "<=", 0)])
    gen._build_constraints()
    assert seen["eq_row_idx"] == 1 and seen["b_eq"] == [1] and seen["rows"] == [0]
    assert gen.b_eq is not seen["b_eq"] and gen.b_eq == [1]
    with pytest.raises(RuntimeError, match="build has ended"):
        seen["scope"].add_eq_row([(0, 1.0)], 1)


def test_dense_rows_never_hold_rows_times_columns(monkeypatch):
    # 20,000 rows over 20,000 columns: a dense copy would take 3.2 GB.
    n = 20_000

    def writer(scope, constr, env, constr_name_prefix=None):
        for i in range(n):
            scope.add_ub_row([(i, 1.0), ((i * 7) % n, 2.0)], i)

    monkeypatch.setattr(sf, "_handle_constraint", writer)
    gen = generator([f"x{i}" for i in range(n)], [row({}, "<=", 0)])
    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    tracemalloc.start()
    try:
        gen._build_constraints()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 60 * 2**20, peak
    assert len(gen.A_ub) == n and gen.A_ub[n - 1][n - 1] == 1.0 and gen.A_ub[1][7] == 2.0
    assert sum(gen.A_ub[0]) == 3.0


# --- the loop ------------------------------------------------------------------


def test_constraints_reach_the_handler_in_order_with_fresh_environments(monkeypatch):
    calls = []

    def recorder(scope, constr, env, constr_name_prefix=None):
        calls.append((constr, env, scope.generator._allow_symbolic_bool))
        env["polluted"] = True

    monkeypatch.setattr(sf, "_handle_constraint", recorder)
    gen = generator(["x"], [num(1), num(2)])
    gen._allow_symbolic_bool = "before"
    gen._build_constraints()
    assert [c for c, _, _ in calls] == [num(1), num(2)]
    assert calls[0][1] is not calls[1][1] and all(flag is True for _, _, flag in calls)
    assert gen._allow_symbolic_bool == "before"


def test_a_refused_constraint_restores_the_flag_and_writes_no_matrix(handler):
    gen = generator(["x"], [row({"x": 1.0}, "<=", 1), {"type": "fail"}])
    with pytest.raises(SemanticError, match="refused"):
        gen._build_constraints()
    assert gen._allow_symbolic_bool is False
    assert "# Constraints (sparse)" in gen.scipy_code_lines
    assert not any(line.startswith(("A_eq", "A_ub", "from scipy.sparse")) for line in gen.scipy_code_lines[5:])
    with pytest.raises(KeyError):
        SciPyCSCCodeGenerator({"declarations": []})._build_constraints()


def test_a_constraint_of_no_known_form_fails_loudly():
    gen = generator(["x"], [{"type": "implication_constraint", "antecedent": {}, "consequent": {}}])
    with pytest.raises(SemanticError, match="^Implication antecedent must be boolean var == 1 or linear constraint$"):
        gen._build_constraints()


def test_the_scope_hands_constraints_to_the_handler(monkeypatch):
    def probe(scope, constr, env, constr_name_prefix=None):
        scope.handle_constraint(constr, env)

    monkeypatch.setattr(sf, "_handle_constraint", probe)
    x_le_1 = {"type": "constraint", "op": "<=", "left": {"type": "name", "value": "x"}, "right": num(1)}
    gen = generator(["x"], [x_le_1])
    gen._build_constraints()
    assert (gen.A_ub, gen.b_ub) == ([[1.0]], [1.0])


def test_scope_members(monkeypatch):
    seen = {}

    def probe(scope, constr, env, constr_name_prefix=None):
        gen = scope.generator
        seen.update(subtree=scope.subtree_var_cache is gen._bool_subtree_cache,
                    truth=scope.comparison_truth_cache is gen._comparison_truth_cache,
                    caches=(scope.neg_cache, scope.expr_memo), counters=(scope.eq_row_idx, scope.ub_row_idx))

    monkeypatch.setattr(sf, "_handle_constraint", probe)
    generator(["x"], [{}])._build_constraints()
    assert seen == {"subtree": True, "truth": True, "caches": ({}, {}), "counters": (0, 0)}


# --- the final rewrite and auxiliary columns -------------------------------------


def test_rewrite_pads_c_and_leaves_data_and_indented_lines(monkeypatch):
    def writer(scope, constr, env, constr_name_prefix=None):
        scope.new_aux()

    monkeypatch.setattr(sf, "_handle_constraint", writer)
    gen = SciPyCSCCodeGenerator({"declarations": [], "constraints": [{}]})
    gen._add_code_line("c = [9]")       # a data line, as the data section records it
    gen._data_section_lines = (0, 1)
    gen.var_names, gen.bounds, gen.integrality, gen.c = ["x"], [[None, 2.5]], [0], [1.0]
    gen.var_indices["x"] = 0
    for line in ("var_names = ['x']", "bounds = [[None, 2.5]]", "integrality = [0]", "c = [1.0]", "    c = [5]"):
        gen._add_code_line(line)
    gen._build_constraints()
    assert gen.scipy_code_lines[:6] == [
        "c = [9]", "var_names = ['x', '_baux0']", "bounds = [[None, 2.5], [0, 1]]", "integrality = [0, 1]",
        "c = [1.0, 0.0]", "    c = [5]"]
    assert gen.c == [1.0, 0.0]


def test_rewrite_cuts_a_longer_c():
    gen = generator(["x"], c=[1.0, 2.0, 3.0])
    gen._build_constraints()
    assert gen.c == [1.0] and "c = [1.0]" in gen.scipy_code_lines


def test_data_named_like_the_rewritten_lines_stays_data(handler):
    gen = SciPyCSCCodeGenerator({"declarations": [dvar("x", "float+")], "constraints": [],
                                 "objective": {"type": "minimize", "expression": num(0)}},
                                {"c": [4, 5], "bounds": 3, "var_names": "v"})
    install_phases(gen, {"x": 1.0})
    text = gen.generate_code()
    lines = text.split("\n")
    assert lines[11:15] == ["# c = [4, 5]", "# c_index = {v: i for i, v in enumerate(c)}", "# bounds = 3",
                            "# var_names = 'v'"]
    ns = run_program(text)
    assert ns["c"] == [1.0] and ns["results_container"]["scipy_output"]["status"] == "OPTIMAL"


def test_new_aux_columns(monkeypatch):
    names = []

    def writer(scope, constr, env, constr_name_prefix=None):
        gen = scope.generator
        if constr == "ensure":  # a column made by _ensure_aux_binary in this build
            gen.aux_created.append("or_flag")
            return
        names.append(scope.new_aux())

    monkeypatch.setattr(sf, "_handle_constraint", writer)
    gen = generator(["x", "_baux0"], ["new", "ensure", "new", "new"], c=[1.0, 0.0])
    gen._build_constraints()
    # _baux1 (the model has a _baux0: no two columns share a name), then
    # _baux2 and _baux3 (the build's column count, or_flag included).
    assert names == ["_baux1", "_baux2", "_baux3"]
    assert gen.var_names == ["x", "_baux0", "_baux1", "_baux2", "_baux3"]
    assert [gen.var_indices[n] for n in gen.var_names] == [0, 1, 2, 3, 4]
    assert gen.bounds[2:] == [[0, 1]] * 3 and gen.integrality[2:] == [1, 1, 1] and gen.c[2:] == [0.0] * 3
    assert gen.aux_created == ["_baux1", "or_flag", "_baux2", "_baux3"]
    # A second build numbers from 0 again, past the names taken.
    gen.ast["constraints"] = ["new"]
    gen._build_constraints()
    assert names[-1] == "_baux4" and gen.aux_created == ["_baux4"]


def test_new_aux_creates_integrality_when_missing(monkeypatch):
    monkeypatch.setattr(sf, "_handle_constraint", lambda scope, *a: scope.new_aux())
    gen = generator(["x"], [{}])
    del gen.integrality
    gen._build_constraints()
    assert gen.integrality == [1]


# --- long lists in the program ------------------------------------------------------


def mid_size_program(threshold):
    """A 21,000-column model with 10,499 rows of each kind (42,000 nonzeros),
    written with the given long-list threshold."""
    n = 21_000
    previous = sf._long_list_threshold(threshold)
    try:
        def writer(scope, constr, env, constr_name_prefix=None):
            for i in range(0, n - 3, 2):
                scope.add_ub_row([(i, 1.0), (i + 1, 1.0)], 1 + i % 3)
                scope.add_eq_row([(i + 2, 1.0), (i + 3, -0.5)], 0.25 * (i % 2) if i % 2 else 0)

        decls = [dvar(f"x{i}", ["float+", "int+", "boolean"][i % 3]) for i in range(n)]
        gen = SciPyCSCCodeGenerator({"declarations": decls, "constraints": [{}],
                                     "objective": {"type": "maximize", "expression": num(0)}},
                                    {"w": [i / 7 for i in range(12_000)], "names": [f"s{i}" for i in range(11_000)]})
        install_phases(gen, {f"x{i}": (i % 5) / 4 for i in range(n)}, "maximize")
        sf_handler = sf._handle_constraint
        sf._handle_constraint = writer
        try:
            logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
            return gen.generate_code()
        finally:
            sf._handle_constraint = sf_handler
    finally:
        sf._long_list_threshold(previous)


def test_compact_and_literal_forms_give_the_same_program_values():
    pytest.importorskip("scipy")
    compact, literal = mid_size_program(10_000), mid_size_program(10**9)
    assert "__import__(" not in literal and "lambda" not in literal and ".split(" not in literal
    def compact_form(line):  # the forms of compact.hpp
        rhs = line.split(" = ", 1)[1]
        return rhs.startswith(("__import__(", "[*__import__(", "(lambda ")) or (
            rhs.startswith("'") and rhs.endswith("')") and "'.split('" in rhs)

    compact_lines = [line.split(" = ")[0] for line in compact.split("\n") if " = " in line and compact_form(line)]
    assert compact_lines == ["w", "names", "c", "A_eq_rows", "A_eq_cols", "A_eq_data", "b_eq", "A_ub_rows",
                             "A_ub_cols", "A_ub_data", "b_ub", "var_names", "bounds", "integrality"]
    a, b = run_program(compact), run_program(literal)
    for key in ["w", "names", "names_index", "A_eq_rows", "A_eq_cols", "A_eq_data", "b_eq", "A_ub_rows",
                "A_ub_cols", "A_ub_data", "b_ub", "c", "var_names", "bounds", "integrality"]:
        assert a[key] == b[key], key
        assert [type(v) for v in a[key]] == [type(v) for v in b[key]], key
    assert list(map(type, itertools.chain.from_iterable(a["bounds"]))) == \
        list(map(type, itertools.chain.from_iterable(b["bounds"])))
    assert (a["A_ub"] != b["A_ub"]).nnz == 0 and (a["A_eq"] != b["A_eq"]).nnz == 0
    ra, rb = a["results_container"]["scipy_output"], b["results_container"]["scipy_output"]
    assert ra["status"] == rb["status"] == "OPTIMAL"
    assert ra["objective_value"] == pytest.approx(rb["objective_value"])


def test_data_named_like_the_programs_own_names_leaves_the_solve_intact(handler):
    pytest.importorskip("scipy")
    gen = SciPyCSCCodeGenerator({"declarations": [dvar("x", "float+")], "constraints": [row({"x": 1.0}, "<=", 3)],
                                 "objective": {"type": "maximize", "expression": num(0)}},
                                {"sense": "minimize", "np": 0, "time": 0, "linprog": 0, "csr_matrix": 0,
                                 "results_container": {}, "len": 0, "lambda": 1, "res\nprint('hi')": 2})
    install_phases(gen, {"x": 2.0}, "maximize")
    ns = run_program(gen.generate_code())
    out = ns["results_container"]["scipy_output"]
    assert out["status"] == "OPTIMAL" and out["objective_value"] == pytest.approx(6.0)
    assert ns["sense"] == "maximize" and ns["time"].__name__ == "time"
