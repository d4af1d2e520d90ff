// Boolean comparison trees: whether a node is a linear comparison, and the
// leaves of a chain of one connective.
#include "../bodies.hpp"
#include "../pyops.hpp"

namespace sparseforge {

using namespace pyops;

namespace {

// Appends the leaves of `node` for the connective `target` to `out`, left
// operand first.
void flatten(py::handle node, py::handle target, py::handle out) {
    rt::RecursionGuard guard(" while flattening a boolean expression");
    if (PyDict_Check(node.ptr())) {
        py::object own = obj(node);
        if (equal(get(own, RT_STR("type")), target)) {
            py::object left = get(own, RT_STR("left")), right = get(own, RT_STR("right"));
            flatten(left, target, out);
            flatten(right, target, out);
            return;
        }
    }
    list_append(out, node);
}

}  // namespace

py::object gen_is_linear_comparison(Args &a) {
    auto [self, node] = a.take<2>();
    (void)self;
    const bool yes = is(get(node, RT_STR("type")), RT_STR("binop")) &&
                     is(get(node, RT_STR("sem_type")), RT_STR("boolean")) &&
                     is_one_of(get(node, RT_STR("op")), {"<=", ">=", "==", "!="});
    return py::bool_(yes);
}

py::object gen_flatten_bool(Args &a) {
    auto [self, node, target] = a.take<3>();
    (void)self;
    py::list out;
    flatten(node, target, out);
    return out;
}

}  // namespace sparseforge
