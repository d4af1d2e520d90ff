// Structural keys of comparisons and of their sides (comparison_key.cpp).
// Boolean reification keys the sides of the comparisons it meets with the
// same side key.
#pragma once

#include "scope.hpp"

namespace sparseforge::constraintbuild {

// The key of one side of a comparison (any expression node, or a plain
// value) under `env`, for the generator `self`.
py::object side_key(py::handle self, py::handle part, py::handle env);

// A total order over keys: None, numbers (by value, NaN last), texts,
// bytes, tuples (item by item, a prefix first), then anything else by type
// name and text.  -1, 0 or 1.
int key_order(py::handle a, py::handle b);

// The sorted tuple of (name, repr(value)) of the environment's entries,
// leaving out the names in `excluded` (a container, or a null handle).
py::object env_snapshot(py::handle env, py::handle excluded);

}  // namespace sparseforge::constraintbuild
