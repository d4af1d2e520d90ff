// What the handler's big-M cases share (see bigm_rows.hpp).
#include "bigm_rows.hpp"
#include "../bigm/bigm.hpp"
#include "../column_names.hpp"
#include "../evaluator/common.hpp"

#include <cmath>

namespace sparseforge::handler::bigm_rows {

using namespace pyops;

// Each side is evaluated to its own pair and the two are subtracted name by name, then constant
// from constant: 2x + 3 against 5 gives {x: 2} and -2.
Linear difference(const Call &c, py::handle left, py::handle right, py::handle env) {
    auto eval_expr = method(c.self, RT_STR("_eval_expr"));
    py::object lcoefs, lval, rcoefs, rval;
    unpack2(eval_expr(left, env), lcoefs, lval);
    // Only a dict is a node that can be evaluated; a plain value gets no coefficients, so the left
    // side's names pass through unchanged.
    if (PyDict_Check(right.ptr())) {
        unpack2(eval_expr(right, env), rcoefs, rval);
    } else {
        rcoefs = py::dict();
        rval = is_number(right) ? obj(right) : evaluator::float_of(0.0);
    }
    Linear d;
    d.coefs = bigm::difference_coefs(lcoefs, rcoefs);
    d.constant = bigm::number_of(lval) - bigm::number_of(rval);
    return d;
}

double big_m(const Call &c, py::handle node, py::handle env, const Linear &d) {
    // Both methods must be unreplaced: an override of either could lead to another number than the
    // one computed from `d`.
    if (evaluator::unreplaced(c.self, RT_STR("_big_m_for_comparison")) &&
        evaluator::unreplaced(c.self, RT_STR("_eval_expr"))) {
        try {
            const double m = bigm::big_m_of(c.args, c.self, d.coefs, d.constant);
            // An infinite or nan result cannot be a row coefficient, so it falls through to the
            // default, as an ordinary error does.
            if (std::isfinite(m)) return m;
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
        }
        return bigm::big_m_default(c.args);
    }
    return bigm::number_of(rt::attr(c.self, RT_STR("_big_m_for_comparison"))(node, py::arg("env") = env));
}

double separation(const Call &c, const Linear &d, double m) {
    return bigm::separation(c.args, c.self, d.coefs, d.constant, m);
}

// Starts both ends at the constant and moves each by the term's extreme. For 2x - 3y + 1 with x in
// [0, 4] and y in [1, 2], the low end is 1 + 0 - 6 = -5 and the high end 1 + 8 - 3 = 6.
Bounds interval(const Linear &d, const std::function<Bounds(py::handle)> &bounds_of) {
    std::optional<double> lo = d.constant, hi = d.constant;
    evaluator::for_each_item(d.coefs, [&](py::handle name, py::handle coef_obj) {
        if (!lo && !hi) return;
        const double a = bigm::number_of(coef_obj);
        // Skipped before the bounds are asked for: a zero term over an unbounded column must not
        // cost the interval a side.
        if (a == 0.0) return;
        auto [lb, ub] = bounds_of(name);
        // A negative coefficient swaps the ends, so the column's upper bound gives the term's
        // lowest value.
        const std::optional<double> &low_end = a > 0 ? lb : ub, &high_end = a > 0 ? ub : lb;
        if (lo) lo = low_end ? std::optional<double>(*lo + a * *low_end) : std::nullopt;
        if (hi) hi = high_end ? std::optional<double>(*hi + a * *high_end) : std::nullopt;
    });
    // Finite terms can still overflow in the sum; such an end counts as missing.
    if (lo && !std::isfinite(*lo)) lo.reset();
    if (hi && !std::isfinite(*hi)) hi.reset();
    return {lo, hi};
}

Bounds inferred_bounds(const Call &c, py::handle name) {
    py::object lb, ub;
    unpack2(method(c.self, RT_STR("_infer_var_bounds"))(name), lb, ub);
    return {bigm::bound_of(lb), bigm::bound_of(ub)};
}

Bounds inferred_or_assumed(const Call &c, py::handle name) {
    auto [lo, hi] = inferred_bounds(c, name);
    const bigm::Interval iv = bigm::filled(c.args, c.self, name, {lo, hi});
    return {iv.lo, iv.hi};
}

namespace {

// The registry's (integrality, lower, upper) of a column; nothing when the
// registry cannot answer.
struct Kind {
    bool integer = false;
    std::optional<double> lower, upper;
};

std::optional<Kind> kind_of(const Call &c, Py_ssize_t column) {
    // -1 is what `column` gives for an unknown name, and a Python sequence would read it as its
    // last element.
    if (column < 0) return std::nullopt;
    try {
        Kind k;
        py::object flag = item(rt::attr(c.self, RT_STR("integrality")), column);
        k.integer = is_number(flag) && bigm::number_of(flag) == 1.0;
        py::object lo, hi;
        unpack2(item(rt::attr(c.self, RT_STR("bounds")), column), lo, hi);
        k.lower = bigm::bound_of(lo);
        k.upper = bigm::bound_of(hi);
        return k;
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return std::nullopt;
    }
}

}  // namespace

// A column fixed at 0 or 1 passes too, while a missing bound on either side fails.
bool is_binary(const Call &c, Py_ssize_t column) {
    auto k = kind_of(c, column);
    return k && k->integer && k->lower && k->upper && *k->lower >= 0.0 && *k->upper <= 1.0;
}

bool is_nonnegative_integer(const Call &c, Py_ssize_t column) {
    auto k = kind_of(c, column);
    return k && k->integer && k->lower && *k->lower >= 0.0;
}

void add_terms(const Call &c, RowTerms &row, py::handle coefs, double sign,
               const std::function<void(py::handle name)> &missing) {
    // Collected first and added after the loop, so a throw from `missing` leaves `row` untouched.
    std::vector<std::pair<Py_ssize_t, double>> found;
    evaluator::for_each_item(coefs, [&](py::handle name, py::handle coef) {
        const Py_ssize_t col = column(c, name);
        // `missing` has to throw: if it returned, the column -1 would be collected with the
        // others.
        if (col < 0) missing(name);
        found.emplace_back(col, sign * bigm::number_of(coef));
    });
    for (const auto &[col, v] : found) row.add(col, v);
}

void not_indexed(const Call &c, py::handle name) {
    raise_semantic_global(c.args, concat({RT_STR("Variable '"), text(name), RT_STR("' not indexed")}));
}

void not_found(const Call &c, py::handle name) {
    raise(method(c.self, RT_STR("_not_found_error"))(RT_STR("variable"), name));
}

Py_ssize_t register_binary(const Call &c, py::handle name) {
    py::handle self = c.self;
    column_names::add_binary_column(self, name);
    const Py_ssize_t col = column(c, name);
    // The index is looked up again by name after the append, and a failed lookup becomes a
    // KeyError, so callers never receive -1.
    if (col < 0) {
        PyErr_Format(PyExc_KeyError, "%R is not a column", name.ptr());
        throw py::error_already_set();
    }
    return col;
}

py::object aux_binary(const Call &c, py::handle base) {
    return method(c.self, RT_STR("_ensure_aux_binary"))(base);
}

}  // namespace sparseforge::handler::bigm_rows
