// Numbered column names.
#include "numbering.hpp"

#include "../resolution/common.hpp"

namespace sparseforge::numbering {

using namespace pyops;

namespace {

// {base name: last number found taken}, valid for `indices` as it is now;
// a null object when nothing can be remembered.
py::object hints_for(py::handle self, py::handle indices) {
    if (!PyDict_CheckExact(indices.ptr())) return py::object();
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_column_numbering_hints").ptr(), &raw) < 0)
        throw py::error_already_set();
    py::object hints = py::reinterpret_steal<py::object>(raw);
    if (hints && PyList_CheckExact(hints.ptr()) && PyList_GET_SIZE(hints.ptr()) == 3 &&
        PyList_GET_ITEM(hints.ptr(), 0) == indices.ptr() &&
        resolution::stamp_current(PyList_GET_ITEM(hints.ptr(), 1)) &&
        PyDict_CheckExact(PyList_GET_ITEM(hints.ptr(), 2)))
        return obj(PyList_GET_ITEM(hints.ptr(), 2));
    py::object stamp = resolution::removal_stamp(indices);
    if (stamp.is_none()) return py::object();
    py::dict fresh;
    rt::set_attr(self, RT_STR("_column_numbering_hints"), py::list(py::make_tuple(obj(indices), stamp, fresh)));
    return fresh;
}

py::object numbered(py::handle base, long long k) { return py::str("{}_{}").format(base, k); }

}  // namespace

py::object first_free_name(py::handle self, py::handle indices, py::handle base) {
    guard_key(base);
    py::object hints = PyUnicode_CheckExact(base.ptr()) ? hints_for(self, indices) : py::object();
    long long k = 0;
    if (hints) {
        // Numbers 1..k are all taken, so k cannot exceed the number of
        // columns: anything else is ignored (and the count never overflows).
        py::object last = dict_find(hints, base);
        if (last && PyLong_CheckExact(last.ptr())) {
            long long hint = PyLong_AsLongLong(last.ptr());
            if (PyErr_Occurred()) PyErr_Clear();
            else if (hint >= 1 && hint <= PyDict_GET_SIZE(indices.ptr())) k = hint;
        }
    }
    py::object name = k > 0 ? numbered(base, k) : obj(base);
    while (contains(indices, name)) name = numbered(base, ++k);
    if (hints && k > 1) set_item(hints, base, py::int_(k - 1));
    return name;
}

}  // namespace sparseforge::numbering
