"""Names and data that are not there, and fields of tuple values, read alike
in the evaluator, in constraint sides and in the objective; external sets
and parameters the model uses and the data do not give are refused; whole
models are generated and their programs solved with SciPy."""

import re
import time

import pytest

from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator

from bigm_models import con, model, optimum, var
from opl_nodes import QUIET, at, binop, dvar, generator, ix, name, neg, nli, num, over, paren, rng, total

X = name("x")


def times(k, e):
    return binop("*", num(k), e)


def not_found(item, indices):
    return re.escape(f"Parameter or variable '{item}' with indices {indices} not found in environment.")


def max_x(constraints, data=None, decls=(), objective=X):
    """maximize the objective over x >= 0 under the constraints."""
    return optimum(model([var("x", "float+"), *decls], constraints, "maximize", objective), data)


# ------------------------------------------ names nobody knows in a side

@pytest.mark.parametrize("constraint, data, expected", [
    (con("<=", binop("+", X, times(3, name("q"))), num(3)), {}, not_found("q", None)),
    (con("<=", X, neg(name("q"))), {}, not_found("q", None)),
    (con("<=", binop("+", X, name("q")), num(3)), {}, not_found("q", None)),
    (con("<=", binop("+", X, times(3, at("q", nli(1)))), num(3)), {}, not_found("q", [1])),
    (con("<=", binop("+", X, times(3, name("q"))), num(3)), {"q": 0.5}, 1.5),
    (con("<=", X, neg(name("q"))), {"q": -2}, 2.0),
    # A missing entry of data that is there counts as zero.
    (con("<=", binop("+", X, times(3, at("q", nli(2)))), num(3)), {"q": {1: 5.0}}, 3.0),
])
def test_unknown_names_in_a_side_are_reported(constraint, data, expected):
    if isinstance(expected, str):
        with pytest.raises(SemanticError, match=f"^{expected}$"):
            max_x([constraint], data)
    else:
        assert max_x([constraint], data) == pytest.approx(expected)


# ---------------------------------------- a parameter with no data at all

CAP = {"type": "parameter_external_indexed", "name": "cap",
       "dimensions": [{"type": "named_set_dimension", "name": "R"}]}
R = {"type": "set_declaration", "name": "R"}
CAP_SUM = total([over("r", {"type": "named_set", "name": "R"})], at("cap", ix("r")))
W = {"type": "parameter_external_indexed", "name": "w",
     "dimensions": [{"type": "range_index", "start": num(1), "end": num(3)}]}
W_SUM = total([over("i", rng(num(1), num(4)))], at("w", ix("i")))  # w[4] is outside w's data


def phases(ast, data):
    """The phases of generate_code, each called on its own."""
    g = SciPyCSCCodeGenerator(ast, data, QUIET)
    g._generate_data_declarations(g.data_dict)
    g._build_variables()
    g._build_objective()
    g._build_constraints()


@pytest.mark.parametrize("place", ["side", "side by the evaluator", "objective", "objective by the evaluator"])
def test_a_parameter_without_data_is_reported_on_every_path(place):
    """generate_code refuses it before anything is read; the phases on their
    own report the first reading that misses it."""
    s = {"side": CAP_SUM, "objective": CAP_SUM}.get(place, times(2, paren(CAP_SUM)))
    constraints = [con("<=", X, s if place.startswith("side") else num(1))]
    objective = binop("+", X, s) if place.startswith("objective") else X
    ast = model([var("x", "float+"), R, CAP], constraints, "maximize", objective)
    with pytest.raises(SemanticError, match="^" + re.escape(no_data("parameter 'cap'")) + "$"):
        optimum(ast, {"R": ["a", "b"]})
    with pytest.raises(SemanticError, match=f"^{not_found('cap', ['a'])}$"):
        phases(ast, {"R": ["a", "b"]})


def test_the_constraint_phase_keeps_its_own_check():
    ast = model([var("x", "float+"), {"type": "parameter_external", "name": "p"}], [con("<=", X, name("p"))],
                "maximize", X)
    with pytest.raises(SemanticError, match="^" + re.escape(no_data("parameter 'p'")) + "$"):
        optimum(ast, {})
    with pytest.raises(SemanticError, match="^Constraint references parameter with no data provided$"):
        phases(ast, {})


def test_a_parameter_without_data_is_reported_by_the_evaluator():
    g = generator(R, CAP, data={"R": ["a", "b"]})
    with pytest.raises(SemanticError, match=f"^{not_found('cap', ['a'])}$"):
        g._eval_expr(CAP_SUM)
    g.data_dict["cap"] = {"b": 4}
    assert g._eval_expr(CAP_SUM) == ({}, 4.0)  # sparse data: the missing entry adds nothing


def test_indices_outside_the_data_stay_missing_entries():
    g = generator(W, data={"w": [1, 2, 3]})
    assert g._eval_expr(W_SUM) == ({}, 6.0)
    data = {"w": [1, 2, 3]}
    assert max_x([con("<=", X, times(2, paren(W_SUM)))], data, [W]) == pytest.approx(12.0)
    assert max_x([con("<=", X, num(1))], data, [W], binop("+", X, times(2, paren(W_SUM)))) == pytest.approx(13.0)


# ------------------------------------- externals the data do not give

S_SET = {"type": "set_declaration", "name": "S"}
S_DIM = [{"type": "named_set_dimension", "name": "S"}]
P_S = {"type": "parameter_external_indexed", "name": "p", "dimensions": S_DIM}
X_S = {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": S_DIM}
EACH_S = [over("s", {"type": "named_set", "name": "S"})]
UNUSED = [{"type": "parameter_external", "name": "q"}, {"type": "typed_set", "name": "T"},
          {"type": "parameter_external_indexed", "name": "r", "dimensions": [{"type": "named_set_dimension", "name": "T"}]},
          {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": name("n")},
          {"type": "parameter_external", "name": "n"}]


def capped_by_p(decls=(S_SET, P_S, X_S)):
    """x[s] <= p[s] for s in S, maximize sum(s) x[s]."""
    cap = {"type": "forall_constraint", "iterators": EACH_S, "constraints": [con("<=", at("x", ix("s")), at("p", ix("s")))]}
    return model(list(decls), [cap], "maximize", total(EACH_S, at("x", ix("s"))))


def y_below(bound, decls):
    """y <= bound, maximize y."""
    return model([var("y", "float+"), *decls], [con("<=", name("y"), bound)], "maximize", name("y"))


def no_data(*named):
    return "No data given for " + " and ".join(named) + ", which the model uses."


def misfit(what):
    kind = "a set's data is a list of its elements" if what.startswith("set") else "it is a single value, a number or a text"
    return f"The data give {what}; {kind}."


P_DATA = {"p": {"a": 1, "b": 2}}
N_TERMS = total([over("i", {"type": "named_range", "name": "R"})], num(1))  # n, over R = 1..n


@pytest.mark.parametrize("ast, data, expected", [
    (capped_by_p(), {"S": ["a", "b"], **P_DATA}, 3.0),
    # a loop over a set without data walks nothing: refused
    (capped_by_p(), P_DATA, no_data("set 'S'")),
    (capped_by_p(), {}, no_data("set 'S'", "parameter 'p'")),
    (capped_by_p(), {"S": None, **P_DATA}, no_data("set 'S'")),
    (capped_by_p([{"type": "typed_set", "name": "S"}, P_S, X_S]), P_DATA, no_data("set 'S'")),
    # a set declared empty is no missing data
    (capped_by_p([{**S_SET, "value": []}, P_S, X_S]), P_DATA, 0.0),
    # declared externals that nothing reads stay harmless
    (capped_by_p([S_SET, P_S, X_S, *UNUSED]), {"S": ["a", "b"], **P_DATA}, 3.0),
    # a set that only indexes the decision variables, or only the parameter
    # read at one of its elements
    (y_below(num(1), [S_SET, X_S]), {}, no_data("set 'S'")),
    (y_below(at("p", ix("a")), [S_SET, P_S]), {"p": {"a": 4}}, no_data("set 'S'")),
    (y_below(at("p", ix("a")), [S_SET, P_S]), {"S": ["a"], "p": {"a": 4}}, 4.0),
    # data of a kind no reading takes is named, where the model uses it
    (capped_by_p(), {"S": 5, **P_DATA}, misfit("set 'S' a number")),
    (capped_by_p(), {"S": "ab", **P_DATA}, misfit("set 'S' a text")),
    (capped_by_p([S_SET, P_S, X_S, *UNUSED]), {"S": ["a", "b"], "T": 3, "n": [4], **P_DATA}, 3.0),
    (y_below(N_TERMS, UNUSED[3:]), {"n": [4]}, misfit("parameter 'n' a list")),
    (y_below(N_TERMS, UNUSED[3:]), {"n": 4}, 4.0),
])
def test_externals_the_model_uses_must_have_data(ast, data, expected):
    if isinstance(expected, str):
        with pytest.raises(SemanticError, match=f"^{re.escape(expected)}$"):
            optimum(ast, data)
    else:
        assert optimum(ast, data) == pytest.approx(expected)


# --------------------------------------------------- fields of tuple values

ROUTE = {"type": "tuple_type", "name": "Route", "fields": [{"name": "orig"}, {"name": "dest"}, {"name": "cost"}]}


def ref(n, **extra):
    return {"type": "name_reference_index", "name": n, **extra}


def field(base, f, kind="field_access"):
    return {"type": kind, "base": base, "field": f}


@pytest.fixture
def routes():
    arcs = {"type": "parameter_external_indexed", "name": "arcs",
            "dimensions": [{"type": "range_index", "start": num(1), "end": num(2)}]}
    return generator(ROUTE, dvar("x", 1, 3), dvar("y"), arcs, data={"arcs": [(1, "a", 3.5), (2, "b", 4.5)]})


def test_fields_of_a_loop_tuple_in_an_index_position(routes):
    env = {"t": (2, "a", 3.5)}
    orig = field(ref("t"), "orig", "field_access_index")
    assert routes._eval_index_expr(orig, env) == ({}, 2)
    assert routes._eval_expr(at("x", orig), env) == ({"x_2": 1.0}, 0.0)
    coefs, const = routes._accumulate_sum_to_dict(binop("+", name("y"), field(ref("t"), "cost")), env)
    assert dict(coefs) == {"y": 1.0} and const == 3.5
    assert routes._eval_expr(field(ref("t", sem_type="Route"), "dest"), env) == ({}, "a")
    assert routes._eval_expr(field(at("arcs", nli(2)), "cost"), {}) == ({}, 4.5)


@pytest.mark.parametrize("node, message", [
    (field(ref("t"), "weight"), "Not found: tuple field 'weight in tuple types for value t'"),
    (field(ref("t", sem_type="Route"), "weight"), "Not found: tuple field 'weight in tuple type Route for value t'"),
    (field(ref("nowhere"), "cost"), "Parameter or variable 'nowhere' with indices None not found in environment."),
])
def test_fields_that_cannot_be_read_are_errors(routes, node, message):
    with pytest.raises(SemanticError, match=f"^{re.escape(message)}$"):
        routes._eval_expr(node, {"t": (2, "a", 3.5)})


def test_fields_of_loop_tuples_in_a_solved_model():
    """forall(r in Routes) x[r.orig] + r.cost <= 10, x[2] <= 0, maximize
    x[1] + x[3]: x[1] = 10 - 2.5 and x[3] = 10 - 1.5, so the optimum is 16."""
    r = ref("r")
    each_route = {"type": "forall_constraint",
                  "iterators": [{"iterator": "r", "range": {"type": "named_set", "name": "Routes"}}],
                  "constraint": con("<=", binop("+", at("x", field(r, "orig", "field_access_index")),
                                                field(r, "cost")), num(10))}
    decls = [ROUTE, {"type": "set_of_tuples", "name": "Routes", "tuple_type": "Route"}, dvar("x", 1, 3)]
    ast = model(decls, [each_route, con("<=", at("x", nli(2)), num(0))], "maximize",
                binop("+", at("x", nli(1)), at("x", nli(3))))
    assert optimum(ast, {"Routes": [(1, "a", 2.5), (3, "b", 1.5)]}) == pytest.approx(16.0)


# ------------------------------------- declarations that nothing uses

ARC = {"type": "tuple_type", "name": "Arc", "fields": [{"name": "src"}, {"name": "dst"}]}
R_N = {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": name("n")}
P_R = {"type": "parameter_external_indexed", "name": "p", "dimensions": [{"type": "named_range_dimension", "name": "R"}]}
S_TYPED = {"type": "typed_set", "name": "S"}
S_INT = {"type": "parameter_external", "name": "s"}
EACH_T = [over("s", {"type": "named_set", "name": "T"})]
T_SET = {"type": "set_declaration", "name": "T"}
X_T = {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [{"type": "named_set_dimension", "name": "T"}]}


def capped_by_s(decls, outside=None):
    """forall(s in T) x[s] <= s, maximize sum(s in T) x[s] (+ the name s
    outside every loop when `outside`): with T = {2, 5}, 7."""
    cap = {"type": "forall_constraint", "iterators": EACH_T,
           "constraints": [con("<=", at("x", ix("s")), name("s"))]}
    objective = total(EACH_T, at("x", ix("s")))
    if outside:
        objective = binop("+", objective, name("s"))
    return model([T_SET, X_T, *decls], [cap], "maximize", objective)


@pytest.mark.parametrize("ast, data, expected", [
    # a set of tuples without data
    (y_below(num(3), [ARC, {"type": "set_of_tuples", "name": "A", "tuple_type": "Arc"}]), {}, 3.0),
    # a range whose bound the data do not give, and a parameter over it given
    (y_below(num(3), [{"type": "parameter_external", "name": "n"}, R_N, P_R]), {"p": [1, 2]}, 3.0),
    (y_below(num(3), [R_N, P_R]), {"p": [1, 2]}, 3.0),
    # a typed set without data, and a parameter over it given
    (y_below(num(3), [S_TYPED, P_S]), {"p": [1]}, 3.0),
    # an external named like a loop variable: the loop's s is no reading of it
    (capped_by_s([S_INT]), {"T": [2, 5]}, 7.0),
    (capped_by_s([S_INT, S_TYPED, P_S]), {"T": [2, 5], "p": [1]}, 7.0),
    # ... unless the model reads the external too
    (capped_by_s([S_INT], outside=True), {"T": [2, 5]}, no_data("parameter 's'")),
    (capped_by_s([S_INT], outside=True), {"T": [2, 5], "s": 1}, 8.0),
])
def test_declarations_nothing_uses_are_harmless(ast, data, expected):
    if isinstance(expected, str):
        with pytest.raises(SemanticError, match=f"^{re.escape(expected)}$"):
            optimum(ast, data)
    else:
        assert optimum(ast, data) == pytest.approx(expected)


def test_a_loop_binds_its_name_in_later_ranges_and_its_filter():
    """forall(s in T, i in 1..s: i >= s) x[s] <= i + s, with an external s
    nothing else reads: the s of the later range, of the filter and of the
    member is the loop's.  With T = {2, 5} the caps are 4 and 10."""
    loops = [over("s", {"type": "named_set", "name": "T"}), over("i", rng(num(1), name("s")))]
    cap = {"type": "forall_constraint", "iterators": loops,
           "index_constraint": binop(">=", name("i"), name("s"), sem_type="boolean"),
           "constraints": [con("<=", at("x", ix("s")), binop("+", name("i"), name("s")))]}
    ast = model([T_SET, X_T, S_INT], [cap], "maximize", total(EACH_T, at("x", ix("s"))))
    assert optimum(ast, {"T": [2, 5]}) == pytest.approx(14.0)
    # the range of the first iterator is outside its own scope
    first = {**cap, "iterators": [over("s", rng(num(1), name("s")))],
             "constraints": [con("<=", name("y"), name("s"))]}
    with pytest.raises(SemanticError, match="^" + re.escape(no_data("parameter 's'")) + "$"):
        optimum(model([var("y", "float+"), S_INT], [first], "maximize", name("y")), {})


def test_loop_scopes_cost_no_more_than_the_nodes():
    """Sums nested 40,000 deep, each binding a name declared as an external:
    the check follows the bindings in steps, not copies of the names bound
    (which took minutes), and names what is missing."""
    depth = 40_000
    inner = name("missing")
    for i in range(depth):
        inner = total([over(f"p{i}", rng(num(1), num(1)))], inner)
    decls = [{"type": "parameter_external", "name": f"p{i}"} for i in range(depth)]
    ast = model([var("x", "float+"), {"type": "parameter_external", "name": "missing"}, *decls],
                [con("<=", X, inner)], "maximize", X)
    started = time.perf_counter()
    with pytest.raises(SemanticError, match="^" + re.escape(no_data("parameter 'missing'")) + "$"):
        optimum(ast, {})
    assert time.perf_counter() - started < 10
