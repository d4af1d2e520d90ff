// Binary-operator dispatch, comparisons and boolean connectives.  Operands
// fixed at generation time give truth values; undecided ones give symbolic
// text while a constraint build runs and are refused outside it.
#include "bodies.hpp"
#include "common.hpp"

namespace sparseforge::evaluator {

bool is_bool_expr(py::handle e) {
    if (!PyDict_Check(e.ptr())) return false;
    py::object t = get(e, RT_STR("type"));
    if (is(t, RT_STR("boolean_literal"))) return true;
    return is(t, RT_STR("binop")) && is(get(e, RT_STR("sem_type")), RT_STR("boolean"));
}

namespace {

// The value that a "name" operand bound in env stands for: the raw binding.
void iterator_override(py::handle node, py::handle env, py::object &val) {
    if (!PyDict_Check(node.ptr()) || !is(get(node, RT_STR("type")), RT_STR("name"))) return;
    py::object ident = get(node, RT_STR("value"));
    if (PyUnicode_Check(ident.ptr()) && contains(env, ident)) val = item(env, ident);
}

// Whether `val`, the value `node` evaluated to, is text standing for
// something not decided at generation time (rather than a value of the
// model).
bool symbolic_text(py::handle node, py::handle env, py::handle val) {
    return PyUnicode_Check(val.ptr()) && !ground_text(node, env, val);
}

// How a side of a comparison is written, for a message: a name by its
// name, anything else by the value it gave.
py::object side_text(py::handle node, py::handle val) {
    if (PyDict_Check(node.ptr())) {
        py::object t = get(node, RT_STR("type"));
        py::object n = is(t, RT_STR("name"))                   ? get(node, RT_STR("value"))
                       : is(t, RT_STR("name_reference_index")) ? get(node, RT_STR("name"))
                                                               : py::object();
        if (n && PyUnicode_Check(n.ptr())) return n;
    }
    return repr_of(val);
}

// A tuple and a text, both values of the model, are never equal: such a
// comparison is a fault of the model (a tuple meant as one of its fields,
// say), refused rather than read as always false.
void refuse_tuple_with_text(const Args &a, py::handle left, py::handle right, py::handle op, py::handle env,
                            py::handle lval, py::handle rval) {
    const bool l_tuple = PyTuple_Check(lval.ptr()), r_tuple = PyTuple_Check(rval.ptr());
    if (l_tuple == r_tuple) return;
    py::handle tuple = l_tuple ? lval : rval, text = l_tuple ? rval : lval;
    py::handle text_node = l_tuple ? right : left;
    if (!PyUnicode_Check(text.ptr()) || !ground_text(text_node, env, text)) return;
    semantic(a, cat({RT_STR("A comparison of a tuple with a text: "), side_text(left, lval), RT_STR(" "), op,
                     RT_STR(" "), side_text(right, rval), RT_STR(" compares the tuple "), repr_of(tuple),
                     RT_STR(" with the text "), repr_of(text),
                     RT_STR("; compare the tuple with a tuple (<...>), or one of its fields with the text")}));
}

py::object relation_text(py::handle l, py::handle op, py::handle r) {
    return cat({RT_STR("("), l, RT_STR(") "), op, RT_STR(" ("), r, RT_STR(")")});
}

// "==": Python equality of two values fixed at generation time.  A side
// with coefficients makes the comparison undecided (text in a constraint
// build, refused outside it); text is accepted outside a build only when it
// is a value of the model.
py::object equality(const Args &a, py::handle self, py::handle left, py::handle right, py::handle env) {
    py::object l_result = eval(self, left, env);
    py::object r_result = eval(self, right, env);
    if (l_result.is_none() || r_result.is_none())
        semantic(a, cat({RT_STR("_eval_binop: == failed, left or right is None: left="), l_result, RT_STR(", right="),
                         r_result}));
    py::object lcoef, lval, rcoef, rval;
    unpack2(l_result, lcoef, lval);
    unpack2(r_result, rcoef, rval);
    iterator_override(left, env, lval);
    iterator_override(right, env, rval);
    if (!has_coefs(lcoef) && !has_coefs(rcoef)) refuse_tuple_with_text(a, left, right, RT_STR("=="), env, lval, rval);
    // Text that stands for an undecided value (the symbolic text of a
    // comparison, say) is never compared as text: two such texts can be
    // equal while their truth values differ.
    const bool undecided = has_coefs(lcoef) || has_coefs(rcoef) || symbolic_text(left, env, lval) ||
                           symbolic_text(right, env, rval);
    if (undecided) {
        if (!build_context(parent_of(self)))
            semantic(a, data_only_message("a comparison =="));
        return constant(relation_text(lval, RT_STR("=="), rval));
    }
    return constant(py::bool_(rt::eq(lval, rval)));
}

}  // namespace

py::object ev_eval_binop(Args &a) {
    auto [self, expr, env] = a.take<3>();
    py::object left = item(expr, RT_STR("left"));
    py::object right = item(expr, RT_STR("right"));
    py::object op = item(expr, RT_STR("op"));
    if (is(op, RT_STR("!=")) && is_bool_expr(left) && is_bool_expr(right)) {
        py::object column = method(parent_of(self), RT_STR("_ensure_aux_binary"))(RT_STR("xor_flag"));
        py::dict node;
        node[RT_STR("type")] = RT_STR("aux_var");
        node[RT_STR("name")] = column;
        node[RT_STR("sem_type")] = RT_STR("boolean");
        return pair(node, float_of(0.0));
    }
    if (is(op, RT_STR("=="))) return equality(a, self, left, right, env);
    if (is(op, RT_STR("+"))) return method(self, RT_STR("_handle_binop_add"))(left, right, env);
    if (is(op, RT_STR("-"))) return method(self, RT_STR("_handle_binop_sub"))(left, right, env);
    if (is(op, RT_STR("*"))) return method(self, RT_STR("_handle_binop_mul"))(left, right, env);
    if (is(op, RT_STR("/"))) return method(self, RT_STR("_handle_binop_div"))(left, right, env);
    if (is_one_of(op, {"!=", "<", ">", "<=", ">="}))
        return method(self, RT_STR("_handle_binop_cmp"))(left, right, op, env);
    raise_unsupported_operator(parent_of(self), "binop", op);
}

py::object ev_handle_binop_cmp(Args &a) {
    auto [self, left, right, op, env] = a.take<5>();
    py::object ldict, lconst, rdict, rconst;
    unpack2(eval(self, left, env), ldict, lconst);
    unpack2(eval(self, right, env), rdict, rconst);
    auto truth = [](bool b) { return constant(float_of(b ? 1.0 : 0.0)); };
    if (!has_coefs(ldict) && !has_coefs(rdict)) {
        py::object lval = lconst, rval = rconst;
        iterator_override(left, env, lval);
        iterator_override(right, env, rval);
        refuse_tuple_with_text(a, left, right, op, env, lval, rval);
    }
    // Two values of the model compare as text; text standing for an
    // undecided value (a comparison's symbolic text) is undecided itself.
    if (PyUnicode_Check(lconst.ptr()) && PyUnicode_Check(rconst.ptr()) && !has_coefs(ldict) && !has_coefs(rdict) &&
        !symbolic_text(left, env, lconst) && !symbolic_text(right, env, rconst)) {
        if (is(op, RT_STR("!="))) return truth(!equal(lconst, rconst));
        if (is(op, RT_STR("=="))) return truth(equal(lconst, rconst));
    }
    // A tuple (a loop value over a set of tuples, a tuple literal) fixed at
    // generation time is answered as "==" answers it: "!=" is the negation
    // of Python's equality of the two values.
    if (is(op, RT_STR("!=")) && !has_coefs(ldict) && !has_coefs(rdict)) {
        py::object lval = lconst, rval = rconst;
        iterator_override(left, env, lval);
        iterator_override(right, env, rval);
        if ((PyTuple_Check(lval.ptr()) || PyTuple_Check(rval.ptr())) && !symbolic_text(left, env, lval) &&
            !symbolic_text(right, env, rval))
            return truth(!rt::eq(lval, rval));
    }
    py::object gen = parent_of(self);
    if (has_coefs(ldict) || has_coefs(rdict) || str_or_tuple(lconst) || str_or_tuple(rconst)) {
        if (!build_context(gen)) semantic(a, data_only_message("a comparison"));
        return constant(relation_text(lconst, op, rconst));
    }
    if (is(op, RT_STR("!="))) {
        if (is_number(lconst) && is_number(rconst))
            return truth(truthy(steal(PyObject_RichCompare(lconst.ptr(), rconst.ptr(), Py_NE))));
        return truth(truthy(lconst) != truthy(rconst));
    }
    if (is_one_of(op, {"<", ">", "<=", ">="})) {
        if (!is_number(lconst) || !is_number(rconst)) {
            if (!build_context(gen)) semantic(a, RT_STR("Non-numeric comparison outside constraint build context"));
            return constant(relation_text(lconst, op, rconst));
        }
        const double lc = PyFloat_AsDouble(lconst.ptr());
        if (lc == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        const double rc = PyFloat_AsDouble(rconst.ptr());
        if (rc == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (is(op, RT_STR("<"))) return truth(lc < rc);
        if (is(op, RT_STR(">"))) return truth(lc > rc);
        if (is(op, RT_STR("<="))) return truth(lc <= rc);
        return truth(lc >= rc);
    }
    raise_unsupported_operator(gen, "binop", op);
}

namespace {

// Both operands of "and" / "or", evaluated in order; null when undecided
// in a constraint build (text written by the caller), refused outside it.
bool connective_operands(const Args &a, py::handle self, py::handle expr, py::handle env, const char *what,
                         py::object &l, py::object &r) {
    py::object lcoef, rcoef;
    unpack2(eval(self, item(expr, RT_STR("left")), env), lcoef, l);
    unpack2(eval(self, item(expr, RT_STR("right")), env), rcoef, r);
    if (!has_coefs(lcoef) && !has_coefs(rcoef) && !PyUnicode_Check(l.ptr()) && !PyUnicode_Check(r.ptr())) return true;
    if (!build_context(parent_of(self))) semantic(a, data_only_message(what));
    return false;
}

}  // namespace

py::object ev_eval_not(Args &a) {
    auto [self, expr, env] = a.take<3>();
    py::object coef, c;
    unpack2(eval(self, item(expr, RT_STR("value")), env), coef, c);
    if (has_coefs(coef) || PyUnicode_Check(c.ptr())) {
        if (!build_context(parent_of(self)))
            semantic(a, data_only_message("a 'not'"));
        return constant(cat({RT_STR("!("), c, RT_STR(")")}));
    }
    return constant(float_of(truthy(c) ? 0.0 : 1.0));
}

py::object ev_eval_and(Args &a) {
    auto [self, expr, env] = a.take<3>();
    py::object l, r;
    if (!connective_operands(a, self, expr, env, "an 'and'", l, r))
        return constant(cat({RT_STR("("), l, RT_STR(") && ("), r, RT_STR(")")}));
    return constant(float_of(truthy(l) && truthy(r) ? 1.0 : 0.0));
}

py::object ev_eval_or(Args &a) {
    auto [self, expr, env] = a.take<3>();
    py::object l, r;
    if (!connective_operands(a, self, expr, env, "an 'or'", l, r))
        return constant(cat({RT_STR("("), l, RT_STR(") || ("), r, RT_STR(")")}));
    return constant(float_of(truthy(l) || truthy(r) ? 1.0 : 0.0));
}

}  // namespace sparseforge::evaluator
