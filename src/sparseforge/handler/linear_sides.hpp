// The two sides of a general linear constraint read natively, for the
// common shapes, with exactly the row and right-hand side that the
// accumulation through `_accumulate_sum_to_dict` gives.
#pragma once

#include "call.hpp"

namespace sparseforge::handler {

// Fills `terms` (left - right by column position) and `rhs` (the right
// constant minus the left one) and returns Both, when both sides are of the
// shapes read natively and nothing observable differs from the general road
// (the methods involved are the built ones, debug lines are off).  When only
// the left side is, its terms alone are entered (with sign 1, as the general
// road enters them first) and its constant goes to `left_const`: Left, the
// right side left to the general road.  None, having written nothing,
// otherwise.
enum class FastSides { None, Left, Both };
FastSides linear_sides_fast(const Call &c, RowTerms &terms, py::object &rhs, double &left_const);

// The right-hand side of the "<=" row that stands for `terms < rhs`
// (`less`), or of the ">=" row for `terms > rhs` (before that row is
// negated): exact on a lattice of integer columns, else moved by a margin
// no solver tolerance bridges (see linear.cpp).
py::object strict_bound(const Call &c, const RowTerms &terms, py::handle rhs, bool less);

}  // namespace sparseforge::handler
