// Python-level text and access helpers of the driver.
#include "pytext.hpp"

namespace sparseforge::pytext {

namespace {

// Takes over the new reference a C API call returned. Null means the call failed with a Python
// error pending, which is thrown on as a C++ exception. A borrowed reference must not be passed,
// since the wrapper would later release a count it doesn't own.
py::object steal(PyObject *r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::str float_code_of(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is also an ordinary value, so it counts as failure only when an error is pending.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::str(rt::float_code(d));
}

void append_code_repr(py::list &out, py::handle v);

// Writes the items separated by ", " without brackets, which the caller adds. It and
// append_code_repr call each other to descend through nested lists and tuples.
void append_items(py::list &out, py::handle seq) {
    // A tuple copy keeps every item alive whatever an item's repr does.
    py::object items = steal(PySequence_Tuple(seq.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out.append(RT_STR(", "));
        append_code_repr(out, PyTuple_GET_ITEM(items.ptr(), i));
    }
}

// Appends the literal to `out` in small pieces that code_repr joins once at the end. The checks
// accept subclasses too, so a list subclass is written as a plain list literal and its own repr is
// not used.
void append_code_repr(py::list &out, py::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o)) {
        out.append(float_code_of(v));
        return;
    }
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) {
        // A container can hold itself, and without a guard the descent would then never end.
        rt::RecursionGuard guard(" while writing a value into program code");
        if (PyList_Check(o)) {
            out.append(RT_STR("["));
            append_items(out, v);
            out.append(RT_STR("]"));
        } else if (PyTuple_Check(o)) {
            out.append(RT_STR("("));
            append_items(out, v);
            // A single item needs the trailing comma: (1) would read back as the number 1, (1,) as
            // a tuple.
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

py::str text(py::handle v) {
    // Only an exact str is returned as it is; a str subclass goes through formatting, because it
    // may define its own __format__.
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(v.ptr(), nullptr)).release());
}

py::str repr_of(py::handle v) { return py::reinterpret_steal<py::str>(steal(PyObject_Repr(v.ptr())).release()); }

py::str code_text(py::handle v) {
    PyObject *o = v.ptr();
    // A string at the top level stays unquoted, while inside a container it is quoted: 'a' gives
    // a, but ['a'] gives ['a'].
    if (PyUnicode_Check(o)) return py::reinterpret_steal<py::str>(steal(PyObject_Str(o)).release());
    if (PyFloat_Check(o)) return float_code_of(v);
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return code_repr(v);
    return py::reinterpret_steal<py::str>(steal(PyObject_Str(o)).release());
}

py::str code_repr(py::handle v) {
    // Values that are neither floats nor containers need no piece list, so their plain repr is the
    // result.
    if (!(PyFloat_Check(v.ptr()) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyDict_Check(v.ptr())))
        return repr_of(v);
    py::list out;
    append_code_repr(out, v);
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(RT_STR("").ptr(), out.ptr())).release());
}

// Reads just positions 0 and 1 of each pair, so [[0, None], [0, 1]] gives "[[0, None], [0, 1]]"
// and an empty list gives "[]". A shorter pair raises the error of its own item lookup.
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
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(RT_STR("").ptr(), pieces.ptr())).release());
}

py::str comment_safe(py::handle t) {
    py::object s = py::reinterpret_borrow<py::object>(t);
    if (!PyUnicode_Check(s.ptr())) s = text(t);
    // Text without either character is handed back as the same object, with no copy made.
    if (PyUnicode_FindChar(s.ptr(), '\n', 0, PyUnicode_GET_LENGTH(s.ptr()), 1) == -1 &&
        PyUnicode_FindChar(s.ptr(), '\r', 0, PyUnicode_GET_LENGTH(s.ptr()), 1) == -1)
        return py::reinterpret_steal<py::str>(s.release());
    // Each character is replaced singly, so a CR LF pair becomes two blanks and the length stays
    // the same.
    s = steal(PyUnicode_Replace(s.ptr(), py::str("\r").ptr(), py::str(" ").ptr(), -1));
    s = steal(PyUnicode_Replace(s.ptr(), py::str("\n").ptr(), py::str(" ").ptr(), -1));
    return py::reinterpret_steal<py::str>(s.release());
}

void unpack2(py::handle v, py::object &first, py::object &second) {
    // Checked before asking for an iterator so that the message is the one for unpacking. The
    // sequence test lets through objects that iterate by __getitem__ alone.
    if (Py_TYPE(v.ptr())->tp_iter == nullptr && !PySequence_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject *it = PyObject_GetIter(v.ptr());
    if (!it) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    // Both values wait here until the length is known to be two, so a failed unpacking leaves
    // `first` and `second` unchanged.
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *x = PyIter_Next(it);
        if (!x) {
            // A null result means either exhaustion or an exception in the iterator; the pending
            // error tells them apart and must not be replaced by the ValueError.
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = py::reinterpret_steal<py::object>(x);
    }
    // One further step is enough to detect a surplus, so even an endless iterator is refused at
    // once. The step does consume that third item.
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    first = std::move(got[0]);
    second = std::move(got[1]);
}

py::object item(py::handle v, Py_ssize_t i) {
    // The index goes through the general item protocol, so on a dict this looks up the key `i`
    // instead of a position.
    py::object key = steal(PyLong_FromSsize_t(i));
    return steal(PyObject_GetItem(v.ptr(), key.ptr()));
}

py::object get(py::handle d, py::handle key) { return rt::attr(d, RT_STR("get"))(key); }

py::object get(py::handle d, py::handle key, py::handle dflt) { return rt::attr(d, RT_STR("get"))(key, dflt); }

bool contains(py::handle container, py::handle key) {
    // The result is 1, 0 or -1, and -1 must be thrown before the conversion to bool, which would
    // turn an error into true.
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

Py_ssize_t size(py::handle v) {
    Py_ssize_t n = PyObject_Size(v.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

void raise(py::handle exc) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    // An exception class is refused as well as any other object: callers must pass an instance, as
    // raise_semantic does by calling the class first.
    if (!PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw py::error_already_set();
    }
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}

void raise_semantic(const Args &a, py::handle message) {
    py::object cls = a.global("SemanticError");
    raise(cls(message));
}

py::object module_logger(const Args &a) {
    return a.global("logging").attr("getLogger")(RT_STR("tanvex.sparseforge"));
}

bool debug_enabled(py::handle logger) {
    return truthy(rt::attr(logger, RT_STR("isEnabledFor"))(py::int_(10)));  // logging.DEBUG
}

}  // namespace sparseforge::pytext
