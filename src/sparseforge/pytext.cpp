// Texts of values inside the emitted program.
#include "pytext.hpp"
#include "compact.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace sparseforge::pytext {

using pyops::item;
using pyops::join;
using pyops::repr_of;
using pyops::steal;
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

void append_code_repr(TextBuilder &out, py::handle v, int depth = 0);
void append_items(TextBuilder &out, py::handle seq, int depth);

// One more level of brackets around the items about to be written (`levels`
// of them for a display written with two): refused past kMaxLiteralDepth,
// since Python's parser refuses brackets nested 200 deep and the line around
// the literal may add a few levels.
void enter_level(int &depth, int levels = 1) {
    depth += levels;
    if (depth <= kMaxLiteralDepth) return;
    PyErr_Format(PyExc_ValueError, "a value nested more than %d levels deep cannot be written into the program",
                 kMaxLiteralDepth);
    throw py::error_already_set();
}

// A value other than None, a bool, a float, a list, a tuple or a dict, as a
// literal the program reads back: an int (a subclass, or a number with
// __index__ such as a NumPy integer, as its int) in digits; a str (a
// subclass as its plain text) and bytes as repr() writes them; another real
// number with __float__ (a NumPy float, a Decimal) as a float; a set or a
// frozenset as a display of its items (`set()`, `frozenset({...})`).  No
// other value has a text the program could read, and its own repr() or
// str() could be any code: TypeError.  `str_as_text` writes a str as its
// text instead of its repr (code_text).
void append_other(TextBuilder &out, py::handle v, bool str_as_text, int depth) {
    PyObject *o = v.ptr();
    if (PyUnicode_Check(o)) {
        if (!str_as_text && append_plain_str_repr(out, o)) return;
        py::object plain = steal(PyUnicode_FromObject(o));  // an exact copy of a subclass
        return out.piece(str_as_text ? py::str(plain) : py::str(steal(PyUnicode_Type.tp_repr(plain.ptr()))));
    }
    if (PyBytes_CheckExact(o)) return out.piece(repr_of(v));
    if (PyLong_Check(o) || (!PyComplex_Check(o) && Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_index)) {
        if (PyObject *i = PyNumber_Index(o)) {
            py::object owned = steal(i);
            if (append_small_int(out, i)) return;
            return out.piece(py::str(steal(PyLong_Type.tp_repr(i))));
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // an __index__ that refuses (a NumPy bool): read as a float below
    }
    if (!PyComplex_Check(o) && Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float) {
        if (PyObject *f = PyNumber_Float(o)) {
            py::object owned = steal(f);
            return append_float_code(out, owned);
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // no number after all (a NumPy array): refused below
    }
    if (PyAnySet_Check(o)) {
        const bool frozen = PyFrozenSet_Check(o);
        if (PySet_GET_SIZE(o) == 0) return out.ascii(frozen ? "frozenset()" : "set()");
        // Frozensets nest: `frozenset({frozenset({...})})`.
        rt::RecursionGuard guard(" while writing a value into program code");
        enter_level(depth, frozen ? 2 : 1);
        if (frozen) out.ascii("frozenset(");
        out.ascii('{');
        py::object items = steal(PySequence_Tuple(o));
        append_items(out, items, depth);
        out.ascii('}');
        if (frozen) out.ascii(')');
        return;
    }
    PyErr_Format(PyExc_TypeError, "a value of type %.200s cannot be written into the program", Py_TYPE(o)->tp_name);
    throw py::error_already_set();
}

// repr(v) for a value other than a float, list, tuple or dict.
void append_repr(TextBuilder &out, py::handle v, int depth) {
    PyObject *o = v.ptr();
    if (o == Py_None) return out.ascii("None");
    if (o == Py_True) return out.ascii("True");
    if (o == Py_False) return out.ascii("False");
    if (append_small_int(out, o) || append_plain_str_repr(out, o)) return;
    append_other(out, v, false, depth);
}

void append_items(TextBuilder &out, py::handle seq, int depth) {
    // A tuple copy keeps every item alive whatever an item's repr does.
    py::object items = steal(PySequence_Tuple(seq.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out.ascii(", ");
        append_code_repr(out, PyTuple_GET_ITEM(items.ptr(), i), depth);
    }
}

void append_code_repr(TextBuilder &out, py::handle v, int depth) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o)) return append_float_code(out, v);
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) {
        rt::RecursionGuard guard(" while writing a value into program code");
        enter_level(depth);
        if (PyList_Check(o)) {
            out.ascii('[');
            append_items(out, v, depth);
            out.ascii(']');
        } else if (PyTuple_Check(o)) {
            out.ascii('(');
            append_items(out, v, depth);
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
                append_code_repr(out, PyTuple_GET_ITEM(kv, 0), depth);
                out.ascii(": ");
                append_code_repr(out, PyTuple_GET_ITEM(kv, 1), depth);
            }
            out.ascii('}');
        }
        return;
    }
    append_repr(out, v, depth);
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
    append_other(out, v, true, 0);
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
    PyObject *o = s.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    Py_ssize_t first = 0;
    while (first < n && !breaks_comment(PyUnicode_READ(kind, data, first))) ++first;
    if (first == n) return py::reinterpret_steal<py::str>(s.release());
    // A copy with every offending character replaced by a blank.
    py::object out = steal(PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(o)));
    if (PyUnicode_CopyCharacters(out.ptr(), 0, o, 0, n) < 0) throw py::error_already_set();
    const int out_kind = PyUnicode_KIND(out.ptr());
    void *out_data = PyUnicode_DATA(out.ptr());
    for (Py_ssize_t i = first; i < n; ++i)
        if (breaks_comment(PyUnicode_READ(kind, data, i))) PyUnicode_WRITE(out_kind, out_data, i, ' ');
    return py::reinterpret_steal<py::str>(out.release());
}

// ------------------------------------------------------------- long lists

namespace {

Py_ssize_t g_long_list_threshold = kLongListThreshold;

// The number of values `v` holds (items of lists and tuples, keys and
// values of dicts, nested ones counted), or -1 when some value in it is not
// one of the plain built-in types the compact form carries.
Py_ssize_t plain_size(PyObject *v) {
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v))
        return 0;
    const bool list = PyList_CheckExact(v), tuple = PyTuple_CheckExact(v), dict = PyDict_CheckExact(v);
    if (!list && !tuple && !dict) return -1;
    rt::RecursionGuard guard(" while measuring a value for program code");
    // A tuple snapshot keeps every item alive whatever happens meanwhile.
    py::object items = dict ? steal(PyDict_Items(v)) : steal(PySequence_Tuple(v));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **at = PySequence_Fast_ITEMS(items.ptr());
    Py_ssize_t total = dict ? 2 * n : n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (dict) {
            Py_ssize_t k = plain_size(PyTuple_GET_ITEM(at[i], 0));
            Py_ssize_t w = k < 0 ? -1 : plain_size(PyTuple_GET_ITEM(at[i], 1));
            if (w < 0) return -1;
            total += k + w;
        } else {
            Py_ssize_t k = plain_size(at[i]);
            if (k < 0) return -1;
            total += k;
        }
    }
    return total;
}

bool long_enough(Py_ssize_t n) { return n > g_long_list_threshold; }

}  // namespace

Py_ssize_t long_list_threshold() { return g_long_list_threshold; }
void set_long_list_threshold(Py_ssize_t n) { g_long_list_threshold = n; }

}  // namespace sparseforge::pytext

namespace sparseforge {

py::object mod_long_list_threshold(Args &a) {
    auto [n] = a.take<1>();
    py::int_ previous(pytext::long_list_threshold());
    if (!n.is_none()) {
        const Py_ssize_t v = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        pytext::set_long_list_threshold(v);
    }
    return previous;
}

}  // namespace sparseforge

namespace sparseforge::pytext {

py::str value_code(py::handle value, LiteralText literal) {
    PyObject *v = value.ptr();
    // A long flat list of scalars takes the forms made for it.
    if (PyList_CheckExact(v) && long_enough(PyList_GET_SIZE(v))) {
        if (py::object compact = compact::scalar_list(value)) return py::reinterpret_steal<py::str>(compact.release());
    }
    // Only containers can be long; a short top level with long nested
    // values is measured in full.
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v)) {
        const Py_ssize_t n = plain_size(v);
        if (n >= 0 && long_enough(n)) {
            py::object compact = compact::marshalled(value);
            if (compact) return py::reinterpret_steal<py::str>(compact.release());
        }
    }
    return literal(value);
}

py::str assignment(py::handle name, py::handle value, LiteralText literal) {
    return pyops::concat({name, RT_STR(" = "), value_code(value, literal)});
}

py::str bounds_assignment(py::handle name, py::handle bounds) {
    py::object text;
    // Only a long list is rebuilt: the literal writes every pair as a list
    // [lower, upper], and the compact form carries the same (written
    // directly for pairs that are lists of scalars).
    const bool long_list = PyList_CheckExact(bounds.ptr()) && long_enough(3 * PyList_GET_SIZE(bounds.ptr()));
    if (long_list) text = compact::pair_list(bounds);
    if (text) {
        // made above
    } else if (long_list) {
        py::object pairs = steal(PySequence_Tuple(bounds.ptr()));
        py::list rebuilt(PyTuple_GET_SIZE(pairs.ptr()));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs.ptr()); ++i) {
            py::handle pair = PyTuple_GET_ITEM(pairs.ptr(), i);
            py::list two(2);
            two[0] = pair_item(pair, 0);
            two[1] = pair_item(pair, 1);
            rebuilt[static_cast<size_t>(i)] = two;
        }
        text = value_code(rebuilt, bounds_code);
    } else {
        text = bounds_code(bounds);
    }
    return pyops::concat({name, RT_STR(" = "), text});
}

py::str int_array_code(std::span<const long long> values) {
    if (long_enough(static_cast<Py_ssize_t>(values.size())))
        return py::reinterpret_steal<py::str>(compact::ints(values).release());
    TextBuilder out;
    out.ascii('[');
    char buf[24];
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out.ascii(", ");
        auto r = std::to_chars(buf, buf + sizeof buf, values[i]);
        out.ascii(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    out.ascii(']');
    return out.finish();
}

py::str float_array_code(std::span<const double> values) {
    if (long_enough(static_cast<Py_ssize_t>(values.size())))
        return py::reinterpret_steal<py::str>(compact::floats(values).release());
    TextBuilder out;
    out.ascii('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out.ascii(", ");
        out.ascii(rt::float_code(values[i]));
    }
    out.ascii(']');
    return out.finish();
}

// ------------------------------------------------------- program names

namespace {

// Every name the emitted program binds or reads at module level, apart from
// the data: its imports, its own variables, the builtins it calls (a data
// line of that name would shadow them) and the names of the compact form.
constexpr std::string_view kProgramNames[] = {
    "np", "time", "linprog", "csr_matrix", "results_container", "sense",
    "var_names", "bounds", "integrality", "c", "objective_offset",
    "A_eq_rows", "A_eq_cols", "A_eq_data", "A_ub_rows", "A_ub_cols", "A_ub_data",
    "b_eq", "b_ub", "A_eq", "A_ub",
    "res", "status_map", "status_str", "solution", "stats", "start_time", "end_time",
    "objective_value", "results", "assumed_bounds",
    // builtins the program calls
    "float", "len", "enumerate", "zip", "print", "abs", "getattr", "str", "Exception", "NameError",
    // the compact form of long lists, and the builtins namespace itself
    "__import__", "__builtins__",
    // the displays of set values
    "set", "frozenset",
};

// Python's hard keywords, and __debug__, which cannot be assigned either.
constexpr std::string_view kKeywords[] = {
    "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue",
    "def", "del", "elif", "else", "except", "finally", "for", "from", "global", "if", "import",
    "in", "is", "lambda", "nonlocal", "not", "or", "pass", "raise", "return", "try", "while",
    "with", "yield", "__debug__",
};

bool ascii_in(PyObject *s, std::span<const std::string_view> names) {
    if (!PyUnicode_IS_ASCII(s)) return false;
    const std::string_view v(static_cast<const char *>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
    for (std::string_view n : names)
        if (n == v) return true;
    return false;
}

// The name as Python reads an identifier: NFKC-normalised when not ASCII.
py::object as_read(py::handle name) {
    if (PyUnicode_IS_ASCII(name.ptr())) return py::reinterpret_borrow<py::object>(name);
    py::object normalize = py::module_::import("unicodedata").attr("normalize");
    return normalize(RT_STR("NFKC"), name);
}

}  // namespace

bool assignable_name(py::handle name, py::handle results_varname) {
    if (!PyUnicode_Check(name.ptr()) || !PyUnicode_IsIdentifier(name.ptr())) return false;
    py::object read = as_read(name);
    if (!PyUnicode_Check(read.ptr())) return false;
    if (ascii_in(read.ptr(), kKeywords) || ascii_in(read.ptr(), kProgramNames)) return false;
    if (PyUnicode_Check(results_varname.ptr()) && PyUnicode_Compare(read.ptr(), results_varname.ptr()) == 0)
        return false;
    return true;
}

}  // namespace sparseforge::pytext
