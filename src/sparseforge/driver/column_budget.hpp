// How many columns the declarations may make: refused before any of a
// declaration's columns is made, so that a model too large for the
// machine is a SemanticError naming the declaration and the count, never a
// process killed for its memory or a MemoryError halfway through.
#pragma once

#include "../pyops.hpp"
#include "../resolution/common.hpp"

namespace sparseforge::columns {

// The most columns a model may have, all declarations together (each
// declaration is held to the same number on its own).
constexpr unsigned long long kMaxColumns = resolution::kMaxDomainSize;

// What a column takes while the whole program is generated: its name, its
// entry in the registry, its pair of bounds, its integrality flag and its
// share of the program text (the peak resident size of a generation grows
// by 366 bytes a column at 5 million columns, 369 at 8 million, 382 at one
// million; the figure is just below, so that a model is never refused for
// memory it would not have needed).
constexpr unsigned long long kColumnBytes = 360;

// Refuses `count` new columns of the declaration `name` when the model
// would have more than kMaxColumns columns with the `existing` ones, or
// when count * kColumnBytes is more than the memory the process can still
// get (the system's available memory and swap, and the headroom under the
// process's address-space and data limits, read where the system tells
// them; a count below a quarter of a million columns is not measured).
void check_new_columns(const rt::Args &a, py::handle name, unsigned long long count, unsigned long long existing);

}  // namespace sparseforge::columns
