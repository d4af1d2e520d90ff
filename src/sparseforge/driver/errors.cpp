// The standard SemanticError messages.  Each factory returns the exception;
// its caller raises it.  SemanticError is imported afresh on each call
// (served from the module cache), so a rebinding of the module's own
// `SemanticError` name does not matter here.
#include "../evaluator/common.hpp"
#include "../pyops.hpp"

#include <string>

namespace sparseforge {

using namespace pyops;

py::object gen_not_found_error(Args &a) {
    auto [self, what_arg, name_arg] = a.take<3>();
    (void)self;
    py::str what = text(what_arg), name = text(name_arg);
    return semantic_error_imported(a)(py::str("Not found: ") + what + py::str(" '") + name + py::str("'"));
}

py::object gen_unsupported_type_error(Args &a) {
    auto [self, context_arg, typ_arg] = a.take<3>();
    (void)self;
    py::str context = text(context_arg), typ = text(typ_arg);
    // A decision variable in a filter or a conditional's condition: say
    // that these take data only.
    if (PyUnicode_CompareWithASCIIString(typ.ptr(), "non-ground condition") == 0) {
        const std::string c = py::cast<std::string>(context);
        const std::string where = c == "conditional"     ? "the condition of a conditional"
                                  : c == "sum filter"    ? "the filter of a sum"
                                  : c == "forall filter" ? "the filter of a forall"
                                                         : "the " + c;
        return semantic_error_imported(a)(evaluator::data_only_message(where.c_str()));
    }
    return semantic_error_imported(a)(py::str("Semantic Error: Unsupported ") + context + py::str(" type: ") + typ);
}

py::object gen_unsupported_operator_error(Args &a) {
    auto [self, context_arg, op_arg] = a.take<3>();
    (void)self;
    py::str context = text(context_arg), op = text(op_arg);
    return semantic_error_imported(a)(py::str("Semantic Error: Unsupported operator in ") + context + py::str(": ") + op);
}

}  // namespace sparseforge
