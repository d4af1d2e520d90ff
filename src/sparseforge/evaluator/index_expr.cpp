// Index positions: the value that selects a column or a data entry, an int,
// a string or a tuple as a rule; what cannot be resolved stays text.
#include "bodies.hpp"
#include "common.hpp"

namespace sparseforge::evaluator {

namespace {

// 2.0 -> 2; every other value unchanged.
py::object int_if_integral(py::handle v) { return is_integral_float(v) ? to_int(v) : obj(v); }

// An operand's value alone: the coefficients, the first half of the pair that `_eval_index_expr`
// gives, are dropped.
py::object index_value(py::handle self, py::handle node, py::handle env) {
    return item(method(self, RT_STR("_eval_index_expr"))(node, env), 1);
}

// The value of a loop variable or data name used as an index: the binding in
// env, else the data entry, else the name itself; integral floats become
// ints and integer text becomes an int.
py::object named_index(py::handle self, py::handle name, py::handle env) {
    py::object val;
    if (contains(env, name)) {
        val = item(env, name);
    } else {
        // The name is also the default, so a name bound nowhere stays text and a sum over it is
        // built as text below.
        val = get(rt::attr(parent_of(self), RT_STR("data_dict")), name, name);
    }
    if (is_integral_float(val)) return to_int(val);
    // The test spares most text a failed conversion. A binding "2" comes out as the int 2; for
    // parameters, keep_set_texts puts the text back where the dimension's set holds texts.
    if (PyUnicode_Check(val.ptr()) && !surely_not_int_text(val)) {
        try {
            return to_int(val);
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
        }
    }
    return val;
}

// One element of a tuple index: a plain value as it stands, a nested literal as a tuple of its
// own, anything else by its index value. With i bound to "3", (i, (i, 5)) gives (3, (3, 5)).
py::object tuple_item(py::handle self, py::handle e, py::handle env) {
    if (!PyDict_Check(e.ptr())) return obj(e);
    if (is(get(e, RT_STR("type")), RT_STR("tuple_literal"))) {
        // Nested literals recurse here without passing through `_eval_index_expr`, so its guard
        // does not count their depth.
        rt::RecursionGuard guard(" while evaluating a tuple index");
        py::list out;
        for (py::handle x : item(e, RT_STR("elements"))) out.append(tuple_item(self, x, env));
        return steal(PyList_AsTuple(out.ptr()));
    }
    py::object coef, val;
    unpack2(method(self, RT_STR("_eval_index_expr"))(e, env), coef, val);
    return val;
}

}  // namespace

py::object ev_eval_index_expr(Args &a) {
    auto [self, dim, env] = a.take<3>();
    rt::RecursionGuard guard(" while evaluating an index");
    py::object tt = get(dim, RT_STR("type"));
    if (is(tt, RT_STR("field_access_index")) || is(tt, RT_STR("field_access"))) {
        py::object coef, val;
        unpack2(method(self, RT_STR("_eval_field_access"))(dim, env), coef, val);
        // A field access passes its own coefficients on; the names, literals and arithmetic below
        // go through constant().
        return pair(coef, int_if_integral(val));
    }
    // The literal 2.0 must become 2 here: arithmetic below takes only ints, and a float operand
    // would turn the result into text.
    if (is(tt, RT_STR("number_literal_index"))) return constant(int_if_integral(item(dim, RT_STR("value"))));
    if (is(tt, RT_STR("name_reference_index"))) return constant(named_index(self, get(dim, RT_STR("name")), env));
    if (is(tt, RT_STR("name"))) return constant(named_index(self, get(dim, RT_STR("value")), env));
    // A quoted "2" stays text, unlike a name bound to "2".
    if (is(tt, RT_STR("string_literal"))) return constant(get(dim, RT_STR("value")));
    if (is(tt, RT_STR("binop"))) {
        py::object l = index_value(self, item(dim, RT_STR("left")), env);
        py::object r = index_value(self, item(dim, RT_STR("right")), env);
        py::object op = item(dim, RT_STR("op"));
        // With i = 3, `i + 1` gives 4; with i unbound it gives the text "(i + 1)". The operator is
        // checked only when both sides are ints.
        if (!PyLong_Check(l.ptr()) || !PyLong_Check(r.ptr()))
            return constant(cat({RT_STR("("), l, RT_STR(" "), op, RT_STR(" "), r, RT_STR(")")}));
        if (is(op, RT_STR("+"))) return constant(steal(PyNumber_Add(l.ptr(), r.ptr())));
        if (is(op, RT_STR("-"))) return constant(steal(PyNumber_Subtract(l.ptr(), r.ptr())));
        if (is(op, RT_STR("*"))) return constant(steal(PyNumber_Multiply(l.ptr(), r.ptr())));
        raise_unsupported_operator(parent_of(self), "index", op);
    }
    if (is(tt, RT_STR("uminus"))) {
        py::object coef, v;
        unpack2(method(self, RT_STR("_eval_index_expr"))(item(dim, RT_STR("value")), env), coef, v);
        // An unresolved i gives the text "-(i)".
        if (PyUnicode_Check(v.ptr())) return constant(cat({RT_STR("-("), v, RT_STR(")")}));
        v = int_if_integral(v);
        return constant(steal(PyNumber_Negative(v.ptr())));
    }
    if (is(tt, RT_STR("parenthesized_expression")))
        return method(self, RT_STR("_eval_index_expr"))(item(dim, RT_STR("expression")), env);
    if (is(tt, RT_STR("minl")) || is(tt, RT_STR("maxl"))) {
        py::object coef, val;
        unpack2(method(self, is(tt, RT_STR("minl")) ? RT_STR("_eval_minl") : RT_STR("_eval_maxl"))(dim, env), coef,
                val);
        return constant(int_if_integral(val));
    }
    if (is(tt, RT_STR("tuple_literal"))) {
        py::list out;
        for (py::handle e : item(dim, RT_STR("elements"))) out.append(tuple_item(self, e, env));
        return constant(steal(PyList_AsTuple(out.ptr())));
    }
    // Node types not named above: a "value" entry is taken unevaluated, and integer text in it
    // stays text.
    if (contains(dim, RT_STR("value"))) return constant(int_if_integral(item(dim, RT_STR("value"))));
    if (contains(dim, RT_STR("name"))) {
        py::object name = item(dim, RT_STR("name"));
        // Unlike named_index, this looks only in env, never in the data.
        return constant(int_if_integral(get(env, name, name)));
    }
    raise_unsupported_type(parent_of(self), "index expr", tt);
}

}  // namespace sparseforge::evaluator
