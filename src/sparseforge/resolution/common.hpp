// Helpers of the name-resolution and iteration bodies.  The general
// Python-level helpers come from pyops.hpp and are visible here unqualified.
#pragma once

#include "../pyops.hpp"

namespace sparseforge::resolution {

using namespace pyops;

// Domain of a named range or set, shared by both iteration mechanisms:
// an inline range declaration first, then the first set declaration of the
// name (sets of tuples through TupleSetHelper, plain and typed sets from the
// data, a record's "elements" unwrapped, else the declared value).  Raises
// the not-found error when nothing answers.  The returned object may be the
// data dictionary's own list: callers only iterate it.
py::object named_domain(const rt::Args &a, py::handle self, py::handle range_name);

// A set's data entry with a record {"elements": [...]} (a dict holding that
// key) unwrapped to its element list; any other entry unchanged.
py::object set_elements(py::handle entry);

// The ints from int(start) to int(end), both included.
py::list int_range(py::handle start, py::handle end);

// Key removals from dicts whose keys a lookup has indexed.  Such an index is
// extended as keys are added; a removal (del, pop, popitem, clear) makes it
// stale even when the dict is back to the same size.  `watch_removals(d)`
// has removals from the dict `d` counted from now on and returns false when
// that is impossible (then only the size tells a change); `removals()` is the
// number of removals counted so far, over every watched dict.
bool watch_removals(py::handle d);
unsigned long long removals();

}  // namespace sparseforge::resolution
