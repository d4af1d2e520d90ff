"""Malformed and hostile models, data and arguments raise ordinary Python
exceptions: never a crash, never a SystemError from the native layer."""

import random
import textwrap

import pytest

from isolated import run_python

FUZZ = textwrap.dedent(
    r'''
    import logging, random, sys
    import tanvex.sparseforge as sf
    from tanvex.semantic_error import SemanticError

    logging.getLogger("tanvex.sparseforge").setLevel(logging.CRITICAL)
    rng = random.Random(int(sys.argv[1]))
    TYPES = ["number", "name", "binop", "uminus", "parenthesized_expression", "minl", "maxl",
             "range_specifier", "named_range", "named_set", "named_set_dimension", "range_index",
             "named_range_dimension", "dvar", "dvar_indexed", "range_declaration_inline",
             "set_declaration", "set_of_tuples", "typed_set", "parameter_inline",
             "parameter_inline_indexed", "parameter_external_indexed", "tuple_type", "constraint",
             "indexed_name", "field_access", "tuple_literal", None, 7]
    KEYS = ["type", "value", "name", "start", "end", "left", "right", "op", "expression", "args",
            "dimensions", "var_type", "fields", "iterator", "range", "elements", "index"]

    class Weird(dict):
        def get(self, *a):
            raise ValueError("weird get")
        def __eq__(self, other):
            raise ValueError("weird eq")
        __hash__ = dict.__hash__

    def value(depth):
        r = rng.random()
        if depth > 4 or r < 0.3:
            return rng.choice([0, 1, -1, 2.5, float("nan"), float("inf"), True, None, "", "i", "n",
                               "x", "1", "a_b", "1..3", "__import__('os')", (1, 2), b"x", 10**30])
        if r < 0.45:
            return [value(depth + 1) for _ in range(rng.randint(0, 3))]
        if r < 0.5:
            return Weird(type=rng.choice(TYPES))
        node = {}
        for k in rng.sample(KEYS, rng.randint(0, 5)):
            node[k] = value(depth + 1)
        if rng.random() < 0.8:
            node["type"] = rng.choice(TYPES)
        return node

    methods = [name for name, v in vars(sf.SciPyCSCCodeGenerator).items() if callable(v) or isinstance(v, staticmethod)]
    failures = {}
    for trial in range(int(sys.argv[2])):
        ast = {"declarations": [value(1) for _ in range(rng.randint(0, 4))],
               "constraints": [value(1)], "objective": value(1)}
        data = {rng.choice(["n", "x", "S", "I", "a"]): value(2) for _ in range(rng.randint(0, 3))}
        try:
            gen = sf.SciPyCSCCodeGenerator(ast, data)
        except Exception:
            continue
        gen.tuple_types = {}
        for m in rng.sample(methods, 12):
            args = [value(1) for _ in range(rng.randint(0, 5))]
            try:
                getattr(gen, m)(*args)
            except SystemError as e:
                failures[m] = repr(e)
            except (Exception, RecursionError):
                pass
    print("FAILURES", failures)
    '''
)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_models_and_arguments_raise_ordinary_exceptions(seed):
    out = run_python(FUZZ, seed, 1000, timeout=300)
    assert "FAILURES {}" in out, out[-2000:]


DEEP = textwrap.dedent(
    r'''
    import sys
    import tanvex.sparseforge as sf
    from tanvex.semantic_error import SemanticError
    sys.setrecursionlimit(10**6)

    def nest(kind, n):
        node = {"type": "number", "value": 1}
        for _ in range(n):
            node = {"type": kind, "left": node, "right": {"type": "number", "value": 1}, "op": "+",
                    "value": node, "expression": node}
        return node

    gen = sf.SciPyCSCCodeGenerator({"declarations": []}, {})
    outcomes = []
    for kind in ["binop", "uminus", "parenthesized_expression"]:
        deep = nest(kind, 100_000)
        for call in [lambda: gen._eval_bound(deep), lambda: gen._eval_bound_dynamic(deep, {}),
                     lambda: gen._unroll_iterators([{"iterator": "i", "range": {"type": "range_specifier", "start": deep, "end": deep}}]),
                     lambda: gen._iterate_iterators_dynamic([{"iterator": "i", "range": {"type": "range_specifier", "start": deep, "end": deep}}], {})]:
            try:
                call()
                outcomes.append("ok")
            except (RecursionError, SemanticError):
                outcomes.append("refused")
    deep_index = "(" * 100_000 + "1" + ")" * 100_000
    try:
        gen._eval_index(deep_index, {})
        outcomes.append("text")
    except (RecursionError, SemanticError):
        outcomes.append("refused")
    print(outcomes)
    '''
)


def test_deeply_nested_model_nodes_are_refused_without_crashing():
    outcomes = eval(run_python(DEEP, timeout=300).strip())
    assert outcomes[:-1] == ["refused"] * 12
    assert outcomes[-1] in ("text", "refused")
