// Indexed column names.
#include "column_names.hpp"
#include "watchers.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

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
        // An int outside the long long range is refused, not truncated; the error is cleared
        // because the caller then falls back to the interpreter's repr.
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
    // Refused are the characters that repr would escape, and the single quote, which makes repr
    // switch to double quotes. A double quote may pass: repr leaves it as it is between single
    // quotes.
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
        // The buffer is kept between calls to save allocations; a text abandoned halfway at a
        // refused item is overwritten by the next `assign`.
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
            // A tuple of one item is written with a trailing comma: base `x` and key `(1,)` give
            // `x[(1,)]`, while an empty tuple gives `x[()]`.
            if (n == 1) text += ',';
            text += ")]";
            return ascii_str(text.data(), text.size());
        }
    }
    // Taken for keys that are no exact tuple, for items `append_repr` refuses and for non-ASCII
    // bases. A bare key 3 gives `x[3]`, a different name from the `x[(3,)]` of a tuple.
    return concat({base, RT_STR("["), repr_of(key), RT_STR("]")});
}

// `texts` must be a real list, as its size and items are read unchecked. Base `x` with "1" and "2"
// gives `x_1_2`; an empty list gives `x_`, which a join of the base alone would not.
py::str underscore(py::handle base, py::handle texts) {
    const Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
    if (n == 0) return concat({base, RT_STR("_")});
    py::list parts(n + 1);
    // `PyList_SET_ITEM` takes over a reference, so each borrowed item needs a new one of its own.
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

namespace {

// base + tail, tail an ASCII text.
py::object joined(py::handle base, const std::string &tail) {
    py::object t = ascii_str(tail.data(), tail.size());
    return steal(PyUnicode_Concat(base.ptr(), t.ptr()));
}

// "[(1,)]" or "[(1, 2)]" when `bracket`, else "_1" or "_1_2".
std::string index_text(const long long *values, size_t n, bool bracket) {
    std::string out = bracket ? "[(" : "";
    char digits[24];
    for (size_t d = 0; d < n; ++d) {
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, values[d]);
        (void)ec;  // 24 characters hold any long long
        if (bracket && d) out += ", ";
        if (!bracket) out += '_';
        out.append(digits, static_cast<size_t>(end - digits));
    }
    if (bracket) out += n == 1 ? ",)]" : ")]";
    return out;
}

}  // namespace

// ---- ElementNames

bool ElementNames::bracket_free(py::handle base, const long long *values, size_t n, py::handle registry,
                                py::handle data) {
    bool free = false;
    // The prefix answer is the stricter one: once `x[(5,)]` is a key, `x` is not free for any
    // index, whereas the lookup below finds only the exact name asked for.
    if (from_keys(registry, data, free, base)) return free;
    py::object name = joined(base, index_text(values, n, true));
    return !contains(registry, name) && !contains(data, name);
}

py::object ElementNames::name(py::handle base, const long long *values, size_t n, py::handle registry,
                              py::handle data, bool registered) {
    // A null result means that the underscored name does not apply: no indices, a bracketed name
    // in the way, or a name that is neither vouched for by `registered` nor a key of either dict.
    if (n == 0 || !bracket_free(base, values, n, registry, data)) return py::object();
    py::object name = joined(base, index_text(values, n, false));
    return registered || contains(registry, name) || contains(data, name) ? name : py::object();
}

// Returns whether `free` was answered; on false the caller must look the name up. It starts by
// counting lookups and turns to the sets of key prefixes once those are worth building.
bool ElementNames::from_keys(py::handle registry, py::handle data, bool &free, py::handle base) {
    if (reading_) {
        if (registry.ptr() == registry_.dict.ptr() && data.ptr() == data_.dict.ptr() &&
            watchers::change_current(stamp_)) {
            // Taken before the new keys are read, so the remembered answer is reused only when
            // neither dict has grown since it was given.
            const Py_ssize_t known = registry_.count + data_.count;
            if (registry_.read_more() && data_.read_more()) {
                if (base.ptr() == last_base_.ptr() && known == registry_.count + data_.count) {
                    free = last_free_;
                    return true;
                }
                Py_ssize_t size = 0;
                const char *utf8 = PyUnicode_AsUTF8AndSize(base.ptr(), &size);
                if (utf8) {
                    const std::string text(utf8, static_cast<size_t>(size));
                    free = last_free_ = !registry_.prefixes.count(text) && !data_.prefixes.count(text);
                    last_base_ = obj(base);
                    return true;
                }
                PyErr_Clear();  // (a lone surrogate: looked up)
                // The older base must be forgotten too: this call may have read new keys, and on
                // the next call the counts would match and its outdated answer would be returned.
                last_base_ = py::object();
                return false;
            }
        }
        // Another dict, a noted change or an unreadable key makes the prefixes useless, so all
        // state is dropped and the counting of lookups starts again.
        reading_ = false;
        lookups_ = 0;
        registry_ = Keys();
        data_ = Keys();
        last_base_ = py::object();
        return false;
    }
    const size_t keys = static_cast<size_t>(size(registry) + size(data));
    // Reading all keys must pay for itself: with 80 keys it starts at the 65th lookup, with 8000
    // at the 1001st. The call that starts it is still answered by lookup.
    if (++lookups_ > std::max<size_t>(64, keys / 8)) start_reading(registry, data);
    return false;
}

void ElementNames::start_reading(py::handle registry, py::handle data) {
    // Reset before the checks, so that after a refusal a full round of lookups passes before the
    // next attempt.
    lookups_ = 0;
    if (!PyDict_CheckExact(registry.ptr()) || !PyDict_CheckExact(data.ptr())) return;
    unsigned long long stamp = 0;
    // Both dicts are watched before their keys are read, since the prefixes hold only while the
    // stamp taken here is current.
    if (!watchers::change_watch(registry, stamp) || !watchers::change_watch(data, stamp)) return;
    registry_ = Keys();
    data_ = Keys();
    registry_.dict = obj(registry);
    data_.dict = obj(data);
    stamp_ = stamp;
    reading_ = registry_.read_more() && data_.read_more();
    if (!reading_) {
        registry_ = Keys();
        data_ = Keys();
    }
}

bool ElementNames::Keys::read_more() {
    const Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
    if (size == count) return true;
    // Works on a local position; `pos` and `count` move only on success. Prefixes added before a
    // failure stay in the set, so the callers discard the whole `Keys` object then.
    Py_ssize_t at = pos, seen = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.ptr(), &at, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        ++seen;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        if (PyUnicode_IS_ASCII(key)) {
            const char *text = static_cast<const char *>(PyUnicode_DATA(key));
            // Each bracket ends a prefix, because a base may contain brackets itself: `x[1][2]`
            // yields both `x` and `x[1]`.
            for (const char *at_bracket = text; (at_bracket = static_cast<const char *>(
                                                     std::memchr(at_bracket, '[', static_cast<size_t>(text + length - at_bracket))));
                 ++at_bracket)
                prefixes.emplace(text, static_cast<size_t>(at_bracket - text));
            continue;
        }
        for (Py_ssize_t i = 0; i < length; ++i) {
            // The search gives -1 when no bracket is left and -2 on an error; the latter leaves
            // `prefix` null and ends in the refusal below. Prefixes are stored as UTF-8, the form
            // in which `from_keys` looks up a base.
            i = PyUnicode_FindChar(key, '[', i, length, 1);
            if (i == -1) break;
            py::object prefix = i >= 0 ? steal(PyUnicode_Substring(key, 0, i)) : py::object();
            Py_ssize_t n = 0;
            const char *utf8 = prefix ? PyUnicode_AsUTF8AndSize(prefix.ptr(), &n) : nullptr;
            if (!utf8) {
                PyErr_Clear();
                return false;
            }
            prefixes.emplace(utf8, static_cast<size_t>(n));
        }
    }
    // Without removals the entries keep their places, and the keys added
    // come after the ones read; anything else is no answer.
    if (count + seen != size) return false;
    pos = at;
    count = size;
    return true;
}

// The new column's number is its position in `var_names` after the append. Name, bounds of 0 and 1
// and the integrality mark are appended together, because these lists are read by column position.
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
        // A cost of 0.0 is added only while `c` is shorter than `var_names`, so a vector that
        // already covers the new column is left alone.
        if (size(costs) < size(var_names)) append(costs, py::float_(0.0));
    }
    return index;
}

}  // namespace sparseforge::column_names
