// Conjunctions and disjunctions compared with a literal: of 0/1 literals,
// and of linear comparisons.  Their encodings are not built yet: each
// recognises its form where it stands in the order and refuses it.
#include "call.hpp"
#include "predicates.hpp"

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

Outcome literal_conjunction(Call &c) {
    // A literal written first and a tree second: the tree goes left for
    // this case and the later ones.
    if (pr::is_bool_literal(c.left) && pr::is_and_or(c.right)) std::swap(c.left, c.right);
    if (pr::is_and_or(c.left) && pr::is_bool_literal(c.right) && is(get(c.constr, RT_STR("op")), RT_STR("==")))
        not_supported_yet("conjunction or disjunction of literals");
    return Outcome::GoesOn;
}

Outcome comparison_conjunction(Call &c) {
    if (pr::is_and_or(c.left) && is(get(c.constr, RT_STR("op")), RT_STR("==")))
        not_supported_yet("conjunction or disjunction of comparisons");
    return Outcome::GoesOn;
}

}  // namespace sparseforge::handler
