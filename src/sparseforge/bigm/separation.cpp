// Margins that tell a difference from zero.
//
// A row that must not hold with equality (the false side of d <= 0 is
// d > 0, a strict comparison d < 0) is written with a margin s: d >= s.
// The solver accepts a point that violates a row by its feasibility
// tolerance, and a binary column within its integrality tolerance (both
// about 1e-6) of 0 or 1; through a big-M row that slack moves the row by
// up to (M + 1) * 1e-6.  So:
//   - a difference that only takes values on a lattice (1/k)Z (integer
//     columns, coefficients and constant with a small common denominator
//     k) is separated exactly, by s = 1/k: nothing lies between 0 and 1/k;
//   - any other difference gets s = 10 * BOOL_EPS * (1 + M), ten times
//     what the tolerances can move the row, so no point on the wrong side
//     passes for one on the right side.  The band 0 < d < s is then
//     excluded: the width a strict comparison over continuous columns
//     loses next to its bound.
// (A lattice margin below that safe margin is raised to it: the
// tolerances would otherwise blur the lattice.)
#include "bigm.hpp"
#include "../evaluator/common.hpp"

#include <cmath>
#include <numeric>

namespace sparseforge::bigm {

using namespace pyops;

namespace {

constexpr long long kMaxDenominator = 10'000;
constexpr long long kMaxCommonDenominator = 1'000'000;
constexpr double kFractionTolerance = 1e-9;  // relative
constexpr double kMarginFactor = 10.0;

}  // namespace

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

long long lattice_denominator(py::handle integrality, const ColumnTerms &terms) {
    long long k = 1;
    for (const auto &[column, v] : terms) {
        if (std::fabs(v) <= 1e-12) continue;  // not in the row
        if (!integrality || !truthy(item(integrality, column))) return 0;
        const long long q = small_denominator(v);
        if (q == 0) return 0;
        k = std::lcm(k, q);
        if (k > kMaxCommonDenominator) return 0;
    }
    return k;
}

double safe_margin(const rt::Args &a, double scale) {
    return kMarginFactor * bool_eps(a) * (1.0 + std::fabs(scale));
}

double separation(const rt::Args &a, py::handle self, py::handle coefs, double constant, double m) {
    const double safe = safe_margin(a, m);
    py::object integrality = optional_attr(self, RT_STR("integrality"));
    if (!integrality) return safe;
    py::object var_indices = rt::attr(self, RT_STR("var_indices"));
    ColumnTerms terms;
    evaluator::for_each_item(coefs, [&](py::handle key, py::handle coef) {
        const double v = number_of(coef);
        if (std::fabs(v) <= 1e-12) return;  // not in the row
        py::object column = PyLong_Check(key.ptr()) ? obj(key) : get(var_indices, key);
        if (column.is_none()) return;  // no column: not in the row either
        const Py_ssize_t at = PyNumber_AsSsize_t(column.ptr(), PyExc_IndexError);
        if (at == -1 && PyErr_Occurred()) throw py::error_already_set();
        terms.emplace_back(at, v);
    });
    long long k = 0;
    try {
        k = lattice_denominator(integrality, terms);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        k = 0;  // a column without its flag: not known to be integer
    }
    if (k > 0) {
        const long long q = small_denominator(constant);
        k = q > 0 ? std::lcm(k, q) : 0;
        if (k > kMaxCommonDenominator) k = 0;
    }
    if (k == 0) return safe;
    return std::max(1.0 / static_cast<double>(k), safe);
}

}  // namespace sparseforge::bigm
