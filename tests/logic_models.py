"""Hypothesis strategies of small models that mix linear constraints with the
generator's logical forms, with the model's meaning computed here,
independently of the generator.

The forms drawn are those the generator takes without a SemanticError:
counts of comparisons `sum(i in I) (a[i] op k) op K` (the count on either
side of its comparison), weighted sums of
comparisons `sum(i in I) w * (a[i] op k) op r`, reified counts
`b == (count >= K)` and `b == (count > K)`, reified comparisons
`b == (lin op k)` (and `b <= (...)`, `b >= (...)`), implications between
comparisons, and/or/not trees of comparisons compared with a truth value,
`lin != k`, and plain linear constraints, strict ones included.  Every column
is boxed by bounds the model states, written in every orientation and place
(`x <= k`, `k >= x`, `2*x <= 2k`, `x - k <= 0`, `-x >= -k`, `x == k`,
inside a forall), and placed anywhere among the other constraints.

Columns are of three kinds:
  - "int": an integer column with a small box, enumerated value by value;
  - "wide": an integer column whose box reaches thousands (beyond any range
    the generator could guess), not enumerated;
  - "cont": a continuous column with a small box.
Every comparison (an "atom") mentions at most one column of the last two
kinds.  Then, with the enumerated columns fixed, each atom is a condition on
one column alone, and what the model allows is a union of boxes whose
corners lie at the atoms' thresholds or at the bounds.  The optimum of the
linear objective lies at such a corner, so it is enough to try, for each
"wide" or "cont" column, its bounds and every threshold of its atoms:
floor(t) - 1 .. floor(t) + 2 for an integer column, t and t -+ DELTA for a
continuous one (an open interval is approached within DELTA; an empty one,
of width 0, has no candidate inside it).  Thresholds lie on a grid of 0.25,
so a non-empty open interval is at least 0.25 wide.

Coefficients, constants, bounds and DELTA are dyadic rationals with few
digits, so every comparison evaluated here is exact in floating point.  The
optimum found so is exact, except where a comparison over a continuous
column may be open: there it is a supremum approached within DELTA, and a
generator may exclude a thin band next to a strict bound, so optima are
compared within a few DELTA per unit of the continuous columns' objective
coefficients (`LogicModel.tolerance`).
"""

import itertools
from dataclasses import dataclass

import numpy as np
from hypothesis import strategies as st

DELTA = 2.0 ** -10
MIRROR = {"<=": ">=", ">=": "<=", "<": ">", ">": "<", "==": "==", "!=": "!="}
TRUE = {"type": "boolean_literal", "value": True}
FALSE = {"type": "boolean_literal", "value": False}

from linear_models import binop, name, num


def cmp(op, left, right):
    return binop(op, left, right, sem_type="boolean")


def con(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def at(array, index):
    return {"type": "indexed_name", "name": array, "dimensions": [index]}


def nli(k):
    return {"type": "number_literal_index", "value": k}


def loop_index(v):
    return {"type": "name_reference_index", "name": v}


def span(lo, hi):
    return {"type": "range_specifier", "start": num(lo), "end": num(hi)}


def holds(op, a, b):
    return {"<=": a <= b, ">=": a >= b, "==": a == b, "<": a < b, ">": a > b, "!=": a != b}[op]


def has_not(node):
    """Whether an and/or/not tree holds a negation."""
    t = node.get("type")
    if t == "not":
        return True
    return t in ("and", "or") and (has_not(node["left"]) or has_not(node["right"]))


def exact(v):
    """A float that is a whole number as an int (model text stays short)."""
    return int(v) if float(v).is_integer() else float(v)


# ---------------------------------------------------------------------------
# The meaning


@dataclass
class Column:
    label: str
    kind: str      # "int", "wide" or "cont"
    lo: float
    hi: float


@dataclass
class Atom:
    """sum(coefs[col] * column) + const  op  0."""
    coefs: dict
    const: float
    op: str

    def value(self, X):
        v = np.full(len(X), float(self.const))
        for col, c in self.coefs.items():
            v = v + c * X[:, col]
        return v

    def holds(self, X):
        return holds(self.op, self.value(X), 0.0)


def atom(terms, const, op):
    """The Atom of `sum(coef * column) + const op 0` from (coef, column)
    pairs; a column named twice gets the sum of its coefficients."""
    coefs = {}
    for c, col in terms:
        coefs[col] = coefs.get(col, 0) + c
    return Atom({col: c for col, c in coefs.items() if c != 0}, const, op)


@dataclass
class Constraint:
    node: dict
    holds: object          # X -> bool per row
    atoms: list            # every comparison instance it contains
    loose: bool = False    # a comparison over a continuous column that may be open
    shape: str = ""        # the form, for reports


@dataclass
class LogicModel:
    ast: dict
    data: dict
    columns: list
    constraints: list      # the Constraints whose meaning is not the box
    objective: dict        # column -> coefficient
    sense: str

    @property
    def loose(self):
        return any(c.loose for c in self.constraints)

    def points(self):
        """Every enumerated point crossed with the candidate values of the
        other columns (which depend on the enumerated values)."""
        enum = [j for j, c in enumerate(self.columns) if c.kind == "int"]
        cand = [j for j, c in enumerate(self.columns) if c.kind != "int"]
        grids = [np.arange(self.columns[j].lo, self.columns[j].hi + 1) for j in enum]
        G = np.zeros((int(np.prod([len(g) for g in grids])), len(self.columns)))
        if enum:
            G[:, enum] = np.array(list(itertools.product(*grids)), dtype=float)
        atoms = [a for c in self.constraints for a in c.atoms]
        values = []
        for j in cand:
            col = self.columns[j]
            vals = [np.full(len(G), col.lo), np.full(len(G), col.hi)]
            for a in atoms:
                if j not in a.coefs:
                    continue
                rest = Atom({k: c for k, c in a.coefs.items() if k != j}, a.const, a.op).value(G)
                t = -rest / a.coefs[j]
                if col.kind == "wide":
                    f = np.floor(t)
                    vals += [f - 1, f, f + 1, f + 2]
                else:
                    vals += [t, t - DELTA, t + DELTA]
            V = np.clip(np.stack(vals, axis=1), col.lo, col.hi)
            values.append(V)
        X, block = G, 1
        for j, V in zip(cand, values):
            k = V.shape[1]
            X = np.repeat(X, k, axis=0)
            block *= k
            r = np.arange(len(X))
            X[:, j] = V[r // block, r % k]
        return X

    def brute_force(self):
        """("OPTIMAL", value) or ("INFEASIBLE", None) over the points."""
        X = self.points()
        ok = np.ones(len(X), dtype=bool)
        for c in self.constraints:
            ok &= c.holds(X)
        if not ok.any():
            return "INFEASIBLE", None
        obj = np.zeros(len(X))
        for col, c in self.objective.items():
            obj = obj + c * X[:, col]
        vals = obj[ok]
        return "OPTIMAL", float(vals.max() if self.sense == "maximize" else vals.min())

    def tolerance(self, optimum):
        """Exact up to the solver's tolerances; where a comparison over a
        continuous column may be open, the optimum is a supremum that the
        points here approach within DELTA and the generator within its
        separation margin."""
        tol = 1e-6 * max(1.0, abs(optimum))
        if self.loose:
            tol += 8 * DELTA * sum(abs(c) for col, c in self.objective.items() if self.columns[col].kind == "cont")
        return tol


# ---------------------------------------------------------------------------
# Columns as written


@dataclass
class Ref:
    """A column as the model writes it: `ast`, and `col(j)` the column it
    names when the loop variable of an enclosing forall is j (None outside)."""
    ast: dict
    col: object
    kind: str


@dataclass
class Var:
    name: str
    var_type: str
    cols: list             # one column, or one per element 1..n
    indexed: bool = False


CMP_OPS = ["<=", ">=", "==", "!=", "<", ">"]
COUNT_OPS = ["<=", ">=", "==", "<", ">"]
REIFIED_OPS = ["<=", ">=", "==", "!="]          # strict ones are refused in trees and relations
IMPLICATION_OPS = ["<=", ">=", "==", "<", ">"]  # "!=" is refused there
CONSEQUENT_OPS = ["<=", ">=", "<", ">"]         # as are "==" and "!=" there
WEIGHTS = [0.5, 0.25, 1.5, 2, 1, -0.5, 0.75, -1.5]
WIDE_TOPS = [1500, 3000, 5000]


class Builder:
    def __init__(self, draw):
        self.draw = draw
        self.columns, self.decls, self.data = [], [], {}
        self.vars, self.indicators = [], []
        self.array = None
        self.constraints, self.bounds = [], []

    # -- columns ------------------------------------------------------------

    def declare(self, nm, var_type, kind, boxes, n=None):
        cols = []
        for k, (lo, hi) in enumerate(boxes):
            label = nm if n is None else f"{nm}[{k + 1}]"
            self.columns.append(Column(label, kind, lo, hi))
            cols.append(len(self.columns) - 1)
        if n is None:
            self.decls.append({"type": "dvar", "name": nm, "var_type": var_type})
        else:
            self.decls.append({"type": "dvar_indexed", "name": nm, "var_type": var_type,
                               "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]})
        v = Var(nm, var_type, cols, n is not None)
        self.vars.append(v)
        return v

    def small_box(self, var_type):
        draw = self.draw
        if var_type == "boolean":
            return 0, 1
        lo = draw(st.integers(0 if var_type == "int+" else -2, 1))
        return lo, lo + draw(st.integers(0, 3))

    def add_columns(self):
        draw = self.draw
        n_cont = draw(st.integers(0, 2))
        wide = n_cont < 2 and draw(st.integers(0, 2)) == 0
        for k in range(draw(st.integers(1, 2))):
            t = draw(st.sampled_from(["int", "int+", "boolean"]))
            self.declare(f"x{k}", t, "int", [self.small_box(t)])
        for k in range(draw(st.integers(1, 2))):
            self.indicators.append(self.declare(f"b{k}", "boolean", "int", [(0, 1)]))
        if draw(st.integers(0, 3)) > 0:
            n = draw(st.integers(1, 3))
            if not n_cont and not wide and n <= 2 and draw(st.integers(0, 3)) == 0:
                hi = draw(st.sampled_from(WIDE_TOPS))
                self.array = self.declare("a", "int+", "wide", [(0, hi)] * n, n)
            else:
                t = draw(st.sampled_from(["int", "int+", "boolean"]))
                self.array = self.declare("a", t, "int", [self.small_box(t)] * n, n)
        for k in range(n_cont):
            t = draw(st.sampled_from(["float", "float+"]))
            lo = draw(st.integers(0 if t == "float+" else -2, 1))
            self.declare(f"f{k}", t, "cont", [(lo, lo + draw(st.sampled_from([1, 2, 4, 8, 10])))])
        if wide:
            t = draw(st.sampled_from(["int+", "int"]))
            self.declare("w", t, "wide", [(0, draw(st.sampled_from(WIDE_TOPS)))])
        # Keep the enumeration small.
        budget = 256 if any(c.kind != "int" for c in self.columns) else 1024
        enum = [c for c in self.columns if c.kind == "int"]
        while int(np.prod([c.hi - c.lo + 1 for c in enum])) > budget:
            widest = max(enum, key=lambda c: c.hi - c.lo)
            if self.array and widest.label.startswith("a["):
                for j in self.array.cols:   # the elements share one box
                    self.columns[j].hi -= 1
            else:
                widest.hi -= 1

    def refs(self, loop):
        out = []
        for v in self.vars:
            if not v.indexed:
                out.append(Ref(name(v.name), lambda j, c=v.cols[0]: c, self.columns[v.cols[0]].kind))
                continue
            kind = self.columns[v.cols[0]].kind
            for k, c in enumerate(v.cols):
                out.append(Ref(at(v.name, nli(k + 1)), lambda j, c=c: c, kind))
            if loop:
                out.append(Ref(at(v.name, loop_index(loop)), lambda j, v=v: v.cols[j - 1], kind))
        return out

    def sample_value(self, col):
        """A value of the column to place a threshold at or near."""
        c = self.columns[col]
        if c.kind == "wide":
            return self.draw(st.sampled_from([v for v in (c.lo, c.lo + 1, 10, 999, 1000, 1001, c.hi - 1, c.hi)
                                              if c.lo <= v <= c.hi]))
        return self.draw(st.integers(int(c.lo), int(c.hi)))

    # -- comparisons --------------------------------------------------------

    def terms(self, loop, plain=False, most=2):
        """1..most (coefficient, Ref) pairs with at most one column that is
        not enumerated; `plain`: coefficients +1 first, then +-1 (the shape
        implications take)."""
        draw = self.draw
        refs = self.refs(loop)
        wanted = draw(st.integers(1, most))
        chosen = []
        looped = [r for r in refs if r.ast.get("dimensions") and r.ast["dimensions"][0]["type"] == "name_reference_index"]
        special = [r for r in refs if r.kind != "int"]
        if looped and draw(st.booleans()):
            chosen.append(draw(st.sampled_from(looped)))
        elif special and draw(st.booleans()):
            chosen.append(draw(st.sampled_from(special)))
        while len(chosen) < wanted:
            r = draw(st.sampled_from(refs))
            if any(r.ast == c.ast for c in chosen):
                break
            if r.kind != "int" and any(c.kind != "int" for c in chosen):
                break
            chosen.append(r)
        chosen = draw(st.permutations(chosen))
        has_special = any(r.kind != "int" for r in chosen)
        out = []
        for i, r in enumerate(chosen):
            if plain:
                c = 1 if i == 0 else draw(st.sampled_from([1, -1]))
            elif r.kind != "int":
                c = draw(st.sampled_from([1, -1, 2, -2, 0.5, -0.5]))
            else:
                c = draw(st.sampled_from([1, -1, 2, -2] + ([] if has_special else [0.5, -1.5])))
            out.append((c, r))
        return out

    def threshold(self, terms, loop):
        """A constant at or near the value of the terms at a point of the box."""
        j = self.draw(st.integers(1, len(self.array.cols))) if loop else None
        value = sum(c * self.sample_value(r.col(j)) for c, r in terms)
        return exact(value + self.draw(st.sampled_from([0, 0, 0, 0.5, -0.5, 1, -1])))

    def side(self, terms):
        """The AST of sum(coefficient * column)."""
        draw = self.draw
        node = None
        for c, r in terms:
            mag = abs(c)
            if mag == 1:
                t = r.ast
            elif draw(st.booleans()):
                t = binop("*", num(mag), r.ast)
            else:
                t = binop("*", r.ast, num(mag))
            if node is None:
                if c > 0:
                    node = t
                elif draw(st.booleans()) or mag == 1:
                    node = {"type": "uminus", "value": t}
                else:
                    node = binop("*", num(c), r.ast)
            else:
                node = binop("+" if c > 0 else "-", node, t)
        return node

    def comparison(self, make, op, terms, k, plain=False):
        """`make(op, left, right)` of sum(terms) op k, in one of its
        orientations; the constant may also stand beside the terms."""
        draw = self.draw
        lin = self.side(terms)
        how = draw(st.integers(0, 3 if not plain else 1))
        if how == 0:
            return make(op, lin, num(k))
        if how == 1:
            return make(MIRROR[op], num(k), lin)
        shift = draw(st.sampled_from([1, 2, -1, 3]))
        moved = binop("-", lin, num(shift)) if shift > 0 else binop("+", lin, num(-shift))
        if how == 2:
            return make(op, moved, num(exact(k - shift)))   # lin - s op k - s
        return make(MIRROR[op], num(exact(k - shift)), moved)

    def instances(self, terms, k, op, loop):
        """The Atom of sum(terms) op k under each binding of the loop."""
        binds = range(1, len(self.array.cols) + 1) if loop else [None]
        return [atom([(c, r.col(j)) for c, r in terms], -k, op) for j in binds]

    def comparison_atom(self, loop, ops, plain=False, most=2):
        terms = self.terms(loop, plain, most)
        op = self.draw(st.sampled_from(ops))
        k = self.threshold(terms, loop)
        return terms, k, op, self.instances(terms, k, op, loop)

    def continuous(self, atoms):
        return any(self.columns[c].kind == "cont" for a in atoms for c in a.coefs)

    # -- constraints --------------------------------------------------------

    def add(self, node, meaning, atoms, loose, loop, shape=""):
        """Adds a constraint: `meaning(X, j)` its truth per point under the
        loop binding j; inside a forall over the array it must hold for
        every j."""
        if loop:
            n = len(self.array.cols)
            node = {"type": "forall_constraint", "iterators": [{"iterator": loop, "range": span(1, n)}],
                    "constraint": node}

            def holds_all(X):
                ok = np.ones(len(X), dtype=bool)
                for j in range(1, n + 1):
                    ok &= meaning(X, j)
                return ok
            self.constraints.append(Constraint(node, holds_all, atoms, loose, self.shape(shape, atoms, loop)))
        else:
            self.constraints.append(Constraint(node, lambda X: meaning(X, None), atoms, loose,
                                               self.shape(shape, atoms, loop)))

    def shape(self, shape, atoms, loop):
        kinds = sorted({self.columns[c].kind for a in atoms for c in a.coefs})
        if any(not float(v).is_integer() for a in atoms for v in a.coefs.values()):
            kinds.append("fractional")
        return f"{'forall ' if loop else ''}{shape} [{'/'.join(kinds)}]"

    def loop_var(self):
        return "j" if self.array and self.draw(st.integers(0, 3)) == 0 else None

    def linear(self):
        terms, k, op, atoms = self.comparison_atom(None, COUNT_OPS)
        node = self.comparison(con, op, terms, k)
        a = atoms[0]
        self.add(node, lambda X, j: a.holds(X), atoms, self.continuous(atoms) and op in ("<", ">"), None,
                 f"linear {op}")

    def not_equal(self):
        loop = self.loop_var()
        terms, k, _, atoms = self.comparison_atom(loop, ["!="])
        node = self.comparison(con, "!=", terms, k)
        self.add(node, lambda X, j: self._at(atoms, j, loop).holds(X), atoms, self.continuous(atoms), loop,
                 "lin != k")

    @staticmethod
    def _at(atoms, j, loop):
        return atoms[j - 1] if loop else atoms[0]

    def reified(self):
        draw = self.draw
        loop = self.loop_var()
        b = draw(st.sampled_from(self.indicators))
        terms, k, op, atoms = self.comparison_atom(loop, REIFIED_OPS)
        inner = self.comparison(cmp, op, terms, k)
        rel, flip = draw(st.sampled_from([("==", False), ("==", True), ("<=", False), (">=", False)]))
        node = con(rel, inner, name(b.name)) if flip else con(rel, name(b.name), inner)
        col = b.cols[0]
        self.add(node, lambda X, j: holds(rel, X[:, col], self._at(atoms, j, loop).holds(X)),
                 atoms, self.continuous(atoms), loop, f"b {rel} (lin {op} k)")

    def implication(self):
        draw = self.draw
        loop = self.loop_var()
        if draw(st.integers(0, 3)) == 0:
            b = draw(st.sampled_from(self.indicators))
            v = draw(st.sampled_from([1, 0]))
            ant = con("==", name(b.name), num(v)) if draw(st.booleans()) else con("==", num(v), name(b.name))
            ant_atoms = [atom([(1, b.cols[0])], -v, "==")] * (len(self.array.cols) if loop else 1)
            ant_shape = f"b == {v}"
        else:
            terms, k, op, ant_atoms = self.comparison_atom(loop, IMPLICATION_OPS, plain=True)
            ant = self.comparison(con, op, terms, k, plain=True)
            ant_shape = f"lin {op} k"
        terms, k, op, cons_atoms = self.comparison_atom(loop, CONSEQUENT_OPS, plain=True)
        cons = self.comparison(con, op, terms, k, plain=True)
        node = {"type": "implication_constraint", "antecedent": ant, "consequent": cons}
        self.add(node, lambda X, j: ~self._at(ant_atoms, j, loop).holds(X) | self._at(cons_atoms, j, loop).holds(X),
                 ant_atoms + cons_atoms, self.continuous(ant_atoms + cons_atoms), loop,
                 f"({ant_shape}) => (lin {op} k)")

    def tree(self, loop, depth):
        """An and/or/not tree of comparisons: (node, truth(X, j), atoms)."""
        draw = self.draw
        kind = draw(st.sampled_from(["and", "or", "not", "leaf"])) if depth > 0 else "leaf"
        if kind == "leaf":
            terms, k, op, atoms = self.comparison_atom(loop, REIFIED_OPS)
            node = self.comparison(cmp, op, terms, k)
            return node, (lambda X, j: self._at(atoms, j, loop).holds(X)), atoms
        if kind == "not":
            node, f, atoms = self.tree(loop, depth - 1)
            return {"type": "not", "value": node, "sem_type": "boolean"}, (lambda X, j: ~f(X, j)), atoms
        ln, lf, la = self.tree(loop, depth - 1)
        rn, rf, ra = self.tree(loop, depth - 1)
        node = {"type": kind, "left": ln, "right": rn, "sem_type": "boolean"}
        if kind == "and":
            return node, (lambda X, j: lf(X, j) & rf(X, j)), la + ra
        return node, (lambda X, j: lf(X, j) | rf(X, j)), la + ra

    def tree_compared(self):
        draw = self.draw
        loop = self.loop_var()
        node, f, atoms = self.tree(loop, draw(st.sampled_from([1, 2, 0])))
        if node["type"] == "binop" and draw(st.booleans()):
            node = {"type": "parenthesized_expression", "expression": node}
        op = draw(st.sampled_from(["==", "!="]))
        if op == "==" and node["type"] not in ("and", "or"):
            # a single comparison or a negation is compared by "==" only
            # with true or false written on the right
            lit, value = draw(st.sampled_from([(TRUE, True), (FALSE, False)]))
            c = con(op, node, lit)
        elif draw(st.integers(0, 2)) == 0:
            lit, value = draw(st.sampled_from([(TRUE, True), (FALSE, False)]))
            c = con(op, lit, node)
        else:
            lit, value = draw(st.sampled_from([(TRUE, True), (FALSE, False), (num(1), True), (num(0), False)]))
            if op == "==" and lit["type"] == "number" and value and node["type"] == "or" and has_not(node):
                lit = TRUE  # a disjunction with a negation inside is compared with true, not 1
            c = con(op, node, lit)
        self.add(c, lambda X, j: f(X, j) == value if op == "==" else f(X, j) != value,
                 atoms, self.continuous(atoms), loop, f"tree({node['type']}) {op} {value}")

    def count_body(self, ops):
        """The sum node of (a[i] op k) over the array with an optional
        filter, its operator, and the atoms of the elements it keeps."""
        draw = self.draw
        n = len(self.array.cols)
        op = draw(st.sampled_from(ops))
        k = exact(self.sample_value(self.array.cols[0]) + draw(st.sampled_from([0, 0, 0.5, -0.5, 1, -1])))
        elem = at(self.array.name, loop_index("i"))
        inner = cmp(op, elem, num(k)) if draw(st.integers(0, 2)) else cmp(MIRROR[op], num(k), elem)
        kept = list(range(1, n + 1))
        node = {"type": "sum", "iterators": [{"iterator": "i", "range": span(1, n)}], "expression": inner}
        if n > 1 and draw(st.integers(0, 3)) == 0:
            fop = draw(st.sampled_from(["!=", "<=", ">="]))
            m = draw(st.integers(1, n))
            node["index_constraint"] = cmp(fop, name("i"), num(m))
            kept = [i for i in kept if holds(fop, i, m)]
        atoms = {i: atom([(1, self.array.cols[i - 1])], -k, op) for i in kept}
        return node, op, atoms

    def count(self):
        draw = self.draw
        inner_op, outer = draw(st.sampled_from([(i, o) for i in CMP_OPS for o in COUNT_OPS]))
        node, _, atoms = self.count_body([inner_op])
        n = len(self.array.cols)
        K = exact(draw(st.integers(-1, n + 1)) + draw(st.sampled_from([0, 0, 0, 0.5])))
        if draw(st.integers(0, 2)):
            c, shape = con(outer, node, num(K)), f"count(a[i] {inner_op} k) {outer} K"
        else:
            c, shape = con(MIRROR[outer], num(K), node), f"K {MIRROR[outer]} count(a[i] {inner_op} k)"
        self.add(c, lambda X, j: holds(outer, sum(a.holds(X).astype(float) for a in atoms.values()) + 0.0, K),
                 list(atoms.values()), False, None, shape)

    def reified_count(self):
        draw = self.draw
        b = draw(st.sampled_from(self.indicators))
        flip = draw(st.booleans())
        node, inner_op, atoms = self.count_body(CMP_OPS)
        n = len(self.array.cols)
        outer = draw(st.sampled_from([">=", ">"]))
        K = exact(draw(st.integers(0, n)) + draw(st.sampled_from([0, 0, 0.5])))
        counted = cmp(outer, node, num(K))
        c = con("==", counted, name(b.name)) if flip else con("==", name(b.name), counted)
        col = b.cols[0]
        self.add(c, lambda X, j: X[:, col] == holds(outer, sum(a.holds(X).astype(float) for a in atoms.values()) + 0.0, K),
                 list(atoms.values()), False, None, f"b == (count(a[i] {inner_op} k) {outer} K)")

    def weighted(self):
        draw = self.draw
        n = len(self.array.cols)
        node, inner_op, atoms = self.count_body(REIFIED_OPS)
        inner = node["expression"]
        if draw(st.integers(0, 3)) == 0:
            weights = {i: draw(st.sampled_from(WEIGHTS)) for i in range(1, n + 1)}
            dims = [{"type": "range_index", "start": num(1), "end": num(n)}]
            p = f"p{len(self.constraints)}"   # one parameter per sum
            if draw(st.booleans()):
                self.decls.append({"type": "parameter_inline_indexed", "name": p, "dimensions": dims,
                                   "value": [weights[i] for i in range(1, n + 1)]})
            else:
                self.decls.append({"type": "parameter_external_indexed", "name": p, "dimensions": dims})
                self.data[p] = [weights[i] for i in range(1, n + 1)]
            w_ast = at(p, loop_index("i"))
        else:
            w = draw(st.sampled_from(WEIGHTS))
            weights = {i: w for i in range(1, n + 1)}
            w_ast = num(w)
        node["expression"] = binop("*", w_ast, inner) if draw(st.booleans()) else binop("*", inner, w_ast)
        outer = draw(st.sampled_from(COUNT_OPS))
        total = sum(weights[i] for i in atoms)
        r = exact(draw(st.sampled_from([0, 0.25, 0.5, 1, 1.5, 2, total, total - 0.25, total + 0.25,
                                        -0.5, weights[1], weights[1] + 0.25])))
        c = con(outer, node, num(r))
        self.add(c, lambda X, j: holds(outer, sum(weights[i] * a.holds(X) for i, a in atoms.items()) + 0.0, r),
                 list(atoms.values()), False, None, f"sum w*(a[i] {inner_op} k) {outer} r")

    # -- bounds -------------------------------------------------------------

    def bound(self, ref_ast, op, v):
        """ref op v (op "<=" or ">=") in one of its written forms."""
        draw = self.draw
        how = draw(st.integers(0, 6))
        neg = {"<=": ">=", ">=": "<="}[op]
        if how == 0:
            return con(op, ref_ast, num(v))
        if how == 1:
            return con(neg, num(v), ref_ast)
        if how == 2:
            c = draw(st.sampled_from([2, 3, 0.5]))
            return con(op, binop("*", num(c), ref_ast), num(exact(c * v)))
        if how == 3:
            return con(op, binop("-", ref_ast, num(v)), num(0))
        if how == 4:
            return con(neg, {"type": "uminus", "value": ref_ast}, num(exact(-v)))
        if how == 5:
            return con(neg, binop("-", num(v), ref_ast), num(0))
        return con(neg, num(0), binop("-", ref_ast, num(v)))

    def box(self, ref_ast, var_type, lo, hi):
        draw = self.draw
        if lo == hi and draw(st.booleans()):
            return [con("==", ref_ast, num(lo)) if draw(st.booleans()) else con("==", num(lo), ref_ast)]
        out = []
        if not (var_type == "boolean" and hi == 1 and draw(st.booleans())):
            out.append(self.bound(ref_ast, "<=", hi))
        if not (var_type in ("boolean", "int+", "float+") and lo == 0 and draw(st.booleans())):
            out.append(self.bound(ref_ast, ">=", lo))
        return out

    def box_constraints(self):
        draw = self.draw
        for v in self.vars:
            c0 = self.columns[v.cols[0]]
            if v.indexed and draw(st.booleans()):
                n = len(v.cols)
                members = self.box(at(v.name, loop_index("k")), v.var_type, c0.lo, c0.hi)
                if not members:
                    continue
                node = {"type": "forall_constraint", "iterators": [{"iterator": "k", "range": span(1, n)}]}
                if len(members) == 1 and draw(st.booleans()):
                    node["constraint"] = members[0]
                else:
                    node["constraints"] = members
                self.bounds.append(node)
                continue
            for k, c in enumerate(v.cols):
                ref = at(v.name, nli(k + 1)) if v.indexed else name(v.name)
                self.bounds.extend(self.box(ref, v.var_type, self.columns[c].lo, self.columns[c].hi))

    # -- objective ----------------------------------------------------------

    def objective(self):
        draw = self.draw
        coefs, node = {}, None
        for v in draw(st.lists(st.sampled_from(self.vars), min_size=1, max_size=4, unique_by=lambda v: v.name)):
            c = draw(st.sampled_from([1, -1, 2, -2, 3]))
            if v.indexed and draw(st.booleans()):
                n = len(v.cols)
                term = {"type": "sum", "iterators": [{"iterator": "i", "range": span(1, n)}],
                        "expression": binop("*", num(c), at(v.name, loop_index("i")))}
                for col in v.cols:
                    coefs[col] = coefs.get(col, 0) + c
            else:
                col = draw(st.sampled_from(v.cols))
                ref = at(v.name, nli(v.cols.index(col) + 1)) if v.indexed else name(v.name)
                term = ref if c == 1 else binop("*", num(c), ref)
                coefs[col] = coefs.get(col, 0) + c
            node = term if node is None else binop("+", node, term)
        return node, coefs


@st.composite
def logic_models(draw):
    b = Builder(draw)
    b.add_columns()
    kinds = ["reified", "implication", "tree", "not_equal", "linear"]
    if b.array:
        kinds += ["count", "count", "reified_count", "weighted", "weighted"]
    for _ in range(draw(st.integers(1, 4))):
        getattr(b, {"tree": "tree_compared"}.get(k := draw(st.sampled_from(kinds)), k))()
    b.box_constraints()
    nodes = b.bounds + [c.node for c in b.constraints]
    order = draw(st.permutations(range(len(nodes))))
    sense = draw(st.sampled_from(["minimize", "maximize"]))
    obj, coefs = b.objective()
    ast = {"declarations": b.decls, "objective": {"type": sense, "expression": obj},
           "constraints": [nodes[i] for i in order]}
    return LogicModel(ast, b.data, b.columns, b.constraints, coefs, sense)


# ---------------------------------------------------------------------------
# Model text, for failure reports


def text(n):
    """The model-language text of a node written by this module."""
    t = n.get("type")
    if t == "number":
        return repr(n["value"])
    if t == "boolean_literal":
        return "true" if n["value"] else "false"
    if t == "name":
        return n["value"]
    if t == "indexed_name":
        d = n["dimensions"][0]
        return f"{n['name']}[{d.get('value', d.get('name'))}]"
    if t in ("binop", "constraint"):
        return f"({text(n['left'])} {n['op']} {text(n['right'])})"
    if t == "uminus":
        return f"-{text(n['value'])}"
    if t == "parenthesized_expression":
        return f"({text(n['expression'])})"
    if t in ("and", "or"):
        return f"({text(n['left'])} {'&&' if t == 'and' else '||'} {text(n['right'])})"
    if t == "not":
        return f"!{text(n['value'])}"
    if t in ("sum", "forall_constraint"):
        it = n["iterators"][0]
        r = it["range"]
        where = f": {text(n['index_constraint'])}" if n.get("index_constraint") else ""
        head = f"{'sum' if t == 'sum' else 'forall'}({it['iterator']} in {text(r['start'])}..{text(r['end'])}{where})"
        body = n["expression"] if t == "sum" else n.get("constraint") or n.get("constraints")
        return f"{head} " + ("; ".join(text(m) for m in body) if isinstance(body, list) else text(body))
    if t == "implication_constraint":
        return f"{text(n['antecedent'])} => {text(n['consequent'])}"
    return repr(n)


def opl_text(m):
    decls = []
    for d in m.ast["declarations"]:
        if d["type"] == "dvar":
            decls.append(f"dvar {d['var_type']} {d['name']}")
        elif d["type"] == "dvar_indexed":
            decls.append(f"dvar {d['var_type']} {d['name']}[1..{d['dimensions'][0]['end']['value']}]")
        else:
            decls.append(f"{d['name']} = {d.get('value', m.data.get(d['name']))}")
    obj = m.ast["objective"]
    return "; ".join(decls + [text(c) for c in m.ast["constraints"]] + [f"{obj['type']} {text(obj['expression'])}"])


def pinned(ast, data, columns, holds, atoms=(), objective=None, loose=False):
    """A LogicModel written by hand, to pin an example: `columns` gives
    (label, kind, lowest, highest) per column, `holds(X)` the truth of the
    model's constraints per point (a row of X, one column per column),
    `atoms` its comparisons that mention a "wide" or "cont" column (their
    thresholds give the candidate values), `objective` {column:
    coefficient}.  The box may cap a column that the model leaves unbounded,
    above or below any optimum."""
    return LogicModel(ast, data, [Column(*c) for c in columns], [Constraint(None, holds, list(atoms), loose, "pinned")],
                      objective, ast["objective"]["type"])
