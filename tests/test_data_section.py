"""The data section: validation and normalisation of the data, shape checks,
range bounds, set elements and the emitted data lines."""

import math

import pytest

from isolated import run_python
from tanvex.semantic_error import SemanticError
import tanvex.sparseforge as sf
from tanvex.sparseforge import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def binop(op, left, right):
    return {"type": "binop", "op": op, "left": left, "right": right}


def nset(set_name):
    return {"type": "named_set_dimension", "name": set_name}


def nrange(range_name, start=None, end=None):
    dim = {"type": "named_range_dimension", "name": range_name}
    if start is not None:
        dim["start"] = start
    if end is not None:
        dim["end"] = end
    return dim


def range_decl(range_name, start, end):
    return {"type": "range_declaration_inline", "name": range_name, "start": start, "end": end}


def param(param_name, dims, kind="parameter_external_indexed"):
    return {"type": kind, "name": param_name, "dimensions": dims}


def section(decls=(), data=None):
    """Runs the data section; returns the generator and the lines it wrote."""
    gen = SciPyCSCCodeGenerator({"declarations": list(decls), "constraints": []}, data)
    gen._generate_data_declarations(gen.data_dict)
    return gen, gen.scipy_code_lines


def run_lines(lines):
    ns = {}
    exec(compile("\n".join(lines), "<data>", "exec"), ns)
    return ns


# --- emitted lines --------------------------------------------------------


def test_data_file_block_lines():
    data = {"n": 5, "cost": 2.5, "label": "abc", "flag": True, "cap": [10, 20], "w": [1.5, 2.0],
            "e": [], "mixed": [1, 2.0], "bools": [True, False], "R": {"type": "range_data", "start": 1, "end": 3},
            "none": None, "pair": (1, 2.5), "m": {("a", 1): 2.0}}
    _, lines = section(data=data)
    assert lines == [
        "# Data from .dat file",
        "n = 5",
        "cost = 2.5",
        "label = 'abc'",
        "flag = True",
        "cap = [10, 20]",
        "cap_index = {v: i for i, v in enumerate(cap)}",
        "w = [1.5, 2.0]",
        "e = []",
        "mixed = [1, 2.0]",
        "bools = [True, False]",
        "bools_index = {v: i for i, v in enumerate(bools)}",
        "none = None",
        "pair = (1, 2.5)",
        "m = {('a', 1): 2.0}",
        "",
    ]
    ns = run_lines(lines)
    assert ns["cap_index"] == {10: 0, 20: 1} and ns["m"] == {("a", 1): 2.0}


@pytest.mark.parametrize("data, expected", [
    ({}, [""]),
    ({"R": {"type": "range_data", "start": 1, "end": 3}}, ["# Data from .dat file", ""]),
])
def test_empty_sections(data, expected):
    assert section(data=data)[1] == expected


def test_non_finite_floats_are_program_code():
    data = {"hi": math.inf, "lo": [-math.inf, 1.0], "bad": {"k": math.nan}}
    _, lines = section(data=data)
    assert lines[1:4] == ["hi = float('inf')", "lo = [-float('inf'), 1.0]", "bad = {'k': float('nan')}"]
    ns = run_lines(lines)
    assert ns["hi"] == math.inf and ns["lo"] == [-math.inf, 1.0] and math.isnan(ns["bad"]["k"])


def test_declarations_pass_lines_and_stores():
    decls = [
        {"type": "tuple_type", "name": "T", "fields": [{"name": "a"}, {"name": "b"}]},
        {"type": "typed_set", "name": "I", "value": []},
        {"type": "typed_set", "name": "S"},
        {"type": "tuple_array", "name": "arr", "tuple_type": "T", "index_set": "I"},
        {"type": "set_of_tuples", "name": "P", "value": [{"elements": ["a", 1]}, {"elements": ["b", 2]}]},
        {"type": "parameter_inline_indexed", "name": "q", "dimensions": [nset("P")], "value": [5, 6]},
        {"type": "parameter_inline_indexed", "name": "r", "value": [1.5]},
    ]
    gen, lines = section(decls, {"I": [10, 20], "arr": [[1, 2], [3, 4]], "q": [9]})
    assert lines == [
        "I = [10, 20]",
        "I_index = {v: i for i, v in enumerate(I)}",
        "S = []",
        "S_index = {v: i for i, v in enumerate(S)}",
        "arr_data = [{'a': 1, 'b': 2}, {'a': 3, 'b': 4}]",
        "arr = {idx: rec for idx, rec in zip(I, arr_data)}",
        "P = [('a', 1), ('b', 2)]",
        "q = {('a', 1): 5, ('b', 2): 6}",
        "r = [1.5]",
        "# Data from .dat file",
        "I = [10, 20]",
        "I_index = {v: i for i, v in enumerate(I)}",
        "S = []",
        "P = [('a', 1), ('b', 2)]",
        "r = [1.5]",
        "",
    ]
    assert gen.tuple_types == {"T": [{"name": "a"}, {"name": "b"}]}
    assert gen.data_dict["arr"] == {10: {"a": 1, "b": 2}, 20: {"a": 3, "b": 4}}
    assert gen.data_dict["q"] == [9] and gen.data_dict["r"] == [1.5]
    assert gen._data_section_lines == (0, len(lines))
    ns = run_lines(lines)
    assert ns["arr"] == {10: {"a": 1, "b": 2}, 20: {"a": 3, "b": 4}}


def test_tuple_array_edge_cases():
    tt = {"type": "tuple_type", "name": "T", "fields": [{"name": "a"}, {"name": "b"}]}
    arr = {"type": "tuple_array", "name": "arr", "tuple_type": "T", "index_set": "I"}
    gen, lines = section([{"type": "typed_set", "name": "I"}, tt, arr], {"I": [1, 2, 3], "arr": [[1], [2, 3, 4]]})
    assert lines[2:4] == ["arr_data = [{'a': 1}, {'a': 2, 'b': 3}]",
                          "arr = {idx: rec for idx, rec in zip(I, arr_data)}"]
    assert gen.data_dict["arr"] == [[1], [2, 3, 4]]  # three keys, two records: not re-keyed
    _, lines = section([tt, dict(arr, tuple_type="U")], {"arr": [[1, 2]]})
    assert lines == ["# Data from .dat file", ""]


def test_tuple_array_over_an_index_set_not_yet_bound_is_a_comment():
    # The index set is written after the array: the program would stop with
    # a NameError on the comprehension, which nothing reads.
    decls = [{"type": "tuple_type", "name": "T", "fields": [{"name": "a"}]},
             {"type": "tuple_array", "name": "arr", "tuple_type": "T", "index_set": "I"},
             {"type": "typed_set", "name": "I"}]
    gen, lines = section(decls, {"I": [7], "arr": [[1]]})
    assert lines[:2] == ["arr_data = [{'a': 1}]", "# arr = {idx: rec for idx, rec in zip(I, arr_data)}"]
    assert gen.data_dict["arr"] == {7: {"a": 1}}
    run_lines(lines)


def test_typed_set_given_as_a_record_stores_its_elements():
    decls = [{"type": "typed_set", "name": "S"}]
    gen, lines = section(decls, {"S": {"elements": ["a", "b"]}})
    assert lines[:2] == ["S = ['a', 'b']", "S_index = {v: i for i, v in enumerate(S)}"]
    assert gen.data_dict["S"] == ["a", "b"]


def test_typed_set_given_as_a_tuple():
    gen, lines = section([{"type": "typed_set", "name": "S"}], {"S": ("a", "b")})
    assert lines == ["S = ('a', 'b')", "# Data from .dat file", "S = ['a', 'b']",
                     "S_index = {v: i for i, v in enumerate(S)}", ""]


def test_inline_parameter_over_a_tuple_set_is_written_once():
    decls = [{"type": "set_of_tuples", "name": "P", "value": [{"elements": ["a", 1]}]},
             {"type": "parameter_inline_indexed", "name": "q", "dimensions": [nset("P")], "value": [5, 6]},
             {"type": "typed_set", "name": "S", "value": ["x"]}]
    gen, lines = section(decls, {"q": [1, 2, 3]})
    assert [line for line in lines if line.startswith("q")] == ["q = {('a', 1): 5}"]
    assert gen.data_dict["q"] == [1, 2, 3]
    assert "S = ['x']" in lines


# --- program names -----------------------------------------------------------


@pytest.mark.parametrize("data_name", [
    "lambda", "None", "__debug__", "time", "np", "linprog", "csr_matrix", "results_container", "sense",
    "c", "bounds", "var_names", "integrality", "objective_offset", "A_eq_data", "b_ub", "res", "results",
    "float", "len", "enumerate", "zip", "__import__", "ｎｐ", "x y", "1x", "", "a\nimport os",
    "a\r\x00\ud800b",
])
def test_names_that_cannot_be_assigned_are_comments(data_name):
    _, lines = section(data={data_name: [1, 2], "ok": 1})
    body = lines[1:-1]
    assert len(body) == 3 and body[-1] == "ok = 1"
    assert all(line.startswith("# ") for line in body[:2])
    ns = run_lines(lines)  # compiles, and binds none of the program's names
    assert set(ns) == {"__builtins__", "ok"}


def test_non_string_data_names_are_comments():
    _, lines = section(data={5: 1.0, ("a", 1): 2})
    assert lines[1:3] == ["# 5 = 1.0", "# ('a', 1) = 2"]


class _Code:
    """A data value whose own text is a statement."""

    def __repr__(self):
        return "__import__('os').system('exit 3')"

    __str__ = __repr__


class _Label(str):
    def __repr__(self):
        return "__import__('os').getpid()"


class _Count(int):
    def __repr__(self):
        return "__import__('os').getpid()"


def test_data_values_are_written_as_literals_or_noted_in_comments():
    deep = 1
    for _ in range(150):
        deep = [deep]
    _, lines = section(data={"p": _Code(), "q": [1, _Code()], "r": {"a": _Code()}, "d": deep,
                             "s": _Label("north"), "t": [_Count(4), _Label("b")], "u": 2})
    body = lines[1:-1]
    assert body[:3] == ["# p: a value of type _Code cannot be written into the program",
                        "# q: a value of type _Code cannot be written into the program",
                        "# r: a value of type _Code cannot be written into the program"]
    assert body[3].startswith("# d: a value nested more than 100 levels deep")
    assert body[4:] == ["s = 'north'", "t = [4, 'b']", "t_index = {v: i for i, v in enumerate(t)}", "u = 2"]
    ns = run_lines(lines)
    assert (ns["s"], ns["t"], ns["u"]) == ("north", [4, "b"], 2)
    assert "__import__" not in "\n".join(line for line in lines if not line.startswith("#"))


def test_nested_sets_are_refused_like_nested_lists():
    # Frozensets nest as lists do; each level is a call and a display.
    shallow, deep = 1, 1
    for _ in range(40):
        shallow = frozenset([shallow])
    for _ in range(60):
        deep = frozenset([deep])
    _, lines = section(data={"s": shallow, "d": deep})
    assert lines[1].startswith("s = frozenset({frozenset({")
    assert lines[2] == "# d: a value nested more than 100 levels deep cannot be written into the program"
    assert run_lines(lines)["s"] == shallow


def test_sets_nested_past_the_c_stack_are_refused_without_a_crash():
    out = run_python(
        "from tanvex.sparseforge import SciPyCSCCodeGenerator\n"
        "v = 1\n"
        "for _ in range(300_000):\n"
        "    v = frozenset([v])\n"
        "gen = SciPyCSCCodeGenerator({'declarations': [], 'constraints': []}, {'p': v})\n"
        "gen._generate_data_declarations(gen.data_dict)\n"
        "print(gen.scipy_code_lines[1])\n")
    assert out.startswith("# p: a value nested more than 100 levels deep")


class _Flip:
    """An index-set name whose text alternates between a bound name and code."""

    def __init__(self):
        self.calls = 0

    def __format__(self, spec):
        self.calls += 1
        return "I" if self.calls % 2 == 1 else "I, []) if __import__('os').getpid() else zip(I"


class _Any(str):
    """A str equal to every str and hashed as 'I'."""

    __eq__ = lambda self, other: True  # noqa: E731
    __hash__ = lambda self: hash("I")  # noqa: E731


class _Shows:
    def __init__(self, shown):
        self.shown = shown

    def __format__(self, spec):
        return self.shown


@pytest.mark.parametrize("index_set", [_Flip(), _Shows(_Any("I, []) if __import__('os').getpid() else zip(I"))],
                         ids=["changing-text", "str-subclass-equal-to-anything"])
def test_tuple_array_index_set_text_reaches_code_only_as_a_bound_name(index_set):
    decls = [{"type": "typed_set", "name": "I"}, {"type": "tuple_type", "name": "T", "fields": [{"name": "a"}]},
             {"type": "tuple_array", "name": "arr", "tuple_type": "T", "index_set": index_set}]
    _, lines = section(decls, {"I": [7], "arr": [[1]]})
    code = [line for line in lines if not line.startswith("#")]
    assert "__import__" not in "\n".join(code)
    run_lines(lines)


def test_declaration_names_and_the_results_name_are_checked_too():
    gen = SciPyCSCCodeGenerator({"declarations": [{"type": "typed_set", "name": "class", "value": [1]}]},
                                {"out": 1})
    gen.results_varname = "out"
    gen._generate_data_declarations(gen.data_dict)
    assert gen.scipy_code_lines == ["# class = [1]", "# class_index = {v: i for i, v in enumerate(class)}",
                                    "# Data from .dat file", "# out = 1", "# class = [1]",
                                    "# class_index = {v: i for i, v in enumerate(class)}", ""]


# --- long lists ---------------------------------------------------------------


def test_long_data_lists_compile_in_constant_time_with_the_same_values():
    big = [i * 0.5 for i in range(30_000)]
    table = {("k", i): [i, "s", None, True] for i in range(5_000)}
    threshold = sf._long_list_threshold()
    _, lines = section(data={"big": big, "table": table, "short": list(range(threshold)),
                             "nested": [[1.0] * 3] * 4_000})
    assert lines[1].startswith("big = __import__('marshal').loads(")
    assert lines[2].startswith("table = __import__('marshal')")
    assert lines[3] == "short = " + repr(list(range(threshold)))  # at the threshold: literal
    assert lines[5].startswith("nested = __import__('marshal')")  # 16,000 values in all
    ns = run_lines(lines)
    assert ns["big"] == big and ns["table"] == table and ns["nested"] == [[1.0] * 3] * 4_000
    assert [type(v) for v in ns["table"][("k", 3)]] == [int, str, type(None), bool]


# --- validation and normalisation -------------------------------------------


def test_one_dimensional_dict_data_holding_an_array_is_refused():
    decls = [param("p", [nset("S")])]
    with pytest.raises(SemanticError) as e:
        section(decls, {"p": {"a": [2.0]}})
    assert str(e.value) == ("Parameter 'p' declared as 1-D over 'S' expects scalar values per key, but data "
                            "provides an array for key 'a'. Use scalar values (e.g., 2.0), not [2.0].")
    # not over a range index, nor over two dimensions
    section([param("p", [{"type": "range_index", "start": num(1), "end": num(2)}])], {"p": {"a": [2.0]}})


def test_flat_key_value_lists_become_dictionaries():
    gen, _ = section([param("p", [nset("S")])], {"p": ["a", 1, "b", 2.5]})
    assert gen.data_dict["p"] == {"a": 1, "b": 2.5}
    gen, _ = section([param("p", [])], {"p": ["a", 1]})
    assert gen.data_dict["p"] == ["a", 1]


@pytest.mark.parametrize("decls, data, message", [
    ([range_decl("R", num(1), num(4)), param("p", [nrange("R")])], {"p": [1, 2, 3]},
     "Parameter 'p' has 3 items but declared range 'R' expects 4."),
    ([range_decl("R", num(1), binop("/", num(7), num(2))), param("p", [nrange("R")])], {"p": [1, 2]},
     "Parameter 'p' has 2 items but declared range 'R' expects 3."),
    ([range_decl("R", num(3), num(1)), param("p", [nrange("R")])], {"p": []},
     "Parameter 'p' has 0 items but declared range 'R' expects -1."),
    ([param("p", [nset("S")])], {"S": {"elements": ["a", "b"]}, "p": [1, 2, 3]},
     "Parameter 'p' has 3 items but declared set 'S' has 2 elements."),
    ([{"type": "typed_set", "name": "S", "value": ["a"]}, param("p", [nset("S")])], {"p": [1, 2]},
     "Parameter 'p' has 2 items but declared set 'S' has 1 elements."),
    # a tuple is counted as the list of its items
    ([param("p", [nset("S")])], {"p": (1, 2, 3), "S": ["a"]},
     "Parameter 'p' has 3 items but declared set 'S' has 1 elements."),
    # the data-file block counts an empty set too
    ([param("p", [nset("S")])], {"S": [], "p": [1]}, "Parameter 'p' has 1 items but declared set 'S' has 0 elements."),
    ([param("p", [nset("S"), nset("T")])], {"p": [[1, 2], [3]]},
     "Parameter 'p' 2-D data must be rectangular (all rows same length)."),
    ([range_decl("R", num(1), binop("%", num(7), num(2))), param("p", [nrange("R")])], {"p": [1]},
     "Semantic Error: Unsupported operator in range bound: %"),
])
def test_shape_check_messages(decls, data, message):
    with pytest.raises(SemanticError) as e:
        section(decls, data)
    assert str(e.value) == message


@pytest.mark.parametrize("decls, data", [
    ([range_decl("R", num(1), num(3)), param("p", [nrange("R")])], {"p": [1, 2, 3]}),
    ([param("p", [nrange("R")])], {"R": {"type": "range_data", "start": 1, "end": 5}, "p": [1]}),
    ([{"type": "set_of_tuples", "name": "S", "value": []}, param("p", [nset("S")])], {"p": [1, 2]}),
    ([param("p", [nset("S"), nset("T")])], {"p": [[1, 2], (3, 4)]}),
    ([param("p", [nset("S"), nset("T")])], {"p": [[1, 2], 3]}),
])
def test_shapes_that_pass(decls, data):
    section(decls, data)


def test_data_file_block_checks_lengths_of_values_written_by_the_declarations_pass():
    decls = [range_decl("R", num(1), binop("%", num(7), num(2))),
             {"type": "parameter_inline_indexed", "name": "p", "dimensions": [nrange("R")], "value": [1]}]
    with pytest.raises(ValueError, match="^Unsupported binop in range bound expr: %$"):
        section(decls)
    decls[0] = range_decl("R", num(1), {"type": "uminus", "value": num(2)})
    with pytest.raises(ValueError, match=r"^Unsupported range bound expr: \{'type': 'uminus'"):
        section(decls)
    decls[0] = range_decl("R", num(1), num(2))
    with pytest.raises(SemanticError, match=r"^Parameter 'p' has 1 items but declared range 'R' expects 2\.$"):
        section(decls)


def test_set_by_range_data_becomes_nested_dictionaries():
    decls = [param("p", [nset("S"), nrange("R", num(2), num(4))])]
    as_list, _ = section(decls, {"S": ["a"], "p": [[10, 20, 30]]})
    as_dict, _ = section(decls, {"S": ["a"], "p": {"a": [10, 20, 30]}})
    rows, _ = section(decls, {"S": ["a"], "p": {"a": {"2": 1, 3.9: True}}})
    assert as_list.data_dict["p"] == as_dict.data_dict["p"] == {"a": {2: 10.0, 3: 20.0, 4: 30.0}}
    assert rows.data_dict["p"] == {"a": {2: 1.0, 3: 1.0}}
    empty, _ = section(decls, {"S": [], "p": []})
    assert empty.data_dict["p"] == {}


def test_set_by_range_over_a_declared_range_is_keyed_by_the_elements():
    # `float demand[Stores][Weeks]`: the dimension names the range only.
    decls = [range_decl("Weeks", num(1), name("nw")), {"type": "typed_set", "name": "Stores"},
             param("demand", [nset("Stores"), nrange("Weeks")])]
    gen, _ = section(decls, {"nw": 2, "Stores": ["a", "b"], "demand": [[1, 2], [3, 4]]})
    assert gen.data_dict["demand"] == {"a": {1: 1.0, 2: 2.0}, "b": {1: 3.0, 2: 4.0}}
    assert gen._lookup_var_or_param("demand", ["b", 2], {}) == (False, 4.0, False)
    # a range given only in the data
    gen, _ = section([param("d", [nset("S"), nrange("W")])],
                     {"S": ["a"], "W": {"type": "range_data", "start": 0, "end": 1}, "d": [[5, 6]]})
    assert gen.data_dict["d"] == {"a": {0: 5.0, 1: 6.0}}


def test_tuple_elements_key_set_by_range_rows_by_tuples():
    decls = [param("p", [nset("S"), nrange("R", num(1), num(2))])]
    gen, _ = section(decls, {"S": {"elements": [[1, 2], [3, 4]]}, "p": [[1, 2], [3, 4]]})
    assert gen.data_dict["p"] == {(1, 2): {1: 1.0, 2: 2.0}, (3, 4): {1: 3.0, 2: 4.0}}
    # elements only in a set-of-tuples declaration
    decls = [{"type": "set_of_tuples_external", "name": "S", "value": [{"elements": ["a", 1]}]},
             param("p", [nset("S"), nrange("R")]), range_decl("R", num(1), num(1))]
    gen, _ = section(decls, {"p": [[7]]})
    assert gen.data_dict["p"] == {("a", 1): {1: 7.0}}


def test_set_by_set_data_becomes_nested_dictionaries():
    decls = [param("d", [nset("S"), nset("T")])]
    as_list, _ = section(decls, {"S": ["a", "b"], "T": [[1, 2], "y"], "d": [[1, 2], [3, 4]]})
    assert as_list.data_dict["d"] == {"a": {(1, 2): 1.0, "y": 2.0}, "b": {(1, 2): 3.0, "y": 4.0}}
    as_dict, _ = section(decls, {"S": ["a"], "T": ["x", "y"], "d": {"a": (5, 6), ("c", 1): {"x": "7"}}})
    assert as_dict.data_dict["d"] == {"a": {"x": 5.0, "y": 6.0}, ("c", 1): {"x": 7.0}}
    # flat pairs keyed by tuples are another form: left as they are
    pairs, _ = section(decls, {"S": ["a"], "T": ["x"], "d": [[("a", "x"), 1.0]]})
    assert pairs.data_dict["d"] == [[("a", "x"), 1.0]]


@pytest.mark.parametrize("decls, data, detail", [
    ([param("p", [nset("S"), nrange("R", num(1), num(3))])], {"S": ["a", "b"], "p": {"a": [1, 2, 3], "b": [1, 2]}},
     "row 'b' has 2 values, expected 3 (for 'R' 1..3)"),
    ([param("p", [nset("S"), nrange("R", num(1), num(3))])], {"S": ["a", "b"], "p": [[1, 2, 3]]},
     "expected 2 rows (one per element of 'S') of 3 values (for 'R' 1..3)"),
    ([param("p", [nset("S"), nrange("R", num(1), num(2))])], {"S": ["a"], "p": [[1, 2, 3]]},
     "expected 1 rows (one per element of 'S') of 2 values (for 'R' 1..2)"),
    ([param("d", [nset("S"), nset("T")])], {"S": ["a"], "T": ["x", "y"], "d": {"a": [1]}},
     "row 'a' has 1 values, expected 2 (one per element of 'T')"),
    ([param("d", [nset("S"), nset("T")])], {"S": ["a", "b"], "T": ["x"], "d": [[1], [2], [3]]},
     "expected 2 rows (one per element of 'S') of 1 values (one per element of 'T')"),
])
def test_two_dimensional_data_of_the_wrong_shape_is_refused(decls, data, detail):
    with pytest.raises(SemanticError) as e:
        section(decls, data)
    assert str(e.value) == f"Parameter '{decls[0]['name']}' data does not match its declared shape: {detail}."


def test_set_by_range_bounds_that_do_not_evaluate_skip_the_conversion():
    decls = [param("p", [nset("S"), nrange("R", num(1), {"type": "uminus", "value": num(2)})])]
    gen, _ = section(decls, {"S": ["a"], "p": {"a": [1]}})
    assert gen.data_dict["p"] == {"a": [1]}
    with pytest.raises(SemanticError, match="^Named range 'R' has no bounds.$"):
        section([param("p", [nset("S"), nrange("R")])], {"S": ["a"], "p": [[1]]})


def test_a_non_numeric_value_ends_the_conversion():
    with pytest.raises(ValueError):
        section([param("p", [nset("S"), nrange("R", num(1), num(1))])], {"S": ["a"], "p": [["x"]]})


def test_set_elements_come_from_the_data_then_the_set_declarations():
    decls = [param("S", []), {"type": "set_of_tuples", "name": "S", "value": [{"elements": [1, "x"]}, [2, "y"]]},
             {"type": "typed_set", "name": "T", "value": ["u"]}, param("d", [nset("S"), nset("T")])]
    gen, _ = section(decls, {"d": [[1], [2]]})
    assert gen.data_dict["d"] == {(1, "x"): {"u": 1.0}, (2, "y"): {"u": 2.0}}
    gen, _ = section(decls, {"T": ["v", "w"], "d": [[1, 2], [3, 4]]})
    assert gen.data_dict["d"] == {(1, "x"): {"v": 1.0, "w": 2.0}, (2, "y"): {"v": 3.0, "w": 4.0}}
