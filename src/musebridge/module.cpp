// tanvex.musebridge: the MCP tool server module (its tools arrive with their own change).
#include "pyrt.hpp"

namespace py = pybind11;

PYBIND11_MODULE(musebridge, m, py::multiple_interpreters::not_supported()) { (void)m; }
