// `handle_constraint`: the entry of the constraint handler and the order in
// which it tries the constraint forms.  The first case whose test matches
// writes its rows and ends the call; the preparatory steps (bound
// collection, normalisation) let the later cases see the same node.
#include "call.hpp"
#include "predicates.hpp"

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

// The unbound-parameter check of a "constraint" node: its left side, then
// (only when the left one passes) its right side.
void check_bound_parameters(const Call &c) {
    if (!PyDict_Check(c.constr.ptr()) || !is(get(c.constr, RT_STR("type")), RT_STR("constraint"))) return;
    if (evaluator::unbound_parameter(c.self, get(c.constr, RT_STR("left")), c.env) ||
        evaluator::unbound_parameter(c.self, get(c.constr, RT_STR("right")), c.env))
        raise_semantic_global(c.args, RT_STR("Constraint references parameter with no data provided"));
}

// Steps 8 to 21: the comparison cases of a "constraint" node.
void comparison_cases(Call &c) {
    c.left = item(c.constr, RT_STR("left"));
    c.right = item(c.constr, RT_STR("right"));
    c.op_sym_top = get(c.constr, RT_STR("op"), py::none());
    if (weighted_bool_sum_early(c) == Outcome::Ends) return;          // 8
    if (sum_of_comparisons(c) == Outcome::Ends) return;               // 9
    if (counted_comparison_indicator(c) == Outcome::Ends) return;     // 10
    normalise(c);                                                     // 11
    if (truth_inequality_vs_number(c) == Outcome::Ends) return;       // 11a
    if (inequality(c) == Outcome::Ends) return;                       // 12
    if (negated_comparison(c) == Outcome::Ends) return;               // 13
    if (boolean_variable_equality(c) == Outcome::Ends) return;        // 14
    if (cardinality_and_tree_vs_literal(c) == Outcome::Ends) return;  // 15
    if (boolean_relation(c) == Outcome::Ends) return;                 // 16
    if (weighted_sums_and_counts(c) == Outcome::Ends) return;         // 17
    if (reified_count(c) == Outcome::Ends) return;                    // 18
    if (literal_conjunction(c) == Outcome::Ends) return;              // 19
    if (comparison_conjunction(c) == Outcome::Ends) return;           // 20
    general_linear(c);                                                // 21
}

}  // namespace

void handle(BuildScope &build, py::handle constr, py::handle env, Shared &shared) {
    rt::RecursionGuard guard(" while handling a constraint");
    Call c(build, constr, env, shared);
    check_bound_parameters(c);
    if (boolean_tree_vs_number(c) == Outcome::Ends) return;  // 1
    c.log({RT_STR("[SciPyCSCCodeGenerator] handle_constraint: "), c.constr});  // 2
    bound_collection(c);                                     // 3, 4
    if (implication_vs_literal(c) == Outcome::Ends) return;  // 5
    if (implication_constraint(c) == Outcome::Ends) return;  // 6

    // 7: the type dispatch.
    py::object type = item(c.constr, RT_STR("type"));
    if (is(type, RT_STR("constraint"))) return comparison_cases(c);
    if (is(type, RT_STR("forall_constraint"))) return expand_forall(c);
    // A constraint of a kind no case knows is refused, never dropped: the
    // model would otherwise be solved without it.
    raise(method(c.self, RT_STR("_unsupported_type_error"))(RT_STR("constraint"), type));
}

}  // namespace sparseforge::handler

namespace sparseforge::constraintbuild {

void handle_constraint(BuildScope &scope, py::handle constr, py::handle env, py::handle constr_name_prefix) {
    (void)constr_name_prefix;  // accepted, never used
    handler::Shared shared(scope.args());
    handler::handle(scope, constr, env, shared);
}

}  // namespace sparseforge::constraintbuild
