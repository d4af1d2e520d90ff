// What the big-M cases of the handler share (implications, sums and
// indicators of counted comparisons, disjunctions of comparisons): linear
// pairs of comparison sides, big-M values, the separation of a strict or
// negated comparison, binary columns and the rows over them.
//
// A linear pair is (coefficients by column name, constant): a dict keeping
// its names in the order met and every coefficient, zeros included (x - x
// is {x: 0.0}); the row writers leave out what is within 1e-12 of zero.
#pragma once

#include "call.hpp"

#include <functional>
#include <optional>

namespace sparseforge::handler::bigm_rows {

struct Linear {
    py::dict coefs;
    double constant = 0.0;
};

// left - right of a comparison under `env` through the generator's
// `_eval_expr` (a right side that is no node counts as its number, or 0.0).
// A constant that is not a number is a TypeError.
Linear difference(const Call &c, py::handle left, py::handle right, py::handle env);

// The comparison's big-M: `_big_m_for_comparison(node, env=env)`, computed
// from the difference already at hand while neither that method nor
// `_eval_expr` is replaced (both would give the same number).
double big_m(const Call &c, py::handle node, py::handle env, const Linear &d);

// The separation of a comparison that must not hold with equality, on a
// row whose big-M is `m` (bigm::separation): exact where the difference
// only takes values on a lattice, else a margin no solver tolerance
// bridges.
double separation(const Call &c, const Linear &d, double m);

// The interval of a linear pair over per-column bounds (`bounds_of` gives
// (lower, upper) of a name, each possibly missing): nothing for a side that
// some term cannot bound.
using Bounds = std::pair<std::optional<double>, std::optional<double>>;
Bounds interval(const Linear &d, const std::function<Bounds(py::handle)> &bounds_of);

// `self._infer_var_bounds(name)` as finite numbers (None, a non-number,
// inf or nan: missing).
Bounds inferred_bounds(const Call &c, py::handle name);
// The same with each missing side assumed (bigm::assumed_lower /
// assumed_upper: the program then states it as a bound of the column).
Bounds inferred_or_assumed(const Call &c, py::handle name);


// The column of a name (-1 when it is none).
inline Py_ssize_t column(const Call &c, py::handle name) { return c.build.column_of(name); }

// Whether the column is binary: integrality 1 and bounds within [0, 1].
bool is_binary(const Call &c, Py_ssize_t column);
// Whether the column is integer with a lower bound of at least 0.
bool is_nonnegative_integer(const Call &c, Py_ssize_t column);

// Adds sign * the coefficients of `coefs` to `row`, each at its column.
// A name that is no column raises `missing(name)` before anything is
// added.
void add_terms(const Call &c, RowTerms &row, py::handle coefs, double sign,
               const std::function<void(py::handle name)> &missing);

// SemanticError "Variable '<name>' not indexed" (the implication rows).
[[noreturn]] void not_indexed(const Call &c, py::handle name);
// The generator's not-found error of a variable, raised.
[[noreturn]] void not_found(const Call &c, py::handle name);

// A new 0/1 integer column under `name` (appended to var_names,
// var_indices, bounds [0, 1], integrality 1 (created when missing), c 0.0
// when c is shorter than var_names); not recorded in aux_created.  Returns
// its column.
Py_ssize_t register_binary(const Call &c, py::handle name);

// `self._ensure_aux_binary(base)`: the name of a new 0/1 column.
py::object aux_binary(const Call &c, py::handle base);

}  // namespace sparseforge::handler::bigm_rows
