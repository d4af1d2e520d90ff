// Forall expansion: every member constraint is handled once per combination
// of the loop values that passes the filter, in product order (the first
// iterator outermost), each combination in a new environment holding the
// enclosing bindings and the loop values.
//
// The domains are walked with the enclosing loop values bound, so a range
// may depend on an earlier iterator (forall(i in 1..n, j in i+1..n)).  The
// filter decides at generation time or not at all: an error while
// evaluating it propagates, and a value that is not decided (coefficients,
// or text standing for an undecided comparison) is a SemanticError.
#include "call.hpp"
#include "../bulk/forall_rows.hpp"
#include "../evaluator/common.hpp"
#include "../evaluator/filtered_sums.hpp"
#include "../methods.hpp"
#include "../resolution/common.hpp"
#include "combinations.hpp"

namespace sparseforge::handler {

using namespace pyops;

namespace {

[[noreturn]] void unsupported(const Call &c, const char *context, const char *what) {
    raise(method(c.self, RT_STR("_unsupported_type_error"))(py::str(context), py::str(what)));
}

// Whether the filter keeps the combination bound in `env`.
bool filter_keeps(const Call &c, py::handle filter, py::handle env) {
    py::object coefs, value;
    unpack2(method(c.self, RT_STR("_eval_expr"))(filter, env), coefs, value);
    if (evaluator::has_coefs(coefs) || (PyUnicode_Check(value.ptr()) && !evaluator::ground_text(filter, env, value)))
        unsupported(c, "forall filter", "non-ground condition");
    return truthy(value);
}

}  // namespace

void expand_forall(Call &c) {
    py::object iterators = get(c.constr, RT_STR("iterators"), py::none());
    py::object filter = get(c.constr, RT_STR("index_constraint"), py::none());
    if (iterators.is_none()) unsupported(c, "forall_constraint", "missing iterators");
    py::object members;
    if (contains(c.constr, RT_STR("constraint"))) {
        py::list one;
        one.append(item(c.constr, RT_STR("constraint")));
        members = one;
    } else if (contains(c.constr, RT_STR("constraints"))) {
        members = steal(PySequence_List(item(c.constr, RT_STR("constraints")).ptr()));
    } else {
        unsupported(c, "forall_constraint", "missing constraint(s)");
    }

    // Plain linear members are written from plans (bulk/forall_rows.hpp);
    // the others, and any combination a plan cannot read, by the handler.
    // Either way the members of a combination share one environment.
    py::object outer = env_copy(c);
    resolution::LoopScope scope(c.self, iterators);
    bulk::ForallRows rows(c.args, c.build, c.log, c.shared.methods, iterators, outer, members);
    // A filter that equates a field of an inner loop's tuple with a value
    // of the outer loops narrows the inner loop (evaluator::JoinIndex).
    evaluator::JoinIndex join(c.args, c.self, iterators, filter);
    std::function<py::object(size_t, py::handle)> narrow;
    if (join.any())
        narrow = [&](size_t level, py::handle env) {
            py::object few = join.narrow(level, env);
            if (few) ++bulk::plan_counts().joins;
            return few;
        };
    if (rows.any()) {
        const Py_ssize_t n = PyList_GET_SIZE(members.ptr());
        resolution::walk_dynamic(c.args, c.self, iterators, outer, narrow, [&](py::handle env, py::handle values) {
            py::object env2;
            auto combination_env = [&]() -> py::handle {
                if (!env2) env2 = steal(PyDict_Copy(env.ptr()));
                return env2;
            };
            if (!filter.is_none()) {
                const int known = narrow ? join.keeps(env) : -1;
                const bool keep = known >= 0 ? known == 1 : filter_keeps(c, filter, combination_env());
                rows.recheck();
                if (!keep) return;
            }
            bulk::Combination loop_values(values);
            for (Py_ssize_t k = 0; k < n; ++k) {
                if (rows.write(static_cast<size_t>(k), loop_values)) continue;
                handle(c.build, obj(PyList_GET_ITEM(members.ptr(), k)), combination_env(), c.shared);
                rows.recheck();
            }
        });
        return;
    }
    auto write = [&](py::handle env2) {
        for (py::handle member : members) handle(c.build, member, env2, c.shared);
    };
    auto each = [&](py::object env2) {
        if (!filter.is_none() && !filter_keeps(c, filter, env2)) return;
        write(env2);
    };
    if (narrow && unreplaced(c.self, RT_STR("_iterate_iterators_dynamic"))) {
        resolution::walk_dynamic(c.args, c.self, iterators, outer, narrow, [&](py::handle env, py::handle) {
            const int known = join.keeps(env);  // (-1: the filter is evaluated)
            if (known == 0) return;
            py::object env2 = steal(PyDict_Copy(env.ptr()));
            if (known == 1)
                write(env2);
            else
                each(env2);
        });
        return;
    }
    for_each_combination(c.args, c.self, iterators, outer, each);
}

}  // namespace sparseforge::handler
