// Field access on tuples and tuple records, and the tuple type of a loop
// variable found from the sums that iterate it.
#include "bodies.hpp"
#include "common.hpp"
#include "filtered_sums.hpp"

namespace sparseforge::evaluator {

namespace {

// The position of the first field named `field` in a tuple type's field
// list, or -1.
Py_ssize_t field_position(py::handle fields, py::handle field) {
    Py_ssize_t pos = 0;
    for (py::handle f : fields) {
        if (equal(item(f, RT_STR("name")), field)) return pos;
        ++pos;
    }
    return -1;
}

// The generator's `tuple_types`, or a null object when it has none.
py::object tuple_types_of(py::handle gen) {
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttr(gen.ptr(), RT_STR("tuple_types").ptr(), &v) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// The item of `tuple_val` for `field` in the tuple types (in the
// registry's order) with as many fields as the tuple has items and a field
// of that name; a null object when there is none.  Where such types hold
// the field at different positions, the value's type cannot be told: a
// SemanticError names `label` (the loop variable, or the value) and the
// types, rather than reading one of them.
py::object field_by_length(const Args &a, py::handle tuple_types, py::handle field, py::handle tuple_val,
                           py::handle label) {
    const Py_ssize_t n = size(tuple_val);
    py::object entries = steal(PySequence_List(rt::attr(tuple_types, RT_STR("items"))().ptr()));
    Py_ssize_t found = -1;
    bool differ = false;
    py::list candidates;
    for (py::handle entry : entries) {
        py::object fields = item(entry, 1);
        if (size(fields) != n) continue;
        Py_ssize_t pos = field_position(fields, field);
        if (pos < 0) continue;
        candidates.append(str_of(item(entry, 0)));
        if (found >= 0 && pos != found) differ = true;
        if (found < 0) found = pos;
    }
    if (differ)
        semantic(a, cat({RT_STR("Ambiguous tuple field '"), field, RT_STR("' of '"), label,
                         RT_STR("': the tuple types "), join(RT_STR(", "), candidates), RT_STR(" have "),
                         str_of(py::int_(n)), RT_STR(" fields each and a field '"), field,
                         RT_STR("' at different positions; iterate '"), label,
                         RT_STR("' over a set of tuples declared with its tuple type")}));
    return found >= 0 ? item(tuple_val, found) : py::object();
}

}  // namespace

py::object read_as_name(py::handle base) {
    if (!PyDict_Check(base.ptr()) || !is(get(base, RT_STR("type")), RT_STR("name_reference_index"))) return obj(base);
    py::dict node;
    node[RT_STR("type")] = RT_STR("name");
    node[RT_STR("value")] = item(base, RT_STR("name"));
    py::object sem_type = get(base, RT_STR("sem_type"));
    if (truthy(sem_type)) node[RT_STR("sem_type")] = sem_type;
    return node;
}

py::object ev_eval_field_access(Args &a) {
    auto [self, expr, env] = a.take<3>();
    logs::DebugLog log(a);
    py::object given = item(expr, RT_STR("base"));
    py::object field = item(expr, RT_STR("field"));
    log({RT_STR("[_eval_field_access] base expr: "), given, RT_STR(", field: "), field, RT_STR(", env: "), env});
    py::object base = read_as_name(given);
    py::object result;
    {
        FieldAccessMark mark(self);
        result = eval(self, base, env);
    }
    log({RT_STR("[_eval_field_access] eval(base) result: "), result});
    if (result.is_none()) {
        rt::attr(log.logger(), RT_STR("error"))(cat({RT_STR("[_eval_field_access] base expression '"), given,
                                                     RT_STR("' could not be evaluated (unknown type or error)")}));
        semantic(a, cat({RT_STR("_eval_field_access: base expression '"), given,
                         RT_STR("' could not be evaluated (unknown type or error)")}));
    }
    py::object coef, base_val;
    unpack2(result, coef, base_val);
    log({RT_STR("[_eval_field_access] base_val: "), base_val, RT_STR(" (type: "), type_of(base_val), RT_STR(")")});

    py::object gen = parent_of(self);
    py::object sem_type = get(base, RT_STR("sem_type"));
    if (truthy(sem_type)) {
        py::object val = method(gen, RT_STR("_resolve_tuple_field"))(sem_type, field, base_val);
        log({RT_STR("[_eval_field_access] _resolve_tuple_field result: "), val});
        if (!val.is_none()) return constant(val);
    }
    if (PyDict_Check(base_val.ptr()) && contains(base_val, field)) {
        py::object v = item(base_val, field);
        log({RT_STR("[_eval_field_access] Returning field from dict: "), field, RT_STR(" -> "), v});
        return constant(v);
    }
    const bool name_base = is(get(base, RT_STR("type")), RT_STR("name"));
    if (PyTuple_Check(base_val.ptr())) {
        // A tuple is read by position from its tuple type; its field as text
        // would reach arithmetic that drops it, so an unknown field is an
        // error.
        py::object label = name_base ? item(base, RT_STR("value")) : py::object(str_of(base_val));
        py::object types = tuple_types_of(gen);
        if (truthy(sem_type) && types && contains(types, sem_type)) {
            Py_ssize_t pos = field_position(item(types, sem_type), field);
            if (pos >= 0) return constant(item(base_val, pos));
            raise_not_found(gen, "tuple field",
                            cat({field, RT_STR(" in tuple type "), sem_type, RT_STR(" for value "), label}));
        }
        if (types) {
            if (name_base) return method(self, RT_STR("_resolve_tuple_field_access_by_index"))(base, field, base_val);
            if (py::object v = field_by_length(a, types, field, base_val, label)) return constant(v);
        }
        raise_not_found(gen, "tuple field", cat({field, RT_STR(" in tuple types for value "), label}));
    }
    py::object base_str = name_base ? item(base, RT_STR("value")) : py::object(str_of(base));
    py::str fallback = cat({base_str, RT_STR("['"), field, RT_STR("']")});
    log({RT_STR("[_eval_field_access] Fallback to string field access: "), fallback});
    return constant(fallback);
}

py::object ev_resolve_tuple_field_access_by_index(Args &a) {
    auto [self, base, field, tuple_val] = a.take<4>();
    py::object value = item(base, RT_STR("value"));
    py::object type_name = tuple_type_of_loop(self, value);
    py::object gen = parent_of(self);
    py::object types = tuple_types_of(gen);
    if (truthy(type_name) && types && contains(types, type_name)) {
        Py_ssize_t pos = field_position(item(types, type_name), field);
        if (pos >= 0) return constant(item(tuple_val, pos));
        raise_not_found(gen, "tuple field",
                        cat({field, RT_STR(" in tuple type "), type_name, RT_STR(" for value "), value}));
    }
    if (types) {
        if (py::object v = field_by_length(a, types, field, tuple_val, value)) return constant(v);
        raise_not_found(gen, "tuple field", cat({field, RT_STR(" in tuple types for value "), value}));
    }
    return constant(cat({value, RT_STR("["), field, RT_STR("]")}));
}

namespace {

struct TupleTypeSearch {
    py::handle gen, iterator_name;

    // The tuple type of the set that a "named_range" iterator of this name
    // runs over; `found` tells whether a sum iterator decided the node.
    py::object from_sum(py::handle node, bool &found) const {
        for (py::handle it : get(node, RT_STR("iterators"), py::list())) {
            if (!equal(item(it, RT_STR("iterator")), iterator_name)) continue;
            py::object rng = item(it, RT_STR("range"));
            if (!is(item(rng, RT_STR("type")), RT_STR("named_range"))) continue;
            py::object set_name = item(rng, RT_STR("name"));
            py::object ast = rt::attr(gen, RT_STR("ast"));
            for (py::handle d : get(ast, RT_STR("declarations"), py::list())) {
                if (is(get(d, RT_STR("type")), RT_STR("set_of_tuples")) && equal(get(d, RT_STR("name")), set_name)) {
                    found = true;
                    return get(d, RT_STR("tuple_type"));
                }
            }
            py::object data = rt::attr(gen, RT_STR("data_dict"));
            if (contains(data, set_name)) {
                py::object entry = item(data, set_name);
                if (PyDict_Check(entry.ptr()) && contains(entry, RT_STR("tuple_type"))) {
                    found = true;
                    return item(entry, RT_STR("tuple_type"));
                }
            }
        }
        return py::object();
    }

    py::object search(py::handle e) const {
        rt::RecursionGuard guard(" while searching the model for a tuple type");
        if (PyDict_Check(e.ptr())) {
            if (is(get(e, RT_STR("type")), RT_STR("sum"))) {
                bool found = false;
                py::object t = from_sum(e, found);
                if (found) return t;
            }
            // A snapshot of the values (an exact dict's own, with no view
            // or method made for it).
            py::object values = PyDict_CheckExact(e.ptr())
                                    ? steal(PyDict_Values(e.ptr()))
                                    : steal(PySequence_List(rt::attr(e, RT_STR("values"))().ptr()));
            return search_items(values);
        }
        if (PyList_Check(e.ptr())) return search_items(steal(PySequence_List(e.ptr())));
        return py::none();
    }

    // The first tuple type found among the items of a list of our own.
    py::object search_items(py::handle items) const {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object t = search(PyList_GET_ITEM(items.ptr(), i));
            if (truthy(t)) return t;
        }
        return py::none();
    }
};

}  // namespace

py::object ev_find_tuple_type_for_iterator(Args &a) {
    auto [self, iterator_name] = a.take<2>();
    py::object gen = parent_of(self);
    if (!rt::hasattr(gen, RT_STR("ast"))) return py::none();
    py::object ast = rt::attr(gen, RT_STR("ast"));
    TupleTypeSearch s{gen, iterator_name};
    for (py::handle key : {RT_STR("objective"), RT_STR("constraints")}) {
        if (!contains(ast, key)) continue;
        py::object t = s.search(item(ast, key));
        if (truthy(t)) return t;
    }
    return py::none();
}

}  // namespace sparseforge::evaluator
