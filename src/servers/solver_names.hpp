// Solver-name normalisation shared by the tool-server modules.
//
// Both servers carry their own `_normalize_solver` and `_solve_backend`
// functions: the behaviour is written once here, and each module asks for a
// pair of function objects bound to its own namespace (so `__module__` and
// `__globals__` are the module's, and `_solve_backend` finds
// `_normalize_solver` in that namespace at each call).
#pragma once

#include "pyrt.hpp"

namespace rt {

struct SolverNameFunctions {
    py::object normalize_solver;  // `_normalize_solver(solver: Optional[str]) -> str`
    py::object solve_backend;     // `_solve_backend(solver: Optional[str]) -> str`
};

// Create the two functions for the module whose namespace is `module_globals`.
// Nothing is bound: the caller binds them where its set-up order wants them.
SolverNameFunctions make_solver_name_functions(py::dict module_globals);

}  // namespace rt
