// Indexed names, tuple literals and names indexed by an element of a set of
// tuples.
#include "bodies.hpp"
#include "common.hpp"
#include "../resolution/common.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace sparseforge::evaluator {

namespace {

// data.get(name + "__map") when that key is present (whatever its value),
// else data.get(name).
py::object param_entry(py::handle data, py::handle name) {
    py::object map_key = cat({name, RT_STR("__map")});
    if (contains(data, map_key)) return item(data, map_key);
    return get(data, name);
}

// The elements of the set named by a dimension for the position of an
// index: its data entry (a record's "elements" unwrapped), else a typed or
// plain set's declared value.
py::object set_data_for(py::handle gen, py::handle data, py::handle set_name) {
    py::object set_decl = find_decl(gen, set_name);
    py::object set_data = get(data, set_name);
    if (set_data.is_none() && truthy(set_decl) &&
        is_one_of(get(set_decl, RT_STR("type")), {"typed_set", "typed_set_external", "set_declaration"})) {
        set_data = get(set_decl, RT_STR("value"));
        if (!truthy(set_data)) set_data = py::list();
    }
    return resolution::set_elements(set_data);
}

bool positional(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// The positions of a set's elements, indexed once per set so that reading
// list data through a set of n elements is no scan of the set per lookup.
// An index is made only of a list or tuple of exact strs, ints and floats
// (whose == and hash run no code and agree, so a dict lookup finds the same
// element as a scan does) and is kept natively on the generator
// (`_set_positions`) per set name: the set's object, a copy of a list's
// items, {element: 1 + first position} (none: not indexed), times made.
// A set whose object differs at every lookup stops being indexed.
struct SetPositions {
    py::object set;        // the set's object (none once found changed)
    py::object copy;       // a list's items (exact strs and ints), none for a tuple
    py::object positions;  // {element: 1 + first position}, none when not indexed
    long made = 1;
};

struct SetPositionIndex final : NativeState {
    std::unordered_map<std::string, std::shared_ptr<SetPositions>> sets;
    int traverse(visitproc visit, void *arg) const override {
        for (const auto &[name, e] : sets) Py_VISIT(e->set.ptr());
        return 0;
    }
    py::object snapshot() const override {  // {set name: {element: 1 + position} or None}
        py::dict out;
        for (const auto &[name, e] : sets)
            out[py::str(name)] = e->positions ? steal(PyDict_Copy(e->positions.ptr())) : py::none();
        return out;
    }
};

constexpr Py_ssize_t kIndexFrom = 16;  // shorter sets are scanned
constexpr long kMostMade = 8;

// The index entry of the set's object, or null when it is scanned.
std::shared_ptr<SetPositions> set_index(py::handle gen, py::handle set_name, py::handle set_data) {
    PyObject *set = set_data.ptr();
    std::string key;
    if ((!PyList_CheckExact(set) && !PyTuple_CheckExact(set)) || PySequence_Fast_GET_SIZE(set) < kIndexFrom ||
        !exact_str_text(set_name, key))
        return nullptr;
    py::object holder;
    SetPositionIndex &index = native_state<SetPositionIndex>(gen, RT_STR("_set_positions"), holder);
    long made = 1;
    if (auto hit = index.sets.find(key); hit != index.sets.end()) {
        const auto &e = hit->second;
        if (e->set.ptr() == set) return e->positions ? e : nullptr;
        made = e->made + 1;
        if (made > kMostMade) return nullptr;
    }
    // A tuple's items cannot change; a list's are copied, and the index
    // is made of the copy.
    auto entry = std::make_shared<SetPositions>();
    py::object copy = PyTuple_CheckExact(set) ? py::object() : steal(PyList_GetSlice(set, 0, PyList_GET_SIZE(set)));
    py::handle items = PyTuple_CheckExact(set) ? set_data : copy;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **elements = PySequence_Fast_ITEMS(items.ptr());
    py::object positions = py::dict();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_CheckExact(elements[i]) && !PyLong_CheckExact(elements[i]) && !PyFloat_CheckExact(elements[i])) {
            positions = py::object();
            break;
        }
        // An element met again keeps its first position.  (A lookup, then a
        // store: never PyDict_SetDefault, whose CPython 3.13.0 version leaves
        // the dict corrupt when growing it runs out of memory.  Exact str and
        // int keys run no Python code.)
        const int seen = PyDict_Contains(positions.ptr(), elements[i]);
        if (seen < 0) throw py::error_already_set();
        if (seen) continue;
        py::object position = steal(PyLong_FromSsize_t(i + 1));
        if (PyDict_SetItem(positions.ptr(), elements[i], position.ptr()) < 0) throw py::error_already_set();
    }
    entry->set = obj(set);
    if (positions) entry->copy = copy;
    entry->positions = positions;
    entry->made = made;
    // (An entry replaced is let go once the index is whole again: what it
    // frees may run code that comes back here.)
    std::shared_ptr<SetPositions> replaced;
    if (auto [at, fresh] = index.sets.try_emplace(key, entry); !fresh) {
        replaced = std::move(at->second);
        at->second = entry;
    }
    return entry->positions ? entry : nullptr;
}

// What the index of the set answers for `wanted` (an exact str, int or float):
// true with `found` set to 1 + its first position or to a null object when
// the set holds no such element; false when the set's items are no longer
// those the index was made of, and the entry is then dropped.  For an
// element at position p only the first p items need be the same: a scan
// stops there.
bool indexed_position(SetPositions &entry, py::handle set, py::handle wanted, py::object &found) {
    found = dict_find(entry.positions, wanted);
    if (PyTuple_CheckExact(set.ptr())) return true;
    const Py_ssize_t upto = found ? PyLong_AsSsize_t(found.ptr()) : PyList_GET_SIZE(set.ptr());
    if (entry.copy && upto >= 0 && same_first_items(set.ptr(), entry.copy.ptr(), upto) &&
        (found || PyList_GET_SIZE(entry.copy.ptr()) == upto))
        return true;
    // Made again at the next lookup.
    py::object replaced = std::exchange(entry.set, py::none());
    return false;
}

// 1 + the position of the first element equal to `v` in the list (or
// tuple), or a null object when it holds none.  An int is looked for in a
// set of ints (as its first element tells), first at its own position,
// where a set 1..n holds it; in a set of floats it stands for the float of
// its value (index evaluation reads 2.0 as 2); in a set of texts for the
// element that spells it (index evaluation reads an element "1" as the int
// 1).  `index`, when given, is the set's index entry (set_index).
py::object position_in(py::handle list, py::handle v, const std::shared_ptr<SetPositions> &index) {
    py::object wanted = obj(v);
    if (PyLong_CheckExact(v.ptr())) {
        if (PySequence_Size(list.ptr()) < 1) return py::object();
        py::object first = item(list, 0);
        if (PyUnicode_Check(first.ptr())) {
            wanted = str_of(v);
        } else if (PyFloat_CheckExact(first.ptr())) {
            // looked for by value below
        } else if (!PyLong_CheckExact(first.ptr())) {
            return py::object();
        } else {
            const Py_ssize_t at = PyLong_AsSsize_t(v.ptr());
            if (at == -1 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
                PyErr_Clear();
            } else if (at >= 1 && at <= PySequence_Size(list.ptr())) {
                py::object there = item(list, at - 1);
                if (PyLong_CheckExact(there.ptr()) && rt::eq(there, v)) return obj(v);
            }
        }
    }
    if (index && (PyUnicode_CheckExact(wanted.ptr()) || PyLong_CheckExact(wanted.ptr()) ||
                  PyFloat_CheckExact(wanted.ptr()))) {
        py::object found;
        if (indexed_position(*index, list, wanted, found)) return found;
    }
    Py_ssize_t pos = PySequence_Index(list.ptr(), wanted.ptr());
    if (pos < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return steal(PyLong_FromSsize_t(pos + 1));
}

// `text.startswith(prefix)`, answered natively for an exact str.
bool starts_with(py::handle text, const char *prefix) {
    if (PyUnicode_CheckExact(text.ptr())) {
        py::str p(prefix);
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    return truthy(rt::attr(text, RT_STR("startswith"))(py::str(prefix)));
}

// Indices of a parameter with list (or tuple) data that are elements of the
// named sets of its dimensions, replaced by their positions there;
// `indices` itself when none is.  Data written as keys and values, which
// the lookup reads as a dict, keeps its indices.
py::list positions_for_list_data(py::handle gen, py::handle decl, py::handle name, const py::list &indices) {
    py::object dims = get(decl, RT_STR("dimensions"), py::tuple());
    py::object data = rt::attr(gen, RT_STR("data_dict"));
    py::object param_data = param_entry(data, name);
    if (!positional(param_data) || size(dims) != PyList_GET_SIZE(indices.ptr())) return indices;
    if (!resolution::key_value_dict(param_data).is_none()) return indices;
    py::list work;
    bool replaced = false;
    py::object dims_list = steal(PySequence_List(dims.ptr()));
    py::object idx_list = steal(PySequence_List(indices.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(idx_list.ptr());
    // A sequence whose iteration disagrees with its len() gives no pairs.
    if (PyList_GET_SIZE(dims_list.ptr()) != n) return indices;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object idx = obj(PyList_GET_ITEM(idx_list.ptr(), i));
        py::object dim = obj(PyList_GET_ITEM(dims_list.ptr(), i));
        py::object dim_type = get(dim, RT_STR("type"));
        if (is(dim_type, RT_STR("named_set_dimension")) &&
            (PyUnicode_Check(idx.ptr()) || PyLong_CheckExact(idx.ptr()) || PyFloat_CheckExact(idx.ptr()))) {
            py::object set_name = get(dim, RT_STR("name"));
            py::object set_data = set_data_for(gen, data, set_name);
            if (positional(set_data)) {
                if (py::object pos = position_in(set_data, idx, set_index(gen, set_name, set_data))) {
                    work.append(pos);
                    replaced = true;
                    continue;
                }
            }
        }
        // Any index that gets no position is carried over unchanged, so the
        // lookup keeps one index per dimension.
        work.append(idx);
    }
    return replaced ? work : indices;
}

// A loop value that is a text spelling a number (a set element "2") is read
// as that number by index evaluation; where the parameter's dimension is a
// set that holds the text, the index is the text again: an element of a
// set of texts stays a text (a key ("2", "e") of the parameter's data is no
// (2, "e")).  Only positions that evaluation changed are looked at.
void keep_set_texts(py::handle gen, py::handle decl, py::handle index_nodes, py::handle env, py::list &indices) {
    const Py_ssize_t n = PyList_GET_SIZE(indices.ptr());
    bool any_int = false;
    for (Py_ssize_t i = 0; i < n && !any_int; ++i) any_int = PyLong_CheckExact(PyList_GET_ITEM(indices.ptr(), i));
    if (!any_int) return;
    py::object dims = get(decl, RT_STR("dimensions"), py::tuple());
    if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) != n || !PyList_Check(index_nodes.ptr()) ||
        PyList_GET_SIZE(index_nodes.ptr()) != n || !PyDict_Check(env.ptr()))
        return;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyLong_CheckExact(PyList_GET_ITEM(indices.ptr(), i))) continue;
        // (Reading a set may run code that changes the model's lists.)
        if (i >= PyList_GET_SIZE(index_nodes.ptr())) return;
        py::object node = obj(PyList_GET_ITEM(index_nodes.ptr(), i));
        if (!PyDict_Check(node.ptr())) continue;
        py::object t = get(node, RT_STR("type"));
        py::object loop_name = is(t, RT_STR("name_reference_index")) ? get(node, RT_STR("name"))
                               : is(t, RT_STR("name"))               ? get(node, RT_STR("value"))
                                                                     : py::object();
        if (!loop_name || !PyUnicode_CheckExact(loop_name.ptr())) continue;
        py::object value = dict_find(env, loop_name);
        if (!value || !PyUnicode_CheckExact(value.ptr())) continue;
        if (i >= PyList_GET_SIZE(dims.ptr())) return;
        py::object dim = obj(PyList_GET_ITEM(dims.ptr(), i));
        if (!is(get(dim, RT_STR("type")), RT_STR("named_set_dimension"))) continue;
        py::object set_name = get(dim, RT_STR("name"));
        py::object set_data = set_data_for(gen, rt::attr(gen, RT_STR("data_dict")), set_name);
        if (!positional(set_data) || PySequence_Size(set_data.ptr()) < 1) continue;
        py::object first = item(set_data, 0);
        if (!PyUnicode_Check(first.ptr())) continue;  // a set of numbers: the number
        if (i >= PyList_GET_SIZE(indices.ptr())) return;
        PyList_SetItem(indices.ptr(), i, value.release().ptr());
    }
}

}  // namespace

py::object ev_eval_indexed_name(Args &a) {
    auto [self, expr, env] = a.take<3>();
    py::object name = item(expr, RT_STR("name"));
    py::object dims = item(expr, RT_STR("dimensions"));
    py::object gen = parent_of(self);

    // The list the lookup receives; a list of this call's own, so the
    // evaluated indices need no second copy.
    py::list remapped;
    for (py::handle dim : dims) remapped.append(item(method(self, RT_STR("_eval_index_expr"))(dim, env), 1));

    py::object decl = find_decl(gen, name);
    if (!decl.is_none()) {
        py::object decl_dims = get(decl, RT_STR("dimensions"), py::tuple());
        if (size(decl_dims) == 1) {
            py::object first = item(decl_dims, 0);
            if (is(get(first, RT_STR("type")), RT_STR("named_set_dimension"))) {
                py::object set_decl = find_decl(gen, get(first, RT_STR("name")));
                // (The element type's declaration found in the index of
                // declarations, not by a walk of them for each element.)
                auto tuple_type = [&](py::handle element_type) {
                    py::object d = find_decl(gen, element_type);
                    return PyDict_Check(d.ptr()) && is(get(d, RT_STR("type")), RT_STR("tuple_type"));
                };
                if (truthy(set_decl) && declares_tuples_with(set_decl, tuple_type))
                    return method(self, RT_STR("_handle_tuple_indexed"))(expr, remapped);
            }
        }
        if (starts_with(get(decl, RT_STR("type"), RT_STR("")), "parameter")) {
            keep_set_texts(gen, decl, dims, env, remapped);
            remapped = positions_for_list_data(gen, decl, name, remapped);
        }
    }

    py::object is_var, val, is_symbolic;
    unpack3(method(gen, RT_STR("_lookup_var_or_param"))(name, remapped, env), is_var, val, is_symbolic);
    if (truthy(is_var)) {
        py::dict coef;
        set_item(coef, str_of(val), float_of(1.0));
        return pair(coef, float_of(0.0));
    }
    if (!truthy(is_symbolic)) {
        if (is_number(val)) return constant(to_float(val));
        if (PyUnicode_Check(val.ptr()) || PyDict_Check(val.ptr())) return constant(val);
        // A tuple entry is the base of a field access, which reads its field.
        if (PyTuple_Check(val.ptr()) && field_access_under_way(self)) return constant(val);
        semantic(a, cat({RT_STR("Expected float, str, or dict for parameter value, got "), type_of(val), RT_STR(": "),
                         val}));
    }
    // Nothing was found while missing parameters count as zero: the column
    // name of the reference stands for it, unless every index is an int.
    bool all_int = true;
    for (py::handle v : remapped)
        if (!PyLong_Check(v.ptr())) all_int = false;
    py::object index_eval = rt::attr(self, RT_STR("_eval_index_expr"));
    py::object vname = method(gen, RT_STR("_multi_indexed_var_name"))(expr, env, index_eval);
    if (all_int) raise_not_found(gen, "indexed variable or parameter", vname);
    py::dict coef;
    set_item(coef, vname, float_of(1.0));
    return pair(coef, float_of(0.0));
}

py::object ev_extract_index_value(Args &a) {
    auto [idx] = a.take<1>();
    if (PyTuple_Check(idx.ptr()) && PyTuple_GET_SIZE(idx.ptr()) == 2 && PyDict_Check(PyTuple_GET_ITEM(idx.ptr(), 0)))
        return obj(PyTuple_GET_ITEM(idx.ptr(), 1));
    return obj(idx);
}

namespace {

py::object tuple_element(const Args &a, py::handle self, py::handle e, py::handle env) {
    if (!PyDict_Check(e.ptr())) return obj(e);
    py::object t = get(e, RT_STR("type"));
    if (is(t, RT_STR("tuple_literal"))) {
        rt::RecursionGuard guard(" while evaluating a tuple literal");
        py::list out;
        for (py::handle x : item(e, RT_STR("elements"))) out.append(tuple_element(a, self, x, env));
        return steal(PyList_AsTuple(out.ptr()));
    }
    if (is(t, RT_STR("boolean_literal"))) return py::bool_(truthy(get(e, RT_STR("value"))));
    py::object coef, val;
    unpack2(eval(self, e, env), coef, val);
    if (is_number(val) || str_or_tuple(val)) return val;
    semantic(a, cat({RT_STR("Tuple element evaluated to unsupported type: "), type_of(val)}));
}

}  // namespace

py::object ev_eval_tuple_literal(Args &a) {
    auto [self, expr, env] = a.take<3>();
    py::dict coef;
    py::list out;
    for (py::handle e : item(expr, RT_STR("elements"))) out.append(tuple_element(a, self, e, env));
    return pair(coef, steal(PyList_AsTuple(out.ptr())));
}

py::object ev_handle_tuple_indexed(Args &a) {
    auto [self, expr, indices] = a.take<3>();
    py::object gen = parent_of(self);
    py::object name = item(expr, RT_STR("name"));
    py::object key = method(self, RT_STR("_extract_index_value"))(item(indices, 0));
    py::object var_indices = rt::attr(gen, RT_STR("var_indices"));

    py::str column = cat({name, RT_STR("["), repr_of(key), RT_STR("]")});
    auto column_term = [](py::handle col) {
        py::dict coef;
        set_item(coef, col, float_of(1.0));
        return pair(coef, float_of(0.0));
    };
    if (contains(var_indices, column)) return column_term(column);

    py::object data = rt::attr(gen, RT_STR("data_dict"));
    py::object param = param_entry(data, name);
    if (PyDict_Check(param.ptr()) && contains(param, key)) return constant(item(param, key));

    py::object decls = method(gen, RT_STR("_find_decls"))(name, RT_STR("parameter_inline_indexed"));
    for (py::handle d : decls) {
        py::object dims = get(d, RT_STR("dimensions"), py::list());
        if (size(dims) != 1) continue;
        py::object first = item(dims, 0);
        if (!is(get(first, RT_STR("type")), RT_STR("named_set_dimension"))) continue;
        py::object set_name = item(first, RT_STR("name"));
        py::object elements =
            resolution::tuple_set(a.global(RT_STR("TupleSetHelper")), set_name, rt::attr(gen, RT_STR("ast")), data);
        if (!truthy(elements)) elements = py::list();
        py::list keys;
        for (py::handle e : elements) keys.append(PyTuple_Check(e.ptr()) ? obj(e) : py::object(py::make_tuple(e)));
        Py_ssize_t idx = -1;
        try {
            for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(keys.size()); ++i) {
                if (rt::eq(keys[static_cast<size_t>(i)], key)) {
                    idx = i;
                    break;
                }
            }
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            idx = -1;
        }
        if (idx < 0) continue;
        py::object values = get(d, RT_STR("value"));
        if (PyList_Check(values.ptr()) && idx < PyList_GET_SIZE(values.ptr()))
            return constant(obj(PyList_GET_ITEM(values.ptr(), idx)));
    }

    py::str column_str = cat({name, RT_STR("["), str_of(key), RT_STR("]")});
    if (contains(var_indices, column_str)) return column_term(column_str);
    raise_not_found(gen, "tuple-indexed variable or parameter", column);
}

}  // namespace sparseforge::evaluator
