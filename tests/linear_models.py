"""Hypothesis strategies of small, well-formed linear models over integer
columns: the AST and data the generator reads, together with the model's
meaning computed here, independently of the generator, at every integer
point of a small box.

A drawn `LinearModel` carries:
  - `ast`, `data`: what `SciPyCSCCodeGenerator(ast, data)` takes;
  - `points`: every integer point of the box, one row per point and one
    column per decision column (in the model's own order);
  - `feasible`: a boolean per point, every constraint evaluated here;
  - `objective`: the objective's value per point;
  - `sense`: "minimize" or "maximize".
The brute-force optimum is then the min or max of `objective[feasible]`.

Every column is boxed by constraints of the model (simple bounds, bounds
inside a forall, or its type's bounds), so the box enumerated here is the set
of values the model allows before its other constraints.  Coefficients are
small dyadic rationals, so sums and comparisons are exact in floating point.
"""

import itertools
from dataclasses import dataclass, field

import numpy as np
from hypothesis import strategies as st

CMP_OPS = ["<=", ">=", "==", "<", ">"]
COEFS = [-3, -2, -1, 1, 2, 3, 0.5, -0.5, 1.5, 0.25]
DIVISORS = [1, 2, 4, 0.5]


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def binop(op, left, right, **extra):
    return {"type": "binop", "op": op, "left": left, "right": right, **extra}


def cmp_holds(op, a, b):
    return {"<=": a <= b, ">=": a >= b, "==": a == b, "<": a < b, ">": a > b, "!=": a != b}[op]


# ---------------------------------------------------------------------------
# Index domains


@dataclass
class Domain:
    name: str
    elems: list          # ints for a range, strs for a set
    is_set: bool
    declaration: list    # declarations of the domain (and of its bound parameter)
    data: dict           # data entries it needs

    def iterator_range(self, draw):
        """The `range` node of an iterator over this domain."""
        if self.is_set:
            return {"type": "named_set", "name": self.name}
        if draw(st.booleans()):
            return {"type": "named_range", "name": self.name}
        return {"type": "range_specifier", "start": num(self.elems[0]), "end": num(self.elems[-1])}

    def dimension(self, draw):
        """A dimension of an indexed declaration over this domain."""
        if self.is_set:
            return {"type": "named_set_dimension", "name": self.name}
        if draw(st.booleans()):
            return {"type": "named_range_dimension", "name": self.name}
        return {"type": "range_index", "start": num(self.elems[0]), "end": num(self.elems[-1])}

    def index_node(self, value):
        """A literal index naming one element."""
        if self.is_set:
            return {"type": "string_literal", "value": value}
        return {"type": "number_literal_index", "value": value}


@st.composite
def domains(draw, k):
    size = draw(st.integers(1, 3))
    if draw(st.integers(0, 3)) == 0:
        elems = draw(st.lists(st.sampled_from(["a", "b", "c", "d", "e"]), min_size=size, max_size=size, unique=True))
        nm = f"S{k}"
        decl = {"type": "typed_set", "name": nm}
        if draw(st.booleans()):
            return Domain(nm, elems, True, [decl], {nm: list(elems)})
        return Domain(nm, elems, True, [{**decl, "value": list(elems)}], {})
    lo = draw(st.integers(-1, 2))
    hi = lo + size - 1
    nm = f"R{k}"
    how = draw(st.integers(0, 2))
    if how == 0:
        return Domain(nm, list(range(lo, hi + 1)), False,
                      [{"type": "range_declaration_inline", "name": nm, "start": num(lo), "end": num(hi)}], {})
    bound = f"n{k}"
    if how == 1:  # end given by external data
        return Domain(nm, list(range(lo, hi + 1)), False,
                      [{"type": "parameter_external", "name": bound},
                       {"type": "range_declaration_inline", "name": nm, "start": num(lo), "end": name(bound)}],
                      {bound: hi})
    # end written as an inline parameter minus one
    return Domain(nm, list(range(lo, hi + 1)), False,
                  [{"type": "parameter_inline", "name": bound, "value": hi + 1},
                   {"type": "range_declaration_inline", "name": nm, "start": num(lo),
                    "end": binop("-", name(bound), num(1))}], {})


# ---------------------------------------------------------------------------
# Variables and parameters


@dataclass
class Variable:
    name: str
    var_type: str
    doms: list                                   # Domain per dimension; empty for a scalar
    cols: dict = field(default_factory=dict)     # index tuple -> column position


@dataclass
class Param:
    name: str
    dom: "Domain | None"
    values: dict         # index element -> value (scalar: key None)


@dataclass
class Expr:
    """An AST node and its value per point: `f(env, X)` gives a float or an
    array over the rows of X."""
    ast: dict
    f: object
    has_var: bool


class Builder:
    def __init__(self, draw):
        self.draw = draw
        self.decls, self.data = [], {}
        self.doms, self.vars, self.params = [], [], []
        self.ncols = 0
        self.lo, self.hi = [], []   # the box of each column

    # -- declarations -------------------------------------------------------

    def add_domain(self):
        d = self.draw(domains(len(self.doms)))
        self.doms.append(d)
        self.decls.extend(d.declaration)
        self.data.update(d.data)
        return d

    def add_variable(self, k, budget):
        draw = self.draw
        var_type = draw(st.sampled_from(["int", "int+", "boolean", "int"]))
        ndim = draw(st.integers(0, 2)) if self.doms else 0
        doms = [draw(st.sampled_from(self.doms)) for _ in range(ndim)]
        if int(np.prod([len(d.elems) for d in doms])) > budget:
            doms = []
        v = Variable(f"x{k}", var_type, doms)
        for idx in itertools.product(*[d.elems for d in doms]):
            v.cols[idx] = self.ncols
            self.ncols += 1
            if var_type == "boolean":
                lo, hi = 0, 1
            else:
                lo = draw(st.integers(0 if var_type == "int+" else -2, 2))
                hi = lo + draw(st.integers(0, 3))
            self.lo.append(lo)
            self.hi.append(hi)
        if doms:
            self.decls.append({"type": "dvar_indexed", "name": v.name, "var_type": var_type,
                               "dimensions": [d.dimension(draw) for d in doms]})
        else:
            self.decls.append({"type": "dvar", "name": v.name, "var_type": var_type})
        self.vars.append(v)

    def add_param(self, k):
        draw = self.draw
        value = st.sampled_from([-2, -1, 0, 1, 2, 3, 0.5, 1.5])
        nm = f"p{k}"
        if self.doms and draw(st.booleans()):
            d = draw(st.sampled_from(self.doms))
            values = {e: draw(value) for e in d.elems}
            dims = [d.dimension(draw)]
            if draw(st.booleans()):
                self.decls.append({"type": "parameter_external_indexed", "name": nm, "dimensions": dims})
                self.data[nm] = [values[e] for e in d.elems]
            else:
                self.decls.append({"type": "parameter_inline_indexed", "name": nm, "dimensions": dims,
                                   "value": [values[e] for e in d.elems]})
            self.params.append(Param(nm, d, values))
        else:
            val = draw(value)
            if draw(st.booleans()):
                self.decls.append({"type": "parameter_external", "name": nm})
                self.data[nm] = val
            else:
                self.decls.append({"type": "parameter_inline", "name": nm, "value": val})
            self.params.append(Param(nm, None, {None: val}))

    # -- expressions --------------------------------------------------------

    def index(self, dom, env):
        """An index into `dom`: a loop variable over the same domain when one
        is bound, else a literal element.  Returns (AST index node, getter)."""
        loops = [v for v, d in env.items() if d is dom]
        if loops and self.draw(st.integers(0, 3)) > 0:
            v = self.draw(st.sampled_from(loops))
            return {"type": "name_reference_index", "name": v}, (lambda e, v=v: e[v])
        elem = self.draw(st.sampled_from(dom.elems))
        return dom.index_node(elem), (lambda e, elem=elem: elem)

    def var_ref(self, env):
        v = self.draw(st.sampled_from(self.vars))
        if not v.doms:
            col = v.cols[()]
            return Expr(name(v.name), lambda e, X, c=col: X[:, c], True)
        parts = [self.index(d, env) for d in v.doms]
        ast = {"type": "indexed_name", "name": v.name, "dimensions": [p[0] for p in parts]}
        getters = [p[1] for p in parts]
        return Expr(ast, lambda e, X: X[:, v.cols[tuple(g(e) for g in getters)]], True)

    def param_ref(self, env):
        p = self.draw(st.sampled_from(self.params))
        if p.dom is None:
            return Expr(name(p.name), lambda e, X: p.values[None], False)
        node, get = self.index(p.dom, env)
        ast = {"type": "indexed_name", "name": p.name, "dimensions": [node]}
        return Expr(ast, lambda e, X: p.values[get(e)], False)

    def loop_value(self, env):
        """A range loop variable used as a number."""
        loops = [v for v, d in env.items() if not d.is_set]
        if not loops:
            return None
        v = self.draw(st.sampled_from(loops))
        return Expr(name(v), lambda e, X: e[v], False)

    def constant(self):
        c = self.draw(st.sampled_from([0, 1, 2, 3, -1, -4, 0.5, 2.5, 6]))
        return Expr(num(c), lambda e, X: c, False)

    def filter(self, iterators, env):
        """An optional filter over the loop variables of a range domain."""
        loops = [it[0] for it in iterators if not env[it[0]].is_set]
        if not loops or self.draw(st.integers(0, 2)) > 0:
            return None
        a = self.draw(st.sampled_from(loops))
        op = self.draw(st.sampled_from(["!=", "<=", ">=", "==", "<", ">"]))
        others = [v for v in loops if v != a]
        if others and self.draw(st.booleans()):
            b = self.draw(st.sampled_from(others))
            ast, getb = name(b), (lambda e: e[b])
        else:
            k = self.draw(st.integers(-1, 3))
            ast, getb = num(k), (lambda e: k)
        return binop(op, name(a), ast, sem_type="boolean"), (lambda e: cmp_holds(op, e[a], getb(e)))

    def iterators(self, env, n):
        """`n` iterators over the model's domains, each as (loop variable,
        domain, elements given the bindings so far, `range` node).  An
        iterator after one over a range may start at that loop variable
        (`j in i..hi`), a domain that depends on the outer value."""
        its, new_env = [], dict(env)
        for _ in range(n):
            d = self.draw(st.sampled_from(self.doms))
            v = f"i{len(new_env)}"
            outer = [u for u, dd in new_env.items() if dd is d and not d.is_set]
            if outer and self.draw(st.booleans()):
                u = self.draw(st.sampled_from(outer))
                hi = d.elems[-1]
                node = {"type": "range_specifier", "start": name(u), "end": num(hi)}
                its.append((v, d, lambda e, u=u, hi=hi: range(e[u], hi + 1), node))
            else:
                its.append((v, d, lambda e, d=d: d.elems, d.iterator_range(self.draw)))
            new_env[v] = d
        return its, new_env

    @staticmethod
    def combinations(its, e):
        """The environments of every combination of `its`, the first
        iterator outermost."""
        if not its:
            yield e
            return
        v, _, elems, _ = its[0]
        for x in elems(e):
            yield from Builder.combinations(its[1:], {**e, v: x})

    @staticmethod
    def operand(a):
        """A sum as an operand of a product or quotient goes in parentheses
        (a bare one beside `*` or `/` is refused on a constraint side)."""
        if a.ast["type"] != "sum":
            return a
        return Expr({"type": "parenthesized_expression", "expression": a.ast}, a.f, a.has_var)

    def linear(self, env, depth=0):
        draw = self.draw
        choices = ["var", "var", "const", "scale", "add", "sub"]
        if self.params:
            choices += ["param", "param_times"]
        if self.doms:
            choices.append("sum")
        if any(not d.is_set for d in env.values()):
            choices.append("loop")
        if depth >= 3:
            choices = ["var", "const"] + (["param"] if self.params else [])
        kind = draw(st.sampled_from(choices))
        if kind == "var":
            return self.var_ref(env)
        if kind == "const":
            return self.constant()
        if kind == "param":
            return self.param_ref(env)
        if kind == "loop":
            return self.loop_value(env)
        if kind in ("add", "sub"):
            a, b = self.linear(env, depth + 1), self.linear(env, depth + 1)
            if kind == "add":
                return Expr(binop("+", a.ast, b.ast), lambda e, X: a.f(e, X) + b.f(e, X), a.has_var or b.has_var)
            return Expr(binop("-", a.ast, b.ast), lambda e, X: a.f(e, X) - b.f(e, X), a.has_var or b.has_var)
        if kind == "param_times":
            p, a = self.param_ref(env), self.operand(self.linear(env, depth + 1))
            ast = binop("*", p.ast, a.ast) if draw(st.booleans()) else binop("*", a.ast, p.ast)
            return Expr(ast, lambda e, X: p.f(e, X) * a.f(e, X), a.has_var)
        if kind == "scale":
            a = self.operand(self.linear(env, depth + 1))
            how = draw(st.integers(0, 4))
            if how == 0:
                return Expr({"type": "uminus", "value": a.ast}, lambda e, X: -a.f(e, X), a.has_var)
            if how == 1:
                return Expr({"type": "parenthesized_expression", "expression": a.ast}, a.f, a.has_var)
            if how == 2:
                d = draw(st.sampled_from(DIVISORS))
                return Expr(binop("/", a.ast, num(d)), lambda e, X: a.f(e, X) / d, a.has_var)
            k = draw(st.sampled_from(COEFS))
            ast = binop("*", num(k), a.ast) if how == 3 else binop("*", a.ast, num(k))
            return Expr(ast, lambda e, X: k * a.f(e, X), a.has_var)
        # a sum over one or two iterators, with an optional filter
        its, inner = self.iterators(env, draw(st.integers(1, 2)))
        body = self.linear(inner, depth + 1)
        flt = self.filter(its, inner)
        ast = {"type": "sum", "iterators": [{"iterator": it[0], "range": it[3]} for it in its],
               "expression": body.ast}
        if flt:
            ast["index_constraint"] = flt[0]

        def total(e, X, its=its, body=body, flt=flt):
            acc = 0.0
            for e2 in Builder.combinations(its, e):
                if flt is None or flt[1](e2):
                    acc = acc + body.f(e2, X)
            return acc
        return Expr(ast, total, body.has_var)

    # -- constraints --------------------------------------------------------

    def comparison(self, env):
        """A linear constraint node and its truth per point."""
        draw = self.draw
        left = self.linear(env)
        right = self.linear(env) if draw(st.booleans()) else self.constant()
        if draw(st.booleans()):
            left, right = right, left
        op = draw(st.sampled_from(CMP_OPS))
        node = {"type": "constraint", "op": op, "left": left.ast, "right": right.ast}
        return node, lambda e, X: cmp_holds(op, np.broadcast_to(left.f(e, X), (len(X),)),
                                            np.broadcast_to(right.f(e, X), (len(X),)))

    def forall(self, env):
        draw = self.draw
        its, inner = self.iterators(env, draw(st.integers(1, 2)))
        members = [self.comparison(inner) for _ in range(draw(st.integers(1, 2)))]
        flt = self.filter(its, inner)
        node = {"type": "forall_constraint",
                "iterators": [{"iterator": it[0], "range": it[3]} for it in its]}
        if len(members) == 1 and draw(st.booleans()):
            node["constraint"] = members[0][0]
        else:
            node["constraints"] = [m[0] for m in members]
        if flt:
            node["index_constraint"] = flt[0]

        def holds(e, X):
            ok = np.ones(len(X), dtype=bool)
            for e2 in Builder.combinations(its, e):
                if flt is None or flt[1](e2):
                    for _, h in members:
                        ok &= h(e2, X)
            return ok
        return node, holds

    def box_constraints(self):
        """Constraints that give each column its box: plain simple bounds on
        one column, reversed ones, or bounds over a whole indexed variable
        inside a forall; a boolean or int+ column may rely on its type."""
        draw = self.draw
        out = []
        for v in self.vars:
            indexed_forall = v.doms and len(v.doms) == 1 and draw(st.booleans())
            if indexed_forall:
                d = v.doms[0]
                for side, op in (("hi", "<="), ("lo", ">=")):
                    vals = {e: (self.hi if side == "hi" else self.lo)[v.cols[(e,)]] for e in d.elems}
                    if v.var_type == "boolean" and side == "lo" and draw(st.booleans()):
                        continue
                    bname = f"{side}_{v.name}"
                    self.decls.append({"type": "parameter_external_indexed", "name": bname,
                                       "dimensions": [d.dimension(draw)]})
                    self.data[bname] = [vals[e] for e in d.elems]
                    it = "b"
                    ref = {"type": "indexed_name", "name": v.name,
                           "dimensions": [{"type": "name_reference_index", "name": it}]}
                    bound = {"type": "indexed_name", "name": bname,
                             "dimensions": [{"type": "name_reference_index", "name": it}]}
                    out.append({"type": "forall_constraint",
                                "iterators": [{"iterator": it, "range": d.iterator_range(draw)}],
                                "constraint": {"type": "constraint", "op": op, "left": ref, "right": bound}})
                continue
            for idx, col in v.cols.items():
                if v.doms:
                    ref = {"type": "indexed_name", "name": v.name,
                           "dimensions": [d.index_node(x) for d, x in zip(v.doms, idx)]}
                else:
                    ref = name(v.name)
                lo, hi = self.lo[col], self.hi[col]
                implied_lo = {"boolean": 0, "int+": 0}.get(v.var_type)
                if lo == hi and draw(st.booleans()):
                    out.append({"type": "constraint", "op": "==", "left": ref, "right": num(lo)})
                    continue
                for bound, op, rop in ((hi, "<=", ">="), (lo, ">=", "<=")):
                    if v.var_type == "boolean" and bound in (0, 1) and (op == "<=") == (bound == 1) \
                            and draw(st.booleans()):
                        continue  # the type's own bound
                    if op == ">=" and implied_lo == lo and draw(st.booleans()):
                        continue
                    if draw(st.booleans()):
                        out.append({"type": "constraint", "op": op, "left": ref, "right": num(bound)})
                    else:
                        out.append({"type": "constraint", "op": rop, "left": num(bound), "right": ref})
        return out


@dataclass
class LinearModel:
    ast: dict
    data: dict
    points: np.ndarray
    feasible: np.ndarray
    objective: np.ndarray
    sense: str

    def brute_force(self):
        """("OPTIMAL", value) or ("INFEASIBLE", None) by enumeration."""
        if not self.feasible.any():
            return "INFEASIBLE", None
        vals = self.objective[self.feasible]
        return "OPTIMAL", float(vals.max() if self.sense == "maximize" else vals.min())


@st.composite
def linear_models(draw, max_points=4096):
    b = Builder(draw)
    for _ in range(draw(st.integers(0, 2))):
        b.add_domain()
    for k in range(draw(st.integers(1, 3))):
        room = 6 - b.ncols
        if room <= 0:
            break
        b.add_variable(k, room)
    for k in range(draw(st.integers(0, 2))):
        b.add_param(k)
    # Keep the box small enough to enumerate.
    sizes = [h - l + 1 for l, h in zip(b.lo, b.hi)]
    while int(np.prod(sizes)) > max_points:
        j = int(np.argmax(sizes))
        b.hi[j] -= 1
        sizes[j] -= 1

    box = b.box_constraints()
    general = []
    for _ in range(draw(st.integers(0, 4))):
        if b.doms and draw(st.integers(0, 2)) == 0:
            general.append(b.forall({}))
        else:
            general.append(b.comparison({}))
    order = draw(st.permutations(list(range(len(box) + len(general)))))
    nodes = box + [g[0] for g in general]
    constraints = [nodes[i] for i in order]

    sense = draw(st.sampled_from(["minimize", "maximize"]))
    obj = b.linear({})
    ast = {"declarations": b.decls, "objective": {"type": sense, "expression": obj.ast},
           "constraints": constraints}

    grids = [np.arange(l, h + 1) for l, h in zip(b.lo, b.hi)]
    X = np.array(list(itertools.product(*grids)), dtype=float).reshape(-1, b.ncols)
    feasible = np.ones(len(X), dtype=bool)
    for _, holds in general:
        feasible &= holds({}, X)
    objective = np.broadcast_to(np.asarray(obj.f({}, X), dtype=float), (len(X),)).copy()
    return LinearModel(ast, b.data, X, feasible, objective, sense)


def enumerated(ast, data, box, holds, objective):
    """A `LinearModel` written by hand, to pin an example: `box` gives the
    (lowest, highest) value of each column, `holds(x)` and `objective(x)`
    the model's meaning at one point (a tuple of column values)."""
    X = np.array(list(itertools.product(*[range(lo, hi + 1) for lo, hi in box])), dtype=float)
    return LinearModel(ast, data, X, np.array([bool(holds(x)) for x in X]),
                       np.array([float(objective(x)) for x in X]), ast["objective"]["type"])
