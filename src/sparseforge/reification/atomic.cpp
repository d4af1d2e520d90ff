// `_atomic_bool`: a constraint variable == 0 or variable == 1 as a column
// name and a polarity; with the column helpers it shares with reification.
#include "columns.hpp"
#include "node_tests.hpp"

namespace sparseforge::reification {

using namespace pyops;

// A plain name ignores `env`: only an "indexed_name" goes through the generator, which turns its
// index expressions into values under the loop variables.
py::object var_column(BuildScope &scope, py::handle var, py::handle env) {
    if (is(get(var, RT_STR("type")), RT_STR("indexed_name")))
        return method(scope.self, RT_STR("_multi_indexed_var_name"))(var, env,
                                                                     rt::attr(scope.self, RT_STR("_eval_index_expr")));
    return item(var, RT_STR("value"));
}

// Both registry lists are read by position, so an `index` past the end of one raises inside the
// try, and the catch turns that into a no.
bool is_binary_column(BuildScope &scope, Py_ssize_t index) {
    try {
        py::object kind = item(rt::attr(scope.self, RT_STR("integrality")), index);
        if (!rt::eq(kind, py::int_(1))) return false;
        py::object pair = item(rt::attr(scope.self, RT_STR("bounds")), index);
        py::object lower = item(pair, 0), upper = item(pair, 1);
        // None marks an absent bound and is ruled out before the comparisons, which could not
        // order it against an int. Bounds (0, 1) and the fixed (0, 0) pass; (0, 2) and (None, 1)
        // do not.
        return !lower.is_none() && !upper.is_none() && compare(lower, py::int_(0), Py_GE) &&
               compare(upper, py::int_(1), Py_LE);
    } catch (py::error_already_set &e) {
        // Only errors that `ordinary` accepts count as a no; the others go on to the caller.
        if (!ordinary(e)) throw;
        return false;
    }
}

}  // namespace sparseforge::reification

namespace sparseforge::constraintbuild {

using namespace pyops;

namespace {

// 1 for a 0/1 number node equal to 1, else -1.
int polarity(py::handle number) {
    // Callers have already passed `number` through is_num01, so a value that is not 1 must be 0.
    py::object v = get(number, RT_STR("value"));
    return rt::eq(v, py::int_(1)) ? 1 : -1;
}

}  // namespace

std::pair<py::object, int> atomic_bool(BuildScope &scope, py::handle node, py::handle env_arg) {
    namespace rf = reification;
    if (!PyDict_Check(node.ptr())) raise_semantic_global(scope.args(), py::str("Non-dict atomic boolean node"));
    py::object env = rf::loop_env(env_arg);
    // Only a "constraint" node is taken here; a "binop" with the same operator and sides falls
    // through to the error.
    if (is(get(node, RT_STR("type")), RT_STR("constraint")) && is(get(node, RT_STR("op")), RT_STR("=="))) {
        py::object left = item(node, RT_STR("left")), right = item(node, RT_STR("right"));
        // The number may stand on either side: b == 1 gives (column of b, 1) and 0 == b gives
        // (column of b, -1). Whether the column is registered or binary is left to the caller.
        if (rf::is_var(left) && rf::is_num01(right)) return {rf::var_column(scope, left, env), polarity(right)};
        if (rf::is_var(right) && rf::is_num01(left)) return {rf::var_column(scope, right, env), polarity(left)};
    }
    raise_semantic_global(scope.args(), py::str("Unsupported atomic boolean literal"));
}

}  // namespace sparseforge::constraintbuild
