// Auxiliary binary columns: a new 0/1 integer column under the first free
// name among a base, base_1, base_2, ...
#include "../bodies.hpp"
#include "../pyops.hpp"
#include "../resolution/common.hpp"

namespace sparseforge {

using namespace pyops;

namespace {

// Probing every name from the base up on each call would cost k lookups
// for the k-th column of one base.  The generator remembers, per base name,
// the last number found taken; while no key has left `var_indices` since
// (the removal stamp tells), the base and every number up to that one are
// still taken, so the probe resumes after it and finds the same first free
// name.
//
// Cache layout (a list): [var_indices, removal stamp, {base name: k}].
py::object aux_numbering(py::handle self, py::handle indices) {
    if (!PyDict_CheckExact(indices.ptr())) return py::object();
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_aux_binary_numbering").ptr(), &raw) < 0)
        throw py::error_already_set();
    py::object cache = py::reinterpret_steal<py::object>(raw);
    if (cache && PyList_CheckExact(cache.ptr()) && PyList_GET_SIZE(cache.ptr()) == 3 &&
        PyList_GET_ITEM(cache.ptr(), 0) == indices.ptr() &&
        resolution::stamp_current(PyList_GET_ITEM(cache.ptr(), 1)) &&
        PyDict_CheckExact(PyList_GET_ITEM(cache.ptr(), 2)))
        return obj(PyList_GET_ITEM(cache.ptr(), 2));
    py::object stamp = resolution::removal_stamp(indices);
    if (stamp.is_none()) return py::object();
    py::dict fresh;
    rt::set_attr(self, RT_STR("_aux_binary_numbering"), py::list(py::make_tuple(obj(indices), stamp, fresh)));
    return fresh;
}

// The generator's list attribute `name`, created empty when missing.
py::object list_attr(py::handle self, py::handle name) {
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), name.ptr(), &raw) < 0) throw py::error_already_set();
    if (raw) return py::reinterpret_steal<py::object>(raw);
    py::list fresh;
    rt::set_attr(self, name, fresh);
    return fresh;
}

void append(py::handle list, py::handle v) {
    if (PyList_CheckExact(list.ptr()))
        list_append(list, v);
    else
        rt::attr(list, RT_STR("append"))(v);
}

}  // namespace

py::object gen_ensure_aux_binary(Args &a) {
    auto [self, base] = a.take<2>();
    py::object indices = rt::attr(self, RT_STR("var_indices"));
    py::object numbering = PyUnicode_CheckExact(base.ptr()) ? aux_numbering(self, indices) : py::object();
    long k = 0;
    py::object name = obj(base);
    if (numbering) {
        py::object last = dict_find(numbering, base);
        if (last && PyLong_CheckExact(last.ptr())) {
            // Numbers 1..k are taken, so k cannot exceed the number of columns.
            long long hint = PyLong_AsLongLong(last.ptr());
            if (PyErr_Occurred())
                PyErr_Clear();
            else if (hint >= 0 && hint <= PyDict_GET_SIZE(indices.ptr()))
                k = static_cast<long>(hint);
        }
        if (k > 0) name = py::str("{}_{}").format(base, k);
    }
    while (contains(indices, name)) {
        ++k;
        name = py::str("{}_{}").format(base, k);
    }
    py::object names = rt::attr(self, RT_STR("var_names"));
    py::object column = py::int_(size(names));
    set_item(indices, name, column);
    if (numbering) set_item(numbering, base, py::int_(k));
    append(names, name);
    py::list pair(2);
    pair[0] = py::int_(0);
    pair[1] = py::int_(1);
    append(list_attr(self, RT_STR("bounds")), pair);
    append(list_attr(self, RT_STR("integrality")), py::int_(1));
    append(list_attr(self, RT_STR("c")), py::float_(0.0));
    append(list_attr(self, RT_STR("aux_created")), name);
    return name;
}

}  // namespace sparseforge
