// Registry and data utilities.
#include "../pyops.hpp"

namespace sparseforge {

py::object gen_add_variable(Args &a) {
    py::handle self = a[0], base = a[1], lower = a[2], upper = a[3];
    py::object indices = rt::attr(self, RT_STR("var_indices"));
    py::object name = py::reinterpret_borrow<py::object>(base);
    long k = 0;
    pyops::guard_key(base);
    while (true) {
        int taken = PySequence_Contains(indices.ptr(), name.ptr());
        if (taken < 0) throw py::error_already_set();
        if (!taken) break;
        ++k;
        name = py::str("{}_{}").format(base, k);
    }
    py::object names = rt::attr(self, RT_STR("var_names"));
    py::int_ column(py::len(names));
    rt::attr(names, RT_STR("append"))(name);
    indices[name] = column;
    if (py::hasattr(self, "lower_bounds") && py::hasattr(self, "upper_bounds")) {
        rt::attr(rt::attr(self, RT_STR("lower_bounds")), RT_STR("append"))(lower);
        rt::attr(rt::attr(self, RT_STR("upper_bounds")), RT_STR("append"))(upper);
    }
    return py::make_tuple(name, column);
}

py::object gen_convert_flat_kv_to_dict(Args &a) {
    py::handle data = a[1];
    if (!PyList_Check(data.ptr())) return py::none();
    Py_ssize_t n = PyList_GET_SIZE(data.ptr());
    if (n % 2 != 0 || n == 0) return py::none();
    for (Py_ssize_t i = 0; i < n; i += 2) {
        PyObject *key = PyList_GET_ITEM(data.ptr(), i);
        PyObject *value = PyList_GET_ITEM(data.ptr(), i + 1);
        if (!PyUnicode_Check(key) || !(PyLong_Check(value) || PyFloat_Check(value))) return py::none();
    }
    py::dict result;
    for (Py_ssize_t i = 0; i < n; i += 2)
        result[PyList_GET_ITEM(data.ptr(), i)] = PyList_GET_ITEM(data.ptr(), i + 1);
    return std::move(result);
}

}  // namespace sparseforge
