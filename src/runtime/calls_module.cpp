// tanvex._calls: the tool calls' cancellation, as the shared runtime keeps
// it (rt::CancellableCall: the capsule in the thread's state dict), for the
// package's Python code: the program runner checks here for the cancellation
// of the call its thread works for, whichever server made the call.
#include "pyrt.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_calls, m, py::multiple_interpreters::not_supported()) {
    rt::prime_thread_state();
    m.doc() = py::str("The tool calls' cancellation, as the tool servers' shared runtime keeps it.");
    rt::def_function(m, {"cancellation_point",
                         "Raise the cancellation of the tool call this thread works for, if the call was "
                         "cancelled; else return whether the thread works for a cancellable tool call.",
                         {}, "bool", [](rt::Args &) -> py::object {
                             rt::raise_if_cancelled();
                             return py::bool_(rt::working_for_a_call());
                         }});
}
