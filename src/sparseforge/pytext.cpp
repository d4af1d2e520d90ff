// Texts of values inside the emitted program.
#include "pytext.hpp"

namespace sparseforge::pytext {

using pyops::item;
using pyops::join;
using pyops::repr_of;
using pyops::steal;
using pyops::str_of;
using pyops::text;

namespace {

py::str float_code_of(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::str(rt::float_code(d));
}

void append_code_repr(py::list &out, py::handle v);

void append_items(py::list &out, py::handle seq) {
    // A tuple copy keeps every item alive whatever an item's repr does.
    py::object items = steal(PySequence_Tuple(seq.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out.append(RT_STR(", "));
        append_code_repr(out, PyTuple_GET_ITEM(items.ptr(), i));
    }
}

void append_code_repr(py::list &out, py::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o)) {
        out.append(float_code_of(v));
        return;
    }
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) {
        rt::RecursionGuard guard(" while writing a value into program code");
        if (PyList_Check(o)) {
            out.append(RT_STR("["));
            append_items(out, v);
            out.append(RT_STR("]"));
        } else if (PyTuple_Check(o)) {
            out.append(RT_STR("("));
            append_items(out, v);
            if (PyTuple_GET_SIZE(o) == 1) out.append(RT_STR(","));
            out.append(RT_STR(")"));
        } else {
            out.append(RT_STR("{"));
            // A snapshot of the items, for the same reason.
            py::object items = steal(PyDict_Items(o));
            Py_ssize_t n = PyList_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
                if (i) out.append(RT_STR(", "));
                append_code_repr(out, PyTuple_GET_ITEM(kv, 0));
                out.append(RT_STR(": "));
                append_code_repr(out, PyTuple_GET_ITEM(kv, 1));
            }
            out.append(RT_STR("}"));
        }
        return;
    }
    out.append(repr_of(v));
}

}  // namespace

py::str code_text(py::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o)) return float_code_of(v);
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return code_repr(v);
    return str_of(o);
}

py::str code_repr(py::handle v) {
    if (!(PyFloat_Check(v.ptr()) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyDict_Check(v.ptr())))
        return repr_of(v);
    py::list out;
    append_code_repr(out, v);
    return join(RT_STR(""), out);
}

py::str bounds_code(py::handle bounds) {
    py::list pieces;
    pieces.append(RT_STR("["));
    bool first = true;
    for (py::handle pair : bounds) {
        if (!first) pieces.append(RT_STR(", "));
        first = false;
        pieces.append(RT_STR("["));
        pieces.append(code_text(item(pair, 0)));
        pieces.append(RT_STR(", "));
        pieces.append(code_text(item(pair, 1)));
        pieces.append(RT_STR("]"));
    }
    pieces.append(RT_STR("]"));
    return join(RT_STR(""), pieces);
}

py::str comment_safe(py::handle t) {
    py::object s = py::reinterpret_borrow<py::object>(t);
    if (!PyUnicode_Check(s.ptr())) s = text(t);
    if (PyUnicode_FindChar(s.ptr(), '\n', 0, PyUnicode_GET_LENGTH(s.ptr()), 1) == -1 &&
        PyUnicode_FindChar(s.ptr(), '\r', 0, PyUnicode_GET_LENGTH(s.ptr()), 1) == -1)
        return py::reinterpret_steal<py::str>(s.release());
    s = steal(PyUnicode_Replace(s.ptr(), py::str("\r").ptr(), py::str(" ").ptr(), -1));
    s = steal(PyUnicode_Replace(s.ptr(), py::str("\n").ptr(), py::str(" ").ptr(), -1));
    return py::reinterpret_steal<py::str>(s.release());
}

}  // namespace sparseforge::pytext
