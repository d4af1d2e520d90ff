// Parameter values: lookups in the data dictionary and in values written
// inline in the model's declarations.
#include "common.hpp"
#include "../logging.hpp"

#include <string>
#include <unordered_map>

namespace sparseforge {

using namespace resolution;

namespace {

// The LookupResult of a parameter value.
py::object constant(py::handle value) { return lookup_result(false, value, false); }

// A list or a tuple: a level read by position (a tuple is read as the list
// of its items).
bool positional(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// First position of a list level: the start of the declared range of that
// dimension (1 unless the declaration says otherwise).  A named range is
// declared inline, or given in the data as a RangeData record.
py::object list_base(py::handle self, py::handle decl, Py_ssize_t level) {
    try {
        if (!truthy(decl)) return py::int_(1);
        py::object dims = get(decl, RT_STR("dimensions"));
        if (!truthy(dims)) return py::int_(1);
        Py_ssize_t n = PyObject_Length(dims.ptr());
        if (n < 0) throw py::error_already_set();
        if (level >= n) return py::int_(1);
        py::object dim = item(dims, py::int_(level));
        py::object t = get(dim, RT_STR("type"));
        if (is(t, RT_STR("range_index")))
            return to_int(method(self, RT_STR("_eval_bound"))(item(dim, RT_STR("start"))));
        if (is(t, RT_STR("named_range_dimension"))) {
            py::object rng = method(self, RT_STR("_find_decl"))(get(dim, RT_STR("name")),
                                                                RT_STR("range_declaration_inline"));
            if (truthy(rng)) return to_int(method(self, RT_STR("_eval_bound"))(item(rng, RT_STR("start"))));
            py::object entry = get(rt::attr(self, RT_STR("data_dict")), get(dim, RT_STR("name")));
            if (PyDict_Check(entry.ptr()) && is(get(entry, RT_STR("type")), RT_STR("range_data")))
                return to_int(item(entry, RT_STR("start")));
        }
        return py::int_(1);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return py::int_(1);
    }
}

// v[index - base] for a list level; any position outside the list fails
// (an index below the base never reads from the end).
py::object list_at(py::handle v, py::handle index, py::handle base) {
    py::object offset = steal(PyNumber_Subtract(index.ptr(), base.ptr()));
    Py_ssize_t len = PyObject_Length(v.ptr());
    if (len < 0) throw py::error_already_set();
    int overflow = 0;
    long long off = PyLong_AsLongLongAndOverflow(offset.ptr(), &overflow);
    if (off == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || off < 0 || off >= len) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }
    return item(v, offset);
}

bool key_kind(py::handle k) { return PyUnicode_Check(k.ptr()) || PyTuple_Check(k.ptr()) || PyList_Check(k.ptr()); }

py::object as_key(py::handle k) {
    if (PyList_Check(k.ptr()) || PyTuple_Check(k.ptr())) return steal(PySequence_Tuple(k.ptr()));
    return py::reinterpret_borrow<py::object>(k);
}

// Whether a plain list or tuple may be a list of keys and values: false
// when its items show otherwise.  Only type tests and sizes of plain lists
// and tuples are read (no Python code runs); each scan stops at the first
// item that fails, so numbers and rows of numbers are answered at once.
bool may_hold_keys_and_values(PyObject *seq) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n == 0) return true;
    bool alternating = n % 2 == 0;
    for (Py_ssize_t i = 0; alternating && i < n; i += 2)
        alternating = key_kind(PySequence_Fast_GET_ITEM(seq, i)) && is_number(PySequence_Fast_GET_ITEM(seq, i + 1));
    if (alternating) return true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *it = PySequence_Fast_GET_ITEM(seq, i);
        if (PyList_CheckExact(it) || PyTuple_CheckExact(it)) {
            if (PySequence_Fast_GET_SIZE(it) != 2 || !key_kind(PySequence_Fast_GET_ITEM(it, 0)) ||
                !is_number(PySequence_Fast_GET_ITEM(it, 1)))
                return false;
        } else if (!PyList_Check(it) && !PyTuple_Check(it)) {
            return false;
        }
    }
    return true;
}

// A list (or tuple) of alternating keys and values, or of key/value pairs,
// as a dict; None when it is neither.
py::object convert_key_value_list(py::handle list) {
    if ((PyList_CheckExact(list.ptr()) || PyTuple_CheckExact(list.ptr())) && !may_hold_keys_and_values(list.ptr()))
        return py::none();
    py::list items = py::reinterpret_steal<py::list>(steal(PySequence_List(list.ptr())).release());
    const size_t n = items.size();
    if (n % 2 == 0 && n > 0) {
        bool ok = true;
        for (size_t i = 0; ok && i < n; i += 2) ok = key_kind(items[i]) && is_number(items[i + 1]);
        if (ok) {
            py::dict d;
            for (size_t i = 0; i < n; i += 2) set_item(d, as_key(items[i]), items[i + 1]);
            return d;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        py::handle it = items[i];
        if (!(PyList_Check(it.ptr()) || PyTuple_Check(it.ptr()))) return py::none();
        Py_ssize_t len = PyObject_Length(it.ptr());
        if (len < 0) throw py::error_already_set();
        if (len != 2) return py::none();
    }
    for (size_t i = 0; i < n; ++i) {
        py::handle it = items[i];
        if (!key_kind(item(it, py::int_(0))) || !is_number(item(it, py::int_(1)))) return py::none();
    }
    py::dict d;
    for (size_t i = 0; i < n; ++i) {
        py::handle it = items[i];
        set_item(d, as_key(item(it, py::int_(0))), item(it, py::int_(1)));
    }
    return d;
}

// Whether a dict has at least one tuple key.  The answer for a large table
// is kept natively on the generator (`_tuple_key_dicts`) under the
// parameter's name, with the table itself (so its identity cannot be reused
// while cached), its size and a removal stamp; it holds while the same
// table comes back with that size and no key has been removed.  A table
// that replaces another under the same name evicts its predecessor, so the
// cache keeps one table per parameter.
struct TupleKeyAnswer {
    py::object table, stamp;
    Py_ssize_t size = 0;
    bool found = false;
};

struct TupleKeyDicts final : NativeState {
    std::unordered_map<std::string, TupleKeyAnswer> answers;
    int traverse(visitproc visit, void *arg) const override {
        for (const auto &[name, answer] : answers) Py_VISIT(answer.table.ptr());
        return 0;
    }
    py::object snapshot() const override {  // {name: (size, found)}
        py::dict out;
        for (const auto &[name, answer] : answers) out[py::str(name)] = py::make_tuple(answer.size, answer.found);
        return out;
    }
};

bool has_tuple_key(py::handle self, py::handle name, py::handle d) {
    Py_ssize_t size = PyObject_Length(d.ptr());
    if (size < 0) throw py::error_already_set();
    auto scan = [&] {
        for (py::handle k : d)
            if (PyTuple_Check(k.ptr())) return true;
        return false;
    };
    // Small tables are simply scanned; without a count of removals (a dict
    // subclass) or a plain name to file the answer under, only a scan can tell.
    std::string key;
    if (size < 64 || !PyDict_CheckExact(d.ptr()) || !exact_str_text(name, key)) return scan();
    py::object holder;
    TupleKeyDicts &cache = native_state<TupleKeyDicts>(self, RT_STR("_tuple_key_dicts"), holder);
    if (auto hit = cache.answers.find(key); hit != cache.answers.end()) {
        const TupleKeyAnswer &answer = hit->second;
        if (answer.table.ptr() == d.ptr() && answer.size == size && watchers::stamp_current(answer.stamp.ptr()))
            return answer.found;
    }
    py::object stamp = watchers::removal_stamp(d);
    const bool found = scan();  // (runs no Python code: an exact dict)
    // The answer replaced is let go once the cache is whole again (what it
    // frees may run code that comes back here).
    TupleKeyAnswer replaced;
    if (auto hit = cache.answers.find(key); hit != cache.answers.end()) {
        replaced = std::move(hit->second);
        cache.answers.erase(hit);
    }
    if (!stamp.is_none()) cache.answers.emplace(key, TupleKeyAnswer{obj(d), stamp, size, found});  // else: no stamp, no cache
    return found;
}

// name + "__map" (name is a str).  The text made for the last name is kept
// with it: references to one parameter come in runs.
py::object map_key_of(py::handle name) {
    static PyObject *last_name = nullptr, *last_key = nullptr;  // owned
    if (name.ptr() == last_name) return obj(last_key);
    py::object key = steal(PyNumber_Add(name.ptr(), RT_STR("__map").ptr()));
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_CheckExact(key.ptr())) {
        Py_XSETREF(last_name, Py_NewRef(name.ptr()));
        Py_XSETREF(last_key, Py_NewRef(key.ptr()));
    }
    return key;
}

struct Walker {
    py::handle self, name, env;
    logs::DebugLog log;
    bool dbg;

    // The answer for a value reached by the indices; None when it is not one.
    py::object answer(py::handle v) const {
        if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) {
            log({RT_STR("[resolve_parameter] Found numeric param: "), v});
            return constant(steal(PyNumber_Float(v.ptr())));
        }
        if (PyUnicode_Check(v.ptr()) || PyBool_Check(v.ptr())) {
            if (dbg) log({RT_STR("[resolve_parameter] Found scalar indexed param: "), repr_of(v)});
            return constant(v);
        }
        if (PyDict_Check(v.ptr())) {
            log({RT_STR("[resolve_parameter] Found dict param: "), v});
            return constant(v);
        }
        if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
            log({RT_STR("[resolve_parameter] Found list/tuple param: "), v});
            return constant(v);
        }
        return py::none();
    }

    py::object eval_index(py::handle idx) const { return method(self, RT_STR("_eval_index"))(idx, env); }

    // d[e] for the evaluated index `e` of the index `idx`.  A key the data
    // holds as text is found by that text too: the index as written when
    // its evaluation made it something else (a set element "1" read as the
    // int 1), else the decimal text of an int index (data read from JSON,
    // whose keys are text, over a range).  Only a missing key is looked up
    // again; the error is the first lookup's.
    static py::object dict_item(py::handle d, py::handle idx, py::handle e) {
        try {
            return item(d, e);
        } catch (py::error_already_set &missing) {
            if (!missing.matches(PyExc_KeyError)) throw;
            py::object again;
            if (PyUnicode_Check(idx.ptr()) && !PyUnicode_Check(e.ptr()))
                again = obj(idx);
            else if (PyLong_CheckExact(e.ptr()))
                again = str_of(e);
            if (!again || !contains(d, again)) throw;
            return item(d, again);
        }
    }

    py::object indexed(py::handle val, py::handle indices) const {
        if (PyDict_Check(val.ptr()) && has_tuple_key(self, name, val)) {
            py::list rem, given;
            bool changed = false;  // a text index that evaluation made a number
            for (py::handle idx : indices) {
                py::object e = eval_index(idx);
                changed = changed || (PyUnicode_Check(idx.ptr()) && !PyUnicode_Check(e.ptr()));
                rem.append(e);
                given.append(idx);
            }
            auto key_of = [](py::list &values) -> py::object {
                if (values.size() == 1 && PyTuple_Check(values[0].ptr())) return values[0];
                return steal(PyList_AsTuple(values.ptr()));
            };
            py::object key = key_of(rem);
            // A key the data hold with the text is found by the text too,
            // as a dict level finds it (dict_item).
            if (!contains(val, key) && changed) {
                py::object text_key = key_of(given);
                if (contains(val, text_key)) key = text_key;
            }
            if (contains(val, key)) {
                py::object v = item(val, key);
                py::object r = answer(v);
                return r.is_none() ? py::object(constant(v)) : r;
            }
        }
        py::object v = py::reinterpret_borrow<py::object>(val);
        py::object decl;  // the parameter's declaration, found when a list level needs it
        bool decl_known = false;
        Py_ssize_t level = 0;
        for (py::handle idx : indices) {
            py::object e = eval_index(idx);
            log({RT_STR("[resolve_parameter] Index eval: idx="), idx, RT_STR(", idx_eval="), e, RT_STR(", v="), v,
                 RT_STR(", env="), env});
            if (PyDict_Check(v.ptr())) {
                if (dbg) {
                    py::object keys = steal(PySequence_List(v.ptr()));
                    log({RT_STR("[resolve_parameter] Dict lookup: v["), e, RT_STR("] (keys="), keys, RT_STR(")")});
                }
                v = dict_item(v, idx, e);
                ++level;
                continue;
            }
            if (is_integral_float(e)) e = to_int(e);
            if (!PyLong_Check(e.ptr())) {
                py::object typ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())));
                log({RT_STR("[resolve_parameter] Non-int index: idx_eval="), e, RT_STR(" (type="), typ, RT_STR(")")});
                py::str text = cat({RT_STR("Index '"), idx, RT_STR("' could not be resolved to int (got "), repr_of(e),
                                    RT_STR(") for param '"), name, RT_STR("' with env="), env});
                PyErr_SetObject(PyExc_ValueError, text.ptr());
                throw py::error_already_set();
            }
            if (positional(v)) {
                if (!decl_known) {
                    decl = method(self, RT_STR("_find_decl"))(name);
                    decl_known = true;
                }
                py::object start = list_base(self, decl, level);
                if (dbg) {
                    py::object offset = steal(PyNumber_Subtract(e.ptr(), start.ptr()));
                    py::int_ len(PyObject_Length(v.ptr()));
                    log({RT_STR("[resolve_parameter] List lookup with start="), start, RT_STR(": v["), offset,
                         RT_STR("] (len="), len, RT_STR(")")});
                }
                v = list_at(v, e, start);
            } else {
                if (dbg) {
                    py::object typ =
                        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(v.ptr())));
                    log({RT_STR("[resolve_parameter] List/dict lookup: v["), e, RT_STR("] (type="), typ,
                         RT_STR(")")});
                }
                v = item(v, e);
            }
            ++level;
        }
        return answer(v);
    }
};

}  // namespace

py::object resolution::key_value_dict(py::handle data) {
    if (!positional(data)) return py::none();
    try {
        return convert_key_value_list(data);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return py::none();  // as the lookup's own conversion: no dict
    }
}

py::object gen_resolve_parameter(Args &a) {
    auto [self, name, indices, env, zero_arg] = a.take<5>();
    const bool zero_if_missing = truthy(zero_arg);
    Walker w{self, name, env, logs::DebugLog(a), false};
    w.dbg = w.log.on();

    py::object data = rt::attr(self, RT_STR("data_dict"));
    py::object map_key = map_key_of(name);
    py::object val = contains(data, map_key) ? item(data, map_key) : get(data, name);

    if (!indices.is_none() && positional(val)) {
        try {
            py::object converted = convert_key_value_list(val);
            if (!converted.is_none()) {
                val = converted;
                set_item(data, name, converted);
                w.log({RT_STR("[resolve_parameter] Converted flat KV list to dict for param '"), name, RT_STR("': "),
                       converted});
            }
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
        }
    }

    w.log({RT_STR("[resolve_parameter] Lookup param: "), name, RT_STR(", indices="), indices, RT_STR(", val="), val,
           RT_STR(", env="), env});

    if (!indices.is_none() && !val.is_none()) {
        try {
            py::object r = w.indexed(val, indices);
            if (!r.is_none()) return r;
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            if (w.dbg) {
                py::str text = str_of(e.value());
                w.log({RT_STR("[resolve_parameter] Exception during lookup: "), text});
            }
        }
    } else if (indices.is_none() && !val.is_none()) {
        if (PyBool_Check(val.ptr()) || PyUnicode_Check(val.ptr())) {
            if (w.dbg) w.log({RT_STR("[resolve_parameter] Found scalar non-numeric param: "), repr_of(val)});
            return constant(val);
        }
        if (is_number(val)) {
            w.log({RT_STR("[resolve_parameter] Found scalar param: "), val});
            return constant(steal(PyNumber_Float(val.ptr())));
        }
    }

    w.log({RT_STR("[resolve_parameter] Param not found: "), name, RT_STR(", indices="), indices});
    if (zero_if_missing) return constant(py::float_(0.0));
    raise_semantic_imported(a, cat({RT_STR("Parameter or variable '"), name, RT_STR("' with indices "), indices,
                           RT_STR(" not found in environment.")}));
}

py::object gen_resolve_ast_parameter(Args &a) {
    auto [self, name, indices] = a.take<3>();
    py::object decls = declarations(self);
    for (py::handle decl : decls) {
        py::object t = get(decl, RT_STR("type"));
        if (is(t, RT_STR("parameter_inline"))) {
            if (rt::eq(item(decl, RT_STR("name")), name))
                return constant(steal(PyNumber_Float(item(decl, RT_STR("value")).ptr())));
            continue;
        }
        if (indices.is_none() || !is(t, RT_STR("parameter_inline_indexed"))) continue;
        if (!rt::eq(item(decl, RT_STR("name")), name)) continue;
        try {
            py::object v = item(decl, RT_STR("value"));
            Py_ssize_t level = 0;
            for (py::handle idx : indices) {
                py::object e = method(self, RT_STR("_eval_index"))(idx, py::dict());
                if (positional(v) && PyLong_Check(e.ptr()))
                    v = list_at(v, e, list_base(self, decl, level));  // counted from the declared start
                else
                    v = item(v, e);
                ++level;
            }
            if (is_number(v)) return constant(steal(PyNumber_Float(v.ptr())));
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
        }
    }
    raise_semantic_imported(a, cat({RT_STR("AST parameter '"), name, RT_STR("' with indices "), indices, RT_STR(" not found.")}));
}

}  // namespace sparseforge
