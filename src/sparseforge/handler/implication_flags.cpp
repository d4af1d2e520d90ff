// The linear forms of an implication between two comparisons: a flag f
// (column "implication_flag_c<n>", n the generator's `_impl_counter`; when a
// column of that name exists, the first free of name_1, name_2, ...) that
// equals the antecedent's truth, and the consequent enforced where f = 1.
//
// With d the antecedent's difference and s its separation on a row of
// big-M M (bigm::separation: exact where d lies on a lattice, else a margin
// that grows with M), and where a column has no bound on a side, an
// assumed one (bigm::assumed_lower / assumed_upper, which the program then
// states):
//   equality antecedent (d == 0), d in [lo, hi] over each column's bounds,
//   M = max(|lo|, |hi|, 1), K = M + s:
//       d <= M (1 - f), -d <= M (1 - f)          f = 1 forces d = 0
//       f = 0 forces |d| >= s: when lo >= 0, -d <= -s + K f; when hi <= 0,
//       d <= -s + K f; otherwise through a second binary g (column
//       "<flag>_side"): -d <= -s + K (f + g), d <= -s + K (f + 1 - g)
//   inequality antecedent (d >= 0, oriented from the operator), d in
//   [lo, hi] from the bounds of its sides (else over each column's):
//       -d <= M1 (1 - f), M1 = max(0, -lo)        f = 1 forces d >= 0
//       ">=" / "<=": d <= -s + (U + s) f           f = 0 forces d < 0
//       ">" / "<":   d <= U f                      f = 0 forces d <= 0
//       U = hi
//   consequent (c <= 0, oriented from its operator; a strict one is
//   c + s' <= 0 with its own separation s'):
//       c + s' <= M_c (1 - f), M_c = the highest value of c + s' (each
//       term at its best bound, plus the constant)
// so the rows leave every point of the model's own columns feasible with
// the right f, and f = 1 exactly where the antecedent holds.
#include "implications.hpp"
#include "predicates.hpp"
#include "../bigm/bigm.hpp"
#include "../numbering.hpp"

#include <cmath>
#include <tuple>

namespace sparseforge::handler::implications {

using namespace pyops;
namespace pr = predicates;
namespace br = bigm_rows;
using br::Linear;

namespace {

const std::initializer_list<const char *> kOperators = {">=", ">", "<=", "<", "=="};

[[noreturn]] void refuse(const Call &c, const char *message) { raise_semantic_global(c.args, py::str(message)); }

// `_lin_eq`: the linear pair of an implication side, added to `out` with
// `sign` (names are taken as column names, unchecked; no products).
void linearise(const Call &c, py::handle expr, double sign, Linear &out) {
    rt::RecursionGuard guard(" while reading an implication side");
    if (!PyDict_Check(expr.ptr())) refuse(c, "Unsupported expression in implication linearization");
    py::object t = get(expr, RT_STR("type"));
    if (is(t, RT_STR("parenthesized_expression"))) return linearise(c, get(expr, RT_STR("expression")), sign, out);
    if (is_one_of(t, {"name", "indexed_name"})) {
        py::object name = column_name(c, expr);
        py::object held = get(out.coefs, name, py::float_(0.0));
        set_item(out.coefs, name, py::float_(bigm::number_of(held) + sign));
        return;
    }
    if (is(t, RT_STR("number"))) {
        out.constant += sign * bigm::number_of(steal(PyNumber_Float(get(expr, RT_STR("value"), py::int_(0)).ptr())));
        return;
    }
    py::object op = get(expr, RT_STR("op"));
    if (is(t, RT_STR("binop")) && is_one_of(op, {"+", "-"})) {
        linearise(c, get(expr, RT_STR("left")), sign, out);
        linearise(c, get(expr, RT_STR("right")), is(op, RT_STR("-")) ? -sign : sign, out);
        return;
    }
    refuse(c, "Unsupported linear expression form in implication");
}

// `_diff_eq(left, right)`: left - right.
Linear difference(const Call &c, py::handle left, py::handle right) {
    Linear d;
    linearise(c, left, 1.0, d);
    linearise(c, right, -1.0, d);
    return d;
}

// One "<=" row: sign * d's coefficients, the given binaries, rhs; a name
// that is no column raises before anything is written.
void row(Call &c, const Linear &d, double sign, std::initializer_list<std::pair<Py_ssize_t, double>> binaries,
         double rhs) {
    RowTerms terms;
    br::add_terms(c, terms, d.coefs, sign, [&](py::handle name) { br::not_indexed(c, name); });
    for (const auto &[col, v] : binaries) terms.add(col, v);
    c.build.commit(System::Ub, terms, rhs);
}

// Form 1 of the handler's binary columns: the implication flag.
Py_ssize_t register_flag(Call &c) {
    py::handle self = c.self;
    if (!rt::hasattr(self, RT_STR("_impl_counter"))) rt::set_attr(self, RT_STR("_impl_counter"), py::int_(0));
    py::object counter = rt::attr(self, RT_STR("_impl_counter"));
    py::object base = concat({RT_STR("implication_flag_c"), str_of(counter)});
    rt::set_attr(self, RT_STR("_impl_counter"), add(counter, py::int_(1)));
    c.flag_name = numbering::first_free_name(self, rt::attr(self, RT_STR("var_indices")), base);
    return br::register_binary(c, c.flag_name);
}

// `_bounds_expr`: the interval of a side from `_linear_bounds_safe`, each
// end missing when that fails or gives no finite number.
br::Bounds side_bounds(const Call &c, py::handle side) {
    try {
        py::object lo, hi;
        unpack2(method(c.self, RT_STR("_linear_bounds_safe"))(side), lo, hi);
        return {bigm::bound_of(lo), bigm::bound_of(hi)};
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return {};
    }
}

// The interval of a difference over each column's bounds, a side the model
// does not bound assumed (and then stated by the program).
br::Bounds assumed_interval(const Call &c, const Linear &d) {
    return br::interval(d, [&](py::handle name) { return br::inferred_or_assumed(c, name); });
}

enum class Ranges { PerColumn, PerSide };

void consequent_rows(Call &c, Py_ssize_t flag, py::handle cons, Ranges ranges);

// The consequent where the flag just registered is 1: an equality that
// fixes a binary column (y == 1, y == 0) is one row without a big-M
// (f - y <= 0, f + y <= 1); any other consequent its big-M row (an
// equality there is refused).
void enforce(Call &c, Py_ssize_t flag, py::handle cons, Ranges ranges) {
    if (is(get(cons, RT_STR("op")), RT_STR("==")) && binary_consequent(c, c.flag_name, cons, false)) return;
    consequent_rows(c, flag, cons, ranges);
}

// The consequent's rows where `flag` is 1 (see the header comment); its
// highest value from each column's inferred bounds or from its sides'
// intervals.
void consequent_rows(Call &c, Py_ssize_t flag, py::handle cons, Ranges ranges) {
    py::object op = get(cons, RT_STR("op"));
    if (is(op, RT_STR("=="))) refuse(c, "Equality consequent not yet supported");
    const bool le = is_one_of(op, {"<=", "<"});
    if (!le && !is_one_of(op, {">=", ">"})) refuse(c, "Unsupported consequent operator");
    py::object left = get(cons, RT_STR("left")), right = get(cons, RT_STR("right"));
    const Linear d = le ? difference(c, left, right) : difference(c, right, left);

    std::optional<double> highest;
    if (ranges == Ranges::PerColumn) {
        highest = br::interval(d, [&](py::handle name) { return br::inferred_bounds(c, name); }).second;
    } else {
        auto [lL, lU] = side_bounds(c, left);
        auto [rL, rU] = side_bounds(c, right);
        if (lL && lU && rL && rU) highest = le ? *lU - *rL : *rU - *lL;
    }
    if (!highest) highest = assumed_interval(c, d).second;
    const double top = highest ? *highest : bigm::kDefaultUpper;
    const double s = is_one_of(op, {"<", ">"}) ? br::separation(c, d, top) : 0.0;
    const double m = top + s;
    row(c, d, 1.0, {{flag, m}}, m - d.constant - s);
}

void equality_form(Call &c, py::handle ant, py::handle cons) {
    const Linear d = difference(c, get(ant, RT_STR("left")), get(ant, RT_STR("right")));
    auto [lo, hi] = br::interval(d, [&](py::handle name) { return br::inferred_bounds(c, name); });
    if (!lo || !hi) std::tie(lo, hi) = assumed_interval(c, d);
    const bool bounded = lo && hi;
    const double m = bounded ? std::max({std::fabs(*lo), std::fabs(*hi), 1.0}) : bigm::kDefaultUpper;
    const Py_ssize_t f = register_flag(c);
    row(c, d, 1.0, {{f, m}}, m - d.constant);
    row(c, d, -1.0, {{f, m}}, m + d.constant);

    // f = 0 only where d != 0: |d| >= s.
    const double s = br::separation(c, d, m), k = m + s;
    if (bounded && *lo >= 0.0) {
        row(c, d, -1.0, {{f, -k}}, d.constant - s);
    } else if (bounded && *hi <= 0.0) {
        row(c, d, 1.0, {{f, -k}}, -s - d.constant);
    } else {
        py::object g_name = br::aux_binary(c, concat({c.flag_name, RT_STR("_side")}));
        const Py_ssize_t g = br::column(c, g_name);
        row(c, d, -1.0, {{f, -k}, {g, -k}}, d.constant - s);
        row(c, d, 1.0, {{f, -k}, {g, k}}, k - s - d.constant);
    }
    enforce(c, f, cons, Ranges::PerColumn);
}

void inequality_form(Call &c, py::handle ant, py::handle ant_op, py::handle cons) {
    const bool ge = is_one_of(ant_op, {">=", ">"});
    py::object left = get(ant, RT_STR("left")), right = get(ant, RT_STR("right"));
    const Linear d = ge ? difference(c, left, right) : difference(c, right, left);
    auto [lL, lU] = side_bounds(c, left);
    auto [rL, rU] = side_bounds(c, right);
    std::optional<double> lo, hi;
    if (lL && lU && rL && rU) {
        lo = ge ? *lL - *rU : *rL - *lU;
        hi = ge ? *lU - *rL : *rU - *lL;
    } else {
        std::tie(lo, hi) = assumed_interval(c, d);
    }
    const Py_ssize_t f = register_flag(c);
    const double m1 = lo ? std::max(0.0, -*lo) : bigm::kDefaultUpper, u = hi ? *hi : bigm::kDefaultUpper;
    row(c, d, -1.0, {{f, m1}}, std::fabs(d.constant) > 1e-12 ? m1 + d.constant : m1);
    if (is_one_of(ant_op, {">", "<"})) {
        row(c, d, 1.0, {{f, -u}}, -d.constant);
    } else {
        // d = 0 satisfies a non-strict antecedent: f = 0 needs d <= -s.
        const double s = br::separation(c, d, u);
        row(c, d, 1.0, {{f, -(u + s)}}, -s - d.constant);
    }
    enforce(c, f, cons, Ranges::PerSide);
}

}  // namespace

void check_consequent(const Call &c, py::handle cons) {
    if (!pr::has_type(cons, {"constraint"}))
        refuse(c, "Implication antecedent must be boolean var == 1 or linear constraint");
    if (!is_one_of(get(cons, RT_STR("op")), kOperators)) refuse(c, "Unsupported implication comparison operator");
}

void linear_implication(Call &c, py::handle ant, py::handle cons) {
    if (!pr::has_type(ant, {"constraint"}))
        refuse(c, "Implication antecedent must be boolean var == 1 or linear constraint");
    check_consequent(c, cons);
    py::object ant_op = get(ant, RT_STR("op"));
    if (!is_one_of(ant_op, kOperators)) refuse(c, "Unsupported implication comparison operator");
    if (is(ant_op, RT_STR("==")))
        equality_form(c, ant, cons);
    else
        inequality_form(c, ant, ant_op, cons);
}

void guarded_consequent(Call &c, Py_ssize_t guard, py::handle cons) {
    consequent_rows(c, guard, cons, Ranges::PerColumn);
}

}  // namespace sparseforge::handler::implications
