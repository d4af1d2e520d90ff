// Texts of values inside the emitted program.
#include "pytext.hpp"

#include <charconv>
#include <string>
#include <string_view>

namespace sparseforge::pytext {

using pyops::item;
using pyops::join;
using pyops::repr_of;
using pyops::steal;
using pyops::str_of;
using pyops::text;

namespace {

// Collects the pieces of a text.  ASCII pieces are copied into one buffer;
// any other str is kept as an object between the buffered runs, and the
// pieces are joined at the end: the text is the same either way.
class TextBuilder {
  public:
    void ascii(std::string_view s) { buf_.append(s); }
    void ascii(char c) { buf_.push_back(c); }
    // A str (exact or not) appended as its text.
    void piece(py::handle str) {
        PyObject *o = str.ptr();
        if (PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o)) {
            buf_.append(static_cast<const char *>(PyUnicode_DATA(o)), static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
            return;
        }
        flush();
        pieces_.append(str);
    }
    py::str finish() {
        if (pieces_.size() == 0) return pyops::ascii_str(buf_.data(), buf_.size());
        flush();
        return join(RT_STR(""), pieces_);
    }

  private:
    void flush() {
        if (buf_.empty()) return;
        pieces_.append(pyops::ascii_str(buf_.data(), buf_.size()));
        buf_.clear();
    }
    std::string buf_;
    py::list pieces_;
};

void append_float_code(TextBuilder &out, py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    out.ascii(rt::float_code(d));
}

// Decimal text of an exact int that fits in a long long; false otherwise.
bool append_small_int(TextBuilder &out, PyObject *o) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return false;
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.ascii(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    return true;
}

// repr() of an exact ASCII str made only of printable characters other than
// quote and backslash is the text between single quotes; false otherwise.
bool append_plain_str_repr(TextBuilder &out, PyObject *o) {
    if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_ASCII(o)) return false;
    const char *s = static_cast<const char *>(PyUnicode_DATA(o));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x7f || c == '\'' || c == '\\') return false;
    }
    out.ascii('\'');
    out.ascii(std::string_view(s, static_cast<size_t>(n)));
    out.ascii('\'');
    return true;
}

// repr(v) for a value other than a float, list, tuple or dict.
void append_repr(TextBuilder &out, py::handle v) {
    PyObject *o = v.ptr();
    if (o == Py_None) return out.ascii("None");
    if (o == Py_True) return out.ascii("True");
    if (o == Py_False) return out.ascii("False");
    if (append_small_int(out, o) || append_plain_str_repr(out, o)) return;
    out.piece(repr_of(v));
}

void append_code_repr(TextBuilder &out, py::handle v);

void append_items(TextBuilder &out, py::handle seq) {
    // A tuple copy keeps every item alive whatever an item's repr does.
    py::object items = steal(PySequence_Tuple(seq.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out.ascii(", ");
        append_code_repr(out, PyTuple_GET_ITEM(items.ptr(), i));
    }
}

void append_code_repr(TextBuilder &out, py::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o)) return append_float_code(out, v);
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) {
        rt::RecursionGuard guard(" while writing a value into program code");
        if (PyList_Check(o)) {
            out.ascii('[');
            append_items(out, v);
            out.ascii(']');
        } else if (PyTuple_Check(o)) {
            out.ascii('(');
            append_items(out, v);
            if (PyTuple_GET_SIZE(o) == 1) out.ascii(',');
            out.ascii(')');
        } else {
            out.ascii('{');
            // A snapshot of the items, for the same reason.
            py::object items = steal(PyDict_Items(o));
            Py_ssize_t n = PyList_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
                if (i) out.ascii(", ");
                append_code_repr(out, PyTuple_GET_ITEM(kv, 0));
                out.ascii(": ");
                append_code_repr(out, PyTuple_GET_ITEM(kv, 1));
            }
            out.ascii('}');
        }
        return;
    }
    append_repr(out, v);
}

void append_code_text(TextBuilder &out, py::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o)) return append_float_code(out, v);
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return append_code_repr(out, v);
    // str() of None, bools, ints and strs, as str() gives them.
    if (o == Py_None) return out.ascii("None");
    if (o == Py_True) return out.ascii("True");
    if (o == Py_False) return out.ascii("False");
    if (append_small_int(out, o)) return;
    if (PyUnicode_CheckExact(o)) return out.piece(v);
    out.piece(str_of(o));
}

// pair[i] for a bounds pair: a plain list's item directly, anything else
// (and a missing item, for its error) through the object's subscript.
py::object pair_item(py::handle pair, Py_ssize_t i) {
    if (PyList_CheckExact(pair.ptr()) && i < PyList_GET_SIZE(pair.ptr()))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pair.ptr(), i));
    return item(pair, i);
}

}  // namespace

py::str code_text(py::handle v) {
    PyObject *o = v.ptr();
    if (PyUnicode_CheckExact(o)) return py::reinterpret_borrow<py::str>(v);
    TextBuilder out;
    append_code_text(out, v);
    return out.finish();
}

py::str code_repr(py::handle v) {
    TextBuilder out;
    append_code_repr(out, v);
    return out.finish();
}

py::str bounds_code(py::handle bounds) {
    TextBuilder out;
    out.ascii('[');
    bool first = true;
    for (py::handle pair : bounds) {
        if (!first) out.ascii(", ");
        first = false;
        out.ascii('[');
        append_code_text(out, pair_item(pair, 0));
        out.ascii(", ");
        append_code_text(out, pair_item(pair, 1));
        out.ascii(']');
    }
    out.ascii(']');
    return out.finish();
}

py::str comment_safe(py::handle t) {
    py::object s = py::reinterpret_borrow<py::object>(t);
    if (!PyUnicode_Check(s.ptr())) s = text(t);
    for (Py_UCS4 ch : {Py_UCS4('\r'), Py_UCS4('\n'), Py_UCS4(0)}) {
        Py_ssize_t at = PyUnicode_FindChar(s.ptr(), ch, 0, PyUnicode_GET_LENGTH(s.ptr()), 1);
        if (at == -2) throw py::error_already_set();
        if (at == -1) continue;
        py::object from = steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
        s = steal(PyUnicode_Replace(s.ptr(), from.ptr(), RT_STR(" ").ptr(), -1));
    }
    return py::reinterpret_steal<py::str>(s.release());
}

}  // namespace sparseforge::pytext
