// Linear forms of the common expression shapes read natively, with exactly
// the result `eval` gives through its handlers (see common.hpp, NativeForm).
// Every step mirrors the handler it stands for, operation for operation, so
// the coefficients and the value are the same floats in the same order.
// The plans of bulk/linear_plan.cpp read compiled expressions the same way:
// a change here is a change there.
#include "common.hpp"
#include "../column_names.hpp"
#include "../resolution/common.hpp"

#include <algorithm>
#include <cmath>

namespace sparseforge::evaluator {

namespace {

// The methods a native reading stands for, each tested once.
class Unreplaced {
  public:
    Unreplaced(py::handle evaluator, py::handle gen, MethodMemo &memo) : ev_(evaluator), gen_(gen), memo_(memo) {}
    bool ev(py::handle name) { return memo_.unreplaced_on(ev_, name); }
    bool gen(py::handle name) { return memo_.unreplaced_on(gen_, name); }
    bool plain_variable_decl(py::handle gen, py::handle name) { return memo_.plain_variable_decl(gen, name); }
    bool tuple_indexed_decl(py::handle gen, py::handle name) { return memo_.tuple_indexed_decl(gen, name); }

  private:
    py::handle ev_, gen_;
    MethodMemo &memo_;
};

// Nodes nested deeper than this are left to the handlers, which walk a long
// written-out sum down its left spine without recursion, in linear time.
constexpr int kMaxReadingDepth = 256;

struct Reader {
    py::handle self, gen;
    py::handle env;  // an exact dict
    Unreplaced methods;
    py::object registry;  // gen.var_indices, read at its first use
    int depth = 0;        // nodes being read, one inside another

    py::handle var_indices() {
        if (!registry) registry = rt::attr(gen, RT_STR("var_indices"));
        return registry;
    }

    // `d[key] = d.get(key, 0.0) + x` on the ordered coefficients.
    static void add_to(NativeForm &f, const NativeTerm &t, bool subtract = false) {
        for (auto &c : f.coefs) {
            if (c.name.ptr() == t.name.ptr() || PyUnicode_Compare(c.name.ptr(), t.name.ptr()) == 0) {
                c.coef = subtract ? c.coef - t.coef : c.coef + t.coef;
                return;
            }
        }
        f.coefs.push_back({t.name, subtract ? 0.0 - t.coef : 0.0 + t.coef, t.column});
    }

    // Every term of `r` added to `f` (subtracted when `subtract`), in
    // order, as add_to adds them one by one.  Two large forms (the halves of
    // a long sum written as a balanced tree) find the names through a dict
    // of f's names (exact strs: looked up without running code), so the
    // merge is linear in the two sizes, not their product.
    static void merge(NativeForm &f, const NativeForm &r, bool subtract) {
        if (f.coefs.size() < 16 || r.coefs.size() < 4) {
            for (const auto &t : r.coefs) add_to(f, t, subtract);
            return;
        }
        auto exact = [](const NativeTerm &t) { return PyUnicode_CheckExact(t.name.ptr()); };
        if (!std::all_of(f.coefs.begin(), f.coefs.end(), exact) || !std::all_of(r.coefs.begin(), r.coefs.end(), exact)) {
            for (const auto &t : r.coefs) add_to(f, t, subtract);
            return;
        }
        py::dict at;
        for (size_t i = 0; i < f.coefs.size(); ++i) {
            // (The first of equal names, as add_to finds it.)
            if (!dict_find(at, f.coefs[i].name)) set_item(at, f.coefs[i].name, py::int_(i));
        }
        for (const auto &t : r.coefs) {
            if (py::object i = dict_find(at, t.name)) {
                auto &c = f.coefs[PyLong_AsSize_t(i.ptr())];
                c.coef = subtract ? c.coef - t.coef : c.coef + t.coef;
            } else {
                set_item(at, t.name, py::int_(f.coefs.size()));
                f.coefs.push_back({t.name, subtract ? 0.0 - t.coef : 0.0 + t.coef, t.column});
            }
        }
    }

    // The column of a registered name, or -1 when the registry is not a
    // dict of plain ints or does not hold it.
    static Py_ssize_t column_of(py::handle registry, py::handle key) {
        if (!PyDict_CheckExact(registry.ptr())) return -2;
        py::object at = dict_find(registry, key);
        if (!at) return -2;
        if (!PyLong_CheckExact(at.ptr())) return -1;
        const Py_ssize_t column = PyLong_AsSsize_t(at.ptr());
        if (column == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
        return column;
    }

    bool read(py::handle node, NativeForm &out) {
        rt::RecursionGuard guard(" while evaluating an expression");
        if (depth >= kMaxReadingDepth) return false;
        struct Nested {
            int &depth;
            explicit Nested(int &d) : depth(++d) {}
            ~Nested() { --depth; }
        } nested(depth);
        py::object t = exact_node_type(node);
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
            for (auto &t : out.coefs) t.coef = -t.coef;
            out.value = -out.value;
            return true;
        }
        return false;
    }

    bool read_number(py::handle node, NativeForm &out) {
        py::object v = dict_find(node, RT_STR("value"));
        out.coefs.clear();
        return v && plain_number(v, out.value);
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
            return plain_number(bound, out.value);
        }
        const Py_ssize_t column = column_of(var_indices(), vname);
        if (column == -2) return false;
        out.coefs.push_back({vname, 1.0, column});
        out.value = 0.0;
        return true;
    }

    // One index position as `_eval_index_expr` gives it: a loop variable's
    // value (an int, or a text that reads as one) or a number literal.
    bool index_value(py::handle dim, py::object &out) {
        py::object t = exact_node_type(dim);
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
        if (PyUnicode_CheckExact(val.ptr()) && !surely_not_int_text(val)) {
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
        if (methods.tuple_indexed_decl(gen, name)) return read_tuple_indexed(name, dims, out);
        const Py_ssize_t n = PyList_GET_SIZE(dims.ptr());
        py::list remapped(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object v;
            if (i >= PyList_GET_SIZE(dims.ptr())) return false;
            // Owned: reading the node can run a key's __eq__, which may
            // change the list.
            py::object dim = obj(PyList_GET_ITEM(dims.ptr(), i));
            if (!index_value(dim, v)) return false;
            PyList_SET_ITEM(remapped.ptr(), i, v.release().ptr());
        }
        if (!methods.plain_variable_decl(gen, name)) return false;
        py::object column = resolution::simple_candidate(name, remapped);
        if (!column) return false;
        const Py_ssize_t at = column_of(var_indices(), column);
        if (at == -2) return false;
        out.coefs.clear();
        out.coefs.push_back({column, 1.0, at});
        out.value = 0.0;
        return true;
    }

    // An element of a declaration indexed by a set of tuples, as
    // `_handle_tuple_indexed` reads it: one index, a loop value that is a
    // tuple of exact ints, floats and strs (its repr, hash and == run no
    // code of the model's); the column `name[repr]` when it is registered,
    // else the number the data of `name` (its "__map" entry first) holds
    // under the tuple, as eval gives it (an int as a float).  Anything else
    // (no entry, another value, the declarations' inline values) is left to
    // the handler.
    bool read_tuple_indexed(py::handle name, py::handle dims, NativeForm &out) {
        if (!methods.ev(RT_STR("_handle_tuple_indexed")) || !methods.ev(RT_STR("_extract_index_value")) ||
            PyList_GET_SIZE(dims.ptr()) != 1)
            return false;
        py::object dim = obj(PyList_GET_ITEM(dims.ptr(), 0));
        py::object t = exact_node_type(dim);
        if (!t || !is(t, RT_STR("name_reference_index"))) return false;
        py::object loop_name = dict_find(dim, RT_STR("name"));
        if (!loop_name || !PyUnicode_CheckExact(loop_name.ptr())) return false;
        py::object key = dict_find(env, loop_name);
        if (!key || !PyTuple_CheckExact(key.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key.ptr()); ++i) {
            PyObject *v = PyTuple_GET_ITEM(key.ptr(), i);
            if (!PyLong_CheckExact(v) && !PyFloat_CheckExact(v) && !PyUnicode_CheckExact(v)) return false;
        }
        py::handle registry = var_indices();
        if (!PyDict_CheckExact(registry.ptr())) return false;
        py::object column = column_names::bracket(name, key);  // name + "[" + repr(key) + "]"
        const Py_ssize_t at = column_of(registry, column);
        out.coefs.clear();
        out.value = 0.0;
        if (at != -2) {
            out.coefs.push_back({column, 1.0, at});
            return true;
        }
        return tuple_data_number(gen, name, cat({name, RT_STR("__map")}), key, out.value);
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
            merge(out, r, minus);
            out.value = minus ? out.value - r.value : out.value + r.value;
            return true;
        }
        const bool lvars = !out.coefs.empty(), rvars = !r.coefs.empty();
        if (times) {
            if (lvars && rvars) return false;  // refused by the handler
            if (rvars) {
                const double lc = out.value;
                out.coefs = std::move(r.coefs);
                for (auto &t : out.coefs) t.coef = t.coef * lc;
                out.value = lc * r.value;
            } else {
                for (auto &t : out.coefs) t.coef = t.coef * r.value;
                out.value = out.value * r.value;
            }
            return true;
        }
        if (rvars || std::fabs(r.value) < 1e-12) return false;  // refused by the handler
        const double inv = 1.0 / r.value;
        for (auto &t : out.coefs) t.coef = t.coef * inv;
        out.value = out.value * inv;
        return true;
    }
};

}  // namespace

bool MethodMemo::unreplaced_on(py::handle self, py::handle name) {
    for (const auto &[s, n, ok] : seen_)
        if (s == self.ptr() && n == name.ptr()) return ok;
    const bool ok = unreplaced(self, name);
    seen_.push_back({self.ptr(), name.ptr(), ok});
    return ok;
}

bool MethodMemo::plain_variable_decl(py::handle gen, py::handle name) {
    for (const auto &[g, n, ok] : decls_)
        if (g == gen.ptr() && n == name.ptr()) return ok;
    // `_eval_indexed_name` goes to the variable lookup for no declaration, or
    // for a decision variable's that is not indexed by one named set (a set
    // of tuples takes another road; parameters too).
    py::object decl = find_decl(gen, name);
    bool ok = decl.is_none();
    if (!ok && PyDict_CheckExact(decl.ptr())) {
        py::object t = dict_find(decl, RT_STR("type"));
        py::object dims = dict_find(decl, RT_STR("dimensions"));
        auto named_set = [](py::handle dim) {  // a dimension that is no dict has no type
            py::object dt = exact_node_type(dim);
            return dt && is(dt, RT_STR("named_set_dimension"));
        };
        ok = t && PyUnicode_CheckExact(t.ptr()) && is_one_of(t, {"dvar_indexed", "dvar"}) &&
             (!dims || (PyList_CheckExact(dims.ptr()) &&
                        !(PyList_GET_SIZE(dims.ptr()) == 1 && named_set(obj(PyList_GET_ITEM(dims.ptr(), 0))))));
    }
    decls_.push_back({gen.ptr(), name.ptr(), ok});
    return ok;
}

bool MethodMemo::tuple_indexed_decl(py::handle gen, py::handle name) {
    for (const auto &[g, n, ok] : tuple_decls_)
        if (g == gen.ptr() && n == name.ptr()) return ok;
    // `_eval_indexed_name` hands an element to `_handle_tuple_indexed` when
    // the declaration of the name has one dimension, a named set declared
    // as a set of tuples.
    bool ok = false;
    py::object decl = find_decl(gen, name);
    if (PyDict_CheckExact(decl.ptr())) {
        py::object dims = dict_find(decl, RT_STR("dimensions"));
        if (dims && PyList_CheckExact(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == 1) {
            py::object first = obj(PyList_GET_ITEM(dims.ptr(), 0));
            py::object dt = exact_node_type(first);
            py::object set_name = dt && is(dt, RT_STR("named_set_dimension")) ? dict_find(first, RT_STR("name"))
                                                                              : py::object();
            if (set_name && PyUnicode_CheckExact(set_name.ptr())) {
                py::object set_decl = find_decl(gen, set_name);
                py::object st = PyDict_CheckExact(set_decl.ptr()) ? dict_find(set_decl, RT_STR("type")) : py::object();
                ok = st && PyUnicode_CheckExact(st.ptr()) && declares_tuples(declarations(gen), set_decl);
            }
        }
    }
    tuple_decls_.push_back({gen.ptr(), name.ptr(), ok});
    return ok;
}

bool native_eval(py::handle self, py::handle expr, py::handle env, NativeForm &out, MethodMemo *memo) {
    if (!PyDict_CheckExact(env.ptr())) return false;
    py::object gen = parent_of(self);
    MethodMemo local;
    Reader reader{self, gen, env, Unreplaced(self, gen, memo ? *memo : local), py::object()};
    return reader.read(expr, out);
}

bool tuple_data_number(py::handle gen, py::handle name, py::handle map_name, py::handle key, double &out) {
    py::object data = rt::attr(gen, RT_STR("data_dict"));
    if (!PyDict_CheckExact(data.ptr())) return false;
    py::object param = dict_find(data, map_name);
    if (!param) param = dict_find(data, name);
    if (!param || !PyDict_CheckExact(param.ptr())) return false;
    py::object v = dict_find(param, key);
    if (!v) return false;
    if (PyFloat_CheckExact(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (!PyLong_CheckExact(v.ptr()) && !PyBool_Check(v.ptr())) return false;
    const double d = PyLong_AsDouble(v.ptr());  // float(v), as eval makes of an int
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // too large for a float: the handler's error
        return false;
    }
    out = d;
    return true;
}

py::object native_pair(const NativeForm &f) {
    py::dict coefs;
    for (const auto &t : f.coefs) set_item(coefs, t.name, float_of(t.coef));
    return pair(coefs, float_of(f.value));
}

}  // namespace sparseforge::evaluator
