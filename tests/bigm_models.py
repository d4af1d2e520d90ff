"""Model builders for the tests of the handler's big-M forms (implications,
counted comparisons, disjunctions): constraint nodes, declarations, and a
generator run whose emitted program is solved with SciPy."""

import contextlib
import io
import logging

from tanvex.sparseforge import SciPyCSCCodeGenerator

from opl_nodes import binop, name, num, over, rng

TRUE = {"type": "boolean_literal", "value": True}
FALSE = {"type": "boolean_literal", "value": False}


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def cmp(op, left, right):
    return binop(op, left, right, sem_type="boolean")


def imp(antecedent, consequent):
    return {"type": "implication_constraint", "antecedent": antecedent, "consequent": consequent}


def var(n, var_type="float", hi=None):
    if hi is None:
        return {"type": "dvar", "name": n, "var_type": var_type}
    return {"type": "dvar_indexed", "name": n, "var_type": var_type,
            "dimensions": [{"type": "range_index", "start": num(1), "end": num(hi)}]}


def plus(*terms):
    node = terms[0]
    for t in terms[1:]:
        node = binop("+", node, t)
    return node


def minus(a, b):
    return binop("-", a, b)


def times(k, e):
    return binop("*", num(k), e)


def between(v, lo, hi):
    """lo <= v <= hi as two constraints (a name, or a name of an indexed variable)."""
    return [con(">=", v, num(lo)), con("<=", v, num(hi))]


def forall(var_name, lo, hi, *members):
    return {"type": "forall_constraint", "iterators": [over(var_name, rng(num(lo), num(hi)))],
            "constraints": list(members)}


def model(decls, constraints, sense="minimize", objective=None):
    return {"declarations": list(decls), "constraints": list(constraints),
            "objective": {"type": sense, "expression": objective if objective is not None else num(0)}}


def generate(ast, data=None):
    gen = SciPyCSCCodeGenerator(ast, data or {}, logging.getLogger("test.bigm_forms"))
    return gen, gen.generate_code()


def solve(ast, data=None):
    """(generator, results) of the emitted program run with SciPy."""
    gen, text = generate(ast, data)
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    return gen, ns["results_container"]["scipy_output"]


def optimum(ast, data=None):
    _, out = solve(ast, data)
    assert out["status"] == "OPTIMAL", out
    return out["objective_value"]


def rows(gen, system="ub"):
    """The rows of one system as {column name: coefficient} with their right-hand sides."""
    dense, rhs = (gen.A_ub, gen.b_ub) if system == "ub" else (gen.A_eq, gen.b_eq)
    return [({n: v for n, v in zip(gen.var_names, row) if v}, b) for row, b in zip(dense, rhs)]


X, Y, Z, W, B, C = (name(v) for v in "xyzwbc")
