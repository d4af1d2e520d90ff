"""The generator's linear forms: entry points into the evaluator, dense
vectors, the objective vector and offset, the accumulation of constraint
sides, and the rendering of expressions as text."""

import random
import re

import numpy as np
import pytest
from scipy.optimize import linprog

from tanvex.semantic_error import SemanticError

from bigm_models import con, model, optimum
from opl_nodes import at, binop, dvar, generator, ix, lit, name, neg, nli, num, over, paren, rng, total


def x_sum(end=3, term=None, where=None, var="i"):
    return total([over(var, rng(num(1), num(end)))], term or at("x", ix(var)), where)


def objective_lines(gen):
    start = gen.scipy_code_lines.index("# Objective vector c")
    return gen.scipy_code_lines[start:]


def build_objective(gen, expression, sense="minimize"):
    gen.ast["objective"] = {"type": sense, "expression": expression}
    gen.scipy_code_lines.clear()
    gen._build_objective()
    return objective_lines(gen)


def program_values(lines):
    """The values of the emitted `c` and `objective_offset` lines."""
    scope = {}
    exec("\n".join(line for line in lines if not line.startswith("#")), scope)
    return scope["c"], scope["objective_offset"]


@pytest.fixture
def gen():
    """x[1..3] (upper bounds 1, 2, 3 set below), scalar y, data."""
    g = generator(dvar("x", 1, 3), dvar("y"),
                  {"type": "set_declaration", "name": "I"}, {"type": "set_declaration", "name": "J"},
                  data={"p": 2.5, "I": [1, 2], "J": [3], "big": float("inf"), "bad": float("nan"), "s": "ab"})
    for i, pair in enumerate(g.bounds[:3]):
        pair[1] = i + 1
    return g


# ------------------------------------------------------------ entry points

def test_entry_points_share_one_evaluator(gen):
    assert not hasattr(gen, "_expr_evaluator")
    assert gen._eval_expr({"type": "number", "value": 1}) == ({}, 1.0)
    ev = gen._expr_evaluator
    assert gen._eval_index_expr(nli(1), {}) == ({}, 1) and gen._expr_evaluator is ev
    with pytest.raises(SemanticError):
        gen._eval_expr(name("nowhere"))
    assert gen._expr_evaluator is ev


@pytest.mark.parametrize("op, expected", [("+", [3.0, 1.0]), ("-", [-1.0, 1.0]), (None, [2.0, 1.0]), ("*", [2.0, 1.0])])
def test_vector_updates(op, expected):
    g = generator(dvar("x"), dvar("y"))
    vector = [1.0, 1.0]
    assert g._update_vector_from_coef_dict({"x": 2.0, "z": 5.0}, vector, op) is None
    assert vector == expected


def test_constraint_rows():
    g = generator(dvar("x"), dvar("y"))
    assert g._make_constraint_row({}) == [0.0, 0.0]
    assert g._make_constraint_row({"y": -1.5, "z": 9.0}) == [0.0, -1.5]
    with pytest.raises(AttributeError):
        g._make_constraint_row(None)
    g.var_indices["w"] = 5
    with pytest.raises(IndexError):
        g._make_constraint_row({"w": 1.0})


# --------------------------------------------------------------- objective

def test_maximised_sum_with_an_extra_column(gen):
    gen._ensure_aux_binary("extra")
    del gen.var_names[3], gen.var_indices["y"]  # three x columns and the extra one
    gen.var_indices["extra"] = 3
    assert build_objective(gen, x_sum(), "maximize") == [
        "# Objective vector c",
        "# Symbolic objective: sum(x[i] for i in range(1, 3 + 1))",
        "c = [-1.0, -1.0, -1.0, -0.0]",
        "objective_offset = 0.0",
    ]
    assert gen.c == [-1.0, -1.0, -1.0, -0.0] and gen.obj_const_offset == 0.0


def test_constant_objectives(gen):
    assert build_objective(gen, num(5))[-2:] == ["c = [0.0, 0.0, 0.0, 0.0]", "objective_offset = 5.0"]
    assert build_objective(gen, num(5), "maximize")[-2:] == ["c = [-0.0, -0.0, -0.0, -0.0]", "objective_offset = 5.0"]
    assert build_objective(gen, {"type": "boolean_literal", "value": True})[-1] == "objective_offset = 1.0"
    gen.indent_level = 1
    gen.scipy_code_lines.clear()
    gen._build_objective()
    assert gen.scipy_code_lines == ["    # Objective vector c", "    c = [0.0, 0.0, 0.0, 0.0]",
                                    "    objective_offset = 1.0"]


@pytest.mark.parametrize("expression, c, offset, comments", [
    (binop("-", x_sum(), x_sum(2, var="j")), [0.0, 0.0, 1.0, 0.0], 0.0, 2),
    (binop("-", binop("+", name("y"), num(4)), x_sum()), [-1.0, -1.0, -1.0, 1.0], 4.0, 1),
    (binop("-", x_sum(), binop("+", name("y"), num(4))), [1.0, 1.0, 1.0, -1.0], -4.0, 1),
    (binop("+", x_sum(), binop("*", num(2), name("y"))), [1.0, 1.0, 1.0, 2.0], 0.0, 1),
    (binop("+", binop("+", x_sum(), num(1)), name("y")), [1.0, 1.0, 1.0, 1.0], 1.0, 0),
    (paren(x_sum()), [1.0, 1.0, 1.0, 0.0], 0.0, 0),
    (binop("*", num(3), name("y")), [0.0, 0.0, 0.0, 3.0], 0.0, 0),
    (x_sum(0), [0.0, 0.0, 0.0, 0.0], 0.0, 1),
    (x_sum(3, where=binop("!=", name("i"), num(2))), [1.0, 0.0, 1.0, 0.0], 0.0, 1),
    (x_sum(3, term=binop("+", at("x", ix("i")), num(1))), [1.0, 1.0, 1.0, 0.0], 3.0, 1),
    (x_sum(2, term=name("nocolumn_y")), [0.0, 0.0, 0.0, 0.0], 0.0, 1),
])
def test_objective_shapes(gen, expression, c, offset, comments):
    gen.data_dict["nocolumn_y"] = 0
    lines = build_objective(gen, expression)
    assert gen.c == c and gen.obj_const_offset == offset
    assert sum(line.startswith("# Symbolic objective: ") for line in lines) == comments


def test_objective_terms_reach_tuple_indexed_columns(gen):
    gen.var_indices["w[(1, 'a')]"] = 3  # the registered form of a tuple-indexed column
    gen._resolve_tuple_index_varname = lambda v: 3 if v == "w[(1,'a')]" else None
    gen._eval_expr = lambda expr, env=None: ({"w[(1,'a')]": 2.0, "nowhere": 1.0}, 0.0)
    build_objective(gen, x_sum(1))
    assert gen.c == [0.0, 0.0, 0.0, 2.0]


def test_objective_operators_beside_sums(gen):
    for expression in (binop("*", x_sum(), num(2)), binop("/", num(2), x_sum()), binop("*", x_sum(), x_sum())):
        with pytest.raises(SemanticError, match=r"^Semantic Error: Unsupported operator in objective binop: [*/]$"):
            build_objective(gen, expression)


def test_objective_filters_that_cannot_be_decided_are_errors(gen):
    with pytest.raises(SemanticError, match=r"'q' with indices None not found"):
        build_objective(gen, x_sum(where=binop(">", name("q"), num(0))))
    gen._allow_symbolic_bool = True
    with pytest.raises(SemanticError, match=r"^A decision variable stands in the filter of a sum that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"):
        build_objective(gen, x_sum(where=binop(">", at("x", ix("i")), num(0))))


@pytest.mark.parametrize("expression, words", [
    (binop("+", binop("*", name("big"), name("y")), name("bad")),
     "Objective coefficient of column 'y' is inf: the solver takes a cost coefficient of magnitude below 1e+20"),
    (binop("+", name("y"), name("bad")), "Objective constant is nan: the objective's constant must be finite"),
])
def test_non_finite_objective_numbers_are_refused_before_the_lines(gen, expression, words):
    with pytest.raises(SemanticError, match="^" + re.escape(words)):
        build_objective(gen, expression)
    assert "c = " not in "\n".join(gen.scipy_code_lines)


def test_model_text_in_the_comment_line_stays_in_the_comment(gen):
    hostile = total([over("i", {"type": "named_range", "name": "I\nimport os"})], name("p\r\nos.system('x')"))
    gen.ast["declarations"].append({"type": "set_declaration", "name": "I\nimport os"})
    lines = build_objective(gen, hostile)
    assert lines[1] == "# Symbolic objective: sum(p  os.system('x') for i in I import os)"
    program_values(lines)  # the lines still run


def test_objective_solved_with_scipy(gen):
    """maximize sum(i in 1..3) i * x[i] - y + 2, x[i] in [0, i], y >= 0: the
    optimum is 1 + 4 + 9 + 2 = 16 at x = (1, 2, 3), y = 0."""
    term = binop("*", name("i"), at("x", ix("i")))
    lines = build_objective(gen, binop("+", binop("-", x_sum(term=term), name("y")), num(2)), "maximize")
    c, offset = program_values(lines)
    res = linprog(c, bounds=[tuple(b) for b in gen.bounds], method="highs")
    assert res.status == 0
    assert -res.fun + offset == pytest.approx(16.0)
    assert np.allclose(res.x, [1, 2, 3, 0])


# ------------------------------------------------------ constraint sides

def row(gen, side):
    """A dense row from a side's map: int keys are columns, names are looked up."""
    coefs, _ = side
    out = [0.0] * len(gen.var_names)
    for key, value in coefs.items():
        out[key if isinstance(key, int) else gen.var_indices[key]] += value
    return out


def side(gen, node, env=None):
    return gen._accumulate_sum_to_dict(node, env if env is not None else {})


def test_sum_beside_a_variable_enters_it_by_column(gen):
    by_column = side(gen, binop("+", name("y"), x_sum(2)))
    assert dict(by_column[0]) == {"x_1": 1.0, "x_2": 1.0, 3: 1.0}
    by_name = side(gen, binop("+", name("y"), paren(x_sum(2))))
    assert dict(by_name[0]) == {"y": 1.0, "x_1": 1.0, "x_2": 1.0}
    assert row(gen, by_column) == row(gen, by_name) == [1.0, 1.0, 0.0, 1.0]
    twice = side(gen, binop("+", at("x", nli(1)), x_sum(2)))
    assert dict(twice[0]) == {"x_1": 1.0, "x_2": 1.0, 0: 1.0} and row(gen, twice)[0] == 2.0


@pytest.mark.parametrize("node, coefs, const", [
    (binop("-", total([over("i", "I")], binop("+", at("x", ix("i")), num(1))),
           total([over("j", "J")], binop("+", at("x", ix("j")), num(2)))), {"x_1": 1.0, "x_2": 1.0, "x_3": -1.0}, 0.0),
    (binop("-", x_sum(2), binop("+", name("y"), num(3))), {"x_1": 1.0, "x_2": 1.0, 3: -1.0}, -3.0),
    (binop("-", binop("*", num(2), name("y")), x_sum(1)), {3: 2.0, "x_1": -1.0}, 0.0),
    (binop("*", num(2), paren(x_sum(2))), {"x_1": 2.0, "x_2": 2.0}, 0.0),
    (neg(x_sum(2)), {"x_1": -1.0, "x_2": -1.0}, 0.0),
    (binop("-", name("y"), name("y")), {"y": 0.0}, 0.0),
    (binop("+", name("p"), {"type": "number"}), {}, 2.5),
    (paren(binop("-", num(1), name("y"))), {"y": -1.0}, 1.0),
    (x_sum(0), {}, 0.0),
    (x_sum(3, where=binop("<", name("i"), num(3))), {"x_1": 1.0, "x_2": 1.0}, 0.0),
    (x_sum(2, term=binop("+", name("nocolumn_y"), num(1))), {}, 2.0),
    # A comparison decided by the data counts 1 where it holds, never dropped.
    (x_sum(3, term=binop("<=", name("i"), num(2))), {}, 2.0),
    (x_sum(3, term=binop(">=", name("i"), num(2))), {}, 2.0),
    (x_sum(3, term=binop("!=", name("i"), num(2))), {}, 2.0),
])
def test_side_shapes(gen, node, coefs, const):
    gen.data_dict["nocolumn_y"] = 0
    got = side(gen, node)
    assert dict(got[0]) == coefs and list(got[0]) == list(coefs) and got[1] == const
    assert got[0]["absent"] == 0.0  # a defaultdict(float)


def test_side_refusals(gen):
    with pytest.raises(SemanticError, match=r"^Semantic Error: Unsupported operator in binop-with-sum: \*$"):
        side(gen, binop("*", num(2), x_sum()))
    # A name that resolves nowhere is reported, not dropped.
    with pytest.raises(SemanticError) as info:
        side(gen, binop("+", name("y"), name("q")))
    assert str(info.value) == "Parameter or variable 'q' with indices None not found in environment."
    with pytest.raises(SemanticError, match=r"'q' with indices None not found"):
        side(gen, x_sum(where=binop(">", name("q"), num(0))))
    gen._allow_symbolic_bool = True
    with pytest.raises(SemanticError, match=r"^A decision variable stands in the filter of a sum that must be decided from the data: a filter \(index_constraint\), the condition of a conditional and the arguments of minl and maxl take data only"):
        side(gen, x_sum(where=binop(">", at("x", ix("i")), num(0))))
    # A comparison over columns in a sum has no place in a row: refused,
    # never passed over (the row would lose the count).
    for op in ("<=", ">=", "==", "!=", "<", ">"):
        with pytest.raises(SemanticError, match=r"Comparison '" + op + "' over decision variables in a sum"):
            side(gen, x_sum(term=binop(op, at("x", ix("i")), num(0), sem_type="boolean")))


def test_lenient_evaluation_replaces_the_resolver_for_one_call(gen):
    seen = []

    def spy(name, indices=None, env=None, zero=False):
        seen.append((name, zero))
        return type(gen)._resolve_param_value(gen, name, indices, env, zero)

    assert "_resolve_param_value" not in vars(gen)
    gen.data_dict["q"] = {2: 4.0}
    assert side(gen, binop("*", num(3), at("q", nli(1)))) == ({}, 0.0)  # missing entries count as zero
    with pytest.raises(SemanticError):
        side(gen, binop("*", num(3), binop("/", name("y"), num(0))))
    assert "_resolve_param_value" not in vars(gen)
    gen._resolve_param_value = spy
    assert dict(side(gen, binop("*", num(3), name("y")))[0]) == {"y": 3.0}
    assert gen._resolve_param_value is spy and seen == [("y", True)]
    seen.clear()
    side(gen, name("y"))
    assert seen == [("y", False)]  # a plain name is no lenient evaluation


def chain_of(leaves, ops):
    node = leaves[0]
    for op, leaf in zip(ops, leaves[1:]):
        node = binop(op, node, leaf)
    return node


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("sign", [1, -1, 2.5])
def test_long_sides_match_the_recursive_accumulation(gen, seed, sign):
    rnd = random.Random(seed)
    pool = [name("y"), at("x", nli(2)), num(0.1), num(-0.0), neg(num(0)), paren(binop("-", name("y"), num(1))),
            x_sum(2), binop("*", num(-0.0), name("y")), binop("+", name("y"), x_sum(1)), name("p")]
    node = chain_of([rnd.choice(pool) for _ in range(30)], [rnd.choice("+-") for _ in range(29)])
    fast = gen._accumulate_sum_to_dict(node, {}, sign)
    cls = type(gen)
    gen._accumulate_sum_to_dict = lambda expr, env, s=1: cls._accumulate_sum_to_dict(gen, expr, env, s)
    slow = cls._accumulate_sum_to_dict(gen, node, {}, sign)
    assert repr(list(fast[0].items())) == repr(list(slow[0].items())) and repr(fast[1]) == repr(slow[1])


def test_sides_solved_with_scipy(gen):
    """max sum(i in 1..3) x[i] + y subject to y + sum(i in I) x[i] <= 2 and
    x[3] - (y - 1) <= 1.5, x[i] in [0, i], y >= 0: x[3] <= y + 0.5 and
    x[1] + x[2] + y <= 2 give the optimum 2 + 2.5 = 4.5 at y = 2."""
    rows, rhs = [], []
    for left, right in [(binop("+", name("y"), total([over("i", "I")], at("x", ix("i")))), num(2)),
                        (binop("-", at("x", nli(3)), paren(binop("-", name("y"), num(1)))), num(1.5))]:
        lhs, rhs_side = side(gen, left), side(gen, right)
        rows.append(np.subtract(row(gen, lhs), row(gen, rhs_side)))
        rhs.append(rhs_side[1] - lhs[1])
    c, _ = program_values(build_objective(gen, binop("+", x_sum(), name("y")), "maximize"))
    res = linprog(c, A_ub=np.array(rows), b_ub=rhs, bounds=[tuple(b) for b in gen.bounds], method="highs")
    assert res.status == 0 and -res.fun == pytest.approx(4.5)
    assert res.x[2] == pytest.approx(2.5) and res.x[3] == pytest.approx(2.0)


# --------------------------------------------------------- text terms

LAB, Y = name("lab"), name("y")
TEXT_DECLS = [dvar("y"), dvar("x", 1, 2), {"type": "parameter_external", "name": "lab"},
              {"type": "parameter_external_indexed", "name": "labs",
               "dimensions": [{"type": "range_index", "start": num(1), "end": num(2)}]},
              {"type": "set_declaration", "name": "S"}]
TEXT_DATA = {"lab": "abc", "labs": ["u", "v"], "S": ["a"]}


def text_message(term, place):
    return f"Non-numeric term '{term}' in linear {place}; cannot linearize"


def each(var, domain, member):
    return {"type": "forall_constraint", "iterators": [over(var, domain)], "constraints": [member]}


@pytest.mark.parametrize("constraint, term", [
    (con("<=", binop("+", Y, binop("*", num(1), LAB)), num(5)), "(1.0) * (abc)"),
    (con("<=", binop("+", Y, LAB), num(5)), "abc"),
    (con("<=", binop("+", LAB, Y), num(5)), "abc"),
    (con("<=", binop("-", Y, LAB), num(5)), "abc"),
    (con("<=", binop("+", Y, paren(LAB)), num(5)), "abc"),
    (con("<=", Y, LAB), "abc"),
    (con("==", Y, LAB), "abc"),
    (con("<=", binop("+", x_sum(2), LAB), num(5)), "abc"),
    (each("i", rng(num(1), num(2)), con("<=", binop("+", Y, at("labs", ix("i"))), num(5))), "u"),
    (each("s", {"type": "named_set", "name": "S"}, con("<=", binop("+", Y, name("s")), num(5))), "a"),
])
def test_text_terms_of_a_side_are_refused(constraint, term):
    ast = model(TEXT_DECLS, [constraint, con("<=", Y, num(8))], "maximize", Y)
    with pytest.raises(SemanticError, match=f"^{re.escape(text_message(term, 'constraint side'))}$"):
        optimum(ast, TEXT_DATA)


@pytest.mark.parametrize("objective, term", [
    (binop("+", Y, LAB), "(0.0) + (abc)"),
    (binop("+", LAB, Y), "(abc) + (0.0)"),
    (LAB, "abc"),
    (binop("+", x_sum(2), LAB), "abc"),
    (binop("-", LAB, x_sum(2)), "abc"),
    (x_sum(2, term=binop("+", at("x", ix("i")), at("labs", ix("i")))), "(0.0) + (u)"),
])
def test_text_terms_of_an_objective_are_refused(objective, term):
    ast = model(TEXT_DECLS, [con("<=", Y, num(8))], "maximize", objective)
    with pytest.raises(SemanticError, match=f"^{re.escape(text_message(term, 'objective'))}$"):
        optimum(ast, TEXT_DATA)


# --------------------------------------------------------------- rendering

def fa(base, f):
    return {"type": "field_access", "base": base, "field": f}


ROUTE_BASE = {"type": "name", "value": "r", "sem_type": "Route"}


@pytest.mark.parametrize("node, env, python, symbolic", [
    (binop("+", name("x"), num(2)), None, "(x + 2)", "(x + 2)"),
    (binop("*", binop("+", name("x"), num(2)), name("y")), None, "((x + 2) * y)", "((x + 2) * y)"),
    (paren(name("x")), None, "(x)", "(x)"),
    (neg(name("x")), None, "-(x)", "-(x)"),
    ({"type": "conditional", "condition": binop(">", name("x"), num(0)), "then": num(1), "else": num(2)}, None,
     "(1 if ((x > 0)) else 2)", "(1 if ((x > 0)) else 2)"),
    (at("x", ix("i"), nli(3)), {"i": "i"}, "x[i, 3]", "x[i, 3]"),
    (at("x", ix("i"), nli(3)), None, "x[i, 3]", "x[i, 3]"),
    (at("x", ix("i"), nli(3)), {"i": "k"}, "x[k, 3]", "x[i, 3]"),
    (fa(ROUTE_BASE, "dst"), None, "r[1]", "r[1]"),
    (fa(ROUTE_BASE, "cap"), None, "r['cap']", "r['cap']"),
    (fa(name("r"), "dst"), None, "r['dst']", "r['dst']"),
    ({"type": "boolean_literal", "value": True}, None, "True", ""),
    ({"type": "boolean_literal", "value": 0}, None, "False", ""),
    ({"type": "minl", "args": [name("x"), name("y")]}, None, "min(x, y)", "min(x, y)"),
    ({"type": "maxl"}, None, "max()", "max()"),
    (lit("abc"), None, "'abc'", "'abc'"),
    ({"type": "tuple_literal", "elements": [num(1), num(2)]}, None,
     "{'type': 'tuple_literal', 'elements': [{'type': 'number', 'value': 1}, {'type': 'number', 'value': 2}]}",
     "(1, 2)"),
    ({"type": "tuple_literal", "elements": [num(1)]}, None,
     "{'type': 'tuple_literal', 'elements': [{'type': 'number', 'value': 1}]}", "(1)"),
    ({"type": "sum", "iterators": []}, None, "{'type': 'sum', 'iterators': []}", ""),
    (binop("+", {"type": "name", "value": None}, num(2)), None, "(None + 2)", "( + 2)"),
])
def test_rendering(gen, node, env, python, symbolic):
    gen.tuple_types = {"Route": [{"name": "src"}, {"name": "dst"}]}
    assert gen._emit_python_expr(node, env) == python
    assert gen._emit_symbolic_expr(node) == gen._traverse_expression(node) == symbolic


def test_rendering_edges(gen):
    assert gen._emit_python_expr({"type": "name", "value": None}) is None
    assert gen._traverse_expression({"type": "string_literal"}) == "None"
    assert gen._traverse_expression({"type": "binop", "op": "+", "left": 3, "right": name("x")}) == "(3 + x)"
    assert gen._traverse_expression({"type": "indexed_name", "name": "x"}) == "x[]"
    del gen.tuple_types
    assert gen._emit_python_expr(fa(ROUTE_BASE, "dst")) == "r['dst']"
    for call, arg, error in [
        (gen._emit_python_expr, at("x", ix("i")), "Expected str, got int"),
        (gen._emit_python_expr, {"type": "name", "value": 3}, "Expected str, got int"),
        (gen._emit_python_expr, {"type": "minl", "args": [{"type": "name", "value": None}]}, "sequence item 0"),
        (gen._emit_symbolic_expr, "", "Argument 'expr' has incorrect type (expected dict, got str)"),
        (gen._traverse_expression, {"type": "tuple_literal", "elements": [1]}, "Argument 'expr' has incorrect type"),
    ]:
        with pytest.raises(TypeError, match=re.escape(error)):
            call(arg, {"i": 2}) if call == gen._emit_python_expr else call(arg)
    with pytest.raises(KeyError):
        gen._emit_python_expr({"type": "binop", "left": num(1)})
