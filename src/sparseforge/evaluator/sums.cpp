// Sums over iterators inside expressions.
#include "bodies.hpp"
#include "common.hpp"
#include "filtered_sums.hpp"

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
    // Once a term's value is text, the value is the text
    // "((base) + (t1)) + (t2)..." of the number so far and the later terms:
    // kept as its pieces and joined once at the end (joining at each term
    // would copy the growing text every time).
    py::object base;      // the number when the value became text
    py::list later;       // the terms from then on
    py::object semantic_error = a.global(RT_STR("SemanticError"));
    auto keeps = [&](py::handle env2) {
        return truthy(method(self, RT_STR("_sum_index_constraint_satisfied"))(expr, env2));
    };
    auto each = [&](py::object env2) {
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
        if (base || str_or_tuple(c)) {
            if (!base) base = float_of(number);
            list_append(later, c);
        } else if (is_number(c)) {
            number += PyFloat_AS_DOUBLE(to_float(c).ptr());
        }
    };
    // Walked one by one: a product of domains is never held as a list.
    for_each_kept(a, gen, self, expr, iterators, env, keeps, each);
    if (!base) return pair(total, float_of(number));
    const Py_ssize_t m = PyList_GET_SIZE(later.ptr());
    py::list pieces;
    for (Py_ssize_t i = 0; i < m; ++i) list_append(pieces, RT_STR("("));
    list_append(pieces, str_of(base));
    for (Py_ssize_t i = 0; i < m; ++i) {
        py::handle c = PyList_GET_ITEM(later.ptr(), i);
        list_append(pieces, RT_STR(") + ("));
        list_append(pieces, PyUnicode_Check(c.ptr()) ? obj(c) : py::object(str_of(c)));
        list_append(pieces, RT_STR(")"));
    }
    return pair(total, join(RT_STR(""), pieces));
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
