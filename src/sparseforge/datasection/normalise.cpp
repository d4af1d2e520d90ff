// Validation and normalisation of the data dictionary, before any line of
// the data section is written: arrays under the keys of 1-D dictionary data
// are refused, flat key/value lists become dictionaries, list data is
// checked against its declared range or set, and 2-D data becomes nested
// dictionaries {outer key: {inner key: float}}.
//
// 2-D data whose shape contradicts its declaration is refused with a
// SemanticError naming the parameter and the expected shape, rather than
// being dropped row by row or left in a form no lookup reads.
#include "section.hpp"

#include <string>
#include <vector>

namespace sparseforge::datasection {

namespace {

py::object dims_of(py::handle decl) { return get(decl, RT_STR("dimensions")); }

// Exactly two dimensions of the given types (a list of dims is not required:
// any sized, indexable value is read the same way).
bool two_dims(py::handle dims, const char *first, const char *second) {
    if (!truthy(dims) || size(dims) != 2) return false;
    return is(get(item(dims, 0), RT_STR("type")), py::str(first)) &&
           is(get(item(dims, 1), RT_STR("type")), py::str(second));
}

bool is_row(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }
bool is_row_or_dict(py::handle v) { return is_row(v) || PyDict_Check(v.ptr()); }

py::object to_float(py::handle v) { return steal(PyNumber_Float(v.ptr())); }

// {i: float(row[i - start]) for i in start..end}.
py::dict range_row(py::handle row, py::handle start, py::handle end) {
    py::dict out;
    py::object i = obj(start);
    py::object one = py::int_(1);
    while (compare(i, end, Py_LE)) {
        py::object at = steal(PyNumber_Subtract(i.ptr(), start.ptr()));
        set_item(out, i, to_float(item(row, at)));
        i = add(i, one);
    }
    return out;
}

// Whether every value of the dict is a list, a tuple or a dict.
bool rows_dict(py::handle data) {
    if (!PyDict_Check(data.ptr())) return false;
    py::object values = steal(PySequence_List(rt::attr(data, RT_STR("values"))().ptr()));
    for (py::handle v : values)
        if (!is_row_or_dict(v)) return false;
    return true;
}

// Whether list (or tuple) data has `rows` rows, each a list or a tuple of
// `width` items.
bool matrix_of(py::handle data, Py_ssize_t rows, Py_ssize_t width) {
    if (!is_row(data)) return false;
    py::object items = steal(PySequence_Tuple(data.ptr()));
    if (PyTuple_GET_SIZE(items.ptr()) != rows) return false;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        py::handle row = PyTuple_GET_ITEM(items.ptr(), i);
        if (!is_row(row) || size(row) != width) return false;
    }
    return true;
}

// "'Weeks' 1..4", or "1..4" for a range dimension without a name.
py::str range_label(py::handle dim, py::handle start, py::handle end) {
    py::object name = get(dim, RT_STR("name"));
    py::str bounds = concat({str_of(start), RT_STR(".."), str_of(end)});
    if (name.is_none()) return bounds;
    return concat({RT_STR("'"), text(name), RT_STR("' "), bounds});
}

py::str count_text(Py_ssize_t n) { return str_of(py::int_(n)); }

// "Parameter 'p' data does not match its declared shape: <detail>."
py::str shape_message(py::handle param, std::initializer_list<py::handle> detail) {
    py::list parts;
    for (py::handle p : {py::handle(RT_STR("Parameter '")), py::handle(text(param)),
                         py::handle(RT_STR("' data does not match its declared shape: "))})
        parts.append(p);
    for (py::handle p : detail) parts.append(p);
    parts.append(RT_STR("."));
    return join(RT_STR(""), parts);
}

// "... row <key> has <given> values, expected <expected> (<why>)."
py::str row_length_message(py::handle param, py::handle key, Py_ssize_t given, Py_ssize_t expected,
                           py::handle why) {
    return shape_message(param, {RT_STR("row "), repr_of(key), RT_STR(" has "), count_text(given),
                                 RT_STR(" values, expected "), count_text(expected), RT_STR(" ("), why, RT_STR(")")});
}

// "one per element of 'S'"
py::str one_per_element(py::handle set_name) {
    return concat({RT_STR("one per element of '"), text(set_name), RT_STR("'")});
}

// A list-form mismatch found by one step, raised after the last step when
// no later step has converted the data.
struct Mismatch {
    py::object name;
    py::object data;  // the entry as it was when the mismatch was found
    py::str message;
};

class Normaliser {
  public:
    explicit Normaliser(const Section &s) : s_(s) {}

    void run() {
        reject_arrays_in_1d_dicts();
        convert_flat_lists_and_check_shapes();
        set_by_range();
        set_by_set();
        range_by_set();
        tuple_set_by_range();
        for (const Mismatch &m : mismatches_) {
            py::object now = get(s_.data, m.name);
            if (now.ptr() == m.data.ptr()) s_.semantic(m.message);
        }
    }

  private:
    void note_mismatch(py::handle name, py::handle data, py::str message) {
        if (key_value_list(data)) return;
        mismatches_.push_back({obj(name), obj(data), std::move(message)});
    }

    // Step 1: a 1-D parameter whose dictionary data holds an array.
    void reject_arrays_in_1d_dicts() {
        py::object decl_map = method(s_.self, RT_STR("_get_param_decl_map"))();
        py::object entries = steal(PySequence_List(rt::attr(decl_map, RT_STR("items"))().ptr()));
        for (py::handle entry : entries) {
            py::object name = item(entry, 0), decl = item(entry, 1);
            py::object dims = dims_of(decl);
            if (!truthy(dims) || size(dims) != 1) continue;
            py::object dim = item(dims, 0);
            if (!is_one_of(get(dim, RT_STR("type")), {"named_set_dimension", "named_range_dimension"})) continue;
            py::object data = get(s_.data, name);
            if (!PyDict_Check(data.ptr())) continue;
            py::object items = steal(PyDict_Items(data.ptr()));
            for (py::handle kv : items) {
                if (!is_row_or_dict(PyTuple_GET_ITEM(kv.ptr(), 1))) continue;
                s_.semantic(concat({RT_STR("Parameter '"), text(name), RT_STR("' declared as 1-D over '"),
                                    text(get(dim, RT_STR("name"), RT_STR(""))),
                                    RT_STR("' expects scalar values per key, but data provides an array for key "),
                                    repr_of(PyTuple_GET_ITEM(kv.ptr(), 0)),
                                    RT_STR(". Use scalar values (e.g., 2.0), not [2.0].")}));
            }
        }
    }

    // A key given twice in keys and values (alternating or pairs) is
    // refused: no value of the two is surely the one meant.
    // `pairs`: the data are number pairs read as keys and values.
    void refuse_repeated_keys(py::handle name, py::handle data, bool pairs) {
        // (A number first is neither form: a list of values is not copied.)
        if (!pairs && (size(data) == 0 || is_number(item(data, 0)) || !key_value_list(data))) return;
        py::object items = steal(PySequence_Tuple(data.ptr()));
        const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        // Alternating keys and numbers, else pairs (as the readers try them).
        bool alternating = !pairs && n % 2 == 0;
        for (Py_ssize_t i = 0; alternating && i < n; i += 2) alternating = is_number(PyTuple_GET_ITEM(items.ptr(), i + 1));
        py::dict keys;
        py::object repeated;
        try {
            Py_ssize_t seen = 0;
            for (Py_ssize_t i = 0; i < n && !repeated; i += alternating ? 2 : 1) {
                py::object key = tuple_key(alternating ? obj(PyTuple_GET_ITEM(items.ptr(), i))
                                                       : item(PyTuple_GET_ITEM(items.ptr(), i), 0));
                if (PyDict_SetDefault(keys.ptr(), key.ptr(), Py_None) == nullptr) throw py::error_already_set();
                if (PyDict_GET_SIZE(keys.ptr()) == seen++) repeated = key;
            }
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            return;  // keys no dict can hold: the readers answer for them
        }
        if (repeated)
            s_.semantic(concat({RT_STR("Parameter '"), text(name), RT_STR("' gives the key "), repr_of(repeated),
                                RT_STR(" more than once; give each key one value.")}));
    }

    // Pairs [number, number] (lists, as JSON writes them), the keys the
    // numbers of a range or the elements of a set of numbers.  Only lists
    // count: a list of tuples over a range is a list of tuple values.
    // Only type tests and sizes are read (no code runs), each test stops at
    // the first item that fails.
    static bool number_pairs(py::handle data) {
        if (!PyList_Check(data.ptr()) || PyList_GET_SIZE(data.ptr()) == 0) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
            PyObject *pair = PyList_GET_ITEM(data.ptr(), i);
            if (!PyList_Check(pair) || PyList_GET_SIZE(pair) != 2) return false;
            PyObject *key = PyList_GET_ITEM(pair, 0), *value = PyList_GET_ITEM(pair, 1);
            if (PyBool_Check(key) || !is_number(key) || !is_number(value)) return false;
        }
        return true;
    }

    // Whether the one dimension of a parameter is a range or a set whose
    // elements are no tuples: number keys may then be its elements.
    bool numbered_dimension(py::handle dims) {
        if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) != 1) return false;
        py::object dim = item(dims, 0);
        py::object type = get(dim, RT_STR("type"));
        if (is_one_of(type, {"range_index", "named_range_dimension"})) return true;
        if (!is(type, RT_STR("named_set_dimension"))) return false;
        py::object set_decl = method(s_.self, RT_STR("_find_decl"))(get(dim, RT_STR("name")));
        return !truthy(set_decl) || !declares_tuples(s_.declarations(), set_decl);
    }

    // Step 2: flat key/value lists become dictionaries; other list data is
    // checked against its dimensions.
    void convert_flat_lists_and_check_shapes() {
        py::object decls = s_.declarations();
        for (py::handle decl : decls) {
            if (!is_parameter_kind(get(decl, RT_STR("type")))) continue;
            py::object dims = dims_of(decl);
            if (!truthy(dims)) continue;
            py::object name = item(decl, RT_STR("name"));
            py::object data = get(s_.data, name);
            if (is_row(data)) {
                const bool pairs = number_pairs(data) && numbered_dimension(dims);
                refuse_repeated_keys(name, data, pairs);
                if (pairs) {
                    py::dict keyed;
                    py::object items = steal(PySequence_Tuple(data.ptr()));
                    for (py::handle pair : items) set_item(keyed, item(pair, 0), item(pair, 1));
                    s_.store(name, keyed);
                    continue;
                }
            }
            py::object converted = method(s_.self, RT_STR("_convert_flat_kv_to_dict"))(data);
            if (PyDict_Check(converted.ptr())) {
                s_.store(name, converted);
            } else if (is_row(data)) {
                check_shape(s_, data, dims, s_.data, name);
            }
        }
    }

    // The bounds of a set-by-range parameter's range dimension: its own
    // start and end when it carries both, else those of the range it names
    // (its inline declaration or its RangeData), as the indexed
    // declarations take them.  Any failure skips the declaration (null
    // objects).
    std::pair<py::object, py::object> dimension_bounds(py::handle rng) {
        try {
            py::object start = get(rng, RT_STR("start")), end = get(rng, RT_STR("end"));
            if (start.is_none() || end.is_none()) return range_bounds(s_, rng);
            py::object lo = eval_range_bound(s_, BoundForm::DataDimension, start, s_.data);
            return {lo, eval_range_bound(s_, BoundForm::DataDimension, end, s_.data)};
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            return {};
        }
    }

    // Data given as an object of rows (`rows_dict`), keyed by the first
    // index: a row that is an object of cells is kept as one (its keys made
    // by `cell_key`, its values floats), a list row of `width` values is made
    // by `list_row`, and a list row of another length is refused, `what()`
    // saying what its values are for.  Stored when any row was read.
    template <typename What, typename CellKey, typename ListRow>
    void rows_object(py::handle name, py::handle data, Py_ssize_t width, What what, CellKey cell_key,
                     ListRow list_row) {
        py::dict nested;
        py::object items = steal(PyDict_Items(data.ptr()));
        for (py::handle kv : items) {
            py::handle key = PyTuple_GET_ITEM(kv.ptr(), 0), row = PyTuple_GET_ITEM(kv.ptr(), 1);
            if (PyDict_Check(row.ptr())) {
                py::dict inner;
                py::object cells = steal(PyDict_Items(row.ptr()));
                for (py::handle cell : cells)
                    set_item(inner, cell_key(PyTuple_GET_ITEM(cell.ptr(), 0)), to_float(PyTuple_GET_ITEM(cell.ptr(), 1)));
                set_item(nested, tuple_key(key), inner);
                continue;
            }
            if (size(row) != width) s_.semantic(row_length_message(name, key, size(row), width, what()));
            set_item(nested, tuple_key(key), list_row(row));
        }
        if (PyDict_GET_SIZE(nested.ptr()) > 0) s_.store(name, nested);
    }

    // Step 3: parameters over a set and a range.
    void set_by_range() {
        py::object decls = s_.declarations();
        for (py::handle decl : decls) {
            if (!is_parameter_kind(get(decl, RT_STR("type")))) continue;
            py::object dims = dims_of(decl);
            if (!two_dims(dims, "named_set_dimension", "named_range_dimension")) continue;
            py::object name = item(decl, RT_STR("name"));
            py::object data = get(s_.data, name);
            if (data.is_none()) continue;
            py::object set_name = item(item(dims, 0), RT_STR("name"));
            py::object rng = item(dims, 1);
            auto [start, end] = dimension_bounds(rng);
            if (!start) continue;
            py::object expected = add(steal(PyNumber_Subtract(end.ptr(), start.ptr())), py::int_(1));
            const Py_ssize_t width = PyLong_AsSsize_t(expected.ptr());
            if (width == -1 && PyErr_Occurred()) throw py::error_already_set();
            py::object set_elems = set_elements(s_, set_name);
            auto rows_text = [&](Py_ssize_t n) {
                return concat({RT_STR("expected "), count_text(n), RT_STR(" rows (one per element of '"),
                               text(set_name), RT_STR("') of "), count_text(width), RT_STR(" values (for "),
                               range_label(rng, start, end), RT_STR(")")});
            };

            if (rows_dict(data)) {
                rows_object(
                    name, data, width, [&] { return concat({RT_STR("for "), range_label(rng, start, end)}); },
                    [](py::handle k) { return to_int(k); }, [&](py::handle row) { return range_row(row, start, end); });
                continue;
            }
            if (!is_row(data) || set_elems.is_none()) continue;
            const Py_ssize_t n_elems = size(set_elems);
            if (!matrix_of(data, n_elems, width)) {
                note_mismatch(name, data, shape_message(name, {rows_text(n_elems)}));
                continue;
            }
            py::dict nested;
            py::object elems = steal(PySequence_Tuple(set_elems.ptr()));
            for (Py_ssize_t p = 0; p < n_elems; ++p)
                set_item(nested, tuple_key(PyTuple_GET_ITEM(elems.ptr(), p)),
                         range_row(item(data, p), start, end));
            s_.store(name, nested);
        }
    }

    // Step 4: parameters over two sets.
    void set_by_set() {
        py::object decls = s_.declarations();
        for (py::handle decl : decls) {
            if (!is_parameter_kind(get(decl, RT_STR("type")))) continue;
            py::object dims = dims_of(decl);
            if (!two_dims(dims, "named_set_dimension", "named_set_dimension")) continue;
            py::object name = item(decl, RT_STR("name"));
            py::object data = get(s_.data, name);
            if (data.is_none()) continue;
            py::object name1 = item(item(dims, 0), RT_STR("name"));
            py::object keys1 = set_elements(s_, name1);
            py::object name2 = item(item(dims, 1), RT_STR("name"));
            py::object keys2 = set_elements(s_, name2);
            if (!truthy(keys1) || !truthy(keys2)) continue;
            py::object k1 = steal(PySequence_Tuple(keys1.ptr()));
            py::object k2 = steal(PySequence_Tuple(keys2.ptr()));
            const Py_ssize_t n1 = PyTuple_GET_SIZE(k1.ptr()), n2 = PyTuple_GET_SIZE(k2.ptr());
            std::vector<py::object> inner_keys;
            for (Py_ssize_t j = 0; j < n2; ++j) inner_keys.push_back(tuple_key(PyTuple_GET_ITEM(k2.ptr(), j)));
            auto set_row = [&](py::handle row) {
                py::dict inner;
                for (Py_ssize_t j = 0; j < n2; ++j) set_item(inner, inner_keys[static_cast<size_t>(j)], to_float(item(row, j)));
                return inner;
            };

            if (matrix_of(data, n1, n2)) {
                py::dict nested;
                for (Py_ssize_t i = 0; i < n1; ++i)
                    set_item(nested, tuple_key(PyTuple_GET_ITEM(k1.ptr(), i)), set_row(item(data, i)));
                s_.store(name, nested);
                continue;
            }
            if (rows_dict(data)) {
                rows_object(
                    name, data, n2, [&] { return one_per_element(name2); }, [](py::handle k) { return tuple_key(k); },
                    set_row);
                continue;
            }
            if (is_row(data))
                note_mismatch(name, data,
                              shape_message(name, {RT_STR("expected "), count_text(n1),
                                                   RT_STR(" rows (one per element of '"), text(name1),
                                                   RT_STR("') of "), count_text(n2),
                                                   RT_STR(" values (one per element of '"), text(name2),
                                                   RT_STR("')")}));
        }
    }

    // Step 4b: parameters over a range and a set given as an object of rows
    // keyed by the range's numbers: a row listed in the set's order becomes
    // the dictionary keyed by the set's elements, and a key written as text
    // (as JSON writes it) the number it spells.  Rows given as objects stay
    // as they are; list data is read by position already.
    void range_by_set() {
        py::object decls = s_.declarations();
        for (py::handle decl : decls) {
            if (!is_parameter_kind(get(decl, RT_STR("type")))) continue;
            py::object dims = dims_of(decl);
            if (!two_dims(dims, "named_range_dimension", "named_set_dimension") &&
                !two_dims(dims, "range_index", "named_set_dimension"))
                continue;
            py::object name = item(decl, RT_STR("name"));
            py::object data = get(s_.data, name);
            if (!rows_dict(data)) continue;
            py::object set_name = item(item(dims, 1), RT_STR("name"));
            py::object set_elems = set_elements(s_, set_name);
            if (set_elems.is_none()) continue;
            py::object elems = steal(PySequence_Tuple(set_elems.ptr()));
            const Py_ssize_t width = PyTuple_GET_SIZE(elems.ptr());
            py::dict nested;
            py::object items = steal(PyDict_Items(data.ptr()));
            for (py::handle kv : items) {
                py::handle key = PyTuple_GET_ITEM(kv.ptr(), 0), row = PyTuple_GET_ITEM(kv.ptr(), 1);
                py::object number = obj(key);
                if (PyUnicode_Check(key.ptr()) && !surely_not_int_text(key)) {
                    try {
                        number = to_int(key);
                    } catch (py::error_already_set &e) {
                        if (!ordinary(e)) throw;
                    }
                }
                if (PyDict_Check(row.ptr())) {
                    set_item(nested, number, row);
                    continue;
                }
                if (size(row) != width)
                    s_.semantic(row_length_message(name, key, size(row), width, one_per_element(set_name)));
                py::dict inner;
                // An element listed twice keeps its first value, as a
                // reading by position finds it.
                for (Py_ssize_t j = 0; j < width; ++j) {
                    py::object value = to_float(item(row, j));
                    if (!PyDict_SetDefault(inner.ptr(), PyTuple_GET_ITEM(elems.ptr(), j), value.ptr()))
                        throw py::error_already_set();
                }
                set_item(nested, number, inner);
            }
            s_.store(name, nested);
        }
    }

    // Step 5: parameters over a set (its elements made tuples) and a range.
    void tuple_set_by_range() {
        py::object decls = s_.declarations();
        for (py::handle decl : decls) {
            if (!is_parameter_kind(get(decl, RT_STR("type")))) continue;
            py::object name = item(decl, RT_STR("name"));
            py::object rows = get(s_.data, name);
            if (!is_row(rows)) continue;
            py::object dims = dims_of(decl);
            if (!two_dims(dims, "named_set_dimension", "named_range_dimension")) continue;
            py::object set_name = item(item(dims, 0), RT_STR("name"));
            auto find = method(s_.self, RT_STR("_find_decl"));
            py::object set_decl = find(set_name, RT_STR("set_of_tuples"));
            if (!truthy(set_decl)) set_decl = find(set_name, RT_STR("set_of_tuples_external"));
            py::object set_vals = py::none();
            if (contains(s_.data, set_name)) {
                set_vals = item(s_.data, set_name);
                if (PyDict_Check(set_vals.ptr()) && contains(set_vals, RT_STR("elements")))
                    set_vals = item(set_vals, RT_STR("elements"));
            } else if (truthy(set_decl) && truthy(get(set_decl, RT_STR("value")))) {
                py::list vals;
                for (py::handle entry : get(set_decl, RT_STR("value"))) vals.append(item(entry, RT_STR("elements")));
                set_vals = vals;
            }
            if (set_vals.is_none()) continue;
            py::list tuples;
            for (py::handle e : set_vals)
                tuples.append(is_row(e) ? steal(PySequence_Tuple(e.ptr())) : py::object(py::make_tuple(e)));
            py::object rng = item(dims, 1);
            auto [start, end] = range_bounds(s_, rng);
            py::object expected = add(steal(PyNumber_Subtract(end.ptr(), start.ptr())), py::int_(1));
            const Py_ssize_t width = PyLong_AsSsize_t(expected.ptr());
            if (width == -1 && PyErr_Occurred()) throw py::error_already_set();
            const Py_ssize_t n = static_cast<Py_ssize_t>(tuples.size());
            if (!matrix_of(rows, n, width)) {
                note_mismatch(name, rows,
                              shape_message(name, {RT_STR("expected "), count_text(n),
                                                   RT_STR(" rows (one per element of '"), text(set_name),
                                                   RT_STR("') of "), count_text(width), RT_STR(" values (for "),
                                                   range_label(rng, start, end), RT_STR(")")}));
                continue;
            }
            py::dict structured;
            for (Py_ssize_t p = 0; p < n; ++p) set_item(structured, tuples[static_cast<size_t>(p)], range_row(item(rows, p), start, end));
            s_.store(name, structured);
        }
    }

    const Section &s_;
    std::vector<Mismatch> mismatches_;
};

}  // namespace

void normalise(const Section &s) { Normaliser(s).run(); }

}  // namespace sparseforge::datasection
