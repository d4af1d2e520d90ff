"""Timing of the handler's logical forms on large models.

Over `n` integer columns x[i] in 0..9 and boolean arrays a, b, c (each of
size `n`), `generate_code` on one model per form, from the AST in memory to
the program text:
- relations:   forall(i) c[i] <= (x[i] >= 3)          (truth column + row)
- trees:       forall(i) (a[i] == 1 || b[i] == 0) == true   (reified tree)
- xor:         forall(i) a[i] != b[i]
- weighted:    sum(i) 2 * (x[i] >= 1) >= n            (one row of n terms)
- count:       sum(i: i != 2) (x[i] >= 1) <= n / 2
- reified:     (sum(i) (x[i] >= 1) >= n / 2) == y
Each check reads the rows the generator kept (their number, and the row of
the weighted sum and of the count); with `solve` the programs of a small `n`
are run and their optima compared with the values known by hand.

Run:  .venv/bin/python benchmarks/bench_logic_forms.py [n] [solve]
"""

import contextlib
import io
import logging
import sys
import time

from tanvex.sparseforge import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def at(n, i="i"):
    return {"type": "indexed_name", "name": n, "dimensions": [{"type": "name_reference_index", "name": i}]}


def cmp(op, left, right):
    return {"type": "binop", "op": op, "left": left, "right": right, "sem_type": "boolean"}


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def lit(v, k):
    return con("==", v, num(k))


def over(n):
    return [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1), "end": num(n)}}]


def forall(n, member):
    return {"type": "forall_constraint", "iterators": over(n), "constraint": member}


def total(n, term, where=None):
    node = {"type": "sum", "iterators": over(n), "expression": term}
    if where is not None:
        node["index_constraint"] = where
    return node


def model(n, constraints, sense="minimize", objective=None):
    arrays = [{"type": "dvar_indexed", "name": v, "var_type": t,
               "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]}
              for v, t in (("x", "int+"), ("a", "boolean"), ("b", "boolean"), ("c", "boolean"))]
    return {"declarations": arrays + [{"type": "dvar", "name": "y", "var_type": "boolean"}],
            "constraints": [forall(n, con("<=", at("x"), num(9)))] + constraints,
            "objective": {"type": sense, "expression": objective or num(0)}}


def sum_of(n, term):
    return total(n, term)


# form: (constraints, sense, objective, ub rows besides the bounds, eq rows, optimum for the small n)
def forms(n):
    half = n // 2
    return {
        "relations": ([forall(n, con("<=", at("c"), cmp(">=", at("x"), num(3))))], "maximize",
                      sum_of(n, {"type": "binop", "op": "-", "left": {"type": "binop", "op": "*", "left": num(10),
                                                                         "right": at("c")}, "right": at("x")}),
                      3 * n, 0, 7 * n),
        "trees": ([forall(n, con("==", {"type": "or", "left": lit(at("a"), 1), "right": lit(at("b"), 0)},
                                  {"type": "boolean_literal", "value": True}))], "minimize",
                  sum_of(n, {"type": "binop", "op": "-", "left": at("a"), "right": at("b")}), 3 * n, 2 * n, 0.0),
        "xor": ([forall(n, con("!=", at("a"), at("b")))], "maximize",
                sum_of(n, {"type": "binop", "op": "+", "left": at("a"), "right": at("b")}), 0, n, n),
        "weighted": ([con(">=", total(n, {"type": "binop", "op": "*", "left": num(2),
                                          "right": cmp(">=", at("x"), num(1))}), num(n))], "minimize",
                     sum_of(n, at("x")), 2 * n + 1, 0, half + (n % 2)),
        "count": ([con("<=", total(n, cmp(">=", at("x"), num(1)), cmp("!=", name("i"), num(2))), num(half))],
                  "maximize", sum_of(n, at("x")), 2 * (n - 1) + 1, 0, 9 * (half + 1)),
        "reified": ([con("==", cmp(">=", total(n, cmp(">=", at("x"), num(1))), num(half)), name("y"))],
                    "maximize", {"type": "binop", "op": "-", "left": {"type": "binop", "op": "*", "left": num(n),
                                                                        "right": name("y")},
                                 "right": sum_of(n, at("x"))}, 2 * n + 2, 0, n - half),
    }


def generate(ast):
    gen = SciPyCSCCodeGenerator(ast, {}, logging.getLogger("bench"))
    return gen, gen.generate_code()


def run(n=100_000, out=print, solve=False):
    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    timings, half = {}, n // 2
    for form, (constraints, sense, objective, ub_rows, eq_rows, optimum) in forms(n).items():
        ast = model(n, constraints, sense, objective)
        t0 = time.perf_counter()
        gen, text = generate(ast)
        timings[form] = elapsed = time.perf_counter() - t0
        ub_rows += n  # the bounds x[i] <= 9
        assert (len(gen.b_ub), len(gen.b_eq)) == (ub_rows, eq_rows), (form, len(gen.b_ub), len(gen.b_eq))
        if form in ("weighted", "count"):
            truths = [j for j, v in enumerate(gen.var_names) if v.startswith("cmp_flag_")]
            k = len(gen.b_ub) - 1
            nonzero = {j: v for j, v in enumerate(gen.A_ub[k]) if v}
            if form == "weighted":
                assert len(truths) == n and nonzero == {j: -2.0 for j in truths} and gen.b_ub[k] == -float(n)
            else:
                assert len(truths) == n - 1 and nonzero == {j: 1.0 for j in truths} and gen.b_ub[k] == half
        out(f"{form:9s} n={n:,}: generate_code {elapsed:.2f} s, {len(gen.var_names):,} columns, "
            f"{len(gen.b_ub):,} + {len(gen.b_eq):,} rows, program {len(text) / 2**20:.1f} MB")
        if solve:
            ns = {}
            with contextlib.redirect_stdout(io.StringIO()):
                exec(compile(text, "<program>", "exec"), ns)
            result = ns["results_container"]["scipy_output"]
            assert result["status"] == "OPTIMAL" and abs(result["objective_value"] - optimum) < 1e-6, (form, result)
    return timings


if __name__ == "__main__":
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    run(size, solve=len(sys.argv) > 2)
