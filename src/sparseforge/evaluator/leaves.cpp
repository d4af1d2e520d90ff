// Leaves and the simplest inner nodes: numbers, boolean literals,
// parentheses, conditionals, plain names and names used as index values.
#include "bodies.hpp"
#include "common.hpp"

namespace sparseforge::evaluator {

py::object ev_eval_number(Args &a) {
    auto [self, expr, env] = a.take<3>();
    (void)self;
    (void)env;
    return constant(item(expr, RT_STR("value")));
}

py::object ev_eval_boolean_literal(Args &a) {
    auto [self, expr, env] = a.take<3>();
    (void)self;
    (void)env;
    return constant(float_of(truthy(get(expr, RT_STR("value"), Py_False)) ? 1.0 : 0.0));
}

py::object ev_eval_parenthesized_expression(Args &a) {
    auto [self, expr, env] = a.take<3>();
    return eval(self, item(expr, RT_STR("expression")), env);
}

// A condition must be decided at generation time: one that carries
// coefficients, or whose value is text standing for something undecided
// (an undecided comparison of a constraint build, for instance), is refused.
py::object ev_eval_conditional(Args &a) {
    auto [self, expr, env] = a.take<3>();
    py::object condition = item(expr, RT_STR("condition"));
    py::object coef, val;
    unpack2(eval(self, condition, env), coef, val);
    if (truthy(coef) || (PyUnicode_Check(val.ptr()) && !ground_text(condition, env, val)))
        raise_unsupported_type(parent_of(self), "conditional", py::str("non-ground condition"));
    return eval(self, item(expr, truthy(val) ? RT_STR("then") : RT_STR("else")), env);
}

py::object ev_eval_name(Args &a) {
    auto [self, expr, env] = a.take<3>();
    py::object vname = item(expr, RT_STR("value"));
    py::object parent = parent_of(self);
    py::object is_var, val, is_symbolic;
    unpack3(method(parent, RT_STR("_lookup_var_or_param"))(vname, py::none(), env), is_var, val, is_symbolic);
    if (truthy(is_var)) {
        py::dict coef;
        set_item(coef, val, float_of(1.0));
        return pair(coef, float_of(0.0));
    }
    if (!truthy(is_symbolic)) return constant(val);
    semantic(a, cat({RT_STR("Unresolved name '"), vname, RT_STR("' in expression (missing parameter or variable)")}));
}

py::object ev_eval_name_reference_index(Args &a) {
    auto [self, expr, env] = a.take<3>();
    (void)self;
    py::object name = as_text(get(expr, RT_STR("name")));
    py::object val = get(env, name, name);
    if (is_number(val)) return constant(to_float(val));
    // A tuple (a loop value over a set of tuples) is the tuple itself, as a
    // "name" node reads it: both compare with each other and with a tuple
    // literal by the tuple's items.
    if (PyTuple_Check(val.ptr())) return constant(val);
    return constant(as_text(val));
}

}  // namespace sparseforge::evaluator
