// Range bounds: the static evaluator (data only) and the dynamic one (loop
// variables first, always an int).
#include "common.hpp"

namespace sparseforge {

using namespace resolution;

namespace {

// The generator's own method builds the exception and this only raises it. `typ` is whatever
// identifies the offender: a Python type object, a node's type text or an unresolved name. Being
// noreturn, it lets the evaluators end a branch here without a return value.
[[noreturn]] void unsupported_type(py::handle self, const char *context, py::handle typ) {
    raise(method(self, RT_STR("_unsupported_type_error"))(py::str(context), typ));
}

[[noreturn]] void unsupported_operator(py::handle self, py::handle op) {
    raise(method(self, RT_STR("_unsupported_operator_error"))(py::str("index bound binop"), op));
}

// min() / max() of already evaluated values, keeping the first extreme one.
py::object extreme(const py::list &values, bool want_max) {
    // Needs at least one value, so both callers reject an empty list first.
    py::object best = values[0];
    for (size_t i = 1; i < values.size(); ++i) {
        py::object v = values[i];
        // The strict comparison leaves ties with the earlier value: the maximum of 2 and 2.0 is
        // the int 2, and the result keeps that type.
        if (compare(v, best, want_max ? Py_GT : Py_LT)) best = v;
    }
    return best;
}

// Walks the expression tree recursively and hands back Python values without converting them to
// int, so a literal 2.5 stays 2.5. With N = 10 in the data, N - 1 gives 9.
py::object static_bound(py::handle self, py::handle expr) {
    // Recursion follows declarations as well as nested nodes: a range ending in the name of
    // another range leads back here, so ranges naming each other would otherwise never finish.
    rt::RecursionGuard guard(" while evaluating a range bound");
    if (!PyDict_Check(expr.ptr()))
        unsupported_type(self, "expr in index bound", reinterpret_cast<PyObject *>(Py_TYPE(expr.ptr())));
    py::object t = get(expr, RT_STR("type"));
    if (is(t, RT_STR("number"))) return item(expr, RT_STR("value"));
    if (is(t, RT_STR("name"))) {
        py::object name = item(expr, RT_STR("value"));
        py::object data = rt::attr(self, RT_STR("data_dict"));
        // A data entry wins over a range declaration whatever its type, and is returned as it
        // stands.
        if (contains(data, name)) return item(data, name);
        // A range name stands for its upper end, as in the dynamic evaluator.
        py::object decl = method(self, RT_STR("_find_decl"))(name, RT_STR("range_declaration_inline"));
        // For a range R declared 1..N with N = 5, the name R evaluates to 5.
        if (truthy(decl)) return static_bound(self, item(decl, RT_STR("end")));
        // A name that nothing defines (a loop variable of an enclosing loop,
        // a parameter missing from the data) has no static value.
        unsupported_type(self, "name in index bound", name);
    }
    if (is(t, RT_STR("binop"))) {
        py::object op = item(expr, RT_STR("op"));
        // Both operands are evaluated before the operator is examined, so a bad operand is
        // reported ahead of an unsupported operator.
        py::object left = static_bound(self, item(expr, RT_STR("left")));
        py::object right = static_bound(self, item(expr, RT_STR("right")));
        if (is(op, RT_STR("+"))) return steal(PyNumber_Add(left.ptr(), right.ptr()));
        if (is(op, RT_STR("-"))) return steal(PyNumber_Subtract(left.ptr(), right.ptr()));
        if (is(op, RT_STR("*"))) return steal(PyNumber_Multiply(left.ptr(), right.ptr()));
        // Division ends here too; only the dynamic evaluator accepts "/".
        unsupported_operator(self, op);
    }
    if (is(t, RT_STR("uminus"))) {
        py::object v = static_bound(self, item(expr, RT_STR("value")));
        return steal(PyNumber_Negative(v.ptr()));
    }
    if (is(t, RT_STR("parenthesized_expression"))) return static_bound(self, item(expr, RT_STR("expression")));
    if (is(t, RT_STR("minl")) || is(t, RT_STR("maxl"))) {
        py::object args = get(expr, RT_STR("args"), py::list());
        py::list values;
        for (py::handle arg : args) values.append(static_bound(self, arg));
        // Covers both a missing argument list and an empty one, before extreme reads its first
        // element.
        if (values.size() == 0) unsupported_type(self, "expr in index bound", t);
        return extreme(values, is(t, RT_STR("maxl")));
    }
    unsupported_type(self, "expr in index bound", t);
}

// Leaves are converted to int as they are read, so the arithmetic above them works on ints. With i
// = 3 in `env`, i + 1 gives 4.
py::object dynamic_bound(py::handle self, py::handle expr, py::handle env) {
    rt::RecursionGuard guard(" while evaluating a range bound");
    // Stricter than the static evaluator: a dict subclass is refused, and as an argument type
    // error.
    if (!PyDict_CheckExact(expr.ptr())) rt::raise_arg_type("expr", "dict", expr);
    py::object t = get(expr, RT_STR("type"));
    if (is(t, RT_STR("number"))) {
        py::object v = get(expr, RT_STR("value"), py::int_(0));
        if (!is_number(v)) unsupported_type(self, "number literal in index bound",
                                            reinterpret_cast<PyObject *>(Py_TYPE(v.ptr())));
        return to_int(v);
    }
    if (is(t, RT_STR("name"))) {
        py::object name = get(expr, RT_STR("value"));
        // A loop variable hides a data entry of the same name.
        if (contains(env, name)) return to_int(item(env, name));
        py::object data = get(rt::attr(self, RT_STR("data_dict")), name);
        // Unlike in the static evaluator, a data entry that is not a number is passed over and the
        // range declaration gets its turn.
        if (is_number(data)) return to_int(data);
        py::object decl = method(self, RT_STR("_find_decl"))(name, RT_STR("range_declaration_inline"));
        // The range's end is evaluated without `env`, so loop variables in scope here cannot
        // affect it.
        if (truthy(decl)) return to_int(method(self, RT_STR("_eval_bound"))(item(decl, RT_STR("end"))));
        unsupported_type(self, "name in index bound", name);
    }
    if (is(t, RT_STR("binop"))) {
        py::object op = get(expr, RT_STR("op"));
        py::object left = dynamic_bound(self, get(expr, RT_STR("left")), env);
        py::object right = dynamic_bound(self, get(expr, RT_STR("right")), env);
        if (is(op, RT_STR("+"))) return to_int(steal(PyNumber_Add(left.ptr(), right.ptr())));
        if (is(op, RT_STR("-"))) return to_int(steal(PyNumber_Subtract(left.ptr(), right.ptr())));
        if (is(op, RT_STR("*"))) return to_int(steal(PyNumber_Multiply(left.ptr(), right.ptr())));
        // Floor division rounds toward minus infinity: 7 / 2 gives 3 and -7 / 2 gives -4.
        if (is(op, RT_STR("/"))) return to_int(steal(PyNumber_FloorDivide(left.ptr(), right.ptr())));
        unsupported_operator(self, op);
    }
    if (is(t, RT_STR("uminus"))) {
        py::object v = dynamic_bound(self, get(expr, RT_STR("value")), env);
        // The operand is already an int, so its negation needs no conversion.
        return steal(PyNumber_Negative(v.ptr()));
    }
    if (is(t, RT_STR("parenthesized_expression"))) return dynamic_bound(self, get(expr, RT_STR("expression")), env);
    if (is(t, RT_STR("minl")) || is(t, RT_STR("maxl"))) {
        py::object args = get(expr, RT_STR("args"));
        py::list values;
        // A missing, None or empty argument list skips the loop and is refused just below.
        if (truthy(args))
            for (py::handle arg : args) values.append(dynamic_bound(self, arg, env));
        if (values.size() == 0) unsupported_type(self, "expr in index bound", t);
        return extreme(values, is(t, RT_STR("maxl")));
    }
    unsupported_type(self, "expr in index bound", t);
}

}  // namespace

py::object gen_eval_bound(Args &a) {
    auto [self, expr] = a.take<2>();
    return static_bound(self, expr);
}

py::object gen_eval_bound_dynamic(Args &a) {
    auto [self, expr, env] = a.take<3>();
    return dynamic_bound(self, expr, env);
}

}  // namespace sparseforge
