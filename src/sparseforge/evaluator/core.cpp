// The evaluator's spine: construction, `eval` with its dispatch by node
// type and its checks of a handler's result, the implication rewrite and the
// fallback for literal nodes without a handler.
#include "bodies.hpp"
#include "common.hpp"

#include <utility>
#include <vector>

namespace sparseforge::evaluator {

// ------------------------------------------------------ field-access marks

namespace {

// (evaluator, marks up) for the evaluators with a field access under way;
// an evaluator cannot go away while one of its own calls runs.
std::vector<std::pair<PyObject *, long>> field_marks;

}  // namespace

FieldAccessMark::FieldAccessMark(py::handle self) : self_(self.ptr()) {
    for (auto &m : field_marks) {
        if (m.first == self_) {
            ++m.second;
            return;
        }
    }
    field_marks.emplace_back(self_, 1);
}

FieldAccessMark::~FieldAccessMark() {
    for (size_t i = 0; i < field_marks.size(); ++i) {
        if (field_marks[i].first != self_) continue;
        if (--field_marks[i].second == 0) field_marks.erase(field_marks.begin() + static_cast<long>(i));
        return;
    }
}

bool field_access_under_way(py::handle self) {
    for (const auto &m : field_marks)
        if (m.first == self.ptr()) return true;
    return false;
}

// ------------------------------------------------------------------ eval

namespace {

// "_eval_" + t, interned and kept per node type (up to a bound, so hostile
// type names cannot grow the table without end).
py::object handler_name(py::handle t) {
    static PyObject *names = nullptr;  // dict, made on first use
    if (!names) {
        names = PyDict_New();
        if (!names) throw py::error_already_set();
    }
    const bool cacheable = PyUnicode_CheckExact(t.ptr());
    if (cacheable) {
        if (py::object hit = dict_find(names, t)) return hit;
    }
    py::object name = steal(PyNumber_Add(RT_STR("_eval_").ptr(), t.ptr()));
    if (cacheable && PyUnicode_CheckExact(name.ptr()) && PyDict_GET_SIZE(names) < 512) {
        PyObject *interned = Py_NewRef(name.ptr());
        PyUnicode_InternInPlace(&interned);
        name = py::reinterpret_steal<py::object>(interned);
        set_item(names, t, name);
    }
    return name;
}

// getattr(self, "_eval_" + t, None), or a null object.
py::object handler_of(py::handle self, py::handle t) {
    py::object name = handler_name(t);
    PyObject *h = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), name.ptr(), &h) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(h);
}

void log_error(const logs::DebugLog &log, std::initializer_list<py::handle> parts) {
    rt::attr(log.logger(), RT_STR("error"))(cat(parts));
}

// A value as a message shows it: its repr, cut short.
py::str shown(py::handle v) {
    py::str r = repr_of(v);
    if (PyUnicode_GET_LENGTH(r.ptr()) <= 60) return r;
    return concat({steal(PyUnicode_Substring(r.ptr(), 0, 57)), RT_STR("...")});
}

// One index of an indexed name as the model writes it.
py::str index_text(py::handle dim) {
    if (!PyDict_Check(dim.ptr())) return py::str("..");
    py::object t = get(dim, RT_STR("type"));
    if (is_one_of(t, {"name_reference_index"})) {
        py::object n = get(dim, RT_STR("name"));
        if (PyUnicode_Check(n.ptr())) return text(n);
    }
    if (is_one_of(t, {"name"})) {
        py::object n = get(dim, RT_STR("value"));
        if (PyUnicode_Check(n.ptr())) return text(n);
    }
    if (is_one_of(t, {"number_literal_index", "number", "string_literal"})) return repr_of(get(dim, RT_STR("value")));
    return py::str("..");
}

// The node as the model writes it, for a message: 'c[i][2]', 'p', 'a.cap'.
py::str node_text(py::handle expr) {
    py::object t = get(expr, RT_STR("type"));
    if (is_one_of(t, {"name"})) return concat({RT_STR("'"), text(get(expr, RT_STR("value"))), RT_STR("'")});
    if (is_one_of(t, {"name_reference_index"})) return concat({RT_STR("'"), text(get(expr, RT_STR("name"))), RT_STR("'")});
    if (is_one_of(t, {"indexed_name"})) {
        py::list parts;
        parts.append(RT_STR("'"));
        parts.append(text(get(expr, RT_STR("name"))));
        py::object dims = get(expr, RT_STR("dimensions"), py::list());
        if (PyList_Check(dims.ptr())) {
            py::list owned = steal(PySequence_List(dims.ptr()));
            for (py::handle d : owned) parts.append(concat({RT_STR("["), index_text(d), RT_STR("]")}));
        }
        parts.append(RT_STR("'"));
        return join(RT_STR(""), parts);
    }
    if (is_one_of(t, {"field_access"})) {
        py::object base = get(expr, RT_STR("base"));
        py::object b = PyDict_Check(base.ptr()) ? py::object(node_text(base)) : py::object(py::str("'..'"));
        py::str bare = text(b);
        if (PyUnicode_GET_LENGTH(bare.ptr()) >= 2 && PyUnicode_READ_CHAR(bare.ptr(), 0) == '\'')
            bare = steal(PyUnicode_Substring(bare.ptr(), 1, PyUnicode_GET_LENGTH(bare.ptr()) - 1));
        return concat({RT_STR("'"), bare, RT_STR("."), text(get(expr, RT_STR("field"))), RT_STR("'")});
    }
    return concat({RT_STR("the '"), text(t), RT_STR("' node")});
}

// What to do when a node stands for many values where one is meant.
py::str one_value_advice(py::handle expr) {
    py::object t = get(expr, RT_STR("type"));
    if (is_one_of(t, {"indexed_name"})) {
        const Py_ssize_t n = PyObject_Size(get(expr, RT_STR("dimensions"), py::list()).ptr());
        if (n < 0) PyErr_Clear();
        return concat({RT_STR("'"), text(get(expr, RT_STR("name"))), RT_STR("' takes more indices than the "),
                       str_of(py::int_(n < 0 ? 0 : n)), RT_STR(" given here, or its data has another shape than "
                                                               "its declaration")});
    }
    if (is_one_of(t, {"name", "name_reference_index"}))
        return py::str("it is indexed: write it with its indices (an indexed_name node), or give it one value "
                       "in the data");
    return py::str("one value is needed here");
}

// The message for a value that is no number, text or tuple where one is
// needed: what the node is, what it stands for, and what to fix.
py::str value_message(py::handle expr, py::handle val) {
    py::str what = node_text(expr);
    if (val.is_none())
        return concat({what, RT_STR(" has no value (null in the data): give it a number, or a text")});
    if (PyDict_Check(val.ptr()) || PyList_Check(val.ptr()))
        return concat({what, RT_STR(" stands for many values here ("), shown(val), RT_STR("), not one: "),
                       one_value_advice(expr)});
    return concat({what, RT_STR(" has the value "), shown(val),
                   RT_STR(", which is neither a number nor a text nor a tuple")});
}

}  // namespace

py::object eval_result(const rt::Args &a, const logs::DebugLog &log, py::handle self, py::handle t, py::handle expr,
                       py::handle result) {
    log({RT_STR("[EVAL] Handler for type '"), t, RT_STR("' returned: "), result, RT_STR(" (type: "), type_of(result),
         RT_STR(")")});
    if (result.is_none()) {
        log_error(log, {RT_STR("[EVAL] Handler for type '"), t, RT_STR("' returned None. Expr: "), expr});
        semantic(a, cat({RT_STR("ExpressionEvaluator.eval: handler for type '"), t, RT_STR("' returned None (expr="),
                         expr, RT_STR(")")}));
    }
    if (PyTuple_Check(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 2) {
        py::object coef = obj(PyTuple_GET_ITEM(result.ptr(), 0));
        py::object val = obj(PyTuple_GET_ITEM(result.ptr(), 1));
        log({RT_STR("[EVAL] Handler for type '"), t, RT_STR("' returned tuple: coef="), coef, RT_STR(", val="), val,
             RT_STR(" (type(val): "), type_of(val), RT_STR(")")});
        PyObject *v = val.ptr();
        if (PyLong_Check(v)) return pair(coef, to_float(val));
        bool pass = PyFloat_Check(v) || PyUnicode_Check(v) || PyTuple_Check(v);
        if (!pass && PyDict_Check(v)) {
            if (!field_access_under_way(self)) {
                log_error(log, {RT_STR("[EVAL] Handler for type '"), t, RT_STR("' returned tuple with dict value: "),
                                result, RT_STR(", which is not allowed by type signature.")});
                semantic(a, value_message(expr, val));
            }
            pass = true;
        }
        if (pass) return PyTuple_CheckExact(result.ptr()) ? obj(result) : pair(coef, val);
        log_error(log, {RT_STR("[EVAL] Handler for type '"), t, RT_STR("' returned non-tuple result: "), result});
        semantic(a, value_message(expr, val));
    }
    log_error(log, {RT_STR("[EVAL] Handler for type '"), t, RT_STR("' returned non-tuple result: "), result});
    semantic(a, cat({RT_STR("The evaluation of "), node_text(expr), RT_STR(" gave "), shown(result),
                     RT_STR(", not a pair (coefficients, value)")}));
}

py::object ev_init(Args &a) {
    auto [self, parent] = a.take<2>();
    rt::set_attr(self, RT_STR("parent"), parent);
    return py::none();
}

namespace {

// A "constraint" node inside an expression (a filter, a leaf of and/or, a
// weight) is the comparison it writes: the boolean binop of its operator
// and sides.
py::object comparison_of(py::handle gen, py::handle expr) {
    py::object op = get(expr, RT_STR("op"));
    if (!PyUnicode_Check(op.ptr()) || !is_one_of(op, {"<=", ">=", "==", "!=", "<", ">"}) ||
        !contains(expr, RT_STR("left")) || !contains(expr, RT_STR("right")))
        raise_unsupported_type(gen, "comparison", py::str("a 'constraint' node without an operator and two sides"));
    py::dict node;
    node[RT_STR("type")] = RT_STR("binop");
    node[RT_STR("op")] = op;
    node[RT_STR("left")] = item(expr, RT_STR("left"));
    node[RT_STR("right")] = item(expr, RT_STR("right"));
    node[RT_STR("sem_type")] = RT_STR("boolean");
    return node;
}

}  // namespace

py::object ev_eval(Args &a) {
    auto [self, expr, env_arg] = a.take<3>();
    rt::RecursionGuard guard(" while evaluating an expression");
    logs::DebugLog log(a);
    if (!log.on()) {
        // The common linear shapes, read without a call per node.
        NativeForm form;
        if (native_eval(self, expr, env_arg, form)) return native_pair(form);
    }
    py::object t = get(expr, RT_STR("type"));
    log_entry(log, t, expr, env_arg);
    py::object env = env_arg.is_none() ? py::object(py::dict()) : obj(env_arg);
    if (!PyUnicode_Check(t.ptr()))
        raise_unsupported_type(parent_of(self), "expr", py::str("missing or non-string 'type'"));
    if (is(t, RT_STR("implies"))) {
        py::object node = method(self, RT_STR("_rewrite_implies"))(expr);
        return eval(self, node, env);
    }
    if (is(t, RT_STR("constraint"))) return eval(self, comparison_of(parent_of(self), expr), env);

    // `self._get_handler(t)`; while that method is the built one, its answer
    // is read here directly.
    py::object handler;
    if (PyUnicode_CheckExact(t.ptr()) && unreplaced(self, RT_STR("_get_handler"))) {
        handler = handler_of(self, t);
    } else {
        handler = method(self, RT_STR("_get_handler"))(t);
        if (handler.is_none()) handler = py::object();
    }
    if (!handler) return method(self, RT_STR("_handle_literal_fallback"))(t, expr, env);
    py::object result = handler(expr, env);
    return eval_result(a, log, self, t, expr, result);
}

py::object ev_get_handler(Args &a) {
    auto [self, t] = a.take<2>();
    py::object h = handler_of(self, t);
    return h ? h : py::object(py::none());
}

py::object ev_rewrite_implies(Args &a) {
    auto [self, expr] = a.take<2>();
    (void)self;
    py::object left = item(expr, RT_STR("left"));
    py::object right = item(expr, RT_STR("right"));
    py::dict negated;
    negated[RT_STR("type")] = RT_STR("not");
    negated[RT_STR("value")] = left;
    py::dict node;
    node[RT_STR("type")] = RT_STR("or");
    node[RT_STR("left")] = negated;
    node[RT_STR("right")] = right;
    return node;
}

py::object ev_handle_literal_fallback(Args &a) {
    auto [self, t, expr, env] = a.take<4>();
    if (is(t, RT_STR("number_literal_index")) || is(t, RT_STR("string_literal")))
        return constant(item(expr, RT_STR("value")));
    if (is(t, RT_STR("boolean_literal"))) return method(self, RT_STR("_eval_boolean_literal"))(expr, env);
    if (is(t, RT_STR("conditional"))) return method(self, RT_STR("_eval_conditional"))(expr, env);
    if (is(t, RT_STR("tuple_literal"))) return method(self, RT_STR("_eval_tuple_literal"))(expr, env);
    // t.field written as an index, read where a value is (a filter, say):
    // the field's value, as for "field_access".
    if (is(t, RT_STR("field_access_index"))) return method(self, RT_STR("_eval_field_access"))(expr, env);
    py::str message = cat({RT_STR("Expression type '"), get(expr, RT_STR("type")),
                           RT_STR("' is not supported by the SciPy code generator.")});
    PyErr_SetObject(PyExc_NotImplementedError, message.ptr());
    throw py::error_already_set();
}

}  // namespace sparseforge::evaluator
