"""Small models over sets of tuples, written as a user writes them (no
`sem_type` on the bases of fields), and their solve: the node helpers the
tuple tests share."""

import contextlib
import copy
import io
import logging

from opl_nodes import name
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


def forall(iterators, constraint, where=None):
    node = {"type": "forall_constraint", "iterators": list(iterators), "constraint": constraint}
    if where is not None:
        node["index_constraint"] = where
    return node


def model(decls, constraints, sense, objective):
    return {"declarations": list(decls), "constraints": list(constraints),
            "objective": {"type": sense, "expression": objective}}


def solved(ast, data):
    """(status, objective value) of the model's emitted program, run here."""
    gen = SciPyCSCCodeGenerator(copy.deepcopy(ast), copy.deepcopy(data), logging.getLogger("test.tuple_models"))
    text = gen.generate_code()
    ns = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), ns)
    out = ns["results_container"]["scipy_output"]
    return out["status"], out["objective_value"]
