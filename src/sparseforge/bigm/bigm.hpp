// Bounds and big-M constants shared by the bigm bodies and the truth columns
// of the constraint build.
#pragma once

#include "../pyops.hpp"

#include <optional>

namespace sparseforge::bigm {

namespace py = pybind11;

// The stand-in bounds of a column of which nothing is known, and the slack
// added to the width of a difference.
inline constexpr double kDefaultLower = -1000.0;
inline constexpr double kDefaultUpper = 1000.0;

// One side of an interval: a finite number, or nothing known.
using Side = std::optional<double>;
struct Interval {
    Side lo, hi;
};

// A finite number, or nothing (None, a non-number, inf, nan).
Side bound_of(py::handle v);

// The coefficients of left minus right: a copy of `left` (a mapping), then
// for each (name, coefficient) of `right` in its order, the entry becomes
// its value so far (0.0 when absent) minus the coefficient.  Names on both
// sides keep their place from the left; coefficients that cancel stay as
// 0.0.  Python's arithmetic throughout.
py::dict difference_coefs(py::handle left, py::handle right);

// What is known of a column name for a big-M: the registry's [lower, upper]
// entry (when the name is a column) intersected with the bounds collected
// from the model's simple constraints under that exact name.  Non-finite
// and non-numeric bounds count as unknown.
Interval column_interval(py::handle self, py::handle name);
// The same, and for each side (lower, upper) whether a collected bound was
// found under the name (later ones can then only narrow it).
struct ColumnBounds {
    Interval interval;
    bool collected[2] = {false, false};
};
ColumnBounds column_bounds(py::handle self, py::handle name);

// The big-M of a difference form (coefficients by column name, constant):
// the largest of |f_min|, |f_max| and |f_max - f_min| over the intervals of
// its columns (the stand-ins -1000 / 1000 where nothing is known), plus 1,
// at least 1.  Raises on a coefficient that is not a number; a result that
// is not finite is returned as it is (callers fall back on BIG_M_DEFAULT).
double big_m_of(py::handle self, py::handle coefs, double constant);

// Whether a difference form only takes integral values: every term (a
// coefficient above 1e-12 in magnitude on a column) has an integral
// coefficient on an integer column (integrality 1), and the constant is
// integral.  Keys are column names, or column positions where an integer.
// Two sides that differ then differ by at least 1.
bool integral_difference(py::handle self, py::handle coefs, double constant);

// getattr(self, name, None) as a null object when absent (other errors
// propagate).
py::object optional_attr(py::handle self, py::handle name);

// BIG_M_DEFAULT and BOOL_EPS as the module namespace holds them now.
double big_m_default(const rt::Args &a);
double bool_eps(const rt::Args &a);

// A coefficient or bound as a double (TypeError for a non-number).
double number_of(py::handle v);

}  // namespace sparseforge::bigm
