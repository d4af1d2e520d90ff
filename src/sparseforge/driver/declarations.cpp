// Declaration lookup and tuple types.
#include "../pyops.hpp"

namespace sparseforge {

using namespace pyops;

namespace {

// d.get(key) == value for a plain dict and an exact str on both sides,
// compared without a Python call; -1 when the general test must answer.
int plain_entry_is(PyObject *d, py::handle key, PyObject *value) {
    // A dict subclass may have its own `get` and a str subclass its own `==`, so both are left to
    // the general test.
    if (!PyDict_CheckExact(d) || !PyUnicode_CheckExact(value)) return -1;
    py::object v = dict_find(d, key);
    if (!v) return 0;  // None == value is False for a str value
    if (!PyUnicode_CheckExact(v.ptr())) return -1;
    return v.ptr() == value || PyUnicode_Compare(v.ptr(), value) == 0;
}

// The quick test's 0 and 1 are final; only -1 leads to the general lookup and comparison.
bool entry_is(py::handle d, py::handle key, py::handle value) {
    int r = plain_entry_is(d.ptr(), key, value.ptr());
    return r >= 0 ? r != 0 : equal(get(d, key), value);
}

}  // namespace

// Gives the first declaration of the name, of the given type unless that is None, or None when
// there is none. The item itself is returned, not a copy, so a caller can compare it by identity.
py::object gen_find_decl(Args &a) {
    auto [self, name, decl_type] = a.take<3>();
    py::object ast = rt::attr(self, RT_STR("ast"));
    py::object decls = ast[RT_STR("declarations")];
    auto matches = [&](py::handle d) {
        if (!entry_is(d, RT_STR("name"), name)) return false;
        return decl_type.is_none() || entry_is(d, RT_STR("type"), decl_type);
    };
    if (PyList_CheckExact(decls.ptr())) {
        // A list is walked as its iterator walks it: by position, against
        // its size at each step, holding the current item.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decls.ptr()); ++i) {
            // The general comparison may run Python code that changes the list, hence the
            // reference held here and the size read again at each step.
            py::object d = obj(PyList_GET_ITEM(decls.ptr(), i));
            if (matches(d)) return d;
        }
        return py::none();
    }
    for (py::handle d : decls)
        if (matches(d)) return py::reinterpret_borrow<py::object>(d);
    return py::none();
}

// Gives every match in declaration order. No match gives an empty list, not None, so the result
// can be tested for truth.
py::object gen_find_decls(Args &a) {
    auto [self, name, decl_type] = a.take<3>();
    py::list found;
    for (py::handle d : declarations(self)) {
        if (!equal(get(d, RT_STR("name")), name)) continue;
        if (!decl_type.is_none() && !equal(get(d, RT_STR("type")), decl_type)) continue;
        found.append(d);
    }
    return found;
}

// A name declared twice keeps its last parameter declaration here, whereas gen_find_decl answers
// with the first.
py::object gen_get_param_decl_map(Args &a) {
    py::dict result;
    auto [self] = a.take<1>();
    for (py::handle d : declarations(self)) {
        py::object type = get(d, RT_STR("type"));
        const bool is_param = is_one_of(type, {"parameter_external", "parameter_external_indexed",
                                                "parameter_external_explicit", "parameter_external_explicit_indexed",
                                                "parameter_inline", "parameter_inline_indexed"});
        if (is_param) set_item(result, item(d, RT_STR("name")), d);
    }
    return result;
}

py::object gen_handle_tuple_type_declaration(Args &a) {
    auto [self, decl] = a.take<2>();
    // The fields are read before the registry is touched, so a failure here leaves it unchanged.
    py::object fields = registered_fields(decl[RT_STR("fields")]);
    py::object registry = rt::attr(self, RT_STR("tuple_types"));
    py::object name = decl[RT_STR("name")];
    set_item(registry, name, fields);
    return py::none();
}

// Takes the declaration without recording anything; the arguments are not even read.
py::object gen_handle_set_of_tuples_declaration(Args &) { return py::none(); }

// A field's place in the type's field list is its index in a tuple value. With fields a, b, c and
// the value (5, 6, 7), field c is at position 2 and gives 7. An unknown type or field gives None.
py::object gen_resolve_tuple_field(Args &a) {
    auto [self, tuple_type, field, tuple_val] = a.take<4>();
    py::object registry = rt::attr(self, RT_STR("tuple_types"));
    if (!contains(registry, tuple_type)) return py::none();
    py::object fields = registry[tuple_type];
    Py_ssize_t position = 0;
    for (py::handle f : fields) {
        if (rt::eq(f[RT_STR("name")], field)) {
            // A tuple shorter than the field list raises IndexError here; it does not give None.
            if (PyTuple_Check(tuple_val.ptr())) return tuple_val[py::int_(position)];
            if (PyDict_Check(tuple_val.ptr())) {
                if (contains(tuple_val, field)) return tuple_val[field];
            }
            // The field exists, but the value is a dict without it or neither a tuple nor a dict;
            // a list is not read by position.
            return py::none();
        }
        ++position;
    }
    return py::none();
}

}  // namespace sparseforge
