// Small Python-level helpers shared by the driver's method bodies: value
// texts for program lines, comment-safe text, unpacking and item access with
// the interpreter's own semantics.
#pragma once

#include "../bodies.hpp"

#include <string>

namespace sparseforge::pytext {

// format(v, "") -- the text an f-string inserts (str() for the built-ins).
py::str text(py::handle v);
// repr(v).
py::str repr_of(py::handle v);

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

// The text with every CR and LF replaced by a blank, so it cannot end a
// comment line early.
py::str comment_safe(py::handle text);

// `first, second = v` with the interpreter's unpacking errors.
void unpack2(py::handle v, py::object &first, py::object &second);

// v[i] for an int index.
py::object item(py::handle v, Py_ssize_t i);
// d.get(key) / d.get(key, dflt) through the object's own `get` method.
py::object get(py::handle d, py::handle key);
py::object get(py::handle d, py::handle key, py::handle dflt);
// `key in container`.
bool contains(py::handle container, py::handle key);
// len(v).
Py_ssize_t size(py::handle v);
// Truth value of v.
bool truthy(py::handle v);
// a + b.
py::object add(py::handle a, py::handle b);

// Raise an exception instance (as `raise exc`).
[[noreturn]] void raise(py::handle exc);
// Raise the module's SemanticError (looked up in the module namespace now)
// with `message`.
[[noreturn]] void raise_semantic(const Args &a, py::handle message);

// The module logger ("tanvex.sparseforge"), fetched by name now.
py::object module_logger(const Args &a);
// Whether `logger` would emit a debug line.
bool debug_enabled(py::handle logger);

}  // namespace sparseforge::pytext
