// Sums over iterators inside expressions.
#include "bodies.hpp"
#include "common.hpp"
#include "../handler/combinations.hpp"

namespace sparseforge::evaluator {

// The domains are walked with the enclosing environment bound, each inner
// domain with the outer loop values bound (so sum(j in i..n) inside a loop
// over i sees i).  A term that reports a missing entry of sparse data adds
// nothing; every other error propagates.
py::object ev_eval_sum(Args &a) {
    auto [self, expr, env] = a.take<3>();
    py::object iterators = item(expr, RT_STR("iterators"));
    py::object gen = parent_of(self);

    py::dict total;
    double number = 0.0;  // the value while it is a number
    py::object text;      // the value once it has become text
    py::object semantic_error = a.global(RT_STR("SemanticError"));
    auto each = [&](py::object env2) {
        if (!truthy(method(self, RT_STR("_sum_index_constraint_satisfied"))(expr, env2))) return;
        py::object term = item(expr, RT_STR("expression"));
        py::object coefs, c;
        try {
            unpack2(eval_kw(self, term, env2), coefs, c);
        } catch (py::error_already_set &e) {
            if (!e.matches(semantic_error) || !missing_entry(gen, e.value())) throw;
            coefs = py::dict();
            c = float_of(0.0);
        }
        for_each_item(coefs, [&](py::handle k, py::handle v) { add_entry(total, k, to_float(v)); });
        if (text || str_or_tuple(c)) {
            py::object so_far = text ? text : float_of(number);
            text = cat({RT_STR("("), so_far, RT_STR(") + ("), c, RT_STR(")")});
        } else if (is_number(c)) {
            number += PyFloat_AS_DOUBLE(to_float(c).ptr());
        }
    };
    // Walked one by one: a product of domains is never held as a list.
    handler::for_each_combination(a, gen, iterators, env, each);
    return pair(total, text ? text : float_of(number));
}

py::object ev_sum_index_constraint_satisfied(Args &a) {
    auto [self, expr, env2] = a.take<3>();
    py::object condition = get(expr, RT_STR("index_constraint"));
    if (condition.is_none()) return py::bool_(true);
    py::object coef, val;
    unpack2(eval(self, condition, env2), coef, val);
    logs::DebugLog log(a);
    log({RT_STR("[SCIPY_SUM] index_constraint="), condition, RT_STR(", env2="), env2, RT_STR(", cond_val="), val});
    return py::bool_(filter_keeps(parent_of(self), condition, env2, coef, val));
}

}  // namespace sparseforge::evaluator
