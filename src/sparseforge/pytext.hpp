// Texts of values inside the emitted program: code lines, literals, the
// bounds list and comment-safe text.  The general helpers are in pyops.hpp.
#pragma once

#include "pyops.hpp"

namespace sparseforge::pytext {

// Text of a value in a line of program code: None, bools and ints as str()
// gives them, a str unchanged, floats as Python float text with non-finite
// values spelled float('inf'), -float('inf'), float('nan'); lists, tuples and
// dicts as their literal with every nested float spelled that way and nested
// strings quoted by repr.  Anything else by str().
py::str code_text(py::handle v);
// Literal text of a value inside program code: like repr(), but floats
// (also inside lists, tuples and dicts) as in code_text.
py::str code_repr(py::handle v);

// "[[lower, upper], ...]": a bounds list (one [lower, upper] pair per
// column) as program text, each bound by code_text.
py::str bounds_code(py::handle bounds);

// Characters that cannot stand in a comment line of the program: CR and LF
// would end it early, NUL makes the program uncompilable.
inline bool breaks_comment(Py_UCS4 c) { return c == '\r' || c == '\n' || c == 0; }

// The text with every character that breaks a comment line (see above)
// replaced by a blank.
py::str comment_safe(py::handle text);

}  // namespace sparseforge::pytext
