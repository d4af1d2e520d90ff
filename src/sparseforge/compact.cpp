// The compact forms of long lists (see compact.hpp).
#include "compact.hpp"

#include <marshal.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sparseforge::compact {

using namespace pyops;

namespace {

// ------------------------------------------------------------ marshal bytes
//
// The marshal format's codes for the values written here (format 2 and
// later; every later version loads them): no references, so every value
// loads as an object of its own, as from a list display.

struct Bytes {
    std::string s;
    void byte(unsigned char c) { s.push_back(static_cast<char>(c)); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(static_cast<unsigned char>(v >> (8 * i)));
    }
    void u16(unsigned v) {
        byte(static_cast<unsigned char>(v & 0xff));
        byte(static_cast<unsigned char>(v >> 8));
    }
    void text(const char *p, size_t n) { s.append(p, n); }
};

void write_int(Bytes &out, long long x) {
    if (x >= INT32_MIN && x <= INT32_MAX) {
        out.byte('i');
        out.u32(static_cast<uint32_t>(static_cast<int32_t>(x)));
        return;
    }
    // Base 2**15 digits, least significant first; the count carries the sign.
    unsigned long long m = x < 0 ? 0ull - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
    unsigned digits[5];
    int n = 0;
    while (m) {
        digits[n++] = static_cast<unsigned>(m & 0x7fff);
        m >>= 15;
    }
    out.byte('l');
    out.u32(static_cast<uint32_t>(static_cast<int32_t>(x < 0 ? -n : n)));
    for (int i = 0; i < n; ++i) out.u16(digits[i]);
}

void write_float(Bytes &out, double d) {
    unsigned char buf[8];
    PyFloat_Pack8(d, reinterpret_cast<char *>(buf), 1);  // little-endian IEEE, every bit kept
    out.byte('g');
    out.text(reinterpret_cast<const char *>(buf), 8);
}

// An int that fits a long long (never a bool).
bool small_int(PyObject *v, long long &x) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// One scalar in marshal form; false (nothing written) for anything else.
bool write_scalar(Bytes &out, PyObject *v) {
    if (v == Py_None) return out.byte('N'), true;
    if (v == Py_True) return out.byte('T'), true;
    if (v == Py_False) return out.byte('F'), true;
    long long x;
    if (small_int(v, x)) return write_int(out, x), true;
    if (PyFloat_CheckExact(v)) return write_float(out, PyFloat_AS_DOUBLE(v)), true;
    if (!PyUnicode_CheckExact(v)) return false;
    if (PyUnicode_IS_ASCII(v)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        if (n < 256) {
            out.byte('z');
            out.byte(static_cast<unsigned char>(n));
        } else {
            if (n > INT32_MAX) return false;
            out.byte('a');
            out.u32(static_cast<uint32_t>(n));
        }
        out.text(static_cast<const char *>(PyUnicode_DATA(v)), static_cast<size_t>(n));
        return true;
    }
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(v, &n);  // lone surrogates: marshal's own writer
    if (!utf8 || n > INT32_MAX) {
        PyErr_Clear();
        return false;
    }
    out.byte('u');
    out.u32(static_cast<uint32_t>(n));
    out.text(utf8, static_cast<size_t>(n));
    return true;
}

void list_head(Bytes &out, size_t n) {
    out.byte('[');
    out.u32(static_cast<uint32_t>(n));
}

// ---------------------------------------------------------------- palettes

// A scalar other than a str as a key: its kind and its bits.
struct Key {
    uint64_t bits = 0;
    uint8_t kind = 0;  // 0: none of these
    bool operator==(const Key &o) const { return bits == o.bits && kind == o.kind; }
};

Key key_of(PyObject *v) {
    if (v == Py_None) return {0, 1};
    if (v == Py_True) return {0, 2};
    if (v == Py_False) return {0, 3};
    long long x;
    if (small_int(v, x)) return {static_cast<uint64_t>(x), 4};
    if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return {bits, 5};
    }
    return {};
}

Key key_of_double(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return {bits, 5};
}

// The distinct values met so far, at most 256, each with its position; a
// small open-addressing table over the keys (of one value or of a pair).
template <int Width>
class Palette {
  public:
    using Entry = std::array<Key, Width>;
    // The value's position, or -1 once there are more than 256 values.
    int position(const Entry &e) {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (const Key &k : e) h = (h ^ k.bits ^ (uint64_t(k.kind) << 56)) * 0xff51afd7ed558ccdull;
        for (size_t i = (h >> 32) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
            if (slot_[i] < 0) {
                if (entries_.size() == 256) return -1;
                slot_[i] = static_cast<int>(entries_.size());
                entries_.push_back(e);
                return slot_[i];
            }
            if (entries_[static_cast<size_t>(slot_[i])] == e) return slot_[i];
        }
    }
    size_t size() const { return entries_.size(); }

  private:
    static constexpr size_t kSlots = 1024;
    std::array<int, kSlots> slot_ = make_empty();
    std::vector<Entry> entries_;
    static std::array<int, kSlots> make_empty() {
        std::array<int, kSlots> a;
        a.fill(-1);
        return a;
    }
};

// ------------------------------------------------------------ program text

// `bytes` as program text: base64 text decoded by binascii, zlib-compressed
// first when a sample of the bytes compresses to an eighth or less (below
// that, compressing costs about what the shorter text saves the program).
std::string bytes_code(const std::string &raw) {
    const char *data = raw.data();
    size_t n = raw.size();
    py::object z;  // the compressed bytes, when they are used
    if (raw.size() >= 1024) {
        py::object zlib = steal(PyImport_ImportModule("zlib"));
        py::object compress = rt::attr(zlib, RT_STR("compress"));
        const size_t part = std::min<size_t>(raw.size(), 1 << 16);
        py::object sample = steal(PyBytes_FromStringAndSize(raw.data(), static_cast<Py_ssize_t>(part)));
        py::object small = compress(sample, 1);
        if (static_cast<size_t>(PyBytes_GET_SIZE(small.ptr())) * 8 <= part) {
            py::object whole = steal(PyBytes_FromStringAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size())));
            z = compress(whole, 1);
            if (static_cast<size_t>(PyBytes_GET_SIZE(z.ptr())) < raw.size()) {
                data = PyBytes_AS_STRING(z.ptr());
                n = static_cast<size_t>(PyBytes_GET_SIZE(z.ptr()));
            } else {
                z = py::object();
            }
        }
    }
    const bool zipped = static_cast<bool>(z);
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto *in = reinterpret_cast<const unsigned char *>(data);
    std::string out;
    out.reserve((n + 2) / 3 * 4 + 80);
    out += zipped ? "__import__('zlib').decompress(__import__('binascii').a2b_base64('"
                  : "__import__('binascii').a2b_base64('";
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned w = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        out += alphabet[(w >> 18) & 63];
        out += alphabet[(w >> 12) & 63];
        out += alphabet[(w >> 6) & 63];
        out += alphabet[w & 63];
    }
    if (i < n) {
        const unsigned w = (unsigned(in[i]) << 16) | (i + 1 < n ? unsigned(in[i + 1]) << 8 : 0u);
        out += alphabet[(w >> 18) & 63];
        out += alphabet[(w >> 12) & 63];
        out += i + 1 < n ? alphabet[(w >> 6) & 63] : '=';
        out += '=';
    }
    out += zipped ? "'))" : "')";
    return out;
}

py::object program_text(const std::string &s) { return ascii_str(s.data(), s.size()); }

py::object marshal_code(const std::string &raw) {
    return program_text("__import__('marshal').loads(" + bytes_code(raw) + ")");
}

// [t[i] for i in indices], the table a tuple in marshal form.
py::object palette_code(const Bytes &table, const std::string &indices) {
    return program_text("(lambda t, b: [t[i] for i in b])(__import__('marshal').loads(" + bytes_code(table.s) + "), " +
                        bytes_code(indices) + ")");
}

// A new list of each table entry (a two-item tuple), looked up in C: a
// loop in Python code would let the collector run over the growing list
// again and again.
py::object pairs_code(const Bytes &table, const std::string &indices) {
    return program_text("[*__import__('builtins').map(__import__('builtins').list, __import__('builtins').map(" +
                        std::string("__import__('marshal').loads(") + bytes_code(table.s) + ").__getitem__, " +
                        bytes_code(indices) + "))]");
}

py::object steps_code(const std::string &steps) {
    return program_text("[*__import__('itertools').accumulate(" + bytes_code(steps) + ")]");
}

// 'a b c'.split(' ') for strs made of printable ASCII characters other than
// quotes and backslashes, joined by a character none of them holds; a null
// object for any other list.
py::object joined_code(PyObject *list) {
    // One pass over the strs (each is read once: they lie all over the
    // heap), joined by a stand-in that no accepted str holds.
    bool present[128] = {};
    std::string text = "'";
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(list, i);
        if (!PyUnicode_CheckExact(v) || !PyUnicode_IS_ASCII(v)) return py::object();
        const auto *c = static_cast<const unsigned char *>(PyUnicode_DATA(v));
        const size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(v));
        for (size_t k = 0; k < len; ++k) present[c[k]] = true;
        if (i) text += '\0';
        text.append(reinterpret_cast<const char *>(c), len);
    }
    for (int c = 0; c < 0x20; ++c)
        if (present[c]) return py::object();
    if (present['\''] || present['\\'] || present[0x7f]) return py::object();
    char sep = 0;
    for (char candidate : {' ', ',', ';', '|', ':', '/', '#'}) {
        if (!present[static_cast<unsigned char>(candidate)]) {
            sep = candidate;
            break;
        }
    }
    if (!sep) return py::object();
    std::replace(text.begin(), text.end(), '\0', sep);
    text += "'.split('";
    text += sep;
    text += "')";
    return program_text(text);
}

// The table of a palette: a tuple of its values (the first object met for
// each) in marshal form.
template <typename Write>
Bytes table_of(size_t n, Write &&write_each) {
    Bytes t;
    if (n < 256) {
        t.byte(')');
        t.byte(static_cast<unsigned char>(n));
    } else {
        t.byte('(');
        t.u32(static_cast<uint32_t>(n));
    }
    write_each(t);
    return t;
}

// Step bytes of ints that start within 0..255 and go up by at most 255 at a
// time; false otherwise.
template <typename Get>
bool steps_of(size_t n, Get &&get, std::string &out) {
    out.resize(n);
    long long prev = 0;
    for (size_t i = 0; i < n; ++i) {
        long long v;
        if (!get(i, v)) return false;
        const long long step = v - prev;
        if (step < 0 || step > 255) return false;
        out[i] = static_cast<char>(step);
        prev = v;
    }
    return true;
}

}  // namespace

py::object scalar_list(py::handle list) {
    if (!PyList_CheckExact(list.ptr())) return py::object();
    PyObject *l = list.ptr();
    // Nothing below runs Python code, so the list cannot change meanwhile;
    // its length is read again at each step all the same.
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(l));
    auto at = [&](size_t i) -> PyObject * {
        return static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(l) ? PyList_GET_ITEM(l, static_cast<Py_ssize_t>(i)) : nullptr;
    };
    if (n > 0 && PyUnicode_CheckExact(PyList_GET_ITEM(l, 0))) {
        if (py::object text = joined_code(l)) return text;
    }
    std::string steps;
    if (steps_of(n, [&](size_t i, long long &v) { PyObject *o = at(i); return o && small_int(o, v); }, steps))
        return steps_code(steps);
    {
        Palette<1> palette;
        std::string indices(n, '\0');
        std::vector<PyObject *> firsts;
        bool ok = true;
        for (size_t i = 0; ok && i < n; ++i) {
            PyObject *o = at(i);
            const Key k = o ? key_of(o) : Key{};
            const size_t before = palette.size();
            const int p = k.kind ? palette.position({k}) : -1;
            ok = p >= 0;
            if (!ok) break;
            if (palette.size() != before) firsts.push_back(o);
            indices[i] = static_cast<char>(p);
        }
        if (ok) {
            Bytes table = table_of(firsts.size(), [&](Bytes &t) {
                for (PyObject *o : firsts) write_scalar(t, o);
            });
            return palette_code(table, indices);
        }
    }
    Bytes out;
    out.s.reserve(n * 9 + 5);
    list_head(out, n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *o = at(i);
        if (!o || !write_scalar(out, o)) return py::object();
    }
    return marshal_code(out.s);
}

py::object pair_list(py::handle list) {
    if (!PyList_CheckExact(list.ptr())) return py::object();
    PyObject *l = list.ptr();
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(l));
    auto pair_at = [&](size_t i, PyObject *&lo, PyObject *&hi) {
        if (static_cast<Py_ssize_t>(i) >= PyList_GET_SIZE(l)) return false;
        PyObject *p = PyList_GET_ITEM(l, static_cast<Py_ssize_t>(i));
        if (!PyList_CheckExact(p) || PyList_GET_SIZE(p) != 2) return false;
        lo = PyList_GET_ITEM(p, 0);
        hi = PyList_GET_ITEM(p, 1);
        return true;
    };
    {
        Palette<2> palette;
        std::string indices(n, '\0');
        std::vector<std::pair<PyObject *, PyObject *>> firsts;
        bool ok = true;
        for (size_t i = 0; ok && i < n; ++i) {
            PyObject *lo, *hi;
            ok = pair_at(i, lo, hi);
            if (!ok) break;
            const Key a = key_of(lo), b = key_of(hi);
            const size_t before = palette.size();
            const int p = a.kind && b.kind ? palette.position({a, b}) : -1;
            ok = p >= 0;
            if (!ok) break;
            if (palette.size() != before) firsts.emplace_back(lo, hi);
            indices[i] = static_cast<char>(p);
        }
        if (ok) {
            Bytes table = table_of(firsts.size(), [&](Bytes &t) {
                for (auto [lo, hi] : firsts) {
                    t.byte(')');
                    t.byte(2);
                    write_scalar(t, lo);
                    write_scalar(t, hi);
                }
            });
            return pairs_code(table, indices);
        }
    }
    Bytes out;
    out.s.reserve(n * 20 + 5);
    list_head(out, n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *lo, *hi;
        if (!pair_at(i, lo, hi)) return py::object();
        list_head(out, 2);
        if (!write_scalar(out, lo) || !write_scalar(out, hi)) return py::object();
    }
    return marshal_code(out.s);
}

py::object ints(std::span<const long long> values) {
    const size_t n = values.size();
    std::string steps;
    if (steps_of(n, [&](size_t i, long long &v) { return v = values[i], true; }, steps)) return steps_code(steps);
    {
        Palette<1> palette;
        std::string indices(n, '\0');
        std::vector<long long> firsts;
        bool ok = true;
        for (size_t i = 0; ok && i < n; ++i) {
            const size_t before = palette.size();
            const int p = palette.position({Key{static_cast<uint64_t>(values[i]), 4}});
            ok = p >= 0;
            if (palette.size() != before) firsts.push_back(values[i]);
            if (ok) indices[i] = static_cast<char>(p);
        }
        if (ok) {
            Bytes table = table_of(firsts.size(), [&](Bytes &t) {
                for (long long v : firsts) write_int(t, v);
            });
            return palette_code(table, indices);
        }
    }
    Bytes out;
    out.s.reserve(n * 5 + 5);
    list_head(out, n);
    for (long long v : values) write_int(out, v);
    return marshal_code(out.s);
}

py::object floats(std::span<const double> values) {
    const size_t n = values.size();
    {
        Palette<1> palette;
        std::string indices(n, '\0');
        std::vector<double> firsts;
        bool ok = true;
        for (size_t i = 0; ok && i < n; ++i) {
            const size_t before = palette.size();
            const int p = palette.position({key_of_double(values[i])});
            ok = p >= 0;
            if (palette.size() != before) firsts.push_back(values[i]);
            if (ok) indices[i] = static_cast<char>(p);
        }
        if (ok) {
            Bytes table = table_of(firsts.size(), [&](Bytes &t) {
                for (double v : firsts) write_float(t, v);
            });
            return palette_code(table, indices);
        }
    }
    Bytes out;
    out.s.reserve(n * 9 + 5);
    list_head(out, n);
    for (double v : values) write_float(out, v);
    return marshal_code(out.s);
}

py::object marshalled(py::handle value) {
    PyObject *raw = PyMarshal_WriteObjectToString(value.ptr(), Py_MARSHAL_VERSION);
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object bytes = py::reinterpret_steal<py::object>(raw);
    return marshal_code(std::string(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw))));
}

}  // namespace sparseforge::compact
