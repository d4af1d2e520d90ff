// The standard SemanticError messages.  Each factory returns the exception;
// its caller raises it.  SemanticError is imported afresh on each call
// (served from the module cache), so a rebinding of the module's own
// `SemanticError` name does not matter here.
#include "../pyops.hpp"

namespace sparseforge {

using namespace pyops;

py::object gen_not_found_error(Args &a) {
    py::str what = text(a[1]), name = text(a[2]);
    return semantic_error_imported(a)(py::str("Not found: ") + what + py::str(" '") + name + py::str("'"));
}

py::object gen_unsupported_type_error(Args &a) {
    py::str context = text(a[1]), typ = text(a[2]);
    return semantic_error_imported(a)(py::str("Semantic Error: Unsupported ") + context + py::str(" type: ") + typ);
}

py::object gen_unsupported_operator_error(Args &a) {
    py::str context = text(a[1]), op = text(a[2]);
    return semantic_error_imported(a)(py::str("Semantic Error: Unsupported operator in ") + context + py::str(": ") + op);
}

}  // namespace sparseforge
