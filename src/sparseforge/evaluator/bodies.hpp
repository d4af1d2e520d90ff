// Bodies of the methods of ExpressionEvaluator (evaluator/*.cpp).
#pragma once

#include "pyrt.hpp"

namespace sparseforge::evaluator {

namespace py = pybind11;
using rt::Args;

// core.cpp
py::object ev_init(Args &a);
py::object ev_eval(Args &a);
py::object ev_get_handler(Args &a);
py::object ev_rewrite_implies(Args &a);
py::object ev_handle_literal_fallback(Args &a);

// leaves.cpp
py::object ev_eval_number(Args &a);
py::object ev_eval_boolean_literal(Args &a);
py::object ev_eval_parenthesized_expression(Args &a);
py::object ev_eval_conditional(Args &a);
py::object ev_eval_name(Args &a);
py::object ev_eval_name_reference_index(Args &a);

// indexed.cpp
py::object ev_eval_indexed_name(Args &a);
py::object ev_extract_index_value(Args &a);
py::object ev_eval_tuple_literal(Args &a);
py::object ev_handle_tuple_indexed(Args &a);

// index_expr.cpp
py::object ev_eval_index_expr(Args &a);

// fields.cpp
py::object ev_eval_field_access(Args &a);
py::object ev_resolve_tuple_field_access_by_index(Args &a);
py::object ev_find_tuple_type_for_iterator(Args &a);

// arithmetic.cpp
py::object ev_handle_binop_add(Args &a);
// Runs the same handler as addition, with only the sign changed. A left-deep chain such as a - b +
// c is walked in a loop, so the length of a written-out sum does not use up the stack.
py::object ev_handle_binop_sub(Args &a);
py::object ev_handle_binop_mul(Args &a);
// A divisor whose magnitude is below 1e-12 raises. Otherwise the constant and the coefficients are
// multiplied by the reciprocal, so the last bit can differ from a direct division.
py::object ev_handle_binop_div(Args &a);
// Negates into a new dict, so the operand's own coefficients stay as they were. A symbolic
// constant c becomes the text -(c).
py::object ev_eval_uminus(Args &a);

// comparisons.cpp
py::object ev_eval_binop(Args &a);
py::object ev_handle_binop_cmp(Args &a);
py::object ev_eval_not(Args &a);
py::object ev_eval_and(Args &a);
py::object ev_eval_or(Args &a);

// minmax.cpp
py::object ev_eval_minl(Args &a);
py::object ev_eval_maxl(Args &a);

// sums.cpp
py::object ev_eval_sum(Args &a);
py::object ev_sum_index_constraint_satisfied(Args &a);

}  // namespace sparseforge::evaluator
