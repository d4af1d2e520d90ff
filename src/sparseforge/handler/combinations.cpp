// Forall combinations (see combinations.hpp).
#include "combinations.hpp"
#include "../evaluator/common.hpp"
#include "../resolution/common.hpp"

namespace sparseforge::handler {

using namespace pyops;

void for_each_combination(const rt::Args &a, py::handle self, py::handle iterators, py::handle outer,
                          const std::function<void(py::object env2)> &visit) {
    // The native walk stands in for the Python method only while that method is unreplaced;
    // otherwise the replacement itself is called below and decides the combinations.
    if (evaluator::unreplaced(self, RT_STR("_iterate_iterators_dynamic"))) {
        // Each visit owns a shallow copy, so bindings it adds or keeps stay apart from the walk's
        // own dict.
        resolution::walk_dynamic(a, self, iterators, outer,
                                 [&](py::handle env, py::handle) { visit(steal(PyDict_Copy(env.ptr()))); });
        return;
    }
    py::object combinations = method(self, RT_STR("_iterate_iterators_dynamic"))(iterators, outer);
    for (py::handle combination : combinations) {
        py::object env2, values;
        // Each item must unpack as a pair; only its environment is passed on, uncopied.
        unpack2(combination, env2, values);
        visit(env2);
    }
}

}  // namespace sparseforge::handler
