/*
 * Builds Python function and class objects from C++ declarations and runs their C++ bodies.
 * make_function turns a declaration into a FunctionObject whose annotation texts have become
 * TypeChecks; a call enters function_vectorcall, which binds and converts the arguments and hands
 * them to run_body, then checks the result. C++ exceptions become pending Python errors in
 * set_error_from_active_exception. The rest keeps the cancellation state of the call a thread
 * works for, found through a capsule in the thread's state dict; run_body looks at it by way of
 * let_other_threads_run. Code here that touches Python objects needs the GIL held.
 */
#include "pyrt.hpp"

#include <chrono>

#include <pybind11/detail/exception_translation.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace rt {

namespace {

// What an annotation text asks of a value.
struct TypeCheck {
    // Exact tests the type and passes the same object on, while ToFloat and ToBool convert.
    // Unchecked is both the start value and the answer for an annotation that check_for does not
    // know.
    enum Kind { Unchecked, Exact, ToFloat, ToBool } kind = Unchecked;
    PyTypeObject *type = nullptr;
    bool allow_none = false;
    const char *expected = "";
};

// Strips spaces, not tabs or newlines. The result is a view into the caller's text, which has to
// outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Split on '|' outside brackets.
std::vector<std::string_view> split_union(std::string_view s) {
    std::vector<std::string_view> parts;
    // Bracket depth: "dict[str, int | None] | None" splits into "dict[str, int | None]" and
    // "None", since the inner bar is met at depth 1.
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '[') ++depth;
        else if (c == ']') --depth;
        else if (c == '|' && depth == 0) {
            parts.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    parts.push_back(trim(s.substr(start)));
    return parts;
}

// Reduces an annotation to one test of the outermost type, or to Unchecked where no single test
// fits, so that an unknown annotation does not make calls fail. The result keeps no view of the
// text: `expected` points to the literals below.
TypeCheck check_for(std::string_view text) {
    TypeCheck tc;
    text = trim(text);
    // Prefix and closing bracket make ten characters, so a longer text has something inside: for
    // "Optional[dict]", 14 long, substr(9, 4) gives "dict".
    if (text.size() > 10 && text.substr(0, 9) == "Optional[" && text.back() == ']') {
        text = trim(text.substr(9, text.size() - 10));
        tc.allow_none = true;
    }
    auto parts = split_union(text);
    if (parts.size() > 1) {
        std::vector<std::string_view> rest;
        for (auto p : parts) {
            if (p == "None") tc.allow_none = true;
            else rest.push_back(p);
        }
        // Two real alternatives, as in "int | str", do not fit one test, and the fresh TypeCheck
        // drops allow_none too. "int | None" leaves one part and goes on as "int".
        if (rest.size() != 1) return TypeCheck{};
        text = rest[0];
    }
    // The part before the bracket picks the type: "list[int]" is tested as a list, and its
    // elements are not looked at. Without a bracket, find gives npos and substr takes the whole
    // text.
    std::string_view head = text.substr(0, text.find('['));
    struct Entry {
        const char *name;
        PyTypeObject *type;
        const char *expected;
    };
    const Entry table[] = {
        {"str", &PyUnicode_Type, "str"},   {"dict", &PyDict_Type, "dict"},
        {"Dict", &PyDict_Type, "dict"},    {"list", &PyList_Type, "list"},
        {"List", &PyList_Type, "list"},    {"tuple", &PyTuple_Type, "tuple"},
        {"Tuple", &PyTuple_Type, "tuple"}, {"set", &PySet_Type, "set"},
        {"Set", &PySet_Type, "set"},       {"int", &PyLong_Type, "int"},
    };
    for (const auto &e : table) {
        if (head == e.name) {
            tc.kind = TypeCheck::Exact;
            tc.type = e.type;
            tc.expected = e.expected;
            return tc;
        }
    }
    if (head == "float" && text == "float") {
        tc.kind = TypeCheck::ToFloat;
        tc.expected = "float";
    } else if (head == "bool" && text == "bool") {
        tc.kind = TypeCheck::ToBool;
        tc.expected = "bool";
    } else {
        return TypeCheck{};
    }
    return tc;
}

// The standard messages of a value of the wrong type, as the pending error.
void set_arg_type_error(const char *name, const char *expected, PyObject *got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 Py_TYPE(got)->tp_name);
}
void set_result_type_error(const char *expected, PyObject *got) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(got)->tp_name);
}

// Apply a check: returns a new reference to the (possibly converted) value, or
// nullptr with an error set.  `name` is null for a result.
PyObject *apply_check(const TypeCheck &tc, PyObject *v, const char *name) {
    // None always passes as a result; as an argument only where the annotation admits it.
    if (tc.kind == TypeCheck::Unchecked || (v == Py_None && (tc.allow_none || name == nullptr)))
        return Py_NewRef(v);
    // A None that gets here is an argument whose annotation does not admit it: Exact refuses it,
    // ToFloat fails on it, and ToBool turns it into False.
    switch (tc.kind) {
        case TypeCheck::Exact:
            // Type identity, not isinstance: True is refused for "int", and an OrderedDict for
            // "dict".
            if (Py_TYPE(v) == tc.type) return Py_NewRef(v);
            if (name) set_arg_type_error(name, tc.expected, v);
            else set_result_type_error(tc.expected, v);
            return nullptr;
        case TypeCheck::ToFloat: {
            // An exact float stays the same object; an int 3 becomes a new 3.0, and a float
            // subclass is rebuilt as a plain float.
            if (PyFloat_CheckExact(v)) return Py_NewRef(v);
            double d = PyFloat_AsDouble(v);
            // -1.0 is a valid value as well as the error mark, so the pending error decides.
            if (d == -1.0 && PyErr_Occurred()) return nullptr;
            return PyFloat_FromDouble(d);
        }
        case TypeCheck::ToBool: {
            // The test may call the value's __bool__ or __len__, hence the third outcome below
            // zero, with an error pending.
            int t = PyObject_IsTrue(v);
            if (t < 0) return nullptr;
            return Py_NewRef(t ? Py_True : Py_False);
        }
        default:
            return Py_NewRef(v);
    }
}

// One parameter in the form the binder reads. Its index in FunctionData::params is also its index
// in the `bound` and `values` arrays of a call.
struct ParamInfo {
    std::string name;
    PyObject *pyname = nullptr;  // interned, owned
    TypeCheck check;
    ParamKind kind = ParamKind::PositionalOrKeyword;
    bool keyword_only = false;
    bool has_default = false;
    bool variadic() const { return kind == ParamKind::VarPositional || kind == ParamKind::VarKeyword; }
};

// The C++ half of a function, kept behind a pointer because FunctionObject is raw memory in which
// no constructor runs. For (a, b=1, *, c=2), n_positional is 2, n_required is 1, and varargs and
// varkw stay -1.
struct FunctionData {
    std::string name;
    std::vector<ParamInfo> params;
    Py_ssize_t n_positional = 0;  // positional-or-keyword parameters
    Py_ssize_t n_required = 0;    // leading positional parameters without default
    Py_ssize_t varargs = -1;      // index of `*args`, if any
    Py_ssize_t varkw = -1;        // index of `**kwargs`, if any
    TypeCheck result;
    Body body;
    // With this set, the body's result is returned without the result check, and __code__ carries
    // CO_COROUTINE.
    bool coroutine = false;
    // With this set, arguments reach the body as passed, neither tested nor converted; their
    // number and names are still checked.
    bool body_checks = false;
};

// The Python object itself. The getset and member tables reach its fields by byte offset, and
// PyObject_GC_New leaves them unset: a new field needs an assignment in make_function and, if it
// owns a reference, a release in function_clear or function_dealloc and a visit in
// function_traverse.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Null until an attribute is first stored or __dict__ is first read.
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;    // tuple or None
    PyObject *kwdefaults;  // dict or None
    PyObject *annotations;
    PyObject *globals;
    PyObject *code;  // built on first access
    FunctionData *data;
};

// Made once by get_function_type and then kept; its reference is not given back.
PyTypeObject *function_type = nullptr;

// Whether this thread's thread-local state is set up (prime_thread_state).
// In the static block (initial-exec), as a flag read at every call: one load.
__attribute__((tls_model("initial-exec"))) thread_local bool thread_primed = false;
// A variable of this module's thread-local block in the default model,
// written only so that reaching it sets the block up on this thread.
thread_local volatile unsigned char block_probe = 0;

// Sets the error for a wrong number of positional arguments. With n_required 1 and n_positional 3,
// found 0 says "at least 1" and found 4 says "at most 3"; when both limits are 2 it says "exactly
// 2".
void raise_count(const FunctionData &d, Py_ssize_t found) {
    Py_ssize_t lo = d.n_required, hi = d.n_positional;
    const char *more_or_less;
    Py_ssize_t expected;
    if (found < lo) {
        expected = lo;
        more_or_less = "at least";
    } else {
        expected = hi;
        more_or_less = "at most";
    }
    // With `*args` there is no upper limit, so the lower one is named, even where lo equals hi.
    if (d.varargs >= 0) {
        expected = lo;
        more_or_less = "at least";
    } else if (lo == hi) {
        more_or_less = "exactly";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 d.name.c_str(), more_or_less, expected, expected == 1 ? "" : "s", found);
}

// Inside a catch block: turn the exception being handled into the current
// Python error (a SystemError when nothing else describes it).  A wrapper of
// pybind11 whose object could not be made (py::list(n), py::int_(v), ...)
// throws a plain C++ error and leaves the MemoryError that says why pending:
// that MemoryError is the error.
void set_error_from_active_exception() noexcept {
    try {
        // Rethrowing gives the handlers below the exception's type. With no exception being
        // handled, this would end the process.
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (...) {
        if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) return;
        // Translators registered with pybind11 get their turn. One may throw again, and nothing
        // may leave this noexcept function.
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
        }
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unexpected native exception");
    }
}

// Runs the body for function_vectorcall. On true, *out holds a new reference that the caller must
// release; on false, a Python error is pending and there is nothing to release. The values stay
// owned by the caller.
bool run_body(FunctionData &d, PyObject *self, PyObject **values, size_t n, PyObject **out) {
    if (!thread_primed) prime_thread_state();
    try {
        // Inside the try, since it throws when the call was cancelled; the body is then not
        // started.
        let_other_threads_run();
        // Our functions call each other without a Python frame in between:
        // each call counts as one level of recursion, as a Python call does.
        RecursionGuard guard(" while calling a Python object");
        Args a(self, values, n);
        py::object r = d.body(a);
        *out = r.release().ptr();
        // A body may return an empty object to mean None.
        if (*out == nullptr) *out = Py_NewRef(Py_None);
        return true;
    } catch (...) {
        set_error_from_active_exception();
    }
    return false;
}

// Entry point of a call. `args` holds the positional values followed by the keyword values, whose
// names are in kwnames. Positional arguments are bound first, then keywords and defaults, then
// `*args` and `**kwargs`; leftover keywords are refused before any conversion runs. A return of
// nullptr has an error pending, and the local owners release what was taken so far.
PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(callable);
    // The collector breaking a cycle clears the defaults (and the rest but
    // the names): such a function has nothing left to bind, so the call is
    // refused.
    if (!f->defaults || !f->kwdefaults) {
        PyErr_Format(PyExc_TypeError, "%U() cannot be called: the function was cleared", f->name);
        return nullptr;
    }
    FunctionData &d = *f->data;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const size_t n = d.params.size();

    if (n == 0) {
        if (nkw > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s", d.name.c_str(),
                         "takes no keyword arguments");
            return nullptr;
        }
        if (nargs > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", d.name.c_str(),
                         "takes no arguments", nargs);
            return nullptr;
        }
        PyObject *out = nullptr;
        if (!run_body(d, callable, nullptr, 0, &out)) return nullptr;
        if (d.coroutine) return out;
        PyObject *checked = apply_check(d.result, out, nullptr);
        Py_DECREF(out);
        return checked;
    }
    if (nargs > d.n_positional && d.varargs < 0) {
        raise_count(d, nargs);
        return nullptr;
    }

    // Borrowed references in parameter order; then converted (owned) values.
    // Both live on the stack for the usual parameter counts.
    constexpr size_t kInline = 12;
    PyObject *bound_inline[kInline], *values_inline[kInline];
    std::unique_ptr<PyObject *[]> bound_heap, values_heap;
    PyObject **bound = bound_inline, **values = values_inline;
    if (n > kInline) {
        bound_heap.reset(new PyObject *[n]);
        values_heap.reset(new PyObject *[n]);
        bound = bound_heap.get();
        values = values_heap.get();
    }
    // The nulls must be in place before own_values takes charge: its destructor walks the whole
    // array, also when a conversion failed half way, and skips what is null.
    for (size_t i = 0; i < n; ++i) bound[i] = values[i] = nullptr;
    // Every bound value stays alive until the body returns: the caller holds
    // the arguments it passes, the function its (immutable) tuple of
    // positional defaults, and a keyword-only default is owned here, since a
    // conversion of an earlier argument (its __float__, __bool__) may run
    // code that changes the __kwdefaults__ dict.
    struct Owned {
        PyObject **slots;
        size_t n;
        ~Owned() {
            for (size_t i = 0; i < n; ++i) Py_XDECREF(slots[i]);
        }
    } own_values{values, n};
    // nargs may exceed n_positional when there is a `*args`: f(a, *rest) called with three values
    // takes one here and leaves two for the tuple.
    const Py_ssize_t n_taken = std::min(nargs, d.n_positional);  // positional parameters given by position
    for (Py_ssize_t i = 0; i < n_taken; ++i) bound[i] = args[i];
    // The keyword-only defaults taken for this call (owned).
    struct KwDefaults {
        std::vector<PyObject *> refs;
        ~KwDefaults() {
            for (PyObject *o : refs) Py_DECREF(o);
        }
    } kw_defaults;
    // Keywords that found their parameter. Fewer than nkw means that some name is unknown or
    // repeats a positional argument.
    Py_ssize_t matched = 0;
    Py_ssize_t default_index = 0;
    Py_ssize_t n_pos_defaults = d.n_positional - d.n_required;
    for (size_t i = 0; i < n; ++i) {
        const ParamInfo &p = d.params[i];
        if (p.variadic() || static_cast<Py_ssize_t>(i) < n_taken) continue;
        PyObject *value = nullptr;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // Interned names match by pointer; the text comparison serves keyword strings built at
            // run time.
            if (key == p.pyname || PyUnicode_Compare(key, p.pyname) == 0) {
                value = args[nargs + k];
                break;
            }
        }
        if (value) {
            bound[i] = value;
            ++matched;
            continue;
        }
        if (p.has_default) {
            if (p.keyword_only) {
                PyObject *dflt = nullptr;
                // PyDict_GetItemRef gives 1 for found, 0 for missing and -1 for an error. Python
                // code can edit this dict through __kwdefaults__, so a declared default may be
                // gone by now.
                if (!PyDict_Check(f->kwdefaults) || PyDict_GetItemRef(f->kwdefaults, p.pyname, &dflt) <= 0) {
                    if (!PyErr_Occurred())
                        PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U",
                                     d.name.c_str(), p.pyname);
                    return nullptr;
                }
                kw_defaults.refs.push_back(dflt);
                bound[i] = dflt;
            } else {
                // The tuple holds defaults for the trailing positional parameters only. With (a,
                // b=None, c=1.5, d=False), n_required is 1, and a missing c at i = 2 reads entry
                // 1, which is 1.5.
                default_index = static_cast<Py_ssize_t>(i) - d.n_required;
                if (default_index < 0 || default_index >= n_pos_defaults) {
                    PyErr_SetString(PyExc_SystemError, "bad default layout");
                    return nullptr;
                }
                bound[i] = PyTuple_GET_ITEM(f->defaults, default_index);
            }
            continue;
        }
        if (p.keyword_only) {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", d.name.c_str(),
                         p.pyname);
        } else {
            // The parameters before this one are bound, so i is also the number to report as
            // given.
            raise_count(d, static_cast<Py_ssize_t>(i));
        }
        return nullptr;
    }
    // `*args` and `**kwargs`: new objects, owned here until the call ends.
    py::object var_positional, var_keyword;
    if (d.varargs >= 0) {
        // With nothing left over this is the empty tuple. PyTuple_SET_ITEM steals a reference,
        // hence the new ones taken from the caller's borrowed values.
        PyObject *t = PyTuple_New(nargs - n_taken);
        if (!t) return nullptr;
        for (Py_ssize_t i = n_taken; i < nargs; ++i) PyTuple_SET_ITEM(t, i - n_taken, Py_NewRef(args[i]));
        var_positional = py::reinterpret_steal<py::object>(t);
        bound[d.varargs] = t;
    }
    if (d.varkw >= 0) {
        PyObject *kw = PyDict_New();
        if (!kw) return nullptr;
        var_keyword = py::reinterpret_steal<py::object>(kw);
        bound[d.varkw] = kw;
    }
    // Some keyword was not used above, so they are looked up again, now also against the
    // parameters filled by position. For f(a, b), the call f(1, a=2) finds a at index 0, below
    // n_taken 1, and reports multiple values.
    if (matched < nkw) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t found = -1;
            for (size_t i = 0; i < n; ++i) {
                if (d.params[i].variadic()) continue;
                if (key == d.params[i].pyname || PyUnicode_Compare(key, d.params[i].pyname) == 0) {
                    found = static_cast<Py_ssize_t>(i);
                    break;
                }
            }
            if (found < 0) {
                if (d.varkw >= 0) {
                    if (PyDict_SetItem(bound[d.varkw], key, args[nargs + k]) < 0) return nullptr;
                    continue;
                }
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             d.name.c_str(), key);
                return nullptr;
            }
            if (found < n_taken) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             d.name.c_str(), key);
                return nullptr;
            }
        }
    }

    // Type tests and conversions, in parameter order.
    for (size_t i = 0; i < n; ++i) {
        // Either way the slot gets a reference of its own, also for an unchanged value, so
        // own_values can release the slots alike.
        values[i] = d.body_checks ? Py_NewRef(bound[i])
                                  : apply_check(d.params[i].check, bound[i], d.params[i].name.c_str());
        if (!values[i]) return nullptr;
    }
    PyObject *out = nullptr;
    if (!run_body(d, callable, values, n, &out)) return nullptr;
    if (d.coroutine) return out;
    // The null name selects the wording for results and lets None through.
    PyObject *checked = apply_check(d.result, out, nullptr);
    Py_DECREF(out);
    return checked;
}

// A function in a module's dict holds that dict as its globals, a cycle the collector can break
// only if these references are reported. The type is visited too, because an instance of a heap
// type owns a reference to it.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    return 0;
}

// Name and qualname are strs (no cycle runs through them) and stay until the
// object is freed: repr and call errors read them, also after a clear.
int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Py_CLEAR nulls a field before it releases the object, so code run by the release finds no
    // dangling pointer. The nulls left in the defaults are what function_vectorcall tests for.
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    return 0;
}

// Untracking comes first, or a collection started by the releases below could visit a half-emptied
// object. The type is released last, because tp_free is read through it.
void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    if (f->data) {
        for (auto &p : f->data->params) Py_XDECREF(p.pyname);
        delete f->data;
        f->data = nullptr;
    }
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Gives the binding of a Python function: looked up on an instance it becomes a bound method, on
// the class (obj is null) it stays the function itself.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Attribute access ----------------------------------------------------------

template <size_t Offset>
PyObject *get_slot(PyObject *self, void *) {
    // Offset is the byte position of the field, fixed for each instantiation. A null, as
    // function_clear leaves it, reads as None.
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset);
    return Py_NewRef(v ? v : Py_None);
}

// Deleting the attribute arrives as a null value and is refused like a non-string, so both names
// stay strs for the %U formats that read them.
int set_str_slot(PyObject *self, PyObject *value, PyObject **slot, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    (void)self;
    return 0;
}

int set_name(PyObject *self, PyObject *value, void *) {
    return set_str_slot(self, value, &reinterpret_cast<FunctionObject *>(self)->name, "__name__");
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_str_slot(self, value, &reinterpret_cast<FunctionObject *>(self)->qualname,
                        "__qualname__");
}
// Takes an object of any type; deleting the attribute stores None.
int set_any(PyObject *value, PyObject **slot) {
    Py_XSETREF(*slot, Py_NewRef(value ? value : Py_None));
    return 0;
}
int set_doc(PyObject *self, PyObject *value, void *) {
    return set_any(value, &reinterpret_cast<FunctionObject *>(self)->doc);
}
int set_module(PyObject *self, PyObject *value, void *) {
    return set_any(value, &reinterpret_cast<FunctionObject *>(self)->module);
}
// Unlike the doc and module setters, this one refuses None and deletion. The dict is stored by
// reference, so later edits of it show here.
int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject *>(self)->annotations, Py_NewRef(value));
    return 0;
}

// A code object that describes the parameters, so that `inspect` and
// `typing` treat the object like a function (and an async one for coroutine
// bodies), evaluating string annotations against __globals__ when asked.
PyObject *get_code(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Built once: a __name__ set afterwards does not reach the cached code object.
    if (f->code) return Py_NewRef(f->code);
    try {
        py::object builtins = py::module_::import("builtins");
        // Compiling a def gives the code of a module, whose constants contain the code of the
        // function. The latter has the flags of a function, from which the replacement starts.
        py::object compiled =
            builtins.attr("compile")("def _tanvex_stub():\n    pass\n", "<tanvex>", "exec");
        py::object stub;
        for (py::handle c : compiled.attr("co_consts")) {
            if (PyCode_Check(c.ptr())) {
                stub = py::reinterpret_borrow<py::object>(c);
                break;
            }
        }
        if (!stub) throw std::runtime_error("no code template");
        const FunctionData &d = *f->data;
        // Variable names as CPython lays them out: positional-or-keyword,
        // keyword-only, then `*args` and `**kwargs`.
        py::list names;
        // For (a, b, *rest, k, **extra) the names become a, b, k, rest, extra, with argcount 2 and
        // kwonly 1. The variadic ones are in neither count, but they are in co_nlocals.
        int argcount = 0, kwonly = 0;
        for (const auto &p : d.params) {
            if (p.variadic()) continue;
            names.append(py::str(p.name));
            if (p.keyword_only) ++kwonly;
            else ++argcount;
        }
        int flags = py::cast<int>(stub.attr("co_flags"));
        if (d.varargs >= 0) {
            names.append(py::str(d.params[d.varargs].name));
            flags |= 0x04;  // CO_VARARGS
        }
        if (d.varkw >= 0) {
            names.append(py::str(d.params[d.varkw].name));
            flags |= 0x08;  // CO_VARKEYWORDS
        }
        if (d.coroutine) flags |= 0x80;  // CO_COROUTINE
        py::dict kw;
        kw["co_name"] = py::reinterpret_borrow<py::object>(f->name);
        kw["co_qualname"] = py::reinterpret_borrow<py::object>(f->qualname);
        kw["co_argcount"] = argcount;
        kw["co_posonlyargcount"] = 0;
        kw["co_kwonlyargcount"] = kwonly;
        kw["co_nlocals"] = static_cast<int>(d.params.size());
        kw["co_varnames"] = py::tuple(names);
        kw["co_flags"] = flags;
        kw["co_filename"] = py::str("<") + py::str(py::handle(f->module)) + py::str(">");
        // The new code object keeps the stub's empty instructions. It serves for description; a
        // call goes through vectorcall and does not run it.
        py::object code = stub.attr("replace")(**kw);
        f->code = code.release().ptr();
        return Py_NewRef(f->code);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

#define SLOT(field) offsetof(FunctionObject, field)

// A null setter makes an attribute read-only. For __defaults__ this matters: the binder borrows
// from that tuple during a call.
PyGetSetDef function_getset[] = {
    {"__name__", get_slot<SLOT(name)>, set_name, nullptr, nullptr},
    {"__qualname__", get_slot<SLOT(qualname)>, set_qualname, nullptr, nullptr},
    {"__doc__", get_slot<SLOT(doc)>, set_doc, nullptr, nullptr},
    {"__module__", get_slot<SLOT(module)>, set_module, nullptr, nullptr},
    {"__defaults__", get_slot<SLOT(defaults)>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_slot<SLOT(kwdefaults)>, nullptr, nullptr, nullptr},
    {"__annotations__", get_slot<SLOT(annotations)>, set_annotations, nullptr, nullptr},
    {"__globals__", get_slot<SLOT(globals)>, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these special names and takes from them where the vectorcall pointer,
// the instance dict and the list of weak references lie in the object.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, SLOT(vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, SLOT(dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, SLOT(weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Makes the type on first use. METHOD_DESCRIPTOR lets the interpreter call a method without first
// creating a bound method object; DISALLOW_INSTANTIATION keeps Python code from calling the type
// to get an instance whose fields were never set.
PyTypeObject *get_function_type() {
    if (function_type) return function_type;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "tanvex.function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    function_type = reinterpret_cast<PyTypeObject *>(t);
    return function_type;
}

}  // namespace

// ---------------------------------------------------------------------------

Param P(std::string name) { return Param{std::move(name), std::nullopt, std::nullopt}; }
// The second string is an annotation, not a default: P("x", "float") is a required parameter whose
// argument is converted to float.
Param P(std::string name, std::string annotation) {
    return Param{std::move(name), std::move(annotation), std::nullopt};
}
Param P(std::string name, std::string annotation, py::object default_value) {
    return Param{std::move(name), std::move(annotation), std::move(default_value)};
}
// Without an annotation there is no check, so the argument reaches the body as passed.
Param Pd(std::string name, py::object default_value) {
    return Param{std::move(name), std::nullopt, std::move(default_value)};
}
Param KwOnly(std::string name, std::string annotation, py::object default_value) {
    return Param{std::move(name), std::move(annotation), std::move(default_value),
                 ParamKind::KeywordOnly};
}
// The annotation appears in __annotations__ but is not enforced, since make_function resets the
// check of a variadic parameter.
Param VarArgs(std::string name, std::string annotation) {
    return Param{std::move(name), std::move(annotation), std::nullopt, ParamKind::VarPositional};
}
Param VarKwargs(std::string name, std::string annotation) {
    return Param{std::move(name), std::move(annotation), std::nullopt, ParamKind::VarKeyword};
}

// A mismatch between a body and its own declaration is an error in the C++ code, not in the call,
// hence a SystemError.
void Args::wrong_count(size_t expected) const {
    auto *f = reinterpret_cast<FunctionObject *>(fn_);
    PyErr_Format(PyExc_SystemError, "%U: body takes %zu arguments, the declaration binds %zu", f->qualname,
                 expected, n_);
    throw py::error_already_set();
}

// The tuple takes its own references, so it may outlive the call.
py::tuple Args::all() const {
    py::tuple out(n_);
    for (size_t i = 0; i < n_; ++i) out[i] = py::reinterpret_borrow<py::object>(values_[i]);
    return out;
}

namespace {
// The function's __globals__ (a cleared function object has none).
PyObject *globals_of(PyObject *fn) {
    PyObject *g = reinterpret_cast<FunctionObject *>(fn)->globals;
    if (!g || !PyDict_Check(g)) {
        PyErr_SetString(PyExc_SystemError, "function without a module namespace");
        throw py::error_already_set();
    }
    return g;
}
}  // namespace

py::dict Args::globals() const { return py::reinterpret_borrow<py::dict>(globals_of(fn_)); }

py::object Args::global(const char *name) const { return global(py::str(name)); }

// Looks in the module's namespace and then in builtins, as a global name in Python code does. The
// lookup is made at the time of the call, so a rebound module attribute is seen.
py::object Args::global(py::handle key) const {
    if (py::object v = dict_find(globals_of(fn_), key)) return v;
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins) {
        if (py::object v = dict_find(builtins, key)) return v;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
    throw py::error_already_set();
}

// Turns a declaration into a callable object. Annotation texts are resolved here, once, so a call
// parses nothing. module_globals is kept as __globals__ and supplies __module__; the prefix goes
// before the name in __qualname__, as "Name." does for a method.
py::object make_function(FunctionDef def, py::dict module_globals,
                         const std::string &qualname_prefix) {
    PyTypeObject *tp = get_function_type();
    auto data = std::make_unique<FunctionData>();
    data->name = def.name;
    data->body = std::move(def.body);
    data->coroutine = def.coroutine;
    data->body_checks = def.body_checks_arguments;
    if (def.returns) data->result = check_for(*def.returns);

    py::list defaults;
    py::dict kwdefaults;
    py::dict annotations;
    bool seen_default = false;
    for (auto &p : def.params) {
        ParamInfo info;
        info.name = p.name;
        info.pyname = PyUnicode_InternFromString(p.name.c_str());
        if (!info.pyname) throw py::error_already_set();
        info.kind = p.kind;
        info.keyword_only = p.kind == ParamKind::KeywordOnly;
        info.has_default = p.default_value.has_value();
        // Positional parameters come first, `**kwargs` last, each variadic once.
        const Py_ssize_t index = static_cast<Py_ssize_t>(data->params.size());
        const bool after_positional = data->varargs >= 0 || data->varkw >= 0 ||
                                      std::any_of(data->params.begin(), data->params.end(),
                                                  [](const ParamInfo &q) { return q.keyword_only; });
        // The binder relies on this order: it takes an index below n_taken as filled by position
        // and computes the default's slot from the index. A violation is a mistake in the
        // declaration and throws before the function object exists.
        if ((p.kind == ParamKind::PositionalOrKeyword && after_positional) || data->varkw >= 0 ||
            (p.kind == ParamKind::VarPositional && after_positional) ||
            (info.variadic() && info.has_default))
            throw std::logic_error("parameter out of order: " + p.name);
        if (p.kind == ParamKind::VarPositional) data->varargs = index;
        if (p.kind == ParamKind::VarKeyword) data->varkw = index;
        if (p.annotation) {
            info.check = check_for(*p.annotation);
            // As for compiled Python functions: a None default admits None.
            if (info.has_default && p.default_value->is_none()) info.check.allow_none = true;
            annotations[py::str(p.name)] = py::str(*p.annotation);
        }
        // The tuple of `*args` and the dict of `**kwargs` are never tested.
        if (info.variadic()) info.check = TypeCheck{};
        if (info.variadic()) {
            // No default, not counted among the positional parameters.
        } else if (info.keyword_only) {
            // Keyword-only defaults are stored by name, since parameters with and without one may
            // be mixed. Positional defaults are found by their distance from n_required.
            if (info.has_default) kwdefaults[py::str(p.name)] = *p.default_value;
        } else {
            ++data->n_positional;
            if (info.has_default) {
                seen_default = true;
                defaults.append(*p.default_value);
            } else {
                // n_required counts a leading run, so a required parameter behind a defaulted one
                // would shift the slots of the defaults.
                if (seen_default)
                    throw std::logic_error("non-default parameter follows default: " + p.name);
                ++data->n_required;
            }
        }
        data->params.push_back(std::move(info));
    }
    if (def.returns) annotations["return"] = py::str(*def.returns);

    // The fields are raw memory at first. They must be filled before PyObject_GC_Track, after
    // which the collector may traverse the object.
    auto *f = PyObject_GC_New(FunctionObject, tp);
    if (!f) {
        // ParamInfo does not release its interned name itself, so that is done here before the
        // unique_ptr frees the rest.
        for (auto &p : data->params) Py_XDECREF(p.pyname);
        throw py::error_already_set();
    }
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->name = py::str(def.name).release().ptr();
    f->qualname = py::str(qualname_prefix + def.name).release().ptr();
    f->module = module_globals.contains("__name__")
                    ? py::object(module_globals["__name__"]).release().ptr()
                    : Py_NewRef(Py_None);
    f->doc = def.doc ? py::str(*def.doc).release().ptr() : Py_NewRef(Py_None);
    // None stands for no defaults, as on a Python function. Null is left to mean a cleared
    // function, which refuses calls.
    f->defaults = defaults.empty() ? Py_NewRef(Py_None) : py::tuple(defaults).release().ptr();
    f->kwdefaults = kwdefaults.empty() ? Py_NewRef(Py_None) : kwdefaults.release().ptr();
    f->annotations = annotations.release().ptr();
    f->globals = module_globals.inc_ref().ptr();
    f->code = nullptr;
    f->data = data.release();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

py::object def_function(py::module_ &m, FunctionDef def) {
    // Copied first, because `def` is moved from on the next line.
    std::string name = def.name;
    py::object fn = make_function(std::move(def), m.attr("__dict__"));
    m.attr(name.c_str()) = fn;
    return fn;
}

// Makes a body that raises NotImplementedError. In a function built with it, arguments are still
// bound and checked before the body raises. The name is captured by value, since the body outlives
// this call.
Body not_yet(std::string qualified_name) {
    return [qualified_name](Args &) -> py::object {
        PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build",
                     qualified_name.c_str());
        throw py::error_already_set();
    };
}

// ---------------------------------------------------------------------------

ClassBuilder::ClassBuilder(py::module_ &m, std::string name) : m_(m), name_(std::move(name)) {}

// Members are gathered here and reach the class in build. The function gets "Class.method" as its
// qualname and the module's dict as its globals.
ClassBuilder &ClassBuilder::method(FunctionDef def) {
    std::string n = def.name;
    members_.emplace_back(n, make_function(std::move(def), m_.attr("__dict__"), name_ + "."));
    return *this;
}

ClassBuilder &ClassBuilder::static_method(FunctionDef def) {
    std::string n = def.name;
    py::object fn = make_function(std::move(def), m_.attr("__dict__"), name_ + ".");
    // Without the staticmethod wrapper, function_descr_get would bind the instance as the first
    // argument.
    py::object sm = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
    if (!sm) throw py::error_already_set();
    members_.emplace_back(n, sm);
    return *this;
}

ClassBuilder &ClassBuilder::annotation(const std::string &attr, const std::string &text) {
    annotations_[py::str(attr)] = py::str(text);
    return *this;
}

// Follows the steps of a class statement: choose the metaclass, let it prepare a namespace, fill
// that and call the metaclass. The base is looked up by name in the module, so it must have been
// defined there before.
py::object ClassBuilder::build(const char *base_name) {
    py::tuple bases;
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    if (base_name) {
        py::dict g = m_.attr("__dict__");
        py::object base = g.contains(base_name) ? py::object(g[base_name]) : py::object();
        if (!base) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", base_name);
            throw py::error_already_set();
        }
        bases = py::make_tuple(base);
        // The type of the base serves as metaclass, so a base with a custom metaclass passes it
        // on.
        meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
    }
    py::str name(name_);
    py::object ns;
    // __prepare__ may return a mapping other than a dict, so the entries below go in by item
    // assignment.
    if (rt::hasattr(meta, RT_STR("__prepare__"))) ns = meta.attr("__prepare__")(name, bases);
    else ns = py::dict();
    ns["__module__"] = m_.attr("__name__");
    ns["__qualname__"] = name;
    if (py::len(annotations_) > 0) ns["__annotations__"] = annotations_;
    for (auto &[n, obj] : members_) ns[py::str(n)] = obj;
    // Creating the class may run hooks such as __set_name__ and __init_subclass__, so the
    // namespace has to be complete by now.
    py::object cls = meta(name, bases, ns);
    m_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------

void raise_arg_type(const std::string &name, const char *expected, py::handle got) {
    set_arg_type_error(name.c_str(), expected, got.ptr());
    throw py::error_already_set();
}

// Touches the thread-local blocks ahead of their use in a body. run_body calls it on a thread
// whose flag is still unset; the flag is set last, when both blocks have been reached.
void prime_thread_state() noexcept {
    // libstdc++'s thread-local block: reached by every throw and catch.  The
    // function is declared without side effects: its answer is kept, or the
    // call would be left out.
    abi::__cxa_eh_globals *eh_globals = abi::__cxa_get_globals();
    asm volatile("" : : "r"(eh_globals) : "memory");
    // This module's block, reached through a variable in the default model
    // (the dynamic linker also grows this thread's table of blocks here, if
    // modules were loaded since the thread started).
    block_probe = 1;
    thread_primed = true;
}

// Lets the GIL go from time to time and looks for a cancellation there, so a request is noticed at
// a release, not at each call. Counter and time are kept per thread. The count is tested first,
// and the clock is read just once in kYieldCheckEvery calls.
void let_other_threads_run() {
    thread_local unsigned calls = 0;
    thread_local std::chrono::steady_clock::time_point last_release{};
    if (++calls % kYieldCheckEvery != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_release < kYieldInterval) return;
    // Past the start of finalisation a thread that lets the GIL go may be
    // ended when it takes it back: keep it.
    if (Py_IsFinalizing()) return;
    // A thread that has waited for the GIL past the interpreter's switch
    // interval has asked for it: releasing it now hands it over (and this
    // thread waits its turn to take it back); with no thread waiting, it is
    // taken back at once.  Released more often, the GIL would wake a waiting
    // thread before its wait times out, and be taken back before it could
    // take it: it would never ask, and would wait for as long as the walk.
    PyThreadState *state = PyEval_SaveThread();
    PyEval_RestoreThread(state);
    // Taken once the GIL is back, so the time spent waiting for it does not count towards the
    // interval.
    last_release = std::chrono::steady_clock::now();
    raise_if_cancelled();
}

// ---------------------------------------------------------------------------
// Cancelling a call's work

namespace {

// A capsule keeps the pointer to its name, not a copy, so the text needs static storage. The name
// is what tells this capsule from others.
const char *const kCancellationCapsule = "tanvex.call_cancellation";

// The key of the current call in a thread's state dict.
py::handle cancellation_key() { return RT_STR("tanvex.call_cancellation"); }

// Runs when the last reference to the capsule goes. An undo action still stored is dropped without
// being run.
void free_cancellation(PyObject *capsule) {
    auto *c = static_cast<CallCancellation *>(PyCapsule_GetPointer(capsule, kCancellationCapsule));
    if (!c) {
        PyErr_Clear();
        return;
    }
    Py_XDECREF(c->error);
    Py_XDECREF(c->undo);
    delete c;
}

// Runs and drops `c`'s undo action, if any; what it raises is reported as
// unraisable (the result it undoes reaches no one, nor would its error).
void run_undo(CallCancellation &c) noexcept {
    PyObject *action = c.undo;
    if (!action) return;
    // Emptied before the call, so that an action that leads back here is not run twice.
    c.undo = nullptr;
    // Python code must not be called with an error pending, so a pending one is set aside and put
    // back at the end.
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *done = PyObject_CallNoArgs(action);
    if (done)
        Py_DECREF(done);
    else
        PyErr_WriteUnraisable(action);
    Py_DECREF(action);
    PyErr_SetRaisedException(pending);
}

// The current thread's call (borrowed from its state dict, valid while
// nothing runs that could change the dict), or null.  Reads no Python code.
CallCancellation *current_cancellation() noexcept {
    PyObject *dict = PyThreadState_GetDict();  // borrowed; null when it cannot be made
    if (!dict) return nullptr;
    PyObject *capsule = PyDict_GetItemWithError(dict, cancellation_key().ptr());
    // A missing key means that the thread works for no call. A foreign object under the key is
    // treated the same way.
    if (!capsule || !PyCapsule_IsValid(capsule, kCancellationCapsule)) {
        PyErr_Clear();
        return nullptr;
    }
    return static_cast<CallCancellation *>(PyCapsule_GetPointer(capsule, kCancellationCapsule));
}

}  // namespace

// Makes the state of one call; error_type is what raise_if_cancelled raises. Until the capsule
// exists, the unique_ptr owns the struct and the reference is released by hand; afterwards
// free_cancellation takes care of both.
py::object new_call_cancellation(py::handle error_type) {
    auto owned = std::make_unique<CallCancellation>();
    owned->error = Py_NewRef(error_type.ptr());
    PyObject *capsule = PyCapsule_New(owned.get(), kCancellationCapsule, free_cancellation);
    if (!capsule) {
        Py_DECREF(owned->error);
        throw py::error_already_set();
    }
    owned.release();
    return py::reinterpret_steal<py::object>(capsule);
}

// The capsule's name is checked, so a foreign object throws. The reference is valid no longer than
// the capsule.
CallCancellation &call_cancellation(py::handle capsule) {
    void *p = PyCapsule_GetPointer(capsule.ptr(), kCancellationCapsule);
    if (!p) throw py::error_already_set();
    return *static_cast<CallCancellation *>(p);
}

// Interrupts nothing by itself: the working thread finds the flag at its next check.
void request_cancellation(CallCancellation &c) noexcept { c.requested.store(true); }

// Makes this the current call of the thread. The one that was current is kept in previous_, so
// scopes can nest; for the outermost it is empty. If the constructor throws, the destructor does
// not run, so storing in the dict comes last.
CancellableCall::CancellableCall(py::handle capsule) : capsule_(py::reinterpret_borrow<py::object>(capsule)) {
    call_cancellation(capsule);  // checked: the destructor trusts it
    PyObject *dict = PyThreadState_GetDict();
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "the thread's state dict cannot be made");
        throw py::error_already_set();
    }
    previous_ = rt::dict_find(dict, cancellation_key());
    if (PyDict_SetItem(dict, cancellation_key().ptr(), capsule.ptr()) < 0) throw py::error_already_set();
}

// Has to run on the thread that opened the scope, because it edits the dict of the current thread.
// Nested scopes must end in reverse order to bring back the right call.
CancellableCall::~CancellableCall() {
    PyObject *raised = PyErr_GetRaisedException();  // kept across the dict's update
    PyObject *dict = PyThreadState_GetDict();
    if (dict) {
        int failed = previous_ ? PyDict_SetItem(dict, cancellation_key().ptr(), previous_.ptr())
                               : PyDict_DelItem(dict, cancellation_key().ptr());
        if (failed < 0) PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

Uninterrupted::Uninterrupted() noexcept {
    // (The call's state lives while its CancellableCall scope, which holds
    // its capsule, encloses this one.)
    call_ = current_cancellation();
    // A count, not a flag: with nested scopes, cancellation is held back until the outermost ends.
    if (call_) ++call_->holds;
}

Uninterrupted::~Uninterrupted() {
    // Uses the pointer found at the start, not a new lookup, so the count goes back to the call it
    // was taken from.
    if (call_) --call_->holds;
}

// Throws the call's error once a cancellation is requested. The request is not used up: code that
// catches the error meets it again at the next check. One that arrives while `holds` is above zero
// surfaces at the first check after the hold ends.
void raise_if_cancelled() {
    CallCancellation *c = current_cancellation();
    if (!c || c->holds || !c->requested.load()) return;
    PyErr_SetNone(c->error);
    throw py::error_already_set();
}

bool working_for_a_call() noexcept { return current_cancellation() != nullptr; }

// Disregards `holds`, unlike raise_if_cancelled, so code in an Uninterrupted scope can still learn
// of the request.
bool cancellation_requested() noexcept {
    CallCancellation *c = current_cancellation();
    return c && c->requested.load();
}

// Registers the action that takes the work back if its result reaches no one. A second action
// replaces the first, which is dropped unrun; outside a call the action is ignored.
void undo_if_result_dropped(py::handle action) {
    CallCancellation *c = current_cancellation();
    if (!c) return;
    PyObject *previous = c->undo;
    c->undo = Py_NewRef(action.ptr());
    // Released only when the new action is in place, since the release may run Python code.
    Py_XDECREF(previous);
}

// Settles a finished call. If a request has come, the work is undone and true tells the caller to
// drop the result. Otherwise the result counts as returned, and the undo action is kept for
// undo_returned_result.
bool drop_if_cancelled(CallCancellation &c) {
    if (c.requested.load()) {
        run_undo(c);
        return true;
    }
    c.returned = true;
    return false;
}

// The later chance to undo, after drop_if_cancelled answered false. run_undo empties the action,
// so a repeated call does nothing more.
void undo_returned_result(CallCancellation &c) noexcept {
    if (c.returned) run_undo(c);
}

void raise_result_type(const char *expected, py::handle got) {
    set_result_type_error(expected, got.ptr());
    throw py::error_already_set();
}

// For callers that cannot let a C++ exception through: false means that a Python error is pending.
bool guarded(const std::function<void()> &f) noexcept {
    try {
        f();
        return true;
    } catch (...) {
        set_error_from_active_exception();
    }
    return false;
}

// Fills `out` from an iterable that must yield exactly n items. At most n + 1 are drawn, so an
// endless iterator ends in the error for too many. Items stored before a failure stay in `out`.
void unpack(py::handle v, py::object *out, Py_ssize_t n, UnpackShortText short_text) {
    auto too_few = [&](Py_ssize_t found) {
        // With n = 3 and one item found, the texts are "need more than 1 value to unpack" and "not
        // enough values to unpack (expected 3, got 1)".
        if (short_text == UnpackShortText::NeedMoreThan)
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, found);
        throw py::error_already_set();
    };
    auto too_many = [&] {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw py::error_already_set();
    };
    // An object with just __getitem__ has no tp_iter but can be iterated as a sequence, hence the
    // second test.
    if (short_text == UnpackShortText::Python && Py_TYPE(v.ptr())->tp_iter == nullptr &&
        !PySequence_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object it = steal(PyObject_GetIter(v.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *x = PyIter_Next(it.ptr());
        if (!x) {
            // Null means either the end or a failure of the iterator; the pending error tells them
            // apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            too_few(i);
        }
        out[i] = py::reinterpret_steal<py::object>(x);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        too_many();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}


}  // namespace rt

namespace rt {

// The caller owns the reference returned.
PyObject *intern_or_throw(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// PyObject_RichCompare takes no shortcut for identical objects, so a NaN is unequal to itself. A
// comparison may return any object, hence the separate truth test, which can fail too.
bool eq(py::handle a, py::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// Works like `from module import name`. The non-empty fromlist makes the import of "a.b" return
// a.b and not a. Level 0 is an absolute import; higher levels are resolved against the package
// that globals describes.
py::object import_from(py::dict globals, const char *module, const char *name, int level) {
    py::object fromlist = py::make_tuple(py::str(name));
    py::object m = steal(PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), level));
    PyObject *v = PyObject_GetAttrString(m.ptr(), name);
    if (!v) {
        // A missing name becomes an ImportError, as in the statement; other errors of the lookup
        // pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            py::object mod_name = py::getattr(m, "__name__", py::str("?"));
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", name, mod_name.ptr());
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

}  // namespace rt
