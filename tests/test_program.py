"""generate_code: phase order, the fixed parts of the emitted program, the
short-circuit block, and a run of an emitted program with SciPy."""

import math

import pytest

from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator

from isolated import run_python


def num(v):
    return {"type": "number", "value": v}


def dvar(var_name, var_type="float"):
    return {"type": "dvar", "name": var_name, "var_type": var_type}


def cons(var_name, op, value):
    return {"type": "constraint", "op": op, "left": {"type": "name", "value": var_name}, "right": num(value)}


# --- doubles of the neighbouring services, as those services behave ----------


def float_list(values):
    return "[" + ", ".join(f"float('{float(v)!r}')" for v in values) + "]"


def install_doubles(gen, coefs=None, b_eq=(), b_ub=(), aux=0, aux_entries=False):
    calls = []

    def data_declarations(data_dict):
        calls.append("data")
        assert data_dict is gen.data_dict
        gen._add_code_line("# Data from .dat file")
        for key, value in data_dict.items():
            gen._add_code_line(f"{key} = {value!r}")

    def tighten(bounds, var_names, var_indices, constraints):
        calls.append("tighten")
        for c in constraints:
            pair = bounds[var_indices[c["left"]["value"]]]
            v = float(c["right"]["value"])
            if c["op"] in (">=", "=="):
                pair[0] = v if pair[0] is None else max(pair[0], v)
            if c["op"] in ("<=", "=="):
                pair[1] = v if pair[1] is None else min(pair[1], v)

    def build_objective():
        calls.append("objective")
        objective = gen.ast["objective"]
        sign = -1.0 if objective["type"] == "maximize" else 1.0
        gen.obj_const_offset = 0.0
        gen.c = [sign * float((coefs or {}).get(n, 0.0)) for n in gen.var_names]
        gen._add_code_line("# Objective vector c")
        gen._add_code_line(f"c = {gen.c!r}")
        gen._add_code_line(f"objective_offset = {gen.obj_const_offset!r}")

    def build_constraints():
        calls.append("constraints")
        gen.aux_created = []
        gen._add_code_line("# Constraints (sparse)")
        for k in range(aux):
            aux_name = f"aux_{k}"
            gen.var_indices[aux_name] = len(gen.var_names)
            gen.var_names.append(aux_name)
            gen.c.append(0.0)
            if aux_entries:
                gen.bounds.append([0, 1])
                gen.integrality.append(1)
        gen._add_code_line("from scipy.sparse import csr_matrix")
        for key in ("A_eq_rows", "A_eq_cols", "A_eq_data"):
            gen._add_code_line(f"{key} = []")
        gen._add_code_line(f"b_eq = {float_list(b_eq)}")
        for key in ("A_ub_rows", "A_ub_cols", "A_ub_data"):
            gen._add_code_line(f"{key} = []")
        gen._add_code_line(f"b_ub = {float_list(b_ub)}")
        gen._add_code_line("A_eq = None")
        gen._add_code_line("A_ub = None")
        gen.A_eq, gen.A_ub = [], []
        gen.b_eq, gen.b_ub = [float(v) for v in b_eq], [float(v) for v in b_ub]
        final = {"var_names = ": repr(gen.var_names), "bounds = ": repr(gen.bounds),
                 "integrality = ": repr(gen.integrality), "c = ": repr(gen.c)}
        lines = gen.scipy_code_lines
        for i, line in enumerate(lines):
            for prefix, text in final.items():
                if line.startswith(prefix):
                    lines[i] = prefix + text

    def eval_expr(expr, env=None):
        calls.append(("eval", env))
        if expr["type"] == "number":
            return {}, float(expr["value"])
        if expr["type"] == "boom":
            raise SemanticError("Not found: name 'q'")
        if expr["type"] == "text":
            return {}, "x + 1"
        if expr["type"] == "triple":
            return {}, 1.0, 2.0
        raise NotImplementedError(expr["type"])

    gen._generate_data_declarations = data_declarations
    gen._tighten_bounds_from_constraints = tighten
    gen._build_objective = build_objective
    gen._build_constraints = build_constraints
    gen._eval_expr = eval_expr
    return calls


def model(decls=(), constraints=(), sense="minimize", expression=None):
    return {
        "declarations": list(decls),
        "constraints": list(constraints),
        "objective": {"type": sense, "expression": expression or num(0)},
    }


PREAMBLE = [
    "import numpy as np",
    "import time",
    "from scipy.optimize import linprog",
    "from scipy.sparse import csr_matrix",
    "try:",
    "    results_container",
    "except NameError:",
    "    results_container = {}",
    "sense = 'maximize'",
    "",
]


def solver_part(r, integer):
    call = ("res = linprog(c, A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq if b_eq else None, "
            "bounds=bounds, method='highs'" + (", integrality=integrality)" if integer else ")"))
    return [
        "",
        f"{r} = {{}}",
        "try:",
        "    start_time = time.time()",
        "    " + call,
        "    end_time = time.time()",
        "    status_map = {0: 'OPTIMAL', 1: 'ITERATION_LIMIT', 2: 'INFEASIBLE', 3: 'UNBOUNDED'}",
        "    status_str = status_map.get(res.status, 'ERROR')",
        "    if res.success and res.status == 0:",
        "        print('Optimal solution found:')",
        "        solution = {}",
        "        for i, name in enumerate(var_names):",
        "            solution[name] = res.x[i]",
        "            if abs(res.x[i]) > 1e-8:",
        "                print(f'{name}: {res.x[i]}')",
        "        # Patch: Fix objective sign for maximization",
        "        objective_value = res.fun",
        "        if sense == 'maximize':",
        "            objective_value = -objective_value",
        "        objective_value += objective_offset",
        "        print(f'Objective value: {objective_value}')",
        f"        {r}['solution'] = solution",
        f"        {r}['objective_value'] = objective_value",
        f"        {r}['status'] = status_str",
        "        stats = {}",
        "        stats['status'] = res.status",
        "        stats['message'] = res.message",
        "        stats['nit'] = res.nit",
        "        stats['crossover_nit'] = getattr(res, 'crossover_nit', None)",
        "        stats['time'] = end_time - start_time",
        f"        {r}['stats'] = stats",
        "    else:",
        "        print('Optimization failed: ' + res.message)",
        f"        {r}['status'] = status_str",
        f"        {r}['message'] = res.message",
        f"        {r}['objective_value'] = None",
        "except Exception as e:",
        f"    {r}['status'] = 'ERROR'",
        f"    {r}['message'] = str(e)",
        f"    {r}['objective_value'] = None",
        f"results_container['scipy_output'] = {r}",
    ]


# --- the program's layout ----------------------------------------------------


def test_program_layout_and_final_variable_lines():
    gen = SciPyCSCCodeGenerator(
        model([dvar("x", "float+"), dvar("y", "int+")], [cons("x", "<=", 4)], "maximize"),
        {"bounds": [9, 9], "p": 2},
    )
    calls = install_doubles(gen, {"x": 3, "y": 2})
    text = gen.generate_code()
    lines = text.split("\n")
    assert not text.endswith("\n")
    assert lines == gen.scipy_code_lines
    assert calls == ["data", "tighten", "objective", "constraints"]
    assert gen.indent_level == 0

    head = PREAMBLE + [
        "# Data from .dat file",
        "p = 2",  # the data line named `bounds` is gone
        "",
        "# Build LP vectors/matrices",
        "# Variable definitions",
        "# Objective vector c",
        "c = [-3.0, -2.0]",
        "objective_offset = 0.0",
        "# Constraints (sparse)",
    ]
    assert lines[: len(head)] == head
    end_of_constraints = lines.index("A_ub = None")
    finals = ["var_names = ['x', 'y']", "bounds = [[0, 4.0], [0, None]]", "integrality = [0, 1]"]
    assert lines[end_of_constraints + 1 : end_of_constraints + 4] == finals
    for prefix in ("var_names = ", "bounds = ", "integrality = "):
        assert sum(1 for line in lines if line.strip().startswith(prefix)) == 1
    assert lines[end_of_constraints + 4 :] == solver_part("results", integer=True)


def test_custom_results_varname_and_plain_linprog():
    gen = SciPyCSCCodeGenerator(model([dvar("x")], sense="minimize"))
    install_doubles(gen)
    gen.results_varname = "out"
    lines = gen.generate_code().split("\n")
    assert lines[-41:] == solver_part("out", integer=False)
    assert lines[-44:-41] == ["var_names = ['x']", "bounds = [[None, None]]", "integrality = [0]"]


@pytest.mark.parametrize(
    "decls, aux, aux_entries, bounds_line, integrality_line, integer",
    [
        ([dvar("x", "float")], 0, False, "bounds = [[None, None]]", "integrality = [0]", False),
        ([dvar("x", "float"), dvar("b", "boolean")], 0, False, "bounds = [[None, None], [0, 1]]",
         "integrality = [0, 1]", True),
        # auxiliary columns without entries are completed with [0, 1] and 1
        ([dvar("x", "float")], 2, False, "bounds = [[None, None], [0, 1], [0, 1]]", "integrality = [0, 1, 1]", True),
        ([dvar("x", "float")], 1, True, "bounds = [[None, None], [0, 1]]", "integrality = [0, 1]", True),
        # auxiliary columns alone: the solver part, not the short-circuit
        ([], 1, False, "bounds = [[0, 1]]", "integrality = [1]", True),
    ],
)
def test_linprog_variants_and_completed_lists(decls, aux, aux_entries, bounds_line, integrality_line, integer):
    gen = SciPyCSCCodeGenerator(model(decls))
    install_doubles(gen, aux=aux, aux_entries=aux_entries)
    lines = gen.generate_code().split("\n")
    assert bounds_line in lines and integrality_line in lines
    assert lines[-41:] == solver_part("results", integer)
    assert len(gen.bounds) == len(gen.integrality) == len(gen.var_names)


@pytest.mark.parametrize("sense", ["minimize", "maximize"])
def test_sense_line(sense):
    gen = SciPyCSCCodeGenerator(model([dvar("x")], sense=sense))
    install_doubles(gen)
    assert f"sense = '{sense}'" in gen.generate_code().split("\n")


def test_sense_defaults_to_minimize():
    gen = SciPyCSCCodeGenerator({"declarations": [dvar("x")], "constraints": []})
    install_doubles(gen)
    gen._build_objective = lambda: None
    assert gen.generate_code().split("\n")[8] == "sense = 'minimize'"


def test_a_sense_other_than_the_two_is_refused():
    hostile = "maximize'\nimport os  # "
    gen = SciPyCSCCodeGenerator(model([dvar("x")], sense=hostile))
    install_doubles(gen)
    with pytest.raises(SemanticError) as info:
        gen.generate_code()
    assert str(info.value) == f"Unknown objective type {hostile!r}: the objective's type is 'minimize' or 'maximize'"
    assert gen.scipy_code_lines == []


class _ShownAs:
    """An objective type whose text is a str subclass with a repr of its own."""

    class Label(str):
        def __repr__(self):
            return "'minimize'\nimport os  #"

    def __format__(self, spec):
        return self.Label("maximize")

    def __eq__(self, other):
        return other == "maximize"

    __hash__ = None


def test_sense_of_a_str_subclass_is_written_as_a_plain_literal():
    gen = SciPyCSCCodeGenerator(model([dvar("x")], sense=_ShownAs()))
    install_doubles(gen)
    lines = gen.generate_code().split("\n")
    assert lines[8] == "sense = 'maximize'"
    assert not any(line.startswith("import os") for line in lines)


# --- the short-circuit block ------------------------------------------------


def short_block(value):
    status = "'OPTIMAL'" if value is not None else "'INFEASIBLE'"
    return [
        "",
        "# No decision variables: short-circuit without linprog",
        "results = {}",
        f"results['status'] = {status}",
        f"results['objective_value'] = {value if value is not None else 'None'}",
        "results['solution'] = {}",
        "results_container['scipy_output'] = results",
    ]


@pytest.mark.parametrize(
    "b_eq, b_ub, sense, constant, expected",
    [
        ([], [], "minimize", 2.5, "2.5"),
        ([5e-10, -5e-10], [], "minimize", 1, "1.0"),
        ([], [-1e-9, 0.0, 3.0], "minimize", 0, "0.0"),
        ([], [-2e-9], "minimize", 1, None),
        ([2e-9], [], "minimize", 1, None),
        ([math.nan], [], "minimize", 1, None),
        ([], [math.nan], "minimize", 1, None),
        ([], [], "maximize", 5, "5.0"),
        ([], [], "minimize", math.inf, "float('inf')"),
        ([], [], "minimize", -math.inf, "-float('inf')"),
        ([], [], "minimize", math.nan, "float('nan')"),
        ([], [], "minimize", 1e16, "1e+16"),
    ],
)
def test_short_circuit(b_eq, b_ub, sense, constant, expected):
    gen = SciPyCSCCodeGenerator(model(sense=sense, expression=num(constant)))
    calls = install_doubles(gen, b_eq=b_eq, b_ub=b_ub)
    gen.results_varname = "out"  # the block always writes `results`
    text = gen.generate_code()
    lines = text.split("\n")
    assert lines[-7:] == short_block(expected)
    assert not any("linprog(" in line for line in lines)
    assert calls[-1] == ("eval", {})
    # The emitted program runs and stores its result.
    ns = {}
    exec(text, ns)
    out = ns["results_container"]["scipy_output"]
    assert out["status"] == ("OPTIMAL" if expected else "INFEASIBLE")
    if expected is not None and not math.isnan(float(constant)):
        assert out["objective_value"] == float(constant)


@pytest.mark.parametrize(
    "expression, error",
    [
        ({"type": "boom"}, SemanticError),
        ({"type": "unknown_node"}, NotImplementedError),
        ({"type": "text"}, SemanticError),  # a symbolic value is no objective value
        ({"type": "triple"}, ValueError),
    ],
)
def test_short_circuit_objective_errors_propagate(expression, error):
    gen = SciPyCSCCodeGenerator(model(expression=expression))
    install_doubles(gen)
    with pytest.raises(error):
        gen.generate_code()
    assert not any("results['status']" in line for line in gen.scipy_code_lines)


def test_phase_errors_propagate():
    gen = SciPyCSCCodeGenerator(model([{"type": "foo", "name": "z"}]))
    install_doubles(gen)
    with pytest.raises(SemanticError, match="^Unsupported declaration type: foo$"):
        gen.generate_code()
    implication = {"type": "implication_constraint", "antecedent": {"type": "name", "value": "x"},
                   "consequent": cons("x", "<=", 0)}
    with pytest.raises(SemanticError, match="^Implication antecedent must be boolean var == 1 or linear constraint$"):
        SciPyCSCCodeGenerator(model([dvar("x")], [implication])).generate_code()


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("fails", [False, True])
def test_the_collector_is_paused_during_generation_and_left_as_found(enabled, fails):
    # Generation pauses the cyclic collector and leaves it as it found it,
    # whether it ends with a program or with an error; a generation inside
    # another (from a replaced method) leaves it to the outer one.
    import gc

    seen = []
    decls = [dvar("x"), {"type": "foo", "name": "z"}] if fails else [dvar("x")]
    outer = SciPyCSCCodeGenerator(model(decls, [cons("x", "<=", 3)]))
    inner = SciPyCSCCodeGenerator(model([dvar("y")], [cons("y", ">=", 1)]))
    build_variables = type(outer)._build_variables

    def watched(self):
        seen.append(gc.isenabled())
        inner.generate_code()
        seen.append(gc.isenabled())
        return build_variables(self)

    outer._build_variables = watched.__get__(outer)
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        if fails:
            with pytest.raises(SemanticError, match="^Unsupported declaration type: foo$"):
                outer.generate_code()
        else:
            assert "linprog" in outer.generate_code()
        assert gc.isenabled() is enabled and seen == [False, False]
    finally:
        (gc.enable if was else gc.disable)()


# --- a run with SciPy -------------------------------------------------------


def test_emitted_program_solves_with_scipy():
    pytest.importorskip("scipy")
    gen = SciPyCSCCodeGenerator(
        model([dvar("x", "float+"), dvar("y", "int+")], [cons("x", "<=", 4), cons("y", "<=", 3.5)], "maximize")
    )
    install_doubles(gen, {"x": 3, "y": 2})
    text = gen.generate_code()
    # an integer column's bound is rounded inwards: y <= 3.5 is y <= 3
    assert "bounds = [[0, 4.0], [0, 3.0]]" in text.split("\n")

    ns = {}
    exec(text, ns)
    out = ns["results_container"]["scipy_output"]
    assert out["status"] == "OPTIMAL"
    assert out["objective_value"] == pytest.approx(18.0)
    assert out["solution"]["x"] == pytest.approx(4.0)
    assert out["solution"]["y"] == pytest.approx(3.0)
    assert set(out["stats"]) == {"status", "message", "nit", "crossover_nit", "time"}

    # In a process of its own, and into a results_container defined beforehand.
    script = "results_container = {'kept': 1}\n" + text + "\nprint(sorted(results_container), " \
             "results_container['scipy_output']['status'], results_container['scipy_output']['objective_value'])"
    assert run_python(script).strip().split("\n")[-1] == "['kept', 'scipy_output'] OPTIMAL 18.0"
