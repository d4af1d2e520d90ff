// The build scope: the row writer, registry lookups, and the Python-facing
// scope object (type ConstraintBuildScope) that the handler seam and tests
// use.
#include "scope.hpp"
#include "../bodies.hpp"

#include <algorithm>
#include <cmath>

namespace sparseforge::constraintbuild {

using namespace pyops;

// ------------------------------------------------------------------ scope

namespace {

// NaN is kept: the solver must see it rather than lose the term.
bool kept(double v) { return !(std::fabs(v) <= 1e-12); }

// The usual row: one addition per column, columns increasing, so each
// entry is 0.0 + its value, in the order given.
bool plain_row(const std::vector<RowTerms::Term> &terms) {
    // The comparison is strict, so a repeated column is not plain either: columns 0, 3, 7 pass,
    // while 0, 3, 3 must be combined first. An empty row counts as plain.
    for (size_t i = 0; i < terms.size(); ++i)
        if (terms[i].replace || (i > 0 && terms[i - 1].column >= terms[i].column)) return false;
    return true;
}

}  // namespace

// For example add(4, 2), add(1, 3), add(4, -2) is not plain: it sorts to column 1 with 3 and
// column 4 with 2 - 2 = 0, and only (1, 3) comes out.
std::vector<std::pair<Py_ssize_t, double>> RowTerms::entries() const {
    std::vector<std::pair<Py_ssize_t, double>> out;
    if (plain_row(terms_)) {
        for (const auto &t : terms_)
            if (kept(0.0 + t.value)) out.emplace_back(t.column, 0.0 + t.value);
        return out;
    }
    // A dense row of zeros, written in order and read in column order.
    std::vector<Term> terms = terms_;
    // The sort has to be stable because add and set on one column do not commute: add 5 then set 1
    // gives 1, set 1 then add 5 gives 6.
    std::stable_sort(terms.begin(), terms.end(), [](const auto &x, const auto &y) { return x.column < y.column; });
    for (size_t i = 0; i < terms.size();) {
        const Py_ssize_t column = terms[i].column;
        double v = 0.0;
        // This inner loop advances i past the whole run of one column, which is why the outer loop
        // has no step of its own.
        for (; i < terms.size() && terms[i].column == column; ++i) v = terms[i].replace ? terms[i].value : v + terms[i].value;
        if (kept(v)) out.emplace_back(column, v);
    }
    return out;
}

// The two dicts start new and empty, but subtree_var_cache and comparison_truth_cache stay null
// until they are assigned from outside. The function is kept so that args() can build an Args at
// any later time.
BuildScope::BuildScope(const rt::Args &a, py::handle gen)
    : self(obj(gen)), function_(obj(a.function())) {}

// Everything that can fail comes before the first triplet is written: the checks, the combining,
// the reserving, then the append to b. A row that raises therefore leaves triplets, b and counter
// in step.
void BuildScope::commit(System which, const RowTerms &row, py::handle rhs, Py_ssize_t n) {
    if (closed_) {
        PyErr_SetString(PyExc_RuntimeError, "the constraint build has ended: no row can be added");
        throw py::error_already_set();
    }
    // Every term is checked, even one whose value would be dropped as too small. With n = 5,
    // columns 5 and -1 are both refused, so the -1 that column_of gives for an unknown name cannot
    // slip into a row.
    for (const auto &t : row.terms()) {
        if (t.column < 0 || t.column >= n) {
            PyErr_Format(PyExc_IndexError, "column %zd out of range (%zd columns)", t.column, n);
            throw py::error_already_set();
        }
    }
    // A plain row is stored as given; any other is combined first.
    const bool plain = plain_row(row.terms());
    std::vector<std::pair<Py_ssize_t, double>> entries;
    if (!plain) entries = row.entries();
    RowSystem &sys = system(which);
    Triplets &t = sys.triplets;
    // Room first (growing geometrically; a row has at most one entry per
    // term), so the appends below cannot fail halfway through a row.
    const size_t most = row.size();
    // Doubling keeps the cost of many small rows linear; reserving the exact size could reallocate
    // on every row. With 10 entries, capacity 10 and a row of 3 terms, it reserves max(20, 13) =
    // 20.
    auto room = [&](auto &v) {
        if (v.size() + most > v.capacity()) v.reserve(std::max(2 * v.capacity(), v.size() + most));
    };
    room(t.rows);
    room(t.cols);
    room(t.data);
    // This is the last step that can raise. It stands after the reserving and before the triplets,
    // so a failure here leaves no entry without its right-hand side.
    list_append(sys.b, sys.rhs_floats.share(rhs));
    auto store = [&](Py_ssize_t column, double v) {
        t.rows.push_back(sys.next_row);
        t.cols.push_back(column);
        t.data.push_back(v);
    };
    if (plain) {
        for (const auto &term : row.terms())
            if (kept(0.0 + term.value)) store(term.column, 0.0 + term.value);
    } else {
        for (const auto &[column, v] : entries) store(column, v);
    }
    // The counter advances even when every coefficient was dropped: such a row still has its
    // right-hand side, and the length of b must stay equal to next_row.
    ++sys.next_row;
}

// Read from the generator at each call, since new_aux and the truth columns can lengthen the list
// between two rows.
Py_ssize_t BuildScope::columns() const { return size(rt::attr(self, RT_STR("var_names"))); }

Py_ssize_t BuildScope::column_of(py::handle name) const {
    py::object indices = rt::attr(self, RT_STR("var_indices"));
    guard_key(name);
    // An exact dict is searched directly. Any other mapping goes through its own membership test
    // and lookup, so overridden methods of a subclass are honoured.
    py::object at = PyDict_CheckExact(indices.ptr()) ? dict_find(indices, name) : py::object();
    if (!PyDict_CheckExact(indices.ptr()) && contains(indices, name)) at = item(indices, name);
    if (!at) return -1;
    // Passing OverflowError makes an integer too large for Py_ssize_t raise; with a null there it
    // would be clipped silently. As -1 is also the error return, the error state has to be asked
    // as well.
    Py_ssize_t column = PyNumber_AsSsize_t(at.ptr(), PyExc_OverflowError);
    if (column == -1 && PyErr_Occurred()) throw py::error_already_set();
    return column;
}

// A Python reference added to BuildScope that can take part in a cycle belongs both here and in
// clear(). owner_ is left out because it is not counted. Py_VISIT skips nulls and returns early
// when the visitor asks to stop.
int BuildScope::traverse(visitproc visit, void *arg) {
    for (PyObject *o : {self.ptr(), eq.b.ptr(), ub.b.ptr(), neg_cache.ptr(), expr_memo.ptr(),
                        subtree_var_cache.ptr(), comparison_truth_cache.ptr(), function_.ptr()})
        Py_VISIT(o);
    return 0;
}

void BuildScope::clear() {
    // Every member let go (null); a cleared scope refuses all use (unwrap).
    self = py::object();
    // A default-constructed py::list or py::dict would allocate a new container, so the null is
    // made by stealing an empty handle.
    eq.b = py::reinterpret_steal<py::list>(py::handle());
    ub.b = py::reinterpret_steal<py::list>(py::handle());
    neg_cache = py::reinterpret_steal<py::dict>(py::handle());
    expr_memo = py::reinterpret_steal<py::dict>(py::handle());
    subtree_var_cache = py::object();
    comparison_truth_cache = py::object();
    function_ = py::object();
}

// ------------------------------------------------------ the Python object

namespace {

// The scope is held by pointer because the collector's allocator hands out raw memory and runs no
// C++ constructor.
struct ScopeObject {
    PyObject_HEAD
    BuildScope *scope;
};

// Created by the first make_scope and then kept. While it is null no scope object can exist, so
// unwrap rejects whatever it is given.
PyObject *scope_type = nullptr;

// The type check must come before the cast, which would otherwise read foreign memory as a scope
// pointer. The reference returned lives only as long as the Python object.
BuildScope &unwrap(PyObject *o) {
    if (!scope_type || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(scope_type))) {
        PyErr_Format(PyExc_TypeError, "expected a ConstraintBuildScope, got %.200s", Py_TYPE(o)->tp_name);
        throw py::error_already_set();
    }
    BuildScope *s = reinterpret_cast<ScopeObject *>(o)->scope;
    // A null self is the mark that clear() leaves behind.
    if (!s || !s->self) {
        PyErr_SetString(PyExc_RuntimeError, "the constraint build scope has been cleared");
        throw py::error_already_set();
    }
    return *s;
}

// Runs a method body: C++ exceptions become the current Python error.
template <typename F>
PyObject *run(F &&f) {
    PyObject *result = nullptr;
    // The reference is released inside the guarded call, so a body that throws leaves nothing to
    // hand over and the caller gets null with the error set.
    if (!rt::guarded([&] { result = f().release().ptr(); })) return nullptr;
    return result;
}

// Terms given from Python: a dict {column: coefficient} or pairs.
RowTerms terms_from(py::handle given) {
    RowTerms terms;
    // Both branches make a new list, so Python code run by the number conversions below cannot
    // change the container being iterated.
    py::object pairs = PyDict_Check(given.ptr()) ? steal(PyDict_Items(given.ptr())) : steal(PySequence_List(given.ptr()));
    for (py::handle pair : pairs) {
        py::object column, coef;
        unpack2(pair, column, coef);
        // PyNumber_Index refuses a float such as 2.0 instead of truncating it. A genuine -1 passes
        // here, with no error set, and is refused later by commit.
        const Py_ssize_t c = PyNumber_AsSsize_t(steal(PyNumber_Index(column.ptr())).ptr(), PyExc_IndexError);
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        const double v = PyFloat_AsDouble(coef.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // Pairs that repeat a column add up: (2, 1.5) and (2, 0.5) give one entry of 2.0.
        terms.add(c, v);
    }
    return terms;
}

PyObject *add_row(PyObject *self, PyObject *args, System which) {
    PyObject *given, *rhs;
    if (!PyArg_UnpackTuple(args, which == System::Eq ? "add_eq_row" : "add_ub_row", 2, 2, &given, &rhs)) return nullptr;
    return run([&] {
        BuildScope &s = unwrap(self);
        // The terms are converted before commit reads the column count, so a column added by
        // Python code during the conversion is already counted.
        s.commit(which, terms_from(given), rhs);
        return py::none();
    });
}

PyObject *scope_add_eq_row(PyObject *self, PyObject *args) { return add_row(self, args, System::Eq); }
PyObject *scope_add_ub_row(PyObject *self, PyObject *args) { return add_row(self, args, System::Ub); }

PyObject *scope_new_aux(PyObject *self, PyObject *) {
    return run([&] { return new_aux(unwrap(self)); });
}

// The closure is a template argument, so each instantiation is a plain C function that fits the
// method table.
template <py::object (*F)(BuildScope &, py::handle, py::handle)>
PyObject *node_env(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"node", "env", nullptr};
    PyObject *node, *env;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char **>(names), &node, &env)) return nullptr;
    return run([&] { return F(unwrap(self), node, env); });
}

// node_env needs a closure returning one Python object, while atomic_bool returns a C++ pair; this
// turns the pair into a tuple.
py::object atomic_bool_pair(BuildScope &s, py::handle node, py::handle env) {
    auto [name, polarity] = atomic_bool(s, node, env);
    return py::make_tuple(name, polarity);
}

PyObject *scope_handle_constraint(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"constr", "env", "constr_name_prefix", nullptr};
    PyObject *constr, *env, *prefix = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char **>(names), &constr, &env, &prefix))
        return nullptr;
    return run([&] {
        handle_constraint(unwrap(self), constr, env, prefix);
        return py::none();
    });
}

// The type keeps pointing into this table, so it must have static storage. The three-argument
// functions are cast by way of void (*)() to avoid a function-type mismatch warning.
PyMethodDef scope_methods[] = {
    {"add_eq_row", scope_add_eq_row, METH_VARARGS,
     "add_eq_row(terms, rhs): one equality row; terms {column: coefficient} or (column, coefficient) pairs."},
    {"add_ub_row", scope_add_ub_row, METH_VARARGS, "add_ub_row(terms, rhs): one '<=' row, as add_eq_row."},
    {"new_aux", scope_new_aux, METH_NOARGS, "new_aux(): a new binary column; its name."},
    {"atomic_bool", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(node_env<atomic_bool_pair>)),
     METH_VARARGS | METH_KEYWORDS, "atomic_bool(node, env) -> (column, polarity)"},
    {"comparison_key", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(node_env<comparison_key>)),
     METH_VARARGS | METH_KEYWORDS, "comparison_key(node, env) -> tuple"},
    {"comparison_truth_var",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(node_env<comparison_truth_var>)),
     METH_VARARGS | METH_KEYWORDS, "comparison_truth_var(node, env) -> column name"},
    {"bool_expr_var", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(node_env<bool_expr_var>)),
     METH_VARARGS | METH_KEYWORDS, "bool_expr_var(node, env) -> column name"},
    {"handle_constraint", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scope_handle_constraint)),
     METH_VARARGS | METH_KEYWORDS, "handle_constraint(constr, env, constr_name_prefix=None)"},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only members.  The triplet lists are copies taken at the moment.
template <typename F>
PyObject *getter(PyObject *self, F &&f) {
    // Going through unwrap makes reading an attribute of a cleared scope raise, just as a method
    // call does.
    return run([&] { return f(unwrap(self)); });
}

// PyList_SET_ITEM takes over the reference and frees no earlier item, which suits a new list whose
// slots are still null.
py::object ints(const std::vector<long long> &v) {
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), steal(PyLong_FromLongLong(v[i])).release().ptr());
    return out;
}

py::object floats(const std::vector<double> &v) {
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), steal(PyFloat_FromDouble(v[i])).release().ptr());
    return out;
}

// The lambdas capture nothing, so they convert to C getter pointers; EXPR must refer to the scope
// as s. The null setter makes assignment raise.
#define SCOPE_GETTER(NAME, EXPR) \
    {NAME, [](PyObject *o, void *) { return getter(o, [](BuildScope &s) -> py::object { return EXPR; }); }, nullptr, nullptr, nullptr}

// Unlike the triplet copies, b_eq, b_ub and the caches are the live objects: a change made through
// them changes the build.
PyGetSetDef scope_getset[] = {
    SCOPE_GETTER("generator", s.self),
    SCOPE_GETTER("eq_row_idx", py::int_(s.eq.next_row)),
    SCOPE_GETTER("ub_row_idx", py::int_(s.ub.next_row)),
    SCOPE_GETTER("b_eq", s.eq.b),
    SCOPE_GETTER("b_ub", s.ub.b),
    SCOPE_GETTER("A_eq_rows", ints(s.eq.triplets.rows)),
    SCOPE_GETTER("A_eq_cols", ints(s.eq.triplets.cols)),
    SCOPE_GETTER("A_eq_data", floats(s.eq.triplets.data)),
    SCOPE_GETTER("A_ub_rows", ints(s.ub.triplets.rows)),
    SCOPE_GETTER("A_ub_cols", ints(s.ub.triplets.cols)),
    SCOPE_GETTER("A_ub_data", floats(s.ub.triplets.data)),
    SCOPE_GETTER("neg_cache", s.neg_cache),
    SCOPE_GETTER("expr_memo", s.expr_memo),
    SCOPE_GETTER("subtree_var_cache", s.subtree_var_cache),
    SCOPE_GETTER("comparison_truth_cache", s.comparison_truth_cache),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef SCOPE_GETTER

// Instances of a heap type own a reference to their type, so the type is visited too.
int scope_traverse(PyObject *o, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(o));
    BuildScope *s = reinterpret_cast<ScopeObject *>(o)->scope;
    return s ? s->traverse(visit, arg) : 0;
}

// Only the references are dropped; the BuildScope stays allocated until scope_dealloc deletes it.
int scope_clear(PyObject *o) {
    BuildScope *s = reinterpret_cast<ScopeObject *>(o)->scope;
    if (s) s->clear();
    return 0;
}

// Untracking comes first because deleting the scope can run Python code and so a collection, which
// must not visit a half-destroyed object. The type is read before the memory is freed and released
// last.
void scope_dealloc(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    delete reinterpret_cast<ScopeObject *>(o)->scope;
    reinterpret_cast<ScopeObject *>(o)->scope = nullptr;
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyTypeObject *get_scope_type() {
    if (scope_type) return reinterpret_cast<PyTypeObject *>(scope_type);
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>("The state of one constraint build: row buffers, counters and caches.")},
        {Py_tp_methods, scope_methods},
        {Py_tp_getset, scope_getset},
        {Py_tp_traverse, reinterpret_cast<void *>(scope_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(scope_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(scope_dealloc)},
        {0, nullptr},
    };
    // Instantiation from Python is disallowed, so scope objects come from make_scope alone and
    // always get their BuildScope there.
    static PyType_Spec spec = {
        "tanvex.sparseforge.ConstraintBuildScope",
        sizeof(ScopeObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    scope_type = PyType_FromSpec(&spec);
    if (!scope_type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(scope_type);
}

}  // namespace

py::object make_scope(const rt::Args &a, py::handle self) {
    PyTypeObject *tp = get_scope_type();
    auto *o = PyObject_GC_New(ScopeObject, tp);
    if (!o) throw py::error_already_set();
    // The allocator does not zero this field. If the constructor below throws, releasing owned
    // runs scope_dealloc, which needs a null to delete harmlessly.
    o->scope = nullptr;
    py::object owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(o));
    o->scope = new BuildScope(a, self);
    // Borrowed on purpose: a counted reference would make the object keep itself alive.
    o->scope->owner_ = owned.ptr();
    // Tracking waits until the fields are filled, since the collector may traverse the object from
    // here on.
    PyObject_GC_Track(owned.ptr());
    return owned;
}

// The caller must hold scope_object for as long as it uses the reference.
BuildScope &scope_of(py::handle scope_object) { return unwrap(scope_object.ptr()); }

}  // namespace sparseforge::constraintbuild

namespace sparseforge {

// Reaches the same handler as the scope's handle_constraint method, but takes the scope as its
// first argument; scope_of rejects a wrong or cleared one before the handler runs.
py::object mod_handle_constraint(Args &a) {
    auto [scope, constr, env, prefix] = a.take<4>();
    constraintbuild::handle_constraint(constraintbuild::scope_of(scope), constr, env, prefix);
    return py::none();
}

}  // namespace sparseforge
