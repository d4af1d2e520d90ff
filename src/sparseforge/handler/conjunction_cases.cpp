// Conjunctions and disjunctions of 0/1 literals compared with a literal
// (those of linear comparisons: disjunctions.cpp).  The encoding is not
// built yet: the form is recognised where it stands in the order and
// refused.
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

}  // namespace sparseforge::handler
