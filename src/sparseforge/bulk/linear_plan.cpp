// Compiled linear expressions (see linear_plan.hpp).  The reading of a plan
// mirrors evaluator/native_forms.cpp (Reader) and handler/linear_sides.cpp
// (Accumulator) operation for operation; the one difference is that a
// column is known by its position and by a key standing for its name, where
// the native readings compare the names themselves.
#include "linear_plan.hpp"
#include "../bodies.hpp"
#include "../resolution/common.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace sparseforge::bulk {

using namespace pyops;
namespace ev = evaluator;

namespace {

// Deeper expressions are left to the general road (which has its own
// recursion guard).
constexpr int kMaxDepth = 48;

// A node the handler's logical cases read as a truth value: a `sem_type`
// that is "boolean" (or that could compare as anything).
bool boolean_typed(py::handle node) {
    // An absent `sem_type` gives false, so an untyped node stays eligible. A value that is not an
    // exact str, None included, counts as boolean and keeps the node out of the plans.
    py::object s = dict_find(node, RT_STR("sem_type"));
    return s && (!PyUnicode_CheckExact(s.ptr()) || is_text(s, "boolean"));
}

// A number as `eval` returns it: an int (a bool too) as a float, a float as
// it is.
bool number(PyObject *v, double &out) { return plain_number(v, out); }

// An index value as the native reading takes it for a declaration's
// columns: an int, or a float with an integral value.
bool int_index(PyObject *v, long long &out) {
    if (PyLong_CheckExact(v)) {
        // -1 is both a legal index and the error return, so the pending exception tells them
        // apart. It is cleared here because a refusal is an ordinary answer, and a leftover
        // exception would surface in a later Python call. A bool passes neither exact type check
        // and is refused.
        int overflow = 0;
        out = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (out == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    if (!PyFloat_CheckExact(v)) return false;
    const double d = PyFloat_AS_DOUBLE(v);
    // The limit lies below 2^63 (about 9.22e18), which keeps the cast on the next line defined. So
    // 3.0 becomes 3, while 2.5, an infinity, a NaN and 1e19 are refused.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) >= 9.0e18) return false;
    out = static_cast<long long>(d);
    return true;
}

// `d[key] = d.get(key, 0.0) + x` (Accumulator) and `d[key] = d.get(key,
// 0.0) +/- x` (Reader), by column.  Two keys at one column stand for two
// names that the native reading keeps apart: no answer then.
bool add_entry(PlanForm &f, const PlanTerm &t, double x) {
    for (int i = 0; i < f.n; ++i) {
        PlanTerm &c = f.terms[i];
        if (c.column != t.column) continue;
        if (c.key != t.key) return false;
        c.coef = c.coef + x;
        return true;
    }
    if (f.n == PlanForm::kMaxTerms) return false;
    // The addition to 0.0 is not idle: it turns a coefficient of -0.0 into 0.0, as the dict form
    // with its 0.0 default does.
    f.terms[f.n++] = {t.column, t.key, 0.0 + x};
    return true;
}

// Adds or subtracts one whole term, where add_entry takes the amount separately. A term that
// cancels is kept with coefficient 0.0: subtracting a column from itself leaves `n` at 1, so the
// form still counts as having variables when eval meets a product or a divisor. A new column
// subtracted with coefficient 3 enters as -3.
bool add_to(PlanForm &f, const PlanTerm &t, bool subtract) {
    for (int i = 0; i < f.n; ++i) {
        PlanTerm &c = f.terms[i];
        if (c.column != t.column) continue;
        if (c.key != t.key) return false;
        c.coef = subtract ? c.coef - t.coef : c.coef + t.coef;
        return true;
    }
    if (f.n == PlanForm::kMaxTerms) return false;
    f.terms[f.n++] = {t.column, t.key, subtract ? 0.0 - t.coef : 0.0 + t.coef};
    return true;
}

// The upper half of a key says which kind of column it is, the lower half is the position of its
// name or declaration in `scalar_names_`, `decls_` or `tuple_decls_`. The third tuple variable met
// gets (3 << 32) | 2. Scalar number 0 and declaration number 0 thus never share a key, and
// add_entry can notice two names at one column.
constexpr uint64_t kScalarKey = 1ull << 32, kDeclKey = 2ull << 32, kTupleKey = 3ull << 32;

// One set of counters shared by every LinearPlans object in the process, not one per forall;
// mod_plan_counts reads it and sets it back to zero.
PlanCounts counts;

}  // namespace

PlanCounts &plan_counts() { return counts; }

// Keeps a bare pointer to the tuple's items and takes no reference, so the tuple must outlive the
// Combination. The argument has to be a real tuple, since these macros do not check it.
Combination::Combination(py::handle values)
    : values_(&PyTuple_GET_ITEM(values.ptr(), 0)),
      size_(static_cast<int>(std::min<Py_ssize_t>(PyTuple_GET_SIZE(values.ptr()), INT_MAX))) {}

// Converts a loop value at its first use and remembers the outcome: state 0 is not tried yet, 1 is
// a number, 2 is a refusal, so a value read by several terms of a row is converted once. Loops
// from `kKept` on have no slot and are converted at each call. `loop` must not be negative; the
// plans call this just for names that loop_of found.
bool Combination::number(int loop, double &out) {
    if (loop >= size_) return false;
    if (loop >= kKept) return bulk::number(values_[loop], out);
    if (!number_state_[loop]) number_state_[loop] = bulk::number(values_[loop], numbers_[loop]) ? 1 : 2;
    out = numbers_[loop];
    return number_state_[loop] == 1;
}

// Has its own state beside that of number(), because the two can disagree on one value: 2.5 is a
// number but no index.
bool Combination::index(int loop, long long &out) {
    if (loop >= size_) return false;
    if (loop >= kKept) return int_index(values_[loop], out);
    if (!index_state_[loop]) index_state_[loop] = int_index(values_[loop], indices_[loop]) ? 1 : 2;
    out = indices_[loop];
    return index_state_[loop] == 1;
}

// Not remembered between calls, and not interchangeable with index(), which also takes floats with
// an integral value.
bool Combination::exact_int(int loop, long long &out) const {
    return loop < size_ && pyops::exact_int(values_[loop], out);
}

// Every early return leaves `ready_` unset, and then reading() and side() answer -1 and the
// handler keeps the work. The method checks come first because a plan goes round these methods: if
// the model's class or object replaces one of them, a row written from a plan would miss the
// replacement's effect.
LinearPlans::LinearPlans(py::handle self, py::handle env, std::vector<py::object> loop_names,
                         ev::MethodMemo &methods)
    : self_(self), env_(obj(env)), loops_(std::move(loop_names)), methods_(methods) {
    if (!PyDict_CheckExact(env.ptr())) return;
    for (const auto &l : loops_)
        if (!PyUnicode_CheckExact(l.ptr())) return;
    // (Interned names: the memo knows a name by its object.)
    for (py::handle m : {RT_STR("_accumulate_sum_to_dict"), RT_STR("_eval_expr"), RT_STR("_lookup_var_or_param"),
                         RT_STR("_resolve_param_value"), RT_STR("_resolve_variable"),
                         RT_STR("_iterate_iterators_dynamic"), RT_STR("_find_decl")})
        if (!methods.unreplaced_on(self, m)) return;
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_expr_evaluator").ptr(), &raw) < 0) throw py::error_already_set();
    if (!raw) return;
    evaluator_ = py::reinterpret_steal<py::object>(raw);
    // The evaluator must point back to this very object. Otherwise its names would be looked up in
    // another parent's declarations and columns than the ones read here.
    if (ev::parent_of(evaluator_).ptr() != self.ptr()) return;
    for (py::handle m : {RT_STR("eval"), RT_STR("_get_handler"), RT_STR("_eval_number"), RT_STR("_eval_indexed_name"),
                         RT_STR("_eval_name"), RT_STR("_eval_binop"), RT_STR("_handle_binop_add"),
                         RT_STR("_handle_binop_sub"), RT_STR("_handle_binop_mul"), RT_STR("_handle_binop_div"),
                         RT_STR("_eval_parenthesized_expression"), RT_STR("_eval_uminus"),
                         RT_STR("_eval_index_expr")})
        if (!methods.unreplaced_on(evaluator_, m)) return;
    py::object ast = rt::attr(self, RT_STR("ast"));
    if (!PyDict_CheckExact(ast.ptr())) return;
    py::object decls = dict_find(ast, RT_STR("declarations"));
    if (decls) {
        if (!PyList_CheckExact(decls.ptr())) return;
        // The loop walks a tuple copy, which holds its own references to the declarations whatever
        // happens to the list meanwhile.
        py::object snapshot = steal(PySequence_Tuple(decls.ptr()));
        for (py::handle d : snapshot) {
            if (!PyDict_CheckExact(d.ptr())) return;
            py::object t = node_type(d), name = dict_find(d, RT_STR("name")), vt = dict_find(d, RT_STR("var_type"));
            if (!(is_text(t, "dvar") || is_text(t, "dvar_indexed"))) continue;
            // A decision variable whose type or name cannot be read as a str gives up the plans
            // altogether: it might be a boolean one, and declared_boolean() could then not
            // recognise it.
            if (!vt || !PyUnicode_CheckExact(vt.ptr()) || !name || !PyUnicode_CheckExact(name.ptr())) return;
            if (is_text(vt, "boolean")) boolean_names_.push_back(name);
        }
    }
    // The stamp is taken before the column index is built from the registry, so a registry change
    // after this point shows up as a stale stamp and is not missed. Every later read compares
    // against this stamp.
    registry_ = rt::attr(self, RT_STR("var_indices"));
    if (!PyDict_CheckExact(registry_.ptr()) || !watchers::change_watch(registry_, stamp_)) return;
    columns_ = ColumnIndex::of(self, registry_);
    ready_ = current_ = true;
}

bool LinearPlans::declared_boolean(py::handle name) const {
    for (const auto &b : boolean_names_)
        if (PyUnicode_Compare(b.ptr(), name.ptr()) == 0) return true;
    return false;
}

// Searches from the last loop backwards, so an inner loop hides an outer one of the same name:
// among i, j, i the name i gives 2. Returns -1 when the name belongs to no loop.
int loop_named(const std::vector<py::object> &loops, py::handle name) {
    for (size_t i = loops.size(); i-- > 0;)
        if (PyUnicode_Compare(loops[i].ptr(), name.ptr()) == 0) return static_cast<int>(i);
    return -1;
}

// Prepares the indices of one element. A written number, or a name found in the enclosing
// environment, is fixed now; a loop's name is kept as the loop's position and looked up per
// combination by values(). Loops are tried before the environment because they hide its names.
// After a false return the object may be half filled and must not be used; an element without
// indices is refused too.
bool ElementIndices::read(py::handle node, const std::vector<py::object> &loops, py::handle env) {
    name_ = dict_find(node, RT_STR("name"));
    py::object dims = dict_find(node, RT_STR("dimensions"));
    if (!name_ || !PyUnicode_CheckExact(name_.ptr()) || !dims || !PyList_CheckExact(dims.ptr())) return false;
    dims_.clear();
    for (py::handle dim : steal(PySequence_Tuple(dims.ptr()))) {
        py::object t = node_type(dim);
        Index index{-1, 0};
        if (is_text(t, "number_literal_index")) {
            if (!exact_int(dict_find(dim, RT_STR("value")), index.value)) return false;
        } else if (is_text(t, "name_reference_index")) {
            py::object n = dict_find(dim, RT_STR("name"));
            if (!n || !PyUnicode_CheckExact(n.ptr())) return false;
            index.loop = loop_named(loops, n);
            if (index.loop < 0 && !exact_int(dict_find(env, n), index.value)) return false;
        } else {
            return false;
        }
        dims_.push_back(index);
    }
    return !dims_.empty();
}

// `out` needs room for one number per dimension. On false, the places before the failing dimension
// have already been written.
bool ElementIndices::values(const Combination &c, long long *out) const {
    for (size_t d = 0; d < dims_.size(); ++d) {
        if (dims_[d].loop < 0)
            out[d] = dims_[d].value;
        else if (!c.exact_int(dims_[d].loop, out[d]))
            return false;
    }
    return true;
}

// Compares the evaluator and the registry by identity and then the registry's stamp. The result
// goes one way: once `current_` is false it stays so, and read() and read_side() refuse from then
// on. A missing evaluator attribute gives a null pointer, which differs from the one held and ends
// the plans as well.
void LinearPlans::recheck() {
    if (!current_) return;
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self_.ptr(), RT_STR("_expr_evaluator").ptr(), &raw) < 0) throw py::error_already_set();
    py::object evaluator = py::reinterpret_steal<py::object>(raw);
    current_ = evaluator.ptr() == evaluator_.ptr() &&
               rt::attr(self_, RT_STR("var_indices")).ptr() == registry_.ptr() && watchers::change_current(stamp_);
}

// ------------------------------------------------------------------ leaves

bool LinearPlans::leaf_scalar(py::handle name, Leaf &leaf) {
    py::object at = dict_find(registry_, name);
    if (!at || !PyLong_CheckExact(at.ptr())) return false;
    leaf.column = PyLong_AsLongLong(at.ptr());
    // The conversion gives -1 with a pending OverflowError for an int that is too large. A
    // negative column and that failure are both refused here, and the error is cleared so that it
    // does not leak into the next Python call.
    if (leaf.column < 0) {
        PyErr_Clear();
        return false;
    }
    // The same name always gets the same position, hence the same key. That lets the two leaves of
    // x + x merge into one term with coefficient 2.
    size_t i = 0;
    while (i < scalar_names_.size() && PyUnicode_Compare(scalar_names_[i].ptr(), name.ptr()) != 0) ++i;
    if (i == scalar_names_.size()) scalar_names_.push_back(obj(name));
    leaf.key = kScalarKey | i;
    return true;
}

// Has to run before members are compiled if variables and fields over tuples are to be planned. It
// just notes which loops run over a named set; the sets themselves are looked up on demand by
// tuple_loop().
void LinearPlans::tuple_loops(const rt::Args &a, py::handle iterators) {
    if (!ready_ || !PyList_CheckExact(iterators.ptr())) return;
    py::object its = steal(PySequence_Tuple(iterators.ptr()));
    // Iterators and loop names are matched by position, so differing counts would give a loop the
    // wrong set.
    if (PyTuple_GET_SIZE(its.ptr()) != static_cast<Py_ssize_t>(loops_.size())) return;
    loop_sets_.assign(loops_.size(), py::object());
    tuple_loops_ = std::vector<TupleLoop>(loops_.size());
    for (size_t i = 0; i < loops_.size(); ++i) {
        py::handle it = PyTuple_GET_ITEM(its.ptr(), static_cast<Py_ssize_t>(i));
        py::object rng = PyDict_CheckExact(it.ptr()) ? dict_find(it, RT_STR("range")) : py::object();
        py::object t = rng ? node_type(rng) : py::object();
        if (!is_text(t, "named_set") && !is_text(t, "named_range") && !is_text(t, "named_set_dimension")) continue;
        py::object name = dict_find(rng, RT_STR("name"));
        if (name && PyUnicode_CheckExact(name.ptr())) loop_sets_[i] = name;
    }
    // Set last, as the sign that the notes are complete: while it is null, tuple_loop() refuses
    // every loop. The pointer is borrowed, so `a` must live as long as expressions are still being
    // compiled.
    args_ = &a;
}

// Looks up a loop's set of tuples at the first request and keeps the answer. Null means the loop
// cannot be used for tuple plans, which covers a loop of -1, that is, a name that is no loop.
// `made` is set before the attempt, so a set that failed once is not tried again.
LinearPlans::TupleLoop *LinearPlans::tuple_loop(int loop) {
    if (!args_ || loop < 0 || static_cast<size_t>(loop) >= loop_sets_.size() || !loop_sets_[static_cast<size_t>(loop)])
        return nullptr;
    TupleLoop &t = tuple_loops_[static_cast<size_t>(loop)];
    if (!t.made) {
        t.made = true;
        try {
            if (!ev::tuple_set_entry(*args_, self_, loop_sets_[static_cast<size_t>(loop)], t.set)) t.set.entry.reset();
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            t.set.entry.reset();  // the walk meets the error itself
        }
        if (t.set.entry) {
            // (The elements are exact tuples of exact ints, floats and
            // strs: hashing and comparing them runs no code of the model's.)
            const Py_ssize_t n = t.set.element_count();
            py::dict at;
            for (Py_ssize_t i = 0; i < n; ++i) {
                // The dict compares by value, so (1, "a") and (1.0, "a") collide here although
                // their texts differ. Such a set is given up entirely, since one key could then
                // stand for two positions.
                if (dict_find(at, t.set.element(i))) {
                    // Two equal elements: which column each names is for
                    // the handler to say.
                    t.set.entry.reset();
                    break;
                }
                set_item(at, t.set.element(i), py::int_(i));
            }
            if (t.set.entry) t.at = std::move(at);
        }
    }
    return t.set.entry ? &t : nullptr;
}

// Needs a loop for which tuple_loop() has already given a set. For the set (1, "a"), (2, "b") the
// value (2, "b") gives 1; (2.0, "b") finds the same entry but is refused for its different text.
// `at` may have been written even when the answer is false.
bool LinearPlans::position_of(int loop, Combination &values, long long &at) const {
    // The loop value's position: an element of the same text (1 and 1.0
    // are equal but name different columns).
    const TupleLoop &t = tuple_loops_[static_cast<size_t>(loop)];
    PyObject *v = values.raw(loop);
    if (!v || !PyTuple_CheckExact(v)) return false;
    // Checked before the lookup, because hashing or comparing an item of some other type could run
    // Python code of the model's in the middle of a row.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(v); ++k) {
        PyObject *x = PyTuple_GET_ITEM(v, k);
        if (!PyLong_CheckExact(x) && !PyFloat_CheckExact(x) && !PyUnicode_CheckExact(x)) return false;
    }
    PyObject *hit = PyDict_GetItemWithError(t.at.ptr(), v);  // (borrowed)
    if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    at = PyLong_AsLongLong(hit);
    return ev::same_element_text(v, t.set.element(static_cast<Py_ssize_t>(at)));
}

// Asks whether a node is such an element without compiling it: no plan node or leaf is stored.
// `loop` and `names` are set on success only, `names` being the column names in the order of the
// set's elements.
bool LinearPlans::tuple_variable(py::handle node, int &loop, py::object &names) {
    if (!ready_ || !is_text(node_type(node), "indexed_name")) return false;
    Leaf leaf;
    if (!leaf_tuple(node, leaf, &names)) return false;
    loop = leaf.tuple_loop;
    return true;
}

// Takes an element with exactly one index, which must be the name of a loop over a set of tuples.
// The result depends on the variable's columns being named after the set's elements in the same
// order; then the position of the loop's tuple in the set is also its offset from the first
// column.
bool LinearPlans::leaf_tuple(py::handle node, Leaf &leaf, py::object *names) {
    py::object name = dict_find(node, RT_STR("name")), dims = dict_find(node, RT_STR("dimensions"));
    if (!name || !PyUnicode_CheckExact(name.ptr()) || !dims || !PyList_CheckExact(dims.ptr()) ||
        PyList_GET_SIZE(dims.ptr()) != 1)
        return false;
    py::object dim = obj(PyList_GET_ITEM(dims.ptr(), 0));
    if (!is_text(node_type(dim), "name_reference_index")) return false;
    py::object n = dict_find(dim, RT_STR("name"));
    if (!n || !PyUnicode_CheckExact(n.ptr())) return false;
    const int loop = loop_of(n);
    if (declared_boolean(name) || !methods_.tuple_indexed_decl(self_, name) ||
        !ev::tuple_element_reading_built(evaluator_, self_, methods_))
        return false;
    TupleLoop *t = tuple_loop(loop);
    if (!t) return false;
    TupleColumns columns;
    if (!tuple_columns(self_, registry_, name, columns) || !ev::names_follow_elements(t->set, name, columns.names))
        return false;
    size_t i = 0;
    while (i < tuple_decls_.size() && PyUnicode_Compare(tuple_decls_[i].ptr(), name.ptr()) != 0) ++i;
    if (i == tuple_decls_.size()) tuple_decls_.push_back(name);
    if (names) *names = columns.names;
    // For a tuple leaf `column` is the first column, not the final one: with a base of 40, the
    // set's third element is column 42, added up in column_of().
    leaf.column = columns.base;
    leaf.tuple_loop = loop;
    leaf.key = kTupleKey | i;
    return true;
}

// Finds out which item of the loop's tuple a field stands for by evaluating the field access on
// some of the set's elements and comparing numbers, without reading the tuple type's declaration.
// The plan then picks that item directly for each combination.
bool LinearPlans::field_of_loop(py::handle node, Node &n) {
    py::object base = dict_find(node, RT_STR("base")), field = dict_find(node, RT_STR("field"));
    if (!base || !field || !PyUnicode_CheckExact(field.ptr()) || !PyDict_CheckExact(base.ptr())) return false;
    py::object bt = node_type(base);
    py::object lname = is_text(bt, "name")                   ? dict_find(base, RT_STR("value"))
                       : is_text(bt, "name_reference_index") ? dict_find(base, RT_STR("name"))
                                                             : py::object();
    if (!lname || !PyUnicode_CheckExact(lname.ptr())) return false;
    // (A typed base is read through its tuple type by `_resolve_tuple_field`.)
    py::object st = dict_find(base, RT_STR("sem_type"));
    if (st && !st.is_none()) return false;
    const int loop = loop_of(lname);
    // Tested here and not in the constructor, so a replacement among the field methods costs the
    // members that use fields and leaves other plans alone.
    for (py::handle m : {RT_STR("_eval_field_access"), RT_STR("_resolve_tuple_field_access_by_index"),
                         RT_STR("_find_tuple_type_for_iterator"), RT_STR("_eval_name")})
        if (!methods_.unreplaced_on(evaluator_, m)) return false;
    if (!methods_.unreplaced_on(self_, RT_STR("_resolve_tuple_field"))) return false;
    TupleLoop *t = tuple_loop(loop);
    if (!t) return false;
    const Py_ssize_t count = t->set.element_count();
    if (count == 0) return false;
    // All elements must have one length, because eval() later takes the item at the found position
    // without a bounds check.
    const Py_ssize_t length = PyTuple_GET_SIZE(t->set.element(0));
    for (Py_ssize_t i = 1; i < count; ++i)
        if (PyTuple_GET_SIZE(t->set.element(i)) != length) return false;
    // The position the field access reads: the item whose number is the
    // number it gives, for the first elements until one position is left.
    std::vector<Py_ssize_t> positions;
    for (Py_ssize_t k = 0; k < length; ++k) positions.push_back(k);
    // The trial values are bound in a copy, so the enclosing environment never sees the loop's
    // name.
    py::object env = steal(PyDict_Copy(env_.ptr()));
    // Suppose the field is the second item and the elements are (3, 3) and (4, 9). The first gives
    // 3 and leaves both positions possible; the second gives 9 and leaves position 1 alone. The
    // first element is tried even when tuples have a single item, to make sure the field gives a
    // number at all. After 16 elements the search stops.
    for (Py_ssize_t i = 0; i < count && i < 16 && (i == 0 || positions.size() > 1); ++i) {
        PyObject *e = t->set.element(i);
        set_item(env, lname, e);
        py::object coef, val;
        try {
            unpack2(ev::eval(evaluator_, node, env), coef, val);
        } catch (py::error_already_set &err) {
            if (!ordinary(err)) throw;
            return false;  // the handler meets the error itself
        }
        double v;
        if (ev::has_coefs(coef) || !number(val.ptr(), v)) return false;
        std::erase_if(positions, [&](Py_ssize_t k) {
            double item;
            return !number(PyTuple_GET_ITEM(e, k), item) || item != v;
        });
    }
    // None left means the field is not a plain copy of an item; several left means the tried
    // elements cannot tell the items apart. Either way the handler takes the member.
    if (positions.size() != 1) return false;
    n.kind = Node::Field;
    n.loop = loop;
    n.field = positions[0];
    return true;
}

// Reads an element of a variable whose columns are found by integer indices. It may have added
// some indices to `leaf` before it refuses, so the caller has to start again with a fresh leaf.
bool LinearPlans::leaf_indexed(py::handle node, Leaf &leaf) {
    py::object name = dict_find(node, RT_STR("name")), dims = dict_find(node, RT_STR("dimensions"));
    if (!name || !PyUnicode_CheckExact(name.ptr()) || !dims || !PyList_CheckExact(dims.ptr())) return false;
    if (declared_boolean(name) || !methods_.plain_variable_decl(self_, name)) return false;
    const DeclColumns *decl = columns_.find(name);
    if (!decl) return false;
    py::object snapshot = steal(PySequence_Tuple(dims.ptr()));
    if (PyTuple_GET_SIZE(snapshot.ptr()) != static_cast<Py_ssize_t>(decl->starts.size())) return false;
    for (py::handle dim : snapshot) {
        py::object t = node_type(dim);
        if (!t) return false;
        Leaf::Index index{-1, 0};
        if (is_text(t, "number_literal_index")) {
            py::object v = dict_find(dim, RT_STR("value"));
            if (!v || !(PyLong_CheckExact(v.ptr()) || is_integral_float(v)) || !int_index(v.ptr(), index.value))
                return false;
        } else if (is_text(t, "name_reference_index")) {
            py::object n = dict_find(dim, RT_STR("name"));
            if (!n || !PyUnicode_CheckExact(n.ptr())) return false;
            index.loop = loop_of(n);
            // A name from the enclosing environment is read once, now, and its value becomes part
            // of the plan. Just the loops' indices are left for column_of().
            if (index.loop < 0) {
                py::object bound = dict_find(env_, n);
                if (!bound || !int_index(bound.ptr(), index.value)) return false;
            }
        } else {
            return false;
        }
        leaf.dims.push_back(index);
    }
    // Declarations are told apart by the address of their column record, so two elements of one
    // variable share a key and merge whenever their indices lead to the same column.
    size_t i = 0;
    while (i < decls_.size() && decls_[i] != decl) ++i;
    if (i == decls_.size()) decls_.push_back(decl);
    leaf.decl = decl;
    leaf.key = kDeclKey | i;
    return true;
}

bool LinearPlans::column_of(const Leaf &leaf, Combination &values, long long &column) const {
    if (leaf.tuple_loop >= 0) {
        long long at;
        if (!position_of(leaf.tuple_loop, values, at)) return false;
        column = leaf.column + at;
        return true;
    }
    if (!leaf.decl) {
        column = leaf.column;
        return true;
    }
    // Up to eight indices fit on the stack; the vector is grown just for longer ones, which spares
    // an allocation per term and combination in the usual case.
    long long at[8];
    std::vector<long long> more;
    long long *v = leaf.dims.size() <= 8 ? at : (more.resize(leaf.dims.size()), more.data());
    for (size_t d = 0; d < leaf.dims.size(); ++d) {
        const Leaf::Index &ix = leaf.dims[d];
        if (ix.loop < 0)
            v[d] = ix.value;
        else if (!values.index(ix.loop, v[d]))
            return false;
    }
    column = leaf.decl->position(v);
    // A negative position means that these indices have no column. The combination then goes back
    // to the handler and no row is written from it.
    return column >= 0;
}

// ------------------------------------------------------------- compiling

int LinearPlans::reading(py::handle node) {
    if (!ready_) return -1;
    int columns = 0;
    const int at = compile_reading(node, 0, columns);
    // `columns` counts the column leaves, repeats included, so it is an upper limit for the terms
    // a reading can hold: x + x counts as 2 though it reads as one term. The result is an index
    // into `nodes_` and belongs to read().
    return columns <= PlanForm::kMaxTerms ? at : -1;
}

// Like reading(), but follows the accumulation of a constraint's side. The result is an index into
// `sides_` and belongs to read_side(); the two kinds of index must not be mixed.
int LinearPlans::side(py::handle node) {
    if (!ready_) return -1;
    int columns = 0;
    const int at = compile_side(node, 0, columns);
    return columns <= PlanForm::kMaxTerms ? at : -1;
}

// Children are stored before their parent, so a node refers to lower indices only. A refusal on
// the way up can leave nodes and leaves already stored; nothing refers to them, and -1 is passed
// on to the caller.
int LinearPlans::compile_reading(py::handle node, int depth, int &columns) {
    py::object t = node_type(node);
    if (!t || depth > kMaxDepth || columns > PlanForm::kMaxTerms || boolean_typed(node)) return -1;
    Node n{};
    if (is_text(t, "number")) {
        py::object v = dict_find(node, RT_STR("value"));
        if (!v || !number(v.ptr(), n.value)) return -1;
        n.kind = Node::Number;
    } else if (is_text(t, "indexed_name")) {
        Leaf leaf;
        if (!leaf_indexed(node, leaf)) {
            // The failed attempt may have left indices behind, and column_of() must not find them
            // in a tuple leaf.
            leaf = Leaf{};
            if (!leaf_tuple(node, leaf)) return -1;
        }
        leaves_.push_back(std::move(leaf));
        n.kind = Node::Column;
        n.leaf = static_cast<int>(leaves_.size() - 1);
        ++columns;
    } else if (is_text(t, "name")) {
        py::object vname = dict_find(node, RT_STR("value"));
        if (!vname || !PyUnicode_CheckExact(vname.ptr()) || declared_boolean(vname)) return -1;
        // The order matters: a loop hides a value of the enclosing environment, which in turn
        // hides a decision variable of the same name. The environment's value is copied into the
        // plan as a number.
        n.loop = loop_of(vname);
        if (n.loop >= 0) {
            n.kind = Node::Loop;
        } else if (py::object bound = dict_find(env_, vname)) {
            if (!number(bound.ptr(), n.value)) return -1;
            n.kind = Node::Number;
        } else {
            Leaf leaf;
            if (!leaf_scalar(vname, leaf)) return -1;
            leaves_.push_back(std::move(leaf));
            n.kind = Node::Column;
            n.leaf = static_cast<int>(leaves_.size() - 1);
            ++columns;
        }
    } else if (is_text(t, "binop")) {
        py::object op = dict_find(node, RT_STR("op"));
        py::object l = dict_find(node, RT_STR("left")), r = dict_find(node, RT_STR("right"));
        if (!op || !PyUnicode_CheckExact(op.ptr()) || !l || !r) return -1;
        if (is_text(op, "+")) n.kind = Node::Add;
        else if (is_text(op, "-")) n.kind = Node::Sub;
        else if (is_text(op, "*")) n.kind = Node::Mul;
        else if (is_text(op, "/")) n.kind = Node::Div;
        else return -1;
        n.a = compile_reading(l, depth + 1, columns);
        if (n.a < 0) return -1;
        n.b = compile_reading(r, depth + 1, columns);
        if (n.b < 0) return -1;
    } else if (is_text(t, "field_access")) {
        if (!field_of_loop(node, n)) return -1;
    } else if (is_text(t, "parenthesized_expression")) {
        py::object inner = dict_find(node, RT_STR("expression"));
        // Parentheses leave no node behind here, as they do not change the value of a reading.
        // compile_side() does keep them, since there they stand for an accumulation of their own.
        return inner ? compile_reading(inner, depth + 1, columns) : -1;
    } else if (is_text(t, "uminus")) {
        py::object inner = dict_find(node, RT_STR("value"));
        if (!inner) return -1;
        n.kind = Node::Neg;
        n.a = compile_reading(inner, depth + 1, columns);
        if (n.a < 0) return -1;
    } else {
        return -1;
    }
    nodes_.push_back(n);
    return static_cast<int>(nodes_.size() - 1);
}

// Splits a side the way the accumulation does: sums and differences become a chain of levels, and
// whatever the accumulation does not take apart itself is compiled by compile_reading() and
// wrapped as Evaluated. The distinction is kept because it decides the order of the floating-point
// additions.
int LinearPlans::compile_side(py::handle node, int depth, int &columns) {
    py::object t = node_type(node);
    if (!t || depth > kMaxDepth || columns > PlanForm::kMaxTerms || boolean_typed(node) || is_text(t, "sum"))
        return -1;
    SideNode s{};
    auto is_sum = [](py::handle n) { return is_text(node_type(n), "sum"); };
    if (is_text(t, "binop")) {
        py::object l = dict_find(node, RT_STR("left")), r = dict_find(node, RT_STR("right"));
        if (!l || !r || is_sum(l) || is_sum(r)) return -1;
        py::object op = dict_find(node, RT_STR("op"));
        // A product or quotient is evaluated as a whole; just "+" and "-" are accumulated level by
        // level.
        if (!op || !PyUnicode_CheckExact(op.ptr()) || !(is_text(op, "+") || is_text(op, "-"))) {
            s.kind = SideNode::Evaluated;
            s.child = compile_reading(node, depth + 1, columns);
            if (s.child < 0) return -1;
        } else {
            // The "+" / "-" chain down the left spine, as the accumulation
            // walks it.
            auto chain_node = [](py::handle n) {
                // Tells whether the walk down the left may go through this node. One with a sum
                // directly below it ends the walk, becomes the deepest left operand and is then
                // refused by compile_side().
                if (!is_text(node_type(n), "binop")) return false;
                py::object cl = dict_find(n, RT_STR("left")), cr = dict_find(n, RT_STR("right"));
                if (!cl || !cr || !PyDict_CheckExact(cl.ptr()) || !PyDict_CheckExact(cr.ptr())) return false;
                for (py::handle c : {cl, cr}) {
                    py::object ct = dict_find(c, RT_STR("type"));
                    if (ct && (!PyUnicode_CheckExact(ct.ptr()) || is_text(ct, "sum"))) return false;
                }
                py::object o = dict_find(n, RT_STR("op"));
                return o && PyUnicode_CheckExact(o.ptr()) && (is_text(o, "+") || is_text(o, "-"));
            };
            // The outermost operation comes first. For a - b + c the spine holds the "+" and then
            // the "-", the deepest left operand is a, and the loop from the back stores the levels
            // (-1, b) and (1, c), which is the order of evaluation. Walking the spine in a loop
            // keeps a long chain from using up the depth limit.
            std::vector<py::object> spine{obj(node)};
            for (;;) {
                py::object next = dict_find(spine.back(), RT_STR("left"));
                if (!next || !chain_node(next)) break;
                if (boolean_typed(next) || static_cast<int>(spine.size()) > PlanForm::kMaxTerms) return -1;
                spine.push_back(next);
            }
            py::object deepest_left = dict_find(spine.back(), RT_STR("left"));
            if (!deepest_left) return -1;
            s.kind = SideNode::Chain;
            s.child = compile_side(deepest_left, depth + 1, columns);
            if (s.child < 0) return -1;
            for (size_t i = spine.size(); i-- > 0;) {
                py::object right = dict_find(spine[i], RT_STR("right"));
                if (!right) return -1;
                const double factor = is_text(dict_find(spine[i], RT_STR("op")), "+") ? 1.0 : -1.0;
                const int rs = compile_side(right, depth + 1, columns);
                if (rs < 0) return -1;
                s.levels.emplace_back(factor, rs);
            }
        }
    } else if (is_text(t, "number")) {
        py::object v = dict_find(node, RT_STR("value"));
        s.kind = SideNode::Constant;
        if (v && !number(v.ptr(), s.value)) return -1;
    } else if (is_text(t, "name")) {
        py::object vname = dict_find(node, RT_STR("value"));
        if (!vname || !PyUnicode_CheckExact(vname.ptr()) || declared_boolean(vname)) return -1;
        s.loop = loop_of(vname);
        if (s.loop >= 0) {
            s.kind = SideNode::Loop;
        } else if (py::object bound = dict_find(env_, vname)) {
            if (!number(bound.ptr(), s.value)) return -1;
            s.kind = SideNode::Constant;
        } else {
            Leaf leaf;
            if (!leaf_scalar(vname, leaf)) return -1;
            leaves_.push_back(std::move(leaf));
            s.kind = SideNode::Scalar;
            s.leaf = static_cast<int>(leaves_.size() - 1);
            ++columns;
        }
    } else if (is_text(t, "parenthesized_expression")) {
        py::object inner = dict_find(node, RT_STR("expression"));
        if (!inner) return -1;
        s.kind = SideNode::Paren;
        s.child = compile_side(inner, depth + 1, columns);
        if (s.child < 0) return -1;
    } else {
        s.kind = SideNode::Evaluated;
        s.child = compile_reading(node, depth + 1, columns);
        if (s.child < 0) return -1;
    }
    sides_.push_back(std::move(s));
    return static_cast<int>(sides_.size() - 1);
}

// --------------------------------------------------------------- reading

bool LinearPlans::read(int plan, Combination &values, PlanForm &out) const {
    // The stamp is compared at every read, so a registry that changed since the plans were made
    // stops them even before recheck() is called. A plan of -1 is refused here as well.
    if (plan < 0 || !current_ || !watchers::change_current(stamp_)) return false;
    return eval(plan, values, out);
}

bool LinearPlans::read_side(int plan, Combination &values, PlanForm &out) const {
    if (plan < 0 || !current_ || !watchers::change_current(stamp_)) return false;
    return eval_side(plan, values, out);
}

// Each case fills `out` from scratch, so the caller need not clear it. After a false return its
// contents are meaningless.
bool LinearPlans::eval(int at, Combination &values, PlanForm &out) const {
    const Node &n = nodes_[static_cast<size_t>(at)];
    switch (n.kind) {
        case Node::Number:
            out.n = 0;
            out.value = n.value;
            return true;
        case Node::Loop:
            out.n = 0;
            return values.number(n.loop, out.value);
        case Node::Field: {
            long long at;
            // The position itself is not needed. The call makes sure that the loop value is one of
            // the set's elements, for which field_of_loop() established the item's place and the
            // common length.
            if (!position_of(n.loop, values, at)) return false;
            out.n = 0;
            return number(PyTuple_GET_ITEM(values.raw(n.loop), n.field), out.value);
        }
        case Node::Column: {
            const Leaf &leaf = leaves_[static_cast<size_t>(n.leaf)];
            long long column;
            if (!column_of(leaf, values, column)) return false;
            out.n = 1;
            out.terms[0] = {column, leaf.key, 1.0};
            out.value = 0.0;
            return true;
        }
        case Node::Neg:
            if (!eval(n.a, values, out)) return false;
            for (int i = 0; i < out.n; ++i) out.terms[i].coef = -out.terms[i].coef;
            out.value = -out.value;
            return true;
        default:
            break;
    }
    // The left operand is built directly in `out` and just the right one needs a form of its own.
    // These forms lie on the stack, one per level, which the depth limit at compile time keeps in
    // bounds.
    PlanForm r;
    if (!eval(n.a, values, out) || !eval(n.b, values, r)) return false;
    if (n.kind == Node::Add || n.kind == Node::Sub) {
        const bool minus = n.kind == Node::Sub;
        for (int i = 0; i < r.n; ++i)
            if (!add_to(out, r.terms[i], minus)) return false;
        out.value = minus ? out.value - r.value : out.value + r.value;
        return true;
    }
    // Counted by terms, not by coefficients: a column that cancelled to 0.0 still makes its
    // operand a variable one.
    const bool lvars = out.n != 0, rvars = r.n != 0;
    if (n.kind == Node::Mul) {
        if (lvars && rvars) return false;  // refused by the handler
        if (rvars) {
            // Saved before `out` takes over the right operand's terms. For 3 * (2x + 4), `lc` is
            // 3, the term becomes 6x and the constant 12.
            const double lc = out.value;
            out.n = r.n;
            for (int i = 0; i < r.n; ++i) {
                out.terms[i] = r.terms[i];
                out.terms[i].coef = out.terms[i].coef * lc;
            }
            out.value = lc * r.value;
        } else {
            for (int i = 0; i < out.n; ++i) out.terms[i].coef = out.terms[i].coef * r.value;
            out.value = out.value * r.value;
        }
        return true;
    }
    if (rvars || std::fabs(r.value) < 1e-12) return false;  // refused by the handler
    // Multiplying by the inverse is deliberate and not the same as dividing: 49 / 49 is 1, but 49
    // * (1 / 49) comes out as 0.9999999999999999. A direct division could make a row differ in the
    // last digit from the handler's.
    const double inv = 1.0 / r.value;
    for (int i = 0; i < out.n; ++i) out.terms[i].coef = out.terms[i].coef * inv;
    out.value = out.value * inv;
    return true;
}

// Every result is added to an empty form starting at 0.0, even a lone constant, because the
// accumulation does so; a -0.0 becomes 0.0 on the way. Here too `out` is of no use after a false
// return.
bool LinearPlans::eval_side(int at, Combination &values, PlanForm &out) const {
    const SideNode &s = sides_[static_cast<size_t>(at)];
    out.n = 0;
    out.value = 0.0;
    switch (s.kind) {
        case SideNode::Constant:
            out.value = 0.0 + s.value;
            return true;
        case SideNode::Loop: {
            double x;
            if (!values.number(s.loop, x)) return false;
            out.value = 0.0 + x;
            return true;
        }
        case SideNode::Scalar: {
            const Leaf &leaf = leaves_[static_cast<size_t>(s.leaf)];
            return add_entry(out, {leaf.column, leaf.key, 1.0}, 1.0);
        }
        case SideNode::Paren: {
            PlanForm in;
            if (!eval_side(s.child, values, in)) return false;
            for (int i = 0; i < in.n; ++i)
                if (!add_entry(out, in.terms[i], in.terms[i].coef)) return false;
            out.value = 0.0 + in.value;
            return true;
        }
        case SideNode::Evaluated: {
            PlanForm f;
            if (!eval(s.child, values, f)) return false;
            for (int i = 0; i < f.n; ++i)
                if (!add_entry(out, f.terms[i], f.terms[i].coef)) return false;
            out.value = 0.0 + f.value;
            return true;
        }
        case SideNode::Chain:
            break;
    }
    PlanForm lmap;
    if (!eval_side(s.child, values, lmap)) return false;
    // `k` carries the constant from level to level. For x + 5 - 2 it starts at 0, the first level
    // makes it 5, and the second gives 5 + (-1) * 2 = 3, which goes to `out`.
    double k = lmap.value;
    for (size_t i = 0; i < s.levels.size(); ++i) {
        const auto [factor, right] = s.levels[i];
        PlanForm rmap;
        if (!eval_side(right, values, rmap)) return false;
        // The left operand's terms go in once, before those of the first right operand, so the
        // terms of a - b + c come out in the order a, b, c. Later levels add to the same form. A
        // chain has at least one level, so this step is always reached.
        if (i == 0)
            for (int j = 0; j < lmap.n; ++j)
                if (!add_entry(out, lmap.terms[j], lmap.terms[j].coef)) return false;
        for (int j = 0; j < rmap.n; ++j)
            if (!add_entry(out, rmap.terms[j], factor * rmap.terms[j].coef)) return false;
        const double level = k + factor * rmap.value;
        if (i + 1 == s.levels.size())
            out.value = 0.0 + level;
        else
            k = 0.0 + level;
    }
    return true;
}

}  // namespace sparseforge::bulk

namespace sparseforge {

// Hands the counters to Python as a dict and starts them again from zero, so a call reports what
// was counted since the previous one.
py::object mod_plan_counts(Args &a) {
    (void)a.take<0>();
    bulk::PlanCounts &c = bulk::plan_counts();
    py::dict out;
    out["rows"] = py::int_(c.rows);
    out["terms"] = py::int_(c.terms);
    out["bounds"] = py::int_(c.bounds);
    out["sums"] = py::int_(c.sums);
    out["joins"] = py::int_(c.joins);
    // Comes after the dict is filled: if building it throws, the counts are still there for the
    // next call.
    c = {};
    return out;
}

}  // namespace sparseforge
