// Expression nodes rendered as text that reads as a Python expression, for
// the comment lines of the program.  Nothing is evaluated or looked up.
#include "../evaluator/common.hpp"
#include "bodies.hpp"

namespace sparseforge::linearforms {

using namespace pyops;

namespace {

// base[position] when the base node's `sem_type` names a known tuple type
// with that field, else base['field'].
py::object field_text(py::handle self, py::handle base_node, py::handle base, py::handle field) {
    // A `self` without `tuple_types` is accepted: no position can then be found, and the quoted
    // form at the end is used.
    if (rt::hasattr(self, RT_STR("tuple_types"))) {
        py::object types = rt::attr(self, RT_STR("tuple_types"));
        // The traversing caller can pass a base that is not a node, such as a plain string, so the
        // dict test comes before the read of `sem_type`.
        py::object sem_type =
            PyDict_Check(base_node.ptr()) ? get(base_node, RT_STR("sem_type")) : py::object(py::none());
        if (truthy(sem_type) && contains(types, sem_type)) {
            // The position is the field's place in the type's own field list. With fields x and y,
            // field y of base p passes x at 0, matches at 1 and gives p[1].
            Py_ssize_t pos = 0;
            for (py::handle f : item(types, sem_type)) {
                if (equal(item(f, RT_STR("name")), field)) return cat({base, RT_STR("["), py::int_(pos), RT_STR("]")});
                ++pos;
            }
        }
    }
    // Also reached when the tuple type is known but lists no field of that name, so p and z give
    // p['z'].
    return cat({base, RT_STR("['"), field, RT_STR("']")});
}

// The outer parentheses are written every time, so the text keeps the tree's grouping without
// comparing precedences: a product over the sum a + b reads ((a + b) * c).
py::object binop_text(py::handle left, py::handle op, py::handle right) {
    return cat({RT_STR("("), left, RT_STR(" "), op, RT_STR(" "), right, RT_STR(")")});
}

// The condition is the first argument but lands in the middle of the text: c, x, y give (x if (c)
// else y).
py::object conditional_text(py::handle cond, py::handle then_text, py::handle else_text) {
    return cat({RT_STR("("), then_text, RT_STR(" if ("), cond, RT_STR(") else "), else_text, RT_STR(")")});
}

}  // namespace

py::object gen_emit_python_expr(Args &a) {
    auto [self, expr, env_arg] = a.take<3>();
    rt::RecursionGuard guard(" while rendering an expression");
    // Without an environment an empty dict stands in, so the index lookup further down needs no
    // test for None.
    py::object env = env_arg.is_none() ? py::object(py::dict()) : obj(env_arg);
    // Children go back through the method on `self`, not straight to this function, so an override
    // there applies at every depth. The same `env` goes down with them.
    auto render = [&](py::handle child) { return method(self, RT_STR("_emit_python_expr"))(child, env); };
    py::object t = get(expr, RT_STR("type"));
    if (is(t, RT_STR("number"))) return str_of(item(expr, RT_STR("value")));
    // The value is returned as it is, without str() and without consulting `env`; only
    // name_reference_index nodes are substituted.
    if (is(t, RT_STR("name"))) return item(expr, RT_STR("value"));
    if (is(t, RT_STR("binop"))) {
        py::object l = render(item(expr, RT_STR("left")));
        py::object r = render(item(expr, RT_STR("right")));
        return binop_text(l, item(expr, RT_STR("op")), r);
    }
    if (is(t, RT_STR("uminus"))) return cat({RT_STR("-("), render(item(expr, RT_STR("value"))), RT_STR(")")});
    if (is(t, RT_STR("parenthesized_expression")))
        return cat({RT_STR("("), render(item(expr, RT_STR("expression"))), RT_STR(")")});
    if (is(t, RT_STR("conditional"))) {
        py::object cond = render(item(expr, RT_STR("condition")));
        py::object then_text = render(item(expr, RT_STR("then")));
        py::object else_text = render(item(expr, RT_STR("else")));
        return conditional_text(cond, then_text, else_text);
    }
    if (is(t, RT_STR("indexed_name"))) {
        py::object name = item(expr, RT_STR("name"));
        py::list parts;
        // str_of is needed because a name node hands back its raw value, while join takes strings.
        // Dimensions i and 2 on A give A[i, 2].
        for (py::handle dim : item(expr, RT_STR("dimensions"))) parts.append(str_of(render(dim)));
        return cat({name, RT_STR("["), join(RT_STR(", "), parts), RT_STR("]")});
    }
    if (is(t, RT_STR("field_access"))) {
        py::object base_node = item(expr, RT_STR("base"));
        py::object base = render(base_node);
        return field_text(self, base_node, base, item(expr, RT_STR("field")));
    }
    if (is(t, RT_STR("boolean_literal"))) return py::str(truthy(get(expr, RT_STR("value"))) ? "True" : "False");
    if (is(t, RT_STR("minl")) || is(t, RT_STR("maxl"))) {
        py::list parts;
        for (py::handle arg : get(expr, RT_STR("args"), py::list())) parts.append(render(arg));
        return cat(
            {py::str(is(t, RT_STR("minl")) ? "min" : "max"), RT_STR("("), join(RT_STR(", "), parts), RT_STR(")")});
    }
    if (is(t, RT_STR("name_reference_index"))) {
        py::object name = item(expr, RT_STR("name"));
        // A name that `env` lacks stands for itself: with i mapped to k, i is written k and j
        // stays j.
        return get(env, name, name);
    }
    if (is(t, RT_STR("number_literal_index"))) return str_of(item(expr, RT_STR("value")));
    // repr supplies the quotes and escapes, so a string holding a quote or a newline still reads
    // as one Python literal.
    if (is(t, RT_STR("string_literal"))) return repr_of(item(expr, RT_STR("value")));
    // A node of an unlisted type is shown whole by str() instead of raising.
    return str_of(expr);
}

py::object gen_emit_symbolic_expr(Args &a) {
    auto [self, expr] = a.take<2>();
    return method(self, RT_STR("_traverse_expression"))(expr);
}

py::object gen_traverse_expression(Args &a) {
    auto [self, expr] = a.take<2>();
    rt::RecursionGuard guard(" while rendering an expression");
    auto traverse = [&](py::handle node) { return method(self, RT_STR("_traverse_expression"))(node); };
    // A child node is rendered; any other value is written by str().
    auto child = [&](py::handle key) -> py::object {
        // The key is read leniently, so a child that is absent is written as str() of None.
        py::object v = get(expr, key);
        return PyDict_Check(v.ptr()) ? traverse(v) : py::object(str_of(v));
    };
    py::object t = get(expr, RT_STR("type"));
    if (is(t, RT_STR("number"))) return str_of(get(expr, RT_STR("value")));
    if (is(t, RT_STR("name"))) {
        py::object v = get(expr, RT_STR("value"));
        // A name without a value gives empty text; str() alone would have written None.
        return v.is_none() ? py::object(py::str("")) : py::object(str_of(v));
    }
    if (is(t, RT_STR("binop"))) {
        py::object l = child(RT_STR("left"));
        py::object r = child(RT_STR("right"));
        return binop_text(l, get(expr, RT_STR("op")), r);
    }
    if (is(t, RT_STR("uminus"))) return cat({RT_STR("-("), child(RT_STR("value")), RT_STR(")")});
    if (is(t, RT_STR("parenthesized_expression"))) return cat({RT_STR("("), child(RT_STR("expression")), RT_STR(")")});
    if (is(t, RT_STR("conditional"))) {
        py::object cond = child(RT_STR("condition"));
        py::object then_text = child(RT_STR("then"));
        py::object else_text = child(RT_STR("else"));
        return conditional_text(cond, then_text, else_text);
    }
    if (is(t, RT_STR("indexed_name"))) {
        py::object dims = get(expr, RT_STR("dimensions"));
        // Missing, None or empty dimensions all become an empty list, which leaves the loop
        // nothing to do and yields A[].
        if (!truthy(dims)) dims = py::list();
        py::list parts;
        for (py::handle d : dims) parts.append(PyDict_Check(d.ptr()) ? traverse(d) : py::object(str_of(d)));
        return cat({get(expr, RT_STR("name")), RT_STR("["), join(RT_STR(", "), parts), RT_STR("]")});
    }
    if (is(t, RT_STR("field_access"))) {
        py::object base = child(RT_STR("base"));
        // The node goes along with its text because `sem_type` can only be read from the node.
        return field_text(self, get(expr, RT_STR("base")), base, get(expr, RT_STR("field")));
    }
    if (is(t, RT_STR("name_reference_index")) || is(t, RT_STR("number_literal_index"))) {
        // `value` wins when a node has both keys. There is no environment here, so a name is
        // written unchanged.
        if (contains(expr, RT_STR("value"))) return str_of(item(expr, RT_STR("value")));
        if (contains(expr, RT_STR("name"))) return str_of(item(expr, RT_STR("name")));
        return str_of(expr);
    }
    if (is(t, RT_STR("tuple_literal"))) {
        py::list parts;
        // Elements go straight to traverse, without the str() fallback that `child` gives, so each
        // has to be a node itself.
        for (py::handle e : get(expr, RT_STR("elements"), py::list())) parts.append(traverse(e));
        return cat({RT_STR("("), join(RT_STR(", "), parts), RT_STR(")")});
    }
    if (is(t, RT_STR("string_literal"))) return repr_of(get(expr, RT_STR("value")));
    if (is(t, RT_STR("minl")) || is(t, RT_STR("maxl"))) {
        py::list parts;
        for (py::handle arg : get(expr, RT_STR("args"), py::list())) parts.append(traverse(arg));
        return cat(
            {py::str(is(t, RT_STR("minl")) ? "min" : "max"), RT_STR("("), join(RT_STR(", "), parts), RT_STR(")")});
    }
    // Unlike gen_emit_python_expr, an unlisted type gives empty text here, and the enclosing
    // expression is still built around it.
    return py::str("");
}

}  // namespace sparseforge::linearforms
