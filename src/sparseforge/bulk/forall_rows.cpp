// Forall members written from plans (see forall_rows.hpp).
#include "forall_rows.hpp"
#include "../bigm/bigm.hpp"

namespace sparseforge::bulk {

using namespace pyops;

namespace {

bool variable_node(py::handle n) {
    py::object t = node_type(n);
    return is_text(t, "name") || is_text(t, "indexed_name");
}

bool number_node(py::handle n) { return is_text(node_type(n), "number"); }

// The side within its parentheses, as the handler's cases see it from the
// normalisation on; null when a layer is not a plain node or reads as a
// truth value.
py::object unwrapped(py::handle side) {
    py::object node = obj(side);
    for (;;) {
        py::object t = node_type(node);
        if (!t) return py::object();
        py::object s = dict_find(node, RT_STR("sem_type"));
        if (s && (!PyUnicode_CheckExact(s.ptr()) || is_text(s, "boolean"))) return py::object();
        if (!is_text(t, "parenthesized_expression")) return node;
        node = dict_find(node, RT_STR("expression"));
        if (!node) return py::object();
    }
}

}  // namespace

ForallRows::ForallRows(const rt::Args &args, constraintbuild::BuildScope &build, const logs::DebugLog &log,
                       evaluator::MethodMemo &methods, py::handle iterators, py::handle outer, py::handle members)
    : build_(build), self_(build.self), methods_(methods), outer_(obj(outer)) {
    if (log.on() || !PyList_CheckExact(iterators.ptr()) || !PyList_CheckExact(members.ptr())) return;
    if (!PyDict_CheckExact(rt::attr(self_, RT_STR("data_dict")).ptr())) return;
    for (py::handle it : steal(PySequence_Tuple(iterators.ptr()))) {
        if (!PyDict_CheckExact(it.ptr())) return;
        py::object name = dict_find(it, RT_STR("iterator"));
        if (!name || !PyUnicode_CheckExact(name.ptr())) return;
        loops_.push_back(name);
    }
    plans_ = std::make_unique<LinearPlans>(self_, outer, loops_, methods);
    if (!plans_->ready()) return;
    plans_->tuple_loops(args, iterators);
    const Py_ssize_t n = PyList_GET_SIZE(members.ptr());
    members_.resize(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        Member m;
        if (accept(PyList_GET_ITEM(members.ptr(), k), m)) members_[static_cast<size_t>(k)] = m;
    }
}

void ForallRows::recheck() {
    if (plans_) plans_->recheck();
    columns_ = -1;
}

bool ForallRows::any() const {
    for (const auto &m : members_)
        if (m.left >= 0) return true;
    return false;
}

bool ForallRows::accept(py::handle member, Member &m) {
    if (!is_text(node_type(member), "constraint")) return false;
    py::object op = dict_find(member, RT_STR("op"));
    py::object left = dict_find(member, RT_STR("left")), right = dict_find(member, RT_STR("right"));
    if (!op || !PyUnicode_CheckExact(op.ptr()) || !left || !right) return false;
    if (!node_type(left) || !node_type(right)) return false;
    const bool eq = is_text(op, "=="), le = is_text(op, "<="), ge = is_text(op, ">=");
    if (!(eq || le || ge)) return false;
    // The unbound-parameter check of the handler's entry.
    if (evaluator::unbound_parameter(self_, left) || evaluator::unbound_parameter(self_, right)) return false;
    py::object l = unwrapped(left), r = unwrapped(right);
    if (!l || !r) return false;
    // An equality with a variable alone on a side: the handler's equality of
    // a binary variable looks that variable up.
    if (eq && (variable_node(l) || variable_node(r))) return false;
    m.left = plans_->side(l);
    m.right = m.left < 0 ? -1 : plans_->side(r);
    if (m.right < 0) {
        m.left = -1;
        return false;
    }
    // A variable compared with a number (as written, before any
    // parentheses are removed): the handler records that bound first.
    const bool var_number = variable_node(left) && number_node(right);
    if (var_number || (variable_node(right) && number_node(left))) {
        Bound b;
        if (!bound_of(var_number ? left : right, var_number ? right : left, !var_number, ge, b)) {
            m.left = m.right = -1;
            return false;
        }
        bounds_.push_back(std::move(b));
        m.bound = static_cast<int>(bounds_.size() - 1);
    }
    m.system = eq ? constraintbuild::System::Eq : constraintbuild::System::Ub;
    m.negate = ge;
    return true;
}

bool ForallRows::bound_of(py::handle var, py::handle number, bool mirrored, bool ge, Bound &b) {
    py::object v = dict_find(number, RT_STR("value"));
    if (!v || !(PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()))) return false;
    b.value = py::reinterpret_steal<py::object>(PyNumber_Float(v.ptr()));
    if (!b.value) {
        PyErr_Clear();  // (an int too large for a float: the handler records nothing)
        return false;
    }
    b.lower = ge != mirrored;
    b.upper = !b.lower;
    if (is_text(node_type(var), "name")) {
        b.column = dict_find(var, RT_STR("value"));
        return b.column && PyUnicode_CheckExact(b.column.ptr());
    }
    // An element: named by `_multi_indexed_var_name` from its indices.
    if (!methods_.unreplaced_on(self_, RT_STR("_multi_indexed_var_name"))) return false;
    if (plans_->tuple_variable(var, b.tuple_loop, b.tuple_names)) {
        b.element.read(var, loops_, outer_);  // (its name)
        return b.element.name() && PyTuple_CheckExact(b.tuple_names.ptr());
    }
    b.tuple_loop = -1;
    if (!b.element.read(var, loops_, outer_)) return false;
    b.decl = plans_->declaration(b.element.name());
    if (b.decl && b.decl->starts.size() != b.element.size()) b.decl = nullptr;
    return true;
}

bool ForallRows::record(const Bound &b, Combination &values) {
    py::object column = b.column;
    if (!column && b.tuple_loop >= 0) {
        // The noted name at the element's position, while the registry is
        // the one the names were noted for.
        long long at;
        if (!plans_->current() || !plans_->tuple_position(b.tuple_loop, values, at) ||
            at >= PyTuple_GET_SIZE(b.tuple_names.ptr()))
            return false;
        column = obj(PyTuple_GET_ITEM(b.tuple_names.ptr(), static_cast<Py_ssize_t>(at)));
    } else if (!column) {
        std::vector<long long> at(b.element.size());
        if (!b.element.values(values, at.data())) return false;
        // The name is a key of the registry when the note of the
        // variable's columns places it.
        const bool registered = b.decl && plans_->current() && b.decl->position(at.data()) >= 0;
        try {
            column = names_.name(b.element.name(), at.data(), at.size(), rt::attr(self_, RT_STR("var_indices")),
                                 rt::attr(self_, RT_STR("data_dict")), registered);
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            return false;  // the handler meets the same error
        }
        if (!column) return false;
    }
    // As the handler records it: an ordinary error drops the rest.
    try {
        bigm::collect_column_bound(self_, column, b.value, b.lower, b.upper);
        if (!b.column) bigm::collect_base_bound(self_, b.element.name(), b.value, b.lower, b.upper);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    return true;
}

bool ForallRows::write(size_t k, Combination &values) {
    const Member &m = members_[k];
    if (m.left < 0) return false;
    if (m.bound >= 0) {
        if (!record(bounds_[static_cast<size_t>(m.bound)], values)) return false;
        recheck();  // the records are plain dict entries, but a key could run Python code
    }
    PlanForm lhs, rhs;
    if (!plans_->read_side(m.left, values, lhs) || !plans_->read_side(m.right, values, rhs)) return false;
    // The row of left - right and the right constant minus the left one, as
    // the general linear case makes them ("<=" / "==" as they are, ">="
    // negated).
    terms_.clear();
    for (int i = 0; i < lhs.n; ++i) {
        const double v = 1.0 * lhs.terms[i].coef;
        terms_.add(lhs.terms[i].column, m.negate ? -v : v);
    }
    for (int i = 0; i < rhs.n; ++i) {
        const double v = -1.0 * rhs.terms[i].coef;
        terms_.add(rhs.terms[i].column, m.negate ? -v : v);
    }
    const double b = rhs.value - lhs.value;
    if (columns_ < 0) columns_ = build_.columns();
    build_.commit(m.system, terms_, evaluator::float_of(m.negate ? -b : b), columns_);
    ++plan_counts().rows;
    return true;
}

}  // namespace sparseforge::bulk
