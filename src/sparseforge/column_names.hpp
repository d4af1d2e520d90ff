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

// The name `_multi_indexed_var_name` gives an element of the indexed
// variable `base` (an exact str) whose index values are the ints
// `values[0..n)` (n >= 1), when that is the underscore form: it is so when
// the bracket form base + "[(v1, ...)]" is a key of neither the registry nor
// the data and the underscore form is a key of one of them (looked up in
// that order, as the method does).  A null object when the method would
// give another name.
py::object int_indexed_name(py::handle base, const long long *values, size_t n, py::handle registry,
                            py::handle data);

// Registers `name` as a new 0/1 integer column of the generator `self`:
// appended to var_names (its index noted in var_indices), bounds [0, 1],
// integrality 1, and a zero cost when the cost vector is already made.
// Lists that are not exact lists are appended to through their own method.
// Returns the column's index.
Py_ssize_t add_binary_column(py::handle self, py::handle name);

}  // namespace sparseforge::column_names
