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

}  // namespace sparseforge::column_names
