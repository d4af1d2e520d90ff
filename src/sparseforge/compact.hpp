// The compact program form of long lists (see pytext.hpp, "long lists"):
// an expression holding one string constant (no display of the elements to
// compile) that loads in linear time into exactly the same values and
// types.  It binds no name of its own (modules come through `__import__`,
// working names are a lambda's parameters).  Bytes are carried as base64
// text, zlib-compressed when a sample of them compresses well.  The forms:
//   text     'a b c'.split(' '): strs of printable ASCII characters (no
//            quote or backslash), joined by a character none of them holds;
//   steps    [*itertools.accumulate(<bytes>)]: ints from 0..255 upwards in
//            steps of at most 255 (row indices, all-zero flags);
//   palette  [t[i] for i in <bytes>]: at most 256 distinct scalars, the
//            table `t` a tuple in marshal form;
//   pairs    [*map(list, map(t.__getitem__, <bytes>))]: the same for a
//            list of two-item lists (the bounds), a new list each, the
//            table holding two-item tuples (made in C: a Python loop making
//            containers lets the collector walk the growing list again and
//            again);
//   marshal  marshal.loads(<bytes>): any plain value; for flat lists of
//            scalars and the native arrays the generator writes the bytes
//            itself.
// Scalars are None, bools, ints, floats (every bit kept: -0.0, NaN) and
// strs, of their exact built-in types.
#pragma once

#include "pyops.hpp"

#include <span>

namespace sparseforge::compact {

namespace py = pybind11;

// A list (exact type) of scalars; a null object for any other value.
py::object scalar_list(py::handle list);
// A list of two-item lists of scalars (exact types); null otherwise.
py::object pair_list(py::handle list);
// Native arrays as lists of ints / floats.
py::object ints(std::span<const long long> values);
py::object floats(std::span<const double> values);
// Any value in marshal form (marshal's own writer); null when marshal
// refuses it.
py::object marshalled(py::handle value);

}  // namespace sparseforge::compact
