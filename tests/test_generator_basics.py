"""Generator construction, the line buffer, error factories, declaration
lookup, tuple fields and the registry utilities."""

import logging
import time

import pytest

import tanvex.sparseforge as sf
from tanvex.semantic_error import SemanticError

from isolated import run_python

G = sf.SciPyCSCCodeGenerator


def inline(name, value):
    return {"type": "parameter_inline", "name": name, "value": value}


@pytest.fixture
def quiet_logger():
    return logging.getLogger("test.generator")


# --- construction -------------------------------------------------------------

def test_constructor_state_in_order(quiet_logger):
    g = G({"declarations": []}, None, quiet_logger)
    assert list(vars(g)) == [
        "logger", "ast", "data_dict", "data", "scipy_code_lines", "indent_level", "var_names",
        "var_indices", "bounds", "c", "A_eq", "b_eq", "A_ub", "b_ub", "results_varname",
        "_comparison_truth_cache", "_bool_subtree_cache", "lower_bounds", "upper_bounds",
        "var_index_map", "var_index_tuple_map", "var_bounds", "var_integrality", "obj_const_offset",
    ]
    assert g.logger is quiet_logger and g.data is g.data_dict == {}
    assert g.results_varname == "results" and g.obj_const_offset == 0.0 and g.indent_level == 0
    assert not hasattr(g, "integrality") and not hasattr(g, "tuple_types")


def test_inline_parameters_fill_a_copy_caller_data_wins_first_inline_wins(quiet_logger):
    data = {"n": 10, "shared": [1]}
    ast = {"declarations": [inline("n", 3), inline("m", 4), inline("m", 5),
                            {"type": "parameter_inline_indexed", "name": "a", "value": [1]}]}
    g = G(ast, data, quiet_logger)
    assert g.data_dict == {"n": 10, "shared": [1], "m": 4}
    assert data == {"n": 10, "shared": [1]}  # caller's dict untouched
    assert g.data_dict is not data and g.data_dict["shared"] is data["shared"]  # shallow copy
    assert g.ast is ast
    assert G({}, None, quiet_logger).data_dict == {}  # no "declarations" at all


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None,), {}, TypeError, "Argument 'ast' has incorrect type (expected dict, got NoneType)"),
        ((type("D", (dict,), {})(),), {}, TypeError, "Argument 'ast' has incorrect type (expected dict, got D)"),
        (({}, []), {}, TypeError, "Argument 'data_dict' has incorrect type (expected dict, got list)"),
        ((), {}, TypeError, "__init__() takes at least 2 positional arguments (1 given)"),
        (({}, None, None, 1), {}, TypeError, "__init__() takes at most 4 positional arguments (5 given)"),
        (({},), {"dat": {}}, TypeError, "__init__() got an unexpected keyword argument 'dat'"),
        (({"declarations": [{"type": "parameter_inline"}]},), {}, KeyError, "'name'"),
        (({"declarations": [{"type": "parameter_inline", "name": "p"}]},), {}, KeyError, "'value'"),
        (({"declarations": ["not a dict"]},), {}, AttributeError, None),
    ],
)
def test_constructor_failures(args, kwargs, error, message):
    with pytest.raises(error) as info:
        G(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_default_logger_rule():
    named = logging.getLogger("SciPyCSCCodeGenerator")
    saved = named.handlers[:], named.level
    named.handlers.clear()
    try:
        g1 = G({})
        g2 = G({})
        assert g1.logger is g2.logger is named
        own = [h for h in named.handlers if isinstance(h, logging.StreamHandler)]
        assert len(own) == 1 or logging.getLogger().handlers  # one handler unless the root has one
        if own:
            assert own[0].formatter._fmt == "[%(levelname)s] %(name)s: %(message)s"
        assert named.level == logging.INFO
        before = named.handlers[:]
        named.setLevel(logging.WARNING)
        G({}, None, logging.getLogger("other"))  # an explicit logger leaves the named one alone
        assert named.handlers == before and named.level == logging.WARNING
    finally:
        named.handlers[:] = saved[0]
        named.setLevel(saved[1])


# --- line buffer --------------------------------------------------------------

def test_indent_and_add_code_line(quiet_logger):
    g = G({}, None, quiet_logger)
    for level, text in [(3, " " * 12), (0, ""), (-2, "")]:
        g.indent_level = level
        assert g._indent() == text
    g.indent_level = 1
    g._add_code_line("")
    g._add_code_line("  x = 1  ")
    assert g.scipy_code_lines == ["    ", "      x = 1  "]
    with pytest.raises(TypeError, match=r"^Argument 'line' has incorrect type \(expected str, got NoneType\)$"):
        g._add_code_line(None)
    assert len(g.scipy_code_lines) == 2
    g.indent_level = None  # a level that is not a number makes _indent fail, not the buffer
    with pytest.raises(TypeError):
        g._add_code_line("y")


class _Recording(list):
    def append(self, item):
        super().append(("appended", item))


@pytest.mark.parametrize("where", ["instance", "subclass", "class"])
def test_add_code_line_calls_a_replaced_indent(quiet_logger, monkeypatch, where):
    cls = type("Sub", (G,), {"_indent": lambda self: ">>"}) if where == "subclass" else G
    g = cls({}, None, quiet_logger)
    if where == "instance":
        g._indent = lambda: "<i>"
    elif where == "class":
        monkeypatch.setattr(G, "_indent", lambda self: "<c>")
    g.scipy_code_lines = _Recording()
    g._add_code_line("x")
    expected = {"instance": "<i>x", "subclass": ">>x", "class": "<c>x"}[where]
    assert list(g.scipy_code_lines) == [("appended", expected)]


def test_add_code_line_levels_of_every_kind(quiet_logger):
    g = G({}, None, quiet_logger)
    for level in [0, 2, 40, True, 2**70 - 2**70 + 1]:
        g.indent_level = level
        g._add_code_line("x")
    assert g.scipy_code_lines == ["x", " " * 8 + "x", " " * 160 + "x", "    x", "    x"]


# --- error factories ----------------------------------------------------------

@pytest.mark.parametrize(
    "factory, args, text",
    [
        ("_not_found_error", ("range", "S"), "Not found: range 'S'"),
        ("_not_found_error", ("", ""), "Not found:  ''"),
        ("_not_found_error", ("set", "o'k"), "Not found: set 'o'k'"),
        ("_unsupported_type_error", ("expr", None), "Semantic Error: Unsupported expr type: None"),
        ("_unsupported_type_error", ("expr", 2.0), "Semantic Error: Unsupported expr type: 2.0"),
        ("_unsupported_type_error", ("expr", 1e-06), "Semantic Error: Unsupported expr type: 1e-06"),
        ("_unsupported_type_error", ("expr", [1, "a"]), "Semantic Error: Unsupported expr type: [1, 'a']"),
        ("_unsupported_operator_error", ("objective binop", "/"), "Semantic Error: Unsupported operator in objective binop: /"),
    ],
)
def test_error_factories_return_semantic_errors(quiet_logger, factory, args, text):
    g = G({}, None, quiet_logger)
    err = getattr(g, factory)(*args)
    assert type(err) is SemanticError and str(err) == text and err.args == (text,)


def test_factories_ignore_a_rebound_module_name(quiet_logger, monkeypatch):
    monkeypatch.setattr(sf, "SemanticError", ValueError)
    err = G({}, None, quiet_logger)._not_found_error("range", "T")
    assert type(err) is SemanticError


# --- declarations and tuple types ------------------------------------------------

@pytest.fixture
def gen(quiet_logger):
    ast = {"declarations": [
        {"type": "tuple_type", "name": "x", "fields": [{"name": "a"}, {"name": "b"}]},
        inline("x", 1),
        {"type": "parameter_external", "name": "p"},
        {"type": "parameter_inline_indexed", "name": "p", "value": [1]},
        {"type": "dvar_float", "name": "y"},
        {"type": "anonymous"},
    ]}
    return G(ast, None, quiet_logger)


def test_declaration_lookup(gen):
    decls = gen.ast["declarations"]
    assert gen._find_decl("x") is decls[0]
    assert gen._find_decl("x", "parameter_inline") is decls[1]
    assert gen._find_decls("x") == [decls[0], decls[1]]
    assert gen._find_decls("x", "tuple_type")[0] is decls[0]
    assert gen._find_decl("nope") is None and gen._find_decls("nope") == []
    assert gen._find_decl(None) is decls[5]
    assert gen._get_param_decl_map() == {"x": decls[1], "p": decls[3]}
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        gen._find_decls(5)
    assert gen._find_decl(5) is None
    gen.ast = {}
    with pytest.raises(KeyError):
        gen._find_decl("x")
    assert gen._find_decls("x") == [] and gen._get_param_decl_map() == {}


class _Decl(dict):
    def get(self, key, default=None):
        return {"name": "via get", "type": "parameter_external"}.get(key, default)


def test_declaration_lookup_uses_a_mapping_own_get(quiet_logger):
    d = _Decl(name="x", type="dvar")
    g = G({"declarations": [d]}, None, quiet_logger)
    assert g._find_decl("x") is None and g._find_decl("via get", "parameter_external") is d
    assert g._find_decls("via get") == [d]
    assert g._get_param_decl_map() == {"x": d}


def test_tuple_types_and_fields(gen):
    with pytest.raises(AttributeError):
        gen._resolve_tuple_field("T", "a", (1, 2))
    gen.tuple_types = {}
    fields = [{"name": "a"}, {"name": "b"}]
    assert gen._handle_tuple_type_declaration({"type": "tuple_type", "name": "T", "fields": fields}) is None
    assert gen.tuple_types["T"] is fields
    cases = [((1, 2), 2), ({"b": 7}, 7), ({"a": 1}, None), ([1, 2], None)]
    for value, expected in cases:
        assert gen._resolve_tuple_field("T", "b", value) == expected
    assert gen._resolve_tuple_field("U", "b", (1, 2)) is None
    with pytest.raises(IndexError):
        gen._resolve_tuple_field("T", "b", (1,))
    fields.append({"name": "c"})
    assert gen._resolve_tuple_field("T", "c", (1, 2, 3)) == 3
    with pytest.raises(KeyError):
        gen._handle_tuple_type_declaration({"name": "V"})
    before = (dict(gen.__dict__), list(gen.ast["declarations"]))
    assert gen._handle_set_of_tuples_declaration({"name": "S"}, {"S": [(1,)]}) is None
    assert (dict(gen.__dict__), list(gen.ast["declarations"])) == before


# --- registry utilities ---------------------------------------------------------

def test_add_variable_numbers_taken_names(quiet_logger):
    g = G({}, None, quiet_logger)
    g.var_names.extend(["x", "x_1"])
    g.var_indices.update({"x": 0, "x_1": 1})
    assert g._add_variable("x") == ("x_2", 2)
    assert g._add_variable("y", None, 5) == ("y", 3)
    assert g.var_names == ["x", "x_1", "x_2", "y"] and g.var_indices["y"] == 3
    assert g.lower_bounds == [0.0, None] and g.upper_bounds == [1.0, 5]
    assert g.bounds == [] and g.c == []
    h = G({}, None, quiet_logger)
    h.var_indices["x_1"] = 0
    h.var_names.append("x_1")
    assert h._add_variable("x") == ("x", 1)
    del h.lower_bounds
    assert h._add_variable("z") == ("z", 2) and h.upper_bounds == [1.0]


def test_add_variable_many_under_one_name_stays_linear_and_exact(quiet_logger):
    g = G({}, None, quiet_logger)
    start = time.perf_counter()
    names = [g._add_variable("aux")[0] for _ in range(20_000)]
    assert time.perf_counter() - start < 5  # numbering from 1 on every call took minutes
    assert names[:3] == ["aux", "aux_1", "aux_2"] and names[-1] == "aux_19999"
    # A freed number is found again, as the probe from 1 finds it.
    del g.var_indices["aux_7"]
    assert g._add_variable("aux") == ("aux_7", 20_000)
    g.var_indices.pop("aux")
    assert g._add_variable("aux")[0] == "aux"
    g.var_indices.clear()
    assert g._add_variable("aux")[0] == "aux"
    # A registry replaced by another dict is probed afresh.
    g.var_indices = {"aux": 0}
    assert g._add_variable("aux")[0] == "aux_1"


@pytest.mark.parametrize(
    "data, expected",
    [
        (["a", 1, "b", 2.5], {"a": 1, "b": 2.5}),
        (["a", 1, "a", 2], {"a": 2}),
        (["a", True], {"a": True}),
        ([], None), (["a", 1, "b"], None), (("a", 1), None), ({"a": 1}, None),
        ([["a"], 1], None), ([3, 1], None), (["a", "1"], None), (["a", [1]], None), (["a", None], None),
    ],
)
def test_convert_flat_kv_to_dict(quiet_logger, data, expected):
    original = list(data) if isinstance(data, list) else data
    assert G({}, None, quiet_logger)._convert_flat_kv_to_dict(data) == expected
    assert data == original


# --- audit: line buffer and hostile names --------------------------------------

class _OddLevel:
    """An indentation level whose product with the indent text is not a str."""

    def __init__(self, product):
        self.product = product

    def __rmul__(self, other):
        return self.product

    __mul__ = __rmul__


@pytest.mark.parametrize("product, message", [(5, "^Expected str, got int$"),
                                              (b"  ", "^Expected str, got bytes$")])
def test_add_code_line_applies_the_indent_result_check(quiet_logger, product, message):
    # _add_code_line appends self._indent() + line: a level whose indent text
    # is no str fails in _indent's own result check, as the call itself does.
    g = G({}, None, quiet_logger)
    g.indent_level = _OddLevel(product)
    with pytest.raises(TypeError, match=message):
        g._indent()
    with pytest.raises(TypeError, match=message):
        g._add_code_line("x")
    assert g.scipy_code_lines == []


DEEP_NAMES = r'''
import logging, sys
import tanvex.sparseforge as sf
G = sf.SciPyCSCCodeGenerator
log = logging.getLogger("test.deep")
deep = 1
for _ in range(200_000):
    deep = (deep,)

def typed(fields):
    g = G({}, None, log)
    g.tuple_types = {"T": fields}
    return g

calls = {
    "init": lambda: G({"declarations": [{"type": "parameter_inline", "name": deep, "value": 1}]}, None, log),
    "param_map": lambda: G({"declarations": [{"type": "parameter_external", "name": deep}]}, None, log)._get_param_decl_map(),
    "tuple_type": lambda: typed([])._handle_tuple_type_declaration({"name": deep, "fields": []}),
    "tuple_field": lambda: typed([])._resolve_tuple_field(deep, "a", (1,)),
    "tuple_field_dict": lambda: typed([{"name": deep}])._resolve_tuple_field("T", deep, {}),
    "add_variable": lambda: G({}, None, log)._add_variable(deep),
    "scalar": lambda: G({}, None, log)._handle_scalar_variable_declaration({"name": deep}, [], [], []),
}
outcomes = {}
for key, call in calls.items():
    try:
        call()
        outcomes[key] = "ok"
    except RecursionError:
        outcomes[key] = "refused"
print(outcomes)
'''


def test_names_nested_too_deep_to_hash_are_refused():
    outcomes = eval(run_python(DEEP_NAMES).strip())
    assert set(outcomes.values()) == {"refused"}, outcomes
