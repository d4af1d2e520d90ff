// Native reading of linear constraint sides.
#include "linear_sides.hpp"

namespace sparseforge::handler {

bool linear_sides_fast(const Call &, RowTerms &, py::object &) { return false; }

}  // namespace sparseforge::handler
