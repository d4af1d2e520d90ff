// Two preparatory steps that add no row of their own and always let the
// later cases see the constraint: the truth column of a "!=" between two
// boolean expressions is asked for (so reification registers it), and a
// variable compared with a number records that bound for the big-M
// estimates (`_collected_lbs` / `_collected_ubs`: under the column name the
// tightest bound met, under the base name of an indexed variable the widest
// bound met over its instances).  Both run under one guard: an ordinary
// error drops the rest of the block, and what was recorded stays.
#include "call.hpp"
#include "predicates.hpp"

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

enum class Side { Lower, Upper };

py::object collected(const Call &c, Side side) {
    return rt::attr(c.self, side == Side::Lower ? RT_STR("_collected_lbs") : RT_STR("_collected_ubs"));
}

// `_tighten_lower_bound` / `_tighten_upper_bound`: the entry becomes the
// tighter of the value held (none: unbounded) and `value`.
void tighten(const Call &c, Side side, py::handle symbol, py::handle value) {
    py::object d = collected(c, side);
    py::object held = get(d, symbol);
    // max(value, held) / min(value, held): `value` unless `held` is tighter.
    if (!held.is_none() && compare(held, value, side == Side::Lower ? Py_GT : Py_LT)) return;
    set_item(d, symbol, value);
}

// The base name's entry becomes `value` when none is held or `value` is
// wider.
void widen(const Call &c, Side side, py::handle base, py::handle value) {
    py::object d = collected(c, side);
    py::object held = get(d, base);
    if (held.is_none() || compare(value, held, side == Side::Lower ? Py_LT : Py_GT)) set_item(d, base, value);
}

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
    if (lower) tighten(c, Side::Lower, column, bound);
    if (upper) tighten(c, Side::Upper, column, bound);
    if (!pr::has_type(var, {"indexed_name"})) return;
    py::object base = item(var, RT_STR("name"));
    if (lower) widen(c, Side::Lower, base, bound);
    if (upper) widen(c, Side::Upper, base, bound);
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
