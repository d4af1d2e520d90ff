// The counting cases over 0/1 columns: weighted boolean sums (the early
// form, and the later one on the normalised sides), counts of comparisons
// over iterators, and the reified count y == (count >= k).  Every term of a
// sum (each combination of its loop values that its filter keeps) has the
// truth column z of its boolean expression (boolean reification).
//
//   weighted:  sum w z  op  r       one row; a strict "> r" / "< r" is
//                                   met exactly on the lattice of the
//                                   weights' common denominator k (as a
//                                   linear row is: ">= (floor(k r) + 1) / k",
//                                   so ">= floor(r) + 1" for whole weights),
//                                   else r -/+ a margin no tolerance
//                                   bridges
//   count:     sum z  op  k         the same with w = 1, k rounded to the
//                                   non-strict whole bound
//   reified:   y == (sum z >= K)    K y - sum z <= 0
//                                   sum z - (n - K + 1) y <= K - 1
#include "call.hpp"
#include "linear_sides.hpp"
#include "logic.hpp"
#include "predicates.hpp"
#include "../evaluator/common.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

const std::initializer_list<const char *> kCountOperators = {">=", "==", "<=", ">", "<"};

// The truth column of `node` in a term's environment, as a column index.
Py_ssize_t truth_column(Call &c, py::handle node, py::handle env2) {
    return logic::column_index(c, constraintbuild::bool_expr_var(c.build, node, env2));
}

// Whether the truth-valued factor `node` reads no decision variable: every
// name in it is a loop variable (in `loops`, the enclosing loops' and the
// sums' on the way) or names no variable, no decision expression and no
// column.  Such a factor is a comparison on data: 0 or 1 for each term, a
// number the term is multiplied by (the linear case reads it), not a
// truth column.
bool reads_no_variable(const Call &c, py::handle node, py::handle loops) {
    rt::RecursionGuard guard(" while reading a truth-valued factor");
    if (PyList_Check(node.ptr()) || PyTuple_Check(node.ptr())) {
        py::object items = steal(PySequence_List(node.ptr()));
        for (py::handle x : items)
            if (!reads_no_variable(c, x, loops)) return false;
        return true;
    }
    if (!PyDict_Check(node.ptr())) return true;
    py::object t = get(node, RT_STR("type"));
    if (is(t, RT_STR("aux_var"))) return false;
    py::object named = is(t, RT_STR("name"))                                                   ? get(node, RT_STR("value"))
                       : is_one_of(t, {"indexed_name", "name_reference_index"}) ? get(node, RT_STR("name"))
                                                                                : py::object();
    if (named && PyUnicode_Check(named.ptr()) && !contains(loops, named)) {
        py::object decl = evaluator::find_decl(c.self, named);
        if (!decl.is_none() && is_one_of(get(decl, RT_STR("type")), {"dvar", "dvar_indexed", "dexpr", "dexpr_indexed"}))
            return false;
        if (contains(rt::attr(c.self, RT_STR("var_indices")), named)) return false;
    }
    py::object inner = obj(loops);
    if (is(t, RT_STR("sum"))) {
        py::set more = py::reinterpret_steal<py::set>(steal(PySet_New(loops.ptr())).release());
        py::object its = get(node, RT_STR("iterators"));
        if (PyList_Check(its.ptr()))
            for (py::handle it : steal(PySequence_List(its.ptr())))
                if (PyDict_Check(it.ptr()) && PyUnicode_Check(get(it, RT_STR("iterator")).ptr()))
                    more.add(get(it, RT_STR("iterator")));
        inner = more;
    }
    py::object values = steal(PySequence_List(steal(PyDict_Values(node.ptr())).ptr()));
    for (py::handle v : values)
        if ((PyDict_Check(v.ptr()) || PyList_Check(v.ptr())) && !reads_no_variable(c, v, inner)) return false;
    return true;
}

// Whether `w`'s truth-valued factor is a comparison on data (see above),
// in the loops of the constraint and of the sum.
bool weight_of_data(const Call &c, const pr::WeightedBoolSum &w) {
    py::set loops;
    py::object env = env_copy(c);
    if (PyDict_Check(env.ptr()))
        for (py::handle k : steal(PySequence_List(env.ptr())))
            if (PyUnicode_Check(k.ptr())) loops.add(k);
    py::object its = get(w.sum, RT_STR("iterators"));
    if (PyList_Check(its.ptr()))
        for (py::handle it : steal(PySequence_List(its.ptr())))
            if (PyDict_Check(it.ptr()) && PyUnicode_Check(get(it, RT_STR("iterator")).ptr()))
                loops.add(get(it, RT_STR("iterator")));
    return reads_no_variable(c, w.boolean, loops);
}

// One row for `sum(weight * boolean) op r`.
void weighted_row(Call &c, const pr::WeightedBoolSum &w, py::handle op, double r) {
    RowTerms terms;
    auto eval_expr = method(c.self, RT_STR("_eval_expr"));
    logic::for_each_term(c, w.sum, [&](py::object env2) {
        py::object coefs, value;
        unpack2(eval_expr(w.weight, env2), coefs, value);
        if (evaluator::has_coefs(coefs) || PyUnicode_Check(value.ptr()) || PyTuple_Check(value.ptr()))
            raise_semantic_global(c.args, RT_STR("Weighted boolean sums require numeric weights"));
        const double weight = PyFloat_AsDouble(evaluator::to_float(value).ptr());
        if (weight == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        terms.add(truth_column(c, w.boolean, env2), weight);
    });

    const bool gt = is(op, RT_STR(">")), lt = is(op, RT_STR("<"));
    if (gt || lt) {
        // The sum of weighted 0/1 columns lies on the lattice of its
        // weights' common denominator: met exactly, as a linear row is.
        logic::commit_comparison(c, gt ? RT_STR(">=") : RT_STR("<="), terms,
                                 strict_bound(c, terms, py::float_(r), lt));
        return;
    }
    logic::commit_comparison(c, op, terms, py::float_(r));
}

// y of y == (count >= K): its column, registered (integer, [0, 1], cost 0)
// under its own name when it is a plain name not known to the model.  A
// column that is not binary is made so: y equals a truth value.  A name of
// the model's data, or an element that is no column, is an error.
py::object indicator(Call &c, py::handle node) {
    py::object name = logic::column_name(c, node);
    py::handle self = c.self;
    const Py_ssize_t known = c.build.column_of(name);
    if (known >= 0) {
        if (!logic::is_binary(c, known)) {
            py::object bounds = rt::attr(self, RT_STR("bounds"));
            py::object pair = item(bounds, known);
            py::object lo = item(pair, 0), hi = item(pair, 1);
            py::list narrowed(2);
            narrowed[0] = !lo.is_none() && compare(lo, py::int_(0), Py_GT) ? lo : py::object(py::int_(0));
            narrowed[1] = !hi.is_none() && compare(hi, py::int_(1), Py_LT) ? hi : py::object(py::int_(1));
            set_item(bounds, py::int_(known), narrowed);
            set_item(rt::attr(self, RT_STR("integrality")), py::int_(known), py::int_(1));
        }
        return name;
    }
    logic::check_new_indicator(c, node, name);

    auto append = [](py::handle list, py::handle v) {
        if (PyList_CheckExact(list.ptr())) list_append(list, v);
        else method(list, RT_STR("append"))(v);
    };
    py::object var_names = rt::attr(self, RT_STR("var_names"));
    append(var_names, name);
    set_item(rt::attr(self, RT_STR("var_indices")), name, py::int_(size(var_names) - 1));
    py::list pair(2);
    pair[0] = py::int_(0);
    pair[1] = py::int_(1);
    append(rt::attr(self, RT_STR("bounds")), pair);
    append(rt::attr(self, RT_STR("integrality")), py::int_(1));
    append(rt::attr(self, RT_STR("c")), py::float_(0.0));
    return name;
}

}  // namespace

namespace logic {

void check_new_indicator(Call &c, py::handle node, py::handle name) {
    py::handle self = c.self;
    const bool indexed = pr::has_type(node, {"indexed_name"});
    py::object base = indexed ? item(node, RT_STR("name")) : obj(name);
    py::object decl = evaluator::find_decl(self, base);
    py::object data = rt::attr(self, RT_STR("data_dict"));
    if ((!decl.is_none() && !is_one_of(get(decl, RT_STR("type")), {"dvar", "dvar_indexed"})) ||
        contains(data, name) || contains(data, base))
        raise_semantic_global(c.args, cat({RT_STR("Indicator '"), name,
                                           RT_STR("' of a reified count names model data, not a decision variable")}));
    if (!decl.is_none() || indexed) raise(method(self, RT_STR("_not_found_error"))(RT_STR("variable"), name));
}

}  // namespace logic

// 8: sum(w * boolean) compared with an expression without variables.
Outcome weighted_bool_sum_early(Call &c) {
    auto w = pr::weighted_bool_sum(c.left, true);
    if (!w || !is_one_of(c.op_sym_top, kCountOperators)) return Outcome::GoesOn;
    // The right side must be a number without variables; a side that
    // cannot be evaluated is no match.
    py::object coefs, value;
    try {
        unpack2(method(c.self, RT_STR("_eval_expr"))(c.right, env_copy(c)), coefs, value);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return Outcome::GoesOn;
    }
    if (!PyDict_Check(coefs.ptr()) || PyDict_GET_SIZE(coefs.ptr()) != 0 || !is_number(value)) return Outcome::GoesOn;
    const double r = PyFloat_AsDouble(evaluator::to_float(value).ptr());
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // A comparison on data is a 0 or 1 that weighs the term: the linear case.
    if (weight_of_data(c, *w)) return Outcome::GoesOn;
    weighted_row(c, *w, c.op_sym_top, r);
    return Outcome::Ends;
}

// 17: on the sides without their parentheses (kept for the later cases),
// a weighted boolean sum or a count of comparisons against a number, on
// either side (k op sum is sum op' k, the operator read from the other
// side).
Outcome weighted_sums_and_counts(Call &c) {
    c.left = pr::unwrap_paren(c.left);
    c.right = pr::unwrap_paren(c.right);
    py::object op = get(c.constr, RT_STR("op"));
    if (!is_one_of(op, kCountOperators)) return Outcome::GoesOn;
    py::object sum = c.left, bound = c.right;
    if (pr::is_num(sum) && !pr::is_num(bound)) {
        std::swap(sum, bound);
        op = logic::mirrored(op);
    }
    if (!pr::is_num(bound)) return Outcome::GoesOn;
    if (auto w = pr::weighted_bool_sum(sum, false)) {
        if (weight_of_data(c, *w)) return Outcome::GoesOn;
        const double r = PyFloat_AsDouble(evaluator::to_float(get(bound, RT_STR("value"))).ptr());
        if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        weighted_row(c, *w, op, r);
        return Outcome::Ends;
    }
    if (!pr::sum_of_comparisons(sum)) return Outcome::GoesOn;
    auto [nonstrict, k] = logic::count_threshold(op, get(bound, RT_STR("value")));
    py::object comparison = pr::unwrap_paren(get(sum, RT_STR("expression")));
    RowTerms terms;
    logic::for_each_term(c, sum, [&](py::object env2) { terms.add(truth_column(c, comparison, env2), 1.0); });
    logic::commit_comparison(c, nonstrict, terms, k);
    return Outcome::Ends;
}

// 18: a variable equal to (count of comparisons >= k or > k), either side.
Outcome reified_count(Call &c) {
    if (!is(get(c.constr, RT_STR("op")), RT_STR("=="))) return Outcome::GoesOn;
    if (!pr::is_var(c.left) && !pr::is_var(c.right)) return Outcome::GoesOn;
    const bool right_names = pr::is_var(c.right);
    py::object count = pr::unwrap_paren(right_names ? c.left : c.right);
    if (!pr::has_type(count, {"binop"}) || !is_one_of(get(count, RT_STR("op")), {">=", ">"})) return Outcome::GoesOn;
    py::object sum = get(count, RT_STR("left")), bound = get(count, RT_STR("right"));
    if (!pr::sum_of_comparisons(sum) || !pr::is_num(bound)) return Outcome::GoesOn;

    py::object k = logic::count_threshold(get(count, RT_STR("op")), get(bound, RT_STR("value"))).second;
    const double K = PyFloat_AsDouble(evaluator::to_float(k).ptr());
    if (K == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    py::object comparison = pr::unwrap_paren(get(sum, RT_STR("expression")));
    std::vector<Py_ssize_t> truths;  // column positions never move
    logic::for_each_term(c, sum, [&](py::object env2) { truths.push_back(truth_column(c, comparison, env2)); });
    const Py_ssize_t y = logic::column_index(c, indicator(c, right_names ? c.right : c.left));
    logic::tie_to_count(c, y, truths, K);
    return Outcome::Ends;
}

}  // namespace sparseforge::handler
