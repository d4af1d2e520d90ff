// `_tighten_bounds_from_constraints`: before the declared columns are
// stored, a constraint that has one declared column alone on its left and a
// plain number on its right narrows that column's [lower, upper] pair.
//
// Tightening only narrows: ">=" raises the lower bound, "<=" lowers the
// upper bound, and "==" sets both only when the number lies within the
// current interval (a number outside it leaves the pair as it is: the
// constraint's own row makes the model infeasible, and the solver says so).
// A forall is walked over the full product of its iterators with the
// enclosing values bound, as the handler walks it; an instance whose filter
// is false, undecided or fails to evaluate is skipped (a bound from an
// instance the handler may not write would cut the model).
#include "../evaluator/common.hpp"
#include "combinations.hpp"

#include <vector>

namespace sparseforge {

using namespace pyops;

namespace {

// A node's `type` (None for a value that is no dictionary).
py::object node_type(py::handle n) { return PyDict_Check(n.ptr()) ? get(n, RT_STR("type")) : py::object(py::none()); }

struct Tightening {
    const Args &a;
    py::handle self, var_indices;
    std::vector<py::object> lower, upper;
    std::vector<char> changed;  // positions whose pair gets a new value
    bool debug;

    // `update_bounds(idx, op, val)`.
    void update(py::handle idx_obj, py::handle op, py::handle val) {
        if (idx_obj.is_none() || val.is_none()) return;
        const Py_ssize_t idx = PyNumber_AsSsize_t(idx_obj.ptr(), PyExc_IndexError);
        if (idx == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (idx < 0 || idx >= static_cast<Py_ssize_t>(lower.size())) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw py::error_already_set();
        }
        py::object &lo = lower[static_cast<size_t>(idx)], &hi = upper[static_cast<size_t>(idx)];
        changed[static_cast<size_t>(idx)] = 1;
        const bool raises_lower = lo.is_none() || compare(val, lo, Py_GT);
        const bool lowers_upper = hi.is_none() || compare(val, hi, Py_LT);
        if (is(op, RT_STR(">="))) {
            if (raises_lower) lo = obj(val);
        } else if (is(op, RT_STR("<="))) {
            if (lowers_upper) hi = obj(val);
        } else if (is(op, RT_STR("=="))) {
            const bool inside = (lo.is_none() || compare(val, lo, Py_GE)) && (hi.is_none() || compare(val, hi, Py_LE));
            if (!inside) return;
            if (raises_lower) lo = obj(val);
            if (lowers_upper) hi = obj(val);
        }
    }

    // The right side's value as a float when it is a plain number, else None.
    py::object number_of(py::handle right, py::handle env) {
        try {
            py::object coefs, value;
            unpack2(method(self, RT_STR("_eval_expr"))(right, env), coefs, value);
            if (!evaluator::has_coefs(coefs) && is_number(value)) return steal(PyNumber_Float(value.ptr()));
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
        }
        return py::none();
    }

    // A truth value (a comparison, literals and logical connectives) bounds
    // nothing: a logical tree evaluates to a constant that does not stand
    // for its variables (a "constraint" node evaluates to 0), and a
    // comparison over variables is refused by the evaluator, at the cost
    // of an exception, to teach nothing.
    static bool logical(py::handle node) {
        rt::RecursionGuard guard(" while tightening bounds");
        py::object t = node_type(node);
        if (is(t, RT_STR("parenthesized_expression"))) return logical(get(node, RT_STR("expression")));
        if (is(t, RT_STR("binop"))) return is_one_of(get(node, RT_STR("op")), {"<=", ">=", "==", "!=", "<", ">"});
        return is_one_of(t, {"constraint", "and", "or", "not", "implies"});
    }

    void simple(py::handle constr, py::handle env) {
        py::object left = item(constr, RT_STR("left"));
        py::object right = item(constr, RT_STR("right"));
        const bool var_left = is_one_of(node_type(left), {"name", "indexed_name"}) && !logical(right);
        // Without a variable on the left nothing can be learnt; the right
        // side is still evaluated when its debug lines are written.
        if (!var_left && !debug) return;
        py::object rhs = number_of(right, env);
        if (!var_left) return;
        if (is(node_type(left), RT_STR("name"))) {
            update(get(var_indices, item(left, RT_STR("value"))), item(constr, RT_STR("op")), rhs);
            return;
        }
        try {
            py::object index_eval = rt::attr(self, RT_STR("_eval_index_expr"));
            py::object column = method(self, RT_STR("_multi_indexed_var_name"))(left, env, index_eval);
            update(get(var_indices, column), item(constr, RT_STR("op")), rhs);
            return;
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
        }
        // Second attempt: the indices as the resolution reads them.
        py::list remapped;
        for (py::handle dim : item(left, RT_STR("dimensions"))) {
            py::object t = get(dim, RT_STR("type"));
            py::object v;
            if (is(t, RT_STR("name_reference_index")))
                v = get(env, get(dim, RT_STR("name")));
            else if (is(t, RT_STR("number_literal_index")))
                v = get(dim, RT_STR("value"));
            else
                v = item(method(self, RT_STR("_eval_index_expr"))(dim, env), 1);
            remapped.append(is_integral_float(v) ? to_int(v) : v);
        }
        py::object lookup = rt::attr(self, RT_STR("_lookup_var_or_param"))(
            item(left, RT_STR("name")), py::arg("indices") = remapped, py::arg("env") = env);
        py::object is_var = item(lookup, 0), value = item(lookup, 1);
        if (truthy(is_var) && PyUnicode_Check(value.ptr()))
            update(get(var_indices, value), item(constr, RT_STR("op")), rhs);
    }

    // Whether the node, or a member of a forall within it, has a column on
    // its left to tighten.
    static bool can_tighten(py::handle node) {
        rt::RecursionGuard guard(" while tightening bounds");
        if (!PyDict_Check(node.ptr())) return false;
        py::object t = get(node, RT_STR("type"));
        if (is(t, RT_STR("constraint")))
            return is_one_of(node_type(get(node, RT_STR("left"))), {"name", "indexed_name"});
        if (!is(t, RT_STR("forall_constraint"))) return false;
        py::object members = contains(node, RT_STR("constraint"))
                                 ? py::object(py::make_tuple(item(node, RT_STR("constraint"))))
                                 : get(node, RT_STR("constraints"), py::list());
        for (py::handle m : steal(PySequence_List(members.ptr())))
            if (can_tighten(m)) return true;
        return false;
    }

    void forall(py::handle constr, py::handle env) {
        // A forall with nothing to tighten is walked only for its debug lines.
        if (!debug && !can_tighten(constr)) return;
        py::object iterators = get(constr, RT_STR("iterators"));
        if (!truthy(iterators)) return;
        py::object filter = get(constr, RT_STR("index_constraint"));
        py::object members = contains(constr, RT_STR("constraint"))
                                 ? py::object(py::make_tuple(item(constr, RT_STR("constraint"))))
                                 : get(constr, RT_STR("constraints"), py::list());
        members = steal(PySequence_List(members.ptr()));
        bool in_member = false;
        try {
            handler::for_each_combination(a, self, iterators, env, [&](py::object env2) {
                if (!filter.is_none() && !keeps(filter, env2)) return;
                in_member = true;
                for (py::handle m : members) constraint(m, env2);
                in_member = false;
            });
        } catch (py::error_already_set &e) {
            // Domains that cannot be walked here teach nothing (the handler
            // reports them); errors of the members propagate.
            if (in_member || !ordinary(e)) throw;
        }
    }

    bool keeps(py::handle filter, py::handle env) {
        try {
            py::object coefs, value;
            unpack2(method(self, RT_STR("_eval_expr"))(filter, env), coefs, value);
            if (evaluator::has_coefs(coefs) || (PyUnicode_Check(value.ptr()) && !evaluator::ground_text(filter, env, value)))
                return false;
            return truthy(value);
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            return false;
        }
    }

    void constraint(py::handle node, py::handle env) {
        rt::RecursionGuard guard(" while tightening bounds");
        py::object t = item(node, RT_STR("type"));
        if (is(t, RT_STR("constraint")))
            simple(node, env);
        else if (is(t, RT_STR("forall_constraint")))
            forall(node, env);
    }
};

}  // namespace

py::object gen_tighten_bounds_from_constraints(Args &a) {
    auto [self, bounds, var_names, var_indices, constraints] = a.take<5>();
    (void)var_names;
    Tightening t{a, self, var_indices, {}, {}, {}, logs::DebugLog(a).on()};
    py::object entries = steal(PySequence_List(bounds.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
    t.lower.reserve(static_cast<size_t>(n));
    t.upper.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle entry = PyList_GET_ITEM(entries.ptr(), i);  // the list is our own
        if (PyList_CheckExact(entry.ptr()) && PyList_GET_SIZE(entry.ptr()) >= 2) {  // read as entry[0], entry[1]
            t.lower.push_back(obj(PyList_GET_ITEM(entry.ptr(), 0)));
            t.upper.push_back(obj(PyList_GET_ITEM(entry.ptr(), 1)));
            continue;
        }
        t.lower.push_back(item(entry, 0));
        t.upper.push_back(item(entry, 1));
    }
    t.changed.assign(static_cast<size_t>(n), 0);
    for (py::handle node : steal(PySequence_List(constraints.ptr()))) t.constraint(node, py::dict());
    // Every pair gets its working values; a pair nothing touched already
    // holds them (the same objects), so only the others are written.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!t.changed[static_cast<size_t>(i)]) continue;
        py::handle entry = PyList_GET_ITEM(entries.ptr(), i);
        set_item(entry, py::int_(0), t.lower[static_cast<size_t>(i)]);
        set_item(entry, py::int_(1), t.upper[static_cast<size_t>(i)]);
    }
    return py::none();
}

}  // namespace sparseforge
