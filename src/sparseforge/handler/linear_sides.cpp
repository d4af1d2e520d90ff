// Native reading of linear constraint sides: each side is accumulated as
// `_accumulate_sum_to_dict(side, env, sign=1)` accumulates it (a "+" / "-"
// chain walked down its left spine, every entry made as `0.0 + x` and added
// to in the same order, constants combined level by level), with the leaves
// read by `evaluator::native_eval`.  Any shape outside that subset (sums,
// parameters, data names, tuples, ...) leaves the whole constraint to the
// general road, which then computes it from the start: a reading changes
// nothing.  The `side` plans of bulk/linear_plan.cpp follow this reading:
// a change here is a change there.
#include "linear_sides.hpp"
#include "../evaluator/common.hpp"

namespace sparseforge::handler {

using namespace pyops;
namespace ev = evaluator;

namespace {

struct Side {
    ev::NativeForm form;  // coefficients (accumulated) and the constant
};

class Accumulator {
  public:
    Accumulator(py::handle gen, py::handle evaluator, py::handle env, ev::MethodMemo &methods)
        : gen_(gen), ev_(evaluator), env_(env), methods_(methods) {}

    bool side(py::handle node, ev::NativeForm &out) {
        rt::RecursionGuard guard(" while accumulating a constraint side");
        out.coefs.clear();
        out.value = 0.0;  // the constant cell
        py::object t = type_of(node);
        if (!t || is(t, RT_STR("sum"))) return false;
        if (is(t, RT_STR("binop"))) {
            py::object l = dict_find(node, RT_STR("left")), r = dict_find(node, RT_STR("right"));
            if (!l || !r || is_sum(l) || is_sum(r)) return false;
            py::object op = dict_find(node, RT_STR("op"));
            if (op && PyUnicode_CheckExact(op.ptr()) && is_one_of(op, {"+", "-"})) return chain(node, out);
            return evaluated(node, out);
        }
        if (is(t, RT_STR("number"))) {
            py::object v = dict_find(node, RT_STR("value"));
            double x = 0.0;
            if (v && !ev_number(v, x)) return false;
            out.value = 0.0 + x;
            return true;
        }
        if (is(t, RT_STR("name"))) return name(node, out);
        if (is(t, RT_STR("parenthesized_expression"))) {
            py::object inner = dict_find(node, RT_STR("expression"));
            ev::NativeForm in;
            if (!inner || !side(inner, in)) return false;
            for (const auto &t : in.coefs) add_entry(out, t, t.coef);
            out.value = 0.0 + in.value;
            return true;
        }
        return evaluated(node, out);  // indexed names, products, ...
    }

  private:
    static py::object type_of(py::handle node) {
        if (!PyDict_CheckExact(node.ptr())) return py::object();
        py::object t = dict_find(node, RT_STR("type"));
        return t && PyUnicode_CheckExact(t.ptr()) ? t : py::object();
    }
    // (type_of gives a null object for a node that is no dict: never read.)
    static bool is_sum(py::handle node) {
        py::object t = type_of(node);
        return t && is(t, RT_STR("sum"));
    }

    // float(v) of an int or a float.
    static bool ev_number(py::handle v, double &out) {
        if (PyFloat_CheckExact(v.ptr())) {
            out = PyFloat_AS_DOUBLE(v.ptr());
            return true;
        }
        if (!PyLong_Check(v.ptr())) return false;
        out = PyLong_AsDouble(v.ptr());
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }

    // coefs[key] = coefs.get(key, 0.0) + x
    static void add_entry(ev::NativeForm &f, const ev::NativeTerm &t, double x) {
        for (auto &c : f.coefs) {
            if (c.name.ptr() == t.name.ptr() || PyUnicode_Compare(c.name.ptr(), t.name.ptr()) == 0) {
                c.coef = c.coef + x;
                return;
            }
        }
        f.coefs.push_back({t.name, 0.0 + x, t.column});
    }

    // The evaluator's form entered with sign 1.
    bool evaluated(py::handle node, ev::NativeForm &out) {
        ev::NativeForm f;
        if (!ev::native_eval(ev_, node, env_, f, &methods_)) return false;
        for (const auto &t : f.coefs) add_entry(out, t, t.coef);
        out.value = 0.0 + f.value;
        return true;
    }

    bool name(py::handle node, ev::NativeForm &out) {
        py::object vname = dict_find(node, RT_STR("value"));
        if (!vname || !PyUnicode_CheckExact(vname.ptr())) return false;
        if (py::object bound = dict_find(env_, vname)) {
            double x;
            if (!ev_number(bound, x)) return false;
            out.value = 0.0 + x;
            return true;
        }
        py::object registry = rt::attr(gen_, RT_STR("var_indices"));
        if (!PyDict_CheckExact(registry.ptr()) || !dict_find(registry, vname)) return false;
        add_entry(out, {vname, 1.0, -1}, 1.0);
        return true;
    }

    // Whether the chain walk of the accumulation goes on into `node`.
    static bool chain_node(py::handle node) {
        py::object t = type_of(node);
        if (!t || !is(t, RT_STR("binop"))) return false;
        py::object l = dict_find(node, RT_STR("left")), r = dict_find(node, RT_STR("right"));
        if (!l || !r || !PyDict_CheckExact(l.ptr()) || !PyDict_CheckExact(r.ptr())) return false;
        for (py::handle s : {l, r}) {
            py::object t = dict_find(s, RT_STR("type"));
            if (t && (!PyUnicode_CheckExact(t.ptr()) || is(t, RT_STR("sum")))) return false;
        }
        py::object op = dict_find(node, RT_STR("op"));
        return op && PyUnicode_CheckExact(op.ptr()) && is_one_of(op, {"+", "-"});
    }

    bool chain(py::handle top, ev::NativeForm &out) {
        std::vector<py::object> nodes{obj(top)};
        ChainWalk walk;
        walk.enter(top);
        for (;;) {
            py::object next = dict_find(nodes.back(), RT_STR("left"));
            if (!next || !chain_node(next)) break;
            walk.enter(next);
            nodes.push_back(next);
        }
        py::object deepest_left = dict_find(nodes.back(), RT_STR("left"));
        ev::NativeForm lmap;
        if (!deepest_left || !side(deepest_left, lmap)) return false;
        double k = lmap.value;
        const size_t deepest = nodes.size() - 1;
        for (size_t i = deepest + 1; i-- > 0;) {
            py::object right = dict_find(nodes[i], RT_STR("right"));
            const double factor = is(dict_find(nodes[i], RT_STR("op")), RT_STR("+")) ? 1.0 : -1.0;
            ev::NativeForm rmap;
            if (!right || !side(right, rmap)) return false;
            if (i == deepest)
                for (const auto &t : lmap.coefs) add_entry(out, t, t.coef);
            for (const auto &t : rmap.coefs) add_entry(out, t, factor * t.coef);
            const double level = k + factor * rmap.value;
            if (i == 0)
                out.value = 0.0 + level;
            else
                k = 0.0 + level;
        }
        return true;
    }

    py::handle gen_, ev_, env_;
    ev::MethodMemo &methods_;
};

}  // namespace

bool linear_sides_fast(const Call &c, RowTerms &terms, py::object &rhs) {
    if (c.log.on() || !PyDict_CheckExact(c.env.ptr())) return false;
    ev::MethodMemo &methods = c.shared.methods;
    if (!methods.unreplaced_on(c.self, RT_STR("_accumulate_sum_to_dict")) ||
        !methods.unreplaced_on(c.self, RT_STR("_eval_expr")))
        return false;
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(c.self.ptr(), RT_STR("_expr_evaluator").ptr(), &raw) < 0) throw py::error_already_set();
    if (!raw) return false;
    py::object evaluator = py::reinterpret_steal<py::object>(raw);
    Accumulator acc(c.self, evaluator, c.env, methods);
    ev::NativeForm lhs, rhs_form;
    if (!acc.side(c.left, lhs) || !acc.side(c.right, rhs_form)) return false;
    py::object registry;
    auto enter = [&](const ev::NativeForm &f, double sign) {
        for (const auto &t : f.coefs) {
            Py_ssize_t column = t.column;
            if (column < 0) {
                if (!registry) registry = rt::attr(c.self, RT_STR("var_indices"));
                py::object at = item(registry, t.name);
                column = PyNumber_AsSsize_t(at.ptr(), PyExc_IndexError);
                if (column == -1 && PyErr_Occurred()) throw py::error_already_set();
            }
            terms.add(column, sign * t.coef);
        }
    };
    enter(lhs, 1.0);
    enter(rhs_form, -1.0);
    rhs = ev::float_of(rhs_form.value - lhs.value);
    return true;
}

}  // namespace sparseforge::handler
