// One side of a linear constraint as a coefficient map (column name or
// column index to float, a defaultdict(float)) and a constant: sums are
// unrolled term by term, "+" / "-" trees and parentheses are split, and
// anything else is evaluated with missing entries of sparse data counting
// as zero.
#include "../evaluator/common.hpp"
#include "bodies.hpp"
#include "../evaluator/filtered_sums.hpp"
#include "../resolution/common.hpp"

#include <vector>

namespace sparseforge::linearforms {

using namespace pyops;
namespace ev = evaluator;

void refuse_text_term(const Args &a, py::handle v, const char *place) {
    if (PyUnicode_Check(v.ptr()))
        raise_semantic_global(a, concat({RT_STR("Non-numeric term '"), text(v), RT_STR("' in linear "), py::str(place),
                                         RT_STR("; cannot linearize")}));
}

namespace {

py::object new_map(const Args &a) { return a.global(RT_STR("defaultdict"))(a.global(RT_STR("float"))); }

py::object new_cell() {
    py::list cell(1);
    PyList_SET_ITEM(cell.ptr(), 0, ev::float_of(0.0).release().ptr());
    return cell;
}

// cell[0] += x
void add_const(py::handle cell, py::handle x) {
    py::object zero = py::int_(0);
    set_item(cell, zero, ev::add(item(cell, zero), x));
}

// A comparison term of a sum on a linear side: decided by the data alone it
// counts 1 where it holds; over decision variables no row can hold its truth
// there (a count of comparisons is written where it is compared with a
// number), so it is refused, never passed over.
void count_comparison(const Args &a, py::handle self, py::handle term, py::handle env, py::handle sign,
                      py::handle cell) {
    auto refuse = [&] {
        raise_semantic_global(a, concat({RT_STR("Comparison '"), text(get(term, RT_STR("op"))),
                                         RT_STR("' over decision variables in a sum of a linear constraint side; "
                                                "a count of comparisons can only be compared with a number")}));
    };
    if (is(get(term, RT_STR("op")), RT_STR("!=")) && ev::is_bool_expr(get(term, RT_STR("left"))) &&
        ev::is_bool_expr(get(term, RT_STR("right"))))
        refuse();
    py::object cd, val;
    unpack2(method(self, RT_STR("_eval_expr"))(term, env), cd, val);
    if (ev::has_coefs(cd) || !is_number(val)) refuse();
    add_const(cell, ev::mul(sign, val));
}

// (map, constant) = self._accumulate_sum_to_dict(node, env, 1)
void side_of(py::handle self, py::handle node, py::handle env, py::object &coefs, py::object &k) {
    unpack2(method(self, RT_STR("_accumulate_sum_to_dict"))(node, env, py::int_(1)), coefs, k);
}

bool is_sum(py::handle node) { return PyDict_Check(node.ptr()) && is(get(node, RT_STR("type")), RT_STR("sum")); }

bool plain_type(py::handle node, const char *type) {
    py::object t = dict_find(node, RT_STR("type"));
    return t && PyUnicode_CheckExact(t.ptr()) && PyUnicode_CompareWithASCIIString(t.ptr(), type) == 0;
}

// Whether the recursive accumulation of `node` would take the "+" / "-"
// case with no Python code run on the way (plain dicts, built method).
bool chain_node(py::handle self, py::handle node) {
    if (!PyDict_CheckExact(node.ptr()) || !plain_type(node, "binop")) return false;
    py::object l = dict_find(node, RT_STR("left")), r = dict_find(node, RT_STR("right"));
    if (!l || !r || !PyDict_CheckExact(l.ptr()) || !PyDict_CheckExact(r.ptr())) return false;
    if (plain_type(l, "sum") || plain_type(r, "sum")) return false;
    for (py::handle side : {l, r}) {
        py::object t = dict_find(side, RT_STR("type"));
        if (t && !PyUnicode_CheckExact(t.ptr())) return false;  // its == "sum" could run code
    }
    py::object op = dict_find(node, RT_STR("op"));
    if (!op || !PyUnicode_CheckExact(op.ptr()) || !is_one_of(op, {"+", "-"})) return false;
    return ev::unreplaced(self, RT_STR("_accumulate_sum_to_dict"));
}

bool exactly_one(py::handle v) {
    double d;
    if (PyFloat_CheckExact(v.ptr()))
        d = PyFloat_AS_DOUBLE(v.ptr());
    else if (PyLong_CheckExact(v.ptr()))
        d = PyLong_AsDouble(v.ptr());
    else
        return false;
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return d == 1.0;
}

// "+" / "-" of two sides, each accumulated by a recursive call with sign 1,
// then entered here with `sign` (the right side also with the operator's
// factor).  A left-deep chain of such nodes (a long written-out sum) is
// walked down its left spine without recursion: every inner level enters
// its left side with sign 1 into a fresh map, which leaves the values as
// they are once they have been entered once, so the levels share one map,
// and only the top level's sign is applied to it as a whole.  Right sides
// are accumulated deepest first, as the recursion would.
void accumulate_chain(py::handle self, py::handle expr, py::handle env, py::handle sign, py::handle coefs,
                      py::handle cell) {
    std::vector<py::object> nodes{obj(expr)};
    ChainWalk walk;
    walk.enter(expr);
    for (;;) {
        py::object next = item(nodes.back(), RT_STR("left"));
        if (!chain_node(self, next)) break;
        walk.enter(next);
        nodes.push_back(next);
    }
    py::object lmap, k;
    side_of(self, item(nodes.back(), RT_STR("left")), env, lmap, k);
    py::object one = py::int_(1), zero = ev::float_of(0.0);
    const size_t deepest = nodes.size() - 1;
    for (size_t i = deepest + 1; i-- > 0;) {
        py::handle node = nodes[i];
        py::object s = i == 0 ? obj(sign) : one;
        py::object factor = ev::float_of(is(get(node, RT_STR("op")), RT_STR("+")) ? 1.0 : -1.0);
        py::object rmap, rk;
        side_of(self, item(node, RT_STR("right")), env, rmap, rk);
        if (i == deepest) {
            ev::for_each_item(lmap, [&](py::handle key, py::handle v) { ev::add_entry(coefs, key, ev::mul(s, v)); });
        } else if (i == 0 && !exactly_one(s)) {
            py::object items = steal(PyDict_Items(coefs.ptr()));
            for (py::handle kv : items) {
                py::object key = item(kv, 0);
                set_item(coefs, key, ev::add(zero, ev::mul(s, item(kv, 1))));
            }
        }
        py::object sf = ev::mul(s, factor);
        ev::for_each_item(rmap, [&](py::handle key, py::handle v) { ev::add_entry(coefs, key, ev::mul(sf, v)); });
        py::object level_const = ev::mul(s, ev::add(k, ev::mul(factor, rk)));
        if (i == 0)
            add_const(cell, level_const);
        else
            k = ev::add(zero, level_const);
    }
}

// Whether the zero default covers `name`: a loop name, a column, or an item
// whose missing entries are sparse data.  A name nobody knows, and a
// parameter declared with no data at all, are looked up as without it, so
// the not-found error reports them.
bool zero_default_covers(py::handle gen, py::handle name, py::handle env) {
    if (!PyUnicode_Check(name.ptr())) return true;
    if (PyDict_Check(env.ptr()) && contains(env, name)) return true;
    if (contains(rt::attr(gen, RT_STR("var_indices")), name)) return true;
    return ev::sparse_item(gen, name);
}

// A replacement resolver that asks `prev` with missing entries counting as
// zero: one function, made on first use, bound to (generator, prev) for
// each installation (a bound method costs far less than a new function).
py::object zero_default_resolver(const Args &a, py::handle self, py::handle prev) {
    static PyObject *fn = nullptr;  // kept for the life of the process
    if (!fn) {
        rt::FunctionDef def;
        def.name = "resolve_param_value_zero";
        def.params = {rt::P("bound"), rt::P("name"), rt::Pd("indices", py::none()), rt::Pd("env", py::none()),
                      rt::Pd("default_zero_if_missing", py::bool_(false))};
        def.body = [](Args &inner) -> py::object {
            auto [bound, name, indices, env, flag] = inner.take<5>();
            py::object gen = item(bound, 0), prev_entry = item(bound, 1);
            py::object zero = zero_default_covers(gen, name, env) ? py::object(py::bool_(true)) : obj(flag);
            return prev_entry(name, indices, env, zero);
        };
        fn = rt::make_function(std::move(def), a.globals(), "SciPyCSCCodeGenerator._accumulate_sum_to_dict.<locals>.")
                 .release()
                 .ptr();
    }
    py::object bound = py::make_tuple(obj(self), obj(prev));
    return steal(PyMethod_New(fn, bound.ptr()));
}

// self._eval_expr(expr, env) with the resolver replaced for the length of
// the call; the instance's own entry (or its absence) is put back on every
// way out.
py::object lenient_eval(const Args &a, py::handle self, py::handle expr, py::handle env) {
    py::handle key = RT_STR("_resolve_param_value");
    py::object own = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    py::object saved = dict_find(own, key);
    py::object prev = rt::attr(self, key);
    rt::set_attr(self, key, zero_default_resolver(a, self, prev));
    auto restore = [&]() {
        if (saved) {
            rt::set_attr(self, key, saved);
        } else if (PyObject_DelAttr(self.ptr(), key.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
    };
    py::object result;
    try {
        result = method(self, RT_STR("_eval_expr"))(expr, env);
    } catch (...) {
        rt::PendingErrorAside aside;
        try {
            restore();
        } catch (...) {
            // The evaluation's own error is the one reported.
        }
        throw;
    }
    restore();
    return result;
}

}  // namespace

py::object gen_accumulate_sum_to_dict(Args &a) {
    auto [self, expr, env, sign] = a.take<4>();
    rt::RecursionGuard guard(" while accumulating a constraint side");
    py::object coefs = new_map(a);
    py::object cell = new_cell();
    py::object t = item(expr, RT_STR("type"));
    auto enter = [&](py::handle form_coefs, py::handle s) {
        ev::for_each_item(form_coefs, [&](py::handle key, py::handle v) { ev::add_entry(coefs, key, ev::mul(s, v)); });
    };
    auto evaluated = [&](py::handle pair_) {
        py::object cd, v;
        unpack2(pair_, cd, v);
        enter(cd, sign);
        refuse_text_term(a, v);
        if (is_number(v)) add_const(cell, ev::mul(sign, ev::to_float(v)));
    };

    const bool binop = is(t, RT_STR("binop"));
    if (is(t, RT_STR("sum"))) {
        method(self, RT_STR("_accumulate_sum_expr"))(expr, env, coefs, sign, cell);
    } else if (binop && (is_sum(item(expr, RT_STR("left"))) || is_sum(item(expr, RT_STR("right"))))) {
        method(self, RT_STR("_accumulate_binop_with_sum"))(expr, env, coefs, sign, cell);
    } else if (is(t, RT_STR("indexed_name"))) {
        evaluated(method(self, RT_STR("_eval_expr"))(expr, env));
    } else if (is(t, RT_STR("name"))) {
        // A name that resolves nowhere is an error of the model, reported as
        // the resolution reports it.
        py::object vname = get(expr, RT_STR("value"));
        py::object is_var, val, is_symbolic;
        ev::unpack3(method(self, RT_STR("_lookup_var_or_param"))(vname, py::none(), env), is_var, val, is_symbolic);
        if (truthy(is_var)) {
            ev::add_entry(coefs, PyUnicode_Check(val.ptr()) ? val : vname, ev::mul(sign, ev::float_of(1.0)));
        } else if (!truthy(is_symbolic)) {
            refuse_text_term(a, val);  // a text parameter or loop value
            if (is_number(val)) add_const(cell, ev::mul(sign, ev::to_float(val)));
        }
    } else if (is(t, RT_STR("number"))) {
        add_const(cell, ev::mul(sign, ev::to_float(get(expr, RT_STR("value"), ev::float_of(0.0)))));
    } else if (binop && is_one_of(get(expr, RT_STR("op")), {"+", "-"})) {
        accumulate_chain(self, expr, env, sign, coefs, cell);
    } else if (is(t, RT_STR("parenthesized_expression"))) {
        py::object inner, k;
        side_of(self, item(expr, RT_STR("expression")), env, inner, k);
        enter(inner, sign);
        add_const(cell, ev::mul(sign, k));
    } else {
        evaluated(lenient_eval(a, self, expr, env));
    }
    return ev::pair(coefs, item(cell, 0));
}

py::object gen_accumulate_sum_expr(Args &a) {
    auto [self, expr, env, coefs, sign, cell] = a.take<6>();
    py::object iterators = item(expr, RT_STR("iterators"));
    py::object condition = get(expr, RT_STR("index_constraint"));
    py::object outer = truthy(env) ? obj(env) : py::object(py::dict());
    py::object var_indices = rt::attr(self, RT_STR("var_indices"));
    auto eval_expr = method(self, RT_STR("_eval_expr"));
    auto keeps = [&](py::handle env2) {
        if (condition.is_none()) return true;
        py::object coef, val;
        unpack2(eval_expr(condition, env2), coef, val);
        return ev::filter_keeps(self, condition, env2, coef, val);
    };
    // The evaluator that reads the filter, once there is one.
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_expr_evaluator").ptr(), &raw) < 0) throw py::error_already_set();
    py::object evaluator = py::reinterpret_steal<py::object>(raw);
    // The common terms are read natively (evaluator::native_eval gives what
    // `_eval_expr` would, and every column it names is registered), then
    // entered as the general road enters them.
    ev::MethodMemo methods;
    const bool native = evaluator && !logs::DebugLog(a).on() && methods.unreplaced_on(self, RT_STR("_eval_expr"));
    auto native_term = [&](py::handle term, py::handle env2) {
        ev::NativeForm form;
        if (!native || !ev::native_eval(evaluator, term, env2, form, &methods)) return false;
        for (const auto &t : form.coefs) ev::add_entry(coefs, t.name, ev::mul(sign, ev::float_of(t.coef)));
        add_const(cell, ev::mul(sign, ev::float_of(form.value)));
        return true;
    };
    // Walked one by one: a product of domains is never held as a list.
    ev::for_each_kept(a, self, evaluator, expr, iterators, outer, keeps, [&](py::object env2) {
        py::object term = item(expr, RT_STR("expression"));
        if (PyDict_Check(term.ptr()) && is(get(term, RT_STR("type")), RT_STR("binop")) &&
            is_one_of(get(term, RT_STR("op")), {">=", "==", ">", "<", "!=", "<="})) {
            count_comparison(a, self, term, env2, sign, cell);
            return;
        }
        if (native_term(term, env2)) return;
        py::object cd, val;
        unpack2(eval_expr(term, env2), cd, val);
        ev::for_each_item(cd, [&](py::handle name, py::handle c) {
            py::object key = obj(name);
            if (!contains(var_indices, name)) {
                try {
                    key = method(self, RT_STR("_resolve_tuple_index_varname"))(name);
                } catch (py::error_already_set &e) {
                    if (!ordinary(e)) throw;
                    return;
                }
                if (key.is_none()) return;
            }
            ev::add_entry(coefs, key, ev::mul(sign, c));
        });
        refuse_text_term(a, val);
        if (is_number(val)) add_const(cell, ev::mul(sign, val));
    });
    return py::none();
}

py::object gen_accumulate_binop_with_sum(Args &a) {
    auto [self, expr, env, coefs, sign, cell] = a.take<6>();
    py::object op = get(expr, RT_STR("op"));
    py::object left = get(expr, RT_STR("left"));
    py::object right = get(expr, RT_STR("right"));
    py::object var_indices = rt::attr(self, RT_STR("var_indices"));

    auto sum_of = [&](py::handle node, py::object &map, py::object &k) {
        map = new_map(a);
        py::object c = new_cell();
        method(self, RT_STR("_accumulate_sum_expr"))(node, env, map, py::int_(1), c);
        k = item(c, 0);
    };
    auto merge = [&](py::handle temp, double factor) {
        py::object sf = ev::mul(sign, ev::float_of(factor));
        ev::for_each_item(temp, [&](py::handle key, py::handle v) { ev::add_entry(coefs, key, ev::mul(sf, v)); });
    };
    auto constant = [&](py::handle val, double factor) {
        refuse_text_term(a, val);
        if (is_number(val)) add_const(cell, ev::mul(ev::mul(sign, ev::float_of(factor)), val));
    };
    // The coefficients of a side that is no sum, entered under their column
    // indices.
    auto by_column = [&](py::handle form_coefs, long f) {
        py::object fo = py::int_(f);
        ev::for_each_item(form_coefs, [&](py::handle name, py::handle c) {
            py::object col = get(var_indices, name);
            if (!col.is_none()) ev::add_entry(coefs, col, ev::mul(sign, ev::mul(fo, c)));
        });
    };
    auto operator_sign = [&]() -> double {
        if (is(op, RT_STR("+"))) return 1.0;
        if (is(op, RT_STR("-"))) return -1.0;
        ev::raise_unsupported_operator(self, "binop-with-sum", op);
    };

    const bool lsum = is_sum(left), rsum = is_sum(right);
    py::object tl, lb, tr, rb, other, other_k;
    if (lsum && rsum) {
        sum_of(left, tl, lb);
        sum_of(right, tr, rb);
        const double f = operator_sign();
        merge(tl, 1.0);
        constant(lb, 1.0);
        merge(tr, f);
        constant(rb, f);
    } else if (lsum) {
        sum_of(left, tl, lb);
        unpack2(method(self, RT_STR("_eval_expr"))(right, env), other, other_k);
        const double f = operator_sign();
        merge(tl, 1.0);
        constant(lb, 1.0);
        by_column(other, static_cast<long>(f));
        constant(other_k, f);
    } else if (rsum) {
        sum_of(right, tr, rb);
        unpack2(method(self, RT_STR("_eval_expr"))(left, env), other, other_k);
        const double f = operator_sign();
        by_column(other, 1);
        constant(other_k, 1.0);
        merge(tr, f);
        constant(rb, f);
    } else {
        unpack2(method(self, RT_STR("_eval_expr"))(expr, env), other, other_k);
        by_column(other, 1);
        constant(other_k, 1.0);
    }
    return py::none();
}

}  // namespace sparseforge::linearforms
