// Best-effort intervals of variables and restricted linear expressions
// (`_var_bounds_safe`, `_linear_bounds_safe`) and the bounds of a name for
// big-M constants (`_infer_var_bounds`).
//
// Bounds collected under an indexed variable's bare name describe some of
// its elements, not all: where a name stands for the variable as a whole
// (an element that cannot be named outside its loop, or a name that is no
// column), the loosest bound over the elements is used instead (see
// elements.hpp).
#include "../bodies.hpp"
#include "elements.hpp"

namespace sparseforge {

using namespace pyops;

namespace {

py::object pair_of(py::handle lo, py::handle hi) { return steal(PyTuple_Pack(2, lo.ptr(), hi.ptr())); }
py::object none_pair() { return pair_of(py::none(), py::none()); }

py::object side_object(const bigm::Side &s) { return s ? py::object(py::float_(*s)) : py::object(py::none()); }
py::object interval_pair(const bigm::Interval &iv) { return pair_of(side_object(iv.lo), side_object(iv.hi)); }

// The interval a declared variable type implies.
py::object type_interval(py::handle var_type) {
    if (is(var_type, RT_STR("boolean"))) return pair_of(py::float_(0.0), py::float_(1.0));
    if (is_one_of(var_type, {"int+", "float+"})) return pair_of(py::float_(0.0), py::none());
    if (is_one_of(var_type, {"int", "float"})) return none_pair();
    return py::object();
}

// (lower, upper) collected under `name` exactly; either may be None.
std::pair<py::object, py::object> collected_exact(py::handle self, py::handle name) {
    py::object lbs = bigm::optional_attr(self, RT_STR("_collected_lbs"));
    py::object ubs = bigm::optional_attr(self, RT_STR("_collected_ubs"));
    return {lbs ? get(lbs, name) : py::object(py::none()), ubs ? get(ubs, name) : py::object(py::none())};
}

bool is_column(py::handle self, py::handle name) {
    return contains(rt::attr(self, RT_STR("var_indices")), name);
}

py::object linear_bounds(py::handle self, py::handle node);

// Bounds of a variable node (name or indexed_name) before the type bounds
// narrow them.
std::pair<py::object, py::object> variable_node_bounds(py::handle self, py::handle node, bool indexed) {
    py::object looked_up;
    if (!indexed) {
        looked_up = get(node, RT_STR("value"));
    } else {
        try {
            looked_up = method(self, RT_STR("_multi_indexed_var_name"))(node, py::dict());
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            looked_up = get(node, RT_STR("name"));
        }
    }
    // The node's variable as a whole: its bare name.
    py::object symbol = indexed ? get(node, RT_STR("name")) : looked_up;
    py::object lbs = bigm::optional_attr(self, RT_STR("_collected_lbs"));
    if (!lbs) return {py::none(), py::none()};
    rt::attr(self, RT_STR("_collected_ubs"));  // made together with the lower ones

    auto nothing = [](const auto &p) { return p.first.is_none() && p.second.is_none(); };
    // A column: what was collected under its name; for an element without
    // any, the bounds of its variable as a whole.
    const bool column = is_column(self, looked_up);
    std::pair<py::object, py::object> found;
    if (column) {
        found = collected_exact(self, looked_up);
        if (!nothing(found) || !indexed) return found;
    }
    const bigm::SymbolBounds whole = bigm::symbol_bounds(self, symbol);
    if (whole.has_elements) return {side_object(whole.interval.lo), side_object(whole.interval.hi)};
    if (column) return found;
    // A name that has no column at all: what was collected under it.
    found = collected_exact(self, looked_up);
    if (nothing(found) && indexed) found = collected_exact(self, symbol);
    return found;
}

py::object linear_bounds(py::handle self, py::handle node) {
    rt::RecursionGuard guard(" while bounding a linear expression");
    py::object t = get(node, RT_STR("type"));
    const bool name_node = is(t, RT_STR("name")), indexed = !name_node && is(t, RT_STR("indexed_name"));
    if (name_node || indexed) {
        auto [lower, upper] = variable_node_bounds(self, node, indexed);
        py::object type_bounds = method(self, RT_STR("_var_bounds_safe"))(node);
        if (lower.is_none() && upper.is_none()) return type_bounds;
        py::object tl, tu;
        unpack2(type_bounds, tl, tu);
        if (!tl.is_none() && (lower.is_none() || compare(tl, lower, Py_GT))) lower = tl;
        if (!tu.is_none() && (upper.is_none() || compare(tu, upper, Py_LT))) upper = tu;
        return pair_of(lower, upper);
    }
    if (is(t, RT_STR("number"))) return method(self, RT_STR("_var_bounds_safe"))(node);
    if (is(t, RT_STR("unaryop"))) {
        py::object value = get(node, RT_STR("value"));
        if (!is(get(node, RT_STR("op")), RT_STR("-")) || !PyDict_Check(value.ptr())) return none_pair();
        py::object l, u;
        unpack2(linear_bounds(self, value), l, u);
        if (l.is_none() || u.is_none()) return none_pair();
        return pair_of(steal(PyNumber_Negative(u.ptr())), steal(PyNumber_Negative(l.ptr())));
    }
    if (!is(t, RT_STR("binop"))) return none_pair();
    py::object op = get(node, RT_STR("op")), left = get(node, RT_STR("left")), right = get(node, RT_STR("right"));
    if (!PyDict_Check(left.ptr()) || !PyDict_Check(right.ptr())) return none_pair();
    const bool plus = is(op, RT_STR("+"));
    if (plus || is(op, RT_STR("-"))) {
        py::object lL, lU, rL, rU;
        unpack2(linear_bounds(self, left), lL, lU);
        unpack2(linear_bounds(self, right), rL, rU);
        if (lL.is_none() || lU.is_none() || rL.is_none() || rU.is_none()) return none_pair();
        if (plus) return pair_of(add(lL, rL), add(lU, rU));
        return pair_of(steal(PyNumber_Subtract(lL.ptr(), rU.ptr())), steal(PyNumber_Subtract(lU.ptr(), rL.ptr())));
    }
    if (!is(op, RT_STR("*"))) return none_pair();
    auto variable = [](py::handle n) { return is_one_of(get(n, RT_STR("type")), {"name", "indexed_name"}); };
    py::object number, var;
    if (is(get(left, RT_STR("type")), RT_STR("number")) && variable(right)) {
        number = left;
        var = right;
    } else if (is(get(right, RT_STR("type")), RT_STR("number")) && variable(left)) {
        number = right;
        var = left;
    } else {
        return none_pair();
    }
    py::object c = steal(PyNumber_Float(get(number, RT_STR("value"), py::int_(0)).ptr()));
    py::object vL, vU;
    unpack2(method(self, RT_STR("_var_bounds_safe"))(var), vL, vU);
    if (vL.is_none() || vU.is_none()) return none_pair();
    auto times = [&](py::handle v) { return steal(PyNumber_Multiply(c.ptr(), v.ptr())); };
    if (PyFloat_AsDouble(c.ptr()) >= 0) return pair_of(times(vL), times(vU));
    return pair_of(times(vU), times(vL));
}

}  // namespace

py::object gen_var_bounds_safe(Args &a) {
    auto [self, node] = a.take<2>();
    py::object t = get(node, RT_STR("type"));
    if (is_one_of(t, {"name", "indexed_name"})) {
        py::object ident = get(node, is(t, RT_STR("name")) ? RT_STR("value") : RT_STR("name"));
        py::object decls = steal(PySequence_List(declarations(self).ptr()));
        for (py::handle decl : decls) {
            if (!equal(get(decl, RT_STR("name")), ident)) continue;
            if (!is_one_of(get(decl, RT_STR("type")), {"dvar", "dvar_indexed"})) continue;
            if (py::object found = type_interval(get(decl, RT_STR("var_type")))) return found;
        }
        return none_pair();
    }
    if (is(t, RT_STR("number"))) {
        py::object v = steal(PyNumber_Float(get(node, RT_STR("value"), py::int_(0)).ptr()));
        return pair_of(v, v);
    }
    return none_pair();
}

py::object gen_linear_bounds_safe(Args &a) {
    auto [self, node] = a.take<2>();
    return linear_bounds(self, node);
}

py::object gen_infer_var_bounds(Args &a) {
    auto [self, vname] = a.take<2>();
    // The registry: a column's entry as stored.
    try {
        py::object indices = bigm::optional_attr(self, RT_STR("var_indices"));
        py::object bounds = bigm::optional_attr(self, RT_STR("bounds"));
        if (indices && bounds && contains(indices, vname)) {
            py::object entry = item(bounds, item(indices, vname));
            py::object lo, hi;
            unpack2(entry, lo, hi);
            return pair_of(lo, hi);
        }
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    // A name that is no column: the bounds of the variable it names as a
    // whole, else what was collected under it.
    auto from_name = [&](py::handle name) -> py::object {
        const bigm::SymbolBounds whole = bigm::symbol_bounds(self, name);
        if (whole.has_elements) {
            if (whole.interval.lo || whole.interval.hi) return interval_pair(whole.interval);
            return py::object();
        }
        auto [lo, hi] = collected_exact(self, name);
        if (lo.is_none() && hi.is_none()) return py::object();
        return pair_of(lo, hi);
    };
    if (py::object found = from_name(vname)) return found;
    py::object match = rt::attr(py::module_::import("re"), RT_STR("match"))(
        RT_STR("^([A-Za-z][A-Za-z0-9]*)(?:_.*)?$"), vname);
    if (!match.is_none()) {
        if (py::object found = from_name(rt::attr(match, RT_STR("group"))(1))) return found;
    }
    return none_pair();
}

}  // namespace sparseforge
