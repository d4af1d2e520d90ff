// Shape checks of list data against the declared range or set, and the two
// length messages.
#include "section.hpp"

namespace sparseforge::datasection {

namespace {

py::str decimal(Py_ssize_t n) { return str_of(py::int_(n)); }

// Only lists and tuples, subclasses included, count as rows; the checks below pass over a string
// or any other iterable without a message.
bool is_row(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// The value of a set for the size check: its data entry, else the value of
// its first declaration when that is a typed set or a plain set.
py::object set_value(const Section &s, py::handle data, py::handle set_name) {
    // A data entry that is None counts as no entry, so the declaration is still asked.
    py::object value = get(data, set_name);
    if (!value.is_none()) return value;
    py::object decls = s.declarations();
    for (py::handle decl : decls) {
        if (!equal(get(decl, RT_STR("name")), set_name)) continue;
        // The first declaration of the name decides. When it is of another type the answer is
        // None, even if a later one of the same name is a set.
        if (!is_one_of(get(decl, RT_STR("type")), {"typed_set", "set_declaration"})) return py::none();
        py::object declared = get(decl, RT_STR("value"));
        // A missing or empty declared value becomes an empty list, which check_shape counts as
        // size 0 and so does not check.
        return truthy(declared) ? declared : py::list();
    }
    return py::none();
}

}  // namespace

// The expected length comes as a Python object because it is computed from the bounds by Python
// arithmetic, while the item count is a C integer. The range name may also be a text made from the
// bounds, such as "1..4".
void raise_range_length(const Section &s, py::handle param, Py_ssize_t items, py::handle range_name,
                        py::handle expected) {
    s.semantic(concat({RT_STR("Parameter '"), text(param), RT_STR("' has "), decimal(items),
                       RT_STR(" items but declared range '"), text(range_name), RT_STR("' expects "), str_of(expected),
                       RT_STR(".")}));
}

// Also called for arrays over a set of tuples, so a wrong length reads the same wherever it is
// found.
void raise_set_length(const Section &s, py::handle param, Py_ssize_t items, py::handle set_name, Py_ssize_t size) {
    s.semantic(concat({RT_STR("Parameter '"), text(param), RT_STR("' has "), decimal(items),
                       RT_STR(" items but declared set '"), text(set_name), RT_STR("' has "), decimal(size),
                       RT_STR(" elements.")}));
}

// Checks one-dimensional data against its declared range or set, and two-dimensional data only for
// rows of equal length. Data or dimensions of any other form return without a message, so a return
// from here does not mean that the shape was compared.
void check_shape(const Section &s, py::handle param_data, py::handle dims, py::handle data, py::handle param_name) {
    if (!PyList_Check(dims.ptr()) || PyDict_Check(param_data.ptr())) return;
    if (!is_row(param_data)) return;  // a tuple is checked as the list of its items
    const Py_ssize_t n_dims = PyList_GET_SIZE(dims.ptr());
    if (n_dims == 1) {
        if (key_value_list(param_data)) return;  // keys and values, read as a dict
        py::object dim = item(dims, 0);
        py::object type = get(dim, RT_STR("type"));
        if (is(type, RT_STR("named_range_dimension"))) {
            py::object range_name = item(dim, RT_STR("name"));
            py::object decls = s.declarations();
            for (py::handle decl : decls) {
                // The search goes on past declarations of other types or names; the first range
                // that matches ends it, whether its length is compared or not.
                if (!is(get(decl, RT_STR("type")), RT_STR("range_declaration_inline")) ||
                    !equal(get(decl, RT_STR("name")), range_name))
                    continue;
                // A bound that names something without a value in the data has no length to
                // compare with, so the data passes here.
                if (names_missing_value(get(decl, RT_STR("start")), data) ||
                    names_missing_value(get(decl, RT_STR("end")), data))
                    return;
                // An error raised while a named range's bound is evaluated goes to the caller,
                // unlike in the branch for a range written in the dimension.
                py::object start = eval_range_bound(s, BoundForm::Checked, item(decl, RT_STR("start")), data);
                py::object end = eval_range_bound(s, BoundForm::Checked, item(decl, RT_STR("end")), data);
                // Both ends belong to the range: 1..4 expects 4 - 1 + 1 = 4 items. Python's own
                // subtraction keeps large bounds from overflowing.
                py::object expected = add(steal(PyNumber_Subtract(end.ptr(), start.ptr())), py::int_(1));
                const Py_ssize_t items = size(param_data);
                if (!rt::eq(py::int_(items), expected)) raise_range_length(s, param_name, items, range_name, expected);
                return;
            }
        } else if (is(type, RT_STR("range_index"))) {
            // A range written in the dimension (`float p[1..n]`) holds its
            // data to its length as a named range does, under its bounds'
            // values ("declared range '1..4'").
            py::object start_expr = get(dim, RT_STR("start")), end_expr = get(dim, RT_STR("end"));
            // Both bounds must be expression nodes whose names have values before either is
            // evaluated.
            if (!PyDict_Check(start_expr.ptr()) || !PyDict_Check(end_expr.ptr()) ||
                names_missing_value(start_expr, data) || names_missing_value(end_expr, data))
                return;
            // Bounds this small evaluator cannot read are left to the
            // model's readers, which read more forms.
            py::object start, end;
            try {
                start = eval_range_bound(s, BoundForm::DataDimension, start_expr, data);
                end = eval_range_bound(s, BoundForm::DataDimension, end_expr, data);
            } catch (py::error_already_set &e) {
                // Only an ordinary error means an unreadable bound; the others must reach the
                // caller.
                if (!ordinary(e)) throw;
                return;
            }
            py::object expected = add(steal(PyNumber_Subtract(end.ptr(), start.ptr())), py::int_(1));
            const Py_ssize_t items = size(param_data);
            if (!rt::eq(py::int_(items), expected))
                raise_range_length(s, param_name, items, concat({str_of(start), RT_STR(".."), str_of(end)}),
                                   expected);
        } else if (is(type, RT_STR("named_set_dimension"))) {
            py::object set_name = item(dim, RT_STR("name"));
            py::object value = set_value(s, data, set_name);
            Py_ssize_t set_size = 0;
            // A set given as a dict is counted by its elements: one entry "elements" holding three
            // items gives 3, not the 1 key of the dict.
            if (PyDict_Check(value.ptr()) && contains(value, RT_STR("elements")))
                set_size = size(item(value, RT_STR("elements")));
            else if (!value.is_none() && truthy(value))
                set_size = size(value);
            // Size 0 stands for a set that was not found as well as for an empty one, so neither
            // holds the data to a length.
            if (set_size == 0) return;
            const Py_ssize_t items = size(param_data);
            if (items != set_size) raise_set_length(s, param_name, items, set_name, set_size);
        }
        return;
    }
    if (n_dims == 2) {
        // The tuple owns the rows while they are measured, so the borrowed items read from it stay
        // valid.
        py::object rows = steal(PySequence_Tuple(param_data.ptr()));
        const Py_ssize_t n = PyTuple_GET_SIZE(rows.ptr());
        // Every item must be a row before any length is compared: [[1, 2], 3] returns here without
        // the rectangular message.
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!is_row(PyTuple_GET_ITEM(rows.ptr(), i))) return;
        const Py_ssize_t width = n ? size(PyTuple_GET_ITEM(rows.ptr(), 0)) : 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Rows are held to the first row's length, not to the declared dimensions: [[1, 2],
            // [3]] fails because 1 is not 2.
            if (size(PyTuple_GET_ITEM(rows.ptr(), i)) != width)
                s.semantic(concat({RT_STR("Parameter '"), text(param_name),
                                   RT_STR("' 2-D data must be rectangular (all rows same length).")}));
        }
    }
}

}  // namespace sparseforge::datasection
