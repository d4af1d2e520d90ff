// The generator's entry points into its one ExpressionEvaluator, and dense
// vectors and rows from coefficient dictionaries.
#include "../evaluator/common.hpp"
#include "bodies.hpp"

namespace sparseforge::linearforms {

using namespace pyops;

namespace {

// self._expr_evaluator, created on first use.
py::object evaluator_of(const Args &a, py::handle self) {
    PyObject *ev = nullptr;
    // A missing attribute gives 0 with a null `ev`, not an exception, so only a real lookup
    // failure throws here.
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_expr_evaluator").ptr(), &ev) < 0) throw py::error_already_set();
    if (ev) return py::reinterpret_steal<py::object>(ev);
    py::object created = a.global(RT_STR("ExpressionEvaluator"))(self);
    // Storing it is what makes later calls find this same evaluator instead of building another.
    rt::set_attr(self, RT_STR("_expr_evaluator"), created);
    return created;
}

}  // namespace

void release_evaluator(py::handle self) {
    // Held by the instance's own namespace (plain attribute access, nothing
    // of that name on the class), and by nothing else: two references, that
    // one and ours.  No Python code runs on the way.
    PyTypeObject *tp = Py_TYPE(self.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_setattro != PyObject_GenericSetAttr) return;
    // A class attribute of this name could answer the lookup below or intercept the deletion, so
    // the evaluator is then left alone.
    if (_PyType_Lookup(tp, RT_STR("_expr_evaluator").ptr())) return;
    PyObject *ev = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_expr_evaluator").ptr(), &ev) < 0) throw py::error_already_set();
    if (!ev) return;
    // `held` takes over the reference the lookup returned, so it is one of the two counted next.
    // It also keeps the evaluator alive until the attribute is gone; the evaluator is freed only
    // when `held` goes out of scope.
    py::object held = py::reinterpret_steal<py::object>(ev);
    // A count of 3, say, means some other holder still uses the evaluator, so it stays attached.
    if (Py_REFCNT(ev) != 2) return;
    if (PyObject_DelAttr(self.ptr(), RT_STR("_expr_evaluator").ptr()) < 0) throw py::error_already_set();
}

py::object gen_eval_expr(Args &a) {
    auto [self, expr, env] = a.take<3>();
    return method(evaluator_of(a, self), RT_STR("eval"))(expr, env);
}

py::object gen_eval_index_expr(Args &a) {
    auto [self, dim, env] = a.take<3>();
    return method(evaluator_of(a, self), RT_STR("_eval_index_expr"))(dim, env);
}

py::object gen_update_vector_from_coef_dict(Args &a) {
    auto [self, coefs, vector, op] = a.take<4>();
    py::object var_indices = rt::attr(self, RT_STR("var_indices"));
    // Any `op` other than "+" or "-" selects plain assignment. With 5 in the slot and a
    // coefficient of 2, "+" leaves 7, "-" leaves 3 and anything else leaves 2.
    const bool plus = is(op, RT_STR("+")), minus = !plus && is(op, RT_STR("-"));
    evaluator::for_each_item(coefs, [&](py::handle name, py::handle coef) {
        py::object idx = get(var_indices, name);
        // A name with no column is skipped silently.
        if (idx.is_none()) return;
        if (plus)
            set_item(vector, idx, evaluator::add(item(vector, idx), coef));
        else if (minus)
            set_item(vector, idx, evaluator::sub(item(vector, idx), coef));
        else
            set_item(vector, idx, coef);
    });
    return py::none();
}

py::object gen_make_constraint_row(Args &a) {
    auto [self, coefs] = a.take<2>();
    const Py_ssize_t n = size(rt::attr(self, RT_STR("var_names")));
    py::object zero = evaluator::float_of(0.0);
    py::list row(n);
    // PyList_SET_ITEM steals a reference, so each slot needs its own to the shared zero. Sharing
    // is harmless because floats are immutable and updates replace the slot.
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(row.ptr(), i, Py_NewRef(zero.ptr()));
    py::object var_indices = rt::attr(self, RT_STR("var_indices"));
    // The items are copied into a list first, so the loop does not iterate over the live
    // dictionary.
    py::object items = steal(PySequence_List(rt::attr(coefs, RT_STR("items"))().ptr()));
    for (py::handle kv : items) {
        py::object v, c;
        unpack2(kv, v, c);
        if (!contains(var_indices, v)) continue;
        py::object col = item(var_indices, v);
        // Adding rather than assigning matters when two names map to one column: 1.5 and 2.0 give
        // 3.5.
        set_item(row, col, evaluator::add(item(row, col), c));
    }
    return row;
}

}  // namespace sparseforge::linearforms
