// Python-level helpers shared by the generator's method bodies.
#include "pyops.hpp"

#include <cstring>
#include <new>

namespace sparseforge::pyops {

// Walks tuples inside tuples and holds one recursion guard per level, so the depth is checked
// before hashing recurses just as deeply. For ((1, 2), 3) that is two levels. The argument must be
// a tuple, since its size and items are read unchecked.
void guard_key_nested(py::handle t) {
    rt::RecursionGuard guard(" while hashing a key");
    const Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = PyTuple_GET_ITEM(t.ptr(), i);
        // Tuple subclasses count as well; elements of other kinds are passed over.
        if (PyTuple_Check(e)) guard_key_nested(e);
    }
}

// An exact dict is searched directly. Anything else, dict subclasses included, is asked through
// its own `get`, so an override keeps its effect. A missing key and a stored None both give None.
py::object get(py::handle d, py::handle key) {
    guard_key(key);
    if (PyDict_CheckExact(d.ptr())) {
        py::object v = dict_find(d, key);
        return v ? v : py::none();
    }
    return rt::attr(d, RT_STR("get"))(key);
}

// The default stands in only for a missing key: with {"a": None}, key "a" and default 0, the
// result is None.
py::object get(py::handle d, py::handle key, py::handle dflt) {
    guard_key(key);
    if (PyDict_CheckExact(d.ptr())) {
        py::object v = dict_find(d, key);
        return v ? v : obj(dflt);
    }
    return rt::attr(d, RT_STR("get"))(key, dflt);
}

// Goes through the object's own item access with an int key, so it serves mappings as well as
// sequences. A negative index is passed on unchanged, and -1 on a list gives the last element.
py::object item(py::handle v, Py_ssize_t i) {
    py::object key = steal(PyLong_FromSsize_t(i));
    return steal(PyObject_GetItem(v.ptr(), key.ptr()));
}

// Both parts are held before either output is written, so `v` may be an object that only `first`
// or `second` keeps alive.
void unpack2(py::handle v, py::object &first, py::object &second) {
    py::object got[2];
    rt::unpack(v, got, 2);
    first = std::move(got[0]);
    second = std::move(got[1]);
}

// An exact str is compared natively, because its equality cannot be overridden. Other values, str
// subclasses included, go through Python's ==, which may run their code and raise.
bool is_one_of(py::handle value, std::initializer_list<const char *> literals) {
    if (PyUnicode_CheckExact(value.ptr())) {
        if (PyUnicode_IS_ASCII(value.ptr())) {
            // Lengths first: most literals differ in length from the value.
            const char *data = static_cast<const char *>(PyUnicode_DATA(value.ptr()));
            const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(value.ptr()));
            for (const char *l : literals)
                if (std::strlen(l) == n && std::memcmp(data, l, n) == 0) return true;
            return false;
        }
        for (const char *l : literals)
            if (PyUnicode_CompareWithASCIIString(value.ptr(), l) == 0) return true;
        return false;
    }
    // None equals no text, so this spares building a str per literal.
    if (value.is_none()) return false;
    for (const char *l : literals)
        if (rt::eq(value, py::str(l))) return true;
    return false;
}

// Formats as an f-string does with an empty spec, through __format__ and not __str__. An exact str
// comes back as the same object.
py::str text(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(v.ptr(), nullptr)).release());
}

// A one-sided test for int() in base 10. True means the text cannot be an integer: "12a" stops at
// the a. False means undecided, as for "1_0", "--" or the empty text, so the caller still has to
// try the conversion.
bool surely_not_int_text(py::handle v) {
    PyObject *o = v.ptr();
    // Non-ASCII text stays undecided, because int() also accepts the decimal digits of other
    // scripts.
    if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_ASCII(o)) return false;
    const char *s = static_cast<const char *>(PyUnicode_DATA(o));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '_' || c == ' ' || (c >= '\t' && c <= '\r'))
            continue;
        return true;
    }
    return false;
}

// The bytes must all be below 128, since the str is created as ASCII and filled without a check.
// With n of 0 nothing is copied, so `s` may be null.
py::str ascii_str(const char *s, size_t n) {
    PyObject *o = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!o) throw py::error_already_set();
    if (n) std::memcpy(PyUnicode_DATA(o), s, n);
    return py::reinterpret_steal<py::str>(o);
}

py::list str_texts(py::handle values) {
    py::list out;
    for (py::handle v : values) out.append(str_of(v));
    return out;
}

// Parts go in unconverted and have to be str already; `cat` is the variant that converts.
py::str concat(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle p : parts) pieces.append(p);
    return join(RT_STR(""), pieces);
}

// {"x", 3} gives "x3". A str subclass is kept as it is, without a call to its __str__.
py::str cat(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle p : parts) pieces.append(PyUnicode_Check(p.ptr()) ? obj(p) : py::object(str_of(p)));
    return join(RT_STR(""), pieces);
}

// Never returns normally. It expects an exception instance; anything else, an exception class
// included, ends as a TypeError.
void raise(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw py::error_already_set();
}

void raise_semantic_global(const rt::Args &a, py::handle message) { raise(semantic_error_global(a)(message)); }

void raise_semantic_imported(const rt::Args &a, py::handle message) { raise(semantic_error_imported(a)(message)); }

// Slots are matched by bit pattern, not by ==, so 0.0 and -0.0 stay distinct and a NaN can match
// itself. A different value in the slot is simply replaced.
py::object FloatPool::make(double v) {
    unsigned long long bits;
    std::memcpy(&bits, &v, sizeof bits);
    Slot &s = slot(bits);
    // The object is tested too, because the bits alone do not tell a filled slot from an empty
    // one.
    if (s.f && s.bits == bits) return s.f;
    py::object f = steal(PyFloat_FromDouble(v));
    s.bits = bits;
    s.f = f;
    return f;
}

// Returns the pooled float with the same bits, or pools the one passed in. Ints and float
// subclasses come back untouched, so their type is kept.
py::object FloatPool::share(py::handle f) {
    if (!PyFloat_CheckExact(f.ptr())) return obj(f);
    const double v = PyFloat_AS_DOUBLE(f.ptr());
    unsigned long long bits;
    std::memcpy(&bits, &v, sizeof bits);
    Slot &s = slot(bits);
    if (s.f && s.bits == bits) return s.f;
    s.bits = bits;
    s.f = obj(f);
    return s.f;
}

// ------------------------------------------------------------ native state

namespace {

struct HolderObject {
    PyObject_HEAD
    NativeState *state;
};

// Created on first use and kept for the life of the process.
PyObject *holder_type = nullptr;

int holder_traverse(PyObject *o, visitproc visit, void *arg) {
    // Instances of a heap type own a reference to it, which the collector must see.
    Py_VISIT(Py_TYPE(o));
    const NativeState *s = reinterpret_cast<HolderObject *>(o)->state;
    return s ? s->traverse(visit, arg) : 0;
}

// Also called on deallocation, possibly after the collector has already cleared the holder; a null
// state is then deleted harmlessly.
int holder_clear(PyObject *o) {
    // (The state's references are let go once the holder no longer points
    // at it: what they free may run code that looks for it.)
    std::unique_ptr<NativeState> gone(reinterpret_cast<HolderObject *>(o)->state);
    reinterpret_cast<HolderObject *>(o)->state = nullptr;
    return 0;
}

void holder_dealloc(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    // Untracked first, so that a collection started by freeing the state cannot visit a
    // half-destroyed holder. The type is released last, since its tp_free is still needed.
    PyObject_GC_UnTrack(o);
    holder_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyObject *holder_repr(PyObject *) { return PyUnicode_FromString("<generator state>"); }

PyObject *holder_snapshot(PyObject *o, PyObject *) {
    const NativeState *s = reinterpret_cast<HolderObject *>(o)->state;
    if (!s) Py_RETURN_NONE;
    // C++ exceptions must not pass through the interpreter's C frames, so each is turned into a
    // Python error. The std::exception handler comes last because it would also catch the two
    // specific ones.
    try {
        return s->snapshot().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyMethodDef holder_methods[] = {
    {"snapshot", holder_snapshot, METH_NOARGS, "snapshot(): a copy of what the state holds, for the tests."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject *get_holder_type() {
    if (holder_type) return reinterpret_cast<PyTypeObject *>(holder_type);
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>("State the generator keeps for itself (not readable from Python).")},
        {Py_tp_repr, reinterpret_cast<void *>(holder_repr)},
        {Py_tp_methods, holder_methods},
        {Py_tp_traverse, reinterpret_cast<void *>(holder_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(holder_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(holder_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "tanvex.sparseforge.GeneratorState",
        sizeof(HolderObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    holder_type = PyType_FromSpec(&spec);
    if (!holder_type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(holder_type);
}

}  // namespace

namespace detail {

// Null for a null handle, a foreign object or a cleared holder. The pointer is borrowed and lasts
// only while the holder keeps its state.
NativeState *held_state(py::handle holder) {
    if (!holder || !holder_type || Py_TYPE(holder.ptr()) != reinterpret_cast<PyTypeObject *>(holder_type))
        return nullptr;
    return reinterpret_cast<HolderObject *>(holder.ptr())->state;
}

py::object new_holder(std::unique_ptr<NativeState> state) {
    auto *o = PyObject_GC_New(HolderObject, get_holder_type());
    if (!o) throw py::error_already_set();
    // The allocation leaves this field unset, so it is filled before tracking makes the holder
    // visible to the collector. Releasing only now means that a failed allocation still frees the
    // state.
    o->state = state.release();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(o));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(o));
}

}  // namespace detail

}  // namespace sparseforge::pyops
