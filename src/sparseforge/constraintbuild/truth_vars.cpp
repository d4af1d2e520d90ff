// Truth columns of comparisons: a binary column z equal to the truth of a
// linear comparison d = left - right  op  0, tied to it by big-M rows, and
// cached under the comparison's key for the generator's life.
//
// Rows (M the comparison's big-M, s the separation of bigm::separation:
// 1/k when d only takes values on a lattice (1/k)Z, else a margin that grows
// with M, 10 * BOOL_EPS * (1 + M); w a helper binary choosing the side of a
// difference):
//   <=   d + M z <= M                 z = 1 forces d <= 0
//        -d - M z <= -s               z = 0 forces d >= s
//   >=   -d + M z <= M                z = 1 forces d >= 0
//        d - M z <= -s                z = 0 forces d <= -s
//   ==   d + M z <= M, -d + M z <= M  z = 1 forces d = 0
//        -d - M w - M z <= -s         z = 0 forces d >= s (w = 0)
//        d + M w - M z <= M - s                  or d <= -s (w = 1)
//   !=   d - M z <= 0, -d - M z <= 0  z = 0 forces d = 0
//        -d - M w + M z <= M - s      z = 1 forces d >= s (w = 0)
//        d + M w + M z <= 2M - s                 or d <= -s (w = 1)
// (constants of d moved to the right-hand side).  Both == and != are tied
// both ways, so z keeps its meaning under `not` and as an antecedent, and
// every row leaves the model's own columns free within their bounds.
//
// Rows are accumulated by column (never as dense rows over all columns)
// and written in column order: the same triplets, in the same order and
// with the same values, as dense rows thinned to their nonzeros.
#include "../bigm/bigm.hpp"
#include "../evaluator/common.hpp"
#include "../resolution/common.hpp"
#include "keys.hpp"
#include "../column_names.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace sparseforge::constraintbuild {

using namespace pyops;

namespace {

enum class Cmp { Le, Ge, Eq, Ne };

std::optional<Cmp> truth_op(py::handle op) {
    if (is(op, RT_STR("<="))) return Cmp::Le;
    if (is(op, RT_STR(">="))) return Cmp::Ge;
    if (is(op, RT_STR("=="))) return Cmp::Eq;
    if (is(op, RT_STR("!="))) return Cmp::Ne;
    return std::nullopt;
}

const char *op_text(Cmp op) {
    switch (op) {
        case Cmp::Le: return "<=";
        case Cmp::Ge: return ">=";
        case Cmp::Eq: return "==";
        default: return "!=";
    }
}

py::object copy_env(py::handle env) {
    if (PyDict_Check(env.ptr())) return steal(PyDict_Copy(env.ptr()));
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), env.ptr()));
}

py::object cache_get(py::handle cache, py::handle key) {
    guard_key(key);
    if (PyDict_CheckExact(cache.ptr())) return dict_find(cache, key);
    return contains(cache, key) ? item(cache, key) : py::object();
}

// A new binary column "cmp_flag_<n>": n the number of cached truth columns,
// or the next number whose name is not a column yet.
py::object register_truth_column(BuildScope &scope) {
    py::handle self = scope.self;
    py::object var_indices = rt::attr(self, RT_STR("var_indices"));
    Py_ssize_t n = std::max(size(scope.comparison_truth_cache), scope.next_cmp_flag);
    py::str name;
    while (true) {
        name = py::str("cmp_flag_" + std::to_string(n));
        if (!contains(var_indices, name)) break;
        ++n;
    }
    scope.next_cmp_flag = n + 1;
    column_names::add_binary_column(self, name);
    return name;
}

// The column of a name that the scope just registered.
Py_ssize_t column_of_new(BuildScope &scope, py::handle name) {
    const Py_ssize_t col = scope.column_of(name);
    if (col < 0) {
        PyErr_Format(PyExc_KeyError, "%R is not a column", name.ptr());
        throw py::error_already_set();
    }
    return col;
}

// The constant of an evaluated side as a float.
double coerce_numeric(const rt::Args &a, py::handle v) {
    if (is_number(v)) return bigm::number_of(v);
    if (PyUnicode_Check(v.ptr())) {
        PyObject *f = PyFloat_FromString(v.ptr());
        if (f) {
            const double d = PyFloat_AsDouble(f);
            Py_DECREF(f);
            return d;
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        raise_semantic_global(
            a, concat({RT_STR("Non-numeric term '"), text(v), RT_STR("' in linear comparison; cannot linearize")}));
    }
    raise_semantic_global(a, cat({RT_STR("Unsupported constant type "), evaluator::type_of(v),
                                  RT_STR(" in linear comparison")}));
}

// The difference's terms by column, in the order of its coefficients
// (names that are no column left out, as a dense row would drop them).
using Terms = std::vector<std::pair<Py_ssize_t, double>>;

Terms terms_of(BuildScope &scope, py::handle coefs) {
    Terms t;
    evaluator::for_each_item(coefs, [&](py::handle name, py::handle coef) {
        const double v = bigm::number_of(coef);
        const Py_ssize_t col = scope.column_of(name);
        if (col >= 0) t.emplace_back(col, v);
    });
    return t;
}

// One <= row: sign * d's terms, then the binaries' coefficients.
void write_row(BuildScope &scope, const Terms &d, double sign,
               std::initializer_list<std::pair<Py_ssize_t, double>> binaries, double rhs) {
    RowTerms row;
    for (const auto &[col, v] : d) row.add(col, sign * v);
    for (const auto &[col, v] : binaries) row.add(col, v);
    scope.commit(System::Ub, row, rhs);
}

// The comparison's big-M: `_big_m_for_comparison(node, env=env)`, BIG_M_DEFAULT
// when that fails.  While neither it nor `_eval_expr` is replaced, it is
// computed here from the difference already at hand, its constants read as
// numbers as the rows read them: the method would evaluate both sides
// again to the same form and give the same number, or, for a number
// written as text, the default, whose margin would cut the model.
double big_m(BuildScope &scope, py::handle node, py::handle env, py::handle coefs, double k) {
    py::handle self = scope.self;
    if (evaluator::unreplaced(self, RT_STR("_big_m_for_comparison")) &&
        evaluator::unreplaced(self, RT_STR("_eval_expr"))) {
        try {
            const double m = bigm::big_m_of(scope.args(), self, coefs, k);
            if (std::isfinite(m)) return m;
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
        }
        return bigm::big_m_default(scope.args());
    }
    try {
        return bigm::number_of(rt::attr(self, RT_STR("_big_m_for_comparison"))(node, py::arg("env") = env));
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return bigm::big_m_default(scope.args());
    }
}

void comment(BuildScope &scope, const char *line) {
    method(scope.self, RT_STR("_add_code_line"))(py::str(line));
}

// ------------------------------------------------- sums of comparisons

py::object unwrap_paren(py::handle node) {
    rt::RecursionGuard guard(" while unwrapping parentheses");
    if (PyDict_Check(node.ptr()) && is(get(node, RT_STR("type")), RT_STR("parenthesized_expression")))
        return unwrap_paren(get(node, RT_STR("expression")));
    return obj(node);
}

bool simple_comparison(py::handle node) {
    return PyDict_Check(node.ptr()) && is(get(node, RT_STR("type")), RT_STR("binop")) &&
           is_one_of(get(node, RT_STR("op")), {">=", "<=", "==", ">", "<"}) &&
           is(get(node, RT_STR("sem_type")), RT_STR("boolean"));
}

// The truth columns of the terms of a sum of comparisons (one per kept
// combination of its loop values), or nothing when `sum_node` is no such
// sum.
std::optional<std::vector<py::object>> sum_truths(BuildScope &scope, py::handle sum_node, py::handle env) {
    py::handle self = scope.self;
    py::object node = unwrap_paren(sum_node);
    if (!PyDict_Check(node.ptr()) || !is(get(node, RT_STR("type")), RT_STR("sum"))) return std::nullopt;
    py::object body = unwrap_paren(get(node, RT_STR("expression")));
    if (!simple_comparison(body)) return std::nullopt;

    py::object loop_vars, loop_ranges;
    unpack2(method(self, RT_STR("_unroll_iterators"))(get(node, RT_STR("iterators"), py::list())), loop_vars,
            loop_ranges);
    py::object names = steal(PySequence_List(loop_vars.ptr()));
    std::vector<py::object> ranges;
    for (py::handle r : steal(PySequence_List(loop_ranges.ptr()))) ranges.push_back(steal(PySequence_List(r.ptr())));
    py::object filter = get(node, RT_STR("index_constraint"));
    py::object op = get(body, RT_STR("op")), left = get(body, RT_STR("left")), right = get(body, RT_STR("right"));

    std::vector<py::object> out;
    for (const auto &r : ranges)
        if (PyList_GET_SIZE(r.ptr()) == 0) return out;
    // A column for every combination: the product is bounded first.
    std::vector<resolution::ProductLevel> path;
    long double product = 1.0L;
    for (size_t i = 0; i < ranges.size() && i < static_cast<size_t>(PyList_GET_SIZE(names.ptr())); ++i)
        resolution::enter_product_level(scope.args(), path, product,
                                        {obj(PyList_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i))), ranges[i],
                                         py::object()});
    // The product, the first loop outermost.
    resolution::LoopScope loops(self, get(node, RT_STR("iterators"), py::list()));
    std::vector<Py_ssize_t> at(ranges.size(), 0);
    while (true) {
        py::object env2 = copy_env(env);
        for (size_t i = 0; i < ranges.size() && i < static_cast<size_t>(PyList_GET_SIZE(names.ptr())); ++i)
            set_item(env2, PyList_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i)),
                     PyList_GET_ITEM(ranges[i].ptr(), at[i]));
        bool keep = true;
        if (!filter.is_none()) {
            py::object coef, val;
            unpack2(method(self, RT_STR("_eval_expr"))(filter, env2), coef, val);
            keep = !evaluator::has_coefs(coef) && truthy(val);
        }
        if (keep) {
            py::dict term;
            term[RT_STR("type")] = RT_STR("binop");
            term[RT_STR("op")] = op;
            term[RT_STR("left")] = left;
            term[RT_STR("right")] = right;
            term[RT_STR("sem_type")] = RT_STR("boolean");
            out.push_back(comparison_truth_var(scope, term, env2));
        }
        // Next combination, the last loop fastest.
        size_t i = ranges.size();
        while (i > 0) {
            --i;
            if (++at[i] < PyList_GET_SIZE(ranges[i].ptr())) break;
            at[i] = 0;
            if (i == 0) return out;
        }
        if (ranges.empty()) return out;
    }
}

// The constant value of an expression, or nothing.
std::optional<double> ground_numeric(BuildScope &scope, py::handle expr, py::handle env) {
    py::object coef, val;
    unpack2(method(scope.self, RT_STR("_eval_expr"))(expr, copy_env(env)), coef, val);
    if (evaluator::has_coefs(coef) || !is_number(val)) return std::nullopt;
    return bigm::number_of(val);
}

// An == between a count of true comparisons and their number: the
// conjunction of the terms' truth columns.  Null when it does not apply.
py::object conjunction_of_sum(BuildScope &scope, py::handle node, py::handle env, py::handle key) {
    auto left = sum_truths(scope, get(node, RT_STR("left")), env);
    auto right = sum_truths(scope, get(node, RT_STR("right")), env);
    if (!left && !right) return py::object();
    const std::vector<py::object> &z_names = left ? *left : *right;
    py::object other = get(node, left ? RT_STR("right") : RT_STR("left"));
    const std::optional<double> k = ground_numeric(scope, other, env);
    const double count = static_cast<double>(z_names.size());
    if (!k || !(std::fabs(*k - count) < 1e-12)) return py::object();

    py::object b = register_truth_column(scope);
    const Py_ssize_t b_col = column_of_new(scope, b);
    RowTerms closing;
    for (const py::object &z : z_names) {
        // b = 1 forces z = 1.
        RowTerms row;
        row.add(b_col, 1.0);
        const Py_ssize_t z_col = scope.column_of(z);
        if (z_col >= 0) {
            row.add(z_col, -1.0);
            closing.add(z_col, 1.0);
        }
        scope.commit(System::Ub, row, 0.0);
    }
    // All terms true force b = 1.
    closing.add(b_col, -1.0);
    scope.commit(System::Ub, closing, count - 1.0);
    set_item(scope.comparison_truth_cache, key, b);
    comment(scope, "# comparison truth var for conjunction of sum-comparisons");
    return b;
}

}  // namespace

py::object comparison_truth_var(BuildScope &scope, py::handle node, py::handle env) {
    rt::RecursionGuard guard(" while making a comparison truth column");
    if (scope.closed()) {
        // Before anything is registered: a column without its rows would
        // be a comparison that holds whatever its value.
        PyErr_SetString(PyExc_RuntimeError, "the constraint build has ended: no truth column can be added");
        throw py::error_already_set();
    }
    const rt::Args a = scope.args();
    py::handle self = scope.self;
    std::optional<Cmp> op;
    if (PyDict_Check(node.ptr()) && is(get(node, RT_STR("type")), RT_STR("binop")) &&
        is(get(node, RT_STR("sem_type")), RT_STR("boolean")))
        op = truth_op(get(node, RT_STR("op")));
    if (!op) raise_semantic_global(a, RT_STR("Not a supported comparison binop for truth var"));

    py::object key = comparison_key(scope, node, env);
    if (py::object cached = cache_get(scope.comparison_truth_cache, key)) return cached;
    if (*op == Cmp::Eq) {
        if (py::object b = conjunction_of_sum(scope, node, env, key)) return b;
    }

    // d = left - right.
    auto eval_expr = method(self, RT_STR("_eval_expr"));
    py::object left_coefs, left_val, right_coefs, right_val;
    unpack2(eval_expr(item(node, RT_STR("left")), copy_env(env)), left_coefs, left_val);
    unpack2(eval_expr(item(node, RT_STR("right")), copy_env(env)), right_coefs, right_val);
    const double lv = coerce_numeric(a, left_val), rv = coerce_numeric(a, right_val);
    py::dict coefs = bigm::difference_coefs(left_coefs, right_coefs);
    const double k = lv - rv;

    py::object z = register_truth_column(scope);
    const double m = big_m(scope, node, env, coefs, k);
    // An exact margin where d lies on a lattice; elsewhere one that the
    // solver's tolerances, moved by M, cannot bridge.
    const double s = bigm::separation(a, self, coefs, k, m);
    const Terms d = terms_of(scope, coefs);
    const Py_ssize_t zc = column_of_new(scope, z);

    switch (*op) {
        case Cmp::Le:
            write_row(scope, d, 1.0, {{zc, m}}, m - k);
            write_row(scope, d, -1.0, {{zc, -m}}, k - s);
            break;
        case Cmp::Ge:
            write_row(scope, d, -1.0, {{zc, m}}, m + k);
            write_row(scope, d, 1.0, {{zc, -m}}, -k - s);
            break;
        case Cmp::Eq:
        case Cmp::Ne: {
            py::object w = method(self, RT_STR("_ensure_aux_binary"))(concat({z, RT_STR("_side")}));
            const Py_ssize_t wc = column_of_new(scope, w);
            if (*op == Cmp::Eq) {
                write_row(scope, d, 1.0, {{zc, m}}, m - k);
                write_row(scope, d, -1.0, {{zc, m}}, m + k);
                write_row(scope, d, -1.0, {{wc, -m}, {zc, -m}}, k - s);
                write_row(scope, d, 1.0, {{wc, m}, {zc, -m}}, m - k - s);
            } else {
                write_row(scope, d, 1.0, {{zc, -m}}, -k);
                write_row(scope, d, -1.0, {{zc, -m}}, k);
                write_row(scope, d, -1.0, {{wc, -m}, {zc, m}}, m + k - s);
                write_row(scope, d, 1.0, {{wc, m}, {zc, m}}, 2.0 * m - k - s);
            }
            break;
        }
    }
    set_item(scope.comparison_truth_cache, key, z);
    comment(scope, (std::string("# comparison truth var for ") + op_text(*op)).c_str());
    return z;
}

}  // namespace sparseforge::constraintbuild
