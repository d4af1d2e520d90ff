// Comparison normalisation: parentheses around a side are removed, a
// comparison compared with true becomes the comparison itself, and one
// compared with false becomes its negation compared with true.
//
// The rewrite is made on the call's own copy of the node (taken at the first
// change), never on the node the caller gave: the model's AST stays as it
// was, so every instance of a forall body, and a second generator given the
// same AST, sees the same model and normalises it the same way.
#include "call.hpp"
#include "predicates.hpp"

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

// `(L c R) == <literal>` with a boolean comparison L c R, c non-strict or
// "!=": the comparison, or a null object.
py::object compared_comparison(const Call &c, PyObject *literal) {
    if (!is(c.op_sym_top, RT_STR("==")) || !pr::is_bool_literal(c.right)) return py::object();
    if (get(c.right, RT_STR("value")).ptr() != literal) return py::object();
    if (!pr::has_type(c.left, {"binop"}) || !is(get(c.left, RT_STR("sem_type")), RT_STR("boolean")) ||
        !is_one_of(get(c.left, RT_STR("op")), {"<=", ">=", "==", "!="}))
        return py::object();
    return c.left;
}

// The node inside the parentheses around it, down to the first wrapper
// whose `expression` is no dict; a chain that leads back into itself is a
// RecursionError, never an endless loop.
py::object unwrapped(py::handle side) {
    rt::RecursionGuard guard(" while removing parentheses");
    if (pr::has_type(side, {"parenthesized_expression"})) {
        py::object inner = get(side, RT_STR("expression"));
        if (PyDict_Check(inner.ptr())) return unwrapped(inner);
    }
    return obj(side);
}

}  // namespace

void normalise(Call &c) {
    bool own = false;
    auto write = [&](py::handle key, py::handle value) {
        if (!own) {
            c.constr = PyDict_Check(c.constr.ptr())
                           ? steal(PyDict_Copy(c.constr.ptr()))
                           : steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), c.constr.ptr()));
            own = true;
        }
        set_item(c.constr, key, value);
    };
    auto read_back = [&] {
        c.left = item(c.constr, RT_STR("left"));
        c.right = item(c.constr, RT_STR("right"));
        c.op_sym_top = get(c.constr, RT_STR("op"), py::none());
    };
    auto strip = [&](py::object &side, py::handle key) {
        py::object inner = unwrapped(side);
        if (inner.ptr() == side.ptr()) return;
        side = inner;
        write(key, side);
    };
    strip(c.left, RT_STR("left"));
    strip(c.right, RT_STR("right"));

    if (py::object cmp = compared_comparison(c, Py_True)) {
        py::object op = item(cmp, RT_STR("op")), l = item(cmp, RT_STR("left")), r = item(cmp, RT_STR("right"));
        write(RT_STR("op"), op);
        write(RT_STR("left"), l);
        write(RT_STR("right"), r);
        read_back();
    }
    if (py::object cmp = compared_comparison(c, Py_False)) {
        py::dict negated_operand;
        negated_operand[RT_STR("type")] = RT_STR("constraint");
        negated_operand[RT_STR("op")] = item(cmp, RT_STR("op"));
        negated_operand[RT_STR("left")] = item(cmp, RT_STR("left"));
        negated_operand[RT_STR("right")] = item(cmp, RT_STR("right"));
        py::dict negation;
        negation[RT_STR("type")] = RT_STR("not");
        negation[RT_STR("value")] = negated_operand;
        negation[RT_STR("sem_type")] = RT_STR("boolean");
        py::dict truth;
        truth[RT_STR("type")] = RT_STR("boolean_literal");
        truth[RT_STR("value")] = py::bool_(true);
        truth[RT_STR("sem_type")] = RT_STR("boolean");
        write(RT_STR("left"), negation);
        write(RT_STR("right"), truth);
        read_back();
    }
}

}  // namespace sparseforge::handler
