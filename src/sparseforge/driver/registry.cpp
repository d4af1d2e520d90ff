// Registry and data utilities.
#include "../pyops.hpp"
#include "../resolution/common.hpp"

namespace sparseforge {

namespace {

// The numbering of _add_variable starts from 1 on every call, so many
// columns registered under one base name would each probe every number
// taken before.  The generator remembers, per base name, the last number
// found taken; while no key has left `var_indices` since (the removal
// stamp tells), the base name and every number up to that one are still
// taken, and the probe resumes after it.
//
// Hint layout (a list): [var_indices, removal stamp, {base name: k}].
py::object numbering_hints(py::handle self, py::handle indices) {
    if (!PyDict_CheckExact(indices.ptr())) return py::object();
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_column_numbering_hints").ptr(), &raw) < 0)
        throw py::error_already_set();
    py::object hints = py::reinterpret_steal<py::object>(raw);
    if (hints && PyList_CheckExact(hints.ptr()) && PyList_GET_SIZE(hints.ptr()) == 3 &&
        PyList_GET_ITEM(hints.ptr(), 0) == indices.ptr() &&
        resolution::stamp_current(PyList_GET_ITEM(hints.ptr(), 1)) &&
        PyDict_CheckExact(PyList_GET_ITEM(hints.ptr(), 2)))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(hints.ptr(), 2));
    py::object stamp = resolution::removal_stamp(indices);
    if (stamp.is_none()) return py::object();
    py::dict fresh;
    rt::set_attr(self, RT_STR("_column_numbering_hints"),
                 py::list(py::make_tuple(py::reinterpret_borrow<py::object>(indices), stamp, fresh)));
    return fresh;
}

}  // namespace

py::object gen_add_variable(Args &a) {
    auto [self, base, lower, upper] = a.take<4>();
    py::object indices = rt::attr(self, RT_STR("var_indices"));
    py::object name = py::reinterpret_borrow<py::object>(base);
    long k = 0;
    pyops::guard_key(base);
    py::object hints = PyUnicode_CheckExact(base.ptr()) ? numbering_hints(self, indices) : py::object();
    if (hints) {
        // A hint is the last number found taken, so numbers 1..k all are:
        // it cannot exceed the number of columns (anything else is ignored,
        // and the count below never overflows).
        py::object last = pyops::dict_find(hints, base);
        if (last && PyLong_CheckExact(last.ptr())) {
            long long hint = PyLong_AsLongLong(last.ptr());
            if (PyErr_Occurred()) PyErr_Clear();
            else if (hint >= 1 && hint <= PyDict_GET_SIZE(indices.ptr())) k = static_cast<long>(hint);
            if (k > 0) name = py::str("{}_{}").format(base, k);
        }
    }
    while (pyops::contains(indices, name)) {
        ++k;
        name = py::str("{}_{}").format(base, k);
    }
    if (hints && k > 0) hints[base] = py::int_(k - 1);
    py::object names = rt::attr(self, RT_STR("var_names"));
    py::int_ column(py::len(names));
    rt::attr(names, RT_STR("append"))(name);
    indices[name] = column;
    if (rt::hasattr(self, RT_STR("lower_bounds")) && rt::hasattr(self, RT_STR("upper_bounds"))) {
        rt::attr(rt::attr(self, RT_STR("lower_bounds")), RT_STR("append"))(lower);
        rt::attr(rt::attr(self, RT_STR("upper_bounds")), RT_STR("append"))(upper);
    }
    return py::make_tuple(name, column);
}

py::object gen_convert_flat_kv_to_dict(Args &a) {
    auto [self, data] = a.take<2>();
    (void)self;
    if (!PyList_Check(data.ptr())) return py::none();
    // A snapshot owns every item: hashing a key may run code that changes
    // the caller's list.
    py::object items = pyops::steal(PySequence_Tuple(data.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n % 2 != 0 || n == 0) return py::none();
    for (Py_ssize_t i = 0; i < n; i += 2) {
        PyObject *key = PyTuple_GET_ITEM(items.ptr(), i);
        PyObject *value = PyTuple_GET_ITEM(items.ptr(), i + 1);
        if (!PyUnicode_Check(key) || !(PyLong_Check(value) || PyFloat_Check(value))) return py::none();
    }
    py::dict result;
    for (Py_ssize_t i = 0; i < n; i += 2)
        pyops::set_item(result, PyTuple_GET_ITEM(items.ptr(), i), PyTuple_GET_ITEM(items.ptr(), i + 1));
    return result;
}

}  // namespace sparseforge
