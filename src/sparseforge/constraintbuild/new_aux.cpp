// `_new_aux`: a new binary column of the build, for boolean reification.
#include "scope.hpp"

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

    py::object var_names = rt::attr(self, RT_STR("var_names"));
    append(var_names, name);
    set_item(var_indices, name, py::int_(size(var_names) - 1));
    py::list pair(2);
    pair[0] = py::int_(0);
    pair[1] = py::int_(1);
    append(rt::attr(self, RT_STR("bounds")), pair);
    if (rt::hasattr(self, RT_STR("integrality"))) {
        append(rt::attr(self, RT_STR("integrality")), py::int_(1));
    } else {
        py::list one;
        one.append(py::int_(1));
        rt::set_attr(self, RT_STR("integrality"), one);
    }
    if (rt::hasattr(self, RT_STR("c"))) {
        py::object c = rt::attr(self, RT_STR("c"));
        if (size(c) < size(var_names)) append(c, py::float_(0.0));
    }
    append(aux_created, name);
    return name;
}

}  // namespace sparseforge::constraintbuild
