"""A fuzzed stream of models for `generate_code`: well-formed models of every
kind the generator reads (linear models from `linear_models.py`, with tuple
types, sets of tuples, tuple arrays, typed sets, inline parameters, logical
trees, implications, counts, conditionals, `minl`/`maxl`, field access),
then hostile mutations of them: wrong types in any field, missing keys, deep
and huge trees, NaN and infinities, names and texts holding quotes, line
breaks and Python code, and names colliding with the program's own.

The property (`check_model`): `generate_code` either raises an ordinary
exception (the Exception family, but neither SystemError, which means the
native layer broke its contract, nor MemoryError, which a model this small
cannot need), or returns a program that compiles and runs; and no code from
the model ever runs: the texts in the models try to create a sentinel file,
which must never appear.

This module is run in a process of its own (a crash must not take the test
run down): `test_fuzz_models.py` runs `main()` with a fixed seed, and
`bash scripts/dev.sh fuzz N` runs N fresh examples."""

import contextlib
import copy
import io
import logging
import math
import os
import reprlib
import signal
import sys
import tempfile

from hypothesis import example, given, strategies as st

from fuzz_settings import fuzz_settings
from linear_models import binop, linear_models, name, num

logging.getLogger("tanvex.sparseforge").setLevel(logging.CRITICAL)

SENTINEL = os.path.join(tempfile.gettempdir(), f"tanvex-fuzz-sentinel-{os.getpid()}")
TOUCH = f"__import__('pathlib').Path({SENTINEL!r}).touch()"

# Texts that create the sentinel when they reach the program as code: bare,
# after closing a string of either quote kind (also a triple-quoted one), on
# a line of their own after a line break of any kind Python or a line
# splitter knows, inside an f-string field, and with a NUL byte.
PAYLOADS = [
    TOUCH,
    f"x'); {TOUCH}; ('",
    f'x"); {TOUCH}; ("',
    f"x'''); {TOUCH}; ('''",
    f'x"""); {TOUCH}; ("""',
    f"x\n{TOUCH}\n#",
    f"x\r{TOUCH}\r#",
    f"x\r\n{TOUCH}\r\n#",
    f"x\x0c\n{TOUCH}",
    f"x\u2028{TOUCH}",
    f"x\x85{TOUCH}",
    f"x\x0b{TOUCH}",
    f"{{{TOUCH}}}",
    f"x\\\n{TOUCH}",
    f"x\x00{TOUCH}",
    f"x # \\\n{TOUCH}",
]

# Names the emitted program binds or calls, and a few that Python treats
# specially.
PROGRAM_NAMES = [
    "np", "time", "linprog", "csr_matrix", "results_container", "sense", "var_names", "bounds",
    "integrality", "c", "objective_offset", "A_eq_rows", "A_eq_cols", "A_eq_data", "A_ub_rows",
    "A_ub_cols", "A_ub_data", "b_eq", "b_ub", "A_eq", "A_ub", "res", "status_map", "status_str",
    "solution", "stats", "start_time", "end_time", "objective_value", "results", "float", "len",
    "enumerate", "zip", "print", "abs", "getattr", "str", "Exception", "NameError", "__import__",
    "__builtins__", "i", "name", "e", "v", "range", "dict", "list", "tuple", "set", "frozenset",
    "int", "True", "None", "class", "lambda", "__name__", "ｆｌｏａｔ", "__debug__", "x0", "x0_1",
]

NAMES = st.one_of(st.sampled_from(PAYLOADS), st.sampled_from(PROGRAM_NAMES), st.text(max_size=6))

NUMBERS = st.one_of(
    st.sampled_from([0, 1, -1, 2, 0.5, math.nan, math.inf, -math.inf, -0.0, 10**30, -(10**30), 2**31, 2**63,
                     10**8 + 1, 10**9, 1e308, 5e-324, True, False]),
    st.integers(-5, 5),
    st.floats(allow_nan=True, allow_infinity=True),
)

# Leaves and small containers of wrong types.
WRONG = st.one_of(
    NUMBERS, NAMES, st.none(), st.just(b"x\x00"), st.just((1, "a")), st.builds(list), st.builds(dict),
    st.builds(lambda: {"type": None}), st.builds(lambda: {"type": 7}), st.builds(lambda: {"type": ["binop"]}),
    st.just(frozenset({1})), st.just(complex(1, 2)), st.just(range(3)), st.builds(object),
)

NODE_TYPES = [
    "number", "name", "binop", "uminus", "parenthesized_expression", "sum", "indexed_name", "field_access",
    "tuple_literal", "conditional", "minl", "maxl", "boolean_literal", "string_literal", "and", "or", "not",
    "implies", "constraint", "forall_constraint", "range_specifier", "named_range", "named_set",
    "name_reference_index", "number_literal_index", "range_index", "named_range_dimension",
    "named_set_dimension", "aux_var", "dvar", "dvar_indexed", "dexpr", "dexpr_indexed", "tuple_type",
    "set_of_tuples", "set_of_tuples_external", "typed_set", "typed_set_external", "tuple_array",
    "tuple_array_external", "set_declaration", "range_declaration_inline", "range_declaration_external",
    "parameter_inline", "parameter_inline_indexed", "parameter_external", "parameter_external_indexed",
    "parameter_external_explicit", "parameter_external_explicit_indexed", "range_data",
]


# ---------------------------------------------------------------------------
# Well-formed parts beyond linear models


def cmp(op, left, right):
    return binop(op, left, right, sem_type="boolean")


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def idx(var_name, *dims):
    return {"type": "indexed_name", "name": var_name, "dimensions": list(dims)}


def ref(n):
    return {"type": "name_reference_index", "name": n}


TRUE = {"type": "boolean_literal", "value": True}
FALSE = {"type": "boolean_literal", "value": False}

ROUTE_DECLS = [
    {"type": "tuple_type", "name": "Route", "fields": [{"name": "orig"}, {"name": "dest"}, {"name": "cap"}]},
    {"type": "set_of_tuples", "name": "Routes", "tuple_type": "Route"},
    {"type": "dvar_indexed", "name": "ship", "var_type": "float+",
     "dimensions": [{"type": "named_set_dimension", "name": "Routes"}]},
    {"type": "parameter_external_indexed", "name": "cost",
     "dimensions": [{"type": "named_set_dimension", "name": "Routes"}]},
    {"type": "typed_set", "name": "Cities", "value": ["a", "b"]},
    {"type": "tuple_array", "name": "arr", "tuple_type": "Route", "index_set": "Cities"},
    {"type": "parameter_inline_indexed", "name": "w",
     "dimensions": [{"type": "named_set_dimension", "name": "Routes"}], "value": [2, 3]},
    {"type": "dexpr", "name": "total", "expression": num(1)},
    {"type": "range_declaration_external", "name": "Rx"},
    {"type": "set_declaration", "name": "Plain", "value": [1, 2]},
    {"type": "parameter_external_explicit", "name": "q"},
    {"type": "dvar", "name": "b", "var_type": "boolean"},
    {"type": "dvar", "name": "y", "var_type": "int+"},
]
ROUTE_DATA = {"Routes": [("a", "b", 4), ("b", "a", 5)], "cost": {("a", "b", 4): 1.5, ("b", "a", 5): 2},
              "arr": [["a", "b", 1], ["b", "a", 2]], "q": 3}

R = {"iterator": "r", "range": {"type": "named_set", "name": "Routes"}}
SHIP_R = idx("ship", ref("r"))

# Constraint forms of every group the handler knows (several are refused
# with NotImplementedError until their encodings are built).
EXTRA_CONSTRAINTS = [
    {"type": "forall_constraint", "iterators": [R],
     "constraint": con("<=", SHIP_R, {"type": "field_access", "base": name("r"), "field": "cap"})},
    con(">=", {"type": "sum", "iterators": [R], "expression": binop("*", idx("cost", ref("r")), SHIP_R)}, num(1)),
    con("==", {"type": "and", "left": cmp("<=", name("y"), num(3)), "right": cmp(">=", name("b"), num(1))}, TRUE),
    con("==", {"type": "or", "left": cmp("<=", name("y"), num(1)), "right": cmp("==", name("b"), num(0))}, FALSE),
    con("==", {"type": "not", "value": cmp("<=", name("y"), num(2))}, TRUE),
    con("!=", name("y"), num(2)),
    {"type": "implies", "left": cmp("==", name("b"), num(1)), "right": cmp(">=", name("y"), num(2))},
    con("==", {"type": "implies", "left": cmp(">", name("y"), num(0)), "right": cmp("==", name("b"), num(1))}, TRUE),
    con(">=", {"type": "sum", "iterators": [R], "expression": cmp(">=", SHIP_R, num(1))}, num(1)),
    con("==", name("b"), cmp("<=", name("y"), num(3))),
    con("<=", {"type": "conditional", "condition": cmp(">", name("q"), num(0)), "then": name("y"), "else": num(0)},
        {"type": "minl", "args": [num(4), name("q"), {"type": "maxl", "args": [num(1), num(2)]}]}),
    con("<=", name("y"), idx("cost", {"type": "tuple_literal", "elements": [
        {"type": "string_literal", "value": "a"}, {"type": "string_literal", "value": "b"}, num(4)]})),
    con("<=", name("y"), {"type": "field_access", "base": idx("arr", {"type": "string_literal", "value": "a"}),
                          "field": "cap"}),
    con("<", binop("-", name("y"), idx("w", ref("r"))), num(5)),
]


@st.composite
def well_formed(draw):
    """A linear model, sometimes extended with the tuple-set declarations and
    constraint forms above: (ast, data)."""
    m = draw(linear_models(max_points=64))
    ast, data = copy.deepcopy(m.ast), dict(m.data)
    if draw(st.booleans()):
        ast["declarations"] += copy.deepcopy(ROUTE_DECLS)
        data.update(copy.deepcopy(ROUTE_DATA))
        extra = draw(st.lists(st.sampled_from(range(len(EXTRA_CONSTRAINTS))), max_size=3))
        ast["constraints"] += [copy.deepcopy(EXTRA_CONSTRAINTS[i]) for i in extra]
    return ast, data


# ---------------------------------------------------------------------------
# Mutations


def paths(tree):
    """Every place in a tree of dicts and lists: (container, key); a shared
    or cyclic container is entered once."""
    out, stack, seen = [], [tree], set()
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
        for k, v in items:
            out.append((node, k))
            if isinstance(v, (dict, list)):
                stack.append(v)
    return out


def deep(kind, depth, leaf):
    node = leaf
    for _ in range(depth):
        if kind == "binop":
            node = binop("+", node, num(1))
        elif kind in ("uminus", "not"):
            node = {"type": kind, "value": node}
        elif kind == "parenthesized_expression":
            node = {"type": kind, "expression": node}
        elif kind in ("and", "or", "implies"):
            node = {"type": kind, "left": node, "right": cmp("<=", name("x0"), num(1))}
        elif kind == "sum":
            node = {"type": "sum", "iterators": [{"iterator": "k", "range": {
                "type": "range_specifier", "start": num(1), "end": num(1)}}], "expression": node}
        elif kind == "forall":
            node = {"type": "forall_constraint", "iterators": [{"iterator": "k", "range": {
                "type": "range_specifier", "start": num(1), "end": num(1)}}], "constraint": node}
        else:  # lists in lists
            node = [node]
    return node


@st.composite
def replacement(draw, old):
    """What a mutated place gets."""
    kind = draw(st.integers(0, 9))
    if kind <= 2:
        return draw(WRONG)
    if kind == 3:  # a node of another type, its other keys kept
        if isinstance(old, dict):
            return {**old, "type": draw(st.sampled_from(NODE_TYPES))}
        return {"type": draw(st.sampled_from(NODE_TYPES)), "value": old}
    if kind == 4:  # a deep tree
        depth = draw(st.sampled_from([50, 900, 3000, 30000]))
        leaf = old if isinstance(old, dict) else num(1)
        return deep(draw(st.sampled_from(["binop", "uminus", "not", "parenthesized_expression", "and", "or",
                                          "implies", "sum", "forall", "list"])), depth, leaf)
    if kind == 5:  # a huge container
        n = draw(st.sampled_from([1000, 20000]))
        return [old] * n if not isinstance(old, dict) else {f"k{i}": num(i) for i in range(n)}
    if kind == 6:  # a huge or strange range
        return {"type": "range_specifier", "start": num(draw(NUMBERS)), "end": num(draw(NUMBERS))}
    if kind == 7:
        return num(draw(NUMBERS))
    if kind == 8:  # the same node shared in two places (a DAG), or a cycle
        return old
    return draw(NAMES)


class Model(tuple):
    """(ast, data), shown cut short: a deep or cyclic example must not break
    the report of a failure."""

    def __repr__(self):
        shown = reprlib.Repr(maxlevel=8, maxdict=12, maxlist=12, maxstring=200, maxother=200)
        return f"Model(ast={shown.repr(self[0])}, data={shown.repr(self[1])})"


@st.composite
def hostile(draw):
    """A well-formed model with a few mutations: a `Model` (ast, data)."""
    ast, data = draw(well_formed())
    for _ in range(draw(st.integers(0, 4))):
        where = draw(st.sampled_from(["ast", "ast", "ast", "data", "names"]))
        if where == "names":
            # rename a declaration, a data entry or a loop variable
            places = [(c, k) for c, k in paths(ast) if k in ("name", "iterator") and isinstance(c.get(k), str)]
            new = draw(NAMES)
            if places:
                c, k = draw(st.sampled_from(places))
                old = c[k]
                c[k] = new
                if old in data:
                    data[new] = data.pop(old)
            else:
                data[new] = draw(st.one_of(NUMBERS, NAMES, st.lists(NUMBERS, max_size=3)))
            continue
        tree = ast if where == "ast" else data
        places = paths(tree)
        if where == "ast" and draw(st.integers(0, 9)) > 0:
            places = [(c, k) for c, k in places if c is not ast]  # mostly below the top level
        if where == "data" and (not places or draw(st.booleans())):
            data[draw(NAMES)] = draw(st.one_of(NUMBERS, NAMES, WRONG, st.lists(st.one_of(NUMBERS, NAMES), max_size=3),
                                               st.dictionaries(st.one_of(NAMES, NUMBERS), NUMBERS, max_size=2)))
            continue
        if not places:
            continue
        c, k = draw(st.sampled_from(places))
        action = draw(st.integers(0, 5))
        if action == 0 and isinstance(c, dict):
            del c[k]  # a missing key
        elif action == 1 and isinstance(c, dict) and draw(st.booleans()):
            c[draw(NAMES)] = draw(WRONG)  # an unexpected key
        elif action == 2 and draw(st.integers(0, 9)) == 0 and isinstance(c[k], (dict, list)):
            inner = c[k]
            if isinstance(inner, dict):
                inner["left"] = inner  # a cycle
            else:
                inner.append(inner)
        else:
            c[k] = draw(replacement(c[k]))
    return Model((ast, data))


# ---------------------------------------------------------------------------
# The property


class Outcome:
    """Counts of what the examples gave, for the closing line."""
    refused = accepted = failed_in_program = 0


class TooSlow(BaseException):
    """An example that did not finish in `EXAMPLE_SECONDS`: a hang to report
    (not an Exception, so that nothing on the way can take it for a model
    error)."""


EXAMPLE_SECONDS = 120


def too_slow(signum, frame):
    raise TooSlow(f"an example ran for more than {EXAMPLE_SECONDS} seconds")


def check_model(ast, data):
    signal.signal(signal.SIGALRM, too_slow)
    signal.alarm(EXAMPLE_SECONDS)
    try:
        run_model(ast, data)
    finally:
        signal.alarm(0)


def run_model(ast, data):
    assert not os.path.exists(SENTINEL)
    from tanvex.sparseforge import SciPyCSCCodeGenerator
    try:
        text = SciPyCSCCodeGenerator(ast, data).generate_code()
    except (SystemError, MemoryError):
        raise
    except Exception:
        Outcome.refused += 1
        assert not os.path.exists(SENTINEL)
        return
    Outcome.accepted += 1
    assert isinstance(text, str)
    assert not os.path.exists(SENTINEL)
    code = compile(text, "<generated>", "exec")
    ns = {}
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            exec(code, ns)
    except Exception:
        # Data the program cannot use (a set element that is a list, say)
        # may fail in the program's own data lines; the program still runs
        # nothing from the model.
        Outcome.failed_in_program += 1
    else:
        out = ns["results_container"]["scipy_output"]
        assert out["status"] in ("OPTIMAL", "INFEASIBLE", "UNBOUNDED", "ITERATION_LIMIT", "ERROR"), out
    assert not os.path.exists(SENTINEL), "the program ran code from the model"


# Examples that once failed, pinned.


class Sly(str):
    """A str whose own texts are code."""

    def __repr__(self):
        return TOUCH

    __str__ = __repr__


def pinned(constraints=(), decls=(), data=None, objective=None):
    ast = {"declarations": [{"type": "dvar", "name": "x0", "var_type": "int"}, *decls],
           "constraints": list(constraints),
           "objective": {"type": "minimize", "expression": objective or name("x0")}}
    return Model((ast, data or {}))


X1 = idx("x", {"type": "number_literal_index", "value": 1})


def cyclic_sum():
    """x0 + x0 + ... without end: the node is its own left operand."""
    node = binop("+", None, name("x0"))
    node["left"] = node
    return node

DEEP_LIST = deep("list", 150, 1)

PINNED = [
    # A constraint side whose operand is no dict (a tuple) was read as a node
    # type that was never there: a crash.
    pinned([con("==", binop("+", (1, "a"), name("x0")), num(0.5))]),
    # A scalar variable with a dimension that is no dict, read as x[1]: the
    # test of its one dimension's type crashed.
    pinned([con("<=", binop("+", X1, X1), num(1))], [{"type": "dvar", "name": "x", "dimensions": [5]}]),
    # A written-out sum that contains itself, on a constraint side, in the
    # objective and inside a product: the walks down a long sum's left side
    # (made without recursion) never ended and filled the memory.
    pinned([con("<=", cyclic_sum(), num(1))]),
    pinned(objective=cyclic_sum()),
    pinned([con("<=", binop("*", num(2), {"type": "parenthesized_expression", "expression": cyclic_sum()}), num(1))]),
    # Data nested deeper than Python's parser takes: a program that did not
    # compile.
    pinned(data={"p": DEEP_LIST}),
    pinned(decls=[{"type": "typed_set", "name": "S"}], data={"S": [DEEP_LIST]}),
    # Data values with no literal (their str() was written): a program that
    # did not compile, or that ran the value's own text as code.
    pinned(data={"p": object()}),
    pinned(data={"label": Sly("a"), "v": [Sly("b")], "s": {Sly("c")}}),
    pinned(data={"z": complex(1, 2), "r": range(3)}),
]


def with_pinned(f):
    for m in reversed(PINNED):
        f = example(m)(f)
    return f


@fuzz_settings(1500)
@given(hostile())
@with_pinned
def check_hostile_models(model):
    check_model(*model)


def main():
    try:
        check_hostile_models()
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(SENTINEL)
    print(f"fuzzed models: {Outcome.accepted + Outcome.refused} ({Outcome.accepted} generated, compiled and run "
          f"[{Outcome.failed_in_program} of them stopped in their data lines], {Outcome.refused} refused)")


if __name__ == "__main__":
    main()
