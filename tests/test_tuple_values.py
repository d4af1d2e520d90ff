"""Tuples as values, loops over sets of tuples and comparisons inside
expressions, each on a small model whose optimum is worked out by hand in
its comment; the emitted program is solved with SciPy.

- A tuple reads as the same value whichever node reads it: a loop value
  named by a `name_reference_index` node or by a `name` node, and a tuple
  literal, compare by their items.  A tuple compared with a text is
  refused, naming both sides.
- Every iterator that names a set binds its loop to that set, whether it
  is written `named_range` or `named_set`: a field is read through the
  set's tuple type, and a set whose type is not known takes none from
  another loop of the same name (the types of the tuple's length decide,
  ambiguous ones refused).  A typed set whose element type is a tuple
  type (`{Q} S`) is a set of tuples: its loops read its fields, and a
  variable indexed by it is found.
- What the README lists is read as it says: tuple fields written as a list
  of names.
"""

import contextlib
import copy
import io
import logging

import pytest

from opl_nodes import at, binop, cmp, con, ix, lit, name, num, total
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator


def tuple_type(type_name, *fields):
    return {"type": "tuple_type", "name": type_name, "fields": [{"name": f} for f in fields]}


def tuples(set_name, type_name, kind="set_of_tuples"):
    return {"type": kind, "name": set_name, "tuple_type": type_name}


def scalar(var_name, var_type="float+"):
    return {"type": "dvar", "name": var_name, "var_type": var_type}


def over(var, set_name, kind="named_range"):
    return {"iterator": var, "range": {"type": kind, "name": set_name}}


def field(base, f, kind="field_access"):
    return {"type": kind, "base": name(base) if isinstance(base, str) else base, "field": f}


def tup(*items):
    return {"type": "tuple_literal", "elements": list(items)}


def forall(iterators, constraint, where=None):
    node = {"type": "forall_constraint", "iterators": list(iterators), "constraint": constraint}
    if where is not None:
        node["index_constraint"] = where
    return node


def model(decls, constraints, sense, objective):
    return {"declarations": list(decls), "constraints": list(constraints),
            "objective": {"type": sense, "expression": objective}}


def solved(ast, data):
    gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), logging.getLogger("test.tuple_values"))
    text = gen.generate_code()
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    out = ns["results_container"]["scipy_output"]
    return out["status"], out["objective_value"]


Z = name("z")
A3 = {"A": [(1, 5), (2, 6), (3, 7)]}
# tuple P{u, v}; {P} A; dvar float+ z;
PA = [tuple_type("P", "u", "v"), tuples("A", "P"), scalar("z")]


def count(where, iterators=(("a", "A"), ("b", "A"))):
    """maximize z; z <= sum(a in A, b in A: where) 1 -- the pairs kept."""
    loops = [over(v, s) for v, s in iterators]
    return model(PA, [con("<=", Z, total(loops, num(1), where))], "maximize", Z)


ONE_LOOP = (("a", "A"),)

# (ast, data, optimum)
CASES = {
    # 3 tuples, 6 ordered pairs of different ones (9 before: never equal).
    "index name != name": (count(cmp("!=", ix("a"), name("b"))), A3, 6.0),
    "name != index name": (count(cmp("!=", name("a"), ix("b"))), A3, 6.0),
    "index name == name": (count(cmp("==", ix("a"), name("b"))), A3, 3.0),
    "index name == index name": (count(cmp("==", ix("a"), ix("b"))), A3, 3.0),
    # a == <1,5> holds for one of the three (0 before).
    "index name == tuple literal": (count(cmp("==", ix("a"), tup(num(1), num(5))), ONE_LOOP), A3, 1.0),
    "tuple literal != index name": (count(cmp("!=", tup(num(1), num(5)), ix("a")), ONE_LOOP), A3, 2.0),
    # In the objective's own sum: maximize z + sum(a, b in A: a != b) 1 with z <= 1: 1 + 6.
    "objective sum": (
        model(PA, [con("<=", Z, num(1))], "maximize",
              binop("+", Z, total([over("a", "A"), over("b", "A")], num(1), cmp("!=", ix("a"), name("b"))))),
        A3, 7.0),
    # forall(a, b in A: a != b) z >= a.u + b.u: the largest pair sum, 2 + 3.
    "forall filter": (
        model(PA, [forall([over("a", "A"), over("b", "A")], con(">=", Z, binop("+", field("a", "u"), field("b", "u"))),
                          cmp("!=", ix("a"), name("b")))], "minimize", Z),
        A3, 5.0),
}


# A1 declared as a set of tuples without its type; the other loop of the
# same name `a` runs over A3 or A2, whose types are known.
UNTYPED = {"type": "set_of_tuples", "name": "A1"}


def untyped_and_other(decls, kind, other_set, other_field):
    """maximize z; z <= sum(a in A1) a.w; sum(a in other_set) a.other_field <= 100;"""
    return model(decls + [UNTYPED, scalar("z")],
                 [con("<=", Z, total([over("a", "A1", kind)], field("a", "w"))),
                  con("<=", total([over("a", other_set, kind)], field("a", other_field)), num(100))], "maximize", Z)


def typed_set(kind, element_type="Q", **extra):
    return {"type": kind, "name": "S", "element_type": element_type, **extra}


X_OVER_S = {"type": "dvar_indexed", "name": "x", "var_type": "float+",
            "dimensions": [{"type": "named_set_dimension", "name": "S"}]}
PQ = [tuple_type("P", "w", "k"), tuple_type("Q", "k", "w")]


def typed_set_model(set_decl, kind):
    """{Q} S; dvar float+ x[S]; maximize z; forall(s in S) x[s] <= s.w; z <= sum(s in S) x[s];"""
    return model(PQ + [set_decl, scalar("z"), X_OVER_S],
                 [forall([over("s", "S", kind)], con("<=", at("x", ix("s")), field("s", "w"))),
                  con("<=", Z, total([over("s", "S", kind)], at("x", ix("s"))))], "maximize", Z)


for kind in ("named_range", "named_set"):
    # P{k,w}, R{w,k,m}; A1 holds (1,9): its 2-field type P reads w = 9 (R's
    # position 0 gave 1 before).
    CASES[f"untyped set, other type lent before ({kind})"] = (
        untyped_and_other([tuple_type("P", "k", "w"), tuple_type("R", "w", "k", "m"), tuples("A3", "R")], kind,
                          "A3", "w"), {"A1": [(1, 9)], "A3": [(4, 5, 6)]}, 9.0)
    # R{k,m,w}: position 2 of a pair was an IndexError before.
    CASES[f"untyped set, a longer type lent before ({kind})"] = (
        untyped_and_other([tuple_type("P", "k", "w"), tuple_type("R", "k", "m", "w"), tuples("A3", "R")], kind,
                          "A3", "w"), {"A1": [(1, 9)], "A3": [(4, 5, 6)]}, 9.0)
    # A2's type P{k,u} has no w: "Not found: tuple field" before; R{k,m,w}
    # is the only 3-field type, w = 7.
    CASES[f"untyped set, a type without the field lent before ({kind})"] = (
        untyped_and_other([tuple_type("P", "k", "u"), tuple_type("R", "k", "m", "w"), tuples("A2", "P")], kind,
                          "A2", "u"), {"A1": [(1, 2, 7)], "A2": [(4, 5)]}, 7.0)
    # The filtered sum's index road: sum(a in A1: a.w == 9) a.k = 1 + 3.
    CASES[f"untyped set, filtered by a field ({kind})"] = (
        model([tuple_type("P", "k", "w"), tuple_type("R", "w", "k", "m"), tuples("A3", "R"), UNTYPED, scalar("z")],
              [con("<=", Z, total([over("a", "A1", kind)], field("a", "k"), cmp("==", field("a", "w"), num(9)))),
               con("<=", total([over("a", "A3", kind)], field("a", "w")), num(100))], "maximize", Z),
        {"A1": [(1, 9), (2, 8), (3, 9)], "A3": [(4, 5, 6)]}, 4.0)
    # {Q} S with S = {<3,4>, <7,1>}: x[s] <= s.w gives 4 + 1 (before: "x with
    # indices [(3, 4)] not found", and w refused as ambiguous).
    for set_kind in ("typed_set", "typed_set_external"):
        CASES[f"{set_kind} of a tuple type ({kind})"] = (
            typed_set_model(typed_set(set_kind), kind), {"S": [(3, 4), (7, 1)]}, 5.0)
    CASES[f"typed_set of a tuple type, data as lists ({kind})"] = (
        typed_set_model(typed_set("typed_set"), kind), {"S": [[3, 4], [7, 1]]}, 5.0)
    CASES[f"typed_set of a tuple type, value in the model ({kind})"] = (
        typed_set_model(typed_set("typed_set", value=[[3, 4], [7, 1]]), kind), {}, 5.0)


# tuple Arc{src, cap} written as "fields": ["src", "cap"] (a TypeError before).
ARC_NAMES = [{"type": "tuple_type", "name": "Arc", "fields": ["src", "cap"]}, tuples("A", "Arc"), scalar("z")]
ARCS = {"A": [("a", 3), ("b", 4)]}
CASES["fields as names: z <= sum(a in A) a.cap"] = (
    model(ARC_NAMES, [con("<=", Z, total([over("a", "A")], field("a", "cap")))], "maximize", Z), ARCS, 7.0)
CASES["fields as names: forall(a in A) z <= a.cap"] = (
    model(ARC_NAMES, [forall([over("a", "A")], con("<=", Z, field("a", "cap")))], "maximize", Z), ARCS, 3.0)


@pytest.mark.parametrize("kind", ["named_range", "named_set"])
def test_an_untyped_set_is_not_lent_an_ambiguous_type(kind):
    # P{w,k}, Q{k,w}: the pair (1, 9) of the untyped A1 could be either
    # (solved with Q's reading before, lent by the loop over A3).
    ast = untyped_and_other(PQ + [tuples("A3", "Q")], kind, "A3", "w")
    with pytest.raises(SemanticError, match="Ambiguous tuple field 'w' of 'a'"):
        solved(ast, {"A1": [(1, 9)], "A3": [(4, 5)]})


@pytest.mark.parametrize("case", CASES)
def test_optimum(case):
    ast, data, optimum = CASES[case]
    status, value = solved(ast, data)
    assert status == "OPTIMAL"
    assert value == pytest.approx(optimum, abs=1e-6)


# A tuple compared with a text: refused, both sides named.
@pytest.mark.parametrize("where, shown", [
    (cmp("==", ix("a"), lit("a")), "a == 'a'"),
    (cmp("==", name("a"), lit("a")), "a == 'a'"),
    (cmp("!=", lit("a"), name("a")), "'a' != a"),
])
def test_a_tuple_compared_with_a_text_is_refused(where, shown):
    with pytest.raises(SemanticError, match="A comparison of a tuple with a text") as err:
        solved(count(where, ONE_LOOP), A3)
    assert shown in str(err.value)
    assert "(1, 5)" in str(err.value)
