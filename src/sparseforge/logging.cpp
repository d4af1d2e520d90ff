// The module logger.  Every resolution step asks for the logger and whether
// it is enabled for DEBUG; with the standard logging module both answers are
// read from its state instead of running its Python code, which halves the
// cost of a lookup.  The shortcuts apply only where the standard code would
// only read that state: every object involved of the standard class, no
// attribute of those classes replaced, and the standard functions still
// holding the code they had when the module was set up.  Anything else is
// answered by the real call.  Every object read on the way is owned.
#include "logging.hpp"

#include "watchers.hpp"

namespace sparseforge::logs {

using namespace pyops;

namespace {

// The standard library's logging objects, noted when the module executes
// (all owned for the life of the process):
//   logging.getLogger(name)       the entry of Logger.manager.loggerDict,
//                                 when that entry is an existing Logger;
//   logger.isEnabledFor(DEBUG)    False for a disabled logger, else the
//                                 level's entry in logger._cache.
struct StdLogging {
    PyObject *globals = nullptr;         // the logging module's namespace
    PyObject *get_logger = nullptr;      // logging.getLogger
    PyObject *logger_cls = nullptr;      // logging.Logger
    PyObject *root_cls = nullptr;        // logging.RootLogger
    PyObject *manager_cls = nullptr;     // logging.Manager
    PyObject *manager_get = nullptr;     // logging.Manager.getLogger
    PyObject *is_enabled_for = nullptr;  // logging.Logger.isEnabledFor
    // The code objects of the three functions, as found then.
    PyObject *get_logger_code = nullptr, *manager_get_code = nullptr, *is_enabled_for_code = nullptr;
    PyObject *debug_level = nullptr;     // the int 10 (logging.DEBUG)
    bool usable = false;
    // Version tags of the three classes when last found as expected (a class
    // gets a new tag whenever it or a base is changed; 0: not checked), and
    // Logger.manager as found then (owned).
    unsigned int logger_tag = 0, root_tag = 0, manager_tag = 0;
    PyObject *manager = nullptr;
} std_logging;

// A plain function of the logging module with that qualified name.
bool is_logging_function(PyObject *fn, PyObject *globals, const char *qualname) {
    if (!fn || !PyFunction_Check(fn) || PyFunction_GET_GLOBALS(fn) != globals) return false;
    PyObject *q = reinterpret_cast<PyFunctionObject *>(fn)->func_qualname;
    return q && PyUnicode_Check(q) && PyUnicode_CompareWithASCIIString(q, qualname) == 0;
}

// Whether `fn` (one of the noted functions) still runs the code noted then.
bool same_code(PyObject *fn, PyObject *code) { return PyFunction_GET_CODE(fn) == code; }

// The class attribute as stored along the MRO (no descriptor is run), owned.
py::object type_lookup(PyObject *cls, py::handle name) {
    return obj(_PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls), name.ptr()));
}
bool type_has(PyObject *cls, py::handle name) {
    return _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls), name.ptr()) != nullptr;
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
        if (type_lookup(L.logger_cls, RT_STR("isEnabledFor")).ptr() != L.is_enabled_for ||
            type_has(L.logger_cls, RT_STR("disabled")) || type_has(L.logger_cls, RT_STR("_cache")) ||
            type_has(L.logger_cls, RT_STR("name")))
            return false;
        Py_XSETREF(L.manager, type_lookup(L.logger_cls, RT_STR("manager")).release().ptr());
        return L.manager != nullptr;
    });
}

// RootLogger: nothing named name on the class.
bool root_class_ok() {
    StdLogging &L = std_logging;
    return class_as_found(L.root_cls, L.root_tag, [&] { return !type_has(L.root_cls, RT_STR("name")); });
}

// Manager: the standard getLogger, and nothing named loggerDict on the class.
bool manager_class_ok() {
    StdLogging &L = std_logging;
    return class_as_found(L.manager_cls, L.manager_tag, [&] {
        return type_lookup(L.manager_cls, RT_STR("getLogger")).ptr() == L.manager_get &&
               !type_has(L.manager_cls, RT_STR("loggerDict"));
    });
}

// The object's own __dict__ when it is a plain dict (owned), else null.
py::object instance_dict(py::handle o) {
    if (Py_TYPE(o.ptr())->tp_getattro != PyObject_GenericGetAttr) return py::object();
    PyObject *d = PyObject_GenericGetDict(o.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return py::object();
    }
    py::object owned = py::reinterpret_steal<py::object>(d);
    return PyDict_CheckExact(d) ? owned : py::object();
}

bool has_type(py::handle o, PyObject *cls) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())) == cls; }

// What the standard getLogger(name) reads on the way to its answer.
struct LoggerPath {
    py::object root, manager, logger_dict;
};

// The part of getLogger(name) read from instance dicts (root.name, the
// manager's own getLogger and loggerDict), which is read at every call:
// the dict watcher is not told of every change of an instance's own dict.
// Fills root and manager's loggerDict; false when only the real call can tell.
bool instances_standard(py::handle name, LoggerPath &p) {
    const StdLogging &L = std_logging;
    // `name == root.name` returns the root logger.
    if (!p.root || !has_type(p.root, L.root_cls) || !root_class_ok()) return false;
    py::object root_dict = instance_dict(p.root);
    py::object root_name = root_dict ? dict_find(root_dict, RT_STR("name")) : py::object();
    if (!root_name || !PyUnicode_CheckExact(root_name.ptr()) || PyUnicode_Compare(root_name.ptr(), name.ptr()) == 0)
        return false;
    // Logger.manager.getLogger(name) reads loggerDict.
    if (Py_TYPE(L.logger_cls) != &PyType_Type || !logger_class_ok()) return false;
    p.manager = obj(L.manager);
    if (!p.manager || !has_type(p.manager, L.manager_cls) || !manager_class_ok() ||
        !same_code(L.manager_get, L.manager_get_code))
        return false;
    py::object manager_dict = instance_dict(p.manager);
    if (!manager_dict || dict_find(manager_dict, RT_STR("getLogger"))) return false;
    p.logger_dict = dict_find(manager_dict, RT_STR("loggerDict"));
    return p.logger_dict && PyDict_CheckExact(p.logger_dict.ptr());
}

// What the standard getLogger(name) returns without creating anything, or
// a null object when only the real call can tell.
py::object existing_logger(py::handle get_logger, py::handle name, LoggerPath &p) {
    const StdLogging &L = std_logging;
    if (!L.usable || get_logger.ptr() != L.get_logger || !same_code(L.get_logger, L.get_logger_code))
        return py::object();
    p.root = dict_find(L.globals, RT_STR("root"));
    if (dict_find(L.globals, RT_STR("Logger")).ptr() != L.logger_cls || !instances_standard(name, p))
        return py::object();
    py::object rv = dict_find(p.logger_dict, name);
    if (!rv || !has_type(rv, L.logger_cls)) return py::object();  // e.g. a PlaceHolder
    return rv;
}

// The last answer of module_logger with what it was read from (the
// globals, the logging module, the root logger, Logger.manager, its
// loggerDict, the logger), kept while none of the plain dicts it was read
// from (the globals, the logging module's namespace, loggerDict) has
// changed in any way: the dict watcher counts every change of them,
// additions included.  The rest is read again at each call.  All references
// are owned, for the life of the process (a newer answer replaces an older).
struct Remembered {
    bool set = false;
    unsigned long long stamp = 0;
    PyObject *objects[6] = {};

    void keep(unsigned long long at, std::initializer_list<py::handle> held) {
        forget();
        size_t i = 0;
        for (py::handle h : held) objects[i++] = Py_NewRef(h.ptr());
        stamp = at;
        set = true;
    }
    void forget() {
        set = false;
        for (PyObject *&o : objects) Py_CLEAR(o);
    }
} logger_memo;

// Whether the dicts were all followed already before a reading began (so a
// change during the reading moved the count), following those that were not.
bool all_followed(std::initializer_list<py::handle> dicts) {
    bool all = true;
    for (py::handle d : dicts)
        if (watchers::watch_every_change(d.ptr()) != 1) all = false;
    return all;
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
    L.debug_level = PyLong_FromLong(10);
    if (!L.debug_level) throw py::error_already_set();
    if (!L.logger_cls || !L.root_cls || !L.manager_cls || !PyType_Check(L.logger_cls) || !PyType_Check(L.root_cls) ||
        !PyType_Check(L.manager_cls)) {
        std_logging = L;
        return;
    }
    L.manager_get = type_lookup(L.manager_cls, RT_STR("getLogger")).release().ptr();
    L.is_enabled_for = type_lookup(L.logger_cls, RT_STR("isEnabledFor")).release().ptr();
    L.usable = is_logging_function(L.get_logger, L.globals, "getLogger") &&
               is_logging_function(L.manager_get, L.globals, "Manager.getLogger") &&
               is_logging_function(L.is_enabled_for, L.globals, "Logger.isEnabledFor");
    if (L.usable) {
        L.get_logger_code = Py_NewRef(PyFunction_GET_CODE(L.get_logger));
        L.manager_get_code = Py_NewRef(PyFunction_GET_CODE(L.manager_get));
        L.is_enabled_for_code = Py_NewRef(PyFunction_GET_CODE(L.is_enabled_for));
    }
    std_logging = L;
}

py::object module_logger(const rt::Args &a) {
    const StdLogging &L = std_logging;
    py::dict globals = a.globals();
    py::handle name = RT_STR("tanvex.sparseforge");
    Remembered &m = logger_memo;
    if (m.set && m.stamp == watchers::every_change_stamp() && m.objects[0] == globals.ptr()) {
        // The plain dicts unchanged: what they answered holds; the rest is
        // checked as existing_logger checks it.
        // Owned: the instance dicts' lookups can run code that replaces
        // the memo.
        const unsigned long long at = m.stamp;
        py::object manager = obj(m.objects[3]), logger_dict = obj(m.objects[4]), logger = obj(m.objects[5]);
        LoggerPath p;
        p.root = obj(m.objects[2]);
        if (Py_TYPE(m.objects[1]) == &PyModule_Type && same_code(L.get_logger, L.get_logger_code) &&
            instances_standard(name, p) && p.manager.ptr() == manager.ptr() &&
            p.logger_dict.ptr() == logger_dict.ptr() && has_type(logger, L.logger_cls) &&
            at == watchers::every_change_stamp())
            return logger;
    }
    m.forget();
    const unsigned long long before = watchers::every_change_stamp();
    py::object logging = a.global(RT_STR("logging"));
    py::object get_logger;
    if (Py_TYPE(logging.ptr()) == &PyModule_Type) {
        // A plain module's attribute is its namespace entry when there is one.
        get_logger = dict_find(PyModule_GetDict(logging.ptr()), RT_STR("getLogger"));
    }
    if (!get_logger) get_logger = rt::attr(logging, RT_STR("getLogger"));
    LoggerPath p;
    if (py::object existing = existing_logger(get_logger, name, p)) {
        // Kept when `logging` is the standard module found in the globals
        // and nothing changed while the dicts were read.
        const bool plain = PyModule_GetDict(logging.ptr()) == L.globals && dict_find(globals, RT_STR("logging"));
        if (plain && all_followed({globals, py::handle(L.globals), p.logger_dict}) &&
            watchers::every_change_stamp() == before)
            m.keep(before, {globals, logging, p.root, p.manager, p.logger_dict, existing});
        return existing;
    }
    PyObject *argv[] = {name.ptr()};
    return steal(PyObject_Vectorcall(get_logger.ptr(), argv, 1, nullptr));
}

bool debug_enabled(py::handle logger) {
    const StdLogging &L = std_logging;
    if (L.usable && has_type(logger, L.logger_cls) && logger_class_ok() &&
        same_code(L.is_enabled_for, L.is_enabled_for_code)) {
        // if self.disabled: return False
        // return self._cache[level]       (the real call when missing)
        py::object d = instance_dict(logger);
        if (d && !dict_find(d, RT_STR("isEnabledFor"))) {
            py::object disabled = dict_find(d, RT_STR("disabled"));
            if (disabled.ptr() == Py_True) return false;
            py::object cache = disabled.ptr() == Py_False ? dict_find(d, RT_STR("_cache")) : py::object();
            if (cache && PyDict_CheckExact(cache.ptr())) {
                if (py::object hit = dict_find(cache, L.debug_level)) return truthy(hit);
            }
        }
    }
    py::object level = L.debug_level ? obj(L.debug_level) : py::object(py::int_(10));
    PyObject *argv[] = {logger.ptr(), level.ptr()};
    return truthy(steal(PyObject_VectorcallMethod(RT_STR("isEnabledFor").ptr(), argv, 2, nullptr)));
}

}  // namespace sparseforge::logs
