// Helpers of the logical cases (see logic.hpp).
#include "logic.hpp"
#include "combinations.hpp"
#include "predicates.hpp"
#include "../evaluator/common.hpp"
#include "../reification/columns.hpp"

#include <cmath>

namespace sparseforge::handler::logic {

using namespace pyops;
namespace pr = predicates;

// The work is delegated to `reification::var_column`, which also gets the builder and the call's
// env. The name that comes back may have no column yet, so callers here pass it through
// `column_index` or `column_of` before using it.
py::object column_name(const Call &c, py::handle var) { return reification::var_column(c.build, var, c.env); }

// A negative result from `column_of` means the name is absent. It is turned into a Python KeyError
// carrying the name object itself, so no caller ever indexes with -1.
Py_ssize_t column_index(const Call &c, py::handle name) {
    const Py_ssize_t index = c.build.column_of(name);
    if (index < 0) {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        throw py::error_already_set();
    }
    return index;
}

bool is_binary(const Call &c, Py_ssize_t column) { return reification::is_binary_column(c.build, column); }

// The column is looked up before the commit, so an unknown name throws with no row added.
void fix_column(Call &c, py::handle name, double value) {
    RowTerms row;
    row.add(column_index(c, name), 1.0);
    c.build.commit(System::Eq, row, value);
}

void infeasible_row(Call &c) { c.build.commit(System::Eq, RowTerms(), 1.0); }

py::object reify(Call &c, py::handle node) { return constraintbuild::bool_expr_var(c.build, node, c.env); }

// Callers must test the result for null before using it. Errors that `ordinary` rejects go on to
// the caller instead of being read as "cannot be reified".
py::object try_reify(Call &c, py::handle node) {
    try {
        return reify(c, node);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return py::object();
    }
}

// The class is fetched through the call's globals at each check, and `matches` follows Python's
// except rule, so subclasses count too.
bool is_semantic(const Call &c, const py::error_already_set &e) { return e.matches(c.args.global("SemanticError")); }

// `absent` stands in only when the "value" key is missing; a key that is present is judged by its
// own truth value. The default differs by caller: `literal_conjunction` passes true, `compare_01`
// false.
bool literal_truth(py::handle literal, bool absent) {
    if (!contains(literal, RT_STR("value"))) return absent;
    return truthy(item(literal, RT_STR("value")));
}

Verdict compare_01(py::handle op, py::handle right) {
    double v;
    if (pr::is_bool_literal(right)) {
        v = literal_truth(right, false) ? 1.0 : 0.0;
    } else if (pr::is_num(right)) {
        py::object value = get(right, RT_STR("value"));
        if (!is_number(value)) return {};
        v = PyFloat_AsDouble(value.ptr());
        // -1.0 is both a legal value and the error return of PyFloat_AsDouble, so only a pending
        // Python error tells them apart.
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!std::isfinite(v)) return {};
    } else {
        return {};
    }
    // Equality is settled before the 0/1 test, so t == 2 still gives Fix with 2. For a 0/1 column
    // that row cannot be satisfied, which is the right meaning.
    if (is(op, RT_STR("=="))) return {Verdict::Fix, v};
    if (v != 0.0 && v != 1.0) return {};
    if (is(op, RT_STR("!="))) return {Verdict::Fix, 1.0 - v};
    if (is(op, RT_STR(">="))) return v == 1.0 ? Verdict{Verdict::Fix, 1.0} : Verdict{Verdict::Holds};
    if (is(op, RT_STR("<="))) return v == 0.0 ? Verdict{Verdict::Fix, 0.0} : Verdict{Verdict::Holds};
    return {};
}

// This swaps sides and does not negate: 1 <= t becomes t >= 1, not t > 1.
py::object mirrored(py::handle op) {
    if (is(op, RT_STR("<="))) return obj(RT_STR(">="));
    if (is(op, RT_STR(">="))) return obj(RT_STR("<="));
    if (is(op, RT_STR("<"))) return obj(RT_STR(">"));
    if (is(op, RT_STR(">"))) return obj(RT_STR("<"));
    return obj(op);
}

namespace {

// Only nodes of the same operator are opened. With "and", (a and b) and (c or d) gives a, b, (c or
// d). The guard bounds the recursion on deeply nested trees.
void flatten_into(py::handle node, py::handle op_type, std::vector<py::object> &out) {
    rt::RecursionGuard guard(" while flattening a boolean tree");
    if (PyDict_Check(node.ptr()) && is(get(node, RT_STR("type")), op_type)) {
        py::object left = item(node, RT_STR("left"));
        py::object right = item(node, RT_STR("right"));
        flatten_into(left, op_type, out);
        flatten_into(right, op_type, out);
    } else {
        out.push_back(obj(node));
    }
}

}  // namespace

std::vector<py::object> flatten(py::handle node, py::handle op_type) {
    std::vector<py::object> out;
    flatten_into(node, op_type, out);
    return out;
}

std::pair<py::object, int> resolve_var_and_polarity(Call &c, py::handle atom) {
    if (!pr::has_type(atom, {"constraint"}) || !is(get(atom, RT_STR("op")), RT_STR("==")))
        raise_semantic_global(c.args, RT_STR("Unsupported atomic boolean term for SciPy AND/OR linearization"));
    py::object left = item(atom, RT_STR("left")), right = item(atom, RT_STR("right"));
    py::object var, number;
    if (pr::is_var(left) && pr::is_number_01(right)) {
        var = left;
        number = right;
    } else if (pr::is_number_01(left) && pr::is_var(right)) {
        var = right;
        number = left;
    } else {
        raise_semantic_global(c.args, RT_STR("Unsupported comparison in boolean linearization (expected v == 0/1)"));
    }
    py::object name = column_name(c, var);
    // `column_of` is used here rather than `column_index` so that a missing column raises
    // SemanticError. `literal_conjunction` catches that one and falls back to the reified column,
    // while a KeyError would escape it.
    const Py_ssize_t index = c.build.column_of(name);
    if (index < 0)
        raise_semantic_global(
            c.args, cat({RT_STR("Variable '"), name, RT_STR("' not found for boolean linearization")}));
    // v == 1 and v == 0 are the column and its complement only when the
    // column takes no other value.
    if (!is_binary(c, index))
        raise_semantic_global(
            c.args, cat({RT_STR("Variable '"), name, RT_STR("' is not a binary column for boolean linearization")}));
    const bool one = rt::eq(get(number, RT_STR("value")), py::int_(1));
    return {name, one ? 1 : -1};
}

void for_each_term(Call &c, py::handle sum_node, const std::function<void(py::object env2)> &visit) {
    py::object iterators = get(sum_node, RT_STR("iterators"), py::list());
    py::object filter = get(sum_node, RT_STR("index_constraint"));
    auto eval_expr = method(c.self, RT_STR("_eval_expr"));
    for_each_combination(c.args, c.self, iterators, env_copy(c), [&](py::object env2) {
        if (!filter.is_none()) {
            // The filter is evaluated under this combination's env2, since it may depend on the
            // loop values. Returning from the lambda skips this combination only; the walk goes
            // on.
            py::object coefs, value;
            unpack2(eval_expr(filter, env2), coefs, value);
            if (!evaluator::filter_keeps(c.self, filter, env2, coefs, value)) return;
        }
        visit(std::move(env2));
    });
}

std::pair<py::object, py::object> count_threshold(py::handle op, py::handle bound) {
    const bool strict_gt = is(op, RT_STR(">")), strict_lt = is(op, RT_STR("<"));
    py::object nonstrict = strict_gt ? obj(RT_STR(">=")) : strict_lt ? obj(RT_STR("<=")) : obj(op);
    if (PyLong_Check(bound.ptr())) {
        if (strict_gt) return {nonstrict, add(bound, py::int_(1))};
        if (strict_lt) return {nonstrict, steal(PyNumber_Subtract(bound.ptr(), py::int_(1).ptr()))};
        return {nonstrict, obj(bound)};
    }
    const double k = PyFloat_AsDouble(bound.ptr());
    if (k == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double out = k;
    if (strict_gt) out = std::floor(k) + 1.0;
    else if (strict_lt) out = std::ceil(k) - 1.0;
    else if (is(op, RT_STR(">="))) out = std::ceil(k);
    else if (is(op, RT_STR("<="))) out = std::floor(k);
    // An unchanged bound is returned as the original object, keeping its Python type. "==" always
    // ends here, so == 2.5 stays as it is and no count can meet it.
    if (out == k) return {nonstrict, obj(bound)};
    return {nonstrict, py::float_(out)};
}

// x - y >= 2 is committed as -x + y <= -2. Whatever is not ">=", ">" or "==" goes to the
// less-or-equal system as it stands, so strict bounds must already be tightened, for instance by
// `count_threshold`.
void commit_comparison(Call &c, py::handle op, const RowTerms &terms, py::handle rhs) {
    if (is_one_of(op, {">=", ">"})) {
        RowTerms negated;
        for (const auto &t : terms.terms()) {
            // Each term keeps its set-or-add mode, so repeated columns combine in the negated row
            // just as they did in the original.
            if (t.replace) negated.set(t.column, -t.value);
            else negated.add(t.column, -t.value);
        }
        c.build.commit(System::Ub, negated, steal(PyNumber_Negative(rhs.ptr())));
    } else if (is(op, RT_STR("=="))) {
        c.build.commit(System::Eq, terms, rhs);
    } else {
        c.build.commit(System::Ub, terms, rhs);
    }
}

// With n = 3 and k = 2 the rows are 2y - sum <= 0 and sum - 2y <= 1. y = 1 then forces sum >= 2
// and leaves the upper row slack at 3; y = 0 forces sum <= 1. This relies on y being 0/1 and on k
// being whole, since a sum between k - 1 and k would fit neither value of y.
void tie_to_count(Call &c, Py_ssize_t y, const std::vector<Py_ssize_t> &counted, double k) {
    const double n = static_cast<double>(counted.size());
    RowTerms at_least, at_most;
    at_least.add(y, k);
    for (Py_ssize_t z : counted) {
        at_least.add(z, -1.0);
        at_most.add(z, 1.0);
    }
    at_most.add(y, -(n - k + 1.0));
    c.build.commit(System::Ub, at_least, 0.0);
    c.build.commit(System::Ub, at_most, k - 1.0);
}

}  // namespace sparseforge::handler::logic
