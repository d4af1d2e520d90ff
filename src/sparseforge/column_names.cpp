// Indexed column names.
#include "column_names.hpp"

#include <charconv>
#include <string>
#include <string_view>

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

py::object int_indexed_name(py::handle base, const long long *values, size_t n, py::handle registry,
                            py::handle data) {
    if (n == 0) return py::object();
    auto accepted = [&](py::handle name) { return contains(registry, name) || contains(data, name); };
    // The texts after the base, built once: "[(1,)]" or "[(1, 2)]", and
    // "_1" or "_1_2".
    std::string bracket = "[(", underscore;
    char digits[24];
    for (size_t d = 0; d < n; ++d) {
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, values[d]);
        (void)ec;  // 24 characters hold any long long
        const std::string_view v(digits, static_cast<size_t>(end - digits));
        if (d) bracket += ", ";
        bracket += v;
        underscore += '_';
        underscore += v;
    }
    bracket += n == 1 ? ",)]" : ")]";
    auto joined = [&](const std::string &tail) {
        py::object t = ascii_str(tail.data(), tail.size());
        return steal(PyUnicode_Concat(base.ptr(), t.ptr()));
    };
    if (accepted(joined(bracket))) return py::object();
    py::object name = joined(underscore);
    return accepted(name) ? name : py::object();
}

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
