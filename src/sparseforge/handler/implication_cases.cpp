// Implication constraints (type "implication_constraint"): the zero
// antecedent, fixed-charge, single-variable and linear forms with flag
// binaries.  Their encodings are not built yet: the form is recognised in
// its place and refused.
#include "call.hpp"
#include "predicates.hpp"

namespace sparseforge::handler {

Outcome implication_constraint(Call &c) {
    if (!predicates::has_type(c.constr, {"implication_constraint"})) return Outcome::GoesOn;
    not_supported_yet("implication");
}

}  // namespace sparseforge::handler
