// The bounds a model states on single columns (a variable compared with a
// number), kept for the big-M estimates under the generator's
// `_collected_lbs` / `_collected_ubs`: under the column's name the tightest
// bound met, under the base name of an indexed variable the widest bound met
// over its elements.
#include "bigm.hpp"

namespace sparseforge::bigm {

using namespace pyops;

namespace {

py::object collected(py::handle self, bool lower) {
    return rt::attr(self, lower ? RT_STR("_collected_lbs") : RT_STR("_collected_ubs"));
}

// `_tighten_lower_bound` / `_tighten_upper_bound`: the entry becomes the
// tighter of the value held (none: unbounded) and `value`.
void tighten(py::handle self, bool lower, py::handle symbol, py::handle value) {
    py::object d = collected(self, lower);
    py::object held = get(d, symbol);
    // max(value, held) / min(value, held): `value` unless `held` is tighter.
    if (!held.is_none() && compare(held, value, lower ? Py_GT : Py_LT)) return;
    set_item(d, symbol, value);
}

// The base name's entry becomes `value` when none is held or `value` is
// wider.
void widen(py::handle self, bool lower, py::handle base, py::handle value) {
    py::object d = collected(self, lower);
    py::object held = get(d, base);
    if (held.is_none() || compare(value, held, lower ? Py_LT : Py_GT)) set_item(d, base, value);
}

}  // namespace

void collect_column_bound(py::handle self, py::handle column, py::handle bound, bool lower, bool upper) {
    if (lower) tighten(self, true, column, bound);
    if (upper) tighten(self, false, column, bound);
}

void collect_base_bound(py::handle self, py::handle base, py::handle bound, bool lower, bool upper) {
    if (lower) widen(self, true, base, bound);
    if (upper) widen(self, false, base, bound);
}

}  // namespace sparseforge::bigm
