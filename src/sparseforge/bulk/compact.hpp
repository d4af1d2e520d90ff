// The compact program form of long lists (see pytext.hpp, "long lists"):
// an expression of one string constant (constant compile time) that loads
// in linear time into exactly the same values and types.  The bytes it
// carries are base64 text, zlib-compressed when a sample of them compresses
// well, and read by one of these forms, all written with `__import__` so
// that the program binds no name of its own for them:
//   marshal     __import__('marshal').loads(<bytes>): any plain value;
//               the generator writes the marshal bytes of flat lists of
//               scalars and of its native arrays itself;
//   palette     list(map(<table>.__getitem__, <bytes>)): a list of at most
//               256 distinct scalars, each byte the position of its value
//               in the table (a tuple, itself in marshal form);
//   pairs       list(map(list, map(<table>.__getitem__, <bytes>))): the same
//               for a list of two-item lists (the bounds), a new list each;
//   steps       list(itertools.accumulate(<bytes>)): a list of ints from 0
//               to 255 upwards in steps of at most 255 (row indices).
// Scalars are None, bools, ints, floats (every bit kept: -0.0, NaN) and
// strs, of their exact built-in types.
#pragma once

#include "../pyops.hpp"

#include <span>

namespace sparseforge::bulk::compact {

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

}  // namespace sparseforge::bulk::compact
