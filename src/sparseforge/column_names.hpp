// The two shapes of an indexed column name, shared by the declarations that
// register columns and the references that look them up:
//   bracket form     base + "[" + repr(key) + "]"   (a variable over tuples)
//   underscore form  base + "_" + str(v1) + "_" + str(v2) ...
#pragma once

#include "pyops.hpp"

namespace sparseforge::column_names {

// base + "[" + repr(key) + "]"; `base` is a str.
py::str bracket(py::handle base, py::handle key);

// base + "_" + the texts joined by "_" (base + "_" for no texts); `base` is a
// str and `texts` a list of str (pyops::str_texts of the index values).
py::str underscore(py::handle base, py::handle texts);

// Registers `name` as a new 0/1 integer column of the generator `self`:
// appended to var_names (its index noted in var_indices), bounds [0, 1],
// integrality 1, and a zero cost when the cost vector is already made.
// Lists that are not exact lists are appended to through their own method.
// Returns the column's index.
Py_ssize_t add_binary_column(py::handle self, py::handle name);

}  // namespace sparseforge::column_names
