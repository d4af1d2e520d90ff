// Bodies of the generator's linear-form methods (linearforms/*.cpp): its
// entry points into the evaluator, the objective, the accumulation of
// constraint sides and the rendering of expressions as text.
#pragma once

#include "pyrt.hpp"

namespace sparseforge::linearforms {

namespace py = pybind11;
using rt::Args;

// entry.cpp
py::object gen_eval_expr(Args &a);
// The generator's evaluator (`_expr_evaluator`, made on first use) points
// back at it (`parent`): once a generation is over, an evaluator that
// nothing but the generator holds is let go, so that the generator and all
// it holds are freed as soon as it is dropped, without waiting for the
// cyclic collector.  The next reading makes a new one, as on first use.
void release_evaluator(py::handle self);
py::object gen_eval_index_expr(Args &a);
py::object gen_update_vector_from_coef_dict(Args &a);
py::object gen_make_constraint_row(Args &a);

// objective.cpp
py::object gen_build_objective(Args &a);
py::object gen_accumulate_objective(Args &a);
py::object gen_accumulate_objective_sum(Args &a);
py::object gen_accumulate_objective_binop(Args &a);

// accumulate.cpp
py::object gen_accumulate_sum_to_dict(Args &a);
// A term whose value is text (a string, the symbolic text of an expression
// over one) has no place in a linear row or objective: refused with the
// SemanticError "Non-numeric term '<text>' in linear <place>; cannot
// linearize", never dropped.  `place` is "constraint side" or "objective".
void refuse_text_term(const Args &a, py::handle value, const char *place = "constraint side");
py::object gen_accumulate_sum_expr(Args &a);
py::object gen_accumulate_binop_with_sum(Args &a);

// render.cpp
py::object gen_emit_python_expr(Args &a);
py::object gen_emit_symbolic_expr(Args &a);
py::object gen_traverse_expression(Args &a);

}  // namespace sparseforge::linearforms
