// The combinations of a forall's iterators, walked with the enclosing
// environment bound (a range may depend on an earlier iterator or an outer
// loop variable), in product order, the first iterator outermost: the walk
// of resolution/ (`resolution::for_each_combination`), shared by the
// evaluator's sums and the linear forms.
#pragma once

#include "../resolution/common.hpp"

namespace sparseforge::handler {

using resolution::for_each_combination;

}  // namespace sparseforge::handler
