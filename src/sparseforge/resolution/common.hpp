// Small helpers shared by the name-resolution and iteration bodies.
#pragma once

#include "../bodies.hpp"

#include <string>

namespace sparseforge::resolution {

namespace py = pybind11;

inline py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// `d.get(key, dflt)`: exact dicts are read directly, anything else through
// its own `get` method (so a value without one fails with AttributeError).
inline py::object get(py::handle d, py::handle key, py::handle dflt = py::none()) {
    if (PyDict_CheckExact(d.ptr())) {
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return rt::attr(d, RT_STR("get"))(key, dflt);
}

// `d[key]`, by the object's own subscript.
inline py::object item(py::handle d, py::handle key) { return steal(PyObject_GetItem(d.ptr(), key.ptr())); }

// `key in container`.
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `value == "literal"`; exact strings are compared without a Python call.
inline bool is(py::handle value, py::handle literal) {
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_Compare(value.ptr(), literal.ptr()) == 0;
    if (value.is_none()) return false;
    return rt::eq(value, literal);
}

inline py::str str_of(py::handle o) { return py::reinterpret_steal<py::str>(steal(PyObject_Str(o.ptr())).release()); }
inline py::str repr_of(py::handle o) { return py::reinterpret_steal<py::str>(steal(PyObject_Repr(o.ptr())).release()); }

// Python's int(value).
inline py::object to_int(py::handle o) { return steal(PyNumber_Long(o.ptr())); }

inline bool is_int_like(py::handle o) { return PyLong_Check(o.ptr()); }  // bools included
inline bool is_number(py::handle o) { return PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()); }

// Whether the pending error belongs to the ordinary Exception family (and not
// to KeyboardInterrupt, SystemExit and the like).
inline bool ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Raise an exception object (as `raise exc` does).
[[noreturn]] inline void raise(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw py::error_already_set();
}

// The generator's method `name`, found on the object at the moment of the call.
inline py::object method(py::handle self, py::handle name) { return rt::attr(self, name); }

inline py::object semantic_error_class(const rt::Args &a) {
    return rt::import_from(a.globals(), "semantic_error", "SemanticError");
}

[[noreturn]] inline void raise_semantic(const rt::Args &a, const py::str &message) {
    raise(semantic_error_class(a)(message));
}

// The module logger, fetched by its name.
inline py::object module_logger(const rt::Args &a) {
    return a.global("logging").attr("getLogger")(RT_STR("tanvex.sparseforge"));
}

inline bool debug_on(py::handle logger) {
    return truthy(rt::attr(logger, RT_STR("isEnabledFor"))(py::int_(10)));
}

inline void debug(py::handle logger, const py::str &text) { rt::attr(logger, RT_STR("debug"))(text); }

// The declarations of the model (an empty list when the AST has none).
inline py::object declarations(py::handle self) {
    return get(rt::attr(self, RT_STR("ast")), RT_STR("declarations"), py::list());
}

inline py::str cat(std::initializer_list<py::handle> parts) {
    py::list l;
    for (py::handle p : parts) l.append(PyUnicode_Check(p.ptr()) ? py::reinterpret_borrow<py::object>(p) : py::object(str_of(p)));
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(RT_STR("").ptr(), l.ptr())).release());
}

// Domain of a named range or set, shared by both iteration mechanisms:
// an inline range declaration first, then the first set declaration of the
// name (sets of tuples through TupleSetHelper, plain and typed sets from the
// data, a record's "elements" unwrapped, else the declared value).  Raises
// the not-found error when nothing answers.  The returned object may be the
// data dictionary's own list: callers only iterate it.
py::object named_domain(const rt::Args &a, py::handle self, py::handle range_name);

// The ints from int(start) to int(end), both included.
py::list int_range(py::handle start, py::handle end);

}  // namespace sparseforge::resolution
