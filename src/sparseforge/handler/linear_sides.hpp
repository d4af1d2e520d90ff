// The two sides of a general linear constraint read natively, for the
// common shapes, with exactly the row and right-hand side that the
// accumulation through `_accumulate_sum_to_dict` gives.
#pragma once

#include "call.hpp"

namespace sparseforge::handler {

// Fills `terms` (left - right by column position) and `rhs` (the right
// constant minus the left one) and returns true, when both sides are of the
// shapes read natively and nothing observable differs from the general road
// (the methods involved are the built ones, debug lines are off); returns
// false, having written nothing, otherwise.
bool linear_sides_fast(const Call &c, RowTerms &terms, py::object &rhs);

// The right-hand side of the "<=" row that stands for `terms < rhs`
// (`less`), or of the ">=" row for `terms > rhs` (before that row is
// negated): exact on a lattice of integer columns, else moved by a margin
// no solver tolerance bridges (see linear.cpp).
py::object strict_bound(const Call &c, const RowTerms &terms, py::handle rhs, bool less);

}  // namespace sparseforge::handler
