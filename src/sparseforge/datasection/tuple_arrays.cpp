// Arrays over a set of tuples given as a list in the set's order, or as
// keys and values, made the dictionary keyed by the set's elements that
// every reader of such an array reads (the evaluator's tuple-indexed
// names, the native readings, the objective's terms read by position).
//
// It runs once the section's lines are written, so the program text
// keeps the data as given.
#include "../resolution/common.hpp"
#include "section.hpp"

namespace sparseforge::datasection {

namespace {

// The set of tuples that indexes `decl` when the evaluator reads an element
// of `name` as a tuple-indexed name (`_eval_indexed_name`: the first
// declaration of the name has one dimension, a named set whose first
// declaration is a set of tuples); a null object otherwise.
py::object tuple_set_dimension(const Section &s, py::handle decl, py::handle name) {
    auto find = method(s.self, RT_STR("_find_decl"));
    if (find(name).ptr() != decl.ptr()) return py::object();
    py::object dims = get(decl, RT_STR("dimensions"));
    if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) != 1) return py::object();
    py::object dim = item(dims, 0);
    if (!PyDict_Check(dim.ptr()) || !is(get(dim, RT_STR("type")), RT_STR("named_set_dimension")))
        return py::object();
    py::object set_name = get(dim, RT_STR("name"));
    if (!PyUnicode_Check(set_name.ptr())) return py::object();
    py::object set_decl = find(set_name);
    if (!truthy(set_decl) || !declares_tuples(s.declarations(), set_decl)) return py::object();
    return set_name;
}

}  // namespace

void key_tuple_set_arrays(const Section &s) {
    py::object decls = s.declarations();
    for (py::handle decl : decls) {
        py::object type = get(decl, RT_STR("type"));
        if (!is_parameter_kind(type)) continue;
        py::object name = get(decl, RT_STR("name"));
        if (!PyUnicode_Check(name.ptr())) continue;
        py::object set_name = tuple_set_dimension(s, decl, name);
        if (!set_name) continue;
        // Values written in the model come after the data's dict only: list
        // data is left as it is beside them.
        if (truthy(method(s.self, RT_STR("_find_decls"))(name, RT_STR("parameter_inline_indexed")))) continue;
        // The entry the evaluator reads: "<name>__map" when present.
        py::object key = cat({name, RT_STR("__map")});
        if (!contains(s.data, key)) key = name;
        py::object values = get(s.data, key);
        if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) continue;
        if (key_value_list(values)) {
            // Keys and values, read as name resolution reads them.
            py::object keyed = resolution::key_value_dict(values);
            if (!keyed.is_none()) s.store(key, keyed);
            continue;
        }
        py::object elements = resolution::tuple_set(s.a.global("TupleSetHelper"), set_name,
                                                    rt::attr(s.self, RT_STR("ast")), s.data);
        if (!truthy(elements)) elements = py::list();
        py::object keys = steal(PySequence_Tuple(elements.ptr()));
        py::object items = steal(PySequence_Tuple(values.ptr()));
        const Py_ssize_t n = PyTuple_GET_SIZE(keys.ptr());
        if (n == 0) continue;  // no element to read (an empty set counts no length, as in check_shape)
        if (PyTuple_GET_SIZE(items.ptr()) != n) raise_set_length(s, name, PyTuple_GET_SIZE(items.ptr()), set_name, n);
        // Item p belongs to the set's element p; an element met again keeps
        // its first value, as a search of the set finds its first position.
        // Elements that cannot be keys (a list inside a tuple) leave the data
        // as it is: no dict could hold such an array either.
        py::dict keyed;
        try {
            // (A lookup, then a store: never PyDict_SetDefault, whose CPython
            // 3.13.0 version leaves the dict corrupt when growing it runs out
            // of memory.  The tuples own the keys and items, whatever their
            // hashing or comparing runs.)
            for (Py_ssize_t p = 0; p < n; ++p) {
                PyObject *element = PyTuple_GET_ITEM(keys.ptr(), p);
                const int seen = PyDict_Contains(keyed.ptr(), element);
                if (seen < 0) throw py::error_already_set();
                if (!seen && PyDict_SetItem(keyed.ptr(), element, PyTuple_GET_ITEM(items.ptr(), p)) < 0)
                    throw py::error_already_set();
            }
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            continue;
        }
        s.store(key, keyed);
    }
}

}  // namespace sparseforge::datasection
