"""A field of a loop variable is read through the tuple type of the set the
variable is bound to where the field is read (a sum, a forall, a filter,
the objective, nested ones), whatever other tuple types declare fields of
that name and whatever other loops reuse the name; `!=` between two tuples
fixed at generation time is the negation of `==`.  The models are written
as a user writes them, without `sem_type` on the bases of fields, and their
emitted programs are solved with SciPy."""

import copy
import logging

import pytest
from hypothesis import given, strategies as st

from fuzz_settings import fuzz_settings
from opl_nodes import at, binop, cmp, con, ix, name, num, total
from tanvex.semantic_error import SemanticError
from tanvex.sparseforge import SciPyCSCCodeGenerator
from tuple_models import field, forall, model, over, scalar, solved, tuple_type, tuples


X = name("x")

# (ast, data, objective value): each read a field through the wrong tuple
# type before (a wrong optimum, a false INFEASIBLE, an IndexError).
CASES = {
    # tuple Arc{src,dst}; tuple Rev{dst,src}; {Rev} R; maximize x; forall(r in R) x <= r.src;
    "forall over a set of the second type": (
        model([tuple_type("Arc", "src", "dst"), tuple_type("Rev", "dst", "src"), tuples("R", "Rev"), scalar("x")],
              [forall([over("r", "R")], con("<=", X, field("r", "src")))], "maximize", X),
        {"R": [(10, 3)]}, 3.0),
    # tuple Arc{src,k}; tuple Rev{k,src}; forall(b in R: b.k == 4) 2*x == b.src; the filter is false.
    "forall filter": (
        model([tuple_type("Arc", "src", "k"), tuple_type("Rev", "k", "src"), tuples("R", "Rev"),
               scalar("x", "int")],
              [forall([over("b", "R")], con("==", binop("*", num(2), X), field("b", "src")),
                      cmp("==", field("b", "k"), num(4)))], "minimize", num(0)),
        {"R": [(5, 4)]}, 0.0),
    # tuple P{cap,w}; {P} A1; tuple Q{id,cap,k}; {Q} A3; x <= sum(a in A3) a.cap; sum(a in A1) x <= 100;
    "loop name reused over another set": (
        model([tuple_type("P", "cap", "w"), tuples("A1", "P"), tuple_type("Q", "id", "cap", "k"), tuples("A3", "Q"),
               scalar("x")],
              [con("<=", X, total([over("a", "A3", "named_set")], field("a", "cap"))),
               con("<=", total([over("a", "A1")], X), num(100))], "maximize", X),
        {"A1": [(3, 2)], "A3": [(0, 5, 5)]}, 5.0),
    # The same, the types of different arity, a filter a.dst != 0 on the sum
    # the first search finds (it raised IndexError).
    "filter on a type of another arity": (
        model([tuple_type("P", "src", "dst"), tuples("A1", "P"), tuple_type("Q", "id", "cap", "dst"),
               tuples("A3", "Q"), scalar("x")],
              [con("<=", X, total([over("a", "A3")], field("a", "cap"), cmp("!=", field("a", "dst"), num(0)))),
               con("<=", total([over("a", "A1")], X, cmp("!=", field("a", "dst"), num(0))), num(100))],
              "maximize", X),
        {"A1": [(3, 2)], "A3": [(0, 5, 5), (1, 7, 0)]}, 5.0),
    # The set's tuple type given by its data record.
    "tuple type from the data": (
        model([tuple_type("Arc", "src", "dst"), tuple_type("Rev", "dst", "src"),
               {"type": "set_of_tuples", "name": "R"}, scalar("x")],
              [forall([over("r", "R")], con("<=", X, field("r", "src")))], "maximize", X),
        {"R": {"tuple_type": "Rev", "elements": [(10, 3), (7, 4)]}}, 3.0),
    # Nested: an outer forall over R and an inner sum reusing the name over A;
    # the outer field is read in the inner filter, the inner one in the term.
    "nested loops": (
        model([tuple_type("Arc", "src", "dst"), tuple_type("Rev", "dst", "src"), tuples("A", "Arc"),
               tuples("R", "Rev"), scalar("x")],
              [forall([over("r", "R")],
                      con("<=", X, total([over("a", "A")], field("a", "dst"),
                                         cmp("==", field("a", "src"), field("r", "src")))))],
              "maximize", X),
        # r.src = 2: arcs from 2 reach 5 and 9; r.src = 1: reaches 4.
        {"R": [(8, 2), (6, 1)], "A": [(2, 5), (2, 9), (1, 4)]}, 4.0),
    # The objective's sum over one set while a constraint's sum runs the
    # same name over the other.
    "objective and constraint": (
        model([tuple_type("Arc", "src", "dst"), tuple_type("Rev", "dst", "src"), tuples("A", "Arc"),
               tuples("R", "Rev"), scalar("x")],
              [con("<=", X, total([over("t", "A")], field("t", "src")))],
              "maximize", binop("+", X, total([over("t", "R")], field("t", "src")))),
        {"A": [(1, 100), (2, 100)], "R": [(100, 4), (100, 5)]}, 12.0),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_fields_are_read_through_the_set_the_loop_runs_over(case):
    ast, data, value = CASES[case]
    status, objective = solved(ast, data)
    assert status == "OPTIMAL" and objective == pytest.approx(value)


def test_a_field_no_binding_tells_and_types_disagree_on_is_refused():
    """Without a set in scope (a loop over a plain set holding tuples) the
    type is guessed from the tuple's length only where the guess is sure."""
    decls = [tuple_type("Arc", "src", "dst"), tuple_type("Rev", "dst", "src"), {"type": "typed_set", "name": "S"},
             scalar("x")]
    ast = model(decls, [forall([over("r", "S")], con("<=", X, field("r", "src")))], "maximize", X)
    with pytest.raises(SemanticError, match=r"^Ambiguous tuple field 'src' of 'r': the tuple types Arc, Rev have 2 "
                                            r"fields each and a field 'src' at different positions; iterate 'r' over "
                                            r"a set of tuples declared with its tuple type$"):
        solved(ast, {"S": [(10, 3)]})
    # Where every such type holds the field at the same position, it is read.
    ast["declarations"][1] = tuple_type("Rev", "src", "cost")
    assert solved(ast, {"S": [(10, 3)]}) == ("OPTIMAL", 10.0)


PAIRS = [(1, 2), (2, 1), (3, 3)]  # a set of tuples A of type Arc{src,dst}
A_DECLS = [tuple_type("Arc", "src", "dst"), tuples("A", "Arc"),
           {"type": "dvar_indexed", "name": "y", "var_type": "float+",
            "dimensions": [{"type": "named_set_dimension", "name": "A"}]}]


def y(v):
    return at("y", ix(v))


# (constraints, objective, optimum): maximize the objective; each pair of
# distinct elements counts once.
DISTINCT = {
    # sum(a, b in A: a != b) (a.src * b.dst) is a number: 6 pairs.
    "sum over two": ([con("<=", name("x"), total([over("a", "A"), over("b", "A")],
                                                 binop("*", field("a", "src"), field("b", "dst")),
                                                 cmp("!=", name("a"), name("b"))))],
                     name("x"), 1 * 1 + 1 * 3 + 2 * 2 + 2 * 3 + 3 * 2 + 3 * 1),
    # forall(a, b in A: a != b) y[a] <= b.src: y[a] is the least src of
    # the others (2, 1, 1).
    "forall over two": ([forall([over("a", "A"), over("b", "A")], con("<=", y("a"), field("b", "src")),
                                cmp("!=", name("a"), name("b")))],
                        total([over("a", "A")], y("a")), 4.0),
    # forall(a in A) y[a] <= 1 + sum(b in A: b != a) 1: 3 each.
    "sum inside a forall": ([forall([over("a", "A")], con("<=", y("a"), binop("+", num(1), total(
                                [over("b", "A")], num(1), cmp("!=", name("b"), name("a"))))))],
                            total([over("a", "A")], y("a")), 9.0),
    # == still answers the same pairs' complement: sum(a, b in A: a == b) 1 = 3.
    "equality": ([con("<=", name("x"), total([over("a", "A"), over("b", "A")], num(1),
                                             cmp("==", name("a"), name("b"))))], name("x"), 3.0),
}


@pytest.mark.parametrize("case", sorted(DISTINCT))
def test_two_tuples_compared_with_not_equal(case):
    constraints, objective, value = DISTINCT[case]
    ast = model(A_DECLS + [scalar("x")], constraints + [con("<=", name("x"), num(100))], "maximize", objective)
    assert solved(ast, {"A": PAIRS}) == ("OPTIMAL", pytest.approx(value))


# ------------------------------------------------------------ random models

FIELDS = ["p", "q", "r", "s"]


def random_model(rnd):
    """Tuple types sharing field names at different positions, a set of each
    type (declared as a set of tuples or as a typed set of the tuple type),
    loop names reused over different sets, loop values read by a name or a
    name used as an index, filters written as binops or constraint nodes,
    and rows each bounding one
    variable: x[k] <= a field (a forall over a set, filtered or not), a sum
    of fields over a set (a filtered sum too), the objective reading fields
    too.  The optimum is worked out from the data directly."""
    n_types = rnd.randint(2, 4)
    types = {}
    for t in range(n_types):
        arity = rnd.randint(2, 4)
        types[f"T{t}"] = rnd.sample(FIELDS, arity)
    sets = {}
    for t, fields in types.items():
        sets[f"S{t[1:]}"] = (t, [tuple(rnd.randint(0, 9) for _ in fields) for _ in range(rnd.randint(1, 4))])
    decls = [tuple_type(t, *fields) for t, fields in types.items()]
    # Each set declared as a set of tuples of its type, or as a typed set
    # whose element type is the tuple type ({T0} S0).
    for s, (t, _) in sets.items():
        set_kind = rnd.choice(["set_of_tuples", "typed_set", "typed_set_external"])
        decls.append(tuples(s, t) if set_kind == "set_of_tuples" else {"type": set_kind, "name": s, "element_type": t})
    loops = ["a", "b", "t"]
    constraints, objective_terms, optimum = [], [], 0.0
    kind = rnd.choice(["named_range", "named_set"])
    # The loop value read by a name or by a name used as an index; a filter
    # written as a boolean binop or a constraint node, its field as a field
    # access or a field used as an index.
    base_of = rnd.choice([name, ix])
    compare = rnd.choice([cmp, con])
    filter_field = rnd.choice(["field_access", "field_access_index"])

    def field(v, f):
        return {"type": "field_access", "base": base_of(v), "field": f}

    def filter_on(op, v, f, value):
        return compare(op, {"type": filter_field, "base": base_of(v), "field": f}, num(value))

    rows = rnd.randint(2, 6)
    decls.append({"type": "dvar_indexed", "name": "x", "var_type": "float+",
                  "dimensions": [{"type": "range_index", "start": num(1), "end": num(rows)}]})
    for k in range(1, rows + 1):
        s = rnd.choice(sorted(sets))
        t, elements = sets[s]
        f = rnd.choice(types[t])
        pos = types[t].index(f)
        v = rnd.choice(loops)
        xk = at("x", {"type": "number_literal_index", "value": k})
        shape = rnd.choice(["forall", "filtered forall", "sum", "filtered sum"])
        g = rnd.choice(types[t])
        gpos = types[t].index(g)
        threshold = rnd.randint(0, 9)
        kept = [e for e in elements if e[gpos] >= threshold] if "filtered" in shape else elements
        where = filter_on(">=", v, g, threshold) if "filtered" in shape else None
        if shape.endswith("forall"):
            # forall(v in S: ...) x[k] <= v.f; x[k] <= 20 for an empty one.
            constraints.append(forall([over(v, s, kind)], con("<=", xk, field(v, f)), where))
            bound = min([e[pos] for e in kept], default=20)
        else:
            if "filtered" in shape and rnd.random() < 0.5:  # the index's shape
                where = filter_on("==", v, g, elements[0][gpos])
                kept = [e for e in elements if e[gpos] == elements[0][gpos]]
            constraints.append(con("<=", xk, total([over(v, s, kind)], field(v, f), where)))
            bound = sum(e[pos] for e in kept)
        constraints.append(con("<=", xk, num(20)))
        bound = min(bound, 20)
        optimum += bound
        objective_terms.append(xk)
    # The objective adds a sum of a field over a set, under a reused name.
    s = rnd.choice(sorted(sets))
    t, elements = sets[s]
    f = rnd.choice(types[t])
    v = rnd.choice(loops)
    objective_terms.append(total([over(v, s, kind)], field(v, f)))
    optimum += sum(e[types[t].index(f)] for e in elements)
    objective = objective_terms[0]
    for term in objective_terms[1:]:
        objective = binop("+", objective, term)
    data = {s: elements for s, (_, elements) in sets.items()}
    return model(decls, constraints, "maximize", objective), data, optimum


class Drawn:
    """The few calls of random.Random that random_model makes, drawn by
    Hypothesis (so that a failure shrinks)."""

    def __init__(self, draw):
        self.draw = draw

    def randint(self, a, b):
        return self.draw(st.integers(a, b))

    def choice(self, seq):
        return self.draw(st.sampled_from(list(seq)))

    def sample(self, population, k):
        return self.draw(st.permutations(list(population)))[:k]

    def random(self):
        return self.draw(st.floats(0, 1, exclude_max=True))


@st.composite
def random_models(draw):
    return random_model(Drawn(draw))


def walked(ast, data):
    """The program with the index of filtered sums standing aside (a method
    on the way replaced): every filter is evaluated for every element."""
    gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), logging.getLogger("test.tuple_fields"))
    built = gen._iterate_iterators_dynamic
    gen._iterate_iterators_dynamic = lambda *args: built(*args)
    return gen.generate_code()


@fuzz_settings(60)
@given(random_models())
def test_random_models_solve_to_the_optimum_of_their_data(m):
    ast, data, optimum = m
    status, value = solved(ast, data)
    assert status == "OPTIMAL" and value == pytest.approx(optimum)
    # The index of filtered sums and the walk read the same fields.
    gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), logging.getLogger("test.tuple_fields"))
    assert gen.generate_code() == walked(ast, data)


def test_the_tuple_type_of_a_data_record_outlives_its_replacement():
    """The data section stores a set's elements in place of the data record
    that named their tuple type; the type is kept natively for that list."""
    ast, data, _ = CASES["tuple type from the data"]
    gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), logging.getLogger("test.tuple_fields"))
    gen.generate_code()
    assert gen.data_dict["R"] == [(10, 3), (7, 4)]
    assert gen._data_tuple_types.snapshot() == {"R": "Rev"}
    # Other elements under the name are no longer known to be of that type.
    gen.data_dict["R"] = [(10, 3)]
    gen.tuple_types["Arc"] = [{"name": "src"}, {"name": "dst"}]
    with pytest.raises(SemanticError, match=r"^Ambiguous tuple field 'src' of 'r'"):
        gen._build_constraints()
