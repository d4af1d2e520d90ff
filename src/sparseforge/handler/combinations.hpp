// The combinations of a forall's iterators, walked with the enclosing
// environment bound (a range may depend on an earlier iterator or an outer
// loop variable), in product order, the first iterator outermost.
#pragma once

#include "../pyops.hpp"

#include <functional>

namespace sparseforge::handler {

// `visit(env2)` for each combination, `env2` a new dict holding the
// bindings of `outer` and the loop values.  The walk is the generator's
// `_iterate_iterators_dynamic(iterators, outer)`: read natively while that
// method is the built one, else through the method.
void for_each_combination(const rt::Args &a, py::handle self, py::handle iterators, py::handle outer,
                          const std::function<void(py::object env2)> &visit);

}  // namespace sparseforge::handler
