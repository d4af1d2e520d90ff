// Bounds that big-M rows assume where the model states none.
//
// A big-M row is only right over the range its M was computed for.  Where
// a column has no bound on a side (none declared, none stated by a
// constraint on the column alone, none implied through the model's linear
// rows), the rows assume one: -1000 / 1000 (1000
// beyond the bound the column has on its other side when that lies past
// them), or a value the form itself proposes.  Such a bound is never left implicit: it is
// recorded here, under the generator's `_assumed_bounds` (column name to
// [lower, upper], None for a side not assumed), and when the build ends it
// becomes a bound of the column in the program, with a warning at
// generation, and the program's results say so when the optimum ends on
// it.  Once assumed, a side keeps its value: every row of the build is
// computed over the same range.
#include "bigm.hpp"

#include <algorithm>

namespace sparseforge::bigm {

using namespace pyops;

namespace {

BoundDeriver deriver = nullptr;

// The side (0 lower, 1 upper) the model implies for `name` through its
// linear rows, if any.
Side derived(const rt::Args &a, py::handle self, py::handle name, int side) {
    if (!deriver) return std::nullopt;
    deriver(a, self);
    py::object held = optional_attr(self, RT_STR("_derived_bounds"));
    if (!held || !PyDict_Check(held.ptr())) return std::nullopt;
    py::object pair = dict_find(held, name);
    if (!pair || !PyList_CheckExact(pair.ptr()) || PyList_GET_SIZE(pair.ptr()) != 2) return std::nullopt;
    return bound_of(obj(PyList_GET_ITEM(pair.ptr(), side)));
}

py::object table(py::handle self) {
    py::object held = optional_attr(self, RT_STR("_assumed_bounds"));
    if (held && PyDict_Check(held.ptr())) return held;
    py::dict fresh;
    rt::set_attr(self, RT_STR("_assumed_bounds"), fresh);
    return std::move(fresh);
}

bool is_column(py::handle self, py::handle name) {
    py::object indices = optional_attr(self, RT_STR("var_indices"));
    return indices && PyDict_Check(indices.ptr()) && contains(indices, name);
}

// The side already assumed for `name` (0 lower, 1 upper), if any.
Side recorded(py::handle self, py::handle name, int side) {
    py::object held = optional_attr(self, RT_STR("_assumed_bounds"));
    if (!held || !PyDict_Check(held.ptr())) return std::nullopt;
    py::object pair = dict_find(held, name);
    if (!pair || !PyList_CheckExact(pair.ptr()) || PyList_GET_SIZE(pair.ptr()) != 2) return std::nullopt;
    return bound_of(obj(PyList_GET_ITEM(pair.ptr(), side)));
}

void record(py::handle self, py::handle name, int side, double value) {
    if (!is_column(self, name)) return;  // nothing in the program to bound
    py::object t = table(self);
    py::object pair = dict_find(t, name);
    if (!pair || !PyList_CheckExact(pair.ptr()) || PyList_GET_SIZE(pair.ptr()) != 2) {
        py::list fresh(2);
        fresh[0] = py::none();
        fresh[1] = py::none();
        set_item(t, name, fresh);
        pair = std::move(fresh);
    }
    set_item(pair, py::int_(side), py::float_(value));
}

}  // namespace

void set_bound_deriver(BoundDeriver d) { deriver = d; }

double assumed_lower(const rt::Args &a, py::handle self, py::handle name, Side known_upper) {
    if (Side held = recorded(self, name, 0)) return *held;
    if (Side implied = derived(a, self, name, 0)) return *implied;
    double value = kDefaultLower;
    if (known_upper && *known_upper <= value) value = *known_upper + kDefaultLower;
    record(self, name, 0, value);
    return value;
}

double assumed_upper(const rt::Args &a, py::handle self, py::handle name, Side known_lower, Side proposed) {
    if (Side held = recorded(self, name, 1)) return *held;
    if (Side implied = derived(a, self, name, 1)) return *implied;
    double value = kDefaultUpper;
    if (proposed) value = known_lower ? std::max(*proposed, *known_lower) : *proposed;
    else if (known_lower && *known_lower >= value) value = *known_lower + kDefaultUpper;
    record(self, name, 1, value);
    return value;
}

Interval filled(const rt::Args &a, py::handle self, py::handle name, Interval known) {
    Interval out = known;
    if (!out.lo) out.lo = assumed_lower(a, self, name, known.hi);
    if (!out.hi) out.hi = assumed_upper(a, self, name, known.lo);
    return out;
}

}  // namespace sparseforge::bigm
