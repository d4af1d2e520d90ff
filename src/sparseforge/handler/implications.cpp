// Implication constraints (type "implication_constraint": antecedent =>
// consequent), tried in this order, the first that applies ending the call:
//   1. a conjunctive antecedent (c1 and ... and cn) == true: the conjunction
//      is reified into one column a (its conjuncts are not posted: they are
//      conditions, not constraints of the model) and the consequent is
//      enforced where a = 1;
//   2. zero antecedent, v == 0 => x <= c and v == 0 => x == 0 with v a
//      non-negative integer column: x - M v <= c with M = max(ub - c, 1)
//      over x's upper bound, and for x == 0 also -x - M' v <= 0 with
//      M' = -lb when x may be negative (an assumed bound, which the
//      program states, where the model gives none);
//   3. fixed charge, x > 0 => y == 1 with y binary: x - M y <= 0, M the
//      upper bound of x (its registry bound narrowed by the bounds
//      collected under its own name); where there is none, an assumed one
//      (the model's "demand" series from x's last index on, else 1000),
//      which the program states; 0 > x (x below zero) mirrors it:
//      -x - M y <= 0 with M = -lb.  (x >= 0 holds at x = 0, where these
//      rows would leave y free: it takes the linear forms);
//   4. v == 1 => x == 1 / x >= 1 and v == 1 => x == 0 / x <= 0 with v and
//      x binary: v - x <= 0 and v + x <= 1;
//   5. every other pair of comparisons: the linear forms with an
//      implication flag (implication_flags.cpp).
// A form whose rows would not mean the implication (a v that is not a
// non-negative integer, a y or x that is not binary, a name that is no
// column) leaves the constraint to the later forms, whose own errors then
// say what is wrong.
#include "implications.hpp"
#include "predicates.hpp"
#include "../bigm/bigm.hpp"
#include "../reification/columns.hpp"

#include <cmath>
#include <optional>

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;
namespace br = bigm_rows;

namespace implications {

py::object column_name(const Call &c, py::handle var) { return reification::var_column(c.build, var, c.env); }

namespace {

// A number node whose value equals `value` (numerically; a text does not).
bool number_equal(py::handle node, long value) {
    if (!pr::is_num(node)) return false;
    py::object v = get(node, RT_STR("value"));
    return !v.is_none() && !PyUnicode_Check(v.ptr()) && rt::eq(v, py::int_(value));
}

// The column of a name, or a KeyError naming it.
Py_ssize_t column_or_key_error(const Call &c, py::handle name) {
    const Py_ssize_t col = br::column(c, name);
    if (col < 0) {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        throw py::error_already_set();
    }
    return col;
}

bool is_true(py::handle x) {
    return pr::is_bool_literal(x) && get(x, RT_STR("value")).ptr() == Py_True;
}

// `(comparison) == true` (either order, one level of parentheses): the
// comparison as a constraint node; anything else unchanged.
py::object unwrap_bool_eq_true(py::handle node) {
    if (!pr::has_type(node, {"constraint"}) || !is(get(node, RT_STR("op")), RT_STR("=="))) return obj(node);
    py::object l = get(node, RT_STR("left")), r = get(node, RT_STR("right"));
    py::object side = is_true(l) ? r : is_true(r) ? l : py::object();
    if (!side || !pr::has_type(side, {"parenthesized_expression", "binop"})) return obj(node);
    py::object inner = pr::has_type(side, {"parenthesized_expression"}) ? get(side, RT_STR("expression")) : side;
    if (!pr::has_type(inner, {"binop"})) return obj(node);
    py::dict out;
    out[RT_STR("type")] = RT_STR("constraint");
    out[RT_STR("op")] = get(inner, RT_STR("op"));
    out[RT_STR("left")] = get(inner, RT_STR("left"));
    out[RT_STR("right")] = get(inner, RT_STR("right"));
    return out;
}

// The conjunction of an antecedent (and-tree) == true, either order,
// parentheses removed; a null object for any other antecedent.
py::object conjunction_of(py::handle ant) {
    if (!pr::has_type(ant, {"constraint"}) || !is(get(ant, RT_STR("op")), RT_STR("=="))) return py::object();
    py::object l = pr::unwrap_paren(get(ant, RT_STR("left"))), r = pr::unwrap_paren(get(ant, RT_STR("right")));
    if (pr::has_type(r, {"and"}) && is_true(l)) std::swap(l, r);
    if (pr::has_type(l, {"and"}) && is_true(r)) return l;
    return py::object();
}

// ---- zero antecedent

// v == 0 => x <= c (Z1) or v == 0 => x == 0 (Z2).
bool zero_antecedent(Call &c, py::handle v_node, py::handle cons) {
    py::object op = get(cons, RT_STR("op")), lc = get(cons, RT_STR("left")), rc = get(cons, RT_STR("right"));
    const bool shape = pr::is_var(lc) && pr::is_num(rc);
    const bool z1 = shape && is(op, RT_STR("<="));
    auto bound_of = [&] {
        return bigm::number_of(steal(PyNumber_Float(get(rc, RT_STR("value"), py::float_(0.0)).ptr())));
    };
    const bool z2 = !z1 && shape && is(op, RT_STR("==")) && std::fabs(bound_of()) < 1e-12;
    if (!z1 && !z2) return false;

    py::object v_name = column_name(c, v_node), x_name = column_name(c, lc);
    const double bound = z1 ? bound_of() : 0.0;
    const Py_ssize_t v_col = br::column(c, v_name), x_col = br::column(c, x_name);
    // x - M v <= c relaxes x only for v >= 1: a negative or fractional v
    // would cut x while the antecedent is false.
    if (v_col < 0 || x_col < 0 || !br::is_nonnegative_integer(c, v_col)) return false;

    br::Bounds b;
    try {
        b = br::inferred_bounds(c, x_name);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    // v >= 1 must leave x its whole range up to ub (assumed, and then
    // stated, where the model gives none).
    const double ub = b.second ? *b.second : bigm::assumed_upper(c.args, c.self, x_name, b.first);
    const double m = std::max(ub - bound, 1.0);
    RowTerms row;
    row.add(x_col, 1.0);
    row.add(v_col, -m);
    c.build.commit(System::Ub, row, bound);
    if (z2 && (!b.first || *b.first < 0.0)) {
        // x == 0 also bounds x from below.
        RowTerms mirror;
        mirror.add(x_col, -1.0);
        mirror.add(v_col, b.first ? *b.first : bigm::assumed_lower(c.args, c.self, x_name, b.second));
        c.build.commit(System::Ub, mirror, 0.0);
    }
    return true;
}

// ---- fixed charge

struct Positive {
    py::object var;
    bool mirrored;  // 0 > x / 0 >= x: x below zero
};

// A number node whose value is within 1e-12 of zero (a value that has no
// magnitude is a TypeError).
bool is_zero(py::handle n) {
    if (!pr::is_num(n)) return false;
    py::object magnitude = steal(PyNumber_Absolute(get(n, RT_STR("value")).ptr()));
    return compare(magnitude, py::float_(1e-12), Py_LT);
}

// `_is_single_var_gt_zero`: x > 0, or mirrored 0 > x.  (x >= 0 holds at
// x = 0, where the row x - M y <= 0 would leave y free: it takes the
// linear forms.)
std::optional<Positive> single_var_positive(py::handle n) {
    if (!pr::has_type(n, {"constraint"}) || !is(get(n, RT_STR("op")), RT_STR(">"))) return std::nullopt;
    py::object l = get(n, RT_STR("left")), r = get(n, RT_STR("right"));
    if (pr::is_var(l) && is_zero(r)) return Positive{l, false};
    if (pr::is_var(r) && is_zero(l)) return Positive{r, true};
    return std::nullopt;
}

// `_is_var_eq_one`: y == 1 or 1 == y, the variable node.
py::object var_eq_one(py::handle n) {
    if (!pr::has_type(n, {"constraint"}) || !is(get(n, RT_STR("op")), RT_STR("=="))) return py::object();
    py::object l = get(n, RT_STR("left")), r = get(n, RT_STR("right"));
    if (pr::is_var(l) && number_equal(r, 1)) return l;
    if (pr::is_var(r) && number_equal(l, 1)) return r;
    return py::object();
}

// The model's "demand" series summed from the position that x's last index
// names (1-based) to its end; nothing when any of it does not apply.
std::optional<double> demand_bound(const Call &c, py::handle x) {
    try {
        py::object data = rt::attr(c.self, RT_STR("data_dict"));
        if (!contains(data, RT_STR("demand"))) return std::nullopt;
        py::object series = item(data, RT_STR("demand"));
        if (!PyList_Check(series.ptr()) || !pr::has_type(x, {"indexed_name"})) return std::nullopt;
        py::object dims = get(x, RT_STR("dimensions"));
        if (!truthy(dims)) return std::nullopt;
        py::object at = item(method(c.self, RT_STR("_eval_index_expr"))(item(dims, -1), c.env), 1);
        if (!PyLong_Check(at.ptr())) return std::nullopt;
        const long long t = PyLong_AsLongLong(at.ptr());
        if (t == -1 && PyErr_Occurred()) throw py::error_already_set();
        py::object elements = steal(PySequence_List(series.ptr()));
        const Py_ssize_t n = PyList_GET_SIZE(elements.ptr());
        if (t < 1 || t > n) return std::nullopt;
        py::object total = py::int_(0);
        for (Py_ssize_t i = static_cast<Py_ssize_t>(t) - 1; i < n; ++i)
            total = add(total, obj(PyList_GET_ITEM(elements.ptr(), i)));
        return bigm::bound_of(total);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return std::nullopt;
    }
}

bool fixed_charge(Call &c, py::handle ant, py::handle cons) {
    std::optional<Positive> pos = single_var_positive(ant);
    py::object y = var_eq_one(cons);
    if (!pos || !y) return false;
    py::object x_name = column_name(c, pos->var), y_name = column_name(c, y);
    const Py_ssize_t x_col = br::column(c, x_name), y_col = br::column(c, y_name);
    // Only a binary y is switched on by the row.
    if (y_col >= 0 && !br::is_binary(c, y_col)) return false;
    if (x_col < 0 || y_col < 0) raise_semantic_global(c.args, RT_STR("Implication variables not indexed properly"));

    const bigm::Interval x_range = bigm::column_interval(c.self, x_name);
    RowTerms row;
    if (!pos->mirrored) {
        // y = 0 forces x <= 0; y = 1 leaves x up to its upper bound (where
        // the model gives none, one is assumed, the remaining demand when
        // the model has that series, and the program states it).
        const double m = x_range.hi ? *x_range.hi
                                    : bigm::assumed_upper(c.args, c.self, x_name, x_range.lo, demand_bound(c, pos->var));
        row.add(x_col, 1.0);
        row.add(y_col, -m);
    } else {
        // y = 0 forces x >= 0; y = 1 leaves x down to its lower bound.
        const double lo = x_range.lo ? *x_range.lo : bigm::assumed_lower(c.args, c.self, x_name, x_range.hi);
        row.add(x_col, -1.0);
        row.add(y_col, -std::max(-lo, 0.0));
    }
    c.build.commit(System::Ub, row, 0.0);
    return true;
}

}  // namespace

py::object var_equal_to(py::handle node, long value) {
    if (!pr::has_type(node, {"constraint"}) || !is(get(node, RT_STR("op")), RT_STR("=="))) return py::object();
    py::object l = item(node, RT_STR("left")), r = item(node, RT_STR("right"));
    if (pr::is_var(l) && number_equal(r, value)) return l;
    if (pr::is_var(r) && number_equal(l, value)) return r;
    return py::object();
}

bool binary_consequent(Call &c, py::handle antecedent, py::handle cons, bool names_checked) {
    py::object op = get(cons, RT_STR("op")), lc = get(cons, RT_STR("left")), rc = get(cons, RT_STR("right"));
    py::object one = var_equal_to(cons, 1), zero = var_equal_to(cons, 0);
    const bool plain = pr::is_var(lc) && pr::is_num(rc);
    const bool sets = one || (is_one_of(op, {">=", "=="}) && plain && number_equal(rc, 1));
    const bool clears = !sets && (zero || (is_one_of(op, {"<=", "=="}) && plain && number_equal(rc, 0)));
    if (!sets && !clears) return false;
    py::object x_node = sets ? (one ? one : lc) : (zero ? zero : lc);
    py::object x_name = column_name(c, x_node);
    if (!names_checked && (br::column(c, antecedent) < 0 || br::column(c, x_name) < 0)) return false;
    const Py_ssize_t v_col = column_or_key_error(c, antecedent), x_col = column_or_key_error(c, x_name);
    // The rows hold the implication only between 0/1 columns (with x in
    // 0..10, v + x <= 1 would read x <= 1).
    if (!br::is_binary(c, v_col) || !br::is_binary(c, x_col)) return false;
    RowTerms row;
    row.add(v_col, 1.0);
    row.add(x_col, sets ? -1.0 : 1.0);
    c.build.commit(System::Ub, row, sets ? 0.0 : 1.0);
    return true;
}

}  // namespace implications

Outcome implication_constraint(Call &c) {
    namespace im = implications;
    if (!pr::has_type(c.constr, {"implication_constraint"})) return Outcome::GoesOn;
    py::object ant = item(c.constr, RT_STR("antecedent")), cons = item(c.constr, RT_STR("consequent"));
    py::object ant_u = im::unwrap_bool_eq_true(ant), cons_u = im::unwrap_bool_eq_true(cons);

    if (py::object conjunction = im::conjunction_of(ant)) {
        // The conjuncts only condition the consequent: one column for
        // their conjunction, and the consequent enforced where it is 1.
        im::check_consequent(c, cons_u);
        py::object a = constraintbuild::bool_expr_var(c.build, conjunction, c.env);
        if (!im::binary_consequent(c, a, cons_u)) im::guarded_consequent(c, im::column_or_key_error(c, a), cons_u);
        return Outcome::Ends;
    }

    py::object ant_var_node = im::var_equal_to(ant_u, 1), ant_eq_zero = im::var_equal_to(ant_u, 0);
    if (ant_eq_zero && pr::has_type(cons_u, {"constraint"}) && im::zero_antecedent(c, ant_eq_zero, cons_u))
        return Outcome::Ends;
    if (im::fixed_charge(c, ant_u, cons_u)) return Outcome::Ends;
    if (ant_var_node) {
        py::object ant_name = im::column_name(c, ant_var_node);
        if (!pr::has_type(cons_u, {"constraint"}))
            raise_semantic_global(c.args, RT_STR("Implication consequent must be a constraint"));
        if (im::binary_consequent(c, ant_name, cons_u)) return Outcome::Ends;
        // Any other consequent, or non-binary columns: the linear forms.
    }
    im::linear_implication(c, ant_u, cons_u);
    return Outcome::Ends;
}

}  // namespace sparseforge::handler
