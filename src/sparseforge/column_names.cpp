// Indexed column names.
#include "column_names.hpp"

namespace sparseforge::column_names {

using namespace pyops;

py::str bracket(py::handle base, py::handle key) {
    return concat({base, RT_STR("["), repr_of(key), RT_STR("]")});
}

py::str underscore(py::handle base, py::handle texts) {
    const Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
    if (n == 0) return concat({base, RT_STR("_")});
    py::list parts(n + 1);
    PyList_SET_ITEM(parts.ptr(), 0, Py_NewRef(base.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(parts.ptr(), i + 1, Py_NewRef(PyList_GET_ITEM(texts.ptr(), i)));
    return join(RT_STR("_"), parts);
}

namespace {

// v.append(x): a list directly, anything else through its own method.
void append(py::handle v, py::handle x) {
    if (PyList_CheckExact(v.ptr()))
        list_append(v, x);
    else
        method(v, RT_STR("append"))(x);
}

}  // namespace

Py_ssize_t add_binary_column(py::handle self, py::handle name) {
    py::object var_names = rt::attr(self, RT_STR("var_names"));
    append(var_names, name);
    const Py_ssize_t index = size(var_names) - 1;
    set_item(rt::attr(self, RT_STR("var_indices")), name, py::int_(index));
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
        py::object costs = rt::attr(self, RT_STR("c"));
        if (size(costs) < size(var_names)) append(costs, py::float_(0.0));
    }
    return index;
}

}  // namespace sparseforge::column_names
