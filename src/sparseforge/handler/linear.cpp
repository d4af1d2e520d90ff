// General linear constraints: left op right becomes one row of left - right
// against the difference of the constants, in the equality system for
// "==" and in the less-or-equal system for "<=", ">=" (negated) and the
// strict "<" and ">".
//
// A strict comparison over integer columns whose coefficients are fractions
// with a small common denominator k is met exactly: k * l takes only whole
// values, so l < r is l <= (ceil(k r) - 1) / k and l > r is
// l >= (floor(k r) + 1) / k (k = 1 for whole coefficients: x < 5 is
// x <= 4, x > 2.5 is x >= 3).  Any other strict comparison keeps the margin
// BOOL_EPS: l < r is l <= r - BOOL_EPS.  (A margin alone would not do on
// integer columns: the solver accepts a row violated by its feasibility
// tolerance, which is of the same size, so 1.5 x < 0 would admit x = 0.)
// A coefficient keyed by a name that is no column is the
// not-found error of a variable (dropping it would solve another model), and
// a side that is a logical expression, which a linear row cannot hold, is
// refused.
#include "call.hpp"
#include "predicates.hpp"
#include "linear_sides.hpp"
#include "../evaluator/common.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

// Whether a logical tree has a constraint-shaped leaf (v == 1 and the
// like): the evaluator gives such a leaf the value 0 whatever its
// variables, so the tree's value is no condition on data alone.
bool has_constraint_leaf(py::handle node) {
    rt::RecursionGuard guard(" while reading a logical side");
    py::object n = pr::unwrap_paren(node);
    if (pr::has_type(n, {"constraint"})) return true;
    const bool comparison = pr::has_type(n, {"binop"}) &&
                            is_one_of(get(n, RT_STR("op")), {"<=", ">=", "==", "!=", "<", ">"});
    if (comparison || pr::has_type(n, {"and", "or", "implies"}))
        return has_constraint_leaf(get(n, RT_STR("left"))) || has_constraint_leaf(get(n, RT_STR("right")));
    if (pr::has_type(n, {"not"})) return has_constraint_leaf(get(n, RT_STR("value")));
    return false;
}

// A side that denotes a truth value (a comparison, a logical tree, a
// constraint-shaped node) is accepted only where it evaluates to a constant
// 0/1 (a condition on data alone): its linear form would otherwise lose it.
void refuse_logical_side(const Call &c, py::handle side) {
    py::object node = pr::unwrap_paren(side);
    py::object what;
    if (pr::has_type(node, {"constraint", "and", "or", "not", "implies"})) {
        what = pr::type_of(node);
    } else if (pr::has_type(node, {"binop"}) &&
               is_one_of(get(node, RT_STR("op")), {"<=", ">=", "==", "!=", "<", ">"})) {
        what = concat({RT_STR("comparison "), text(get(node, RT_STR("op")))});
    } else {
        return;
    }
    if (!has_constraint_leaf(node)) {
        py::object coefs, value;
        unpack2(method(c.self, RT_STR("_eval_expr"))(side, c.env), coefs, value);
        if (!evaluator::has_coefs(coefs) && is_number(value)) return;
    }
    raise(method(c.self, RT_STR("_unsupported_type_error"))(RT_STR("linear constraint side"), what));
}

// The row's terms from a coefficient map, added (`sign` 1) or subtracted
// (-1); every key must be a column (an int key is a column position).
void enter_side(const Call &c, py::handle coefs, double sign, const char *label, RowTerms &terms) {
    py::object indices = rt::attr(c.self, RT_STR("var_indices"));
    evaluator::for_each_item(coefs, [&](py::handle vname, py::handle coef) {
        py::object idx;
        if (PyLong_Check(vname.ptr()))
            idx = obj(vname);
        else if (contains(indices, vname))
            idx = item(indices, vname);
        c.log({RT_STR("[SciPyCSCCodeGenerator] "), py::str(label), RT_STR(" vname: "), vname, RT_STR(", coef: "), coef,
               RT_STR(", idx: "), idx ? idx : py::object(py::none())});
        if (!idx) raise(method(c.self, RT_STR("_not_found_error"))(RT_STR("variable"), vname));
        const Py_ssize_t column = PyNumber_AsSsize_t(idx.ptr(), PyExc_IndexError);
        if (column == -1 && PyErr_Occurred()) throw py::error_already_set();
        const double v = PyFloat_AsDouble(coef.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        terms.add(column, sign * v);
    });
}

// The dense row's text for the debug line (only built when it is written).
py::str dense_row_text(const Call &c, const RowTerms &terms) {
    const Py_ssize_t n = c.build.columns();
    std::vector<double> row(static_cast<size_t>(n), 0.0);
    for (const auto &t : terms.terms())
        if (t.column >= 0 && t.column < n) row[static_cast<size_t>(t.column)] += t.value;
    std::string s = "[";
    for (size_t i = 0; i < row.size(); ++i) {
        if (i) s += ", ";
        s += rt::float_text(row[i]);
    }
    s += "]";
    return py::str(s);
}

// The denominator q (1 <= q <= kMaxDenominator) of the fraction p / q that
// equals v up to rounding, or 0 when there is none: the convergents of v's
// continued fraction are tried in turn.
constexpr long long kMaxDenominator = 10'000;
constexpr long long kMaxCommonDenominator = 1'000'000;
constexpr double kFractionTolerance = 1e-9;  // relative

bool near_whole(double v) {
    return std::fabs(v - std::nearbyint(v)) <= kFractionTolerance * std::max(1.0, std::fabs(v));
}

long long small_denominator(double v) {
    if (!std::isfinite(v)) return 0;
    double x = std::fabs(v);
    if (std::floor(x) == x) return 1;
    long long h0 = 0, h1 = 1, k0 = 1, k1 = 0;  // the two latest convergents h/k
    double r = x;
    for (int step = 0; step < 64; ++step) {
        const double a = std::floor(r);
        if (a > 1e12) return 0;
        const auto ai = static_cast<long long>(a);
        const long long h2 = ai * h1 + h0, k2 = ai * k1 + k0;
        if (k2 > kMaxDenominator) return 0;
        h0 = h1, h1 = h2, k0 = k1, k1 = k2;
        if (std::fabs(x * static_cast<double>(k1) - static_cast<double>(h1)) <=
            kFractionTolerance * std::max(1.0, x * static_cast<double>(k1)))
            return k1;
        if (r == a) return 0;
        r = 1.0 / (r - a);
    }
    return 0;
}

// The common denominator k of the row's coefficients when every column in it
// is integer and k is small (then k times the row is whole at every point),
// else 0.
long long lattice_denominator(const Call &c, const RowTerms &terms) {
    py::object integrality = rt::attr(c.self, RT_STR("integrality"));
    long long k = 1;
    for (const auto &[column, v] : terms.entries()) {
        if (!truthy(item(integrality, column))) return 0;
        const long long q = small_denominator(v);
        if (q == 0) return 0;
        k = std::lcm(k, q);
        if (k > kMaxCommonDenominator) return 0;
    }
    return k;
}

// The right-hand side of the "<=" row that stands for `row < rhs`
// (`less`), or of the ">=" row for `row > rhs` (before that row is negated).
py::object strict_bound(const Call &c, const RowTerms &terms, py::handle rhs, bool less) {
    if (is_number(rhs)) {
        const double r = PyFloat_AsDouble(rhs.ptr());
        if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        const long long k = std::isfinite(r) ? lattice_denominator(c, terms) : 0;
        if (k > 0) {
            const double kd = static_cast<double>(k), kr = kd * r;
            double n;
            if (near_whole(kr))
                n = std::nearbyint(kr) + (less ? -1.0 : 1.0);
            else
                n = less ? std::floor(kr) : std::ceil(kr);
            return py::float_(n / kd);
        }
    }
    py::object eps = c.args.global("BOOL_EPS");
    return steal(less ? PyNumber_Subtract(rhs.ptr(), eps.ptr()) : PyNumber_Add(rhs.ptr(), eps.ptr()));
}

// The row with every coefficient negated (a ">=" row stored as "<=").
RowTerms negated(const RowTerms &terms) {
    RowTerms out;
    for (const auto &t : terms.terms()) out.add(t.column, -t.value);
    return out;
}

}  // namespace

void general_linear(Call &c) {
    refuse_logical_side(c, c.left);
    refuse_logical_side(c, c.right);

    RowTerms terms;
    py::object rhs_value;
    if (!linear_sides_fast(c, terms, rhs_value)) {
        py::object accumulate = rt::attr(c.self, RT_STR("_accumulate_sum_to_dict"));
        py::object lhs_dict, lhs_const, rhs_dict, rhs_const;
        unpack2(accumulate(c.left, c.env, py::arg("sign") = 1), lhs_dict, lhs_const);
        unpack2(accumulate(c.right, c.env, py::arg("sign") = 1), rhs_dict, rhs_const);
        c.log({RT_STR("[SciPyCSCCodeGenerator] lhs_dict: "), lhs_dict, RT_STR(", lhs_const: "), lhs_const});
        c.log({RT_STR("[SciPyCSCCodeGenerator] rhs_dict: "), rhs_dict, RT_STR(", rhs_const: "), rhs_const});
        enter_side(c, lhs_dict, 1.0, "LHS", terms);
        enter_side(c, rhs_dict, -1.0, "RHS", terms);
        rhs_value = steal(PyNumber_Subtract(rhs_const.ptr(), lhs_const.ptr()));
        if (c.log.on())
            c.log({RT_STR("[SciPyCSCCodeGenerator] Final constraint row: "), dense_row_text(c, terms),
                   RT_STR(", rhs_value: "), rhs_value});
    }

    py::object op = item(c.constr, RT_STR("op"));
    if (is(op, RT_STR("=="))) {
        c.build.commit(System::Eq, terms, rhs_value);
    } else if (is(op, RT_STR("<="))) {
        c.build.commit(System::Ub, terms, rhs_value);
    } else if (is(op, RT_STR(">="))) {
        c.build.commit(System::Ub, negated(terms), steal(PyNumber_Negative(rhs_value.ptr())));
    } else if (is(op, RT_STR("<"))) {
        c.build.commit(System::Ub, terms, strict_bound(c, terms, rhs_value, true));
    } else if (is(op, RT_STR(">"))) {
        py::object bound = strict_bound(c, terms, rhs_value, false);
        c.build.commit(System::Ub, negated(terms), steal(PyNumber_Negative(bound.ptr())));
    } else {
        // An operator no linear row expresses: refused, never dropped.
        raise(method(c.self, RT_STR("_unsupported_operator_error"))(RT_STR("constraint"), op));
    }
}

}  // namespace sparseforge::handler
