// Whether a method is still the one the module built, for the fast paths
// of every layer.
#pragma once

#include "pyops.hpp"

namespace sparseforge {

// The function objects of the two classes as they were built, noted when the
// module executes; a fast path is taken only while the method that it
// stands for is still the one found on the object (nothing replaced on the
// instance, its class or a subclass).
void remember_classes(py::handle evaluator_cls, py::handle generator_cls);
bool unreplaced(py::handle self, py::handle name);

}  // namespace sparseforge
