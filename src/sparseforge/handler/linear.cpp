// General linear constraints: left op right becomes one row of left - right
// against the difference of the constants, in the equality system for
// "==" and in the less-or-equal system for "<=", ">=" (negated) and the
// strict "<" and ">".
//
// A strict comparison over integer columns whose coefficients are fractions
// with a small common denominator k is met exactly: k * l takes only whole
// values, so l < r is l <= (ceil(k r) - 1) / k and l > r is
// l >= (floor(k r) + 1) / k (k = 1 for whole coefficients: x < 5 is
// x <= 4, x > 2.5 is x >= 3).  Any other strict comparison keeps a margin
// that the solver's feasibility tolerance cannot bridge (bigm::safe_margin
// over the row's largest coefficient a: 10 * BOOL_EPS * (1 + a)):
// l < r is l <= r - margin.  (BOOL_EPS alone would not do: the solver
// accepts a row violated by its tolerance, which is of the same size, so
// 1.5 x < 0 would admit x = 0, and a strict row at a column's bound leaves
// it a solve error.)
// A coefficient keyed by a name that is no column is the
// not-found error of a variable (dropping it would solve another model), and
// a side that is a logical expression, which a linear row cannot hold, is
// refused.
#include "call.hpp"
#include "predicates.hpp"
#include "linear_sides.hpp"
#include "../bigm/bigm.hpp"
#include "../evaluator/common.hpp"

#include <algorithm>
#include <cmath>

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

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
    {
        // (A constraint node is the comparison it writes: one on data alone
        // is a number here too.)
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

// The row with every coefficient negated (a ">=" row stored as "<=").
RowTerms negated(const RowTerms &terms) {
    RowTerms out;
    for (const auto &t : terms.terms()) out.add(t.column, -t.value);
    return out;
}

}  // namespace

py::object strict_bound(const Call &c, const RowTerms &terms, py::handle rhs, bool less) {
    const std::vector<std::pair<Py_ssize_t, double>> entries = terms.entries();
    if (is_number(rhs)) {
        const double r = PyFloat_AsDouble(rhs.ptr());
        if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        const long long k =
            std::isfinite(r) ? bigm::lattice_denominator(rt::attr(c.self, RT_STR("integrality")), entries) : 0;
        if (k > 0) {
            const double kd = static_cast<double>(k), kr = kd * r;
            double n;
            if (bigm::near_whole(kr))
                n = std::nearbyint(kr) + (less ? -1.0 : 1.0);
            else
                n = less ? std::floor(kr) : std::ceil(kr);
            return py::float_(n / kd);
        }
    }
    double scale = 0.0;
    for (const auto &[column, v] : entries) scale = std::max(scale, std::fabs(v));
    py::object margin = py::float_(bigm::safe_margin(c.args, scale));
    return steal(less ? PyNumber_Subtract(rhs.ptr(), margin.ptr()) : PyNumber_Add(rhs.ptr(), margin.ptr()));
}

void general_linear(Call &c) {
    refuse_logical_side(c, c.left);
    refuse_logical_side(c, c.right);

    RowTerms terms;
    py::object rhs_value;
    LeftSide left;
    const FastSides fast = linear_sides_fast(c, terms, rhs_value, left);
    if (fast == FastSides::Left) {
        // The left side read natively; the right one as the general road
        // reads it, then both entered as it enters them.
        py::object rhs_dict, rhs_const;
        unpack2(rt::attr(c.self, RT_STR("_accumulate_sum_to_dict"))(c.right, c.env, py::arg("sign") = 1), rhs_dict,
                rhs_const);
        if (left.current(c)) {
            left.enter_read(c, terms);
        } else {
            // The registry changed meanwhile: the columns by name, now.
            // (The native reading keeps one entry per name, as the map of
            // the general road does.)
            py::dict lhs_dict;
            for (const auto &t : left.terms) set_item(lhs_dict, left.name_of(t), evaluator::float_of(t.coef));
            enter_side(c, lhs_dict, 1.0, "LHS", terms);
        }
        enter_side(c, rhs_dict, -1.0, "RHS", terms);
        rhs_value = steal(PyNumber_Subtract(rhs_const.ptr(), evaluator::float_of(left.constant).ptr()));
    } else if (fast == FastSides::None) {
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
