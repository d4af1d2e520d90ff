// The objective phase: the cost vector `c` and the constant offset, with
// top-level sums unrolled term by term and a comment line for each.
#include "../bulk/column_map.hpp"
#include "../bulk/linear_plan.hpp"
#include "../column_names.hpp"
#include "../evaluator/common.hpp"
#include "../evaluator/filtered_sums.hpp"
#include "../in_use.hpp"
#include "../pytext.hpp"
#include "../resolution/common.hpp"
#include "../solver_limits.hpp"
#include "bodies.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace sparseforge::linearforms {

using namespace pyops;
namespace ev = evaluator;

namespace {

void line(py::handle self, py::handle text) { method(self, RT_STR("_add_code_line"))(text); }

// The two lines that carry the objective into the program.  Every number is
// written as program text (non-finite values as float('inf') and the like).
void emit_objective_lines(py::handle self, py::handle c, py::handle offset) {
    line(self, pytext::assignment(RT_STR("c"), c, pytext::code_text));
    line(self, concat({RT_STR("objective_offset = "), pytext::code_text(offset)}));
}

// The value of a number of the cost vector (an int too large for a double
// is an infinity of its sign); false for anything else.
bool number_value(PyObject *v, double &x) {
    if (PyFloat_Check(v)) {
        x = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (!PyLong_Check(v)) return false;
    x = PyLong_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        const int sign = PyObject_RichCompareBool(v, py::int_(0).ptr(), Py_GT);
        if (sign < 0) throw py::error_already_set();
        x = sign ? INFINITY : -INFINITY;
    }
    return true;
}

// A cost the solver cannot take (solver_limits.hpp: not finite, or of
// magnitude kCostLimit or more) is refused naming its column, and so is a
// constant that is not finite, before the objective lines are written.
void refuse_beyond_limits(const Args &a, py::handle self, py::handle c, py::handle offset) {
    const Py_ssize_t n = PyList_GET_SIZE(c.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        double x = 0.0;
        if (!number_value(PyList_GET_ITEM(c.ptr(), i), x) || std::fabs(x) < kCostLimit) continue;
        py::object column = item(rt::attr(self, RT_STR("var_names")), py::int_(i));
        raise_semantic_global(
            a, concat({RT_STR("Objective coefficient of column "), repr_of(column), RT_STR(" is "),
                       repr_of(py::float_(x)), RT_STR(": the solver takes a cost coefficient of magnitude below "),
                       py::str(limit_text(kCostLimit)),
                       RT_STR(" (a larger one it reads as infinite); scale the model's data")}));
    }
    double x = 0.0;
    if (number_value(offset.ptr(), x) && !std::isfinite(x)) {
        raise_semantic_global(a, concat({RT_STR("Objective constant is "), repr_of(py::float_(x)),
                                         RT_STR(": the objective's constant must be finite; scale the model's data")}));
    }
}

// self.obj_const_offset += x (or -= x)
void add_to_offset(py::handle self, py::handle x, bool subtract = false) {
    py::object now = rt::attr(self, RT_STR("obj_const_offset"));
    rt::set_attr(self, RT_STR("obj_const_offset"), subtract ? ev::sub(now, x) : ev::add(now, x));
}

// (coef_dict, const) = self._eval_expr(node) with no environment.
void eval_whole(py::handle self, py::handle node, py::object &coefs, py::object &c) {
    unpack2(method(self, RT_STR("_eval_expr"))(node), coefs, c);
}

// The terms of an objective sum over one set of tuples, `sum(t in S) x[t]`,
// `sum(t in S) p[t] * x[t]` or `x[t] * p[t]`, read by the position of each
// element in the walk: x a variable over tuples whose columns are noted by
// the positions of S's elements (bulk::TupleColumns), p a parameter over
// tuples.  A reading gives what the evaluator's native reading gives
// (evaluator/native_forms.cpp, operation for operation), x's column known
// from the position instead of from its name.  A term whose element is not
// the set's element at that position (by its text), whose p[t] is a column
// or no plain number, or that comes after the registry changed, is read as
// before.
class PositionedTerms {
  public:
    struct Term {
        long long column;
        double coef;
    };

    // The iterator's name and set as the walk takes them, before it starts;
    // the term is read once the readings begin (after the first term, which
    // makes the evaluator, has taken the general road).
    PositionedTerms(py::handle self, py::handle iterators, py::handle term) : self_(self), term_(obj(term)) {
        if (!PyList_CheckExact(iterators.ptr()) || PyList_GET_SIZE(iterators.ptr()) != 1) return;
        py::object it = obj(PyList_GET_ITEM(iterators.ptr(), 0));
        if (!PyDict_CheckExact(it.ptr())) return;
        py::object name = dict_find(it, RT_STR("iterator")), rng = dict_find(it, RT_STR("range"));
        if (!name || !PyUnicode_CheckExact(name.ptr()) || !rng || !PyDict_CheckExact(rng.ptr())) return;
        py::object rt_ = exact_node_type(rng);
        if (!rt_ || !is_one_of(rt_, {"named_range", "named_set", "named_set_dimension"})) return;
        py::object set_name = dict_find(rng, RT_STR("name"));
        if (!set_name || !PyUnicode_CheckExact(set_name.ptr())) return;
        it_name_ = name;
        set_name_ = set_name;
    }

    // Whether terms can be read so (decided once, when the evaluator exists).
    bool ready(const Args &a, py::handle evaluator, ev::MethodMemo &methods) {
        if (state_ == Untried) state_ = read_shape() && prepare(a, evaluator, methods) ? Ready : Refused;
        return state_ == Ready;
    }

    // After a term took the general road (which can run the model's code and
    // change the term), no more terms are read so; the term is read when the
    // readings begin, should they begin later.
    void after_general() {
        if (state_ == Ready) state_ = Refused;
    }

    // The term of the walk's `k`-th combination (its loop values `values`).
    bool read(size_t k, py::handle values, Term &term, double &value) const {
        if (!PyTuple_CheckExact(values.ptr()) || PyTuple_GET_SIZE(values.ptr()) != 1) return false;
        PyObject *e = PyTuple_GET_ITEM(values.ptr(), 0);
        if (k >= static_cast<size_t>(set_.element_count()) ||
            !ev::same_element_text(e, set_.element(static_cast<Py_ssize_t>(k))))
            return false;
        if (rt::attr(self_, RT_STR("var_indices")).ptr() != registry_.ptr() ||
            !watchers::change_current(columns_.stamp))
            return false;
        term.column = columns_.base + static_cast<long long>(k);
        if (shape_ == Var) {
            term.coef = 1.0;
            value = 0.0;
            return true;
        }
        double p;
        if (!param_value(e, p)) return false;
        if (var_left_) {  // x[t] * p[t]
            term.coef = 1.0 * p;
            value = 0.0 * p;
        } else {  // p[t] * x[t]
            term.coef = 1.0 * p;
            value = p * 0.0;
        }
        return true;
    }

  private:
    bool read_shape() {
        if (!it_name_) return false;
        py::object t = exact_node_type(term_);
        if (!t) return false;
        if (is(t, RT_STR("indexed_name"))) {
            if (!element_of_loop(term_, var_)) return false;
            shape_ = Var;
            return true;
        }
        py::object op = is(t, RT_STR("binop")) ? dict_find(term_, RT_STR("op")) : py::object();
        if (!op || !PyUnicode_CheckExact(op.ptr()) || !is(op, RT_STR("*"))) return false;
        py::object l = dict_find(term_, RT_STR("left")), r = dict_find(term_, RT_STR("right"));
        if (!l || !r || !element_of_loop(l, left_) || !element_of_loop(r, right_)) return false;
        shape_ = Product;
        return true;
    }

    // x[t] with t the sum's iterator: its name.
    bool element_of_loop(py::handle node, py::object &name) const {
        py::object loop;
        return ev::element_of_loop(node, name, loop) && PyUnicode_Compare(loop.ptr(), it_name_.ptr()) == 0;
    }

    bool prepare(const Args &a, py::handle evaluator, ev::MethodMemo &methods) {
        if (shape_ == NoShape || !evaluator || ev::parent_of(evaluator).ptr() != self_.ptr()) return false;
        if (!ev::tuple_element_reading_built(evaluator, self_, methods)) return false;
        if (shape_ == Product && (!methods.unreplaced_on(evaluator, RT_STR("_eval_binop")) ||
                                  !methods.unreplaced_on(evaluator, RT_STR("_handle_binop_mul"))))
            return false;
        registry_ = rt::attr(self_, RT_STR("var_indices"));
        if (!PyDict_CheckExact(registry_.ptr())) return false;
        if (shape_ == Product) {
            // The variable is the side with noted columns; the parameter is
            // read from the data (a column there is the handler's business).
            bulk::TupleColumns probe;
            const bool l = bulk::tuple_columns(self_, registry_, left_, probe);
            const bool r = bulk::tuple_columns(self_, registry_, right_, probe);
            if (l == r) return false;
            var_left_ = l;
            var_ = l ? left_ : right_;
            param_ = l ? right_ : left_;
            if (!methods.tuple_indexed_decl(self_, param_)) return false;
            param_map_name_ = cat({param_, RT_STR("__map")});
        }
        if (!methods.tuple_indexed_decl(self_, var_)) return false;
        if (!ev::tuple_set_entry(a, self_, set_name_, set_)) return false;
        // (Finding the set's entry may have run the set helper's code.)
        if (rt::attr(self_, RT_STR("var_indices")).ptr() != registry_.ptr() ||
            !bulk::tuple_columns(self_, registry_, var_, columns_))
            return false;
        return ev::names_follow_elements(set_, var_, columns_.names);
    }

    // p[t] as the native reading finds it: no column of that name, then the
    // number the data holds under the element.
    bool param_value(PyObject *e, double &out) const {
        py::str column = column_names::bracket(param_, e);
        return !dict_find(registry_, column) && ev::tuple_data_number(self_, param_, param_map_name_, e, out);
    }

    py::handle self_;
    py::object term_;
    enum Shape { NoShape, Var, Product } shape_ = NoShape;
    enum State { Untried, Ready, Refused } state_ = Untried;
    py::object it_name_, set_name_, left_, right_, var_, param_, param_map_name_, registry_;
    bool var_left_ = false;
    bulk::TupleColumns columns_;
    ev::KeptPositions set_;
};

}  // namespace

py::object gen_build_objective(Args &a) {
    auto [self] = a.take<1>();
    GeneratorInUse in_use(self, Use::Phase);
    line(self, RT_STR("# Objective vector c"));
    const Py_ssize_t n = size(rt::attr(self, RT_STR("var_names")));
    py::object zero = ev::float_of(0.0);
    py::list c(n);
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(c.ptr(), i, Py_NewRef(zero.ptr()));
    py::object objective = item(rt::attr(self, RT_STR("ast")), RT_STR("objective"));
    py::object sense = item(objective, RT_STR("type"));
    py::object expr = item(objective, RT_STR("expression"));
    rt::set_attr(self, RT_STR("obj_const_offset"), zero);
    method(self, RT_STR("_accumulate_objective"))(expr, c);
    py::object vector = c;
    if (is(sense, RT_STR("maximize"))) {
        py::list negated;
        for (py::handle v : c) negated.append(steal(PyNumber_Negative(v.ptr())));
        vector = negated;
    }
    py::object offset = ev::to_float(rt::attr(self, RT_STR("obj_const_offset")));
    refuse_beyond_limits(a, self, vector, offset);
    rt::set_attr(self, RT_STR("c"), vector);
    emit_objective_lines(self, vector, offset);
    return py::none();
}

py::object gen_accumulate_objective(Args &a) {
    auto [self, expr, c] = a.take<3>();
    if (PyDict_Check(expr.ptr())) {
        py::object t = get(expr, RT_STR("type"));
        if (is(t, RT_STR("sum"))) return method(self, RT_STR("_accumulate_objective_sum"))(expr, c, ev::float_of(1.0));
        if (is(t, RT_STR("binop"))) return method(self, RT_STR("_accumulate_objective_binop"))(expr, c);
    }
    py::object coefs, value;
    eval_whole(self, expr, coefs, value);
    refuse_text_term(a, value, "objective");
    method(self, RT_STR("_update_vector_from_coef_dict"))(coefs, c, RT_STR("+"));
    if (is_number(value)) add_to_offset(self, ev::to_float(value));
    return py::none();
}

py::object gen_accumulate_objective_sum(Args &a) {
    auto [self, expr, c, sign] = a.take<4>();
    py::object iterators = item(expr, RT_STR("iterators"));
    py::list loop_vars;
    for (py::handle it : iterators) loop_vars.append(item(it, RT_STR("iterator")));

    // The comment line: the term with the loop variables under their own
    // names, and the ranges.
    py::list ranges;
    {
        py::object its = steal(PySequence_List(iterators.ptr()));
        const Py_ssize_t n = std::min(PyList_GET_SIZE(loop_vars.ptr()), PyList_GET_SIZE(its.ptr()));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object v = obj(PyList_GET_ITEM(loop_vars.ptr(), i));
            py::object rng = item(obj(PyList_GET_ITEM(its.ptr(), i)), RT_STR("range"));
            if (is(item(rng, RT_STR("type")), RT_STR("range_specifier"))) {
                auto symbolic = method(self, RT_STR("_emit_symbolic_expr"));
                py::object start = symbolic(get(rng, RT_STR("start"), RT_STR("")));
                py::object end = symbolic(get(rng, RT_STR("end"), RT_STR("")));
                ranges.append(cat({v, RT_STR(" in range("), start, RT_STR(", "), end, RT_STR(" + 1)")}));
            } else {
                ranges.append(cat({v, RT_STR(" in "), item(rng, RT_STR("name"))}));
            }
        }
    }
    py::dict names;
    for (py::handle v : loop_vars) set_item(names, v, v);
    py::object term_text = method(self, RT_STR("_emit_python_expr"))(item(expr, RT_STR("expression")), names);
    py::str comment = cat(
        {RT_STR("# Symbolic objective: sum("), term_text, RT_STR(" for "), join(RT_STR(", "), ranges), RT_STR(")")});
    line(self, pytext::comment_safe(comment));

    py::object var_indices = rt::attr(self, RT_STR("var_indices"));
    py::object term = item(expr, RT_STR("expression"));
    py::object condition = get(expr, RT_STR("index_constraint"));

    // The common terms are read natively and entered straight into `c`:
    // from a plan of the term made once (bulk::LinearPlans), else by
    // evaluator::native_eval; the offset is kept here until the next term
    // that takes the general road (nothing else reads it meanwhile).
    ev::MethodMemo methods;
    py::object evaluator;
    const bool native = PyList_CheckExact(c.ptr()) && PyFloat_CheckExact(sign.ptr()) &&
                        !logs::DebugLog(a).on() && methods.unreplaced_on(self, RT_STR("_eval_expr"));
    // The evaluator exists once a term has been evaluated (the general road
    // makes it); the readings wait for it rather than make it themselves.
    auto fetch_evaluator = [&] {
        if (evaluator || !native) return;
        PyObject *raw = nullptr;
        if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_expr_evaluator").ptr(), &raw) < 0) throw py::error_already_set();
        evaluator = py::reinterpret_steal<py::object>(raw);
    };
    std::vector<py::object> loop_names;
    for (py::handle v : loop_vars) loop_names.push_back(obj(v));
    std::unique_ptr<bulk::LinearPlans> plans;
    int term_plan = -1;
    auto plan_term = [&] {
        if (plans || !evaluator) return;
        plans = std::make_unique<bulk::LinearPlans>(self, py::dict(), loop_names, methods);
        term_plan = plans->reading(term);
    };
    fetch_evaluator();
    plan_term();
    const double s = PyFloat_CheckExact(sign.ptr()) ? PyFloat_AS_DOUBLE(sign.ptr()) : 0.0;
    bool offset_held = false;
    double offset = 0.0;
    auto flush_offset = [&] {
        if (offset_held) rt::set_attr(self, RT_STR("obj_const_offset"), ev::float_of(offset));
        offset_held = false;
    };
    // c[column] += sign * coef for every term, and the value to the offset,
    // when every column is within `c` and holds a float.  Recurring costs
    // share their float objects.
    FloatPool costs;
    auto enter_native = [&](const auto &terms, size_t n, double value) {
        const Py_ssize_t len = PyList_GET_SIZE(c.ptr());
        for (size_t i = 0; i < n; ++i) {
            const Py_ssize_t column = static_cast<Py_ssize_t>(terms[i].column);
            if (column < 0 || column >= len || !PyFloat_CheckExact(PyList_GET_ITEM(c.ptr(), column))) return false;
        }
        for (size_t i = 0; i < n; ++i) {
            const Py_ssize_t column = static_cast<Py_ssize_t>(terms[i].column);
            const double now = PyFloat_AS_DOUBLE(PyList_GET_ITEM(c.ptr(), column));
            PyList_SetItem(c.ptr(), column, costs.make(now + s * terms[i].coef).release().ptr());
        }
        if (!offset_held) {
            py::object now = rt::attr(self, RT_STR("obj_const_offset"));
            if (!PyFloat_CheckExact(now.ptr())) {
                add_to_offset(self, ev::float_of(value * s));
                return true;
            }
            offset = PyFloat_AS_DOUBLE(now.ptr());
            offset_held = true;
        }
        offset = offset + value * s;
        return true;
    };
    auto planned_term = [&](py::handle values) {
        bulk::PlanForm form;
        if (term_plan < 0 || !PyTuple_CheckExact(values.ptr())) return false;
        bulk::Combination loop_values(values);
        if (!plans->read(term_plan, loop_values, form) ||
            !enter_native(form.terms, static_cast<size_t>(form.n), form.value))
            return false;
        ++bulk::plan_counts().terms;
        return true;
    };
    // Walked by walk_dynamic: the position of the combination in the walk.
    PositionedTerms positioned(self, iterators, term);
    size_t walked = 0;
    bool walking = false;
    auto positioned_term = [&](py::handle values) {
        if (!walking || !evaluator || !positioned.ready(a, evaluator, methods)) return false;
        PositionedTerms::Term t;
        double value;
        if (!positioned.read(walked - 1, values, t, value) || !enter_native(&t, 1, value)) return false;
        ++bulk::plan_counts().terms;
        return true;
    };
    auto native_term = [&](py::handle env2) {
        ev::NativeForm form;
        return evaluator && ev::native_eval(evaluator, term, env2, form, &methods) &&
               enter_native(form.coefs, form.coefs.size(), form.value);
    };
    auto general_term = [&](py::handle env2) {
        flush_offset();
        positioned.after_general();
        py::object coefs, value;
        unpack2(method(self, RT_STR("_eval_expr"))(term, env2), coefs, value);
        refuse_text_term(a, value, "objective");
        if (truthy(coefs)) {
            ev::for_each_item(coefs, [&](py::handle vname, py::handle coef) {
                py::object idx = get(var_indices, vname);
                if (idx.is_none()) {
                    try {
                        idx = method(self, RT_STR("_resolve_tuple_index_varname"))(vname);
                    } catch (py::error_already_set &e) {
                        if (!ordinary(e)) throw;
                        return;
                    }
                    if (idx.is_none()) return;
                }
                set_item(c, idx, ev::add(item(c, idx), ev::mul(sign, coef)));
            });
        }
        if (is_number(value)) add_to_offset(self, ev::mul(ev::to_float(value), sign));
        fetch_evaluator();
        plan_term();
        if (plans) plans->recheck();
    };
    // One combination: `env` holds its bindings (copied before anything
    // keeps it), `values` its loop values.
    auto each = [&](py::handle env, py::handle values) {
        ++walked;
        py::object env2;
        auto own_env = [&]() -> py::handle {
            if (!env2) env2 = steal(PyDict_Copy(env.ptr()));
            return env2;
        };
        if (!condition.is_none()) {
            flush_offset();
            py::object coef, val;
            unpack2(method(self, RT_STR("_eval_expr"))(condition, own_env()), coef, val);
            const bool keep = ev::filter_keeps(self, condition, own_env(), coef, val);
            fetch_evaluator();
            plan_term();
            if (plans) plans->recheck();
            if (!keep) return;
        }
        if (native && (planned_term(values) || (condition.is_none() && positioned_term(values)) ||
                       native_term(own_env())))
            return;
        general_term(own_env());
    };
    try {
        resolution::LoopScope scope(self, iterators);
        ev::TupleTypesOfSum once(a, self);
        if (ev::unreplaced(self, RT_STR("_iterate_iterators_dynamic"))) {
            walking = true;
            resolution::walk_dynamic(a, self, iterators, py::dict(), each);
        } else {
            py::object combos = method(self, RT_STR("_iterate_iterators_dynamic"))(iterators, py::dict());
            for (py::handle combo : combos) {
                py::object env2, values;
                unpack2(combo, env2, values);
                each(env2, values);  // no plan: the walk is not the built one
            }
        }
    } catch (...) {
        rt::PendingErrorAside aside;
        flush_offset();
        throw;
    }
    flush_offset();
    return py::none();
}

py::object gen_accumulate_objective_binop(Args &a) {
    auto [self, expr, c] = a.take<3>();
    py::object left = item(expr, RT_STR("left"));
    py::object right = item(expr, RT_STR("right"));
    auto is_sum = [](py::handle side) {
        return PyDict_Check(side.ptr()) && is(get(side, RT_STR("type")), RT_STR("sum"));
    };
    const bool lsum = is_sum(left), rsum = is_sum(right);
    auto sum_part = [&](py::handle node, double sign) {
        method(self, RT_STR("_accumulate_objective_sum"))(node, c, ev::float_of(sign));
    };
    auto refuse = [&](py::handle op) { ev::raise_unsupported_operator(self, "objective binop", op); };
    py::object coefs, value;
    if (lsum && rsum) {
        py::object op = item(expr, RT_STR("op"));
        const bool plus = is(op, RT_STR("+"));
        if (!plus && !is(op, RT_STR("-"))) refuse(op);
        sum_part(left, 1.0);
        sum_part(right, plus ? 1.0 : -1.0);
        return py::none();
    }
    if (lsum) {
        sum_part(left, 1.0);
        eval_whole(self, right, coefs, value);
        py::object op = item(expr, RT_STR("op"));
        const bool plus = is(op, RT_STR("+"));
        if (!plus && !is(op, RT_STR("-"))) refuse(op);
        refuse_text_term(a, value, "objective");
        method(self, RT_STR("_update_vector_from_coef_dict"))(coefs, c, plus ? RT_STR("+") : RT_STR("-"));
        if (is_number(value)) add_to_offset(self, ev::to_float(value), !plus);
        return py::none();
    }
    if (rsum) {
        py::object op = item(expr, RT_STR("op"));
        const bool plus = is(op, RT_STR("+"));
        if (!plus && !is(op, RT_STR("-"))) refuse(op);
        sum_part(right, plus ? 1.0 : -1.0);
        eval_whole(self, left, coefs, value);
        refuse_text_term(a, value, "objective");
        method(self, RT_STR("_update_vector_from_coef_dict"))(coefs, c, RT_STR("+"));
        if (is_number(value)) add_to_offset(self, ev::to_float(value));
        return py::none();
    }
    eval_whole(self, expr, coefs, value);
    refuse_text_term(a, value, "objective");
    method(self, RT_STR("_update_vector_from_coef_dict"))(coefs, c);
    if (is_number(value)) add_to_offset(self, ev::to_float(value));
    return py::none();
}

}  // namespace sparseforge::linearforms
