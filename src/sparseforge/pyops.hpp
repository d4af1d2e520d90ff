// Python-level helpers shared by every method body of the code generator:
// owning references, item and key access, truth and equality tests, texts,
// raising, SemanticError and the module logger.  Each helper keeps the
// interpreter's own semantics (the same result and the same exception as the
// Python expression named in its comment); a few take a shortcut for exact
// built-in types where the outcome cannot differ.
#pragma once

#include "bodies.hpp"

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_set>

namespace sparseforge::pyops {

namespace py = pybind11;

// ---------------------------------------------------------------- references

// Own a new reference returned by a C API call (null: the pending error).
using rt::steal;
// The owned value of a dict key, or a null object (see pyrt.hpp).
using rt::dict_find;

// A new owning reference to a borrowed object.
inline py::object obj(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// -------------------------------------------------------------- item access

// Hashing a tuple nested deeper than the C stack allows would overflow it:
// such a key is refused with RecursionError before it is hashed.  The key
// helpers below all call this.
void guard_key_nested(py::handle tuple);
inline void guard_key(py::handle key) {
    if (PyTuple_Check(key.ptr())) guard_key_nested(key);
}

// `d.get(key)` and `d.get(key, dflt)`.  An exact dict is read directly;
// anything else (dict subclasses included) through its own `get` method,
// called with the same arguments, so a value without one raises
// AttributeError.
py::object get(py::handle d, py::handle key);
py::object get(py::handle d, py::handle key, py::handle dflt);

// `v[key]` and `v[i]`, by the object's own subscript.
inline py::object item(py::handle v, py::handle key) {
    guard_key(key);
    return steal(PyObject_GetItem(v.ptr(), key.ptr()));
}
py::object item(py::handle v, Py_ssize_t i);

// `d[key] = value`.
inline void set_item(py::handle d, py::handle key, py::handle value) {
    guard_key(key);
    if (PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `key in container`.
inline bool contains(py::handle container, py::handle key) {
    guard_key(key);
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// list.append(v) on a list (subclasses included: their own append is not
// called).
inline void list_append(py::handle list, py::handle v) {
    if (PyList_Append(list.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// Float objects for values that recur (the costs of a cost vector, the
// right-hand sides of a run of rows): the last few made are kept by their
// bits, and a value with the same bits shares that object instead of
// another one of its own.  Floats are immutable: every value, and every
// text made of them, is the same either way; only the memory differs.
class FloatPool {
  public:
    // A float with exactly the bits of `v`.
    py::object make(double v);
    // `f` itself, or a kept float of the same bits when `f` is an exact
    // float (which is then kept in turn).
    py::object share(py::handle f);

  private:
    struct Slot {
        unsigned long long bits = 0;
        py::object f;
    };
    static constexpr size_t kSlots = 16;
    Slot slots_[kSlots];
    Slot &slot(unsigned long long bits) { return slots_[((bits * 0x9e3779b97f4a7c15ull) >> 60) & (kSlots - 1)]; }
};

// The node's `type` when it is an exact str of an exact dict node, else a
// null object (no Python code runs).
inline py::object exact_node_type(py::handle node) {
    if (!PyDict_CheckExact(node.ptr())) return py::object();
    py::object t = dict_find(node, RT_STR("type"));
    return t && PyUnicode_CheckExact(t.ptr()) ? t : py::object();
}

// An exact int (no bool, no subclass) that fits a long long, read without
// running any Python code; false for anything else.
inline bool exact_int(py::handle v, long long &out) {
    if (!v || !PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || (out == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The UTF-8 text of an exact str (no subclass), read without running any
// Python code; false for anything else and for a str that has none (a lone
// surrogate).  A key of native state filed under a name.
inline bool exact_str_text(py::handle s, std::string &out) {
    if (!s || !PyUnicode_CheckExact(s.ptr())) return false;
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    out.assign(p, static_cast<size_t>(n));
    return true;
}

// float(v) of an int (a bool too) or an exact float, without running any
// Python code; false for anything else (an int too large for a double too).
inline bool plain_number(py::handle v, double &out) {
    if (PyFloat_CheckExact(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (!PyLong_Check(v.ptr())) return false;
    out = PyLong_AsDouble(v.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// len(v).
inline Py_ssize_t size(py::handle v) {
    Py_ssize_t n = PyObject_Size(v.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// `first, second = v`, with the interpreter's unpacking errors.
void unpack2(py::handle v, py::object &first, py::object &second);

// ------------------------------------------------------- truth and equality

// The truth value of v (`bool(v)`): the runtime's.
using rt::truthy;

// `value == literal` for a str literal; an exact str is compared without a
// Python call, and None never equals it.
inline bool is(py::handle value, py::handle literal) {
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_Compare(value.ptr(), literal.ptr()) == 0;
    if (value.is_none()) return false;
    return rt::eq(value, literal);
}

// `a == b`; two exact strs are compared without a Python call.
inline bool equal(py::handle a, py::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
    return rt::eq(a, b);
}

// `a <op> b` as a truth value, op one of Py_LT, Py_LE, Py_GT, Py_GE (with
// Py_EQ / Py_NE an object is taken to equal itself, as `in` does).
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Whether `value == literal` holds for one of the (ASCII) str literals.
bool is_one_of(py::handle value, std::initializer_list<const char *> literals);

// isinstance(v, (int, float)) (bools included).
inline bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }
// A finite float with an integral value (2.0, not 2.5, inf or 2).
inline bool is_integral_float(py::handle v) {
    if (!PyFloat_Check(v.ptr())) return false;
    const double d = PyFloat_AS_DOUBLE(v.ptr());
    return std::isfinite(d) && std::floor(d) == d;
}

// ---------------------------------------------------------- numbers, texts

// int(v).
inline py::object to_int(py::handle v) { return steal(PyNumber_Long(v.ptr())); }
// Whether int(v) surely raises ValueError without being called: v is an
// exact ASCII str holding a character that int() never reads in base 10
// (anything but digits, signs, underscores and whitespace).  Saves raising
// and formatting the error for every element of a set of names.
bool surely_not_int_text(py::handle v);
// a + b.
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// str(v) and repr(v).
inline py::str str_of(py::handle v) { return py::reinterpret_steal<py::str>(steal(PyObject_Str(v.ptr())).release()); }
inline py::str repr_of(py::handle v) { return py::reinterpret_steal<py::str>(steal(PyObject_Repr(v.ptr())).release()); }
// format(v, ""): the text an f-string inserts (str() for the built-ins).
py::str text(py::handle v);

// [str(v) for v in values].
py::list str_texts(py::handle values);

// A new str of `n` ASCII bytes.
py::str ascii_str(const char *s, size_t n);

// sep.join(pieces) for a list of str.
inline py::str join(py::handle sep, py::handle pieces) {
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(sep.ptr(), pieces.ptr())).release());
}
// The pieces, all str, written one after another (TypeError on another type).
py::str concat(std::initializer_list<py::handle> parts);
// The parts one after another, each str part as it is and any other by str().
py::str cat(std::initializer_list<py::handle> parts);

// --------------------------------------------------------------- exceptions

// Whether a caught error is one that "any error" stands for: the Exception
// family, less RecursionError and MemoryError.  KeyboardInterrupt,
// SystemExit and the like always pass, and so does RecursionError: a tree
// too deep (or one that contains itself) ends the generation, never reads as
// a failed filter, member or look-up (skipping it and going on with the next
// combination would repeat the same deep walk, at a cost that grows
// exponentially).  So does memory run out: it ends the generation, never
// makes another program.
// Memory run out is a MemoryError without a message (PyErr_NoMemory's); the
// parser's "too complex to parse" is a MemoryError with one, and a fault of
// the text it was given, as a syntax error is.
inline bool memory_run_out(const py::error_already_set &e) {
    if (!e.matches(PyExc_MemoryError)) return false;
    PyObject *args = PyException_GetArgs(e.value().ptr());
    const bool bare = !args || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0;
    Py_XDECREF(args);
    return bare;
}
inline bool ordinary(const py::error_already_set &e) {
    return e.matches(PyExc_Exception) && !e.matches(PyExc_RecursionError) && !memory_run_out(e);
}

// `raise exc` for an exception instance (TypeError for anything else).
[[noreturn]] void raise(py::handle exc);

// The SemanticError class, two ways (the caller picks the one its method is
// specified with):
//   semantic_error_global   the module namespace's `SemanticError` now (a
//                           rebinding of that name takes effect);
//   semantic_error_imported `from .semantic_error import SemanticError` at
//                           call time (the class itself, whatever the
//                           module namespace holds).
inline py::object semantic_error_global(const rt::Args &a) { return a.global("SemanticError"); }
inline py::object semantic_error_imported(const rt::Args &a) {
    return rt::import_from(a.globals(), "semantic_error", "SemanticError");
}
// Raise that class with `message`.
[[noreturn]] void raise_semantic_global(const rt::Args &a, py::handle message);
[[noreturn]] void raise_semantic_imported(const rt::Args &a, py::handle message);

// --------------------------------------------------------- generator state

// The generator's method `name`, found on the object at the moment of each
// call (so replacements on the instance or its class take effect):
// `method(self, name)(args...)` is `self.name(args...)`.  Converted to an
// object, a Method gives what `getattr(self, name)` gives.
class Method {
  public:
    Method(py::handle self, py::handle name) : self_(self), name_(name) {}
    template <typename... A>
    py::object operator()(const A &...args) const {
        PyObject *argv[] = {self_.ptr(), py::handle(args).ptr()...};
        return steal(PyObject_VectorcallMethod(name_.ptr(), argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
    }
    operator py::object() const { return rt::attr(self_, name_); }

  private:
    py::handle self_, name_;  // both held by the caller for the Method's life
};

inline Method method(py::handle self, py::handle name) { return Method(self, name); }

// State that the generator keeps for itself and that native code reads
// without checking it again (positions, lengths, column numbers, indexes of
// its data) lives in a NativeState, never in a Python object that callers
// could reach and change.  The state is held by an opaque object stored as
// one of the generator's attributes, so that it goes with the generator;
// Python code can delete or replace that attribute, never read or change
// what it holds.  A reader finds its state again only in a holder of its
// own kind, and otherwise starts a new (empty) one.
class NativeState {
  public:
    virtual ~NativeState() = default;
    // Visits each Python object held that could lead back to the generator
    // (the cyclic collector's traverse).  Objects only the state holds, made
    // of values that hold nothing (texts, numbers, bytes, tuples and dicts of
    // them), are not visited: the collector never hands them out.
    virtual int traverse(visitproc visit, void *arg) const = 0;
    // A copy of what the state holds, in plain Python objects, for the
    // tests (the holder's `snapshot()`): changing it changes nothing here.
    virtual py::object snapshot() const { return py::none(); }
};

namespace detail {
// The state `holder` holds (null when it is no holder, or a cleared one).
NativeState *held_state(py::handle holder);
// A new holder of `state`.
py::object new_holder(std::unique_ptr<NativeState> state);
}  // namespace detail

// The state of kind T that the generator keeps under the attribute `name`,
// or null when that attribute holds none; `holder` keeps it alive while it
// is used.
template <class T>
const T *find_native_state(py::handle self, py::handle name, py::object &holder) {
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), name.ptr(), &raw) < 0) throw py::error_already_set();
    holder = py::reinterpret_steal<py::object>(raw);
    return dynamic_cast<const T *>(detail::held_state(holder));
}

// The state of kind T that the generator keeps under the attribute `name`
// (made, and stored there, when that attribute holds none); `holder` keeps
// it alive while it is used (another thread may replace the attribute
// meanwhile).
template <class T>
T &native_state(py::handle self, py::handle name, py::object &holder) {
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), name.ptr(), &raw) < 0) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(raw);
    if (T *t = dynamic_cast<T *>(detail::held_state(held))) {
        holder = std::move(held);
        return *t;
    }
    auto fresh = std::make_unique<T>();
    T &state = *fresh;
    py::object made = detail::new_holder(std::move(fresh));
    rt::set_attr(self, name, made);
    holder = std::move(made);
    return state;
}

// Whether a declaration type names a set of tuples.
inline bool is_tuple_set_kind(py::handle type) {
    return is_one_of(type, {"set_of_tuples", "set_of_tuples_external"});
}

// Whether the declaration `decl` declares a set of tuples: a set-of-tuples
// kind, or a typed set ({Arc} S) whose "element_type" names a tuple type
// (`tuple_type(name)` tells, for a name that no scalar type has).  A typed
// set of a scalar type ({string} S) asks nothing.
template <typename F>
bool declares_tuples_with(py::handle decl, F &&tuple_type) {
    if (!PyDict_Check(decl.ptr())) return false;
    py::object type = get(decl, RT_STR("type"));
    if (is_tuple_set_kind(type)) return true;
    if (!is_one_of(type, {"typed_set", "typed_set_external"})) return false;
    py::object element_type = get(decl, RT_STR("element_type"));
    if (!PyUnicode_Check(element_type.ptr()) ||
        is_one_of(element_type, {"string", "int", "float", "boolean", "bool", "int+", "float+", "num"}))
        return false;
    return tuple_type(element_type);
}

// The same, the tuple type looked for among the declarations `decls`.
inline bool declares_tuples(py::handle decls, py::handle decl) {
    return declares_tuples_with(decl, [&](py::handle element_type) {
        py::object listed = steal(PySequence_List(decls.ptr()));
        for (py::handle d : listed)
            if (PyDict_Check(d.ptr()) && is(get(d, RT_STR("type")), RT_STR("tuple_type")) &&
                equal(get(d, RT_STR("name")), element_type))
                return true;
        return false;
    });
}

// A tuple type's fields as the registry (`tuple_types`) holds them: each a
// {"name": field, ...} object.  Fields written as a list of names
// (["src", "cap"]) are made such objects; a list of objects is kept as it
// is (the same object).
inline py::object registered_fields(py::handle fields) {
    if (!PyList_Check(fields.ptr())) return obj(fields);
    py::object listed = steal(PySequence_List(fields.ptr()));
    bool names = false;
    for (py::handle f : listed) names = names || PyUnicode_Check(f.ptr());
    if (!names) return obj(fields);
    py::list out;
    for (py::handle f : listed) {
        if (PyUnicode_Check(f.ptr())) {
            py::dict named;
            named[RT_STR("name")] = f;
            out.append(named);
        } else {
            out.append(f);
        }
    }
    return std::move(out);
}

// self.ast.get("declarations", []): the model's declarations.
inline py::object declarations(py::handle self) {
    return get(rt::attr(self, RT_STR("ast")), RT_STR("declarations"), py::list());
}

// The nodes met by a walk down a chain of nodes without recursion (the left
// spine of a long written-out sum).  A node met twice means that the tree
// contains itself: RecursionError, as a recursive walk would end, instead of
// a walk that never ends.  The walker keeps the nodes alive meanwhile.
class ChainWalk {
  public:
    void enter(py::handle node) {
        if (seen_.insert(node.ptr()).second) return;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded: an expression contains itself");
        throw py::error_already_set();
    }

  private:
    std::unordered_set<PyObject *> seen_;
};

}  // namespace sparseforge::pyops
