/*
 * Turns a caller's solver name into a canonical one in two steps: the first trims, lower-cases and
 * resolves aliases, letting unknown names through, and the second narrows that result to either
 * gurobi or scipy. The second calls the first through the module's namespace, so the caller must
 * bind `_normalize_solver` there before `_solve_backend` runs.
 */
#include "solver_names.hpp"

namespace rt {

namespace {

// Canonical name of a stripped, lower-cased solver name; names outside the
// alias table are their own canonical name.
py::object canonical_name(py::handle normalized) {
    auto is = [&](const char *alias) {
        return PyUnicode_CompareWithASCIIString(normalized.ptr(), alias) == 0;
    };
    if (is("highs") || is("scipy")) return py::reinterpret_borrow<py::object>(RT_STR("scipy"));
    if (is("gurobi")) return py::reinterpret_borrow<py::object>(RT_STR("gurobi"));
    return py::reinterpret_borrow<py::object>(normalized);
}

py::object normalize_solver_body(Args &a) {
    auto [solver] = a.take<1>();  // exactly a str, or None
    // None is tested first because the length macro is only valid on a str.
    if (solver.is_none() || PyUnicode_GET_LENGTH(solver.ptr()) == 0)
        return py::reinterpret_borrow<py::object>(RT_STR("scipy"));
    py::object s = steal(PyObject_CallMethodNoArgs(solver.ptr(), RT_STR("strip").ptr()));
    return canonical_name(steal(PyObject_CallMethodNoArgs(s.ptr(), RT_STR("lower").ptr())));
}

py::object solve_backend_body(Args &a) {
    py::object normalize = a.global("_normalize_solver");
    auto [solver] = a.take<1>();
    py::object canonical = normalize(solver);
    // Anything but gurobi falls back to scipy: " Gurobi " gives "gurobi", while "cplex" stays
    // "cplex" after normalising and becomes "scipy" here.
    if (eq(canonical, RT_STR("gurobi"))) return py::reinterpret_borrow<py::object>(RT_STR("gurobi"));
    return py::reinterpret_borrow<py::object>(RT_STR("scipy"));
}

}  // namespace

SolverNameFunctions make_solver_name_functions(py::dict module_globals) {
    SolverNameFunctions fns;
    fns.normalize_solver = make_function(
        {"_normalize_solver", "Normalize solver names for compiler/backend compatibility.",
         {P("solver", "Optional[str]")}, "str", normalize_solver_body},
        module_globals);
    fns.solve_backend = make_function(
        {"_solve_backend", "Normalize solver names for solve() backend selection.",
         {P("solver", "Optional[str]")}, "str", solve_backend_body},
        module_globals);
    return fns;
}

}  // namespace rt
