// Numbered column names: the first name among base, base_1, base_2, ... that
// is not yet a column.
#pragma once

#include "pyops.hpp"

namespace sparseforge::numbering {

// The first of base, base_1, base_2, ... that is not a key of
// self.var_indices (`indices`).  Probing from the base up on every call
// would cost k lookups for the k-th column of one base, so the generator
// remembers, per base name, the last number found taken
// (`_column_numbering_hints`: [var_indices, removal stamp, {base: k}]);
// while no key has left `var_indices` since (the removal stamp tells), the
// base and every number up to that one are still taken, and the probe
// resumes after it: the name found is the same.  Without a stamp nothing is
// remembered.
py::object first_free_name(py::handle self, py::handle indices, py::handle base);

}  // namespace sparseforge::numbering
