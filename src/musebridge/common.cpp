/*
 * Helpers shared by the server's function bodies: name lookup, argument and result tests, a call
 * that merges keyword arguments, and the wrapper put around tool bodies. They report failure by
 * throwing the Python error, so a body can use several in a row without testing results. The
 * wrapper handles a tool's result and its error alike: secrets are redacted first, then the text
 * is made fit for the protocol.
 */
#include "common.hpp"

#include "tool_output.hpp"

namespace musebridge {

py::object global_in(py::handle globals, const char *name) {
    py::str key(name);
    // The module's own names come first, so one that shares a built-in's name hides it.
    py::object v = rt::dict_find(globals, key);
    if (v) return v;
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        v = rt::dict_find(builtins, key);
        if (v) return v;
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

py::object as_int(const char *name, py::handle value) {
    // The exact test sends int subclasses through the conversion too: True becomes 1, and 2.9
    // becomes 2. A str such as "5" is not a number here and is refused, not parsed.
    if (PyLong_CheckExact(value.ptr())) return borrow(value);
    if (!PyNumber_Check(value.ptr())) rt::raise_arg_type(name, "int", value);
    return rt::steal(PyNumber_Long(value.ptr()));
}

void require_str(const char *name, py::handle value) {
    if (!PyUnicode_CheckExact(value.ptr())) rt::raise_arg_type(name, "str", value);
}

void require_optional_str(const char *name, py::handle value) {
    if (!value.is_none()) require_str(name, value);
}

void require_dict_result(py::handle result) {
    if (!result.is_none() && !PyDict_CheckExact(result.ptr())) rt::raise_result_type("dict", result);
}

py::object call(py::handle fn, py::handle args, py::handle kwargs, py::handle extra) {
    // Merging into a copy leaves the caller's `kwargs` unchanged.
    py::object merged = kwargs ? rt::steal(PyDict_Copy(kwargs.ptr())) : py::object(py::dict());
    if (extra) {
        if (!PyDict_Check(extra.ptr()) && !rt::hasattr(extra, RT_STR("keys"))) {
            PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s", Py_TYPE(extra.ptr())->tp_name);
            throw py::error_already_set();
        }
        // As `**extra` does: its keys(), then each value by subscription
        // (what a mapping's items() yields is not relied on).
        py::object keys = rt::steal(PyMapping_Keys(extra.ptr()));
        for (py::handle item : keys) {
            PyObject *key = item.ptr();
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                throw py::error_already_set();
            }
            // Since `merged` grows as the loop runs, this also catches a key that `keys()` yields
            // twice.
            int present = PyDict_Contains(merged.ptr(), key);
            if (present < 0) throw py::error_already_set();
            if (present) {
                py::object fn_name = py::getattr(fn, "__qualname__", py::str("function"));
                PyErr_Format(PyExc_TypeError, "%S() got multiple values for keyword argument '%S'", fn_name.ptr(), key);
                throw py::error_already_set();
            }
            py::object value = rt::steal(PyObject_GetItem(extra.ptr(), key));
            if (PyDict_SetItem(merged.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
        }
    }
    return rt::steal(PyObject_Call(fn.ptr(), args.ptr(), merged.ptr()));
}

rt::Body tool(rt::Body body) {
    return [body = std::move(body)](Args &a) -> py::object {
        // Declared outside the `try` so that its secrets are still at hand in the handlers.
        servers::ToolScope scope;
        try {
            return servers::wire_safe(servers::redact(body(a), scope.secrets()));
        } catch (py::error_already_set &e) {
            try {
                servers::redact_error(e, scope.secrets());
            } catch (py::error_already_set &redacted) {
                // Redaction may itself end in a throw; that error then replaces the body's and is
                // made fit to send in its place.
                servers::wire_safe_error(redacted);
                throw;
            }
            servers::wire_safe_error(e);
            throw;
        }
    };
}

}  // namespace musebridge
