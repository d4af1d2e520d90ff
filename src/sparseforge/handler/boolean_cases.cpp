// The logical cases of the handler over boolean trees and boolean
// variables: trees and implications compared with numbers, "!=",
// negations, boolean variables tied to expressions, reified cardinality,
// trees compared with literals and relations of boolean variables.  Their
// encodings are not built yet: each recognises its form where it stands in
// the order and refuses it.
#include "call.hpp"
#include "predicates.hpp"

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

bool is_constraint(const Call &c) { return pr::has_type(c.constr, {"constraint"}); }

}  // namespace

Outcome boolean_tree_vs_number(Call &c) {
    if (!is_constraint(c) || !is_one_of(get(c.constr, RT_STR("op")), {"==", ">=", "<=", "!="})) return Outcome::GoesOn;
    if (!pr::is_bool_tree(get(c.constr, RT_STR("left")))) return Outcome::GoesOn;
    not_supported_yet("boolean tree compared with a number");
}

Outcome implication_vs_literal(Call &c) {
    if (!is_constraint(c) || !pr::has_type(get(c.constr, RT_STR("left")), {"implies"})) return Outcome::GoesOn;
    not_supported_yet("implication compared with a literal");
}

Outcome inequality(Call &c) {
    if (!is(c.op_sym_top, RT_STR("!="))) return Outcome::GoesOn;
    not_supported_yet("inequality (!=)");
}

Outcome negated_comparison(Call &c) {
    if (!is(c.op_sym_top, RT_STR("==")) || !pr::has_type(c.left, {"not"}) || !pr::is_bool_literal(c.right))
        return Outcome::GoesOn;
    not_supported_yet("negated comparison compared with a literal");
}

Outcome boolean_variable_equality(Call &c) {
    if (!is(c.op_sym_top, RT_STR("==")) || !PyDict_Check(c.left.ptr()) || !PyDict_Check(c.right.ptr()))
        return Outcome::GoesOn;
    if ((pr::is_decl_bool_var(c, c.left) && pr::reifiable_shape(c.right)) ||
        (pr::is_decl_bool_var(c, c.right) && pr::reifiable_shape(c.left)))
        not_supported_yet("binary variable equal to a boolean expression");
    return Outcome::GoesOn;
}

Outcome cardinality_and_tree_vs_literal(Call &c) {
    py::object op = get(c.constr, RT_STR("op"));
    if (is(op, RT_STR("=="))) {
        for (auto [var, count] : {std::pair{c.left, c.right}, std::pair{c.right, c.left}}) {
            if (!pr::is_bool_dvar(c, var) || !pr::has_type(count, {"constraint"}) ||
                !is(get(count, RT_STR("op")), RT_STR(">=")))
                continue;
            if (pr::is_num(get(count, RT_STR("right"))) && pr::collects_as_boolean_sum(c, get(count, RT_STR("left"))))
                not_supported_yet("reified cardinality");
            break;
        }
    }
    if (!is_one_of(op, {"==", "<=", ">="})) return Outcome::GoesOn;
    auto literal = [](py::handle n) { return pr::is_bool_literal(n) || pr::is_number_01(n); };
    if ((pr::is_bool_tree(c.left) && literal(c.right)) || (pr::is_bool_tree(c.right) && literal(c.left)))
        not_supported_yet("boolean tree compared with a literal");
    return Outcome::GoesOn;
}

Outcome boolean_relation(Call &c) {
    if (!is_one_of(c.op_sym_top, {"==", "<=", ">="})) return Outcome::GoesOn;
    const bool left_is_bool = pr::is_bool_dvar(c, c.left), right_is_bool = pr::is_bool_dvar(c, c.right);
    if (left_is_bool == right_is_bool) return Outcome::GoesOn;
    // The expression side is reified; a side reification refuses (a plain
    // variable, a number) leaves the constraint to the later cases.
    if (pr::reifiable_shape(left_is_bool ? c.right : c.left))
        not_supported_yet("relation between a boolean variable and a boolean expression");
    return Outcome::GoesOn;
}

}  // namespace sparseforge::handler
