// Bounds of an indexed variable as a whole: the loosest bound over its
// elements.
//
// The collected bounds hold, under an indexed variable's bare name, a bound
// met on some of its elements; applied to an element that was never bounded
// (or bounded more widely) it would make a big-M too small.  What holds for
// every element is the loosest of the elements' own bounds, and only when
// every element has one.
#pragma once

#include "bigm.hpp"

namespace sparseforge::bigm {

struct SymbolBounds {
    bool has_elements = false;  // some column is an element of the symbol
    Interval interval;          // loosest over the elements (a side is known
                                // only when every element bounds it)
};

// The elements of `symbol` are the columns named symbol_... or symbol[...].
// An element's bound is its registry entry intersected with the bounds
// collected under its own name.  Answered from a cache on the generator
// that scans each new column once per symbol and looks again at the
// unbounded elements only once enough new bounds have been collected for
// all of them to be bounded now; bounds only ever narrow, so an answer kept
// meanwhile stays true.
SymbolBounds symbol_bounds(py::handle self, py::handle symbol);

}  // namespace sparseforge::bigm
