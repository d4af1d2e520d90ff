// Registry and data utilities.
#include "../pyops.hpp"
#include "../numbering.hpp"

namespace sparseforge {

// Adds one column under a free name derived from `base` and returns the name with its position.
// The position is the length of var_names before the append, so with three names present the new
// column is 3 and var_indices agrees with the list.
py::object gen_add_variable(Args &a) {
    auto [self, base, lower, upper] = a.take<4>();
    py::object indices = rt::attr(self, RT_STR("var_indices"));
    py::object name = numbering::first_free_name(self, indices, base);
    py::object names = rt::attr(self, RT_STR("var_names"));
    py::int_ column(py::len(names));
    rt::attr(names, RT_STR("append"))(name);
    indices[name] = column;
    // The bounds are stored only when both lists exist, so one never grows without the other.
    if (rt::hasattr(self, RT_STR("lower_bounds")) && rt::hasattr(self, RT_STR("upper_bounds"))) {
        rt::attr(rt::attr(self, RT_STR("lower_bounds")), RT_STR("append"))(lower);
        rt::attr(rt::attr(self, RT_STR("upper_bounds")), RT_STR("append"))(upper);
    }
    return py::make_tuple(name, column);
}

// Turns a flat list such as ["a", 1, "b", 2.5] into {"a": 1, "b": 2.5}. Any other shape gives
// None, not an error; a repeated key keeps its last value.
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
        // Bools pass too, being ints in Python.
        if (!PyUnicode_Check(key) || !(PyLong_Check(value) || PyFloat_Check(value))) return py::none();
    }
    py::dict result;
    for (Py_ssize_t i = 0; i < n; i += 2)
        pyops::set_item(result, PyTuple_GET_ITEM(items.ptr(), i), PyTuple_GET_ITEM(items.ptr(), i + 1));
    return result;
}

}  // namespace sparseforge
