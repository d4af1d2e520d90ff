// Python-level helpers shared by the generator's method bodies.
#include "pyops.hpp"

#include <cstring>

// The interpreter's own method lookup (what `obj.name(...)` compiles to):
// 1 and the unbound function when a method descriptor found on the type
// comes first, else 0 and the attribute's value (null with an error set).
extern "C" int _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);

namespace sparseforge::pyops {

Method::Method(py::handle self, py::handle name) : self_(self.ptr()) {
    PyObject *fn = nullptr;
    unbound_ = _PyObject_GetMethod(self.ptr(), name.ptr(), &fn) == 1;
    fn_ = steal(fn);
}

Method::operator py::object() const {
    if (!unbound_) return fn_;
    // What getattr returns for a function found on the class.
    descrgetfunc get = Py_TYPE(fn_.ptr())->tp_descr_get;
    if (!get) return fn_;
    return steal(get(fn_.ptr(), self_, reinterpret_cast<PyObject *>(Py_TYPE(self_))));
}

void guard_key_nested(py::handle t) {
    rt::RecursionGuard guard(" while hashing a key");
    const Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = PyTuple_GET_ITEM(t.ptr(), i);
        if (PyTuple_Check(e)) guard_key_nested(e);
    }
}

py::object get(py::handle d, py::handle key) {
    guard_key(key);
    if (PyDict_CheckExact(d.ptr())) {
        PyObject *v = dict_entry(d, key);
        return v ? obj(v) : py::none();
    }
    return rt::attr(d, RT_STR("get"))(key);
}

py::object get(py::handle d, py::handle key, py::handle dflt) {
    guard_key(key);
    if (PyDict_CheckExact(d.ptr())) {
        PyObject *v = dict_entry(d, key);
        return obj(v ? py::handle(v) : dflt);
    }
    return rt::attr(d, RT_STR("get"))(key, dflt);
}

py::object item(py::handle v, Py_ssize_t i) {
    py::object key = steal(PyLong_FromSsize_t(i));
    return steal(PyObject_GetItem(v.ptr(), key.ptr()));
}

void unpack2(py::handle v, py::object &first, py::object &second) {
    if (Py_TYPE(v.ptr())->tp_iter == nullptr && !PySequence_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iter = steal(PyObject_GetIter(v.ptr()));
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *x = PyIter_Next(iter.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = py::reinterpret_steal<py::object>(x);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    first = std::move(got[0]);
    second = std::move(got[1]);
}

bool is_one_of(py::handle value, std::initializer_list<const char *> literals) {
    if (PyUnicode_CheckExact(value.ptr())) {
        for (const char *l : literals)
            if (PyUnicode_CompareWithASCIIString(value.ptr(), l) == 0) return true;
        return false;
    }
    if (value.is_none()) return false;
    for (const char *l : literals)
        if (rt::eq(value, py::str(l))) return true;
    return false;
}

py::str text(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(v.ptr(), nullptr)).release());
}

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

py::str concat(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle p : parts) pieces.append(p);
    return join(RT_STR(""), pieces);
}

py::str cat(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle p : parts) pieces.append(PyUnicode_Check(p.ptr()) ? obj(p) : py::object(str_of(p)));
    return join(RT_STR(""), pieces);
}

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

namespace {

// The standard library's logging objects, noted when the module is set up,
// so that the two logger calls every resolution step makes can be answered
// without running their Python code when they are the standard ones:
//   logging.getLogger(name)       the entry of Logger.manager.loggerDict,
//                                 when that entry is an existing Logger;
//   logger.isEnabledFor(DEBUG)    False for a disabled logger, else the
//                                 level's entry in logger._cache.
// Each shortcut applies only where the standard code would only read those
// values (every object involved of the standard class, no attribute of the
// classes replaced); anything else is answered by the real call.
struct StdLogging {
    PyObject *globals = nullptr;          // the logging module's namespace
    PyObject *get_logger = nullptr;       // logging.getLogger
    PyObject *logger_cls = nullptr;       // logging.Logger
    PyObject *root_cls = nullptr;         // logging.RootLogger
    PyObject *manager_cls = nullptr;      // logging.Manager
    PyObject *manager_get = nullptr;      // logging.Manager.getLogger
    PyObject *is_enabled_for = nullptr;   // logging.Logger.isEnabledFor
    bool usable = false;
    // Version tags of the three classes when last found as expected (a class
    // gets a new tag whenever it or a base is changed; 0: not checked), and
    // Logger.manager as found then.
    unsigned int logger_tag = 0, root_tag = 0, manager_tag = 0;
    PyObject *manager = nullptr;
} std_logging;

PyObject *debug_level() {
    static PyObject *const level = PyLong_FromLong(10);  // logging.DEBUG
    return level;
}

// A plain function of the logging module with that qualified name.
bool is_logging_function(PyObject *fn, PyObject *globals, const char *qualname) {
    if (!fn || !PyFunction_Check(fn) || PyFunction_GET_GLOBALS(fn) != globals) return false;
    PyObject *q = reinterpret_cast<PyFunctionObject *>(fn)->func_qualname;
    return q && PyUnicode_Check(q) && PyUnicode_CompareWithASCIIString(q, qualname) == 0;
}

// The class attribute as stored along the MRO (no descriptor is run).
inline PyObject *type_lookup(PyObject *cls, py::handle name) {
    return _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls), name.ptr());
}

// Whether `cls` still is as `check` found it: answered from the version tag
// while the class is unchanged, else checked again (and the tag noted).
template <typename Check>
bool class_as_found(PyObject *cls, unsigned int &tag, Check check) {
    auto *t = reinterpret_cast<PyTypeObject *>(cls);
    if (tag != 0 && t->tp_version_tag == tag) return true;
    tag = 0;
    if (t->tp_getattro != PyObject_GenericGetAttr || !check()) return false;
    if (PyUnstable_Type_AssignVersionTag(t)) tag = t->tp_version_tag;
    return true;
}

// Logger: the standard isEnabledFor, and nothing named disabled, _cache or
// name on the class (those come from the instance).
bool logger_class_ok() {
    StdLogging &L = std_logging;
    return class_as_found(L.logger_cls, L.logger_tag, [&] {
        if (type_lookup(L.logger_cls, RT_STR("isEnabledFor")) != L.is_enabled_for ||
            type_lookup(L.logger_cls, RT_STR("disabled")) || type_lookup(L.logger_cls, RT_STR("_cache")) ||
            type_lookup(L.logger_cls, RT_STR("name")))
            return false;
        L.manager = type_lookup(L.logger_cls, RT_STR("manager"));
        return L.manager != nullptr;
    });
}

// RootLogger: nothing named name on the class.
bool root_class_ok() {
    StdLogging &L = std_logging;
    return class_as_found(L.root_cls, L.root_tag, [&] { return !type_lookup(L.root_cls, RT_STR("name")); });
}

// Manager: the standard getLogger, and nothing named loggerDict on the class.
bool manager_class_ok() {
    StdLogging &L = std_logging;
    return class_as_found(L.manager_cls, L.manager_tag, [&] {
        return type_lookup(L.manager_cls, RT_STR("getLogger")) == L.manager_get &&
               !type_lookup(L.manager_cls, RT_STR("loggerDict"));
    });
}

// The object's own __dict__ (null when it has none).
inline PyObject *instance_dict(PyObject *o) {
    PyObject **dict = _PyObject_GetDictPtr(o);
    return dict && *dict && PyDict_CheckExact(*dict) ? *dict : nullptr;
}

// What the standard getLogger(name) returns without creating anything
// (borrowed), or null when only the real call can tell.
PyObject *existing_logger(PyObject *get_logger, PyObject *name) {
    const StdLogging &L = std_logging;
    if (!L.usable || get_logger != L.get_logger) return nullptr;
    PyObject *g = L.globals;
    // `name == root.name` returns the root logger.
    PyObject *root = dict_entry(g, RT_STR("root"));
    if (!root || reinterpret_cast<PyObject *>(Py_TYPE(root)) != L.root_cls || !root_class_ok()) return nullptr;
    PyObject *root_dict = instance_dict(root);
    PyObject *root_name = root_dict ? dict_entry(root_dict, RT_STR("name")) : nullptr;
    if (!root_name || !PyUnicode_CheckExact(root_name) || PyUnicode_Compare(root_name, name) == 0) return nullptr;
    // Logger.manager.getLogger(name): an existing entry of loggerDict.
    PyObject *logger_cls = dict_entry(g, RT_STR("Logger"));
    if (logger_cls != L.logger_cls || Py_TYPE(logger_cls) != &PyType_Type || !logger_class_ok()) return nullptr;
    PyObject *manager = L.manager;
    if (reinterpret_cast<PyObject *>(Py_TYPE(manager)) != L.manager_cls || !manager_class_ok()) return nullptr;
    PyObject *manager_dict = instance_dict(manager);
    if (!manager_dict || dict_entry(manager_dict, RT_STR("getLogger"))) return nullptr;
    PyObject *logger_dict = dict_entry(manager_dict, RT_STR("loggerDict"));
    if (!logger_dict || !PyDict_CheckExact(logger_dict)) return nullptr;
    PyObject *rv = dict_entry(logger_dict, py::handle(name));
    if (!rv || reinterpret_cast<PyObject *>(Py_TYPE(rv)) != L.logger_cls) return nullptr;  // e.g. a PlaceHolder
    return rv;
}

}  // namespace

void remember_logging(py::handle logging) {
    StdLogging L;
    py::object g = rt::attr(logging, RT_STR("__dict__"));
    if (!PyDict_CheckExact(g.ptr())) return;
    auto member = [&](py::handle owner, const char *name) -> PyObject * {
        PyObject *v = nullptr;
        if (PyObject_GetOptionalAttrString(owner.ptr(), name, &v) < 0) throw py::error_already_set();
        return v;  // kept for the life of the process
    };
    L.globals = g.release().ptr();
    L.get_logger = member(logging, "getLogger");
    L.logger_cls = member(logging, "Logger");
    L.root_cls = member(logging, "RootLogger");
    L.manager_cls = member(logging, "Manager");
    if (!L.logger_cls || !L.root_cls || !L.manager_cls || !PyType_Check(L.logger_cls) || !PyType_Check(L.root_cls) ||
        !PyType_Check(L.manager_cls))
        return;
    L.manager_get = type_lookup(L.manager_cls, RT_STR("getLogger"));
    L.is_enabled_for = type_lookup(L.logger_cls, RT_STR("isEnabledFor"));
    L.usable = is_logging_function(L.get_logger, L.globals, "getLogger") &&
               is_logging_function(L.manager_get, L.globals, "Manager.getLogger") &&
               is_logging_function(L.is_enabled_for, L.globals, "Logger.isEnabledFor");
    if (L.usable) {
        Py_INCREF(L.manager_get);
        Py_INCREF(L.is_enabled_for);
    }
    std_logging = L;
}

py::object module_logger(const rt::Args &a) {
    py::object logging = a.global(RT_STR("logging"));
    py::object get_logger;
    if (Py_TYPE(logging.ptr()) == &PyModule_Type) {
        // A plain module's attribute is its namespace entry when there is one.
        PyObject *v = dict_entry(PyModule_GetDict(logging.ptr()), RT_STR("getLogger"));
        if (v) get_logger = obj(v);
    }
    if (!get_logger) get_logger = rt::attr(logging, RT_STR("getLogger"));
    PyObject *name = RT_STR("tanvex.sparseforge").ptr();
    if (PyObject *existing = existing_logger(get_logger.ptr(), name)) return obj(existing);
    return steal(PyObject_Vectorcall(get_logger.ptr(), &name, 1, nullptr));
}

bool debug_enabled(py::handle logger) {
    const StdLogging &L = std_logging;
    PyObject *o = logger.ptr();
    if (L.usable && reinterpret_cast<PyObject *>(Py_TYPE(o)) == L.logger_cls &&
        Py_TYPE(o)->tp_getattro == PyObject_GenericGetAttr && logger_class_ok()) {
        // if self.disabled: return False
        // return self._cache[level]       (the real call when missing)
        PyObject *d = instance_dict(o);
        if (d && !dict_entry(d, RT_STR("isEnabledFor"))) {
            PyObject *disabled = dict_entry(d, RT_STR("disabled"));
            if (disabled == Py_True) return false;
            PyObject *cache = disabled == Py_False ? dict_entry(d, RT_STR("_cache")) : nullptr;
            if (cache && PyDict_CheckExact(cache)) {
                if (PyObject *hit = dict_entry(cache, debug_level())) return truthy(obj(hit));
            }
        }
    }
    PyObject *argv[] = {o, debug_level()};
    return truthy(steal(PyObject_VectorcallMethod(RT_STR("isEnabledFor").ptr(), argv, 2, nullptr)));
}

}  // namespace sparseforge::pyops
