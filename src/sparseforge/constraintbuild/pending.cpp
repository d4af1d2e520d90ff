// The closure of the build that later work brings: the constraint handler
// (handle_constraint).  Until each lands it refuses loudly, naming the form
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

void handle_constraint(BuildScope &, py::handle constr, py::handle, py::handle) {
    not_available("handle_constraint", "constraint", constr);
}

}  // namespace sparseforge::constraintbuild
