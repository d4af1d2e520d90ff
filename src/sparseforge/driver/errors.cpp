// The standard SemanticError messages.  Each factory returns the exception;
// its caller raises it.
#include "../bodies.hpp"

namespace sparseforge {

namespace {

py::object semantic_error(const Args &a, const py::str &message) {
    // Imported afresh on each call (served from the module cache), so a
    // rebinding of the module's own `SemanticError` name does not matter here.
    py::object cls = rt::import_from(a.globals(), "semantic_error", "SemanticError");
    return cls(message);
}

py::str text_of(py::handle v) {
    PyObject *r = PyObject_Format(v.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace

py::object gen_not_found_error(Args &a) {
    py::str what = text_of(a[1]), name = text_of(a[2]);
    return semantic_error(a, py::str("Not found: ") + what + py::str(" '") + name + py::str("'"));
}

py::object gen_unsupported_type_error(Args &a) {
    py::str context = text_of(a[1]), typ = text_of(a[2]);
    return semantic_error(a, py::str("Semantic Error: Unsupported ") + context + py::str(" type: ") + typ);
}

py::object gen_unsupported_operator_error(Args &a) {
    py::str context = text_of(a[1]), op = text_of(a[2]);
    return semantic_error(a, py::str("Semantic Error: Unsupported operator in ") + context + py::str(": ") + op);
}

}  // namespace sparseforge
