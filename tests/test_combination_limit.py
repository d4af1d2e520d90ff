"""The product of an iterator list's domains: past 10^8 combinations it is
refused before anything is walked or built, and below it the sums walk their
combinations one by one (never a list of them).  Both run in a child whose
memory is capped, so that a regression fails instead of exhausting the
machine."""

import json

import pytest

from isolated import run_python_capped

PRODUCTS = r"""
import json
from tanvex.sparseforge import SciPyCSCCodeGenerator

def num(v): return {"type": "number", "value": v}
def name(n): return {"type": "name", "value": n}
def it(v, start, end): return {"iterator": v, "range": {"type": "range_specifier", "start": start, "end": end}}
def total(iters, term): return {"type": "sum", "iterators": iters, "expression": term}
def con(op, l, r): return {"type": "constraint", "op": op, "left": l, "right": r}
def paren(e): return {"type": "parenthesized_expression", "expression": e}

X = {"type": "indexed_name", "name": "x", "dimensions": [{"type": "name_reference_index", "name": "i"}]}
BIG = [it("i", num(1), name("n")), it("j", num(1), name("n"))]
NAMED = [{"iterator": "i", "range": {"type": "named_range", "name": "R"}},
         {"iterator": "j", "range": {"type": "named_set", "name": "S"}}]
DEPENDENT = [it("i", num(1), name("n")), it("j", name("i"), name("n"))]
DECLS = [{"type": "parameter_inline", "name": "n", "value": 100000},
         {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": name("n")},
         {"type": "typed_set", "name": "S"},
         {"type": "dvar_indexed", "name": "x", "var_type": "float+",
          "dimensions": [{"type": "range_index", "start": num(1), "end": num(3)}]}]
DATA = {"S": [f"s{k}" for k in range(2000)]}

def model(objective=num(0), constraints=()):
    return {"declarations": DECLS, "objective": {"type": "minimize", "expression": objective},
            "constraints": list(constraints)}

CASES = {
    "objective": model(total(BIG, X)),
    "constraint side": model(constraints=[con("<=", total(BIG, X), num(1))]),
    "evaluated sum": model(constraints=[con("<=", {"type": "binop", "op": "*", "left": num(2),
                                                  "right": paren(total(BIG, X))}, num(1))]),
    "forall": model(constraints=[{"type": "forall_constraint", "iterators": BIG, "constraint": con("<=", X, num(1))}]),
    "named domains": model(total(NAMED, X)),
    "dependent domain": model(total(DEPENDENT, X)),
}
out = {}
for key, ast in CASES.items():
    try:
        SciPyCSCCodeGenerator(ast, DATA).generate_code()
        out[key] = ["returned"]
    except Exception as e:
        out[key] = [type(e).__name__, str(e)]
gen = SciPyCSCCodeGenerator(model(), DATA)
try:
    gen._iterate_iterators_dynamic(BIG, {})
    out["list of combinations"] = ["returned"]
except Exception as e:
    out["list of combinations"] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""

LIMIT = "combinations; the limit is 100000000 combinations per iterator list"
TEN_BILLION = f"Domain too large: iterators 'i' in 1..100000, 'j' in 1..100000 give 10000000000 {LIMIT}"
EXPECTED = {
    "objective": TEN_BILLION,
    "constraint side": TEN_BILLION,
    "evaluated sum": TEN_BILLION,
    "forall": TEN_BILLION,
    "list of combinations": TEN_BILLION,
    "named domains": f"Domain too large: iterators 'i' in R, 'j' in S give 200000000 {LIMIT}",
    # counted along the first path: i = 1 gives j the whole range
    "dependent domain": TEN_BILLION,
}


@pytest.fixture(scope="module")
def outcomes():
    return json.loads(run_python_capped(PRODUCTS, memory_mb=1024, timeout=300))


@pytest.mark.parametrize("case", sorted(EXPECTED))
def test_product_past_the_limit_is_refused_before_it_is_walked(outcomes, case):
    assert outcomes[case] == ["SemanticError", EXPECTED[case]]


STREAMED = r"""
from tanvex.sparseforge import SciPyCSCCodeGenerator

def num(v): return {"type": "number", "value": v}
def it(v): return {"iterator": v, "range": {"type": "range_specifier", "start": num(1), "end": num(1000)}}
S = {"type": "sum", "iterators": [it("i"), it("j")], "expression": num(1)}
X = {"type": "name", "value": "x"}
sides = [{"type": "binop", "op": "+", "left": X, "right": S},                      # a sum on a constraint side
         {"type": "binop", "op": "+", "left": X, "right": {"type": "binop", "op": "*", "left": num(2),
          "right": {"type": "parenthesized_expression", "expression": S}}}]   # the evaluator's sum
for side in sides:
    ast = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float+"}],
           "objective": {"type": "minimize", "expression": X},
           "constraints": [{"type": "constraint", "op": "<=", "left": side, "right": num(10**9)}]}
    gen = SciPyCSCCodeGenerator(ast, {})
    gen.generate_code()
    print(gen.b_ub)
"""


def test_sums_walk_a_million_combinations_without_a_list():
    # A list of the 10^6 combinations (an environment and a tuple each) takes
    # over 300 MB; the cap leaves 256.
    out = run_python_capped(STREAMED, memory_mb=256, timeout=300)
    assert out.split() == ["[999000000.0]", "[998000000.0]"]


NESTED = r"""
import json, sys
from tanvex.sparseforge import SciPyCSCCodeGenerator

def num(v): return {"type": "number", "value": v}
def it(v, n): return {"iterator": v, "range": {"type": "range_specifier", "start": num(1), "end": num(n)}}
def con(op, l, r): return {"type": "constraint", "op": op, "left": l, "right": r}
X = {"type": "name", "value": "x"}
outer, inner = int(sys.argv[1]), int(sys.argv[2])
total = {"type": "sum", "iterators": [it("j", inner)], "expression": num(1)}
where = sys.argv[3]
if where == "forall member":      # forall(i) x + sum(j) 1 <= 10^9
    constraints = [{"type": "forall_constraint", "iterators": [it("i", outer)],
                    "constraint": con("<=", {"type": "binop", "op": "+", "left": X, "right": total}, num(10**9))}]
else:                             # sum(i) (sum(j) 1) as a term of a side
    constraints = [con("<=", {"type": "binop", "op": "+", "left": X, "right": {
        "type": "sum", "iterators": [it("i", outer)], "expression": {
            "type": "binop", "op": "*", "left": num(1), "right": {"type": "parenthesized_expression",
                                                                  "expression": total}}}}, num(10**18))]
ast = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float+"}],
       "objective": {"type": "minimize", "expression": X}, "constraints": constraints}
try:
    gen = SciPyCSCCodeGenerator(ast, {})
    gen.generate_code()
    print(json.dumps(["returned", len(gen.b_ub)]))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


@pytest.mark.parametrize("where", ["forall member", "sum term"])
def test_nested_levels_count_against_one_budget(where):
    # 10^8 outer combinations, each with a sum of 10^8: refused when the
    # inner walk starts (before, it ran for days).
    out = json.loads(run_python_capped(NESTED, 10**8, 10**8, where, memory_mb=512, timeout=60))
    assert out == ["SemanticError", "Domain too large: iterators 'i' in 1..100000000, 'j' in 1..100000000 give "
                                    f"10000000000000000 {LIMIT}"]
    # Within the budget the nested walk is the same as ever.
    out = json.loads(run_python_capped(NESTED, 300, 1000, where, memory_mb=512, timeout=120))
    assert out == ["returned", 300 if where == "forall member" else 1]
