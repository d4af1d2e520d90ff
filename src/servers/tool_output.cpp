#include "tool_output.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

namespace servers {

namespace {

// ---------------------------------------------------------------------------
// State shared by every module of the process

struct SharedState {
    PyTypeObject *router_type;  // owned for the life of the process
    PyObject *mark;             // the ContextVar; owned likewise
    std::atomic<Py_ssize_t> running{0};  // tool scopes open in the process, on any thread
};

constexpr const char *kStateKey = "tanvex.servers.tool_output.v2";

struct Router {
    PyObject_HEAD
    PyObject *previous;  // the stream that was sys.stdout at installation (None: discard)
    PyObject *mark;      // the shared ContextVar
};

PyTypeObject *make_router_type();

// The process-wide state, created by the first module that asks.  Modules
// are never unloaded, so the type's code stays valid for the process.
SharedState &state() {
    static SharedState *cached = nullptr;  // filled under the GIL on first use
    if (cached) return *cached;
    PyObject *interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interp_dict) {
        PyErr_SetString(PyExc_RuntimeError, "no interpreter state dictionary");
        throw py::error_already_set();
    }
    py::str key(kStateKey);
    py::object capsule = rt::dict_find(interp_dict, key);
    if (!capsule) {
        auto fresh = std::make_unique<SharedState>();
        fresh->router_type = make_router_type();
        fresh->mark = PyContextVar_New("tanvex_tool_output", nullptr);
        if (!fresh->mark) {
            Py_DECREF(fresh->router_type);
            throw py::error_already_set();
        }
        auto drop = [&] {
            Py_DECREF(fresh->router_type);
            Py_DECREF(fresh->mark);
        };
        // Stored unless another module got there first (making the type may
        // have run Python code): a lookup, then a store, with nothing in
        // between that runs Python code (the key is an exact str).  Never
        // PyDict_SetDefault, whose CPython 3.13.0 version leaves the dict
        // corrupt when growing it runs out of memory.
        py::object made = py::reinterpret_steal<py::object>(PyCapsule_New(fresh.get(), kStateKey, nullptr));
        PyObject *found = nullptr;
        const int present = made ? PyDict_GetItemRef(interp_dict, key.ptr(), &found) : -1;
        capsule = py::reinterpret_steal<py::object>(found);
        if (present == 0 && PyDict_SetItem(interp_dict, key.ptr(), made.ptr()) == 0) {
            fresh.release();  // owned by the capsule, for the life of the process
            capsule = made;
        } else {
            drop();  // another module got there first (or an error)
            if (!capsule) throw py::error_already_set();
        }
    }
    auto *s = static_cast<SharedState *>(PyCapsule_GetPointer(capsule.ptr(), kStateKey));
    if (!s) throw py::error_already_set();
    cached = s;
    return *s;
}

// The tool mark of the current context (a tuple of secrets), or null.
py::object current_mark(PyObject *mark) {
    PyObject *value = nullptr;
    if (PyContextVar_Get(mark, nullptr, &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// ---------------------------------------------------------------------------
// Redaction

py::handle redacted_marker() { return RT_STR("[REDACTED]"); }

bool shows_secret(PyObject *text, PyObject *secrets) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(secrets); i < n; ++i) {
        int found = PyUnicode_Contains(text, PyTuple_GET_ITEM(secrets, i));
        if (found < 0) throw py::error_already_set();
        if (found) return true;
    }
    return false;
}

// `text` (a str) with the secrets replaced; `text` itself when none occurs.
py::object redact_text(PyObject *text, PyObject *secrets) {
    py::object out = py::reinterpret_borrow<py::object>(text);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(secrets); i < n; ++i) {
        PyObject *secret = PyTuple_GET_ITEM(secrets, i);
        int found = PyUnicode_Contains(out.ptr(), secret);
        if (found < 0) throw py::error_already_set();
        if (found) out = rt::steal(PyUnicode_Replace(out.ptr(), secret, redacted_marker().ptr(), -1));
    }
    return out;
}

// The items of a list or tuple `value`, each passed through `map`: a new
// list (a tuple when `as_tuple`) where an item changed, else `value` itself.
template <class Map>
py::object mapped_items(py::handle value, bool as_tuple, const Map &map) {
    py::object items = rt::steal(PySequence_List(value.ptr()));  // an owned snapshot
    bool changed = false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
        py::object mapped = map(item);
        if (mapped.ptr() != item.ptr()) {
            changed = true;
            if (PyList_SetItem(items.ptr(), i, mapped.release().ptr()) < 0) throw py::error_already_set();
        }
    }
    if (!changed) return py::reinterpret_borrow<py::object>(value);
    if (as_tuple) return rt::steal(PyList_AsTuple(items.ptr()));
    return items;
}

struct Walk {
    PyObject *secrets;
    std::unordered_set<PyObject *> open;  // containers being walked (cycles are left alone)
};

py::object redact_value(py::handle value, Walk &w);

// A redacted copy of an exact dict, list or tuple, or the object itself.
py::object redact_container(py::handle value, Walk &w) {
    if (!w.open.insert(value.ptr()).second) return py::reinterpret_borrow<py::object>(value);
    struct Close {
        Walk &w;
        PyObject *p;
        ~Close() { w.open.erase(p); }
    } close{w, value.ptr()};
    rt::RecursionGuard guard(" while removing secrets from a tool result");
    PyObject *v = value.ptr();
    bool changed = false;
    if (PyDict_CheckExact(v)) {
        py::object items = rt::steal(PyDict_Items(v));  // an owned snapshot
        py::list pairs;
        for (py::handle item : items) {
            py::object k = redact_value(PyTuple_GET_ITEM(item.ptr(), 0), w);
            py::object x = redact_value(PyTuple_GET_ITEM(item.ptr(), 1), w);
            changed = changed || k.ptr() != PyTuple_GET_ITEM(item.ptr(), 0) ||
                      x.ptr() != PyTuple_GET_ITEM(item.ptr(), 1);
            pairs.append(py::make_tuple(k, x));
        }
        if (!changed) return py::reinterpret_borrow<py::object>(value);
        py::dict out;
        for (py::handle pair : pairs)
            if (PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1)) < 0)
                throw py::error_already_set();
        return out;
    }
    return mapped_items(value, PyTuple_CheckExact(v), [&w](py::handle item) { return redact_value(item, w); });
}

py::object redact_value(py::handle value, Walk &w) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) return redact_text(v, w.secrets);
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v))
        return py::reinterpret_borrow<py::object>(value);
    if (PyDict_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v)) return redact_container(value, w);
    // Anything else is shown to a client through its text.
    PyObject *text = PyObject_Str(v);
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();  // no text, nothing shown
        return py::reinterpret_borrow<py::object>(value);
    }
    py::object owned = py::reinterpret_steal<py::object>(text);
    if (!shows_secret(text, w.secrets)) return py::reinterpret_borrow<py::object>(value);
    return redact_text(text, w.secrets);
}

// ---------------------------------------------------------------------------
// Texts the protocol can carry

// Whether the str `text` holds a surrogate code point (only a str of two or
// four bytes a character can).
bool holds_surrogate(PyObject *text) {
    if (PyUnicode_MAX_CHAR_VALUE(text) < 0xD800) return false;
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

struct WireWalk {
    std::unordered_set<PyObject *> open;  // containers being walked (cycles are left alone)
};

py::object wire_value(py::handle value, WireWalk &w);

// Whether `v` surely needs nothing replaced: its texts, and those inside the
// exact dicts, lists and tuples it holds, hold no surrogate.  Reads no Python
// code (so the borrowed items it walks stay valid): false at a container of
// a subclass, whose walk could run some, as at a text to replace.  A
// container met again inside itself is left as it is.
bool surely_safe(PyObject *v, WireWalk &w) {
    if (PyUnicode_Check(v)) return !holds_surrogate(v);
    const bool dict = PyDict_CheckExact(v), list = PyList_CheckExact(v), tuple = PyTuple_CheckExact(v);
    if (!dict && !list && !tuple) return !(PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v));
    if (!w.open.insert(v).second) return true;
    struct Close {
        WireWalk &w;
        PyObject *p;
        ~Close() { w.open.erase(p); }
    } close{w, v};
    rt::RecursionGuard guard(" while making a tool result's texts safe to send");
    if (dict) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item))
            if (!surely_safe(key, w) || !surely_safe(item, w)) return false;
        return true;
    }
    const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!surely_safe(list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i), w)) return false;
    return true;
}

// A copy of a dict, list or tuple (of any subclass) whose texts are made
// safe, as the plain type; the object itself when none needed it.
py::object wire_container(py::handle value, WireWalk &w) {
    if (!w.open.insert(value.ptr()).second) return py::reinterpret_borrow<py::object>(value);
    struct Close {
        WireWalk &w;
        PyObject *p;
        ~Close() { w.open.erase(p); }
    } close{w, value.ptr()};
    rt::RecursionGuard guard(" while making a tool result's texts safe to send");
    PyObject *v = value.ptr();
    if (PyDict_Check(v)) {
        py::object items = rt::steal(PyDict_Items(v));  // an owned snapshot
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        py::object out;  // made at the first change
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
            py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0));
            py::object item = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1));
            py::object k = wire_value(key, w);
            py::object x = wire_value(item, w);
            if (!out && (k.ptr() != key.ptr() || x.ptr() != item.ptr())) {
                out = rt::steal(PyDict_New());
                for (Py_ssize_t j = 0; j < i; ++j) {
                    PyObject *earlier = PyList_GET_ITEM(items.ptr(), j);
                    if (PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(earlier, 0), PyTuple_GET_ITEM(earlier, 1)) < 0)
                        throw py::error_already_set();
                }
            }
            if (out && PyDict_SetItem(out.ptr(), k.ptr(), x.ptr()) < 0) throw py::error_already_set();
        }
        return out ? out : py::reinterpret_borrow<py::object>(value);
    }
    return mapped_items(value, PyTuple_Check(v), [&w](py::handle item) { return wire_value(item, w); });
}

py::object wire_value(py::handle value, WireWalk &w) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) {
        if (!holds_surrogate(v)) return py::reinterpret_borrow<py::object>(value);
        py::object bytes = rt::steal(PyUnicode_AsEncodedString(v, "utf-8", "replace"));
        return rt::steal(PyUnicode_FromEncodedObject(bytes.ptr(), "utf-8", "strict"));
    }
    if (PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v)) return wire_container(value, w);
    return py::reinterpret_borrow<py::object>(value);
}

// ---------------------------------------------------------------------------
// The router

// Whether the calling thread is the interpreter's main thread, the one that
// serves the protocol (the stdio transport itself writes bytes to the
// buffer of the original stream, never through the router).
bool on_main_thread() {
    py::object main = rt::attr(py::module_::import("threading"), RT_STR("main_thread"))();
    py::object ident = rt::attr(main, RT_STR("ident"));
    if (ident.is_none()) return false;
    unsigned long id = PyLong_AsUnsignedLong(ident.ptr());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return id == PyThread_get_thread_ident();
}

// Where a write made now goes: an owned stream, or null to discard it.
// Standard error takes the writes made in a tool's context and, while any
// tool runs, those of threads other than the main one (threads a tool's work
// starts carry no context of it).  When `secrets` is given, it is set to the
// texts to remove from what is written: the tool mark, or for an unmarked
// write sent to standard error the secrets read now.
py::object route(Router *r, py::object *secrets = nullptr) {
    py::object mark = current_mark(r->mark);
    bool to_stderr = mark || (state().running.load() > 0 && !on_main_thread());
    if (secrets) *secrets = (mark || !to_stderr) ? mark : read_secrets();
    py::handle target = r->previous;
    if (to_stderr) {
        PyObject *err = PySys_GetObject("stderr");  // borrowed
        target = err ? err : Py_None;
        if (target.ptr() == reinterpret_cast<PyObject *>(r)) target = r->previous;
    }
    if (target.is_none()) return py::object();
    return py::reinterpret_borrow<py::object>(target);
}

bool has_secrets(const py::object &secrets) {
    return secrets && PyTuple_Check(secrets.ptr()) && PyTuple_GET_SIZE(secrets.ptr()) > 0;
}

// Calls `target.<method>(arg)` (no argument when `arg` is null), guarded
// against streams that write back into the router.
PyObject *delegate(const py::object &target, py::handle method, PyObject *arg) {
    if (Py_EnterRecursiveCall(" while writing to standard output")) return nullptr;
    PyObject *r = arg ? PyObject_CallMethodOneArg(target.ptr(), method.ptr(), arg)
                      : PyObject_CallMethodNoArgs(target.ptr(), method.ptr());
    Py_LeaveRecursiveCall();
    return r;
}

PyObject *router_write(PyObject *self, PyObject *text) {
    PyObject *out = nullptr;
    bool ok = rt::guarded([&] {
        py::object secrets;
        py::object target = route(reinterpret_cast<Router *>(self), &secrets);
        if (!target) {
            out = PyUnicode_Check(text) ? PyLong_FromSsize_t(PyUnicode_GET_LENGTH(text)) : Py_NewRef(Py_None);
            if (!out) throw py::error_already_set();
            return;
        }
        py::object payload = py::reinterpret_borrow<py::object>(text);
        if (has_secrets(secrets) && PyUnicode_Check(text)) payload = redact_text(text, secrets.ptr());
        out = delegate(target, RT_STR("write"), payload.ptr());
        if (!out) throw py::error_already_set();
    });
    return ok ? out : nullptr;
}

PyObject *router_writelines(PyObject *self, PyObject *lines) {
    PyObject *out = nullptr;
    bool ok = rt::guarded([&] {
        py::object secrets;
        py::object target = route(reinterpret_cast<Router *>(self), &secrets);
        py::object payload = py::reinterpret_borrow<py::object>(lines);
        if (has_secrets(secrets) || !target) {
            payload = rt::steal(PySequence_List(lines));
            if (has_secrets(secrets)) {
                for (Py_ssize_t i = 0, n = PyList_GET_SIZE(payload.ptr()); i < n; ++i) {
                    PyObject *line = PyList_GET_ITEM(payload.ptr(), i);
                    if (!PyUnicode_Check(line)) continue;
                    py::object cleaned = redact_text(line, secrets.ptr());
                    if (PyList_SetItem(payload.ptr(), i, cleaned.release().ptr()) < 0) throw py::error_already_set();
                }
            }
        }
        if (!target) {
            out = Py_NewRef(Py_None);
            return;
        }
        out = delegate(target, RT_STR("writelines"), payload.ptr());
        if (!out) throw py::error_already_set();
    });
    return ok ? out : nullptr;
}

PyObject *router_flush(PyObject *self, PyObject *) {
    PyObject *out = nullptr;
    bool ok = rt::guarded([&] {
        py::object target = route(reinterpret_cast<Router *>(self));
        out = target ? delegate(target, RT_STR("flush"), nullptr) : Py_NewRef(Py_None);
        if (!out) throw py::error_already_set();
    });
    return ok ? out : nullptr;
}

// Every attribute the router does not define itself (encoding, errors,
// buffer, fileno, isatty, closed, ...) is the chosen stream's.
PyObject *router_getattro(PyObject *self, PyObject *name) {
    PyObject *own = PyObject_GenericGetAttr(self, name);
    if (own || !PyErr_ExceptionMatches(PyExc_AttributeError)) return own;
    PyErr_Clear();
    PyObject *out = nullptr;
    bool ok = rt::guarded([&] {
        py::object target = route(reinterpret_cast<Router *>(self));
        if (!target) {
            PyErr_Format(PyExc_AttributeError, "standard output is closed; it has no attribute '%U'", name);
            throw py::error_already_set();
        }
        if (Py_EnterRecursiveCall(" while reading an attribute of standard output")) throw py::error_already_set();
        out = PyObject_GetAttr(target.ptr(), name);
        Py_LeaveRecursiveCall();
        if (!out) throw py::error_already_set();
    });
    return ok ? out : nullptr;
}

PyObject *router_repr(PyObject *self) {
    return PyUnicode_FromFormat("<tanvex tool-output router at %p>", self);
}

int router_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *r = reinterpret_cast<Router *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(r->previous);
    Py_VISIT(r->mark);
    return 0;
}

int router_clear(PyObject *self) {
    auto *r = reinterpret_cast<Router *>(self);
    Py_CLEAR(r->previous);
    Py_CLEAR(r->mark);
    return 0;
}

void router_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    router_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef router_methods[] = {
    {"write", router_write, METH_O, "Write text to the stream chosen for the caller's context."},
    {"writelines", router_writelines, METH_O, "Write lines to the stream chosen for the caller's context."},
    {"flush", router_flush, METH_NOARGS, "Flush the stream chosen for the caller's context."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject *make_router_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(router_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(router_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(router_clear)},
        {Py_tp_getattro, reinterpret_cast<void *>(router_getattro)},
        {Py_tp_repr, reinterpret_cast<void *>(router_repr)},
        {Py_tp_methods, router_methods},
        {Py_tp_doc, const_cast<char *>("Standard output while tool servers run: writes made in a tool's "
                                       "context go to standard error, all others where they went before.")},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "tanvex.ToolOutputRouter",
        sizeof(Router),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(t);
}

// Make the router `sys.stdout` unless it already is.
void install_router(SharedState &s) {
    for (;;) {
        PyObject *out = PySys_GetObject("stdout");  // borrowed
        if (out && Py_TYPE(out) == s.router_type) return;
        py::object previous = py::reinterpret_borrow<py::object>(out ? out : Py_None);
        auto *r = PyObject_GC_New(Router, s.router_type);
        if (!r) throw py::error_already_set();
        r->previous = Py_NewRef(previous.ptr());
        r->mark = Py_NewRef(s.mark);
        PyObject_GC_Track(reinterpret_cast<PyObject *>(r));
        py::object router = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(r));
        // The allocation may have run other threads' code: install only over
        // the stream the router was made for.
        PyObject *now = PySys_GetObject("stdout");
        if ((now ? now : Py_None) != previous.ptr()) continue;
        if (PySys_SetObject("stdout", router.ptr()) < 0) throw py::error_already_set();
        return;
    }
}

bool secret_name(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    auto ends_with = [&](std::string_view tail) {
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return name.find("API_KEY") != std::string::npos || name.find("APIKEY") != std::string::npos ||
           ends_with("KEY") || ends_with("TOKEN") || ends_with("SECRET") || ends_with("PASSWORD");
}

constexpr Py_ssize_t kShortestSecret = 8;

}  // namespace

// ---------------------------------------------------------------------------

py::object read_secrets() {
    py::object environ = rt::attr(py::module_::import("os"), RT_STR("environ"));
    py::object items = rt::steal(PyMapping_Items(environ.ptr()));
    std::vector<py::object> found;
    for (py::handle item : items) {
        PyObject *name = PyTuple_GET_ITEM(item.ptr(), 0);
        PyObject *value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(name) || !PyUnicode_Check(value)) continue;
        const char *utf8 = PyUnicode_AsUTF8(name);
        if (!utf8) {
            PyErr_Clear();
            continue;
        }
        if (!secret_name(utf8)) continue;
        py::object text = rt::steal(PyObject_CallMethodNoArgs(value, RT_STR("strip").ptr()));
        if (PyUnicode_GET_LENGTH(text.ptr()) < kShortestSecret) continue;
        bool seen = std::any_of(found.begin(), found.end(), [&](const py::object &f) { return rt::eq(f, text); });
        if (!seen) found.push_back(std::move(text));
    }
    // Longest first, so a secret that contains another is replaced whole.
    std::stable_sort(found.begin(), found.end(), [](const py::object &a, const py::object &b) {
        return PyUnicode_GET_LENGTH(a.ptr()) > PyUnicode_GET_LENGTH(b.ptr());
    });
    py::tuple out(found.size());
    for (size_t i = 0; i < found.size(); ++i) out[i] = found[i];
    return out;
}

ToolScope::ToolScope() {
    SharedState &s = state();
    secrets_ = read_secrets();
    install_router(s);
    mark_ = s.mark;
    token_ = PyContextVar_Set(mark_, secrets_.ptr());
    if (!token_) throw py::error_already_set();
    running_ = &s.running;
    running_->fetch_add(1);
}

ToolScope::~ToolScope() {
    running_->fetch_sub(1);
    PyObject *pending = PyErr_GetRaisedException();
    if (PyContextVar_Reset(mark_, token_) < 0) PyErr_Clear();
    Py_DECREF(token_);
    PyErr_SetRaisedException(pending);
}

py::object carrying_tool_mark(py::handle call) {
    SharedState &s = state();
    py::object mark = current_mark(s.mark);
    if (!mark) return py::reinterpret_borrow<py::object>(call);
    // A new, empty context holding only the mark.
    py::object context = rt::steal(PyContext_New());
    if (PyContext_Enter(context.ptr()) < 0) throw py::error_already_set();
    PyObject *token = PyContextVar_Set(s.mark, mark.ptr());
    PyObject *pending = token ? nullptr : PyErr_GetRaisedException();
    Py_XDECREF(token);
    int exited = PyContext_Exit(context.ptr());
    if (pending) PyErr_SetRaisedException(pending);
    if (pending || exited < 0) throw py::error_already_set();
    py::object partial = rt::attr(py::module_::import("functools"), RT_STR("partial"));
    return partial(rt::attr(context, RT_STR("run")), call);
}

py::object redact(py::handle value, py::handle secrets) {
    if (!PyTuple_Check(secrets.ptr()) || PyTuple_GET_SIZE(secrets.ptr()) == 0)
        return py::reinterpret_borrow<py::object>(value);
    Walk w{secrets.ptr(), {}};
    return redact_value(value, w);
}

void redact_error(py::error_already_set &e, py::handle secrets) {
    if (!PyTuple_Check(secrets.ptr()) || PyTuple_GET_SIZE(secrets.ptr()) == 0) return;
    // The exception, its causes and contexts, each once.
    std::vector<py::object> todo{e.value()};
    std::unordered_set<PyObject *> seen;
    while (!todo.empty() && seen.size() < 256) {
        py::object exc = std::move(todo.back());
        todo.pop_back();
        if (!exc || exc.is_none() || !seen.insert(exc.ptr()).second) continue;
        if (!PyExceptionInstance_Check(exc.ptr())) continue;
        try {
            py::object args = rt::steal(PyException_GetArgs(exc.ptr()));
            py::object cleaned = redact(args, secrets);
            if (cleaned.ptr() != args.ptr() && PyTuple_Check(cleaned.ptr()))
                PyException_SetArgs(exc.ptr(), cleaned.ptr());
            PyObject *notes = nullptr;
            if (PyObject_GetOptionalAttr(exc.ptr(), RT_STR("__notes__").ptr(), &notes) < 0)
                throw py::error_already_set();
            py::object owned_notes = py::reinterpret_steal<py::object>(notes);
            if (notes && PyList_CheckExact(notes)) {
                py::object clean_notes = redact(notes, secrets);
                if (clean_notes.ptr() != notes) rt::set_attr(exc, RT_STR("__notes__"), clean_notes);
            }
        } catch (py::error_already_set &failure) {
            // An exception that resists cleaning is judged by its text below.
            if (!failure.matches(PyExc_Exception)) throw;
        }
        todo.push_back(py::reinterpret_steal<py::object>(PyException_GetCause(exc.ptr())));
        todo.push_back(py::reinterpret_steal<py::object>(PyException_GetContext(exc.ptr())));
    }
    // What a client is shown is the exception's text: it must be clean now.
    PyObject *text = PyObject_Str(e.value().ptr());
    if (text) {
        py::object owned = py::reinterpret_steal<py::object>(text);
        if (!shows_secret(text, secrets.ptr())) return;
        py::object message = py::str("{}: {}").format(py::type::of(e.value()).attr("__name__"),
                                                     redact_text(text, secrets.ptr()));
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
        throw py::error_already_set();
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();  // an exception without a text shows nothing
}

py::object wire_safe(py::handle result) {
    {
        WireWalk scan;
        if (surely_safe(result.ptr(), scan)) return py::reinterpret_borrow<py::object>(result);
    }
    WireWalk w;
    return wire_value(result, w);
}

void wire_safe_error(py::error_already_set &e) {
    PyObject *text = PyObject_Str(e.value().ptr());
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();  // an exception without a text shows nothing
        return;
    }
    py::object shown = py::reinterpret_steal<py::object>(text);
    if (!holds_surrogate(text)) return;
    // Its args made safe, in place: the exception keeps its type.
    try {
        py::object args = rt::steal(PyException_GetArgs(e.value().ptr()));
        WireWalk w;
        py::object safe = wire_value(args, w);
        if (safe.ptr() != args.ptr() && PyTuple_Check(safe.ptr())) PyException_SetArgs(e.value().ptr(), safe.ptr());
        py::object again = rt::steal(PyObject_Str(e.value().ptr()));
        if (!holds_surrogate(again.ptr())) return;
    } catch (py::error_already_set &failure) {
        // An exception that resists is replaced below.
        if (!failure.matches(PyExc_Exception)) throw;
    }
    if (!e.matches(PyExc_Exception)) return;  // an interruption or an exit goes on as it is
    WireWalk w;
    py::object message = py::str("{}: {}").format(py::type::of(e.value()).attr("__name__"), wire_value(shown, w));
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    py::error_already_set replaced;
    PyException_SetCause(replaced.value().ptr(), e.value().inc_ref().ptr());
    PyException_SetContext(replaced.value().ptr(), e.value().inc_ref().ptr());
    throw replaced;
}

}  // namespace servers
