// Native reading of linear constraint sides: each side is accumulated as
// `_accumulate_sum_to_dict(side, env, sign=1)` accumulates it (a "+" / "-"
// chain walked down its left spine, every entry made as `0.0 + x` and added
// to in the same order, constants combined level by level), with the leaves
// read by `evaluator::native_eval`.  Any shape outside that subset (sums,
// parameters, data names, tuples, ...) leaves the whole constraint to the
// general road, which then computes it from the start: a reading changes
// nothing.  The `side` plans of bulk/linear_plan.cpp follow this reading:
// a change here is a change there.
#include "linear_sides.hpp"
#include "../bulk/column_map.hpp"
#include "../bulk/linear_plan.hpp"
#include "../evaluator/common.hpp"
#include "../evaluator/filtered_sums.hpp"
#include "../resolution/common.hpp"

#include <unordered_map>

namespace sparseforge::handler {

using namespace pyops;
namespace ev = evaluator;

namespace {

// A side's coefficients in the order met and its constant.  Once it holds
// kIndexedFrom names, a dict gives each name's position, so that a long
// written-out sum is merged in linear time, not by a scan per term.
constexpr size_t kIndexedFrom = 16;

struct Sum {
    std::vector<ev::NativeTerm> coefs;
    double value = 0.0;
    py::object at;         // name -> position in coefs, while every name is an exact str
    bool scanned = false;  // a name that is no exact str was met: positions by scanning

    void clear() { *this = Sum(); }

    // The position of `name` in coefs, or -1.
    Py_ssize_t position(py::handle name) {
        if (!at && !scanned && coefs.size() >= kIndexedFrom) {
            at = py::dict();
            for (size_t i = 0; i < coefs.size(); ++i) set_item(at, coefs[i].name, py::int_(i));
        }
        if (at && !scanned && PyUnicode_CheckExact(name.ptr())) {
            // Exact str keys: the lookup runs no Python code.
            PyObject *found = PyDict_GetItemWithError(at.ptr(), name.ptr());
            if (!found && PyErr_Occurred()) throw py::error_already_set();
            return found ? PyLong_AsSsize_t(found) : -1;
        }
        for (size_t i = 0; i < coefs.size(); ++i)
            if (coefs[i].name.ptr() == name.ptr() || PyUnicode_Compare(coefs[i].name.ptr(), name.ptr()) == 0)
                return static_cast<Py_ssize_t>(i);
        return -1;
    }

    // coefs[key] = coefs.get(key, 0.0) + x
    void add(const ev::NativeTerm &t, double x) {
        const Py_ssize_t i = position(t.name);
        if (i >= 0) {
            auto &c = coefs[static_cast<size_t>(i)];
            c.coef = c.coef + x;
            return;
        }
        if (!PyUnicode_CheckExact(t.name.ptr())) scanned = true;
        if (at && !scanned) set_item(at, t.name, py::int_(coefs.size()));
        coefs.push_back({t.name, 0.0 + x, t.column});
    }
};

class Accumulator {
  public:
    Accumulator(py::handle gen, py::handle evaluator, py::handle env, ev::MethodMemo &methods)
        : gen_(gen), ev_(evaluator), env_(env), methods_(methods) {}

    bool side(py::handle node, Sum &out) {
        rt::RecursionGuard guard(" while accumulating a constraint side");
        out.clear();  // no names, the constant cell 0.0
        py::object t = exact_node_type(node);
        if (!t || is(t, RT_STR("sum"))) return false;
        if (is(t, RT_STR("binop"))) {
            py::object l = dict_find(node, RT_STR("left")), r = dict_find(node, RT_STR("right"));
            if (!l || !r || is_sum(l) || is_sum(r)) return false;
            py::object op = dict_find(node, RT_STR("op"));
            if (op && PyUnicode_CheckExact(op.ptr()) && is_one_of(op, {"+", "-"})) return chain(node, out);
            return evaluated(node, out);
        }
        if (is(t, RT_STR("number"))) {
            py::object v = dict_find(node, RT_STR("value"));
            double x = 0.0;
            if (v && !plain_number(v, x)) return false;
            out.value = 0.0 + x;
            return true;
        }
        if (is(t, RT_STR("name"))) return name(node, out);
        if (is(t, RT_STR("parenthesized_expression"))) {
            py::object inner = dict_find(node, RT_STR("expression"));
            Sum in;
            if (!inner || !side(inner, in)) return false;
            for (const auto &t : in.coefs) out.add(t, t.coef);
            out.value = 0.0 + in.value;
            return true;
        }
        return evaluated(node, out);  // indexed names, products, ...
    }

  private:
    // (exact_node_type gives a null object for a node that is no dict: never read.)
    static bool is_sum(py::handle node) {
        py::object t = exact_node_type(node);
        return t && is(t, RT_STR("sum"));
    }

    // The evaluator's form entered with sign 1.
    bool evaluated(py::handle node, Sum &out) {
        ev::NativeForm f;
        if (!ev::native_eval(ev_, node, env_, f, &methods_)) return false;
        for (const auto &t : f.coefs) out.add(t, t.coef);
        out.value = 0.0 + f.value;
        return true;
    }

    bool name(py::handle node, Sum &out) {
        py::object vname = dict_find(node, RT_STR("value"));
        if (!vname || !PyUnicode_CheckExact(vname.ptr())) return false;
        if (py::object bound = dict_find(env_, vname)) {
            double x;
            if (!plain_number(bound, x)) return false;
            out.value = 0.0 + x;
            return true;
        }
        py::object registry = rt::attr(gen_, RT_STR("var_indices"));
        if (!PyDict_CheckExact(registry.ptr()) || !dict_find(registry, vname)) return false;
        out.add({vname, 1.0, -1}, 1.0);
        return true;
    }

    // Whether the chain walk of the accumulation goes on into `node`.
    static bool chain_node(py::handle node) {
        py::object t = exact_node_type(node);
        if (!t || !is(t, RT_STR("binop"))) return false;
        py::object l = dict_find(node, RT_STR("left")), r = dict_find(node, RT_STR("right"));
        if (!l || !r || !PyDict_CheckExact(l.ptr()) || !PyDict_CheckExact(r.ptr())) return false;
        for (py::handle s : {l, r}) {
            py::object t = dict_find(s, RT_STR("type"));
            if (t && (!PyUnicode_CheckExact(t.ptr()) || is(t, RT_STR("sum")))) return false;
        }
        py::object op = dict_find(node, RT_STR("op"));
        return op && PyUnicode_CheckExact(op.ptr()) && is_one_of(op, {"+", "-"});
    }

    bool chain(py::handle top, Sum &out) {
        std::vector<py::object> nodes{obj(top)};
        ChainWalk walk;
        walk.enter(top);
        for (;;) {
            py::object next = dict_find(nodes.back(), RT_STR("left"));
            if (!next || !chain_node(next)) break;
            walk.enter(next);
            nodes.push_back(next);
        }
        py::object deepest_left = dict_find(nodes.back(), RT_STR("left"));
        Sum lmap;
        if (!deepest_left || !side(deepest_left, lmap)) return false;
        double k = lmap.value;
        const size_t deepest = nodes.size() - 1;
        for (size_t i = deepest + 1; i-- > 0;) {
            py::object right = dict_find(nodes[i], RT_STR("right"));
            const double factor = is(dict_find(nodes[i], RT_STR("op")), RT_STR("+")) ? 1.0 : -1.0;
            Sum rmap;
            if (!right || !side(right, rmap)) return false;
            if (i == deepest)
                for (const auto &t : lmap.coefs) out.add(t, t.coef);
            for (const auto &t : rmap.coefs) out.add(t, factor * t.coef);
            const double level = k + factor * rmap.value;
            if (i == 0)
                out.value = 0.0 + level;
            else
                k = 0.0 + level;
        }
        return true;
    }

    py::handle gen_, ev_, env_;
    ev::MethodMemo &methods_;
};


// A side that is a sum of one declaration's elements over a set of tuples,
// `sum(t in S: t.f == v) x[t]`, whose kept elements the set's index gives
// (evaluator/filtered_sums.hpp) and whose columns are noted by the
// positions of the set's elements (bulk::TupleColumns): what the
// accumulation of the sum gives, each kept element's column entered once
// as 0.0 + 1 * 1.0 and the constant 0.0, read by position without a column
// name being made or looked up.  False, having done nothing the general
// road would not do first, for anything else.
struct ColumnSum {
    struct Term {
        Py_ssize_t column;
        double coef;
        int source;  // the note it comes from (in `sources`)
    };
    std::vector<Term> terms;
    std::vector<std::pair<py::object, long long>> sources;  // each note's names and first column
    double value = 0.0;
};

// One such sum: its terms (each column entered once, as 0.0 + 1 * 1.0) and
// the constant its accumulation leaves (0.0).
bool positioned_one(const Call &c, py::handle evaluator, py::handle node, ev::MethodMemo &methods, ColumnSum &out) {
    py::object t = exact_node_type(node);
    if (!t || !is(t, RT_STR("sum")) || !methods.unreplaced_on(c.self, RT_STR("_accumulate_sum_expr"))) return false;
    py::object iterators = dict_find(node, RT_STR("iterators")), term = dict_find(node, RT_STR("expression"));
    if (!iterators || !term) return false;
    // The term: x[t], read as the evaluator reads an element of a
    // declaration over a set of tuples.
    py::object name, loop;
    if (!ev::element_of_loop(term, name, loop) || !ev::tuple_element_reading_built(evaluator, c.self, methods) ||
        !methods.tuple_indexed_decl(c.self, name))
        return false;
    py::object registry = rt::attr(c.self, RT_STR("var_indices"));
    bulk::TupleColumns columns;
    if (!PyDict_CheckExact(registry.ptr()) || !bulk::tuple_columns(c.self, registry, name, columns)) return false;
    // The kept elements, as the sum's walk takes them from the index.
    py::object outer = PyDict_GET_SIZE(c.env.ptr()) ? c.env : py::object(py::dict());
    ev::KeptPositions run;
    if (!ev::kept_positions(c.args, c.self, evaluator, node, iterators, outer, run)) return false;
    if (PyUnicode_Compare(loop.ptr(), run.iterator.ptr()) != 0 || !ev::names_follow_elements(run, name, columns.names))
        return false;
    // (Finding the kept elements may have run the set helper's code.)  The
    // generator still reads this registry, which maps each noted name to
    // its position.
    if (rt::attr(c.self, RT_STR("var_indices")).ptr() != registry.ptr() ||
        !bulk::tuple_columns(c.self, registry, name, columns))
        return false;
    const Py_ssize_t n = run.size();
    // The walk's bound on combinations, with the kept elements as its domain
    // (a range of their number: only the count and the set's name are read).
    py::object count = steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyRange_Type), "n", n));
    resolution::NestedWalk budget(c.args, c.self);
    budget.enter(0, {run.iterator, count, run.set_name});
    const int64_t *at = run.at();
    const int source = static_cast<int>(out.sources.size());
    out.sources.emplace_back(columns.names, columns.base);
    out.terms.reserve(out.terms.size() + static_cast<size_t>(n));
    double cell = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        out.terms.push_back({static_cast<Py_ssize_t>(columns.base + at[i]), 0.0 + 1.0 * 1.0, source});
        cell = cell + 1.0 * 0.0;
    }
    out.value = cell;
    return true;
}

// A side that is such a sum, or two such sums added or subtracted (as
// `_accumulate_binop_with_sum` enters them: the left one's entries with
// factor 1, then the right one's with the operator's, each added to what a
// column holds; the constants likewise).
bool positioned_sum(const Call &c, py::handle evaluator, py::handle node, ev::MethodMemo &methods, ColumnSum &out) {
    py::object t = exact_node_type(node);
    if (!t) return false;
    if (is(t, RT_STR("sum"))) {
        if (!positioned_one(c, evaluator, node, methods, out)) return false;
        ++bulk::plan_counts().sums;
        return true;
    }
    py::object op = is(t, RT_STR("binop")) ? dict_find(node, RT_STR("op")) : py::object();
    if (!op || !PyUnicode_CheckExact(op.ptr()) || !is_one_of(op, {"+", "-"}) ||
        !methods.unreplaced_on(c.self, RT_STR("_accumulate_binop_with_sum")))
        return false;
    py::object l = dict_find(node, RT_STR("left")), r = dict_find(node, RT_STR("right"));
    ColumnSum left, right;
    if (!l || !r || !positioned_one(c, evaluator, l, methods, left) || !positioned_one(c, evaluator, r, methods, right))
        return false;
    const double f = is(op, RT_STR("+")) ? 1.0 : -1.0;
    out.sources = {left.sources[0], right.sources[0]};
    out.terms.reserve(left.terms.size() + right.terms.size());
    std::unordered_map<Py_ssize_t, size_t> at;
    at.reserve(left.terms.size());
    for (const auto &lt : left.terms) {
        at.emplace(lt.column, out.terms.size());
        out.terms.push_back({lt.column, 0.0 + 1.0 * lt.coef, 0});
    }
    for (const auto &rt_ : right.terms) {
        auto hit = at.find(rt_.column);
        if (hit != at.end()) {
            auto &had = out.terms[hit->second];
            had.coef = had.coef + f * rt_.coef;
        } else {
            out.terms.push_back({rt_.column, 0.0 + f * rt_.coef, 1});
        }
    }
    double cell = 0.0;
    cell = cell + (1.0 * 1.0) * left.value;
    cell = cell + (1.0 * f) * right.value;
    out.value = cell;
    bulk::plan_counts().sums += 2;
    return true;
}

// The column of a term read natively: its own, or its name's in the
// registry (a name the reading found there, looked up when entered).
Py_ssize_t column_of(py::handle registry, py::handle name, Py_ssize_t column) {
    if (column >= 0) return column;
    py::object at = item(registry, name);
    column = PyNumber_AsSsize_t(at.ptr(), PyExc_IndexError);
    if (column == -1 && PyErr_Occurred()) throw py::error_already_set();
    return column;
}

// A side read natively: a positioned sum, or the accumulation's reading.
struct Side {
    ColumnSum columns;
    Sum named;
    bool positioned = false;
    double value() const { return positioned ? columns.value : named.value; }
};

bool read_side(const Call &c, py::handle evaluator, Accumulator &acc, py::handle node, Side &out) {
    out.positioned = positioned_sum(c, evaluator, node, c.shared.methods, out.columns);
    return out.positioned || acc.side(node, out.named);
}

}  // namespace

FastSides linear_sides_fast(const Call &c, RowTerms &terms, py::object &rhs, LeftSide &left) {
    if (c.log.on() || !PyDict_CheckExact(c.env.ptr())) return FastSides::None;
    ev::MethodMemo &methods = c.shared.methods;
    if (!methods.unreplaced_on(c.self, RT_STR("_accumulate_sum_to_dict")) ||
        !methods.unreplaced_on(c.self, RT_STR("_eval_expr")))
        return FastSides::None;
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(c.self.ptr(), RT_STR("_expr_evaluator").ptr(), &raw) < 0) throw py::error_already_set();
    if (!raw) return FastSides::None;
    py::object evaluator = py::reinterpret_steal<py::object>(raw);
    // The registry the columns are read from (watched before anything is
    // read, for a left side entered later).
    py::object registry = rt::attr(c.self, RT_STR("var_indices"));
    unsigned long long stamp = 0;
    const bool watched = PyDict_CheckExact(registry.ptr()) && watchers::change_watch(registry, stamp);
    Accumulator acc(c.self, evaluator, c.env, methods);
    Side lhs, rhs_form;
    if (!read_side(c, evaluator, acc, c.left, lhs)) return FastSides::None;
    // (Reading the right side runs no code that could change what the
    // left one read.)
    if (!read_side(c, evaluator, acc, c.right, rhs_form)) {
        left.terms.clear();
        if (lhs.positioned) {
            for (const auto &t : lhs.columns.terms) left.terms.push_back({t.column, t.coef, py::object(), t.source});
            left.sources = lhs.columns.sources;
        } else {
            for (const auto &t : lhs.named.coefs) left.terms.push_back({t.column, t.coef, t.name, -1});
        }
        left.constant = lhs.value();
        left.registry = registry;
        left.stamp = stamp;
        left.watched = watched;
        return FastSides::Left;
    }
    auto enter = [&](const Side &f, double sign) {
        if (f.positioned) {
            for (const auto &t : f.columns.terms) terms.add(t.column, sign * t.coef);
            return;
        }
        for (const auto &t : f.named.coefs) terms.add(column_of(registry, t.name, t.column), sign * t.coef);
    };
    enter(lhs, 1.0);
    enter(rhs_form, -1.0);
    rhs = ev::float_of(rhs_form.value() - lhs.value());
    return FastSides::Both;
}

void LeftSide::enter_read(const Call &c, RowTerms &terms) const {
    py::object now = rt::attr(c.self, RT_STR("var_indices"));
    for (const auto &t : this->terms) terms.add(column_of(now, t.name, t.column), 1.0 * t.coef);
}

bool LeftSide::current(const Call &c) const {
    return watched && rt::attr(c.self, RT_STR("var_indices")).ptr() == registry.ptr() &&
           watchers::change_current(stamp);
}

py::object LeftSide::name_of(const Term &t) const {
    if (t.name) return t.name;
    const auto &[names, base] = sources[static_cast<size_t>(t.source)];
    return obj(PyTuple_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(t.column - base)));
}

}  // namespace sparseforge::handler
