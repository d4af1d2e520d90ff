// The elements of a set of tuples: TupleSetHelper.get_tuple_set, read
// natively where the package's own accessor answers from plain data.
#include "common.hpp"

#include <array>

namespace sparseforge::resolution {

namespace {

// The accessor as the module was built with it: the class, the static
// method in its namespace, the function, its code and globals, and the
// module-level names the function reads (noted when the module executes;
// kept for the life of the process).
constexpr std::array<const char *, 13> kHelperNames = {
    "_declarations", "_find_set_declaration", "_type_name", "_tuple_type_of", "_field_names",
    "_literal", "_component", "_to_tuple", "Mapping", "SemanticError", "_SET_OF_TUPLES_KINDS",
    "_TUPLE_TYPE_KEYS", "_INLINE_VALUE_KEYS"};

struct HelperNote {
    PyObject *cls = nullptr, *method = nullptr, *function = nullptr, *code = nullptr, *globals = nullptr;
    std::array<PyObject *, kHelperNames.size()> names{};
    std::array<PyObject *, kHelperNames.size()> values{};
};
HelperNote helper_note;

// Whether `helper` is the package's TupleSetHelper with nothing on the way
// replaced since the module executed.
bool own_helper(py::handle helper) {
    const HelperNote &n = helper_note;
    if (!n.cls || helper.ptr() != n.cls) return false;
    if (_PyType_Lookup(reinterpret_cast<PyTypeObject *>(n.cls), RT_STR("get_tuple_set").ptr()) != n.method)
        return false;
    if (PyFunction_GET_CODE(n.function) != n.code || PyFunction_GET_GLOBALS(n.function) != n.globals) return false;
    for (size_t i = 0; i < n.names.size(); ++i) {
        PyObject *v = PyDict_GetItemWithError(n.globals, n.names[i]);  // borrowed, compared only
        if (v != n.values[i]) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

bool plain_component(PyObject *v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v);
}

// A text the accessor compares with == (a declaration's name or type):
// absent, None or an exact str, so that comparing runs no code.
bool plain_text_entry(py::handle d, py::handle key) {
    py::object v = dict_find(d, key);
    return !v || v.is_none() || PyUnicode_CheckExact(v.ptr());
}

// A tuple-type entry of a declaration that `_type_name` reads: absent,
// None, an exact str, or an exact dict whose "name" is a plain text.
bool plain_type_entry(py::handle d, py::handle key) {
    py::object v = dict_find(d, key);
    if (!v || v.is_none() || PyUnicode_CheckExact(v.ptr())) return true;
    return PyDict_CheckExact(v.ptr()) && plain_text_entry(v, RT_STR("name"));
}

// The elements the accessor gives for plain data, or a null object where
// it may answer otherwise (or fail, or run code of the model's): the data's
// list for the set holds tuples or lists of plain scalars, and what the
// accessor reads of the declarations on the way is plain.
py::object plain_elements(py::handle set_name, py::handle ast, py::handle data) {
    if (!PyUnicode_CheckExact(set_name.ptr()) || !PyDict_CheckExact(ast.ptr()) || !PyDict_CheckExact(data.ptr()))
        return py::object();
    py::object items = dict_find(data, set_name);
    if (!items || !PyList_CheckExact(items.ptr())) return py::object();
    py::object decls = dict_find(ast, RT_STR("declarations"));
    if (decls && !PyList_CheckExact(decls.ptr())) return py::object();
    py::object decl;  // the set's declaration: the first of the set-of-tuples kinds, else the first of the name
    py::object first_any;
    if (decls) {
        decls = steal(PyList_GetSlice(decls.ptr(), 0, PyList_GET_SIZE(decls.ptr())));
        for (py::handle d : decls) {
            if (!PyDict_CheckExact(d.ptr()) || !plain_text_entry(d, RT_STR("name")) ||
                !plain_text_entry(d, RT_STR("type")))
                return py::object();
            py::object name = dict_find(d, RT_STR("name"));
            if (decl || !name || PyUnicode_Compare(name.ptr(), set_name.ptr()) != 0) continue;
            py::object type = dict_find(d, RT_STR("type"));
            if (type && PyUnicode_CheckExact(type.ptr()) && is_tuple_set_kind(type))
                decl = obj(d);
            else if (!first_any)
                first_any = obj(d);
        }
    }
    if (!decl) decl = first_any;
    // The tuple type and its fields are read for records only, but read all
    // the same: they must be plain too.
    if (decl) {
        for (py::handle key : {RT_STR("tuple_type"), RT_STR("tuple_type_name"), RT_STR("element_type")})
            if (!plain_type_entry(decl, key)) return py::object();
        for (py::handle d : decls) {
            py::object type = dict_find(d, RT_STR("type"));
            if (!type || !PyUnicode_CheckExact(type.ptr()) || PyUnicode_CompareWithASCIIString(type.ptr(), "tuple_type"))
                continue;
            py::object fields = dict_find(d, RT_STR("fields"));
            if (!fields || fields.is_none()) continue;
            if (!PyList_CheckExact(fields.ptr())) return py::object();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.ptr()); ++i) {
                PyObject *f = PyList_GET_ITEM(fields.ptr(), i);
                if (!PyUnicode_CheckExact(f) && !(PyDict_CheckExact(f) && plain_text_entry(f, RT_STR("name"))))
                    return py::object();
            }
        }
    }
    // Each element a new tuple of its components, as `_to_tuple` makes it.
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i >= PyList_GET_SIZE(items.ptr())) return py::object();
        py::object e = obj(PyList_GET_ITEM(items.ptr(), i));  // owned: an allocation may run a finaliser
        if (!PyTuple_CheckExact(e.ptr()) && !PyList_CheckExact(e.ptr())) return py::object();
        PyObject *t = PyTuple_New(PySequence_Fast_GET_SIZE(e.ptr()));
        if (!t) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, t);
        // A list element may have changed meanwhile: read its items now.
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(e.ptr());
        if (m != PyTuple_GET_SIZE(t)) return py::object();
        PyObject **src = PySequence_Fast_ITEMS(e.ptr());
        for (Py_ssize_t k = 0; k < m; ++k) {
            if (!plain_component(src[k])) return py::object();
            PyTuple_SET_ITEM(t, k, Py_NewRef(src[k]));
        }
    }
    return std::move(out);
}

}  // namespace

void remember_tuple_set_helper(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return;
    PyObject *method = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), RT_STR("get_tuple_set").ptr());
    if (!method || Py_TYPE(method) != &PyStaticMethod_Type) return;
    py::object function = rt::attr(method, RT_STR("__func__"));
    if (!PyFunction_Check(function.ptr())) return;
    HelperNote n;
    n.cls = Py_NewRef(cls.ptr());
    n.method = Py_NewRef(method);
    n.function = function.release().ptr();
    n.code = Py_NewRef(PyFunction_GET_CODE(n.function));
    n.globals = Py_NewRef(PyFunction_GET_GLOBALS(n.function));
    for (size_t i = 0; i < kHelperNames.size(); ++i) {
        n.names[i] = rt::intern_or_throw(kHelperNames[i]);
        PyObject *v = PyDict_GetItemWithError(n.globals, n.names[i]);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;  // not the accessor this reading knows: always through it
        }
        n.values[i] = Py_NewRef(v);
    }
    helper_note = n;
}

py::object tuple_set(py::handle helper, py::handle set_name, py::handle ast, py::handle data) {
    if (own_helper(helper)) {
        if (py::object elements = plain_elements(set_name, ast, data)) return elements;
    }
    return rt::attr(helper, RT_STR("get_tuple_set"))(set_name, ast, data);
}

}  // namespace sparseforge::resolution
