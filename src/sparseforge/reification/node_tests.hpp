// The node tests of boolean reification: which AST dictionaries are
// variables, 0/1 numbers, boolean variables, boolean composites, boolean
// expressions, or a boolean variable equated with a boolean subtree.  None
// raises an error of its own; anything they do not recognise (a non-dict
// included) is simply not of the kind asked.
#pragma once

#include "../pyops.hpp"

#include <optional>
#include <utility>

namespace sparseforge::reification {

namespace py = pybind11;

// A dict whose `type` is "name" or "indexed_name".
bool is_var(py::handle x);
// A dict whose `type` is "number" and whose `value` equals 0 or 1 by
// numeric value (0, 1, 0.0, -0.0, 1.0, False, True; not 2, 0.5 or "1").
bool is_num01(py::handle x);
// A variable node marked `sem_type` "boolean".
bool is_bool_var(py::handle x);
// A node marked `sem_type` "boolean" of type "and", "or", "binop",
// "parenthesized_expression" or "not".
bool is_bool_composite(py::handle x);
// Whether a side of a `!=` is a boolean expression: marked boolean, a
// boolean literal, a "constraint" "==" with a variable on one side, or an
// "and", "or" or "not" node, in parentheses or not.
bool is_bool_expr(py::handle x);
// A "binop" "==" between a boolean variable and another node marked boolean
// that is no variable: (variable node, other node), the very children of `n`
// (parentheses around `n` are not looked through).
std::optional<std::pair<py::object, py::object>> extract_var_equality(py::handle n);

// `n` with any "parenthesized_expression" wrappers removed (a missing
// `expression` reads as None).  Guarded: a wrapper chain deeper than the
// interpreter allows raises RecursionError.
py::object strip_parens(py::handle n);

}  // namespace sparseforge::reification
