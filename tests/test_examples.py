"""The example models (parsed JSON form) solved to their textbook optima, the
JSON loader, the package's `solve` and `OPLCompiler.compile_model` on the
parsed form, and the solve server's five tools through a real MCP client."""

import contextlib
import importlib.util
import io
import json
from pathlib import Path

import numpy as np
import pytest
from scipy.optimize import linprog

import tanvex
from tanvex import model_json
from tanvex._unavailable import FrontEndUnavailableError
from tanvex.sparseforge import SciPyCSCCodeGenerator
from tanvex.tanvex_core import OPLCompiler

from mcp_session import ServerSession

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# Optima known independently of the generator (textbook values).
OPTIMA = {
    "lp2": 36.0,          # Wyndor Glass: x = 2, y = 6
    "diet": 92.5,         # Polly's diet: 4 oatmeal, 4.5 milk, 2 cherry pie
    "transport": 153.675, # Dantzig's transportation problem (thousands of dollars)
    "assignment": 13.0,   # 4 x 4 assignment: 2 + 6 + 1 + 4
    "knapsack": 15.0,     # every item but the 12 kg one
    "pairs": 7.0,         # at most one of each pair: the heaviest weight
}


def paths(example):
    return EXAMPLES / example / "model.json", EXAMPLES / example / "data.json"


def quiet(f, *args):
    with contextlib.redirect_stdout(io.StringIO()):
        return f(*args)


@pytest.mark.parametrize("example", sorted(OPTIMA))
def test_examples_solve_to_their_optima(example):
    model, data = paths(example)
    out = quiet(tanvex.solve, str(model), str(data))
    assert out["status"] == "OPTIMAL"
    assert out["objective_value"] == pytest.approx(OPTIMA[example], abs=1e-6)


# What a model without its data is told: every set and parameter it uses.
WITHOUT_DATA = {
    "diet": "No data given for set 'Foods', set 'Nutrients', parameter 'cost', parameter 'maxServings', "
            "parameter 'amount' and parameter 'minimum', which the model uses.",
    "transport": "No data given for set 'Plants', set 'Markets', parameter 'capacity', parameter 'demand', "
                 "parameter 'distance' and parameter 'freight', which the model uses.",
    "knapsack": "No data given for parameter 'value', parameter 'weight' and parameter 'capacity', "
                "which the model uses.",
    "pairs": "No data given for parameter 'w', which the model uses.",
    "assignment": "No data given for parameter 'n' and parameter 'cost', which the model uses.",
}


@pytest.mark.parametrize("example", sorted(WITHOUT_DATA))
def test_examples_without_their_data_are_refused(example):
    with pytest.raises(tanvex.SemanticError) as e:
        quiet(tanvex.solve, str(paths(example)[0]))
    assert str(e.value) == WITHOUT_DATA[example]


def data_entries():
    """(example, entry, kind) for every top-level entry of every example's data."""
    cases = []
    for folder in sorted(p for p in EXAMPLES.iterdir() if (p / "data.json").is_file()):
        model, data = (model_json.load(p) for p in paths(folder.name))
        kinds = {d["name"]: "parameter" if d["type"].startswith(("parameter", "tuple_array")) else "set"
                 for d in model["declarations"] if "name" in d}
        cases += [(folder.name, entry, kinds[entry]) for entry in data]
    return cases


@pytest.mark.parametrize("example, entry, kind", data_entries())
@pytest.mark.parametrize("how", ["removed", "None"])
def test_each_entry_of_an_examples_data_left_out_is_named(example, entry, kind, how):
    """Any one entry left out is named, before any reading stumbles over it."""
    model, data = (model_json.load(p) for p in paths(example))
    if how == "removed":
        del data[entry]
    else:
        data[entry] = None
    with pytest.raises(tanvex.SemanticError) as e:
        SciPyCSCCodeGenerator(model, data).generate_code()
    assert str(e.value) == f"No data given for {kind} '{entry}', which the model uses."


def test_diet_matches_a_direct_linprog_of_its_data():
    data = model_json.load(paths("diet")[1])
    amount = np.array(data["amount"], dtype=float)  # foods x nutrients
    direct = linprog(data["cost"], A_ub=-amount.T, b_ub=[-m for m in data["minimum"]],
                     bounds=[(0, u) for u in data["maxServings"]], method="highs")
    out = quiet(tanvex.solve, *map(str, paths("diet")))
    assert out["objective_value"] == pytest.approx(direct.fun)
    servings = [out["solution"][f"servings_{f}"] for f in data["Foods"]]
    assert servings == pytest.approx(list(direct.x))


def test_assignment_picks_one_job_per_worker():
    out = quiet(tanvex.solve, *map(str, paths("assignment")))
    chosen = sorted(k for k, v in out["solution"].items() if v > 0.5)
    assert chosen == ["x_1_2", "x_2_1", "x_3_3", "x_4_4"]


def test_the_caller_ast_and_data_are_left_unchanged():
    model, data = (model_json.load(p) for p in paths("transport"))
    before = json.dumps([model, data], sort_keys=True)
    SciPyCSCCodeGenerator(model, data).generate_code()
    assert json.dumps([model, data], sort_keys=True) == before


# --- the JSON form ---------------------------------------------------------------

def test_tagged_tuples_and_keys_round_trip():
    value = {"cost": {("a", 1): 5.0, 2: [(1, "x")]}, "S": [(1, ("n", 2))], "plain": {"k": [1, 2.5, None, True]}}
    text = model_json.dumps(value)
    assert json.loads(text)["S"] == [{"$tuple": [1, {"$tuple": ["n", 2]}]}]
    assert model_json.loads(text) == value


def test_tuple_keyed_data_reaches_the_program():
    # forall(r in Routes) ship[r] <= cap[r]; max sum ship, with tuple data
    routes = [("a", 1), ("b", 2)]
    model = {"declarations": [{"type": "set_of_tuples_external", "name": "Routes"},
                              {"type": "parameter_external_indexed", "name": "cap",
                               "dimensions": [{"type": "named_set_dimension", "name": "Routes"}]},
                              {"type": "dvar_indexed", "name": "ship", "var_type": "float+",
                               "dimensions": [{"type": "named_set_dimension", "name": "Routes"}]}],
             "objective": {"type": "maximize", "expression": {
                 "type": "sum", "iterators": [{"iterator": "r", "range": {"type": "named_set", "name": "Routes"}}],
                 "expression": {"type": "indexed_name", "name": "ship",
                                "dimensions": [{"type": "name_reference_index", "name": "r"}]}}},
             "constraints": [{"type": "forall_constraint",
                              "iterators": [{"iterator": "r", "range": {"type": "named_set", "name": "Routes"}}],
                              "constraint": {"type": "constraint", "op": "<=",
                                             "left": {"type": "indexed_name", "name": "ship",
                                                      "dimensions": [{"type": "name_reference_index", "name": "r"}]},
                                             "right": {"type": "indexed_name", "name": "cap",
                                                       "dimensions": [{"type": "name_reference_index", "name": "r"}]}}}]}
    data_text = model_json.dumps({"Routes": routes, "cap": {routes[0]: 3, routes[1]: 4.5}})
    _, source, data = OPLCompiler().compile_model(json.dumps(model), data_text)
    assert data["cap"] == {("a", 1): 3, ("b", 2): 4.5}
    ns = {}
    quiet(exec, source, ns)
    assert ns["results_container"]["scipy_output"]["objective_value"] == pytest.approx(7.5)


# --- the stand-ins on the parsed form ----------------------------------------------

def test_compile_model_returns_the_source_in_second_place():
    model, data = (p.read_text(encoding="utf-8") for p in paths("knapsack"))
    result = OPLCompiler().compile_model(model, data, solver="highs")
    assert len(result) == 3 and result[0]["objective"]["type"] == "maximize"
    assert result[1].startswith("import numpy as np\n") and result[2]["capacity"] == 15


@pytest.mark.parametrize("text", ["dvar float x; minimize x;", "{string} S = ...;"])
def test_opl_text_still_needs_the_front_end(tmp_path, text):
    with pytest.raises(FrontEndUnavailableError, match="OPL front end"):
        OPLCompiler().compile_model(text)
    (tmp_path / "m.mod").write_text(text, encoding="utf-8")
    with pytest.raises(FrontEndUnavailableError, match="OPL front end"):
        tanvex.solve(str(tmp_path / "m.mod"))


def test_broken_json_and_data_are_named(tmp_path):
    with pytest.raises(ValueError, match="^The model text is not valid JSON"):
        OPLCompiler().compile_model('{"declarations": [}')
    model = paths("lp2")[0].read_text(encoding="utf-8")
    with pytest.raises(ValueError, match="data of a model in parsed JSON form must be JSON"):
        OPLCompiler().compile_model(model, "n = 5;")
    with pytest.raises(FrontEndUnavailableError, match="Gurobi"):
        OPLCompiler().compile_model(model, None, solver="gurobi")
    with pytest.raises(FileNotFoundError):
        tanvex.solve(str(tmp_path / "missing.json"))


# --- the example runner (examples/solve.py) -------------------------------------------

def runner():
    spec = importlib.util.spec_from_file_location("example_runner", EXAMPLES / "solve.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_runner_names_a_path_where_there_is_no_file_and_solves_nothing(tmp_path, capsys, monkeypatch):
    main = runner().main
    monkeypatch.setattr(tanvex, "solve", None)  # nothing may be solved
    model, data = paths("diet")
    typo_data, typo_model = str(tmp_path / "dta.json"), str(tmp_path / "modle.json")
    for argv, named in (([str(model), typo_data], f"the data file {typo_data!r} does not exist"),
                        ([typo_model, str(data)], f"the model file {typo_model!r} does not exist"),
                        ([str(tmp_path / "no folder")], "model file")):
        assert main(argv) == 2
        out, err = capsys.readouterr()
        assert out == "" and named in err


def test_the_runner_says_why_a_model_is_refused(capsys):
    model, _ = paths("diet")
    assert runner().main([str(model)]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("error: ") and "No data given for set 'Foods'" in err
    assert "Traceback" not in err


def test_the_runner_prints_the_solvers_message_when_not_optimal(tmp_path, capsys):
    # x + y <= -1 over x, y >= 0: infeasible.
    name = {"type": "name", "value": "x"}
    model = {"declarations": [{"type": "dvar", "name": v, "var_type": "float+"} for v in "xy"],
             "objective": {"type": "minimize", "expression": name},
             "constraints": [{"type": "constraint", "op": "<=",
                              "left": {"type": "binop", "op": "+", "left": name, "right": {"type": "name", "value": "y"}},
                              "right": {"type": "number", "value": -1}}]}
    (tmp_path / "model.json").write_text(json.dumps(model), encoding="utf-8")
    assert runner().main([str(tmp_path)]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "status: INFEASIBLE" and out[1].startswith("message: ") and "infeasible" in out[1]


# --- the solve server through a real MCP client ------------------------------------

@pytest.fixture(scope="module")
def server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("examples_server")
    session = ServerSession(["-m", "tanvex.tanvex_mcp"], tmp, tmp / "stderr.log")
    yield session
    session.close()


def tool_result(result):
    assert not result.isError, result.content
    (content,) = result.content
    return content.text


def test_all_five_tools_on_the_examples(server):
    model, data = paths("transport")
    solved = json.loads(tool_result(server.call_tool("solve_files_tool", {"model_path": str(model),
                                                                          "data_path": str(data)})))
    assert solved["status"] == "OPTIMAL" and solved["objective_value"] == pytest.approx(153.675)
    # One document may hold both, the data under "data".
    both = {**model_json.load(model), "data": model_json.load(data)}
    texts = {"model_text": model_json.dumps(both)}
    solved = json.loads(tool_result(server.call_tool("solve_strings_tool", texts)))
    assert solved["objective_value"] == pytest.approx(153.675)
    lp2 = {"model_text": paths("lp2")[0].read_text(encoding="utf-8")}
    assert json.loads(tool_result(server.call_tool("solve_strings_tool", lp2)))["objective_value"] == 36.0
    for name, args in (("export_py_files_tool", {"model_path": str(model), "data_path": str(data)}),
                       ("export_py_strings_tool", texts)):
        source = tool_result(server.call_tool(name, args))
        ns = {}
        quiet(exec, source, ns)
        assert ns["results_container"]["scipy_output"]["objective_value"] == pytest.approx(153.675)
    # Data under an argument name the tool does not have is dropped by the
    # server library: the model without its data is refused, naming them.
    misspelt = {"model_text": paths("diet")[0].read_text(encoding="utf-8"),
                "data": paths("diet")[1].read_text(encoding="utf-8")}
    refused = server.call_tool("solve_strings_tool", misspelt)
    assert refused.isError and WITHOUT_DATA["diet"] in refused.content[0].text
    grammar = tool_result(server.call_tool("read_tanvex_grammar_tool"))
    example = grammar.split("```json\n")[1].split("```")[0]
    assert json.loads(tool_result(server.call_tool("solve_strings_tool", {"model_text": example})))["status"] == "OPTIMAL"


@pytest.mark.parametrize("example", sorted(OPTIMA))
def test_string_tools_take_the_model_and_the_data_as_two_json_texts(server, example):
    # The data text goes through `data_text` exactly as the client sends it
    # (the server library would read it as JSON first, and refuse it).
    model, data = (p.read_text(encoding="utf-8") for p in paths(example))
    texts = {"model_text": model, "data_text": data}
    solved = json.loads(tool_result(server.call_tool("solve_strings_tool", texts)))
    assert solved["status"] == "OPTIMAL"
    assert solved["objective_value"] == pytest.approx(OPTIMA[example], abs=1e-6)
    source = tool_result(server.call_tool("export_py_strings_tool", {**texts, "solver": "HiGHS"}))
    ns = {}
    quiet(exec, source, ns)
    assert ns["results_container"]["scipy_output"]["objective_value"] == pytest.approx(OPTIMA[example], abs=1e-6)
