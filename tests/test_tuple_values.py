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
  of names; a `constraint` node inside an expression is the comparison it
  writes (a filter of a sum or forall, under `not`, a leaf of `and`/`or`,
  a condition, a weight); a comparison on data that weighs a term of a
  constraint's sum is 0 or 1; `tuple_array` data as a list of lists, a list
  of records, or an object keyed by the index set's elements (records or
  lists); a `field_access_index` read as a value (in a filter).
"""

import contextlib
import io

import pytest
from hypothesis import given, strategies as st

from fuzz_settings import fuzz_settings
from opl_nodes import AND, NOT, OR, TRUE, at, binop, cmp, con, dvar, ix, lit, name, num, rng, total
from tanvex.semantic_error import SemanticError
from tuple_models import field, forall, model, over, scalar, solved, tuple_type, tuples


def tup(*items):
    return {"type": "tuple_literal", "elements": list(items)}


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
    # float p[S] given as a list in S's order: maximize sum(s in S) p[s] * x[s], x <= 1: 4 + 1.
    CASES[f"parameter over a typed_set of a tuple type ({kind})"] = (
        model(PQ + [typed_set("typed_set_external"),
                    {"type": "parameter_external_indexed", "name": "p",
                     "dimensions": [{"type": "named_set_dimension", "name": "S"}]}, X_OVER_S],
              [forall([over("s", "S", kind)], con("<=", at("x", ix("s")), num(1)))], "maximize",
              total([over("s", "S", kind)], binop("*", at("p", ix("s")), at("x", ix("s"))))),
        {"S": [(3, 4), (7, 1)], "p": [4, 1]}, 5.0)
    CASES[f"typed_set of a tuple type, value in the model ({kind})"] = (
        typed_set_model(typed_set("typed_set", value=[[3, 4], [7, 1]]), kind), {}, 5.0)


# tuple Arc{src, cap} written as "fields": ["src", "cap"] (a TypeError before).
ARC_NAMES = [{"type": "tuple_type", "name": "Arc", "fields": ["src", "cap"]}, tuples("A", "Arc"), scalar("z")]
ARCS = {"A": [("a", 3), ("b", 4)]}
CASES["fields as names: z <= sum(a in A) a.cap"] = (
    model(ARC_NAMES, [con("<=", Z, total([over("a", "A")], field("a", "cap")))], "maximize", Z), ARCS, 7.0)
CASES["fields as names: forall(a in A) z <= a.cap"] = (
    model(ARC_NAMES, [forall([over("a", "A")], con("<=", Z, field("a", "cap")))], "maximize", Z), ARCS, 3.0)


def upto(var, end):
    return {"iterator": var, "range": rng(num(1), num(end))}


I = name("i")
CASES.update({
    # maximize z; forall(i in 1..3: i <= 2) z <= 10 (UNBOUNDED before: the
    # filter read as false).
    "constraint node as a forall filter": (
        model([scalar("z")], [forall([upto("i", 3)], con("<=", Z, num(10)), con("<=", I, num(2)))], "maximize", Z),
        {}, 10.0),
    # z <= sum(i in 1..3: i <= 2) 1 = 2.
    "constraint node as a sum filter": (
        model([scalar("z")], [con("<=", Z, total([upto("i", 3)], num(1), con("<=", I, num(2))))], "maximize", Z),
        {}, 2.0),
    # maximize sum(i in 1..3: i <= 2) i = 3, z <= 0.
    "constraint node as the objective sum's filter": (
        model([scalar("z")], [con("<=", Z, num(0))], "maximize",
              binop("+", Z, total([upto("i", 3)], I, con("<=", I, num(2))))), {}, 3.0),
    # forall(i in 1..3: !(i <= 2)) z <= i: only i = 3.
    "constraint node under not": (
        model([scalar("z")], [forall([upto("i", 3)], con("<=", Z, I), NOT(con("<=", I, num(2))))], "maximize", Z),
        {}, 3.0),
    # forall(i in 1..3: i >= 2 && i <= 2) z <= i: only i = 2.
    "constraint nodes under and": (
        model([scalar("z")], [forall([upto("i", 3)], con("<=", Z, I),
                                     AND(con(">=", I, num(2)), con("<=", I, num(2))))], "maximize", Z), {}, 2.0),
    # forall(i in 1..3: i <= 1 || i == 2) z >= i; minimize z: 2.
    "constraint nodes under or": (
        model([scalar("z")], [forall([upto("i", 3)], con(">=", Z, I),
                                     OR(con("<=", I, num(1)), con("==", I, num(2))))], "minimize", Z), {}, 2.0),
    # forall(i in 1..3) z <= (i <= 2 ? 1 : 5): 1 (5 before, the condition
    # read as false).
    "constraint node as a condition": (
        model([scalar("z")], [forall([upto("i", 3)], con("<=", Z, {"type": "conditional", "condition": con("<=", I, num(2)),
                                                                  "then": num(1), "else": num(5)}))], "maximize", Z),
        {}, 1.0),
    # x in [0, 10], x >= 4, (x <= 3 || x >= 7) == true; minimize x: 7
    # ("Unsupported boolean leaf type" before).
    "constraint nodes as leaves of or": (
        model([scalar("x")], [con("<=", name("x"), num(10)), con(">=", name("x"), num(4)),
                              con("==", OR(con("<=", name("x"), num(3)), con(">=", name("x"), num(7))), TRUE)],
              "minimize", name("x")), {}, 7.0),
    # (x <= 3 && x >= 1) == true; maximize x: 3.
    "constraint nodes as leaves of and": (
        model([scalar("x")], [con("<=", name("x"), num(10)),
                              con("==", AND(con("<=", name("x"), num(3)), con(">=", name("x"), num(1))), TRUE)],
              "maximize", name("x")), {}, 3.0),
    # dvar boolean b; x <= 10; b == (x <= 3); maximize x + 20 b: 3 + 20
    # (the constraint node was no reified comparison before).
    "constraint node reified": (
        model([scalar("x"), scalar("b", "boolean")],
              [con("<=", name("x"), num(10)), con("==", name("b"), con("<=", name("x"), num(3)))],
              "maximize", binop("+", name("x"), binop("*", num(20), name("b")))), {}, 23.0),
    # forall(i in 1..3) z <= (i >= 1) + (i >= 2): i = 1 bounds z by 1
    # (refused before as a constraint-shaped side).
    "constraint nodes on data as a side": (
        model([scalar("z")], [forall([upto("i", 3)], con("<=", Z, binop("+", con(">=", I, num(1)),
                                                                       con(">=", I, num(2)))))], "maximize", Z),
        {}, 1.0),
    # forall(i in 2..3) z <= (i >= 2): 1.
    "a constraint node on data as a whole side": (
        model([scalar("z")], [forall([{"iterator": "i", "range": rng(num(2), num(3))}],
                                     con("<=", Z, con(">=", I, num(2))))], "maximize", Z), {}, 1.0),
    # tuple P{id, w}; {P} S; z <= sum(a in S: a.w >= 5) 1 with the field
    # written as an index (NotImplementedError before): 2 of 3.
    "field_access_index in a filter": (
        model([tuple_type("P", "id", "w"), tuples("S", "P"), scalar("z")],
              [con("<=", Z, total([over("a", "S")], num(1), cmp(">=", field("a", "w", "field_access_index"), num(5))))],
              "maximize", Z), {"S": [(1, 3), (2, 7), (3, 9)]}, 2.0),
})

# A comparison on data weighing a term: maximize sum(a in S) x[a];
# forall(a in S) x[a] <= 1; sum(a in S) (a.w >= 5) * x[a] <= 0.5 -- the
# one element with w < 5 takes 1, the two others share 0.5: 1.5 ("Weighted
# boolean sums require numeric weights" before; a constraint node gave 3).
X_OVER_SET = {"type": "dvar_indexed", "name": "x", "var_type": "float+",
              "dimensions": [{"type": "named_set_dimension", "name": "S"}]}
for comparison in (cmp, con):
    for side in ("left", "right"):
        def weighted(loop, index, w, threshold):
            term = (binop("*", comparison(">=", w, num(threshold)), at("x", ix(index))) if side == "left"
                    else binop("*", at("x", ix(index)), comparison(">=", w, num(threshold))))
            return con("<=", total([loop], term), num(0.5))
        label = f"{'boolean binop' if comparison is cmp else 'constraint node'}, weight on the {side}"
        CASES[f"comparison on data as a weight, over a set of tuples ({label})"] = (
            model([tuple_type("P", "id", "w"), tuples("S", "P"), X_OVER_SET],
                  [forall([over("a", "S")], con("<=", at("x", ix("a")), num(1))),
                   weighted(over("a", "S"), "a", field("a", "w"), 5)],
                  "maximize", total([over("a", "S")], at("x", ix("a")))),
            {"S": [(1, 3), (2, 7), (3, 9)]}, 1.5)
        # The same over 1..3 with (i >= 2): i = 1 takes 1, 2 and 3 share 0.5.
        CASES[f"comparison on data as a weight, over a range ({label})"] = (
            model([dvar("x", 1, 3)], [forall([upto("i", 3)], con("<=", at("x", ix("i")), num(1))),
                                      weighted(upto("i", 3), "i", I, 2)],
                  "maximize", total([upto("i", 3)], at("x", ix("i")))), {}, 1.5)

# tuple R{cap, cost}; {string} C = {"a", "b"}; R info[C] (a tuple_array);
# z <= sum(c in C) info[c].cap = 3 + 4.
INFO = [tuple_type("R", "cap", "cost"), {"type": "typed_set", "name": "C", "value": ["a", "b"]},
        {"type": "tuple_array", "name": "info", "tuple_type": "R", "index_set": "C"}, scalar("z")]
INFO_MODEL = model(INFO, [con("<=", Z, total([over("c", "C")], field(at("info", ix("c")), "cap")))], "maximize", Z)
INFO_SHAPES = {
    "a list of lists": [[3, 1], [4, 2]],
    "a list of records": [{"cap": 3, "cost": 1}, {"cost": 2, "cap": 4}],
    "an object of lists keyed by the elements": {"b": [4, 2], "a": [3, 1]},
    "an object of records keyed by the elements": {"b": {"cost": 2, "cap": 4}, "a": {"cap": 3, "cost": 1}},
}
for shape, rows in INFO_SHAPES.items():
    CASES[f"tuple_array data as {shape}"] = (INFO_MODEL, {"info": rows}, 7.0)
# Over a range's numbers, keyed by their text as JSON writes them: z <= info[1].cap + info[2].cap.
CASES["tuple_array data keyed by numbers as text"] = (
    model([tuple_type("R", "cap", "cost"), {"type": "typed_set", "name": "N", "value": [1, 2]},
           {"type": "tuple_array", "name": "info", "tuple_type": "R", "index_set": "N"}, scalar("z")],
          [con("<=", Z, total([over("c", "N")], field(at("info", ix("c")), "cap")))], "maximize", Z),
    {"info": {"2": {"cap": 4, "cost": 2}, "1": {"cap": 5, "cost": 1}}}, 9.0)


@pytest.mark.parametrize("rows, message", [
    ({"a": [3, 1], "c": [4, 2]}, "Tuple array 'info' gives no record for 'b', an element of 'C'"),
    ({"a": [3, 1], "b": [4, 2], "c": [5, 0]}, "Tuple array 'info' gives a record for 'c', which is no element of 'C'"),
    ([{"cap": 3, "cots": 1}, {"cap": 4}], "Tuple array 'info' gives a record with 'cots', which is no field of tuple type 'R'"),
])
def test_tuple_array_data_naming_what_is_not_there_is_refused(rows, message):
    with pytest.raises(SemanticError, match=message):
        solved(INFO_MODEL, {"info": rows})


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


# A network written by hand as a user writes it, in files, solved by
# tanvex.solve: tuple Arc{src, dst, cap} with its fields as names;
# {Arc} Arcs given in the data as lists; a tuple array of sites keyed by
# the nodes, records and a list mixed; a filter e.src == n with the field
# written as an index; a forall over pairs e != f with e as an index name
# and f as a name.  The flows: ab + ac <= 6 (a's supply), each pair <= 9,
# ab <= 5, bc <= 7, ac <= 4.  With s = ab + ac <= 6, bc <= 9 - max(ab, ac):
# s = 6 at ab = ac = 3 leaves bc = 6, total 12; a smaller s loses more than
# bc gains.
def _flow(loop):
    return {"type": "indexed_name", "name": "flow", "dimensions": [ix(loop)]}


NETWORK = model(
    [{"type": "tuple_type", "name": "Arc", "fields": ["src", "dst", "cap"]},
     {"type": "tuple_type", "name": "Site", "fields": [{"name": "supply"}, {"name": "cost"}]},
     {"type": "typed_set_external", "name": "Arcs", "element_type": "Arc"},
     {"type": "typed_set", "name": "Nodes", "value": ["a", "b", "c"]},
     {"type": "tuple_array", "name": "site", "tuple_type": "Site", "index_set": "Nodes"},
     {"type": "dvar_indexed", "name": "flow", "var_type": "float+",
      "dimensions": [{"type": "named_set_dimension", "name": "Arcs"}]}],
    [forall([over("e", "Arcs")], con("<=", _flow("e"), field("e", "cap"))),
     forall([over("n", "Nodes")],
            con("<=", total([over("e", "Arcs")], _flow("e"),
                            con("==", field(ix("e"), "src", "field_access_index"), name("n"))),
                field(at("site", ix("n")), "supply"))),
     forall([over("e", "Arcs"), over("f", "Arcs", "named_set")], con("<=", binop("+", _flow("e"), _flow("f")), num(9)),
            cmp("!=", ix("e"), name("f")))],
    "maximize", total([over("e", "Arcs")], _flow("e")))
NETWORK_DATA = {"Arcs": [["a", "b", 5], ["b", "c", 7], ["a", "c", 4]],
                "site": {"a": {"supply": 6, "cost": 1}, "b": [10, 2], "c": {"cost": 3, "supply": 0}}}


def test_a_network_written_in_files(tmp_path):
    import json

    import tanvex

    (tmp_path / "model.json").write_text(json.dumps(NETWORK))
    (tmp_path / "data.json").write_text(json.dumps(NETWORK_DATA))
    with contextlib.redirect_stdout(io.StringIO()):
        result = tanvex.solve(str(tmp_path / "model.json"), str(tmp_path / "data.json"))
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(12.0, abs=1e-6)


# ------------------------------------------------------------ random models

@st.composite
def tuple_comparisons(draw):
    """A set of 1 to 4 distinct pairs and a count of the pairs (a, b) of
    its elements, or of the elements a, that a comparison keeps, each side a
    loop value read by a name or by a name used as an index, or a tuple
    literal; the comparison a boolean binop or a constraint node; the count
    a sum in a constraint, in the objective, or the rows of a forall."""
    elements = draw(st.lists(st.tuples(st.integers(0, 3), st.integers(0, 3)), min_size=1, max_size=4, unique=True))
    op = draw(st.sampled_from(["==", "!="]))
    compare = draw(st.sampled_from([cmp, con]))
    two_loops = draw(st.booleans())
    literal = draw(st.tuples(st.integers(0, 3), st.integers(0, 3)))
    left = draw(st.sampled_from([name, ix]))("a")
    right = (draw(st.sampled_from([name, ix]))("b") if two_loops
             else tup(num(literal[0]), num(literal[1])))
    if draw(st.booleans()):
        left, right = right, left
    loops = [over("a", "A", draw(st.sampled_from(["named_range", "named_set"])))]
    if two_loops:
        loops.append(over("b", "A", draw(st.sampled_from(["named_range", "named_set"]))))
        pairs = [(a, b) for a in elements for b in elements]
        kept = sum(1 for a, b in pairs if (a == b) == (op == "=="))
    else:
        kept = sum(1 for a in elements if (a == literal) == (op == "=="))
    where = compare(op, left, right)
    place = draw(st.sampled_from(["constraint", "objective", "forall"]))
    if place == "constraint":  # maximize z; z <= sum(...: where) 1
        ast = model(PA, [con("<=", Z, total(loops, num(1), where))], "maximize", Z)
    elif place == "objective":  # maximize z + sum(...: where) 1; z <= 0
        ast = model(PA, [con("<=", Z, num(0))], "maximize", binop("+", Z, total(loops, num(1), where)))
    else:  # minimize z; forall(...: where) z >= 1; z >= 0: 1 when a row is kept
        ast = model(PA, [forall(loops, con(">=", Z, num(1)), where)], "minimize", Z)
        kept = min(kept, 1)
    return ast, {"A": elements}, float(kept)


@fuzz_settings(100)
@given(tuple_comparisons())
def test_random_tuple_comparisons_count_what_they_keep(m):
    ast, data, optimum = m
    status, value = solved(ast, data)
    assert status == "OPTIMAL" and value == pytest.approx(optimum)
