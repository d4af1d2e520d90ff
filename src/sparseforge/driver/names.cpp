// Column names of variable references, index forms and name formatting.
#include "../column_names.hpp"

namespace sparseforge {

using namespace pyops;
namespace cn = column_names;

namespace {

// A node that is not a dict answers false before the lookup, so bare strings and numbers can be
// passed in.
bool type_is(py::handle node, const char *kind) {
    return PyDict_Check(node.ptr()) && is_one_of(get(node, RT_STR("type")), {kind});
}

// Rebuilds lists and tuples as tuples at every depth, since a list cannot be a dict key: [1, [2,
// 3]] becomes (1, (2, 3)). Any other value comes back as it is and ends the recursion.
py::object normalize(py::handle idx) {
    if (!(PyList_Check(idx.ptr()) || PyTuple_Check(idx.ptr()))) return obj(idx);
    rt::RecursionGuard guard(" while normalizing an index");
    // The tuple made here keeps the size and the items fixed while the recursion runs, even when
    // the input is a list.
    py::object items = steal(PySequence_Tuple(idx.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    py::tuple out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = normalize(PyTuple_GET_ITEM(items.ptr(), i));
        // PyTuple_SET_ITEM takes over the reference, hence the release; a further decref would
        // free an item the tuple still holds.
        PyTuple_SET_ITEM(out.ptr(), i, v.release().ptr());
    }
    return out;
}

// The second item of `self._eval_expr(node, env)`.
py::object eval_value(py::handle self, py::handle node, py::handle env) {
    py::object r = method(self, RT_STR("_eval_expr"))(node, env);
    return item(r, 1);
}

// One index value as a column-name part of _format_varname.
py::str varname_part(py::handle v) {
    PyObject *o = v.ptr();
    // A bool is an int to Python, so it is caught here too and is written as True or False.
    if (PyLong_Check(o)) return str_of(v);
    if (PyFloat_Check(o)) {
        // A whole float is written like the int, so 3.0 and 3 give the same part "3", while 2.5
        // stays "2.5". Infinity and NaN are not whole, so they never reach the conversion to int,
        // which would raise.
        py::object is_int = rt::attr(v, RT_STR("is_integer"))();
        if (truthy(is_int)) return str_of(steal(PyNumber_Long(o)));
        return str_of(v);
    }
    py::object s = str_of(v);
    // Each replacement covers all occurrences (-1): "New York" becomes New_York and "O'Hara"
    // becomes OHara.
    s = steal(PyUnicode_Replace(s.ptr(), RT_STR(" ").ptr(), RT_STR("_").ptr(), -1));
    s = steal(PyUnicode_Replace(s.ptr(), RT_STR("'").ptr(), RT_STR("").ptr(), -1));
    s = steal(PyUnicode_Replace(s.ptr(), RT_STR("\"").ptr(), RT_STR("").ptr(), -1));
    return py::reinterpret_steal<py::str>(s.release());
}

}  // namespace

py::object gen_normalize_index(Args &a) { return normalize(a.take<1>()[0]); }

// Evaluates the dimensions, then tries several spellings of the column name in a fixed order and
// returns the first one already known. The order matters where more than one spelling is known.
py::object gen_multi_indexed_var_name(Args &a) {
    auto [self, expr_arg, env, eval_index_expr] = a.take<4>();
    py::object expr = obj(expr_arg);
    if (!is(expr[RT_STR("type")], RT_STR("indexed_name"))) return expr[RT_STR("name")];
    py::object base = expr[RT_STR("name")];

    py::list values;
    bool have_eval = truthy(eval_index_expr);
    for (py::handle dim : get(expr, RT_STR("dimensions"), py::list())) {
        py::object v;
        if (is(get(dim, RT_STR("type")), RT_STR("number_literal_index"))) {
            v = obj(dim)[RT_STR("value")];
        } else if (have_eval) {
            py::object first;
            unpack2(obj(eval_index_expr)(dim, env), first, v);
        } else {
            v = get(env, get(dim, RT_STR("name")));
        }
        // A pair that starts with a dict is taken for an evaluation result, of which only the
        // value is wanted: ({}, 3) gives 3. A plain index tuple such as (1, 2) stays whole.
        if (PyTuple_Check(v.ptr()) && PyTuple_GET_SIZE(v.ptr()) == 2 && PyDict_Check(PyTuple_GET_ITEM(v.ptr(), 0)))
            v = obj(PyTuple_GET_ITEM(v.ptr(), 1));
        values.append(v);
    }

    py::object var_indices = rt::attr(self, RT_STR("var_indices"));
    py::object data = rt::attr(self, RT_STR("data_dict"));
    auto accepted = [&](py::handle name) { return contains(var_indices, name) || contains(data, name); };

    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    py::str base_text = text(base);
    // For the single value (1, 2) the tuple itself is tried between the brackets first; the next
    // attempt wraps it once more, as ((1, 2),).
    if (n == 1 && PyTuple_Check(PyList_GET_ITEM(values.ptr(), 0))) {
        py::str c = cn::bracket(base_text, PyList_GET_ITEM(values.ptr(), 0));
        if (accepted(c)) return c;
    }
    py::object tuple_key = steal(PyList_AsTuple(values.ptr()));
    {
        py::str c = cn::bracket(base_text, tuple_key);
        if (accepted(c)) return c;
    }
    py::list texts = str_texts(values);
    if (n >= 1) {
        py::str c = cn::underscore(base_text, texts);
        if (accepted(c)) return c;
    }
    // The base may already carry an index of its own. The steps run in order, so "x[(1, 2)]"
    // becomes "x_1_2" before the new indices are appended.
    if (contains(base, RT_STR("[")) && contains(base, RT_STR("]"))) {
        py::object clean = base;
        const char *const steps[][2] = {{"[", "_"}, {"]", ""}, {"(", ""}, {")", ""}, {",", "_"}, {" ", ""}};
        for (const auto &s : steps) clean = rt::attr(clean, RT_STR("replace"))(py::str(s[0]), py::str(s[1]));
        py::str c = cn::underscore(text(clean), texts);
        if (accepted(c)) return c;
    }
    // No spelling is known, so the bare base is returned; a caller cannot take the result for an
    // existing column.
    return base;
}

// True only for exactly one dimension that names a declared set of tuples; a missing declaration,
// of the variable or of the set, answers false.
py::object gen_is_tuple_indexed(Args &a) {
    auto [self, decl] = a.take<2>();
    if (decl.is_none()) return py::bool_(false);
    py::object dims = get(decl, RT_STR("dimensions"), py::list());
    if (size(dims) != 1) return py::bool_(false);
    py::object first = item(dims, 0);
    if (!is(get(first, RT_STR("type")), RT_STR("named_set_dimension"))) return py::bool_(false);
    py::object set_decl = method(self, RT_STR("_find_decl"))(get(first, RT_STR("name")));
    if (set_decl.is_none()) return py::bool_(false);
    return py::bool_(declares_tuples(declarations(self), set_decl));
}

py::object gen_is_number_literal_index(Args &a) { return py::bool_(type_is(a.take<2>()[1], "number_literal_index")); }

py::object gen_is_field_access_index(Args &a) { return py::bool_(type_is(a.take<2>()[1], "field_access_index")); }

py::object gen_extract_field_access_index(Args &a) {
    auto [self, dim_arg, env] = a.take<3>();
    py::object dim = obj(dim_arg);
    py::object base_expr = dim[RT_STR("base")];
    py::object field = dim[RT_STR("field")];

    py::object base;
    if (is(get(base_expr, RT_STR("type")), RT_STR("name"))) {
        py::object ident = base_expr[RT_STR("value")];
        // A name without a binding stands for itself; as plain text it is neither a sequence nor a
        // dict, so the result is then None.
        base = get(env, ident, ident);
    } else {
        base = eval_value(self, base_expr, env);
    }

    if (PyList_Check(base.ptr()) || PyTuple_Check(base.ptr())) {
        if (rt::hasattr(self, RT_STR("tuple_types"))) {
            py::object types = rt::attr(self, RT_STR("tuple_types"));
            py::object sem_type = get(base_expr, RT_STR("sem_type"));
            if (contains(types, sem_type)) {
                Py_ssize_t pos = 0;
                // A tuple value holds no field names, so the field's place in the type's record
                // list gives the position: with fields a, b, asking for b reads item 1.
                for (py::handle rec : types[sem_type]) {
                    if (rt::eq(obj(rec)[RT_STR("name")], field)) return item(base, pos);
                    ++pos;
                }
            }
        }
        // Reached when the type or the field is not found: the first item is the answer, and the
        // size test keeps an empty base from being indexed.
        if (size(base) == 0) return py::none();
        return item(base, 0);
    }
    if (PyDict_Check(base.ptr())) return get(base, field);
    return py::none();
}

py::object gen_extract_tuple_index(Args &a) {
    auto [self, dim, env] = a.take<3>();
    if (!contains(dim, RT_STR("elements"))) return eval_value(self, dim, env);
    py::list out;
    for (py::handle el : obj(dim)[RT_STR("elements")]) {
        // A bare string is kept as a literal, whereas a named element is looked up: with i bound
        // to 3, the elements "a" and {"name": "i"} give ("a", 3).
        if (PyUnicode_Check(el.ptr())) {
            out.append(el);
        } else if (PyDict_Check(el.ptr()) && contains(el, RT_STR("name"))) {
            py::object name = obj(el)[RT_STR("name")];
            out.append(get(env, name, name));
        } else {
            out.append(eval_value(self, el, env));
        }
    }
    return steal(PyList_AsTuple(out.ptr()));
}

py::object gen_extract_normal_index(Args &a) {
    auto [self, dim, env] = a.take<3>();
    py::object v = eval_value(self, dim, env);
    if (PyUnicode_Check(v.ptr())) {
        // A text result is looked up once more, as a key. The environment is asked before the
        // data, so a loop binding hides a data entry of the same name.
        if (contains(env, v)) return obj(env)[v];
        py::object data = rt::attr(self, RT_STR("data_dict"));
        if (contains(data, v)) return data[v];
    }
    return v;
}

py::object gen_normalize_index_for_varname(Args &a) { return obj(a.take<2>()[1]); }

py::object gen_format_varname(Args &a) {
    auto [self, base, indices, is_tuple_indexed] = a.take<4>();
    (void)self;
    // Only the first index is read in this form, so `indices` must not be empty.
    if (truthy(is_tuple_indexed))
        return cn::bracket(text(base), item(indices, 0));
    py::list parts;
    for (py::handle idx : indices) {
        // A tuple among the indices is flattened by one level: base x with 1 and (2, "a b") gives
        // x_1_2_a_b.
        if (PyTuple_Check(idx.ptr())) {
            py::list items;
            for (py::handle v : idx) items.append(varname_part(v));
            parts.append(join(RT_STR("_"), items));
        } else {
            parts.append(varname_part(idx));
        }
    }
    // The underscore is added before the parts are known, so an empty `indices` leaves it
    // trailing, as in "x_".
    py::object head = add(base, RT_STR("_"));
    return add(head, join(RT_STR("_"), parts));
}

}  // namespace sparseforge
