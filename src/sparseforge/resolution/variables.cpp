// Decision-variable references: the column behind a name and its indices,
// with a check against the variable's declared domain.
#include "../column_names.hpp"
#include "common.hpp"

#include <algorithm>
#include "../logging.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace sparseforge {

using namespace resolution;

namespace {

bool has_parens(py::handle s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    return PyUnicode_FindChar(s.ptr(), '(', 0, n, 1) != -1 || PyUnicode_FindChar(s.ptr(), ')', 0, n, 1) != -1;
}

// The text with every "(" and ")" removed (the same object when it has none).
py::object without_parens(py::handle s) {
    if (!has_parens(s)) {
        if (PyUnicode_CheckExact(s.ptr())) return py::reinterpret_borrow<py::object>(s);
        return steal(PyUnicode_FromObject(s.ptr()));
    }
    py::object once = steal(PyUnicode_Replace(s.ptr(), RT_STR("(").ptr(), RT_STR("").ptr(), -1));
    return steal(PyUnicode_Replace(once.ptr(), RT_STR(")").ptr(), RT_STR("").ptr(), -1));
}

bool starts_with(py::handle s, py::handle prefix) {
    Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The loose match as written: the first registered key that starts with
// `prefix` and equals the candidate once parentheses are dropped.
py::object loose_match_scan(py::handle registry, py::handle prefix, py::handle plain) {
    for (py::handle k : registry) {
        if (!truthy(rt::attr(k, RT_STR("startswith"))(prefix))) continue;
        py::object kp = steal(PyObject_CallMethod(k.ptr(), "replace", "ss", "(", ""));
        kp = steal(PyObject_CallMethod(kp.ptr(), "replace", "ss", ")", ""));
        if (rt::eq(kp, plain)) return py::reinterpret_borrow<py::object>(k);
    }
    return py::none();
}

// The same match without scanning.  A key without parentheses matches only
// when it equals the paren-free candidate, which one registry lookup tells;
// the keys with parentheses are indexed by their paren-free form in an index
// kept on the generator and extended as columns are appended (only keys
// with a "_": the prefix ends with one).  An entry
// holds the first key of that form, or the list of keys of that form in
// registration order when there are several.  When keys of both kinds
// match, only the scan knows which came first.  A registry with keys other
// than exact strs is always scanned.  A key removed from the registry
// (the removal stamp tells) makes the index start over.
//
// The index is kept natively on the generator (`_loose_column_index`).
struct LooseColumnIndex final : NativeState {
    py::object registry;    // null: start over
    Py_ssize_t pos = 0;     // where the walk of the registry goes on
    Py_ssize_t count = 0;   // keys seen
    py::dict index;         // {paren-free form: first key, or [keys]} (texts only)
    bool usable = true;     // no key other than an exact str seen
    py::object stamp;       // the registry's removal stamp
    int traverse(visitproc visit, void *arg) const override {
        Py_VISIT(registry.ptr());
        return 0;
    }
    py::object snapshot() const override {
        if (!registry) return py::none();
        return py::make_tuple(registry, pos, count, steal(PyDict_Copy(index.ptr())), usable);
    }
};

py::object loose_match(py::handle self, py::handle registry, py::handle prefix, py::handle candidate) {
    py::object plain = without_parens(candidate);
    const Py_ssize_t plen = PyUnicode_CheckExact(prefix.ptr()) ? PyUnicode_GET_LENGTH(prefix.ptr()) : 0;
    if (!PyDict_CheckExact(registry.ptr()) || plen == 0 || PyUnicode_READ_CHAR(prefix.ptr(), plen - 1) != '_')
        return loose_match_scan(registry, prefix, plain);
    py::object holder;
    LooseColumnIndex &c = native_state<LooseColumnIndex>(self, RT_STR("_loose_column_index"), holder);
    const Py_ssize_t size = PyDict_GET_SIZE(registry.ptr());
    if (!c.registry || c.registry.ptr() != registry.ptr() || c.count > size || !watchers::stamp_current(c.stamp.ptr())) {
        // Without a count of removals, a key removed and another added would
        // go unnoticed: no stamp, no index.
        py::object stamp = watchers::removal_stamp(registry);
        if (stamp.is_none()) return loose_match_scan(registry, prefix, plain);
        py::object replaced = std::exchange(c.registry, obj(registry));
        c.pos = c.count = 0;
        c.index = py::dict();
        c.usable = true;
        c.stamp = stamp;
    }
    // (What follows runs no Python code until the index is read.)
    py::dict index = c.index;
    if (c.count < size) {
        Py_ssize_t pos = c.pos, count = c.count;
        bool usable = c.usable;
        PyObject *key, *value;
        while (PyDict_Next(registry.ptr(), &pos, &key, &value)) {
            ++count;
            py::object k = obj(key);
            if (!PyUnicode_CheckExact(key)) {
                usable = false;  // only the plain scan treats such a key as it should
                continue;
            }
            // A match starts with the prefix, a name and "_": a key with no
            // "_" (a column over tuples, say) never matches.
            if (!has_parens(k) || PyUnicode_FindChar(key, '_', 0, PyUnicode_GET_LENGTH(key), 1) == -1) continue;
            py::object form = without_parens(k);
            py::object have = dict_find(index, form);
            if (!have) {
                index[form] = k;
            } else if (PyList_CheckExact(have.ptr())) {
                list_append(have, k);
            } else {
                py::list both;
                both.append(have);
                both.append(k);
                index[form] = both;
            }
        }
        c.pos = pos;
        c.count = count;
        c.usable = usable;
        if (count != size) {  // keys were removed meanwhile: start over next time
            c.registry = py::object();
            return loose_match_scan(registry, prefix, plain);
        }
    }
    if (!c.usable) return loose_match_scan(registry, prefix, plain);

    // The key equal to the paren-free text (when that differs from the
    // candidate, which the caller found missing already).
    const bool plain_key = plain.ptr() != candidate.ptr() && !rt::eq(plain, candidate) && contains(registry, plain) &&
                           starts_with(plain, prefix);
    py::object hit = dict_find(index, plain);
    py::object found;
    if (!hit) {
    } else if (PyList_CheckExact(hit.ptr())) {
        py::object keys = steal(PySequence_Tuple(hit.ptr()));
        for (py::handle k : keys) {
            if (starts_with(k, prefix)) {
                found = obj(k);
                break;
            }
        }
    } else if (starts_with(hit, prefix)) {
        found = hit;
    }
    if (!found) return plain_key ? plain : py::object(py::none());
    if (plain_key || !contains(registry, found)) {
        // Both kinds match (the scan knows their order), or the registry
        // lost columns (index it again).
        if (!plain_key) c.registry = py::object();
        return loose_match_scan(registry, prefix, plain);
    }
    return found;
}

// 2.0 -> 2, True -> 1, int subclasses -> int; anything else unchanged.
py::object normalized(py::handle v) {
    if (is_integral_float(v) || PyLong_Check(v.ptr())) return to_int(v);
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace

py::object resolution::simple_candidate(py::handle name, py::handle indices) {
    PyObject *base = name.ptr();
    if (!PyUnicode_IS_ASCII(base) || !PyList_CheckExact(indices.ptr())) return py::object();
    char buf[256];
    const Py_ssize_t base_len = PyUnicode_GET_LENGTH(base);
    if (base_len >= static_cast<Py_ssize_t>(sizeof buf)) return py::object();
    std::memcpy(buf, PyUnicode_DATA(base), static_cast<size_t>(base_len));
    char *p = buf + base_len, *const end = buf + sizeof buf;
    const Py_ssize_t n = PyList_GET_SIZE(indices.ptr());
    if (n == 0) return py::object();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(indices.ptr(), i);
        if (p == end) return py::object();
        *p++ = '_';
        long long x;
        if (PyLong_CheckExact(v) || PyBool_Check(v)) {
            int overflow = 0;
            x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow) return py::object();
        } else if (PyFloat_CheckExact(v)) {
            double d = PyFloat_AS_DOUBLE(v);
            if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) >= 9.0e18) return py::object();
            x = static_cast<long long>(d);
        } else if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
            const Py_ssize_t len = PyUnicode_GET_LENGTH(v);
            if (len > end - p) return py::object();
            std::memcpy(p, PyUnicode_DATA(v), static_cast<size_t>(len));
            p += len;
            continue;
        } else {
            return py::object();
        }
        auto r = std::to_chars(p, end, x);
        if (r.ec != std::errc()) return py::object();
        p = r.ptr;
    }
    return ascii_str(buf, static_cast<size_t>(p - buf));
}

namespace {


// Values of a set named by a dimension: the data entry (a record's
// "elements" unwrapped), else a typed set's or a set of tuples' declared
// elements.  Returns false when nothing gives values (no check then).
bool set_values(py::handle self, py::handle set_name, py::object &out) {
    py::object data = rt::attr(self, RT_STR("data_dict"));
    if (contains(data, set_name)) {
        out = set_elements(item(data, set_name));
        return true;
    }
    py::object decl = method(self, RT_STR("_find_decl"))(set_name);
    if (decl.is_none()) return false;
    py::object t = get(decl, RT_STR("type"));
    if (is(t, RT_STR("typed_set"))) {
        py::object v = get(decl, RT_STR("value"));
        out = truthy(v) ? v : py::object(py::list());
        return true;
    }
    if (is_tuple_set_kind(t)) {
        py::object v = get(decl, RT_STR("value"));
        if (!truthy(v)) return false;
        py::list tuples;
        for (py::handle entry : v) tuples.append(steal(PySequence_Tuple(item(entry, RT_STR("elements")).ptr())));
        out = std::move(tuples);
        return true;
    }
    return false;
}

// The details of the positions outside the declared domain (empty when
// every position is inside or unchecked).
py::list domain_violations(py::handle self, py::handle dims, const py::list &norm) {
    py::list details;
    Py_ssize_t pos = 0;
    for (py::handle dim : dims) {
        if (pos >= static_cast<Py_ssize_t>(norm.size())) break;
        py::handle idx = norm[static_cast<size_t>(pos)];
        ++pos;
        py::object t = get(dim, RT_STR("type"));
        py::object range;  // the node holding start and end
        if (is(t, RT_STR("range_index"))) {
            range = py::reinterpret_borrow<py::object>(dim);
        } else if (is(t, RT_STR("named_range_dimension"))) {
            range = method(self, RT_STR("_find_decl"))(get(dim, RT_STR("name")), RT_STR("range_declaration_inline"));
            if (!truthy(range)) continue;
        } else if (is(t, RT_STR("named_set_dimension"))) {
            py::object set_name = get(dim, RT_STR("name"));
            py::object values;
            if (set_values(self, set_name, values) && !contains(values, idx))
                details.append(cat({idx, RT_STR(" not in "), set_name}));
            continue;
        } else {
            continue;
        }
        auto bound = method(self, RT_STR("_eval_bound"));
        py::object s = to_int(bound(item(range, RT_STR("start"))));
        py::object e = to_int(bound(item(range, RT_STR("end"))));
        const bool outside = !PyLong_Check(idx.ptr()) || compare(idx, s, Py_LT) || compare(idx, e, Py_GT);
        if (outside) details.append(cat({idx, RT_STR(" not in ["), s, RT_STR(".."), e, RT_STR("]")}));
    }
    return details;
}

// Why an index over a range that is a text is no element: the name of a
// decision variable, or a name known nowhere (a loop name outside its
// loop, say).  A null object when every such index is a name of the data
// or the model (or none is a text).
py::object unknown_index_text(py::handle self, py::handle dims, const py::list &norm) {
    py::object data = rt::attr(self, RT_STR("data_dict"));
    py::list owned_dims = steal(PySequence_List(dims.ptr()));
    const Py_ssize_t n = std::min(PyList_GET_SIZE(owned_dims.ptr()), static_cast<Py_ssize_t>(norm.size()));
    for (Py_ssize_t pos = 0; pos < n; ++pos) {
        py::handle idx = norm[static_cast<size_t>(pos)];
        // Over a range no text is an element; over a set it may be one
        // misspelt, which the domain's own words say.
        py::object dim_type = get(PyList_GET_ITEM(owned_dims.ptr(), pos), RT_STR("type"));
        if (!PyUnicode_Check(idx.ptr()) || !is_one_of(dim_type, {"range_index", "named_range_dimension"})) continue;
        py::object decl;
        try {
            decl = method(self, RT_STR("_find_decl"))(idx);
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            continue;
        }
        py::str shown = concat({RT_STR("'"), text(idx), RT_STR("'")});
        if (PyDict_Check(decl.ptr())) {
            if (is_one_of(get(decl, RT_STR("type")), {"dvar", "dvar_indexed"}))
                return concat({shown, RT_STR(" is a decision variable: an index takes data only (loop names, "
                                             "parameters, numbers, set elements)")});
            continue;
        }
        if (PyDict_Check(data.ptr()) && contains(data, idx)) continue;
        return concat({shown, RT_STR(" is no loop name here, nor a name of the model or the data: a loop name is "
                                     "known only inside its sum or forall (a sum or forall without iterators "
                                     "binds none)")});
    }
    return py::object();
}

}  // namespace

py::object gen_resolve_variable(Args &a) {
    auto [self, name, indices] = a.take<3>();
    logs::DebugLog log(a);
    const bool dbg = log.on();
    py::object registry = rt::attr(self, RT_STR("var_indices"));

    if (indices.is_none()) {
        if (contains(registry, name)) {
            log({RT_STR("[resolve_variable] Found scalar variable: "), name});
            return lookup_result(true, name, false);
        }
        log({RT_STR("[resolve_variable] Scalar variable not found: "), name});
        return py::none();
    }

    // The normalized indices are only needed past a direct hit (and for the
    // debug lines); the usual name is written straight from the indices.
    py::list norm;
    bool have_norm = false;
    auto normalize = [&] {
        if (have_norm) return;
        for (py::handle i : indices) norm.append(normalized(i));
        have_norm = true;
    };
    py::object candidate = simple_candidate(name, indices);
    if (!candidate) {
        normalize();
        candidate = column_names::underscore(name, str_texts(norm));
    }
    if (dbg) {
        normalize();
        log({RT_STR("[resolve_variable] Trying indexed variable: "), candidate, RT_STR(" (indices="),
                           norm, RT_STR(")")});
    }

    if (contains(registry, candidate)) {
        log({RT_STR("[resolve_variable] Found indexed variable: "), candidate});
        return lookup_result(true, candidate, false);
    }
    normalize();
    py::object prefix = add(name, RT_STR("_"));
    py::object loose = loose_match(self, registry, prefix, candidate);
    if (!loose.is_none()) {
        log({RT_STR("[resolve_variable] Found symbolic indexed variable: "), loose});
        return lookup_result(true, loose, false);
    }

    // An index outside the declared domain of an indexed variable is a model
    // error; anything unexpected while checking just means "not a variable".
    try {
        py::object decl = method(self, RT_STR("_find_decl"))(name);
        if (truthy(decl) && is(get(decl, RT_STR("type")), RT_STR("dvar_indexed"))) {
            py::object dims = get(decl, RT_STR("dimensions"), py::list());
            Py_ssize_t ndims = PyObject_Length(dims.ptr());
            if (ndims < 0) throw py::error_already_set();
            if (ndims == static_cast<Py_ssize_t>(norm.size())) {
                py::list details = domain_violations(self, dims, norm);
                if (details.size() > 0) {
                    py::str joined = join(RT_STR("; "), details);
                    py::str message = cat({RT_STR("Index "), norm, RT_STR(" for '"), name,
                                           RT_STR("' is out of declared domain ("), joined, RT_STR(")")});
                    py::object why = unknown_index_text(self, dims, norm);
                    if (why) message = concat({message, RT_STR(": "), why});
                    log({RT_STR("[resolve_variable] "), message});
                    raise_semantic_imported(a, message);
                }
            }
        }
    } catch (py::error_already_set &e) {
        if (!ordinary(e) || e.matches(semantic_error_imported(a))) throw;
    }

    if (dbg)
        log({RT_STR("[resolve_variable] Indexed variable not found: "), candidate, RT_STR(" (indices="),
                           indices, RT_STR(")")});
    return py::none();
}

}  // namespace sparseforge
