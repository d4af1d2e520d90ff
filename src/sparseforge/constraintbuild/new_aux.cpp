// `_new_aux`: a new binary column of the build, for boolean reification.
#include "scope.hpp"
#include "../column_names.hpp"

namespace sparseforge::constraintbuild {

using namespace pyops;

namespace {

// v.append(x): a list directly, anything else through its own method.
void append(py::handle v, py::handle x) {
    if (PyList_CheckExact(v.ptr())) list_append(v, x);
    else method(v, RT_STR("append"))(x);
}

}  // namespace

py::object new_aux(BuildScope &scope) {
    py::handle self = scope.self;
    py::object aux_created = rt::attr(self, RT_STR("aux_created"));
    py::object var_indices = rt::attr(self, RT_STR("var_indices"));
    // "_baux" + the number of auxiliary columns of this build so far; when a
    // column already has that name (a model name, a column of an earlier
    // build), the next number that is free, so no two columns share a name.
    Py_ssize_t k = std::max(size(aux_created), scope.next_baux);
    py::str name;
    while (true) {
        name = py::str("_baux" + std::to_string(k));
        if (!contains(var_indices, name)) break;
        ++k;
    }
    scope.next_baux = k + 1;

    column_names::add_binary_column(self, name);
    append(aux_created, name);
    return name;
}

}  // namespace sparseforge::constraintbuild
