// The combinations of a forall's iterators, walked with the enclosing
// environment bound (a range may depend on an earlier iterator or an outer
// loop variable), in product order, the first iterator outermost: the walk
// of resolution/ (`resolution::for_each_combination`), shared by the
// evaluator's sums and the linear forms.
#pragma once

#include "../resolution/common.hpp"

namespace sparseforge::handler {

using resolution::for_each_combination;

// The members of a forall node as a new list, for the passes that read
// the model ahead of the handler (bound tightening, derived bounds): its
// one `constraint`, else its `constraints`, else none (the handler
// refuses a forall without members).
inline py::object forall_members(py::handle node) {
    using namespace pyops;
    py::object members = contains(node, RT_STR("constraint"))
                             ? py::object(py::make_tuple(item(node, RT_STR("constraint"))))
                             : get(node, RT_STR("constraints"), py::list());
    return steal(PySequence_List(members.ptr()));
}

}  // namespace sparseforge::handler
