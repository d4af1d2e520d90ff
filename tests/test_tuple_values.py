"""Tuples as values, loops over sets of tuples and comparisons inside
expressions, each on a small model whose optimum is worked out by hand in
its comment; the emitted program is solved with SciPy.

- A tuple reads as the same value whichever node reads it: a loop value
  named by a `name_reference_index` node or by a `name` node, and a tuple
  literal, compare by their items.  A tuple compared with a text is
  refused, naming both sides.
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
