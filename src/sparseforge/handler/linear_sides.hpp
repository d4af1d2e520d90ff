// The two sides of a general linear constraint read natively, for the
// common shapes, with exactly the row and right-hand side that the
// accumulation through `_accumulate_sum_to_dict` gives.
#pragma once

#include "call.hpp"

#include <utility>
#include <vector>

namespace sparseforge::handler {

// The left side of a constraint read natively while the right one is left
// to the general road: the general road enters the left side's columns only
// once the right side has been accumulated, so they are entered then, by
// position while the registry is the one read (the same dict, no key
// removed or given another value since), else by name as the general road
// enters them.
class LeftSide {
  public:
    struct Term {
        Py_ssize_t column;  // -1: looked up by name when entered
        double coef;
        py::object name;    // null for a term of a positioned sum, named by its source
        int source;         // sources[source]: the noted names and first column it is read from
    };
    std::vector<Term> terms;
    std::vector<std::pair<py::object, long long>> sources;
    double constant = 0.0;
    py::object registry;    // the registry as read, and its change stamp
    unsigned long long stamp = 0;
    bool watched = false;

    // Whether the columns read are the registry's now.
    bool current(const Call &c) const;
    // Enters the terms as read (with sign 1), when current.
    void enter_read(const Call &c, RowTerms &terms) const;
    // The name of a term.
    py::object name_of(const Term &t) const;
};

// Fills `terms` (left - right by column position) and `rhs` (the right
// constant minus the left one) and returns Both, when both sides are of the
// shapes read natively and nothing observable differs from the general road
// (the methods involved are the built ones, debug lines are off).  When only
// the left side is, it goes to `left` (nothing entered): Left, the right side
// left to the general road.  None, having written nothing, otherwise.
enum class FastSides { None, Left, Both };
FastSides linear_sides_fast(const Call &c, RowTerms &terms, py::object &rhs, LeftSide &left);

// The right-hand side of the "<=" row that stands for `terms < rhs`
// (`less`), or of the ">=" row for `terms > rhs` (before that row is
// negated): exact on a lattice of integer columns, else moved by a margin
// no solver tolerance bridges (see linear.cpp).
py::object strict_bound(const Call &c, const RowTerms &terms, py::handle rhs, bool less);

}  // namespace sparseforge::handler
