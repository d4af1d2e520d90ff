// Comparison keys: the structural key of a comparison under the iterator
// environment, under which its truth column is cached.
//
// Two comparisons share a key only when they are the same comparison, so a
// key is made of resolved things: a loop variable by its value, an indexed
// name by its column or, failing that, by its evaluated index values, and a
// part that cannot be resolved (a field access, a call, an index that does
// not evaluate) together with a snapshot of the environment.  Sides of ==
// and != are put in one order, a total order over keys (kind of value
// first, then value), so a == b and b == a share a key whatever the sides
// hold.
#include "keys.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <vector>

namespace sparseforge::constraintbuild {

using namespace pyops;

namespace {

py::object tuple_of(std::initializer_list<py::handle> items) {
    py::tuple t(items.size());
    Py_ssize_t i = 0;
    for (py::handle h : items) PyTuple_SET_ITEM(t.ptr(), i++, obj(h).release().ptr());
    return t;
}

// Kinds of value in key order.
int rank(PyObject *o) {
    if (o == Py_None) return 0;
    if (PyLong_Check(o) || PyFloat_Check(o)) return 1;
    if (PyUnicode_Check(o)) return 2;
    if (PyBytes_Check(o)) return 3;
    if (PyTuple_Check(o)) return 4;
    return 5;
}

int sign_of(int r) { return (r > 0) - (r < 0); }

}  // namespace

int key_order(py::handle a, py::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (x == y) return 0;
    const int rx = rank(x), ry = rank(y);
    if (rx != ry) return rx < ry ? -1 : 1;
    switch (rx) {
        case 0: return 0;
        case 1: {
            // NaN after every number, equal to itself.
            const bool nx = PyFloat_Check(x) && std::isnan(PyFloat_AS_DOUBLE(x));
            const bool ny = PyFloat_Check(y) && std::isnan(PyFloat_AS_DOUBLE(y));
            if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
            if (compare(a, b, Py_LT)) return -1;
            return compare(a, b, Py_GT) ? 1 : 0;
        }
        case 2: {
            const int r = PyUnicode_Compare(x, y);
            if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
            return sign_of(r);
        }
        case 3: {
            const Py_ssize_t nx = PyBytes_GET_SIZE(x), ny = PyBytes_GET_SIZE(y);
            const int r = std::memcmp(PyBytes_AS_STRING(x), PyBytes_AS_STRING(y), static_cast<size_t>(std::min(nx, ny)));
            return r != 0 ? sign_of(r) : (nx < ny ? -1 : (nx > ny ? 1 : 0));
        }
        case 4: {
            rt::RecursionGuard guard(" while ordering comparison keys");
            py::object own_a = obj(a), own_b = obj(b);  // items held through the compares
            const Py_ssize_t nx = PyTuple_GET_SIZE(x), ny = PyTuple_GET_SIZE(y);
            for (Py_ssize_t i = 0; i < std::min(nx, ny); ++i) {
                const int r = key_order(PyTuple_GET_ITEM(x, i), PyTuple_GET_ITEM(y, i));
                if (r != 0) return r;
            }
            return nx < ny ? -1 : (nx > ny ? 1 : 0);
        }
        default: {
            // Other values: by type name, then by their text.
            const int r = key_order(py::str(Py_TYPE(x)->tp_name), py::str(Py_TYPE(y)->tp_name));
            if (r != 0) return r;
            return key_order(repr_of(a), repr_of(b));
        }
    }
}

py::object env_snapshot(py::handle env, py::handle excluded) {
    if (env.is_none() || !truthy(env)) return py::tuple();
    py::object items = PyDict_Check(env.ptr()) ? steal(PyDict_Items(env.ptr()))
                                               : steal(PySequence_List(rt::attr(env, RT_STR("items"))().ptr()));
    std::vector<py::object> pairs;
    for (py::handle kv : items) {
        py::object name, value;
        unpack2(kv, name, value);
        if (excluded && contains(excluded, name)) continue;
        pairs.push_back(tuple_of({name, repr_of(value)}));
    }
    // Sorted by name (names are distinct); a failing compare propagates.
    std::vector<py::object> sorted;
    sorted.reserve(pairs.size());
    for (auto &p : pairs) {
        auto at = sorted.begin();
        while (at != sorted.end() && key_order(PyTuple_GET_ITEM(at->ptr(), 0), PyTuple_GET_ITEM(p.ptr(), 0)) <= 0) ++at;
        sorted.insert(at, p);
    }
    py::tuple out(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), sorted[i].release().ptr());
    return out;
}

namespace {

// A loop variable of a sum while its body is keyed: bound to a value no
// model value can equal, so x[i] under the sum never keys like x[2].
py::object loop_marker(py::handle name) {
    static constexpr char tag[] = "\0loop variable";  // a text beginning with NUL
    return tuple_of({steal(PyUnicode_FromStringAndSize(tag, sizeof tag - 1)), name});
}

py::object indexed_key(py::handle self, py::handle part, py::handle env) {
    py::object name = get(part, RT_STR("name"));
    py::object dims = get(part, RT_STR("dimensions"));
    // Its column, when the index values name one.
    try {
        py::object column = method(self, RT_STR("_multi_indexed_var_name"))(
            part, env, rt::attr(self, RT_STR("_eval_index_expr")));
        const bool bare = dims && !dims.is_none() && truthy(dims) && equal(column, name);
        if (PyUnicode_Check(column.ptr()) && !bare && contains(rt::attr(self, RT_STR("var_indices")), column))
            return tuple_of({RT_STR("indexed"), column});
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    // Else its evaluated index values (data, or a column not named here).
    try {
        py::list values;
        if (!dims.is_none()) {
            py::object list = steal(PySequence_List(dims.ptr()));
            for (py::handle dim : list) {
                py::object v;
                if (is(get(dim, RT_STR("type")), RT_STR("number_literal_index"))) {
                    v = item(dim, RT_STR("value"));
                } else {
                    py::object first;
                    unpack2(method(self, RT_STR("_eval_index_expr"))(dim, env), first, v);
                }
                if (PyTuple_Check(v.ptr()) && PyTuple_GET_SIZE(v.ptr()) == 2 && PyDict_Check(PyTuple_GET_ITEM(v.ptr(), 0)))
                    v = obj(PyTuple_GET_ITEM(v.ptr(), 1));
                values.append(v);
            }
        }
        py::object key = tuple_of({RT_STR("indexed"), name, steal(PyList_AsTuple(values.ptr()))});
        guard_key(key);
        if (PyObject_Hash(key.ptr()) == -1) throw py::error_already_set();
        return key;
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    return tuple_of({RT_STR("indexed_raw"), name, str_of(dims ? dims : py::none()), env_snapshot(env, py::handle())});
}

}  // namespace

py::object side_key(py::handle self, py::handle part, py::handle env) {
    rt::RecursionGuard guard(" while keying a comparison");
    if (!PyDict_Check(part.ptr())) return tuple_of({RT_STR("lit"), part});
    py::object node = obj(part);
    py::object t = get(node, RT_STR("type"));
    if (is(t, RT_STR("parenthesized_expression"))) return side_key(self, get(node, RT_STR("expression")), env);
    if (is(t, RT_STR("indexed_name"))) return indexed_key(self, node, env);
    if (is(t, RT_STR("name"))) {
        py::object ident = get(node, RT_STR("value"));
        if (contains(env, ident)) return tuple_of({RT_STR("name"), item(env, ident)});
        return tuple_of({RT_STR("name"), ident});
    }
    if (is_one_of(t, {"number", "string_literal", "boolean_literal"})) return tuple_of({t, get(node, RT_STR("value"))});
    if (is(t, RT_STR("binop"))) {
        py::object op = get(node, RT_STR("op"));
        py::object l = side_key(self, get(node, RT_STR("left")), env);
        py::object r = side_key(self, get(node, RT_STR("right")), env);
        return tuple_of({RT_STR("binop"), op, l, r});
    }
    if (is(t, RT_STR("uminus"))) return tuple_of({t, side_key(self, get(node, RT_STR("value")), env)});
    if (is(t, RT_STR("sum"))) {
        py::object iterators = get(node, RT_STR("iterators"));
        py::set locals;
        if (PyList_Check(iterators.ptr())) {
            py::object list = steal(PySequence_List(iterators.ptr()));
            for (py::handle it : list) {
                if (!PyDict_Check(it.ptr())) continue;
                py::object v = get(it, RT_STR("iterator"));
                if (truthy(v)) locals.add(v);
            }
        }
        py::object snapshot = env_snapshot(env, locals);
        // The body under the outer environment with the sum's own loop
        // variables marked.
        py::dict inner;
        if (!env.is_none()) inner = py::reinterpret_steal<py::dict>(steal(PyObject_CallOneArg((PyObject *)&PyDict_Type, env.ptr())).release());
        for (py::handle v : locals) set_item(inner, v, loop_marker(v));
        py::object body = side_key(self, get(node, RT_STR("expression")), inner);
        py::object filter = side_key(self, get(node, RT_STR("index_constraint")), inner);
        return tuple_of({RT_STR("sum"), str_of(iterators), snapshot, body, filter});
    }
    // Anything else: its text, and the environment it was met in.
    return tuple_of({t, str_of(node), env_snapshot(env, py::handle())});
}

py::object comparison_key(BuildScope &scope, py::handle node, py::handle env) {
    py::object op = get(node, RT_STR("op"));
    py::object left = get(node, RT_STR("left")), right = get(node, RT_STR("right"));
    py::object lk = side_key(scope.self, left, env);
    py::object rk = side_key(scope.self, right, env);
    if (is_one_of(op, {"==", "!="}) && key_order(lk, rk) > 0) std::swap(lk, rk);
    return tuple_of({RT_STR("cmp"), op, lk, rk});
}

}  // namespace sparseforge::constraintbuild
