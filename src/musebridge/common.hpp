// Shared helpers and the function bodies of tanvex.musebridge, the "Orvane
// MCP" generation tool server.
//
// Every body looks the module-level names it uses up in the module namespace
// (then among the built-ins) at the moment it uses them, so a name rebound
// after import takes effect for the next call.  C++ evaluates call arguments
// in no fixed order, so where a Python call would look names up from left to
// right, the bodies do so in separate statements.
#pragma once

#include "pyrt.hpp"

namespace musebridge {

namespace py = pybind11;
using rt::Args;

inline py::object none() { return py::none(); }
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// A module-level name looked up in `globals`, then among the built-ins, as a
// Python function body does (NameError when neither has it).  For code that
// runs without the call's Args (the coroutine of the asynchronous back end).
py::object global_in(py::handle globals, const char *name);

// The generation server's argument tests, for bodies that convert
// `iterations` before testing the other arguments.
//   as_int: an int unchanged; any other number by its integer conversion
//   (whose own error propagates); anything else is the argument type error.
py::object as_int(const char *name, py::handle value);
void require_str(const char *name, py::handle value);           // exactly a str
void require_optional_str(const char *name, py::handle value);  // exactly a str, or None
// The result test of a "dict" result: exactly a dict, or None.
void require_dict_result(py::handle result);

// `fn(*args, **kwargs, **extra)`: the entries of the mapping `extra` follow
// those of `kwargs`; a name given twice is a TypeError, as in Python.
py::object call(py::handle fn, py::handle args, py::handle kwargs, py::handle extra = py::handle());

// True when `e` is of the Exception family (not an interruption or an exit).
inline bool ordinary(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// A tool's body: while it runs, what it prints goes to standard error, and
// no secret (an API-key environment variable's value) leaves it in its
// result or in its error; every text of either is one the protocol can
// carry (tool_output.hpp: wire_safe, wire_safe_error).
rt::Body tool(rt::Body body);

// Bodies, by the function they implement.
py::object normalize_provider_body(Args &a);
py::object build_llm_kwargs_body(Args &a);
py::object run_in_thread_body(Args &a);
py::object run_coro_in_thread_body(Args &a);
py::object try_import_linkmesh_body(Args &a);
py::object generate_with_best_available_backend_body(Args &a);
py::object ask_for_feedback_body(Args &a);
py::object list_providers_body(Args &a);
py::object list_models_body(Args &a);
py::object list_providers_tool_body(Args &a);
py::object list_models_tool_body(Args &a);
py::object list_methods_tool_body(Args &a);
py::object generate_tool_body(Args &a);
py::object ask_tool_body(Args &a);
py::object insight_tool_body(Args &a);

}  // namespace musebridge
