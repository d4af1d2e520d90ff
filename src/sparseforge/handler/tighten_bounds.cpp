// `_tighten_bounds_from_constraints`: before the declared columns are
// stored, a constraint that has one declared column alone on its left and a
// plain number on its right narrows that column's [lower, upper] pair.
// So does any other comparison that names one declared column once and
// is a bound on it however it is written (3000 >= x, 2 * x <= 10000,
// x - 3000 <= 0, -x >= -5, 2 * x == 4): its sides are evaluated, and a
// difference a * x + k with a != 0 bounds x by -k / a (the operator turned
// for a < 0; a quotient that is not exact is rounded outwards, so the
// bound never cuts).  Every bound the model states on a single column is
// then known before any big-M is computed.
//
// Tightening only narrows: ">=" raises the lower bound, "<=" lowers the
// upper bound, and "==" sets both only when the number lies within the
// current interval (a number outside it leaves the pair as it is: the
// constraint's own row makes the model infeasible, and the solver says so).
// A forall is walked over the full product of its iterators with the
// enclosing values bound, as the handler walks it; an instance whose filter
// is false, undecided or fails to evaluate is skipped (a bound from an
// instance the handler may not write would cut the model).
#include "../bulk/linear_plan.hpp"
#include "../column_names.hpp"
#include "../evaluator/common.hpp"
#include "combinations.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace sparseforge {

using namespace pyops;

namespace {

// A node's `type` (None for a value that is no dictionary).
py::object node_type(py::handle n) { return PyDict_Check(n.ptr()) ? get(n, RT_STR("type")) : py::object(py::none()); }

enum class Op { Ge, Le, Eq, Other };

struct Tightening {
    const Args &a;
    py::handle self, var_indices;
    std::vector<py::object> lower, upper;
    std::vector<char> changed;  // positions whose pair gets a new value
    bool debug;
    // A forall's domain could not be walked: the handler refuses the model
    // when it walks the same domain, so the pass learns nothing more (and
    // the enclosing walks do not try it again for each of their
    // combinations).
    bool stopped = false;

    // `update_bounds(idx, op, val)`.
    void update(py::handle idx_obj, py::handle op, py::handle val) {
        if (idx_obj.is_none() || val.is_none()) return;
        const Py_ssize_t idx = PyNumber_AsSsize_t(idx_obj.ptr(), PyExc_IndexError);
        if (idx == -1 && PyErr_Occurred()) throw py::error_already_set();
        update_at(idx, is(op, RT_STR(">=")) ? Op::Ge : is(op, RT_STR("<=")) ? Op::Le : is(op, RT_STR("==")) ? Op::Eq : Op::Other,
                  val);
    }

    void update_at(Py_ssize_t idx, Op op, py::handle val) {
        if (idx < 0 || idx >= static_cast<Py_ssize_t>(lower.size())) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw py::error_already_set();
        }
        py::object &lo = lower[static_cast<size_t>(idx)], &hi = upper[static_cast<size_t>(idx)];
        changed[static_cast<size_t>(idx)] = 1;
        const bool raises_lower = lo.is_none() || compare(val, lo, Py_GT);
        const bool lowers_upper = hi.is_none() || compare(val, hi, Py_LT);
        if (op == Op::Ge) {
            if (raises_lower) lo = obj(val);
        } else if (op == Op::Le) {
            if (lowers_upper) hi = obj(val);
        } else if (op == Op::Eq) {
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

    // How many references to declared decision variables a side holds (2
    // standing for "more than one"), as far as a bound can be read from it:
    // numbers, names, indexed names, parentheses, unary minus and + - * /;
    // any other node counts as many.  The left spine of a long written-out
    // side is walked without recursion, and the walk stops at the second
    // reference.
    int variable_references(py::handle node) {
        rt::RecursionGuard guard(" while tightening bounds");
        constexpr int kMany = 2;
        int count = 0;
        ChainWalk spine;
        py::object n = obj(node);
        while (true) {
            if (!PyDict_Check(n.ptr())) return kMany;
            py::object t = get(n, RT_STR("type"));
            if (is(t, RT_STR("number"))) return count;
            if (is_one_of(t, {"name", "indexed_name"})) {
                py::object ident = get(n, is(t, RT_STR("name")) ? RT_STR("value") : RT_STR("name"));
                py::object decl = evaluator::find_decl(self, ident);
                const bool variable = !decl.is_none() && is_one_of(get(decl, RT_STR("type")), {"dvar", "dvar_indexed"});
                return std::min(kMany, count + (variable ? 1 : 0));
            }
            spine.enter(n);
            if (is(t, RT_STR("parenthesized_expression"))) {
                n = get(n, RT_STR("expression"));
            } else if (is_one_of(t, {"uminus", "unaryop"})) {
                n = get(n, RT_STR("value"));
            } else if (is(t, RT_STR("binop")) && is_one_of(get(n, RT_STR("op")), {"+", "-", "*", "/"})) {
                count += variable_references(get(n, RT_STR("right")));
                if (count >= kMany) return kMany;
                n = get(n, RT_STR("left"));
            } else {
                return kMany;
            }
        }
    }

    // Whether a comparison names exactly one declared variable, once.
    bool single_variable(py::handle constr) {
        if (!is_one_of(get(constr, RT_STR("op")), {"<=", ">=", "=="})) return false;
        py::object left = get(constr, RT_STR("left")), right = get(constr, RT_STR("right"));
        if (logical(left) || logical(right)) return false;
        const int l = variable_references(left);
        return l <= 1 && l + variable_references(right) == 1;
    }

    // A bound written in any other way on one column: a x + k op 0.
    void written_bound(py::handle constr, py::handle env) {
        if (!single_variable(constr)) return;
        py::object lcoefs, lval, rcoefs, rval;
        try {
            auto eval_expr = method(self, RT_STR("_eval_expr"));
            unpack2(eval_expr(item(constr, RT_STR("left")), env), lcoefs, lval);
            unpack2(eval_expr(item(constr, RT_STR("right")), env), rcoefs, rval);
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            return;  // a side that cannot be read here teaches nothing
        }
        if (!is_number(lval) || !is_number(rval)) return;
        py::object column = py::none();
        double a = 0.0;
        bool single = true;
        auto take = [&](py::handle coefs, double sign) {
            evaluator::for_each_item(coefs, [&](py::handle name, py::handle coef) {
                if (!is_number(coef)) {
                    single = false;
                    return;
                }
                const double v = sign * PyFloat_AsDouble(coef.ptr());
                if (std::fabs(v) <= 1e-12) return;
                if (!column.is_none() && !equal(column, name)) single = false;
                column = obj(name);
                a += v;
            });
        };
        take(lcoefs, 1.0);
        take(rcoefs, -1.0);
        if (!single || column.is_none() || std::fabs(a) <= 1e-12 || !std::isfinite(a)) return;
        const double k = PyFloat_AsDouble(lval.ptr()) - PyFloat_AsDouble(rval.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object op = get(constr, RT_STR("op"));
        const bool eq = is(op, RT_STR("=="));
        const bool le = is(op, RT_STR("<="));
        bound_on(a, k, eq ? Op::Eq : le ? Op::Le : Op::Ge, [&] { return get(var_indices, column); });
    }

    // a x + k op 0 with a != 0 (finite): x op' -k / a, the operator turned
    // for a < 0 ("op" is "<=", ">=" or "=="; x's position given by
    // `position()` when there is a bound).
    template <class Position>
    void bound_on(double a, double k, Op op, Position position) {
        double v = -k / a;
        if (!std::isfinite(v)) return;
        const bool eq = op == Op::Eq;
        bool upper = op == Op::Le;
        if (a < 0 && !eq) upper = !upper;
        // v lies above the exact bound -k / a where a v + k has the sign of
        // a (computed exactly by the fused multiply-add); a quotient on the
        // side that would cut is moved outwards.
        const double residual = std::fma(v, a, k) * (a > 0 ? 1.0 : -1.0);
        if (residual != 0.0) {
            if (eq) return;
            if (upper ? residual < 0 : residual > 0)
                v = std::nextafter(v, upper ? std::numeric_limits<double>::infinity()
                                            : -std::numeric_limits<double>::infinity());
        }
        py::object idx = position();
        if (idx.is_none()) return;
        update_at(index_of(idx), eq ? Op::Eq : upper ? Op::Le : Op::Ge, py::float_(v));
    }

    static Py_ssize_t index_of(py::handle idx_obj) {
        const Py_ssize_t idx = PyNumber_AsSsize_t(idx_obj.ptr(), PyExc_IndexError);
        if (idx == -1 && PyErr_Occurred()) throw py::error_already_set();
        return idx;
    }

    void simple(py::handle constr, py::handle env) {
        py::object left = item(constr, RT_STR("left"));
        py::object right = item(constr, RT_STR("right"));
        const bool var_left = is_one_of(node_type(left), {"name", "indexed_name"}) && !logical(right);
        // Without a variable on the left the bound is read from both sides;
        // the right side is still evaluated when its debug lines are
        // written.
        if (!var_left) {
            if (debug) number_of(right, env);
            written_bound(constr, env);
            return;
        }
        py::object rhs = number_of(right, env);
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

    // Whether the node, or a member of a forall within it, has a column to
    // tighten.
    bool can_tighten(py::handle node) {
        rt::RecursionGuard guard(" while tightening bounds");
        if (!PyDict_Check(node.ptr())) return false;
        py::object t = get(node, RT_STR("type"));
        if (is(t, RT_STR("constraint")))
            return is_one_of(node_type(get(node, RT_STR("left"))), {"name", "indexed_name"}) || single_variable(node);
        if (!is(t, RT_STR("forall_constraint"))) return false;
        for (py::handle m : handler::forall_members(node))
            if (can_tighten(m)) return true;
        return false;
    }

    void forall(py::handle constr, py::handle env) {
        if (stopped) return;
        // A forall with nothing to tighten is walked only for its debug
        // lines (its members are looked at either way, so a forall that
        // contains itself is a RecursionError at every logging level).
        const bool tightens = can_tighten(constr);
        if (!debug && !tightens) return;
        py::object iterators = get(constr, RT_STR("iterators"));
        if (!truthy(iterators)) return;
        py::object filter = get(constr, RT_STR("index_constraint"));
        py::object members = handler::forall_members(constr);
        bool in_member = false;
        try {
            if (!debug && walked_with_plans(iterators, filter, members, env, in_member)) return;
            handler::for_each_combination(a, self, iterators, env, [&](py::object env2) {
                if (stopped) return;
                if (!filter.is_none() && !evaluator::filter_surely_keeps(self, filter, env2)) return;
                in_member = true;
                for (py::handle m : members) constraint(m, env2);
                in_member = false;
            });
        } catch (py::error_already_set &e) {
            // Domains that cannot be walked here teach nothing (the handler
            // reports them); errors of the members propagate.
            if (in_member || !ordinary(e)) throw;
            stopped = true;
        }
    }

    // ---- a forall's members read from plans
    //
    // The walk above, member for member and combination for combination,
    // with the members that bound one column read from plans made once
    // (bulk/linear_plan.hpp) instead of evaluating their sides and building
    // column names in a new environment:
    //   - a variable alone on the left (`simple`): the right side read by a
    //     plan, the column a scalar one or an element named from int
    //     indices (column_names::ElementNames, the name
    //     `_multi_indexed_var_name` gives);
    //   - any other comparison: when `single_variable` refuses it, nothing
    //     (as `written_bound` does nothing); else both sides read by plans
    //     and the bound worked out as `written_bound` works it out.
    // A combination a plan cannot read or a name cannot be made for goes
    // the general road (`constraint`), as does every other member.  The
    // plans need the evaluator, which the first evaluation makes: until it
    // exists the walk takes the general road.
    struct Member {
        enum Kind { General, Nothing, Simple, Written } kind = General;
        Op op = Op::Other;
        int left = -1, right = -1;                // reading plans (Simple: the right side only)
        py::object column;                        // Simple: a scalar column's name, or
        bulk::ElementIndices element;             // an element's variable and indices
        const bulk::DeclColumns *decl = nullptr;  // and the variable's noted columns, if any
        int tuple_loop = -1;                      // or an element over the tuples of this loop's set,
        py::object tuple_names;                   // named by its position among these
    };

    bool walked_with_plans(py::handle iterators, py::handle filter, py::handle members, py::handle env,
                           bool &in_member) {
        // (Positions read by plans are the generator's registry's: the one
        // given must be that.)
        if (!PyList_CheckExact(iterators.ptr()) || !PyDict_CheckExact(env.ptr()) ||
            rt::attr(self, RT_STR("var_indices")).ptr() != var_indices.ptr() ||
            !evaluator::unreplaced(self, RT_STR("_iterate_iterators_dynamic")))
            return false;
        std::vector<py::object> loops;
        for (py::handle it : steal(PySequence_Tuple(iterators.ptr()))) {
            if (!PyDict_CheckExact(it.ptr())) return false;
            py::object name = dict_find(it, RT_STR("iterator"));
            if (!name || !PyUnicode_CheckExact(name.ptr())) return false;
            loops.push_back(name);
        }
        const Py_ssize_t n = PyList_GET_SIZE(members.ptr());
        evaluator::MethodMemo methods;
        std::unique_ptr<bulk::LinearPlans> plans;
        std::vector<Member> kinds;
        column_names::ElementNames names;
        enum { Waiting, Ready, Refused } state = Waiting;
        resolution::walk_dynamic(a, self, iterators, env, [&](py::handle walk_env, py::handle values) {
            py::object env2;
            auto combination_env = [&]() -> py::handle {
                if (!env2) env2 = steal(PyDict_Copy(walk_env.ptr()));
                return env2;
            };
            if (!filter.is_none()) {
                const bool keep = evaluator::filter_surely_keeps(self, filter, combination_env());
                if (plans) plans->recheck();
                if (!keep) return;
            }
            in_member = true;
            if (state == Waiting && rt::hasattr(self, RT_STR("_expr_evaluator"))) {
                plans = std::make_unique<bulk::LinearPlans>(self, env, loops, methods);
                state = plans->ready() ? Ready : Refused;
                if (state == Ready) {
                    plans->tuple_loops(a, iterators);
                    kinds.resize(static_cast<size_t>(n));
                    for (Py_ssize_t k = 0; k < n; ++k)
                        classify(PyList_GET_ITEM(members.ptr(), k), loops, env, *plans, methods,
                                 kinds[static_cast<size_t>(k)]);
                }
            }
            bulk::Combination loop_values(values);
            for (Py_ssize_t k = 0; k < n; ++k) {
                if (state == Ready && from_plans(kinds[static_cast<size_t>(k)], *plans, names, loop_values)) continue;
                constraint(PyList_GET_ITEM(members.ptr(), k), combination_env());
                if (plans) plans->recheck();
            }
            in_member = false;
        });
        return true;
    }

    static Op op_of(py::handle op) {
        if (!op || !PyUnicode_CheckExact(op.ptr())) return Op::Other;
        return bulk::is_text(op, ">=") ? Op::Ge : bulk::is_text(op, "<=") ? Op::Le : bulk::is_text(op, "==") ? Op::Eq : Op::Other;
    }

    void classify(py::handle node, const std::vector<py::object> &loops, py::handle env, bulk::LinearPlans &plans,
                  evaluator::MethodMemo &methods, Member &m) {
        if (!bulk::is_text(bulk::node_type(node), "constraint")) return;
        py::object left = dict_find(node, RT_STR("left")), right = dict_find(node, RT_STR("right"));
        if (!left || !right) return;
        py::object lt = bulk::node_type(left);
        if (!lt || !bulk::node_type(right)) return;
        const bool var_left = (bulk::is_text(lt, "name") || bulk::is_text(lt, "indexed_name")) && !logical(right);
        if (!var_left) {
            if (!single_variable(node)) {
                m.kind = Member::Nothing;
                return;
            }
            m.op = op_of(dict_find(node, RT_STR("op")));
            m.left = plans.reading(left);
            m.right = m.left < 0 ? -1 : plans.reading(right);
            if (m.op != Op::Other && m.right >= 0) m.kind = Member::Written;
            return;
        }
        m.op = op_of(dict_find(node, RT_STR("op")));
        m.right = plans.reading(right);
        if (m.op == Op::Other || m.right < 0) return;
        if (bulk::is_text(lt, "name")) {
            m.column = dict_find(left, RT_STR("value"));
            if (m.column && PyUnicode_CheckExact(m.column.ptr())) m.kind = Member::Simple;
            return;
        }
        // An element, named as `_multi_indexed_var_name` names it with the
        // indices `_eval_index_expr` gives.
        if (!methods.unreplaced_on(self, RT_STR("_multi_indexed_var_name")) ||
            !methods.unreplaced_on(self, RT_STR("_eval_index_expr")))
            return;
        // (Over a set of tuples: the noted name at the element's position.)
        if (plans.tuple_variable(left, m.tuple_loop, m.tuple_names) && PyTuple_CheckExact(m.tuple_names.ptr())) {
            m.kind = Member::Simple;
            return;
        }
        m.tuple_loop = -1;
        if (!m.element.read(left, loops, env)) return;
        m.decl = plans.declaration(m.element.name());
        if (m.decl && m.decl->starts.size() != m.element.size()) m.decl = nullptr;
        m.kind = Member::Simple;
    }

    // The member's bound for one combination; false when the general road
    // must take it.
    bool from_plans(const Member &m, bulk::LinearPlans &plans, column_names::ElementNames &names,
                    bulk::Combination &values) {
        switch (m.kind) {
            case Member::General:
                return false;
            case Member::Nothing:
                return true;
            case Member::Simple:
                if (!simple_from_plans(m, plans, names, values)) return false;
                break;
            case Member::Written:
                if (!written_from_plans(m, plans, values)) return false;
                break;
        }
        ++bulk::plan_counts().bounds;
        return true;
    }

    bool simple_from_plans(const Member &m, bulk::LinearPlans &plans, column_names::ElementNames &names,
                           bulk::Combination &values) {
        bulk::PlanForm rhs;
        if (!plans.read(m.right, values, rhs)) return false;
        if (rhs.n != 0) return true;  // no number: no bound
        py::object column = m.column;
        if (!column && m.tuple_loop >= 0) {
            long long at;
            if (!plans.current() || !plans.tuple_position(m.tuple_loop, values, at) ||
                at >= PyTuple_GET_SIZE(m.tuple_names.ptr()))
                return false;
            column = obj(PyTuple_GET_ITEM(m.tuple_names.ptr(), static_cast<Py_ssize_t>(at)));
        } else if (!column) {
            std::vector<long long> at(m.element.size());
            if (!m.element.values(values, at.data())) return false;
            py::handle name = m.element.name();
            py::object registry = rt::attr(self, RT_STR("var_indices")), data = rt::attr(self, RT_STR("data_dict"));
            if (m.decl && plans.current()) {
                // The note of the variable's columns places the underscore
                // form (the name when the bracket form is no key): its
                // position is the registry's entry.
                const long long position = m.decl->position(at.data());
                if (position < 0 || !names.bracket_free(name, at.data(), at.size(), registry, data)) return false;
                update_at(static_cast<Py_ssize_t>(position), m.op, py::float_(rhs.value));
                return true;
            }
            column = names.name(name, at.data(), at.size(), registry, data, false);
            if (!column) return false;
        }
        py::object idx = get(var_indices, column);
        if (!idx.is_none()) update_at(index_of(idx), m.op, py::float_(rhs.value));
        return true;
    }

    bool written_from_plans(const Member &m, bulk::LinearPlans &plans, bulk::Combination &values) {
        bulk::PlanForm l, r;
        if (!plans.read(m.left, values, l) || !plans.read(m.right, values, r)) return false;
        // As `take` reads the two coefficient maps (a key stands for a name).
        const bulk::PlanTerm *column = nullptr;
        double a = 0.0;
        bool single = true;
        auto take = [&](const bulk::PlanForm &f, double sign) {
            for (int i = 0; i < f.n; ++i) {
                const double v = sign * f.terms[i].coef;
                if (std::fabs(v) <= 1e-12) continue;
                if (column && column->key != f.terms[i].key) single = false;
                column = &f.terms[i];
                a += v;
            }
        };
        take(l, 1.0);
        take(r, -1.0);
        if (!single || !column || std::fabs(a) <= 1e-12 || !std::isfinite(a)) return true;
        bound_on(a, l.value - r.value, m.op, [&] { return py::object(py::int_(column->column)); });
        return true;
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
