// Texts of values inside the emitted program: code lines, literals, the
// bounds list and comment-safe text.  The general helpers are in pyops.hpp.
#pragma once

#include "pyops.hpp"

#include <span>

namespace sparseforge::pytext {

// Text of a value in a line of program code: None, bools and ints as str()
// gives them, a str unchanged, floats as Python float text with non-finite
// values spelled float('inf'), -float('inf'), float('nan'); lists, tuples and
// dicts as their literal with every nested float spelled that way and nested
// strings quoted by repr.  Other numbers as their int or float, sets as a
// display of their items, bytes by repr(); any other value (whose own text
// could be any code) raises TypeError.
py::str code_text(py::handle v);
// Literal text of a value inside program code: like repr(), but floats
// (also inside lists, tuples and dicts) as in code_text.
py::str code_repr(py::handle v);
// Both raise ValueError for lists, tuples, dicts and sets nested deeper than
// this (a frozenset counts two levels, its call and its braces): the program
// would not compile.
inline constexpr int kMaxLiteralDepth = 100;

// "[[lower, upper], ...]": a bounds list (one [lower, upper] pair per
// column) as program text, each bound by code_text.
py::str bounds_code(py::handle bounds);

// Characters that cannot stand in a comment line of the program: CR and LF
// would end it early, NUL and lone surrogates make it uncompilable.
inline bool breaks_comment(Py_UCS4 c) {
    return c == '\r' || c == '\n' || c == 0 || (c >= 0xD800 && c <= 0xDFFF);
}

// The text with every character that breaks a comment line (see above)
// replaced by a blank.
py::str comment_safe(py::handle text);

// ------------------------------------------------------------- long lists
//
// CPython needs about 0.9 KB and 3.5 us to compile each element of a list
// display, so a program holding its arrays as displays dies of its own size
// at scale.  A value holding more than `kLongListThreshold` values (nested
// ones counted) is written instead as
//     __import__('marshal').loads(__import__('binascii').a2b_base64('...'))
// one string constant (constant compile time) that loads in linear time
// into exactly the same values and types.  It is used only for values made
// of None, bools, ints, floats, strs, lists, tuples and dicts (exact types);
// anything else, and every shorter value, keeps its literal text.  The
// names the compact form uses belong to the program's own names below.
//
// Every kind of value compiles at about the same cost per value (measured
// on CPython 3.13: 1.7 us an int, 2.2-2.9 us a float, 1.9 us a str, 2.2 us
// a value inside a tuple), and the compact forms load 10 to 40 times faster
// from a hundred values up, so one threshold serves every kind.  It is set
// at 250 values: a model of a few dozen rows still shows its arrays as
// displays (the programs of tests/golden/ among them), and one of a few
// hundred rows no longer spends most of its program's time compiling them.

inline constexpr Py_ssize_t kLongListThreshold = 250;

// The threshold in force: kLongListThreshold, unless a test has set another
// one through the module's `_long_list_threshold`.
Py_ssize_t long_list_threshold();
void set_long_list_threshold(Py_ssize_t n);

using LiteralText = py::str (*)(py::handle);

// Program text of `value` on the right of an assignment: `literal(value)`,
// or the compact form for a long value (see above).
py::str value_code(py::handle value, LiteralText literal = code_repr);
// name + " = " + value_code(value, literal).
py::str assignment(py::handle name, py::handle value, LiteralText literal = code_repr);
// "name = " + the bounds list: bounds_code, or the compact form of the same
// [lower, upper] lists.
py::str bounds_assignment(py::handle name, py::handle bounds);
// Native arrays as a Python list of ints / floats: the literal ([0, 1],
// [1.0, -0.5]), or the compact form when longer than the threshold.
py::str int_array_code(std::span<const long long> values);
py::str float_array_code(std::span<const double> values);

// ------------------------------------------------------- program names

// Whether `name = ...` may stand in the program as an assignment: `name` is
// a str that is an identifier, not a keyword (nor __debug__), not one of
// the program's own names and not `results_varname`, each test made on the
// name as Python reads it (NFKC-normalised).  The program's own names are
// the names it binds or reads at module level (np, time, linprog, ..., c,
// bounds, var_names, the triplet lists, the builtins it calls, the names of
// the compact form); pytext.cpp holds the one list of them.
bool assignable_name(py::handle name, py::handle results_varname);

}  // namespace sparseforge::pytext
