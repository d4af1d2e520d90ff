// Linear forms of the common expression shapes read natively, with exactly
// the result `eval` gives through its handlers (see common.hpp, NativeForm).
// Every step mirrors the handler it stands for, operation for operation, so
// the coefficients and the value are the same floats in the same order.
#include "common.hpp"
#include "../resolution/common.hpp"

#include <cmath>

namespace sparseforge::evaluator {

namespace {

// The methods a native reading stands for, each tested once per reading.
class Unreplaced {
  public:
    Unreplaced(py::handle evaluator, py::handle gen) : ev_(evaluator), gen_(gen) {}
    bool ev(py::handle name) { return test(ev_, name); }
    bool gen(py::handle name) { return test(gen_, name); }

  private:
    bool test(py::handle self, py::handle name) {
        for (const auto &[s, n, ok] : seen_)
            if (s == self.ptr() && n == name.ptr()) return ok;
        const bool ok = unreplaced(self, name);
        seen_.push_back({self.ptr(), name.ptr(), ok});
        return ok;
    }
    struct Seen {
        PyObject *self, *name;
        bool ok;
    };
    py::handle ev_, gen_;
    std::vector<Seen> seen_;
};

struct Reader {
    py::handle self, gen;
    py::handle env;  // an exact dict
    Unreplaced methods;

    // The node's `type` when it is an exact str of an exact dict node.
    static py::object type_of(py::handle node) {
        if (!PyDict_CheckExact(node.ptr())) return py::object();
        py::object t = dict_find(node, RT_STR("type"));
        return t && PyUnicode_CheckExact(t.ptr()) ? t : py::object();
    }

    // A number `eval` returns as a float: an int (a bool too) converted, a
    // float as it is.
    static bool number(py::handle v, double &out) {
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

    // `d[key] = d.get(key, 0.0) + x` on the ordered coefficients.
    static void add_to(NativeForm &f, py::handle key, double x, bool subtract = false) {
        for (auto &[k, v] : f.coefs) {
            if (k.ptr() == key.ptr() || PyUnicode_Compare(k.ptr(), key.ptr()) == 0) {
                v = subtract ? v - x : v + x;
                return;
            }
        }
        f.coefs.emplace_back(obj(key), subtract ? 0.0 - x : 0.0 + x);
    }

    bool read(py::handle node, NativeForm &out) {
        rt::RecursionGuard guard(" while evaluating an expression");
        py::object t = type_of(node);
        if (!t || !methods.ev(RT_STR("eval")) || !methods.ev(RT_STR("_get_handler"))) return false;
        if (is(t, RT_STR("number"))) return methods.ev(RT_STR("_eval_number")) && read_number(node, out);
        if (is(t, RT_STR("indexed_name")))
            return methods.ev(RT_STR("_eval_indexed_name")) && read_indexed(node, out);
        if (is(t, RT_STR("name"))) return methods.ev(RT_STR("_eval_name")) && read_name(node, out);
        if (is(t, RT_STR("binop"))) return methods.ev(RT_STR("_eval_binop")) && read_binop(node, out);
        if (is(t, RT_STR("parenthesized_expression"))) {
            py::object inner = dict_find(node, RT_STR("expression"));
            return methods.ev(RT_STR("_eval_parenthesized_expression")) && inner && read(inner, out);
        }
        if (is(t, RT_STR("uminus"))) {
            py::object inner = dict_find(node, RT_STR("value"));
            if (!methods.ev(RT_STR("_eval_uminus")) || !inner || !read(inner, out)) return false;
            for (auto &kv : out.coefs) kv.second = -kv.second;
            out.value = -out.value;
            return true;
        }
        return false;
    }

    bool read_number(py::handle node, NativeForm &out) {
        py::object v = dict_find(node, RT_STR("value"));
        out.coefs.clear();
        return v && number(v, out.value);
    }

    bool resolution_unreplaced() {
        return methods.gen(RT_STR("_lookup_var_or_param")) && methods.gen(RT_STR("_resolve_param_value")) &&
               methods.gen(RT_STR("_resolve_variable"));
    }

    // A loop variable's value, or a scalar decision variable.
    bool read_name(py::handle node, NativeForm &out) {
        py::object vname = dict_find(node, RT_STR("value"));
        if (!vname || !PyUnicode_CheckExact(vname.ptr()) || !resolution_unreplaced()) return false;
        out.coefs.clear();
        if (py::object bound = dict_find(env, vname)) {
            out.value = 0.0;
            return number(bound, out.value);
        }
        py::object registry = rt::attr(gen, RT_STR("var_indices"));
        if (!PyDict_CheckExact(registry.ptr()) || !dict_find(registry, vname)) return false;
        out.coefs.emplace_back(vname, 1.0);
        out.value = 0.0;
        return true;
    }

    // One index position as `_eval_index_expr` gives it: a loop variable's
    // value (an int, or a text that reads as one) or a number literal.
    bool index_value(py::handle dim, py::object &out) {
        py::object t = type_of(dim);
        if (!t) return false;
        if (is(t, RT_STR("number_literal_index"))) {
            py::object v = dict_find(dim, RT_STR("value"));
            if (!v) return false;
            out = is_integral_float(v) ? to_int(v) : v;
            return PyLong_CheckExact(out.ptr());
        }
        if (!is(t, RT_STR("name_reference_index"))) return false;
        py::object name = dict_find(dim, RT_STR("name"));
        if (!name || !PyUnicode_CheckExact(name.ptr())) return false;
        py::object val = dict_find(env, name);
        if (!val) return false;  // a data name: the general road
        if (is_integral_float(val)) val = to_int(val);
        if (PyUnicode_CheckExact(val.ptr())) {
            PyObject *as_int = PyNumber_Long(val.ptr());
            if (as_int) {
                val = py::reinterpret_steal<py::object>(as_int);
            } else {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
                    PyErr_Clear();
                    return false;
                }
                PyErr_Clear();
            }
        }
        if (!PyLong_CheckExact(val.ptr()) && !PyUnicode_CheckExact(val.ptr())) return false;
        out = val;
        return true;
    }

    // A decision variable's element: the column `name_i_j...` when it is
    // registered under that name (the first name `_resolve_variable` tries).
    bool read_indexed(py::handle node, NativeForm &out) {
        if (!methods.ev(RT_STR("_eval_index_expr")) || !resolution_unreplaced()) return false;
        py::object name = dict_find(node, RT_STR("name")), dims = dict_find(node, RT_STR("dimensions"));
        if (!name || !PyUnicode_CheckExact(name.ptr()) || !dims || !PyList_CheckExact(dims.ptr())) return false;
        const Py_ssize_t n = PyList_GET_SIZE(dims.ptr());
        py::list remapped(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object v;
            if (i >= PyList_GET_SIZE(dims.ptr()) || !index_value(PyList_GET_ITEM(dims.ptr(), i), v)) return false;
            PyList_SET_ITEM(remapped.ptr(), i, v.release().ptr());
        }
        py::object decl = find_decl(gen, name);
        if (!decl.is_none()) {
            if (!PyDict_CheckExact(decl.ptr())) return false;
            py::object t = dict_find(decl, RT_STR("type"));
            // Parameters and elements of sets of tuples take other roads.
            if (!t || !PyUnicode_CheckExact(t.ptr()) || !is_one_of(t, {"dvar_indexed", "dvar"})) return false;
            py::object decl_dims = dict_find(decl, RT_STR("dimensions"));
            if (decl_dims && (!PyList_CheckExact(decl_dims.ptr()) ||
                              (PyList_GET_SIZE(decl_dims.ptr()) == 1 &&
                               is(type_of(PyList_GET_ITEM(decl_dims.ptr(), 0)), RT_STR("named_set_dimension")))))
                return false;
        }
        py::object column = resolution::simple_candidate(name, remapped);
        py::object registry = rt::attr(gen, RT_STR("var_indices"));
        if (!column || !PyDict_CheckExact(registry.ptr()) || !dict_find(registry, column)) return false;
        out.coefs.clear();
        out.coefs.emplace_back(column, 1.0);
        out.value = 0.0;
        return true;
    }

    bool read_binop(py::handle node, NativeForm &out) {
        py::object op = dict_find(node, RT_STR("op"));
        py::object left = dict_find(node, RT_STR("left")), right = dict_find(node, RT_STR("right"));
        if (!op || !PyUnicode_CheckExact(op.ptr()) || !left || !right) return false;
        const bool plus = is(op, RT_STR("+")), minus = is(op, RT_STR("-")), times = is(op, RT_STR("*")),
                   divide = is(op, RT_STR("/"));
        if (!(plus || minus || times || divide)) return false;
        const py::handle handler = plus    ? RT_STR("_handle_binop_add")
                                   : minus ? RT_STR("_handle_binop_sub")
                                   : times ? RT_STR("_handle_binop_mul")
                                           : RT_STR("_handle_binop_div");
        if (!methods.ev(handler)) return false;
        NativeForm r;
        if (!read(left, out) || !read(right, r)) return false;
        if (plus || minus) {
            for (const auto &[k, v] : r.coefs) add_to(out, k, v, minus);
            out.value = minus ? out.value - r.value : out.value + r.value;
            return true;
        }
        const bool lvars = !out.coefs.empty(), rvars = !r.coefs.empty();
        if (times) {
            if (lvars && rvars) return false;  // refused by the handler
            if (rvars) {
                const double lc = out.value;
                out.coefs = std::move(r.coefs);
                for (auto &kv : out.coefs) kv.second = kv.second * lc;
                out.value = lc * r.value;
            } else {
                for (auto &kv : out.coefs) kv.second = kv.second * r.value;
                out.value = out.value * r.value;
            }
            return true;
        }
        if (rvars || std::fabs(r.value) < 1e-12) return false;  // refused by the handler
        const double inv = 1.0 / r.value;
        for (auto &kv : out.coefs) kv.second = kv.second * inv;
        out.value = out.value * inv;
        return true;
    }
};

}  // namespace

bool native_eval(py::handle self, py::handle expr, py::handle env, NativeForm &out) {
    if (!PyDict_CheckExact(env.ptr())) return false;
    py::object gen = parent_of(self);
    Reader reader{self, gen, env, Unreplaced(self, gen)};
    return reader.read(expr, out);
}

py::object native_pair(const NativeForm &f) {
    py::dict coefs;
    for (const auto &[k, v] : f.coefs) set_item(coefs, k, float_of(v));
    return pair(coefs, float_of(f.value));
}

}  // namespace sparseforge::evaluator
