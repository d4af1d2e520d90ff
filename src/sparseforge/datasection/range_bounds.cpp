// Range bounds of the data section: small integer evaluators of bound
// expressions (a number, a data name, + - * and / as floor division) and
// the lookup of a range dimension's (start, end).
#include "section.hpp"

namespace sparseforge::datasection {

namespace {

// PyErr_SetObject must run before the throw, because error_already_set picks up whatever Python
// error is pending at that moment.
[[noreturn]] void generic(py::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

}  // namespace

// Walks the expression tree recursively, with operands evaluated by the same form as their parent.
// Names are looked up in the data argument, not in s.data; s serves only the operator error of the
// Checked form.
py::object eval_range_bound(const Section &s, BoundForm form, py::handle expr, py::handle data) {
    rt::RecursionGuard guard(" while evaluating a range bound of the data");
    py::object type;
    // Only this form tests that the expression is a dict before reading its type, so a bare number
    // or None gets the generic message here.
    if (form == BoundForm::DataDimension) {
        if (!PyDict_Check(expr.ptr())) generic(RT_STR("Unsupported range bound expr"));
        type = get(expr, RT_STR("type"));
    } else {
        type = item(expr, RT_STR("type"));
    }
    if (is(type, RT_STR("number"))) return to_int(item(expr, RT_STR("value")));
    if (is(type, RT_STR("name"))) return to_int(item(data, item(expr, RT_STR("value"))));
    if (is(type, RT_STR("binop"))) {
        py::object op = item(expr, RT_STR("op"));
        // Both operands are evaluated before the operator is looked at, so an error inside an
        // operand surfaces ahead of an unsupported operator.
        py::object left = eval_range_bound(s, form, item(expr, RT_STR("left")), data);
        py::object right = eval_range_bound(s, form, item(expr, RT_STR("right")), data);
        if (is(op, RT_STR("+"))) return add(left, right);
        if (is(op, RT_STR("-"))) return steal(PyNumber_Subtract(left.ptr(), right.ptr()));
        if (is(op, RT_STR("*"))) return steal(PyNumber_Multiply(left.ptr(), right.ptr()));
        // Floor division rounds towards minus infinity: 7 / 2 gives 3 and -7 / 2 gives -4.
        if (is(op, RT_STR("/"))) return steal(PyNumber_FloorDivide(left.ptr(), right.ptr()));
        switch (form) {
            case BoundForm::DataDimension: generic(RT_STR("Unsupported range bound expr"));
            // "%", "^" and comparisons are not a floor division.
            case BoundForm::Checked:
                raise(method(s.self, RT_STR("_unsupported_operator_error"))(RT_STR("range bound"), op));
            case BoundForm::LengthCheck:
                generic(concat({RT_STR("Unsupported binop in range bound expr: "), text(op)}));
        }
    }
    if (form == BoundForm::LengthCheck) generic(concat({RT_STR("Unsupported range bound expr: "), repr_of(expr)}));
    generic(RT_STR("Unsupported range bound expr"));
}

// Follows the same tree as eval_range_bound but computes nothing and ignores the operator. For n +
// 1 with no n in data, the left operand already answers true and the right one is not visited.
// Numbers, non-dicts and other types answer false.
bool names_missing_value(py::handle expr, py::handle data) {
    rt::RecursionGuard guard(" while evaluating a range bound of the data");
    if (!PyDict_Check(expr.ptr())) return false;
    py::object type = get(expr, RT_STR("type"));
    if (is(type, RT_STR("name"))) {
        py::object value = get(expr, RT_STR("value"));
        // A name node without a value is not reported as missing.
        return !value.is_none() && !contains(data, value);
    }
    if (is(type, RT_STR("binop")))
        return names_missing_value(get(expr, RT_STR("left")), data) ||
               names_missing_value(get(expr, RT_STR("right")), data);
    return false;
}

// Tries three sources in order, the first usable one winning: the dimension's own expressions, the
// inline declaration, then the range_data entry.
std::pair<py::object, py::object> range_bounds(const Section &s, py::handle rng_dim) {
    py::object start = get(rng_dim, RT_STR("start"));
    py::object end = get(rng_dim, RT_STR("end"));
    // Both ends must be expressions; if just one is, it is ignored and the lookup goes on by name.
    if (PyDict_Check(start.ptr()) && PyDict_Check(end.ptr())) {
        py::object lo = eval_range_bound(s, BoundForm::Checked, start, s.data);
        return {lo, eval_range_bound(s, BoundForm::Checked, end, s.data)};
    }
    py::object name = item(rng_dim, RT_STR("name"));
    py::object decl = method(s.self, RT_STR("_find_decl"))(name, RT_STR("range_declaration_inline"));
    if (PyDict_Check(decl.ptr())) {
        py::object lo = eval_range_bound(s, BoundForm::Checked, item(decl, RT_STR("start")), s.data);
        return {lo, eval_range_bound(s, BoundForm::Checked, item(decl, RT_STR("end")), s.data)};
    }
    py::object entry = get(s.data, name);
    if (PyDict_Check(entry.ptr()) && is(get(entry, RT_STR("type")), RT_STR("range_data"))) {
        // The entry holds plain values rather than expressions, so they are converted directly
        // without the evaluator.
        py::object lo = to_int(item(entry, RT_STR("start")));
        return {lo, to_int(item(entry, RT_STR("end")))};
    }
    s.semantic(concat({RT_STR("Named range '"), text(name), RT_STR("' has no bounds.")}));
}

}  // namespace sparseforge::datasection
