// The constraint handler: one call's scope, the outcome of a case, and the
// cases in the order the handler tries them (dispatch.cpp reads like that
// order).  Each case lives in its own file:
//   boolean_cases.cpp      boolean trees and implications compared with
//                          numbers, inequality, negation, boolean variables
//                          tied to expressions, reified cardinality, trees
//                          compared with literals, relations of booleans
//   bounds_collection.cpp  the inequality pre-step and simple-bound collection
//   implications.cpp, implication_flags.cpp
//                          implication constraints
//   comparison_sums.cpp    sums of comparisons and their indicators
//   weighted_counts.cpp    weighted boolean sums, counts over iterators,
//                          reified counts
//   normalise.cpp          comparison normalisation
//   literal_conjunctions.cpp  conjunctions and disjunctions of literals
//   disjunctions.cpp       conjunctions and disjunctions of comparisons
//   bigm_rows.cpp          what the big-M cases share
//   logic.hpp              what the logical cases share
//   linear.cpp             general linear constraints
//   forall.cpp             forall expansion
// Rows go through the build scope's row writer (`BuildScope::commit`): a
// case gives the row's terms by column position and its right-hand side.
#pragma once

#include "../constraintbuild/scope.hpp"
#include "../logging.hpp"
#include "../evaluator/common.hpp"

namespace sparseforge::handler {

namespace py = pybind11;
using constraintbuild::BuildScope;
using constraintbuild::RowTerms;
using constraintbuild::System;

// What the calls of one top-level handling share (its nested calls: forall
// members, rewritten constraints): the debug log, taken once, and the
// verdicts on the methods that native readings stand for.
struct Shared {
    explicit Shared(const rt::Args &a) : log(a) {}
    const logs::DebugLog log;
    evaluator::MethodMemo methods;
};

// ConstraintHandlerScope: the state of one handler call that its cases share.
struct Call {
    Call(BuildScope &build, py::handle constr, py::handle env, Shared &shared)
        : build(build), self(build.self), constr(pyops::obj(constr)), env(pyops::obj(env)), shared(shared),
          log(shared.log), args(build.args()) {}

    BuildScope &build;
    py::handle self;         // the generator (held by the build scope)
    py::object constr;       // the node; after normalisation, the call's own normalised copy
    py::object env;          // the call's IteratorEnv (never written)
    py::object flag_name = py::none(), rel_op = py::none();
    // Working values of a "constraint" node, set by the type dispatch.
    py::object left, right, op_sym_top;
    Shared &shared;
    const logs::DebugLog &log;
    rt::Args args;           // module-level names (SemanticError, BOOL_EPS, ...)
};

enum class Outcome { Ends, GoesOn };

// A new environment holding the bindings of the call's `env` (none when it
// is None or empty).
inline py::object env_copy(const Call &c) {
    if (c.env.is_none()) return py::dict();
    if (PyDict_Check(c.env.ptr())) return pyops::steal(PyDict_Copy(c.env.ptr()));
    return pyops::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), c.env.ptr()));
}

// The whole handler: one constraint node under `env`; nested calls pass on
// the `shared` state of the outermost call.
void handle(BuildScope &build, py::handle constr, py::handle env, Shared &shared);

// ---- the cases, in the handler's order

// 1  boolean tree compared with a number (before the entry log line)
Outcome boolean_tree_vs_number(Call &c);
// 3, 4  inequality pre-step and simple-bound collection (always go on)
void bound_collection(Call &c);
// 5  implication compared with a literal
Outcome implication_vs_literal(Call &c);
// 6  implication constraints (always end the call)
Outcome implication_constraint(Call &c);
// 8  weighted boolean sum, early form
Outcome weighted_bool_sum_early(Call &c);
// 9  sum of comparisons
Outcome sum_of_comparisons(Call &c);
// 10  indicator of counted comparisons
Outcome counted_comparison_indicator(Call &c);
// 11  comparison normalisation
void normalise(Call &c);
// 11a  a "!=" between boolean expressions compared with a number
Outcome truth_inequality_vs_number(Call &c);
// 12  inequality encodings
Outcome inequality(Call &c);
// 13  negated comparison compared with a literal
Outcome negated_comparison(Call &c);
// 14  equalities of boolean variables and expressions
Outcome boolean_variable_equality(Call &c);
// 15  reified cardinality; boolean tree compared with a literal
Outcome cardinality_and_tree_vs_literal(Call &c);
// 16  relations between boolean decision variables
Outcome boolean_relation(Call &c);
// 17  weighted boolean sums and counts over iterators
Outcome weighted_sums_and_counts(Call &c);
// 18  reified counts
Outcome reified_count(Call &c);
// 19  conjunctions and disjunctions of literals
Outcome literal_conjunction(Call &c);
// 20  conjunctions and disjunctions of comparisons
Outcome comparison_conjunction(Call &c);
// 21  general linear constraint (always ends the call)
void general_linear(Call &c);
// the "forall_constraint" arm of the dispatch
void expand_forall(Call &c);

}  // namespace sparseforge::handler
