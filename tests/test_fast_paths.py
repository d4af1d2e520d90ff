"""Shortcuts of the generator's hot paths give what the general code gives:
the module logger and its debug test, calls between generator methods,
column names, program texts and declaration lookups."""

import logging
import math

import pytest

import tanvex.sparseforge as sf
from tanvex.sparseforge import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def gen_with(decls=(), data=None, constraints=()):
    ast = {"declarations": list(decls), "constraints": list(constraints)}
    return SciPyCSCCodeGenerator(ast, data or {})


def register(gen, *names):
    for n in names:
        gen.var_indices[n] = len(gen.var_names)
        gen.var_names.append(n)


class Recorder(logging.Handler):
    def __init__(self):
        super().__init__(0)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


@pytest.fixture
def module_logger():
    lg = logging.getLogger("tanvex.sparseforge")
    rec = Recorder()
    level, disabled = lg.level, lg.disabled
    lg.addHandler(rec)
    lg.setLevel(logging.WARNING)
    yield lg, rec
    lg.removeHandler(rec)
    lg.setLevel(level)
    lg.disabled = disabled


def lookup_lines(rec, gen=None):
    if gen is None:
        gen = gen_with()
    register(gen, "x_1")
    rec.lines.clear()
    gen._resolve_variable("x", [1])
    return list(rec.lines)


FOUND = ["[resolve_variable] Trying indexed variable: x_1 (indices=[1])", "[resolve_variable] Found indexed variable: x_1"]


# --- the module logger -------------------------------------------------------


def test_debug_follows_level_and_disabled_flag(module_logger):
    lg, rec = module_logger
    assert lookup_lines(rec) == []
    lg.setLevel(logging.DEBUG)
    assert lookup_lines(rec) == FOUND
    lg.disabled = True
    assert lookup_lines(rec) == []
    lg.disabled = False
    assert lookup_lines(rec) == FOUND


@pytest.mark.parametrize("where", ["instance", "class"])
def test_replaced_is_enabled_for_is_asked(module_logger, monkeypatch, where):
    lg, rec = module_logger
    asked = []

    def always(*args):
        asked.append(args[-1])
        return True

    if where == "instance":
        monkeypatch.setattr(lg, "isEnabledFor", always)
    else:
        monkeypatch.setattr(logging.Logger, "isEnabledFor", lambda self, level: always(level))
    assert lookup_lines(rec) == FOUND
    assert logging.DEBUG in asked


def test_logger_replaced_in_the_registry_is_used(module_logger, monkeypatch):
    other = logging.Logger("tanvex.sparseforge")
    other.setLevel(logging.DEBUG)
    rec = Recorder()
    other.addHandler(rec)
    monkeypatch.setitem(logging.Logger.manager.loggerDict, "tanvex.sparseforge", other)
    assert lookup_lines(rec) == FOUND


@pytest.mark.parametrize("patch", ["module_logging", "getLogger", "manager"])
def test_logger_fetched_by_name_at_each_call(module_logger, monkeypatch, patch):
    lg, rec = module_logger
    lg.setLevel(logging.DEBUG)
    gen = gen_with()
    seen = []

    class Fake:
        def isEnabledFor(self, level):
            return True

        def debug(self, text):
            seen.append(text)

    real_get_logger, real_manager = logging.getLogger, logging.Logger.manager

    def get_logger(name=None):
        if name != "tanvex.sparseforge":  # others (the test runner's) as usual
            return real_get_logger(name) if patch != "manager" else real_manager.getLogger(name)
        seen.append(name)
        return Fake()

    if patch == "module_logging":
        monkeypatch.setattr(sf, "logging", type("L", (), {"getLogger": staticmethod(get_logger)}))
    elif patch == "getLogger":
        monkeypatch.setattr(logging, "getLogger", get_logger)
    else:
        class Manager:
            def getLogger(self, name):
                return get_logger(name)

            def __getattr__(self, attr):  # the rest (for the test runner)
                return getattr(real_manager, attr)

        monkeypatch.setattr(logging.Logger, "manager", Manager())
    assert lookup_lines(rec, gen) == []
    assert seen == ["tanvex.sparseforge", FOUND[0], FOUND[1]]


def _quiet_logger(level=logging.WARNING):
    other = logging.Logger("tanvex.sparseforge")
    other.setLevel(level)
    return other


class _Quiet(logging.Logger):
    def isEnabledFor(self, level):
        return False


def _renamed_root(lg, monkeypatch):
    monkeypatch.setattr(logging.root, "name", "tanvex.sparseforge")
    monkeypatch.setattr(logging.root, "level", logging.WARNING)
    logging.root.manager._clear_cache()


def _new_root(lg, monkeypatch):
    root = logging.RootLogger(logging.WARNING)
    root.name = "tanvex.sparseforge"
    monkeypatch.setattr(logging, "root", root)


# Each change turns the module logger's debug lines off (or hands them to
# another logger that has them off), as the standard logging module sees it.
STATE_CHANGES = {
    "disabled": lambda lg, mp: mp.setattr(lg, "disabled", True),
    "level": lambda lg, mp: lg.setLevel(logging.WARNING),
    "cache entry": lambda lg, mp: lg._cache.__setitem__(logging.DEBUG, False),
    "cache replaced": lambda lg, mp: mp.setattr(lg, "_cache", {logging.DEBUG: False}),
    "own dict replaced": lambda lg, mp: mp.setattr(lg, "__dict__", dict(lg.__dict__, disabled=True)),
    "own isEnabledFor": lambda lg, mp: mp.setattr(lg, "isEnabledFor", lambda level: False, raising=False),
    "class changed": lambda lg, mp: mp.setattr(lg, "__class__", _Quiet),
    "code replaced": lambda lg, mp: mp.setattr(logging.Logger.isEnabledFor, "__code__",
                                               (lambda self, level: False).__code__),
    "logging.disable": lambda lg, mp: logging.disable(logging.CRITICAL),
    "registry entry": lambda lg, mp: mp.setitem(logging.Logger.manager.loggerDict, "tanvex.sparseforge", _quiet_logger()),
    "registry replaced": lambda lg, mp: mp.setattr(logging.Logger.manager, "loggerDict",
                                                   {"tanvex.sparseforge": _quiet_logger()}),
    "root renamed": _renamed_root,
    "root replaced": _new_root,
    "getLogger replaced": lambda lg, mp: mp.setattr(logging, "getLogger", lambda name=None: _quiet_logger()),
}


@pytest.mark.parametrize("change", list(STATE_CHANGES))
def test_remembered_logger_answers_follow_every_change(module_logger, monkeypatch, change):
    lg, rec = module_logger
    lg.setLevel(logging.DEBUG)
    gen = gen_with()
    for _ in range(3):  # the answers are remembered by now
        assert lookup_lines(rec, gen) == FOUND
    try:
        STATE_CHANGES[change](lg, monkeypatch)
        rec.lines.clear()
        target = logging.getLogger("tanvex.sparseforge")
        seen = Recorder()
        target.addHandler(seen)
        try:
            lines = lookup_lines(seen, gen)
        finally:
            target.removeHandler(seen)
        assert not target.isEnabledFor(logging.DEBUG)
        assert lines == [] and rec.lines == []
    finally:
        logging.disable(logging.NOTSET)
    monkeypatch.undo()
    lg.setLevel(logging.DEBUG)
    assert lookup_lines(rec, gen) == FOUND  # and back on once undone


# --- calls between generator methods ------------------------------------------


def test_replacements_on_instance_and_subclass_are_called():
    class Sub(SciPyCSCCodeGenerator):
        def _find_decl(self, name, decl_type=None):
            calls.append((name, decl_type))
            return super()._find_decl(name, decl_type)

    calls = []
    gen = Sub({"declarations": [{"type": "parameter_external", "name": "p"}]}, {"p": [4.0, 5.0]})
    assert gen._lookup_var_or_param("p", [2], {}) == (False, 5.0, False)
    assert ("p", None) in calls
    gen._resolve_parameter = lambda *args: (False, "mine", False)
    assert gen._lookup_var_or_param("p", [2], {}) == (False, "mine", False)


def build(gen):
    gen._tighten_bounds_from_constraints = lambda *args: None
    gen._emit_symbolic_expr = lambda expr: str(expr["value"])
    gen._build_variables()
    return gen.scipy_code_lines


DECLS = [{"type": "dvar_indexed", "name": "x", "var_type": "float+",
          "dimensions": [{"type": "range_index", "start": num(1), "end": num(2)}]}]


def test_code_lines_go_through_replacements():
    plain = build(gen_with(DECLS))
    gen = gen_with(DECLS)
    got = []
    gen._add_code_line = got.append
    build(gen)
    assert got == [line.strip() for line in plain] and "# Alias: x['1']" in got

    class Sub(SciPyCSCCodeGenerator):
        def _indent(self):
            return ">>"

    assert build(Sub({"declarations": DECLS})) == [">>" + line for line in plain]


def test_code_line_method_is_looked_up_once_per_section():
    gen = gen_with(DECLS)
    got = []
    original = gen._handle_indexed_variable_declaration

    def handle(*args):
        gen._add_code_line = got.append  # from now on, for later sections
        return original(*args)

    gen._handle_indexed_variable_declaration = handle
    lines = build(gen)
    # The declaration's own line is added through the object at that call; the
    # section's lines through the method found when the section began.
    assert got == ["# OPL: dvar float+ x[range(1, 2 + 1)]"]
    assert lines[0] == "# Variable definitions" and lines[-1].startswith("integrality = ")


# --- column names ----------------------------------------------------------------


def column_text(v):
    if isinstance(v, float) and math.isfinite(v) and v == math.floor(v):
        v = int(v)
    elif isinstance(v, int):
        v = int(v)
    return str(v)


@pytest.mark.parametrize(
    "indices",
    [[3, 7], [-3, 0], [2**70], [True, False], [2.0, -0.0, 1e20], [1.5, float("inf")], ["a", "b c"],
     ["é", 1], ["x" * 300], [(1, 2)], [[1]]],
)
def test_variable_reference_names(indices):
    gen = gen_with()
    name = "_".join(["x"] + [column_text(v) for v in indices])
    register(gen, name)
    assert gen._resolve_variable("x", indices) == (True, name, False)
    assert gen._resolve_variable("x", indices + [1]) is None


class Key(str):
    pass


@pytest.mark.parametrize(
    "keys,indices,expected",
    [
        (["x_1, 2"], [(1, 2)], "x_1, 2"),
        ([Key("y_1"), "x_(1, 2)z", "x_1, 2"], [(1, 2)], "x_1, 2"),
        (["x_((1, 2))"], [(1, 2)], "x_((1, 2))"),
        (["y_((1, 2))", "x_(1), 2"], [(1, 2)], "x_(1), 2"),
        (["x_(1)"], [1], "x_(1)"),
        (["x_(1)", "x_1"], ["((1))"], "x_(1)"),
        (["x_1", "x_(1)"], ["((1))"], "x_1"),
    ],
)
def test_loose_matches(keys, indices, expected):
    gen = gen_with()
    register(gen, *keys)
    assert gen._resolve_variable("x", indices) == (True, expected, False)


def alias(name):
    if not isinstance(name, str) or "_" not in name or "[" in name:
        return None
    base, rest = name.split("_", 1)
    if not base or not rest or not rest.replace("_", "").isalnum():
        return None
    return "# Alias: " + base.replace("\r", " ").replace("\n", " ") + "['" + rest + "']"


def fcode(v):
    if math.isnan(v):
        return "float('nan')"
    if math.isinf(v):
        return "float('inf')" if v > 0 else "-float('inf')"
    return repr(v)


def code_repr(v):
    if isinstance(v, float):
        return fcode(v)
    if isinstance(v, list):
        return "[" + ", ".join(map(code_repr, v)) + "]"
    if isinstance(v, tuple):
        return "(" + ", ".join(map(code_repr, v)) + ("," if len(v) == 1 else "") + ")"
    if isinstance(v, dict):
        return "{" + ", ".join(code_repr(k) + ": " + code_repr(x) for k, x in v.items()) + "}"
    return repr(v)


def code_text(v):
    if isinstance(v, float):
        return fcode(v)
    if isinstance(v, (list, tuple, dict)):
        return code_repr(v)
    return str(v)


ELEMENTS = ["a", "é", "it's", 'q"', "back\\slash", "tab\t", "1_2", "a-b", "1²", "line\nbreak", 2**70, -5, 1.5]
ODD_VALUES = [None, True, 2**80, -7, 0.1, float("inf"), float("nan"), -0.0, "naïve", "o'k", 'd"q', (1,), (),
              {"k": [float("-inf")]}, [[1, "s"], ("t", 2.5)]]
ODD_BOUNDS = [[float("inf"), -0.0], [2**80, "s"], [True, [1.5, float("nan")]], [None, {"a": (1.0,)}], ["ü", 3]]


def test_variable_section_texts():
    decls = [
        {"type": "dvar_indexed", "name": "x", "var_type": "boolean",
         "dimensions": [{"type": "named_set_dimension", "name": "S"}]},
        {"type": "dvar_indexed", "name": "ÿ", "var_type": "int",
         "dimensions": [{"type": "named_set_dimension", "name": "S"},
                        {"type": "range_index", "start": num(1), "end": num(2)}]},
        {"type": "dvar", "name": "evil\r\nbase_1"},
    ]
    gen = gen_with(decls, {"S": ELEMENTS})
    gen._emit_symbolic_expr = lambda expr: str(expr["value"])

    def tighten(bounds, var_names, var_indices, constraints):
        bounds[: len(ODD_BOUNDS)] = ODD_BOUNDS
        var_names.extend(ODD_VALUES)

    gen._tighten_bounds_from_constraints = tighten
    gen._build_variables()
    lines = gen.scipy_code_lines
    names = gen.var_names
    assert names[:3] == ["x_a", "x_é", "x_it's"] and "ÿ_é_2" in names and "x_1180591620717411303424" in names
    expected = ["# Variable definitions", "var_names = " + code_repr(names)]
    expected += [a for a in map(alias, names) if a is not None]
    expected += ["bounds = [" + ", ".join(f"[{code_text(lo)}, {code_text(hi)}]" for lo, hi in gen.bounds) + "]",
                 "integrality = " + code_repr(gen.integrality)]
    opl = [line for line in lines if line.startswith("# OPL")]
    assert [line for line in lines if not line.startswith("# OPL")] == expected and len(opl) == 1


# --- declaration lookups and data -------------------------------------------------


class Decl(dict):
    def get(self, key, default=None):
        return "alias" if key == "name" else super().get(key, default)


def test_find_decl_general_entries():
    d1, d2, d3 = {"name": 5, "type": "t"}, Decl(name="p", type="t"), {"name": "q", "type": "u"}
    gen = gen_with([{"type": "t"}, d1, d2, d3])
    assert gen._find_decl(5) is d1
    assert gen._find_decl("alias") is d2 and gen._find_decl("p") is None
    assert gen._find_decl("q", "t") is None and gen._find_decl("q", "u") is d3


def test_map_entries_per_parameter():
    gen = gen_with(data={"p__map": {"a": 1.0}, "q__map": {"a": 2.0}, "r": [3.0]})
    for _ in range(2):
        assert gen._resolve_parameter("p", ["a"], {}) == (False, 1.0, False)
        assert gen._resolve_parameter("q", ["a"], {}) == (False, 2.0, False)
        assert gen._resolve_parameter("r", [1], {}) == (False, 3.0, False)
