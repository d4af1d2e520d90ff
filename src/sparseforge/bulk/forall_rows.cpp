// Forall members written from plans (see forall_rows.hpp).
#include "forall_rows.hpp"
#include "../handler/predicates.hpp"

namespace sparseforge::bulk {

using namespace pyops;
namespace pr = handler::predicates;

namespace {

bool variable_node(py::handle n) {
    py::object t = node_type(n);
    return is_text(t, "name") || is_text(t, "indexed_name");
}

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

ForallRows::ForallRows(handler::Call &c, py::handle iterators, py::handle outer, py::handle members) : c_(c) {
    if (c.log.on() || !PyList_CheckExact(iterators.ptr()) || !PyList_CheckExact(members.ptr())) return;
    if (!PyDict_CheckExact(rt::attr(c.self, RT_STR("data_dict")).ptr())) return;
    std::vector<py::object> loops;
    for (py::handle it : steal(PySequence_Tuple(iterators.ptr()))) {
        if (!PyDict_CheckExact(it.ptr())) return;
        py::object name = dict_find(it, RT_STR("iterator"));
        if (!name || !PyUnicode_CheckExact(name.ptr())) return;
        loops.push_back(name);
    }
    plans_ = std::make_unique<LinearPlans>(c.self, outer, std::move(loops), c.shared.methods);
    if (!plans_->ready()) return;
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
    // A variable compared with a number: the handler records the bound.
    auto number_node = [](py::handle n) { return is_text(node_type(n), "number"); };
    if ((variable_node(left) && number_node(right)) || (variable_node(right) && number_node(left))) return false;
    // The unbound-parameter check of the handler's entry.
    if (pr::is_unbound_param_node(c_, left) || pr::is_unbound_param_node(c_, right)) return false;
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
    m.system = eq ? constraintbuild::System::Eq : constraintbuild::System::Ub;
    m.negate = ge;
    return true;
}

bool ForallRows::write(size_t k, Combination &values) {
    const Member &m = members_[k];
    if (m.left < 0) return false;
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
    if (columns_ < 0) columns_ = c_.build.columns();
    c_.build.commit(m.system, terms_, evaluator::float_of(m.negate ? -b : b), columns_);
    ++plan_counts().rows;
    return true;
}

}  // namespace sparseforge::bulk
