"""Decision-variable declarations, column names and index forms of the generator."""

import math
import sys

import pytest

from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def rng(start, end):
    return {"type": "range_index", "start": start, "end": end}


def nset(set_name):
    return {"type": "named_set_dimension", "name": set_name}


def dvar(var_name, var_type="float"):
    return {"type": "dvar", "name": var_name, "var_type": var_type}


def dvar_indexed(var_name, dims, var_type="float"):
    decl = {"type": "dvar_indexed", "name": var_name, "dimensions": dims}
    if var_type is not None:
        decl["var_type"] = var_type
    return decl


def cons(var_name, op, value):
    return {"type": "constraint", "op": op, "left": name(var_name), "right": num(value)}


# --- doubles of the neighbouring services ------------------------------------


def eval_bound_double(gen):
    def eval_bound(expr):
        if expr["type"] == "number":
            return expr["value"]
        return gen.data_dict[expr["value"]]

    return eval_bound


def emit_double(expr):
    """Renders bounds as Python text, parameter names left as names."""
    if expr["type"] == "binop":
        return f"({emit_double(expr['left'])} {expr['op']} {emit_double(expr['right'])})"
    if expr["type"] == "uminus":
        return f"-({emit_double(expr['value'])})"
    return str(expr["value"])


def tighten_double(bounds, var_names, var_indices, constraints):
    """Narrows bounds from `name op number` constraints, in place."""
    for c in constraints:
        if c["type"] != "constraint" or c["left"]["value"] not in var_indices:
            continue
        pair = bounds[var_indices[c["left"]["value"]]]
        v = float(c["right"]["value"])
        if c["op"] in (">=", "=="):
            pair[0] = v if pair[0] is None else max(pair[0], v)
        if c["op"] in ("<=", "=="):
            pair[1] = v if pair[1] is None else min(pair[1], v)


def make_gen(decls, data=None, constraints=None):
    ast = {"declarations": list(decls), "constraints": list(constraints or [])}
    gen = SciPyCSCCodeGenerator(ast, data)
    gen._eval_bound = eval_bound_double(gen)
    gen._emit_symbolic_expr = emit_double
    gen._tighten_bounds_from_constraints = tighten_double
    return gen


def columns(gen, decl):
    names, bounds, integrality = [], [], []
    gen.tuple_types = {}
    gen._handle_indexed_variable_declaration(decl, names, bounds, integrality)
    return names, bounds, integrality


# --- the variable phase ----------------------------------------------------


def test_variable_section_of_worked_example():
    gen = make_gen(
        [dvar("b", "boolean"), dvar_indexed("x", [rng(num(1), num(2))], "int+"), dvar("y")],
        constraints=[cons("y", ">=", 5)],
    )
    gen._build_variables()
    assert gen.scipy_code_lines == [
        "# Variable definitions",
        "# OPL: dvar int+ x[range(1, 2 + 1)]",
        "var_names = ['b', 'x_1', 'x_2', 'y']",
        "# Alias: x['1']",
        "# Alias: x['2']",
        "bounds = [[0, 1], [0, None], [0, None], [5.0, None]]",
        "integrality = [1, 1, 1, 0]",
    ]
    assert gen.var_indices == {"b": 0, "x_1": 1, "x_2": 2, "y": 3}
    assert gen.integrality == [1, 1, 1, 0]
    # Every column has a pair list of its own.
    assert len({id(p) for p in gen.bounds}) == 4


@pytest.mark.parametrize(
    "var_type, pair, flag",
    [
        ("boolean", [0, 1], 1),
        ("int+", [0, None], 1),
        ("int", [None, None], 1),
        ("float+", [0, None], 0),
        ("float", [None, None], 0),
        (None, [None, None], 0),
    ],
)
def test_scalar_variable_types(var_type, pair, flag):
    gen = make_gen([])
    names, bounds, integrality = [], [], []
    decl = {"type": "dvar", "name": "v"} if var_type is None else dvar("v", var_type)
    gen._handle_scalar_variable_declaration(decl, names, bounds, integrality)
    assert (names, bounds, integrality) == (["v"], [pair], [flag])
    assert gen.var_indices == {"v": 0}
    assert all(type(b) is int for b in pair if b is not None)


def test_model_without_variables_and_skipped_kinds():
    skipped = [
        {"type": "dexpr", "name": "d"},
        {"type": "dexpr_indexed", "name": "e"},
        {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": num(2)},
        {"type": "set_declaration", "name": "S"},
        {"type": "parameter_inline", "name": "p", "value": 1},
        {"type": "parameter_external_indexed", "name": "q"},
        {"type": "set_of_tuples_external", "name": "T"},
        {"type": "typed_set", "name": "U"},
        {"type": "tuple_type", "name": "Pair", "fields": [{"name": "a"}, {"name": "b"}]},
    ]
    gen = make_gen(skipped)
    gen.tuple_types = {"stale": []}
    gen._build_variables()
    assert gen.scipy_code_lines == [
        "# Variable definitions",
        "var_names = []",
        "bounds = []",
        "integrality = []",
    ]
    assert gen.tuple_types == {"Pair": [{"name": "a"}, {"name": "b"}]}


def test_unsupported_declaration_type():
    gen = make_gen([dvar("a"), {"type": "foo", "name": "z"}])
    with pytest.raises(SemanticError) as info:
        gen._build_variables()
    assert str(info.value) == "Unsupported declaration type: foo"
    assert gen.var_indices == {"a": 0}
    assert not hasattr(gen, "integrality")


@pytest.mark.parametrize(
    "column, alias",
    [
        ("x_1_2", "# Alias: x['1_2']"),
        ("total_cost", "# Alias: total['cost']"),
        ("x_é2", "# Alias: x['é2']"),
        ("x_", None),
        ("_x", None),
        ("x__", None),
        ("x_2.0", None),
        ("x_-1", None),
        ("x_a b", None),
        ("x[('a', 1)]", None),
        ("x", None),
    ],
)
def test_alias_lines(column, alias):
    gen = make_gen([dvar(column)])
    gen._build_variables()
    aliases = [line for line in gen.scipy_code_lines if line.startswith("# Alias")]
    assert aliases == ([alias] if alias else [])


def test_tightening_mutates_pairs_and_keeps_integrality():
    gen = make_gen(
        [dvar("x", "int"), dvar("b", "boolean"), dvar("z", "float+")],
        constraints=[cons("x", "==", 3), cons("b", ">=", 5), cons("z", ">=", 2), cons("z", ">=", 4)],
    )
    gen._build_variables()
    assert gen.bounds == [[3.0, 3.0], [5.0, 1], [4.0, None]]
    assert gen.integrality == [1, 1, 0]
    assert "bounds = [[3.0, 3.0], [5.0, 1], [4.0, None]]" in gen.scipy_code_lines


def test_non_finite_bounds_are_runnable_code():
    def tighten(bounds, var_names, var_indices, constraints):
        bounds[0][1] = math.inf
        bounds[1][0] = -math.inf
        bounds[1][1] = math.nan

    gen = make_gen([dvar("x"), dvar("y")])
    gen._tighten_bounds_from_constraints = tighten
    gen._build_variables()
    line = "bounds = [[None, float('inf')], [-float('inf'), float('nan')]]"
    assert line in gen.scipy_code_lines
    ns = {}
    exec(line, ns)
    assert ns["bounds"][0][1] == math.inf


# --- indexed declarations --------------------------------------------------

TUPLE_SET_DECLS = [
    {"type": "tuple_type", "name": "Pair", "fields": [{"name": "s"}, {"name": "k"}]},
    {"type": "set_of_tuples", "name": "R", "tuple_type": "Pair"},
]
TABLE_DATA = {"I": ["a", "b"], "J": [1, 2], "R": [("a", 1), ("b", 2)], "n": 3}


@pytest.mark.parametrize(
    "decl, comment, names, pair, flag",
    [
        (
            dvar_indexed("x", [rng(num(1), name("n"))], "boolean"),
            "# OPL: dvar boolean x[range(1, n + 1)]",
            ["x_1", "x_2", "x_3"],
            [0, 1],
            1,
        ),
        (
            dvar_indexed("y", [nset("I"), nset("J")], "float+"),
            "# OPL: dvar float+ y[I, J]",
            ["y_a_1", "y_a_2", "y_b_1", "y_b_2"],
            [0, None],
            0,
        ),
        (dvar_indexed("z", [nset("R")], "int"), None, ["z[('a', 1)]", "z[('b', 2)]"], [None, None], 1),
        (dvar_indexed("w", [nset("I")], "float"), None, ["w_a", "w_b"], [None, None], 0),
        (
            dvar_indexed("u", [nset("R"), nset("J")], "boolean"),
            "# OPL: dvar boolean u[R, J]",
            ["u_('a', 1)_1", "u_('a', 1)_2", "u_('b', 2)_1", "u_('b', 2)_2"],
            [0, 1],
            1,
        ),
        (dvar_indexed("x", [], "float"), "# OPL: dvar float x[]", ["x_"], [None, None], 0),
        (dvar_indexed("x", [rng(num(2.9), num(4.2))], None), "# OPL: dvar None x[range(2.9, 4.2 + 1)]",
         ["x_2", "x_3", "x_4"], [None, None], 0),
        (dvar_indexed("x", [rng(num(3), num(2))]), "# OPL: dvar float x[range(3, 2 + 1)]", [], None, None),
        (dvar_indexed("x", [rng(num(1), num(2)), {"type": "odd"}]), "# OPL: dvar float x[range(1, 2 + 1)]",
         ["x_1", "x_2"], [None, None], 0),
        (dvar_indexed("x", [nset("Nowhere")]), None, [], None, None),
    ],
)
def test_indexed_declaration_table(decl, comment, names, pair, flag):
    gen = make_gen(TUPLE_SET_DECLS + [decl], dict(TABLE_DATA))
    got_names, bounds, integrality = columns(gen, decl)
    assert got_names == names
    assert gen.scipy_code_lines == ([comment] if comment else [])
    assert bounds == [pair] * len(names)
    assert integrality == [flag] * len(names)
    assert gen.var_indices == {n: i for i, n in enumerate(names)}
    assert len({id(p) for p in bounds}) == len(bounds)


@pytest.mark.parametrize(
    "elements, names",
    [
        ([3, 2.0, True, "a"], ["x_3", "x_2.0", "x_True", "x_a"]),
        ([("a",)], ["x[('a',)]"]),
    ],
)
def test_single_set_element_texts(elements, names):
    gen = make_gen([], {"S": elements})
    assert columns(gen, dvar_indexed("x", [nset("S")]))[0] == names


def test_single_set_data_wins_over_declaration_value():
    decls = [{"type": "set_declaration", "name": "S", "value": [7, 8]}]
    gen = make_gen(decls, {"S": [1]})
    assert columns(gen, dvar_indexed("x", [nset("S")]))[0] == ["x_1"]
    gen = make_gen(decls, {})
    assert columns(gen, dvar_indexed("x", [nset("S")]))[0] == ["x_7", "x_8"]


@pytest.mark.parametrize("dims", [[nset("S")], [nset("S"), rng(num(1), num(1))]])
def test_set_record_elements_are_iterated(dims):
    # A set given as {"elements": [...]} stands for its elements, not its keys.
    gen = make_gen([], {"S": {"elements": ["a", "b"]}})
    got = columns(gen, dvar_indexed("x", dims))[0]
    suffix = "" if len(dims) == 1 else "_1"
    assert got == ["x_a" + suffix, "x_b" + suffix]


def test_named_range_dimension():
    decls = [
        {"type": "range_declaration_external", "name": "T", "start": num(5), "end": num(6)},
        {"type": "range_declaration_inline", "name": "T", "start": num(1), "end": name("n")},
    ]
    gen = make_gen(decls, {"n": 2})
    assert columns(gen, dvar_indexed("x", [{"type": "named_range_dimension", "name": "T"}]))[0] == ["x_1", "x_2"]
    assert gen.scipy_code_lines == ["# OPL: dvar float x[range(1, n + 1)]"]


def test_named_range_not_declared_inline():
    gen = make_gen([{"type": "range_declaration_external", "name": "T"}])
    with pytest.raises(SemanticError) as info:
        columns(gen, dvar_indexed("x", [{"type": "named_range_dimension", "name": "T"}]))
    assert str(info.value) == "Not found: range 'T'"


@pytest.mark.parametrize(
    "decls, data, duplicate, words",
    [
        # a scalar x_1 beside x[1..2]
        ([dvar("x_1"), dvar_indexed("x", [rng(num(1), num(2))])], {}, "x_1",
         ["the variable 'x_1' and x[1] would both be named so", "rename one of them"]),
        # the same, the scalar declared after the array
        ([dvar_indexed("x", [rng(num(1), num(2))]), dvar("x_1")], {}, "x_1",
         ["a column of 'x' and the variable 'x_1' would both be named so"]),
        # string elements holding "_" collide inside one product
        ([dvar_indexed("y", [nset("I"), nset("J")])], {"I": ["a", "a_b"], "J": ["b_c", "c"]}, "y_a_b_c",
         ["y['a']['b_c'] and y['a_b']['c'] would both be named so", "joined with '_'", "a set element"]),
        # elements of one set whose texts are the same
        ([dvar_indexed("u", [nset("I")])], {"I": [1, "1"]}, "u_1", ["u[1] and u['1'] would both be named so"]),
        # the same element twice in a set
        ([dvar_indexed("w", [nset("I")])], {"I": [1, 1]}, "w_1", ["w[1] is made twice", "give each element"]),
        # a scalar declared twice
        ([dvar("v"), dvar("v")], {}, "v", ["the variable 'v' is made twice"]),
    ],
)
def test_duplicate_column_names_are_refused_naming_both_entries(decls, data, duplicate, words):
    gen = make_gen(decls, data)
    with pytest.raises(SemanticError, match=f"Duplicate column name '{duplicate}'") as info:
        gen._build_variables()
    for w in words:
        assert w in str(info.value), (w, str(info.value))


def test_comment_lines_cannot_start_code():
    hostile = "x\nimport os\r"
    gen = make_gen(
        [
            dvar_indexed(hostile, [nset("I\nprint(1)"), rng(num(1), num(1))], "float"),
            dvar("evil\nimport sys_1"),
            dvar("nul\x00z_1"),  # a NUL byte would make the program uncompilable
        ],
        {"I\nprint(1)": [1]},
    )
    gen._build_variables()
    program = "\n".join(gen.scipy_code_lines)
    lines = program.split("\n")
    assert len(lines) == len(gen.scipy_code_lines)
    assert all(line.startswith("#") or " = " in line for line in lines)
    assert "# OPL: dvar float x import os [I print(1), range(1, 1 + 1)]" in lines
    assert "# Alias: x import os ['1_1']" in lines
    assert "# Alias: evil import sys['1']" in lines
    assert "\x00" not in program.replace(repr("nul\x00z_1"), "")
    exec(program, {})  # runs: nothing escaped its comment


def test_indexed_declaration_logs_debug_lines(caplog):
    gen = make_gen([], {"I": ["a"]})
    with caplog.at_level("DEBUG", logger="tanvex.sparseforge"):
        columns(gen, dvar_indexed("y", [nset("I"), rng(num(1), num(1))]))
    messages = [r.getMessage() for r in caplog.records]
    assert "[SciPyCSCCodeGenerator] Named set for y: ['a']" in messages
    assert "[SciPyCSCCodeGenerator] Range for y: start=1, end=1" in messages
    assert "[SciPyCSCCodeGenerator] Adding range-indexed variable: y_a_1" in messages


def test_large_product_is_fast():
    import time

    gen = make_gen([], {"I": list(range(1000)), "J": list(range(300))})
    t0 = time.perf_counter()
    names = columns(gen, dvar_indexed("y", [nset("I"), nset("J")]))[0]
    assert len(names) == 300_000 and names[-1] == "y_999_299"
    assert time.perf_counter() - t0 < 3.0


# --- column names of references ---------------------------------------------


def lit(v):
    return {"type": "number_literal_index", "value": v}


def ref(base, *dims):
    return {"type": "indexed_name", "name": base, "dimensions": list(dims)}


@pytest.mark.parametrize(
    "base, values, candidates",
    [
        ("x", [3], ["x[(3,)]", "x_3"]),
        ("x", [1, 2], ["x[(1, 2)]", "x_1_2"]),
        ("x", [("a", 1)], ["x[('a', 1)]", "x[(('a', 1),)]", "x_('a', 1)"]),
        ("x", [], ["x[()]"]),
        ("y[1]", [2], ["y[1][(2,)]", "y[1]_2", "y_1_2"]),
        ("flow[('a', 'b')]", [3], ["flow[('a', 'b')][(3,)]", "flow[('a', 'b')]_3", "flow_'a'_'b'_3"]),
    ],
)
def test_reference_candidates_in_order(base, values, candidates):
    env = {f"i{k}": v for k, v in enumerate(values)}
    expr = ref(base, *[{"type": "name_reference_index", "name": f"i{k}"} for k in range(len(values))])
    gen = make_gen([])
    assert gen._multi_indexed_var_name(expr, env) == base  # nothing matches
    for k, cand in enumerate(candidates):
        gen.var_indices.clear()
        for later in candidates[k:]:
            gen.var_indices[later] = 0
        assert gen._multi_indexed_var_name(expr, env) == cand
    # a data entry counts as well
    gen.var_indices.clear()
    gen.data_dict[candidates[-1]] = 1
    assert gen._multi_indexed_var_name(expr, env) == candidates[-1]


def test_reference_index_forms():
    gen = make_gen([])
    gen.var_indices.update({"x_1.0": 0, "x_None": 1, "x_5": 2, "x_7": 3})
    assert gen._multi_indexed_var_name(ref("x", lit(1.0)), {}) == "x_1.0"
    assert gen._multi_indexed_var_name(ref("x", {"type": "name_reference_index", "name": "k"}), {}) == "x_None"
    evaluator = lambda dim, env: ({}, ({}, 5))  # noqa: E731 -- a pair inside a pair is unwrapped once
    assert gen._multi_indexed_var_name(ref("x", {"type": "binop"}), {}, evaluator) == "x_5"
    assert gen._multi_indexed_var_name(ref("x", {"type": "binop"}), {}, eval_index_expr=lambda d, e: [0, 7]) == "x_7"
    assert gen._multi_indexed_var_name({"type": "aux_var", "name": "aux_3"}, {}) == "aux_3"
    assert gen._multi_indexed_var_name({"type": "indexed_name", "name": "p[1]"}, {}) == "p[1]"
    with pytest.raises(ValueError, match="too many values to unpack"):
        gen._multi_indexed_var_name(ref("x", {"type": "binop"}), {}, lambda d, e: (1, 2, 3))


def test_normalize_index():
    norm = SciPyCSCCodeGenerator.normalize_index
    assert norm([1, [2, 3], (4, [5])]) == (1, (2, 3), (4, (5,)))
    assert norm([]) == ()
    assert norm("ab") == "ab"
    d = {"a": [1]}
    assert norm(d) is d
    assert norm(2.0) == 2.0 and type(norm(2.0)) is float


def test_deep_nesting_raises_recursion_error():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        SciPyCSCCodeGenerator.normalize_index(deep)
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        SciPyCSCCodeGenerator.normalize_index(looped)
    # a bound nested that deep is refused while the bounds line is written
    # (past the depth a program line can hold)
    gen = make_gen([dvar("x")])
    gen._tighten_bounds_from_constraints = lambda b, n, i, c: b[0].__setitem__(1, deep)
    with pytest.raises(ValueError, match="nested more than 100 levels deep"):
        gen._build_variables()
    deep_tuple = ()
    for _ in range(100_000):
        deep_tuple = (deep_tuple,)
    expr = ref("x", {"type": "name_reference_index", "name": "i"})
    with pytest.raises(RecursionError):
        gen._multi_indexed_var_name(expr, {"i": deep_tuple})
    with pytest.raises(RecursionError):
        gen._format_varname("x", [deep_tuple], False)
    assert sys.getrecursionlimit() > 0  # the interpreter is still here


# --- index forms and name formatting ----------------------------------------


def test_is_tuple_indexed():
    gen = make_gen(TUPLE_SET_DECLS + [{"type": "set_of_tuples_external", "name": "E"}, {"type": "set_declaration",
                                                                                       "name": "S"}])
    assert gen._is_tuple_indexed(None) is False
    assert gen._is_tuple_indexed({"dimensions": [nset("R")]}) is True
    assert gen._is_tuple_indexed({"dimensions": [nset("E")]}) is True
    assert gen._is_tuple_indexed({"dimensions": [nset("S")]}) is False
    assert gen._is_tuple_indexed({"dimensions": [nset("Nope")]}) is False
    assert gen._is_tuple_indexed({"dimensions": [nset("R"), nset("R")]}) is False
    assert gen._is_tuple_indexed({"dimensions": [rng(num(1), num(2))]}) is False
    assert gen._is_tuple_indexed({}) is False


@pytest.mark.parametrize("value", [[], "number_literal_index", None, {"value": 1}])
def test_index_predicates_reject_non_nodes(value):
    gen = make_gen([])
    assert gen._is_number_literal_index(value) is False
    assert gen._is_field_access_index(value) is False


def test_index_predicates_accept_their_nodes():
    gen = make_gen([])
    assert gen._is_number_literal_index(lit(1)) is True
    assert gen._is_field_access_index({"type": "field_access_index"}) is True


def field_access(base, field, sem_type=None):
    node = {"type": "name", "value": base}
    if sem_type:
        node["sem_type"] = sem_type
    return {"type": "field_access_index", "base": node, "field": field}


def test_extract_field_access_index():
    gen = make_gen([])
    gen.tuple_types = {"Pair": [{"name": "s"}, {"name": "k"}]}
    env = {"t": ("a", 3), "e": (), "r": {"k": 9}, "n": 4}
    assert gen._extract_field_access_index(field_access("t", "k", "Pair"), env) == 3
    assert gen._extract_field_access_index(field_access("t", "zz", "Pair"), env) == "a"
    assert gen._extract_field_access_index(field_access("e", "zz", "Pair"), env) is None
    with pytest.raises(IndexError):
        gen._extract_field_access_index(field_access("e", "k", "Pair"), env)
    assert gen._extract_field_access_index(field_access("r", "k"), env) == 9
    assert gen._extract_field_access_index(field_access("r", "s"), env) is None
    assert gen._extract_field_access_index(field_access("n", "k"), env) is None
    assert gen._extract_field_access_index(field_access("unbound", "k"), env) is None
    gen._eval_expr = lambda expr, env=None: ({}, [5, 6])
    node = {"type": "field_access_index", "base": {"type": "call", "sem_type": "Pair"}, "field": "k"}
    assert gen._extract_field_access_index(node, {}) == 6


def test_extract_tuple_and_normal_index():
    gen = make_gen([], {"n": 11, "m": 12})
    gen._eval_expr = lambda expr, env=None: ({}, expr["value"])
    tup = {"elements": ["a", {"type": "name_reference_index", "name": "i"}, {"name": "k"}, num(2.5)]}
    assert gen._extract_tuple_index(tup, {"i": 2}) == ("a", 2, "k", 2.5)
    assert gen._extract_tuple_index(num(7), {}) == 7
    assert gen._extract_normal_index(num("n"), {"n": 4}) == 4
    assert gen._extract_normal_index(num("n"), {}) == 11
    assert gen._extract_normal_index(num("q"), {}) == "q"
    assert gen._extract_normal_index(num(3), {"3": 1}) == 3
    assert gen._normalize_index_for_varname([1, 2]) == [1, 2]


@pytest.mark.parametrize(
    "indices, flag, expected",
    [
        ([1, 2.0, "a b"], False, "x_1_2_a_b"),
        ([("a", 1)], False, "x_a_1"),
        ([("a", 1)], True, "x[('a', 1)]"),
        ([], False, "x_"),
        ([3.0, 3.5, True], False, "x_3_3.5_True"),
        (["it's \"q\""], False, "x_its_q"),
        ([((1, 2), "z")], False, "x_(1,_2)_z"),
        ([[1, 2]], False, "x_[1,_2]"),
    ],
)
def test_format_varname(indices, flag, expected):
    assert make_gen([])._format_varname("x", indices, flag) == expected


def test_format_varname_failures():
    gen = make_gen([])
    with pytest.raises(IndexError):
        gen._format_varname("x", [], True)
    with pytest.raises(TypeError):
        gen._format_varname(5, [1], False)


# --- range dimensions with the generator's own bound evaluator --------------


def test_range_dimensions_with_real_bound_evaluator():
    decls = [{"type": "range_declaration_inline", "name": "T", "start": num(0), "end": name("n")}]
    gen = SciPyCSCCodeGenerator({"declarations": decls}, {"n": 3})
    gen._emit_symbolic_expr = emit_double
    end = {"type": "binop", "op": "-", "left": name("n"), "right": num(1)}
    names, _, _ = columns(gen, dvar_indexed("x", [rng(num(1), end), {"type": "named_range_dimension", "name": "T"}]))
    assert names == [f"x_{i}_{j}" for i in (1, 2) for j in (0, 1, 2, 3)]
    assert gen.scipy_code_lines == ["# OPL: dvar float x[range(1, (n - 1) + 1), range(0, n + 1)]"]

    gen = SciPyCSCCodeGenerator({"declarations": []}, {})
    gen._emit_symbolic_expr = emit_double
    with pytest.raises(SemanticError, match="name in index bound"):
        columns(gen, dvar_indexed("x", [rng(num(1), name("missing"))]))
    assert gen.scipy_code_lines == [] and gen.var_indices == {}

    deep = num(1)
    for _ in range(100_000):
        deep = {"type": "uminus", "value": deep}
    with pytest.raises(RecursionError):
        columns(gen, dvar_indexed("x", [rng(num(1), deep)]))
