// The node tests with which the handler recognises constraint forms: node
// predicates and unwrapping, boolean-variable tests, fixed-charge shapes,
// and the shapes of sums of comparisons and weighted boolean sums.  None
// writes rows, creates columns or changes a node; every test answers false
// (None, a null object) for a value that is not a dictionary, and reads
// missing keys as None.
#pragma once

#include "call.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace sparseforge::handler::predicates {

// A dictionary node whose `type` is one of the texts.
bool has_type(py::handle node, std::initializer_list<const char *> types);
// The node's `type` entry (None when missing or no dictionary).
py::object type_of(py::handle node);

// `_unwrap_paren` / `_unwrap`: the node inside any number of parentheses
// (None for a parenthesized node without `expression`).
py::object unwrap_paren(py::handle n);

// `_is_var`: a "name" or "indexed_name" node.  `_is_num`: a "number" node.
bool is_var(py::handle n);
bool is_num(py::handle n);
// A "number" node whose value equals 0 or 1 (numerically).
bool is_number_01(py::handle node);
// `_is_bool_literal` / `is_bool_lit`: a "boolean_literal" node.
bool is_bool_literal(py::handle node);
// `is_and_or`: an "and" or "or" node.
bool is_and_or(py::handle node);

// `_is_simple_comparison`: after unwrapping, a "binop" with a comparison
// operator (">=", "<=", "==", "!=", ">", "<") and `sem_type` "boolean"
// ("!=" too: a count of comparisons counts it through its truth column,
// never drops it).
bool is_simple_comparison(py::handle n);
// `_is_comparison`: a "binop" with one of those operators (no unwrapping,
// no `sem_type` test).
bool is_comparison(py::handle n);
// `_sum_of_comparisons`: a "sum" node whose unwrapped `expression` is a
// comparison.
bool sum_of_comparisons(py::handle node);

// `_is_atomic_bool`: a "constraint" `v == 0/1` (either order).
bool is_atomic_bool(py::handle node);
// `_is_bool_tree`: an and/or/not tree of atomic booleans (no parentheses).
bool is_bool_tree(py::handle node);
// `is_bool_expr`: a node that denotes a truth value.
bool is_bool_expr(py::handle e);

// `_is_bool_dvar` (= `_is_boolean_var_node`, `_is_boolean_var`): a
// variable node whose base name is declared `dvar`/`dvar_indexed` boolean.
bool is_bool_dvar(const Call &c, py::handle n);
// `_is_decl_bool_var`: the column of a variable node that is registered
// integer with bounds [0, 1] or [0, None]; a null object when it is none.
py::object decl_bool_column(const Call &c, py::handle node);
// `_collect_sum`: a sum of declared boolean names and numbers joined by
// "+": each name with the number of times it occurs (a name met twice
// counts twice: its weight is 2), in order of first occurrence, and the
// sum of the numbers.  Nothing for any other node.
struct BooleanSum {
    std::vector<std::pair<py::object, long long>> names;
    py::object constant;
};
std::optional<BooleanSum> collect_sum(const Call &c, py::handle node);

// `_weighted_bool_sum_early` (early = true: `node` is unwrapped first) and
// `_weighted_bool_sum`: a sum of weight times a composite boolean
// expression, as (the sum node, the weight factor as written, the boolean
// factor without its parentheses); the left factor is the weight when both
// qualify.
struct WeightedBoolSum {
    py::object sum, weight, boolean;
};
std::optional<WeightedBoolSum> weighted_bool_sum(py::handle node, bool early);

// The shape test of `_detect_sum_of_comparisons`: an unwrapped "sum" of a
// simple comparison against an unwrapped "number", operator ">=" or "==".
bool sum_of_comparisons_shape(py::handle left, py::handle right, py::handle op);

}  // namespace sparseforge::handler::predicates
