// Bounds and big-M constants shared by the bigm bodies and the truth columns
// of the constraint build.
#pragma once

#include "../pyops.hpp"

#include <optional>
#include <utility>
#include <vector>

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

// The bounds big-M rows assume for a column where the model states none
// (assumed_bounds.cpp): a side assumed once keeps its value; a column's
// assumptions are recorded under the generator's `_assumed_bounds` and
// become bounds of the program when the build ends.
//   assumed_lower: -1000, or 1000 below the known upper bound when that
//   is -1000 or below.
//   assumed_upper: `proposed` (not below the known lower bound) when
//   given, else 1000, or 1000 above the known lower bound when that is
//   1000 or above.
// Before a side is assumed, the bounds the model implies through its linear
// rows are asked for (once per generator, by the deriver the module sets
// up: see handler/derived_bounds.cpp); a side found there is used as it is,
// neither recorded nor stated.
double assumed_lower(const rt::Args &a, py::handle self, py::handle name, Side known_upper);
double assumed_upper(const rt::Args &a, py::handle self, py::handle name, Side known_lower,
                     Side proposed = std::nullopt);
// `known` with each missing side assumed.
Interval filled(const rt::Args &a, py::handle self, py::handle name, Interval known);

// A bound `bound` (a float) the model states on one column, recorded for
// the big-M estimates (collected_bounds.cpp): as a lower and / or an upper
// bound under the column's name (the tightest one met is kept), and under
// the base name of an indexed variable (the widest one met over its
// elements is kept).
void collect_column_bound(py::handle self, py::handle column, py::handle bound, bool lower, bool upper);
void collect_base_bound(py::handle self, py::handle base, py::handle bound, bool lower, bool upper);

// The function that works out the generator's `_derived_bounds` (column
// name to [lower, upper]) when it has none yet; set when the module
// executes.
using BoundDeriver = void (*)(const rt::Args &a, py::handle self);
void set_bound_deriver(BoundDeriver deriver);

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
// its columns (assumed bounds where nothing is known), plus 1,
// at least 1.  Raises on a coefficient that is not a number; a result that
// is not finite is returned as it is (callers fall back on BIG_M_DEFAULT).
double big_m_of(const rt::Args &a, py::handle self, py::handle coefs, double constant);

// Terms by column position.
using ColumnTerms = std::vector<std::pair<Py_ssize_t, double>>;

// Whether v is whole up to a relative 1e-9.
bool near_whole(double v);
// The denominator q (1 <= q <= 10^4) of the fraction p / q that equals v up
// to rounding, or 0 when there is none.
long long small_denominator(double v);
// The common denominator k of the terms' coefficients when every column
// with a coefficient (above 1e-12 in magnitude) is an integer column of
// `integrality` and k is at most 10^6 (then k times the terms is whole at
// every point), else 0.
long long lattice_denominator(py::handle integrality, const ColumnTerms &terms);

// The margin that no solver tolerance bridges on a row whose big-M (or
// coefficient scale) is `scale`: 10 * BOOL_EPS * (1 + |scale|).
double safe_margin(const rt::Args &a, double scale);

// The separation of a difference form (coefficients by column name or
// position, constant) that must not hold with equality, on a row whose
// big-M is `m`: 1/k when the difference only takes values on the lattice
// (1/k)Z (see lattice_denominator, the constant included), else the safe
// margin; never below the safe margin.  See separation.cpp.
double separation(const rt::Args &a, py::handle self, py::handle coefs, double constant, double m);

// getattr(self, name, None) as a null object when absent (other errors
// propagate).
py::object optional_attr(py::handle self, py::handle name);

// BIG_M_DEFAULT and BOOL_EPS as the module namespace holds them now.
double big_m_default(const rt::Args &a);
double bool_eps(const rt::Args &a);

// A coefficient or bound as a double (TypeError for a non-number).
double number_of(py::handle v);

}  // namespace sparseforge::bigm
