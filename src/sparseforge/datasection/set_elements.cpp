// Set elements for the conversions of 2-D data, and the small predicates
// the passes share.
#include "section.hpp"

namespace sparseforge::datasection {

bool is_parameter_kind(py::handle type) {
    return is_one_of(type, {"parameter_external", "parameter_external_indexed", "parameter_external_explicit",
                            "parameter_external_explicit_indexed", "parameter_inline", "parameter_inline_indexed"});
}

// The conversion is shallow: [1, [2, 3]] becomes (1, [2, 3]). A list cannot be a dictionary key,
// while a tuple of hashable items can.
py::object tuple_key(py::handle v) {
    if (PyTuple_Check(v.ptr())) return obj(v);
    if (PyList_Check(v.ptr())) return steal(PySequence_Tuple(v.ptr()));
    return obj(v);
}

// Tries the flat form first, then the pair form. ["a", 1, "b", 2] passes the first; [["a", 1],
// ["b", 2]] fails it, since the item at index 1 is no number, and passes the second. Empty data is
// neither.
bool key_value_list(py::handle data) {
    auto is_row = [](py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); };
    auto key_kind = [&](py::handle k) { return PyUnicode_Check(k.ptr()) || is_row(k); };
    py::object items = steal(PySequence_Tuple(data.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n == 0) return false;
    bool alternating = n % 2 == 0;
    for (Py_ssize_t i = 0; alternating && i < n; i += 2)
        alternating = key_kind(PyTuple_GET_ITEM(items.ptr(), i)) && is_number(PyTuple_GET_ITEM(items.ptr(), i + 1));
    if (alternating) return true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle pair = PyTuple_GET_ITEM(items.ptr(), i);
        // The row test comes first so that a two-character string is not taken for a pair.
        if (!is_row(pair) || size(pair) != 2 || !key_kind(item(pair, 0)) || !is_number(item(pair, 1))) return false;
    }
    return true;
}

namespace {

// A record {"elements": [...]} unwrapped; anything else unchanged.
py::object unwrap_elements(py::handle entry) {
    if (PyDict_Check(entry.ptr()) && contains(entry, RT_STR("elements"))) return item(entry, RT_STR("elements"));
    return obj(entry);
}

}  // namespace

// An entry in the data wins over the declarations, even when it is empty.
py::object set_elements(const Section &s, py::handle set_name) {
    if (contains(s.data, set_name)) {
        py::object entry = unwrap_elements(item(s.data, set_name));
        py::list out;
        // Iterating a dict without "elements" yields its keys, which then serve as the elements.
        for (py::handle e : entry) out.append(tuple_key(e));
        return out;
    }
    py::object decls = s.declarations();
    for (py::handle decl : decls) {
        if (!equal(get(decl, RT_STR("name")), set_name)) continue;
        py::object type = get(decl, RT_STR("type"));
        if (is_one_of(type, {"typed_set", "set_declaration"})) {
            py::object value = get(decl, RT_STR("value"));
            // A non-empty value is handed back as the declaration's own object, with its items not
            // turned into tuples, so changing the result would change the declaration.
            return truthy(value) ? value : py::list();
        }
        if (is(type, RT_STR("set_of_tuples"))) {
            py::object value = get(decl, RT_STR("value"));
            // Unlike the kinds above, an empty value does not end the search; if no later
            // declaration matches, the result is None rather than an empty list.
            if (!truthy(value)) continue;
            py::list out;
            for (py::handle entry : value) out.append(steal(PySequence_Tuple(unwrap_elements(entry).ptr())));
            return out;
        }
    }
    return py::none();
}

}  // namespace sparseforge::datasection
