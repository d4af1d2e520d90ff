// Conjunctions and disjunctions of linear comparisons compared with a
// literal.  Their encoding is not built yet: the form is recognised where
// it stands in the order and refused.  (Of 0/1 literals:
// literal_conjunctions.cpp.)
#include "call.hpp"
#include "predicates.hpp"

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

Outcome comparison_conjunction(Call &c) {
    if (pr::is_and_or(c.left) && is(get(c.constr, RT_STR("op")), RT_STR("==")))
        not_supported_yet("conjunction or disjunction of comparisons");
    return Outcome::GoesOn;
}

}  // namespace sparseforge::handler
