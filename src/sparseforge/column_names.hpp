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

}  // namespace sparseforge::column_names
