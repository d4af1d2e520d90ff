// External sets and parameters that the data do not give.
//
// A set or parameter declared without its value (a parameter of one of the
// four external kinds, an external set, set of tuples or tuple array, a set
// declared with no value) takes its value from the data.  When the data
// have no entry for it (or the entry is None), a reading of it finds
// nothing: a loop over the set walks no element and the model solves
// without what the set stands for.  Which of them the model uses is known
// from the model and the data alone, so `generate_code` refuses those
// first, right after the preamble, before the data section (which stores
// every set it writes) and before any value is read, with the
// SemanticError "No data given for set 'S', parameter 'p' and ..., which
// the model uses." naming every one: no reading that stumbles over one of
// them (an empty set, a parameter without values, a range bound without a
// value) speaks first.  A phase called on its own does not refuse them.
//
// The model uses a name that the objective, a constraint or a declaration
// of decision variables mentions (a name, an indexed name, the domain of an
// iterator, a dimension, a name in a range bound), and every name that the
// declaration of a used name mentions in turn (the set of a used
// parameter's dimension, the bound of a used range).  A name inside a sum
// or forall whose iterators bind it is the loop variable, not the
// declaration of that name.  A declared external that nothing reaches stays
// harmless.
#pragma once

#include "../pyops.hpp"

#include <utility>
#include <vector>

namespace sparseforge::driver {

using namespace pyops;

// The external sets and parameters without data, in declaration order:
// ("set" or "parameter", name).  Read from the data dictionary as it is
// before the data section: a set the section writes is not given by it.
std::vector<std::pair<const char *, py::object>> externals_without_data(py::handle self);

// The external sets and single parameters whose data entry is of a kind no
// reading takes, in declaration order: (name, the message naming it).  A
// set given a number or a text (a text would be read as its characters),
// a single parameter given a list.
std::vector<std::pair<py::object, py::object>> externals_with_misfit_data(py::handle self);

// Raises the SemanticError above for those of `missing` that the model
// uses; else, for the first of `misfit` that the model uses, its message.
void refuse_missing_data(const rt::Args &a, py::handle self,
                         const std::vector<std::pair<const char *, py::object>> &missing,
                         const std::vector<std::pair<py::object, py::object>> &misfit);

}  // namespace sparseforge::driver
