// What the logical cases of the handler share: columns of variable nodes,
// the fixing row, the guarded reification, the verdict of a 0/1 column
// compared with a literal, the literals of and/or trees, the terms of a sum
// over its iterators, and the thresholds of counts over 0/1 columns.
#pragma once

#include "call.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sparseforge::handler::logic {

// The column name of a variable node under the call's env: an
// "indexed_name" through `_multi_indexed_var_name` with the index evaluator
// (so b[i + 1] names the column of the index's value), a "name" by its
// `value` (required).  Not checked against the registry.
py::object column_name(const Call &c, py::handle var);
// var_indices[name] (the registry's KeyError when it is no column).
Py_ssize_t column_index(const Call &c, py::handle name);
// Whether the registered column is binary (integer, bounds within [0, 1]).
bool is_binary(const Call &c, Py_ssize_t column);

// One equality row fixing a column to `value`.
void fix_column(Call &c, py::handle name, double value);
// One equality row without coefficients and right-hand side 1: 0 = 1.
void infeasible_row(Call &c);

// `_bool_expr_var(node, env)` of the call.
py::object reify(Call &c, py::handle node);
// `_try_expr`: the same, or a null object when reification fails with an
// ordinary error (it then leaves no row behind).
py::object try_reify(Call &c, py::handle node);
// Whether the error is the module's SemanticError.
bool is_semantic(const Call &c, const py::error_already_set &e);

// A 0/1 column t compared with a right side, `t op right`:
//   == v        t = v (v a number, true 1, false 0)
//   != v        t = 1 - v          (v 0 or 1, true or false)
//   >= 1        t = 1              >= 0   always holds
//   <= 0        t = 0              <= 1   always holds
// Anything else (another operator, another value, a side that is no
// literal) is no verdict: the constraint is left to the later cases.
struct Verdict {
    enum Kind { Fix, Holds, None } kind = None;
    double value = 0.0;
};
Verdict compare_01(py::handle op, py::handle right);
// The operator read from the other side: "<=" and ">=", "<" and ">"
// exchanged, any other operator unchanged.
py::object mirrored(py::handle op);

// The truth value of a boolean literal's `value` (`absent` when it has
// none).
bool literal_truth(py::handle literal, bool absent);

// `flatten(op_node, op_type)`: the leaves of the tree's top run of
// `op_type` nodes, left to right (parentheses are leaves).
std::vector<py::object> flatten(py::handle node, py::handle op_type);
// `resolve_var_and_polarity(atom)`: (column, 1) for v == 1, (column, -1)
// for v == 0, the variable on either side; the column must be a binary
// column of the registry.  SemanticError for anything else.
std::pair<py::object, int> resolve_var_and_polarity(Call &c, py::handle atom);

// The terms of a sum over its iterators: `visit(env2)` for each combination
// of the loop values, walked as the generator's own sums walk them (the
// call's env bound, the first iterator outermost), that the sum's
// `index_constraint` keeps.  A filter that fails, or is not decided by the
// data, is an error; so is a domain that cannot be walked.
void for_each_term(Call &c, py::handle sum_node, const std::function<void(py::object env2)> &visit);

// A count of 0/1 columns (a whole number) compared with `bound` by `op`,
// as the equivalent non-strict bound: >= ceil(k), > floor(k) + 1,
// <= floor(k), < ceil(k) - 1; "==" and a whole k unchanged (an int stays
// an int).  The returned operator is the non-strict one.
std::pair<py::object, py::object> count_threshold(py::handle op, py::handle bound);

// Commits `sum(terms) op rhs` for op ">=", ">", "<=", "<" or "==" (">"
// and "<" taken as ">=" and "<="): a ">=" row negated into the
// less-or-equal system; `rhs` appended as given.
void commit_comparison(Call &c, py::handle op, const RowTerms &terms, py::handle rhs);

// The indicator y of a reified count that names no column yet: refused
// when it names model data (a parameter, set or entry of the data:
// "Indicator '<name>' of a reified count names model data, not a decision
// variable"), and a declared variable, or an element of an array, that is
// no column is the not-found error (it would otherwise become a new column
// standing for every such element).  `node` is the name node, `name` its
// column name.
void check_new_indicator(Call &c, py::handle node, py::handle name);

// The rows of y == (sum of the 0/1 columns `counted` >= k):
// k*y <= sum, and sum <= k - 1 + (n - k + 1)*y for n columns.
void tie_to_count(Call &c, Py_ssize_t y, const std::vector<Py_ssize_t> &counted, double k);

}  // namespace sparseforge::handler::logic
