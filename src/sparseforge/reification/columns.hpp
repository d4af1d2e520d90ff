// Columns of boolean reification: the column a variable node names under a
// loop environment, and the test that a column is binary.
#pragma once

#include "../constraintbuild/scope.hpp"

namespace sparseforge::reification {

using constraintbuild::BuildScope;

// The column name of a variable node under `env`: an "indexed_name" through
// the generator's `_multi_indexed_var_name` with its index evaluator (so
// b[i + 1] names the column of the index's value), any other node by its
// `value` entry (required).  The name need not be a registered column.
py::object var_column(BuildScope &scope, py::handle var, py::handle env);

// Whether the column at `index` is binary: integrality 1 and bounds within
// [0, 1] (both bounds present).  A registry that cannot answer (no entry
// yet, a malformed entry) answers no.
bool is_binary_column(BuildScope &scope, Py_ssize_t index);

// The environment a reification call works in: None stands for no loop
// variables.
inline py::object loop_env(py::handle env) { return env.is_none() ? py::object(py::dict()) : pyops::obj(env); }

}  // namespace sparseforge::reification
