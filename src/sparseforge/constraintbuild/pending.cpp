// The closures of the build that later work brings: boolean reification
// (atomic_bool, bool_expr_var), comparison keys and truth columns
// (comparison_key, comparison_truth_var).  Until each lands it refuses loudly, naming the form
// it was given, so no constraint is ever skipped in silence.  To build one,
// define it in its own folder and delete its stand-in here.
#include "scope.hpp"

namespace sparseforge::constraintbuild {

using namespace pyops;

namespace {

[[noreturn]] void not_available(const char *closure, const char *what, py::handle node) {
    py::object type = PyDict_Check(node.ptr()) ? get(node, RT_STR("type")) : obj(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())));
    PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build: %s of type %R", closure, what,
                 type.ptr());
    throw py::error_already_set();
}

}  // namespace

std::pair<py::object, int> atomic_bool(BuildScope &, py::handle node, py::handle) {
    not_available("atomic_bool", "boolean literal", node);
}

py::object comparison_key(BuildScope &, py::handle node, py::handle) {
    not_available("comparison_key", "comparison", node);
}

py::object comparison_truth_var(BuildScope &, py::handle node, py::handle) {
    not_available("comparison_truth_var", "comparison", node);
}

py::object bool_expr_var(BuildScope &, py::handle node, py::handle) {
    not_available("bool_expr_var", "boolean expression", node);
}

}  // namespace sparseforge::constraintbuild
