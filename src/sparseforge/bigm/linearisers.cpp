// The disjunction and conjunction linearisers: dense rows in the generator's
// own constraint lists (A_ub / b_ub, A_eq / b_eq).
//
// Strict comparisons, which the rows of <=, >= and == do not cover, keep a
// margin s between the sides (bigm::separation): exact where the
// difference only takes values on a lattice, else a margin that grows with
// the row's big-M.  A != is the disjunction of its two strict
// halves (a < b or a > b): in a disjunction each half is a disjunct of its
// own, and as a conjunct it is written as a disjunction of the two.
// Any other operator is refused, rather than letting its flag satisfy the
// disjunction with no row behind it.
#include "../bodies.hpp"
#include "../evaluator/common.hpp"
#include "bigm.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sparseforge {

using namespace pyops;

namespace {

enum class Op { Le, Ge, Eq, Lt, Gt, Other };

Op op_of(py::handle op) {
    if (is(op, RT_STR("<="))) return Op::Le;
    if (is(op, RT_STR(">="))) return Op::Ge;
    if (is(op, RT_STR("=="))) return Op::Eq;
    if (is(op, RT_STR("<"))) return Op::Lt;
    if (is(op, RT_STR(">"))) return Op::Gt;
    return Op::Other;
}

struct Difference {
    py::dict coefs;
    py::object constant;
};

// left - right of a comparison, each side through `side`.
template <typename Side>
Difference difference(py::handle comp, Side &&side) {
    py::object left_coefs, left_const, right_coefs, right_const;
    unpack2(side(item(comp, RT_STR("left"))), left_coefs, left_const);
    py::object right = item(comp, RT_STR("right"));
    if (PyDict_Check(right.ptr())) {
        unpack2(side(right), right_coefs, right_const);
    } else {
        right_coefs = py::dict();
        right_const = is_number(right) ? obj(right) : evaluator::float_of(0.0);
    }
    return {bigm::difference_coefs(left_coefs, right_coefs),
            steal(PyNumber_Subtract(left_const.ptr(), right_const.ptr()))};
}

// A shallow copy of the comparison with another operator.
py::object with_op(py::handle comp, const char *op) {
    py::object copy = steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), comp.ptr()));
    set_item(copy, RT_STR("op"), py::str(op));
    return copy;
}

py::list float_list(const std::vector<double> &row) {
    py::list out(row.size());
    for (size_t i = 0; i < row.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), steal(PyFloat_FromDouble(row[i])).release().ptr());
    return out;
}

void append_row(py::handle self, const char *matrix, const char *rhs_list, const std::vector<double> &row,
                py::handle rhs) {
    method(rt::attr(self, py::str(matrix)), RT_STR("append"))(float_list(row));
    method(rt::attr(self, py::str(rhs_list)), RT_STR("append"))(rhs);
}

Py_ssize_t position(py::handle column, size_t width) {
    const Py_ssize_t at = PyNumber_AsSsize_t(steal(PyNumber_Index(column.ptr())).ptr(), PyExc_IndexError);
    if (at == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (at < 0 || static_cast<size_t>(at) >= width) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }
    return at;
}

// The separation of a strict comparison on a row whose big-M (or, on a
// row without one, whose largest coefficient) is `scale`.
double separation(const rt::Args &a, py::handle self, const Difference &d, double scale) {
    return bigm::separation(a, self, d.coefs, bigm::number_of(d.constant), scale);
}

// The largest coefficient of a difference in magnitude.
double coefficient_scale(const Difference &d) {
    double scale = 0.0;
    evaluator::for_each_item(d.coefs, [&](py::handle, py::handle coef) {
        scale = std::max(scale, std::fabs(bigm::number_of(coef)));
    });
    return scale;
}

py::object env_for(py::handle env) {
    return PyDict_Check(env.ptr()) && PyDict_GET_SIZE(env.ptr()) > 0 ? obj(env) : py::object(py::dict());
}

}  // namespace

py::object gen_linearize_or(Args &a) {
    auto [self, comparisons, env] = a.take<3>();
    py::object env_eval = env_for(env);
    py::list flags;
    auto eval_side = [&](py::handle expr) { return method(self, RT_STR("_eval_expr"))(expr, env_eval); };

    // One disjunct: its flag, then its rows (relaxed by M while the flag is 0).
    auto disjunct = [&](py::handle comp, py::handle op_text) {
        py::object z = method(self, RT_STR("_ensure_aux_binary"))(RT_STR("or_flag"));
        list_append(flags, z);
        const double m = bigm::number_of(
            rt::attr(self, RT_STR("_big_m_for_comparison"))(comp, py::arg("env") = env_eval));
        Difference d = difference(comp, eval_side);
        const double constant = bigm::number_of(d.constant);
        const Op op = op_of(op_text);
        if (op == Op::Other)
            raise(method(self, RT_STR("_unsupported_operator_error"))(RT_STR("disjunction"), op_text));
        const double s = (op == Op::Lt || op == Op::Gt) ? separation(a, self, d, m) : 0.0;
        py::object var_indices = rt::attr(self, RT_STR("var_indices"));
        auto write = [&](double sign, double rhs) {
            const size_t width = static_cast<size_t>(size(rt::attr(self, RT_STR("var_names"))));
            std::vector<double> row(width, 0.0);
            evaluator::for_each_item(d.coefs, [&](py::handle name, py::handle coef) {
                row[static_cast<size_t>(position(item(var_indices, name), width))] += sign * bigm::number_of(coef);
            });
            row[static_cast<size_t>(position(item(var_indices, z), width))] += m;
            append_row(self, "A_ub", "b_ub", row, py::float_(rhs));
        };
        // sign +1: d + M z <= M - s; sign -1: -d + M z <= M - s (s = 0 for
        // the non-strict ones).
        if (op == Op::Le || op == Op::Eq || op == Op::Lt) write(1.0, m - constant - s);
        if (op == Op::Ge || op == Op::Eq || op == Op::Gt) write(-1.0, m + constant - s);
    };

    py::object items = steal(PySequence_List(comparisons.ptr()));
    for (py::handle comp : items) {
        py::object op = get(comp, RT_STR("op"));
        if (is(op, RT_STR("!="))) {
            disjunct(with_op(comp, "<"), RT_STR("<"));
            disjunct(with_op(comp, ">"), RT_STR(">"));
        } else {
            disjunct(comp, op);
        }
    }
    if (PyList_GET_SIZE(flags.ptr()) > 0) {
        const size_t width = static_cast<size_t>(size(rt::attr(self, RT_STR("var_names"))));
        py::object var_indices = rt::attr(self, RT_STR("var_indices"));
        std::vector<double> row(width, 0.0);
        for (py::handle z : flags) row[static_cast<size_t>(position(item(var_indices, z), width))] -= 1.0;
        append_row(self, "A_ub", "b_ub", row, py::float_(-1.0));
    }
    return py::none();
}

py::object gen_expand_and(Args &a) {
    auto [self, comparisons, env] = a.take<3>();
    py::object env_eval = env_for(env);
    auto accumulate = [&](py::handle expr) {
        return rt::attr(self, RT_STR("_accumulate_sum_to_dict"))(expr, py::arg("env") = env_eval,
                                                                  py::arg("sign") = 1);
    };
    py::object items = steal(PySequence_List(comparisons.ptr()));
    for (py::handle comp : items) {
        if (is(get(comp, RT_STR("op")), RT_STR("!="))) {
            // a != b holds when one of its strict halves does.
            py::list halves;
            halves.append(with_op(comp, "<"));
            halves.append(with_op(comp, ">"));
            method(self, RT_STR("_linearize_or"))(halves, env_eval);
            continue;
        }
        Difference d = difference(comp, accumulate);
        py::object op_text = item(comp, RT_STR("op"));
        const Op op = op_of(op_text);
        if (op == Op::Other)
            raise(method(self, RT_STR("_unsupported_operator_error"))(RT_STR("conjunction"), op_text));
        const size_t width = static_cast<size_t>(size(rt::attr(self, RT_STR("var_names"))));
        py::object var_indices = rt::attr(self, RT_STR("var_indices"));
        const double sign = (op == Op::Ge || op == Op::Gt) ? -1.0 : 1.0;
        std::vector<double> row(width, 0.0);
        evaluator::for_each_item(d.coefs, [&](py::handle key, py::handle coef) {
            Py_ssize_t at = -1;
            if (PyLong_Check(key.ptr())) {
                at = PyLong_AsSsize_t(key.ptr());
                if (at == -1 && PyErr_Occurred()) {
                    PyErr_Clear();  // far beyond the row
                    return;
                }
            } else if (py::object column = get(var_indices, key); !column.is_none()) {
                at = PyNumber_AsSsize_t(steal(PyNumber_Index(column.ptr())).ptr(), PyExc_IndexError);
                if (at == -1 && PyErr_Occurred()) throw py::error_already_set();
            }
            if (at < 0 || static_cast<size_t>(at) >= width) return;  // no column of this row
            row[static_cast<size_t>(at)] += sign * bigm::number_of(coef);
        });
        // ==, <=: row . x <= -constant (== for ==); >=: -row . x <= constant;
        // the strict ones move the right-hand side by the separation.
        py::object rhs = op == Op::Ge || op == Op::Gt ? d.constant : steal(PyNumber_Negative(d.constant.ptr()));
        if (op == Op::Lt || op == Op::Gt)
            rhs = steal(PyNumber_Subtract(rhs.ptr(), py::float_(separation(a, self, d, coefficient_scale(d))).ptr()));
        if (op == Op::Eq)
            append_row(self, "A_eq", "b_eq", row, rhs);
        else
            append_row(self, "A_ub", "b_ub", row, rhs);
    }
    return py::none();
}

}  // namespace sparseforge
