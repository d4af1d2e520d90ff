// Arithmetic over linear forms: sums, differences, products and quotients of
// two operands, and unary minus.  Products of two sides with variables,
// division by a side with variables, and a symbolic value meeting a side
// with variables are refused, so no coefficient is ever dropped.
#include "bodies.hpp"
#include "common.hpp"

#include <cmath>
#include <vector>

namespace sparseforge::evaluator {

namespace {

// The guards every binary handler runs on its two operand results.
void check_operands(const Args &a, const char *handler, py::handle l, py::handle r) {
    if (l.is_none() || r.is_none())
        semantic(a, cat({py::str(handler), RT_STR(": left or right is None: left="), l, RT_STR(", right="), r}));
    if (!PyTuple_Check(l.ptr()) || !PyTuple_Check(r.ptr()))
        semantic(a, cat({py::str(handler), RT_STR(": left or right did not return a tuple: left="), l,
                         RT_STR(", right="), r}));
}

// {k: v * factor} as a new dict, in the mapping's order.
py::object scaled(py::handle coefs, py::handle factor) {
    py::dict out;
    for_each_item(coefs, [&](py::handle k, py::handle v) { set_item(out, k, mul(v, factor)); });
    return out;
}

// One "+" or "-" of two operand results.  The left result's dict is copied
// unless `owned` says that nothing else holds it (a level of a chain), in
// which case it is updated in place: the intermediate results of a chain are
// seen by no one, so the outcome is the same.
py::object additive(const Args &a, bool subtract, py::handle l_result, py::handle r_result, bool owned) {
    check_operands(a, subtract ? "_handle_binop_sub" : "_handle_binop_add", l_result, r_result);
    py::object ldict, lconst, rdict, rconst;
    unpack2(l_result, ldict, lconst);
    unpack2(r_result, rdict, rconst);
    py::object out;
    if (owned)
        out = ldict;
    else if (PyDict_Check(ldict.ptr()))
        out = steal(PyDict_Copy(ldict.ptr()));
    else
        out = rt::attr(ldict, RT_STR("copy"))();
    for_each_item(rdict, [&](py::handle k, py::handle v) {
        guard_key(k);
        py::object present;
        if (PyDict_CheckExact(out.ptr()))
            present = dict_find(out, k);
        else if (contains(out, k))
            present = item(out, k);
        if (!present) present = float_of(0.0);
        set_item(out, k, subtract ? sub(present, v) : add(present, v));
    });
    if (str_or_tuple(lconst) || str_or_tuple(rconst))
        return pair(out, cat({RT_STR("("), lconst, subtract ? RT_STR(") - (") : RT_STR(") + ("), rconst, RT_STR(")")}));
    py::object lc = to_float(lconst), rc = to_float(rconst);
    return pair(out, subtract ? sub(lc, rc) : add(lc, rc));
}

// One level of a left-deep chain: the binop node, its right operand and
// its operator.
struct Level {
    py::object node, right;
    bool subtract;
};

// Whether `eval(node, env)` would go straight to `_handle_binop_add` or
// `_handle_binop_sub` with the node's operands, every method on the way
// being the built one and every check on the way passing; fills `level`
// and `left` then.
bool chain_level(py::handle self, py::handle node, Level &level, py::object &left) {
    if (!PyDict_CheckExact(node.ptr())) return false;
    py::object t = dict_find(node, RT_STR("type"));
    if (!t || !PyUnicode_CheckExact(t.ptr()) || !is(t, RT_STR("binop"))) return false;
    py::object l = dict_find(node, RT_STR("left")), r = dict_find(node, RT_STR("right")),
               op = dict_find(node, RT_STR("op"));
    if (!l || !r || !op || !PyDict_CheckExact(l.ptr()) || !PyDict_CheckExact(r.ptr()) ||
        !PyUnicode_CheckExact(op.ptr()))
        return false;
    const bool plus = is(op, RT_STR("+"));
    if (!plus && !is(op, RT_STR("-"))) return false;
    if (!unreplaced(self, RT_STR("eval")) || !unreplaced(self, RT_STR("_get_handler")) ||
        !unreplaced(self, RT_STR("_eval_binop")) ||
        !unreplaced(self, plus ? RT_STR("_handle_binop_add") : RT_STR("_handle_binop_sub")))
        return false;
    level = Level{obj(node), r, !plus};
    left = l;
    return true;
}

// The linear form of a handler's left operand.  A left-deep chain of "+"
// and "-" (the form a parser gives a long written-out sum) is walked down
// its left spine without recursion and then combined level by level on the
// way up, each level doing exactly what eval -> _eval_binop ->
// _handle_binop_add/_sub would do (entry lines on the way down, right
// operands, checks and result lines on the way up), so the chain costs
// linear time and no stack.  `owned` tells whether the result's dict is
// held by nothing else.
py::object left_operand(const Args &a, py::handle self, py::handle left, py::handle env, bool &owned) {
    owned = false;
    Level level;
    py::object next;
    if (!chain_level(self, left, level, next)) return eval(self, left, env);
    logs::DebugLog log(a);
    std::vector<Level> levels;
    py::object node = obj(left);
    ChainWalk walk;
    do {
        walk.enter(node);
        log_entry(log, RT_STR("binop"), node, env);
        levels.push_back(std::move(level));
        node = next;
    } while (chain_level(self, node, level, next));
    py::object acc = eval(self, node, env);
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        py::object r_result = eval(self, it->right, env);
        acc = additive(a, it->subtract, acc, r_result, owned);
        owned = true;
        acc = eval_result(a, log, self, RT_STR("binop"), it->node, acc);
    }
    return acc;
}

py::object additive_handler(Args &a, bool subtract) {
    auto [self, left, right, env] = a.take<4>();
    bool owned = false;
    py::object l_result = left_operand(a, self, left, env, owned);
    py::object r_result = eval(self, right, env);
    return additive(a, subtract, l_result, r_result, owned);
}

}  // namespace

py::object ev_handle_binop_add(Args &a) { return additive_handler(a, false); }

py::object ev_handle_binop_sub(Args &a) { return additive_handler(a, true); }

py::object ev_handle_binop_mul(Args &a) {
    auto [self, left, right, env] = a.take<4>();
    py::object l_result = eval(self, left, env);
    py::object r_result = eval(self, right, env);
    check_operands(a, "_handle_binop_mul", l_result, r_result);
    py::object ldict, lconst, rdict, rconst;
    unpack2(l_result, ldict, lconst);
    unpack2(r_result, rdict, rconst);
    const bool lvars = has_coefs(ldict), rvars = has_coefs(rdict);
    if (str_or_tuple(lconst) || str_or_tuple(rconst)) {
        if (lvars || rvars)
            raise_unsupported_type(parent_of(self), "nonlinear term", py::str("symbolic value * variable"));
        return constant(cat({RT_STR("("), lconst, RT_STR(") * ("), rconst, RT_STR(")")}));
    }
    if (lvars && rvars) raise_unsupported_type(parent_of(self), "nonlinear term", py::str("variable * variable"));
    if (lvars) {
        py::object rc = to_float(rconst);
        return pair(scaled(ldict, rc), mul(to_float(lconst), rc));
    }
    if (rvars) {
        py::object lc = to_float(lconst);
        return pair(scaled(rdict, lc), mul(lc, to_float(rconst)));
    }
    return constant(mul(to_float(lconst), to_float(rconst)));
}

py::object ev_handle_binop_div(Args &a) {
    auto [self, left, right, env] = a.take<4>();
    py::object l_result = eval(self, left, env);
    py::object r_result = eval(self, right, env);
    check_operands(a, "_handle_binop_div", l_result, r_result);
    py::object ldict, lconst, rdict, rconst;
    unpack2(l_result, ldict, lconst);
    unpack2(r_result, rdict, rconst);
    const bool lvars = has_coefs(ldict), rvars = has_coefs(rdict);
    if (str_or_tuple(lconst) || str_or_tuple(rconst)) {
        if (lvars || rvars)
            raise_unsupported_type(parent_of(self), "nonlinear term", py::str("symbolic value / variable"));
        return constant(cat({RT_STR("("), lconst, RT_STR(") / ("), rconst, RT_STR(")")}));
    }
    if (rvars) raise_unsupported_type(parent_of(self), "nonlinear term", py::str("division by variable"));
    py::object rc;
    try {
        rc = to_float(rconst);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        raise_unsupported_type(parent_of(self), "division", py::str("non-numeric divisor"));
    }
    if (std::fabs(PyFloat_AS_DOUBLE(rc.ptr())) < 1e-12) semantic(a, RT_STR("Division by zero"));
    py::object inv = float_of(1.0 / PyFloat_AS_DOUBLE(rc.ptr()));
    py::object value = mul(to_float(lconst), inv);
    return pair(lvars ? scaled(ldict, inv) : py::object(py::dict()), value);
}

py::object ev_eval_uminus(Args &a) {
    auto [self, expr, env] = a.take<3>();
    py::object d, c;
    unpack2(eval(self, item(expr, RT_STR("value")), env), d, c);
    py::dict coefs;
    for_each_item(d, [&](py::handle k, py::handle v) {
        py::object neg =
            PyFloat_CheckExact(v.ptr()) ? float_of(-PyFloat_AS_DOUBLE(v.ptr())) : steal(PyNumber_Negative(v.ptr()));
        set_item(coefs, k, neg);
    });
    if (str_or_tuple(c)) return pair(coefs, cat({RT_STR("-("), c, RT_STR(")")}));
    return pair(coefs, float_of(-PyFloat_AS_DOUBLE(to_float(c).ptr())));
}

}  // namespace sparseforge::evaluator
