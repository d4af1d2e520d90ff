// Indexed column names.
#include "column_names.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace sparseforge::column_names {

using namespace pyops;

namespace {

// repr(v) appended, for the plain scalars whose repr is written here (ints
// that fit a long long, finite floats, None, bools, strs of printable ASCII
// characters without quote or backslash); false for any other value.
bool append_repr(std::string &out, PyObject *v) {
    if (v == Py_None) return out += "None", true;
    if (v == Py_True) return out += "True", true;
    if (v == Py_False) return out += "False", true;
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, x);
        out.append(buf, r.ptr);
        return true;
    }
    if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(d)) return false;
        out += rt::float_text(d);
        return true;
    }
    if (!PyUnicode_CheckExact(v) || !PyUnicode_IS_ASCII(v)) return false;
    const char *p = static_cast<const char *>(PyUnicode_DATA(v));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (p[i] < 0x20 || p[i] > 0x7e || p[i] == '\'' || p[i] == '\\') return false;
    out += '\'';
    out.append(p, static_cast<size_t>(n));
    out += '\'';
    return true;
}

}  // namespace

py::str bracket(py::handle base, py::handle key) {
    // A tuple of plain scalars under an ASCII base, written here in one
    // piece: the same text as the interpreter's repr.
    PyObject *b = base.ptr(), *k = key.ptr();
    if (PyUnicode_CheckExact(b) && PyUnicode_IS_ASCII(b) && PyTuple_CheckExact(k)) {
        thread_local std::string text;
        text.assign(static_cast<const char *>(PyUnicode_DATA(b)), static_cast<size_t>(PyUnicode_GET_LENGTH(b)));
        text += "[(";
        const Py_ssize_t n = PyTuple_GET_SIZE(k);
        bool plain = true;
        for (Py_ssize_t i = 0; plain && i < n; ++i) {
            if (i) text += ", ";
            plain = append_repr(text, PyTuple_GET_ITEM(k, i));
        }
        if (plain) {
            if (n == 1) text += ',';
            text += ")]";
            return ascii_str(text.data(), text.size());
        }
    }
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
