// Two preparatory steps that add no row of their own and always let the
// later cases see the constraint: the truth column of a "!=" between two
// boolean expressions is asked for (so reification registers it), and a
// variable compared with a number records that bound for the big-M
// estimates (`_collected_lbs` / `_collected_ubs`: under the column name the
// tightest bound met, under the base name of an indexed variable the widest
// bound met over its instances; bigm/collected_bounds.cpp).  Both run
// under one guard: an ordinary error drops the rest of the block, and what
// was recorded stays.
#include "call.hpp"
#include "predicates.hpp"
#include "../bigm/bigm.hpp"

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

py::object column_name(const Call &c, py::handle var) {
    if (pr::has_type(var, {"indexed_name"})) return method(c.self, RT_STR("_multi_indexed_var_name"))(var, c.env);
    return item(var, RT_STR("value"));
}

// `var op number`, the operator read from the variable's point of view.
void record(const Call &c, py::handle var, py::handle number, bool mirrored, py::handle op) {
    py::object column = column_name(c, var);
    py::object bound = steal(PyNumber_Float(item(number, RT_STR("value")).ptr()));
    const bool eq = is(op, RT_STR("=="));
    bool lower = eq || is(op, RT_STR(">=")), upper = eq || is(op, RT_STR("<="));
    if (mirrored && !eq) std::swap(lower, upper);
    bigm::collect_column_bound(c.self, column, bound, lower, upper);
    if (!pr::has_type(var, {"indexed_name"})) return;
    bigm::collect_base_bound(c.self, item(var, RT_STR("name")), bound, lower, upper);
}

}  // namespace

void bound_collection(Call &c) {
    if (!pr::has_type(c.constr, {"constraint"})) return;
    try {
        py::object op = get(c.constr, RT_STR("op"));
        if (is(op, RT_STR("!="))) {
            py::object l = get(c.constr, RT_STR("left")), r = get(c.constr, RT_STR("right"));
            if (pr::is_bool_expr(l) && pr::is_bool_expr(r)) constraintbuild::bool_expr_var(c.build, c.constr, c.env);
        }
        if (!is_one_of(op, {">=", "<=", "=="})) return;
        py::object l = get(c.constr, RT_STR("left")), r = get(c.constr, RT_STR("right"));
        if (pr::is_var(l) && pr::is_num(r))
            record(c, l, r, false, op);
        else if (pr::is_var(r) && pr::is_num(l))
            record(c, r, l, true, op);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
}

}  // namespace sparseforge::handler
