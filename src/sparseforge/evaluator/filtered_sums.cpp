// Filtered sums answered from an index of a set of tuples (see
// filtered_sums.hpp).
#include "filtered_sums.hpp"
#include "../column_names.hpp"
#include "../resolution/common.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sparseforge::evaluator {

namespace {

bool text_is(py::handle v, const char *text) {
    return v && PyUnicode_CheckExact(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// d[key] when d is an exact dict holding an exact dict there.
py::object dict_entry(py::handle d, py::handle key) {
    py::object v = dict_find(d, key);
    return v && PyDict_CheckExact(v.ptr()) ? v : py::object();
}

// d[key] when d holds an exact str there.
py::object text_entry(py::handle d, py::handle key) {
    py::object v = dict_find(d, key);
    return v && PyUnicode_CheckExact(v.ptr()) ? v : py::object();
}

// The sum's parts when it has the shape the index answers: one iterator
// over a named set, a filter `field == other` (either order) whose field
// is read from the iterated tuple and whose other side is a number or a
// name other than the iterator.
struct Shape {
    py::object it_name, set_name, base, field, other;
};

bool read_shape(py::handle expr, py::handle iterators, Shape &s) {
    if (!PyDict_CheckExact(expr.ptr()) || !PyList_CheckExact(iterators.ptr()) || PyList_GET_SIZE(iterators.ptr()) != 1)
        return false;
    py::object it = obj(PyList_GET_ITEM(iterators.ptr(), 0));
    if (!PyDict_CheckExact(it.ptr())) return false;
    s.it_name = text_entry(it, RT_STR("iterator"));
    py::object rng = dict_entry(it, RT_STR("range"));
    if (!s.it_name || !rng) return false;
    py::object t = dict_find(rng, RT_STR("type"));
    if (!text_is(t, "named_range") && !text_is(t, "named_set") && !text_is(t, "named_set_dimension")) return false;
    s.set_name = text_entry(rng, RT_STR("name"));
    py::object cond = dict_entry(expr, RT_STR("index_constraint"));
    if (!s.set_name || !cond || !text_is(dict_find(cond, RT_STR("type")), "binop") ||
        !text_is(dict_find(cond, RT_STR("op")), "=="))
        return false;
    py::object sides[2] = {dict_entry(cond, RT_STR("left")), dict_entry(cond, RT_STR("right"))};
    if (!sides[0] || !sides[1]) return false;
    auto same_name = [&](py::handle v) {
        return v && PyUnicode_CheckExact(v.ptr()) && PyUnicode_Compare(v.ptr(), s.it_name.ptr()) == 0;
    };
    for (int k = 0; k < 2; ++k) {
        py::handle node = sides[k], other = sides[1 - k];
        if (!text_is(dict_find(node, RT_STR("type")), "field_access")) continue;
        py::object base = dict_entry(node, RT_STR("base"));
        if (!base) return false;
        py::object bt = dict_find(base, RT_STR("type"));
        const bool iterated = (text_is(bt, "name") && same_name(dict_find(base, RT_STR("value")))) ||
                              (text_is(bt, "name_reference_index") && same_name(dict_find(base, RT_STR("name"))));
        s.field = text_entry(node, RT_STR("field"));
        if (!iterated || !s.field) return false;
        py::object ot = dict_find(other, RT_STR("type"));
        py::object value = dict_find(other, RT_STR("value"));
        const bool fixed = text_is(ot, "number") ||
                           (text_is(ot, "name") && value && PyUnicode_CheckExact(value.ptr()) && !same_name(value));
        if (!fixed) return false;
        s.base = base;
        s.other = obj(other);
        return true;
    }
    return false;
}

bool methods_built(py::handle gen, py::handle ev) {
    for (py::handle m : {RT_STR("eval"), RT_STR("_eval_binop"), RT_STR("_eval_field_access"), RT_STR("_eval_name"),
                         RT_STR("_eval_number"), RT_STR("_find_tuple_type_for_iterator"),
                         RT_STR("_resolve_tuple_field_access_by_index"), RT_STR("_sum_index_constraint_satisfied")})
        if (!unreplaced(ev, m)) return false;
    for (py::handle m : {RT_STR("_eval_expr"), RT_STR("_iterate_iterators_dynamic"), RT_STR("_resolve_tuple_field"),
                         RT_STR("_lookup_var_or_param")})
        if (!unreplaced(gen, m)) return false;
    return true;
}

bool plain_component(PyObject *v) {
    return PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v);
}

// The index of a set, kept natively on the generator by the set's name.
struct FilterIndex final : NativeState {
    std::unordered_map<std::string, std::shared_ptr<SetEntry>> sets;
    int traverse(visitproc visit, void *arg) const override;
    py::object snapshot() const override;  // {set name: its elements}
};

}  // namespace

// One set's index: what it was made of, the elements, their common length,
// and what is found from them.
struct SetEntry {
    // The set helper's function, the data dict and the data's list (compared
    // by identity) and a copy of the list's items (exact tuples of exact
    // ints, floats and strs).
    py::object helper, data, raw, copy;
    std::vector<py::object> elements;  // the set's elements
    Py_ssize_t length = -1;            // their common length (-1 when they differ)
    // {position: {value: positions} or None} (see position_map), and
    // {declaration name: its column names} for the declarations found to
    // follow the elements (see names_follow_elements).  Both hold only
    // texts, numbers, bytes and tuples of texts.
    py::dict maps, named;
};

Py_ssize_t KeptPositions::element_count() const { return static_cast<Py_ssize_t>(entry->elements.size()); }
PyObject *KeptPositions::element(Py_ssize_t i) const { return entry->elements[static_cast<size_t>(i)].ptr(); }

namespace {

int FilterIndex::traverse(visitproc visit, void *arg) const {
    for (const auto &[name, e] : sets) {
        Py_VISIT(e->helper.ptr());
        Py_VISIT(e->data.ptr());
        Py_VISIT(e->raw.ptr());
        for (const auto &x : e->elements) Py_VISIT(x.ptr());
    }
    return 0;
}

py::object FilterIndex::snapshot() const {
    py::dict out;
    for (const auto &[name, e] : sets) {
        py::tuple elements(e->elements.size());
        for (size_t i = 0; i < e->elements.size(); ++i) elements[i] = e->elements[i];
        out[py::str(name)] = elements;
    }
    return out;
}

std::shared_ptr<SetEntry> set_entry(const rt::Args &a, py::handle gen, py::handle set_name) {
    if (!resolution::named_tuple_set(gen, set_name)) return nullptr;
    std::string key;
    if (!exact_str_text(set_name, key)) return nullptr;
    py::object helper = rt::attr(a.global(RT_STR("TupleSetHelper")), RT_STR("get_tuple_set"));
    py::object data = rt::attr(gen, RT_STR("data_dict"));
    if (!PyDict_CheckExact(data.ptr())) return nullptr;
    py::object raw = dict_find(data, set_name);
    if (!raw || !PyList_CheckExact(raw.ptr())) return nullptr;
    py::object holder;
    auto *index = &native_state<FilterIndex>(gen, RT_STR("_sum_filter_index"), holder);
    const Py_ssize_t n = PyList_GET_SIZE(raw.ptr());
    if (auto hit = index->sets.find(key); hit != index->sets.end()) {
        std::shared_ptr<SetEntry> e = hit->second;
        if (e->helper.ptr() == helper.ptr() && e->data.ptr() == data.ptr() && e->raw.ptr() == raw.ptr() &&
            PyList_GET_SIZE(e->copy.ptr()) == n && same_first_items(raw.ptr(), e->copy.ptr(), n))
            return e;
        index->sets.erase(hit);  // (`e` holds it: nothing is freed here)
    }
    // Only exact tuples of exact ints, floats and strs: the set's elements
    // are then those tuples, and nothing in them can change.
    Py_ssize_t length = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(raw.ptr(), i);
        if (!PyTuple_CheckExact(item)) return nullptr;
        const Py_ssize_t m = PyTuple_GET_SIZE(item);
        for (Py_ssize_t k = 0; k < m; ++k)
            if (!plain_component(PyTuple_GET_ITEM(item, k))) return nullptr;
        length = i == 0 ? m : (length == m ? m : -2);
    }
    auto entry = std::make_shared<SetEntry>();
    entry->copy = steal(PyList_GetSlice(raw.ptr(), 0, n));
    py::object elements;
    try {
        elements = resolution::named_domain(a, gen, set_name);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return nullptr;  // the walk meets the error itself
    }
    if (!PyList_CheckExact(elements.ptr())) return nullptr;
    elements = steal(PySequence_List(elements.ptr()));
    if (PyList_GET_SIZE(elements.ptr()) != n) return nullptr;
    entry->elements.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) entry->elements.push_back(obj(PyList_GET_ITEM(elements.ptr(), i)));
    entry->helper = helper;
    entry->data = data;
    entry->raw = raw;
    entry->length = length < 0 ? -1 : length;
    // (Finding the elements may have run code that replaced the attribute.)
    index = &native_state<FilterIndex>(gen, RT_STR("_sum_filter_index"), holder);
    // (An entry replaced is let go once the index is whole again: what it
    // frees may run code that comes back here.)
    std::shared_ptr<SetEntry> replaced;
    if (auto [at, made] = index->sets.try_emplace(key, entry); !made) {
        replaced = std::move(at->second);
        at->second = entry;
    }
    return entry;
}

// The first position of a field named `field` among a tuple type's fields
// (-1: none; -2: fields the index does not read).
Py_ssize_t field_position(py::handle fields, py::handle field) {
    if (!fields || !PyList_CheckExact(fields.ptr())) return -2;
    py::object owned = steal(PyList_GetSlice(fields.ptr(), 0, PyList_GET_SIZE(fields.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(owned.ptr()); ++i) {
        py::handle f = PyList_GET_ITEM(owned.ptr(), i);
        if (!PyDict_CheckExact(f.ptr())) return -2;
        py::object name = text_entry(f, RT_STR("name"));
        if (!name) return -2;
        if (PyUnicode_Compare(name.ptr(), field.ptr()) == 0) return i;
    }
    return -1;
}

// The position the field access reads for tuples of `length` items, or -1.
Py_ssize_t field_position(py::handle gen, py::handle ev, const Shape &s, Py_ssize_t length) {
    (void)ev;
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(gen.ptr(), RT_STR("tuple_types").ptr(), &raw) < 0) throw py::error_already_set();
    py::object types = py::reinterpret_steal<py::object>(raw);
    if (!types || !PyDict_CheckExact(types.ptr())) return -1;
    auto within = [&](Py_ssize_t p) { return p >= 0 && p < length ? p : -1; };
    py::object sem_type = dict_find(s.base, RT_STR("sem_type"));
    if (sem_type && !sem_type.is_none()) {
        if (!PyUnicode_CheckExact(sem_type.ptr())) return -1;
        if (PyUnicode_GET_LENGTH(sem_type.ptr()) > 0) return within(field_position(dict_find(types, sem_type), s.field));
    }
    // The tuple type of the set the sum runs over, as the walk's field
    // access takes it from the loop variable's binding.
    if (py::object type_name = resolution::set_tuple_type(gen, s.set_name))
        return within(field_position(dict_find(types, type_name), s.field));
    // Else (the iterator is bound to the set, whose tuple type is not
    // known: no other loop of its name lends one) the tuple type of the
    // elements' length with such a field: the
    // walk refuses the field where such types hold it at different
    // positions.
    py::object entries = steal(PySequence_List(steal(PyDict_Items(types.ptr())).ptr()));
    Py_ssize_t found = -1;
    for (py::handle e : entries) {
        py::handle fields = PyTuple_GET_ITEM(e.ptr(), 1);
        if (!PyList_CheckExact(fields.ptr())) return -1;
        if (PyList_GET_SIZE(fields.ptr()) != length) continue;
        const Py_ssize_t p = field_position(fields, s.field);
        if (p == -2) return -1;
        if (p < 0) continue;
        if (found >= 0 && p != found) return -1;
        found = p;
    }
    return within(found);
}

// {value: positions} for the position (made once), or None where a value
// cannot be indexed: the positions, among the set's elements, of those
// whose field holds the value, in order (bytes of native int64s).  The
// value is what the field access gives: an int as a float; a NaN equals
// nothing and is left out.
py::object position_map(SetEntry &entry, Py_ssize_t p) {
    py::object key = steal(PyLong_FromSsize_t(p));
    if (py::object hit = dict_find(entry.maps, key)) return hit;
    const auto &elements = entry.elements;
    py::dict group_of;  // value -> its group's number
    std::vector<std::vector<int64_t>> groups;
    bool indexed = true;
    for (size_t i = 0; i < elements.size(); ++i) {
        py::object e = elements[i];
        if (!PyTuple_CheckExact(e.ptr()) || PyTuple_GET_SIZE(e.ptr()) <= p) {
            indexed = false;
            break;
        }
        py::object v = obj(PyTuple_GET_ITEM(e.ptr(), p));
        if (PyLong_CheckExact(v.ptr())) {
            const double d = PyLong_AsDouble(v.ptr());
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // too large for a float: the walk would fail on it
                indexed = false;
                break;
            }
            v = steal(PyFloat_FromDouble(d));
        } else if (PyFloat_CheckExact(v.ptr())) {
            if (std::isnan(PyFloat_AS_DOUBLE(v.ptr()))) continue;
        } else if (!PyUnicode_CheckExact(v.ptr())) {
            indexed = false;
            break;
        }
        py::object group = dict_find(group_of, v);
        if (!group) {
            group = py::int_(groups.size());
            set_item(group_of, v, group);
            groups.emplace_back();
        }
        groups[static_cast<size_t>(PyLong_AsSsize_t(group.ptr()))].push_back(static_cast<int64_t>(i));
    }
    py::object result = py::none();
    if (indexed) {
        py::dict map;
        PyObject *v, *group;
        Py_ssize_t at = 0;
        while (PyDict_Next(group_of.ptr(), &at, &v, &group)) {
            const auto &g = groups[static_cast<size_t>(PyLong_AsSsize_t(group))];
            set_item(map, v,
                     steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(g.data()),
                                                     static_cast<Py_ssize_t>(g.size() * sizeof(int64_t)))));
        }
        result = map;
    }
    set_item(entry.maps, key, result);
    return result;
}

// The positions in a map entry: their count and first.
Py_ssize_t position_count(py::handle positions) {
    return PyBytes_GET_SIZE(positions.ptr()) / static_cast<Py_ssize_t>(sizeof(int64_t));
}
const int64_t *first_position(py::handle positions) {
    return reinterpret_cast<const int64_t *>(PyBytes_AS_STRING(positions.ptr()));
}

// Where the index answers for a sum: the set's entry, the field's
// position, and the value the kept elements' field equals (null when the
// set is empty: nothing is kept).
struct Answer {
    std::shared_ptr<SetEntry> entry;
    py::object value;
    Py_ssize_t position = -1;
};

// Whether the index answers for this sum (filling `out`).
bool index_answer(const rt::Args &a, py::handle gen, py::handle ev, const Shape &s, py::handle outer, Answer &out) {
    std::shared_ptr<SetEntry> entry = set_entry(a, gen, s.set_name);
    if (!entry) return false;
    out.entry = entry;
    if (entry->elements.empty()) return true;
    const Py_ssize_t length = entry->length;
    if (length < 0) return false;
    try {
        const Py_ssize_t p = field_position(gen, ev, s, length);
        if (p < 0) return false;
        py::object map = position_map(*entry, p);
        if (map.is_none()) return false;
        // A field value equal to the field access's own text would make the
        // comparison undecided.
        py::object fallback = cat({s.it_name, RT_STR("['"), s.field, RT_STR("']")});
        if (dict_find(map, fallback)) return false;
        // The base reads the element, and the other side its value, as the
        // filter's evaluation reads them (with the first element bound).
        py::object first = entry->elements[0];
        py::object env = steal(PyDict_Copy(outer.ptr()));
        set_item(env, s.it_name, first);
        py::object coef, val;
        unpack2(eval(ev, read_as_name(s.base), env), coef, val);
        if (has_coefs(coef) || val.ptr() != first.ptr()) return false;
        unpack2(eval(ev, s.other, env), coef, val);
        if (has_coefs(coef)) return false;
        const bool name_side = text_is(dict_find(s.other, RT_STR("type")), "name");
        if (name_side) {
            if (py::object bound = dict_find(env, dict_find(s.other, RT_STR("value")))) val = bound;
        }
        if (!(PyLong_Check(val.ptr()) && (PyLong_CheckExact(val.ptr()) || PyBool_Check(val.ptr()))) &&
            !PyFloat_CheckExact(val.ptr()) && !(name_side && PyUnicode_CheckExact(val.ptr())))
            return false;
        out.position = p;
        out.value = val;
        return true;
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return false;  // the walk meets the error itself
    }
}

// The positions of the elements the filter keeps (empty bytes for none),
// when the index answers.
py::object kept_at(const Answer &answer) {
    py::object none = steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!answer.value) return none;
    py::object map = dict_find(answer.entry->maps, py::int_(answer.position));
    py::object at = map ? dict_find(map, answer.value) : py::object();
    return at && PyBytes_CheckExact(at.ptr()) ? at : none;
}

// The elements the filter keeps, from the index; a null object when the
// index does not answer for this sum.
py::object kept_elements(const rt::Args &a, py::handle gen, py::handle ev, const Shape &s, py::handle outer) {
    Answer answer;
    if (!index_answer(a, gen, ev, s, outer, answer)) return py::object();
    py::object at = kept_at(answer);
    const auto &elements = answer.entry->elements;
    const Py_ssize_t n = position_count(at);
    const int64_t *first = first_position(at);
    py::list kept(n);
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(kept.ptr(), i, Py_NewRef(elements[static_cast<size_t>(first[i])].ptr()));
    return std::move(kept);
}

// Whether nothing on the index's road can differ from the walk's.
bool index_may_answer(const rt::Args &a, py::handle gen, py::handle ev, py::handle expr, py::handle iterators,
                      py::handle outer, Shape &s) {
    return ev && PyDict_CheckExact(outer.ptr()) && read_shape(expr, iterators, s) && parent_of(ev).ptr() == gen.ptr() &&
           methods_built(gen, ev) && !logs::DebugLog(a).on();
}

}  // namespace

namespace {

// The innermost TupleTypesOfSum open on this thread (a plain pointer in
// the thread's static block: nothing is allocated for it).
__attribute__((tls_model("initial-exec"))) thread_local TupleTypesOfSum *innermost_sum = nullptr;

}  // namespace

TupleTypesOfSum::TupleTypesOfSum(const rt::Args &a, py::handle gen) : a_(a), gen_(obj(gen)), outer_(innermost_sum) {
    innermost_sum = this;
}

TupleTypesOfSum::~TupleTypesOfSum() { innermost_sum = outer_; }

py::object TupleTypesOfSum::find(py::handle ev, py::handle name) {
    auto search = [&] { return method(ev, RT_STR("_find_tuple_type_for_iterator"))(name); };
    if (state_ == Unchecked) {
        state_ = Unusable;
        if (parent_of(ev).ptr() == gen_.ptr() && methods_built(gen_, ev) && !logs::DebugLog(a_).on()) {
            ev_ = obj(ev);
            ast_ = rt::attr(gen_, RT_STR("ast"));
            data_ = rt::attr(gen_, RT_STR("data_dict"));
            state_ = Usable;
        }
    }
    if (state_ != Usable || ev.ptr() != ev_.ptr() || rt::attr(gen_, RT_STR("ast")).ptr() != ast_.ptr() ||
        rt::attr(gen_, RT_STR("data_dict")).ptr() != data_.ptr())
        return search();
    for (const auto &[n, t] : found_)
        if (n.ptr() == name.ptr() || PyUnicode_Compare(n.ptr(), name.ptr()) == 0) return t;
    py::object t = search();
    found_.emplace_back(obj(name), t);
    return t;
}

py::object tuple_type_of_loop(py::handle ev, py::handle name) {
    if (PyUnicode_CheckExact(name.ptr())) {
        py::object type;
        switch (resolution::LoopScope::binding(parent_of(ev), name, type)) {
            case resolution::LoopScope::Typed:
                return type;
            case resolution::LoopScope::Untyped:
                // Bound to a set whose tuple type is not known (or to a
                // range): no other loop of the name lends it one.
                return py::none();
            case resolution::LoopScope::Unbound:
                break;
        }
    }
    TupleTypesOfSum *sum = innermost_sum;
    if (sum && PyUnicode_CheckExact(name.ptr()) && unreplaced(ev, RT_STR("_find_tuple_type_for_iterator")))
        return sum->find(ev, name);
    return method(ev, RT_STR("_find_tuple_type_for_iterator"))(name);
}

void for_each_kept(const rt::Args &a, py::handle gen, py::handle ev, py::handle expr, py::handle iterators,
                   py::handle outer, const std::function<bool(py::handle env2)> &keeps,
                   const std::function<void(py::object env2)> &visit) {
    resolution::LoopScope scope(gen, iterators);
    Shape s;
    py::object kept;
    if (index_may_answer(a, gen, ev, expr, iterators, outer, s)) kept = kept_elements(a, gen, ev, s, outer);
    if (!kept) {
        TupleTypesOfSum once(a, gen);
        resolution::for_each_combination(a, gen, iterators, outer, [&](py::object env2) {
            if (keeps(env2)) visit(std::move(env2));
        });
        return;
    }
    resolution::NestedWalk budget(a, gen);
    budget.enter(0, {s.it_name, kept, s.set_name});
    for (py::handle e : kept) {
        py::object env2 = steal(PyDict_Copy(outer.ptr()));
        set_item(env2, s.it_name, e);
        visit(std::move(env2));
    }
}

bool kept_positions(const rt::Args &a, py::handle gen, py::handle ev, py::handle expr, py::handle iterators,
                    py::handle outer, KeptPositions &out) {
    Shape s;
    Answer answer;
    if (!index_may_answer(a, gen, ev, expr, iterators, outer, s) || !index_answer(a, gen, ev, s, outer, answer))
        return false;
    out.entry = answer.entry;
    out.iterator = s.it_name;
    out.set_name = s.set_name;
    out.positions = kept_at(answer);
    return true;
}

bool names_follow_elements(const KeptPositions &run, py::handle decl_name, py::handle names) {
    py::dict named = run.entry->named;
    if (py::object seen = dict_find(named, decl_name); seen && seen.ptr() == names.ptr()) return true;
    const Py_ssize_t n = run.element_count();
    bool follow = PyTuple_CheckExact(names.ptr()) && PyTuple_GET_SIZE(names.ptr()) == n;
    for (Py_ssize_t i = 0; follow && i < n; ++i) {
        py::str column = column_names::bracket(decl_name, run.element(i));
        PyObject *name = PyTuple_GET_ITEM(names.ptr(), i);
        follow = PyUnicode_CheckExact(name) && PyUnicode_Compare(column.ptr(), name) == 0;
    }
    if (follow) set_item(named, decl_name, names);
    return follow;
}

bool element_of_loop(py::handle node, py::object &name, py::object &loop) {
    py::object t = exact_node_type(node);
    if (!t || !is(t, RT_STR("indexed_name"))) return false;
    py::object n = dict_find(node, RT_STR("name")), dims = dict_find(node, RT_STR("dimensions"));
    if (!n || !PyUnicode_CheckExact(n.ptr()) || !dims || !PyList_CheckExact(dims.ptr()) ||
        PyList_GET_SIZE(dims.ptr()) != 1)
        return false;
    py::object dim = obj(PyList_GET_ITEM(dims.ptr(), 0));
    py::object dt = exact_node_type(dim);
    py::object l = dt && is(dt, RT_STR("name_reference_index")) ? dict_find(dim, RT_STR("name")) : py::object();
    if (!l || !PyUnicode_CheckExact(l.ptr())) return false;
    name = n;
    loop = l;
    return true;
}

bool tuple_element_reading_built(py::handle ev, py::handle gen, MethodMemo &methods) {
    for (py::handle m : {RT_STR("eval"), RT_STR("_get_handler"), RT_STR("_eval_indexed_name"),
                         RT_STR("_eval_index_expr"), RT_STR("_handle_tuple_indexed"), RT_STR("_extract_index_value")})
        if (!methods.unreplaced_on(ev, m)) return false;
    for (py::handle m : {RT_STR("_lookup_var_or_param"), RT_STR("_resolve_param_value"), RT_STR("_resolve_variable")})
        if (!methods.unreplaced_on(gen, m)) return false;
    return true;
}

bool tuple_set_entry(const rt::Args &a, py::handle gen, py::handle set_name, KeptPositions &out) {
    std::shared_ptr<SetEntry> entry = set_entry(a, gen, set_name);
    if (!entry) return false;
    out.entry = std::move(entry);
    return true;
}

bool same_element_text(PyObject *x, PyObject *y) {
    if (x == y) return true;
    if (!PyTuple_CheckExact(x) || !PyTuple_CheckExact(y) || PyTuple_GET_SIZE(x) != PyTuple_GET_SIZE(y)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(x); ++i) {
        PyObject *u = PyTuple_GET_ITEM(x, i), *v = PyTuple_GET_ITEM(y, i);
        if (u == v) continue;
        if (Py_TYPE(u) != Py_TYPE(v)) return false;
        if (PyFloat_CheckExact(u)) {
            const double du = PyFloat_AS_DOUBLE(u), dv = PyFloat_AS_DOUBLE(v);
            if (!(std::isnan(du) && std::isnan(dv)) && std::memcmp(&du, &dv, sizeof du) != 0) return false;
        } else if (PyLong_CheckExact(u) || PyUnicode_CheckExact(u)) {
            // Exact ints and strs: == runs no code of the model's.
            const int eq = PyObject_RichCompareBool(u, v, Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (!eq) return false;
        } else {
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------------ joins

namespace {

// What a side of a comparison in a join's filter is.
enum class Kind { Numbers, Texts, Tuples, Mixed, Unknown };

// A level of the walk, as the join reads it.
struct WalkLevel {
    py::object name, set_name;           // set_name: a set of tuples the index takes, else null
    std::shared_ptr<SetEntry> entry;     // its index entry
    bool numbers = false;                // a range: its values are ints
};

// The kind of the items at position p of a set's elements.
Kind items_kind(const SetEntry &e, Py_ssize_t p) {
    bool numbers = false, texts = false;
    for (const auto &x : e.elements) {
        PyObject *v = PyTuple_GET_ITEM(x.ptr(), p);
        if (PyUnicode_CheckExact(v)) {
            texts = true;
        } else {
            numbers = true;
            if (PyLong_CheckExact(v) && PyLong_AsDouble(v) == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // too large for a float: its reading fails
                return Kind::Mixed;
            }
        }
    }
    return numbers && texts ? Kind::Mixed : texts ? Kind::Texts : Kind::Numbers;
}

// The loop name a field's base reads (a "name" or "name_reference_index"
// node), or null.
py::object base_loop(py::handle base) {
    if (!base || !PyDict_CheckExact(base.ptr())) return py::object();
    py::object bt = dict_find(base, RT_STR("type"));
    if (text_is(bt, "name")) return text_entry(base, RT_STR("value"));
    if (text_is(bt, "name_reference_index")) return text_entry(base, RT_STR("name"));
    return py::object();
}

// Whether `val`, read by a field access, is the item `item` of a tuple as
// the field access reads it (an int as a float).
bool reads_as_item(PyObject *val, PyObject *item) {
    if (PyUnicode_CheckExact(item)) return PyUnicode_CheckExact(val) && PyUnicode_Compare(val, item) == 0;
    if (!PyFloat_CheckExact(val)) return false;
    const double v = PyFloat_AS_DOUBLE(val);
    if (PyFloat_CheckExact(item)) {
        const double d = PyFloat_AS_DOUBLE(item);
        return (std::isnan(d) && std::isnan(v)) || std::memcmp(&d, &v, sizeof d) == 0;
    }
    const double d = PyLong_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::memcmp(&d, &v, sizeof d) == 0;
}

}  // namespace

struct JoinIndex::Level {
    // The equality that narrows this level: the inner field's position in
    // the set's elements, the index by it, and the other side.
    std::shared_ptr<SetEntry> entry;
    py::object map, other;
    bool narrowed = false;
};

JoinIndex::JoinIndex(const rt::Args &a, py::handle gen, py::handle iterators, py::handle filter)
    : a_(a), gen_(obj(gen)), iterators_(obj(iterators)), filter_(obj(filter)) {
    if (!filter || filter.is_none() || !PyDict_CheckExact(filter.ptr()) || !PyList_CheckExact(iterators.ptr()) ||
        PyList_GET_SIZE(iterators.ptr()) < 2 || logs::DebugLog(a).on())
        state_ = Refused;
}

JoinIndex::~JoinIndex() = default;

void JoinIndex::build(py::handle ev, py::handle env) {
    state_ = Refused;
    if (parent_of(ev).ptr() != gen_.ptr() || !methods_built(gen_, ev)) return;
    for (py::handle m : {RT_STR("_eval_and"), RT_STR("_handle_binop_cmp"), RT_STR("_get_handler")})
        if (!unreplaced(ev, m)) return;
    // The levels: distinct names, each over a set of tuples the index
    // takes, a range, or something the filter may not mention.
    py::object its = steal(PySequence_List(iterators_.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(its.ptr());
    std::vector<WalkLevel> walk(static_cast<size_t>(n));
    py::object decls = declarations(gen_);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object it = obj(PyList_GET_ITEM(its.ptr(), i));
        if (!PyDict_CheckExact(it.ptr())) return;
        WalkLevel &w = walk[static_cast<size_t>(i)];
        w.name = text_entry(it, RT_STR("iterator"));
        py::object rng = dict_entry(it, RT_STR("range"));
        if (!w.name || !rng) return;
        for (Py_ssize_t k = 0; k < i; ++k)
            if (PyUnicode_Compare(walk[static_cast<size_t>(k)].name.ptr(), w.name.ptr()) == 0) return;
        py::object t = dict_find(rng, RT_STR("type"));
        if (text_is(t, "range_specifier")) {
            w.numbers = true;
        } else if (text_is(t, "named_range") || text_is(t, "named_set") || text_is(t, "named_set_dimension")) {
            py::object set_name = text_entry(rng, RT_STR("name"));
            if (!set_name) return;
            if (resolution::inline_range_decl(decls, set_name)) {
                w.numbers = true;
            } else if (std::shared_ptr<SetEntry> e = set_entry(a_, gen_, set_name)) {
                if (e->elements.empty() || e->length < 0) return;  // (nothing to walk, or nothing indexed)
                w.entry = std::move(e);
                w.set_name = set_name;
            }
        }
    }
    auto level_of = [&](py::handle name) -> Py_ssize_t {
        if (!name) return -1;
        for (Py_ssize_t k = 0; k < n; ++k)
            if (PyUnicode_Compare(walk[static_cast<size_t>(k)].name.ptr(), name.ptr()) == 0) return k;
        return -1;
    };
    // The filter's comparisons (an explicit stack: no recursion).
    std::vector<py::object> comparisons, todo{filter_};
    while (!todo.empty()) {
        py::object node = std::move(todo.back());
        todo.pop_back();
        if (!PyDict_CheckExact(node.ptr())) return;
        py::object t = dict_find(node, RT_STR("type"));
        if (text_is(t, "and")) {
            py::object l = dict_find(node, RT_STR("left")), r = dict_find(node, RT_STR("right"));
            if (!l || !r || comparisons.size() + todo.size() > 64) return;
            todo.push_back(r);
            todo.push_back(l);
            continue;
        }
        if (!text_is(t, "binop")) return;
        comparisons.push_back(node);
    }
    // The fields are read with every level bound, as the filter reads them.
    py::object probe_env = steal(PyDict_Copy(env.ptr()));
    py::object scope_list = steal(PySequence_List(its.ptr()));
    resolution::LoopScope scope(gen_, scope_list);
    for (const WalkLevel &w : walk)
        if (w.entry) set_item(probe_env, w.name, w.entry->elements[0]);
    // A side: its kind, the innermost level it reads (-1: none), and for a
    // field of a level's tuple, the field's position.
    struct Side {
        Kind kind = Kind::Unknown;
        Py_ssize_t level = -1, position = -1;
    };
    auto side_of = [&](py::handle node, Side &s) -> bool {
        if (!PyDict_CheckExact(node.ptr())) return false;
        py::object t = dict_find(node, RT_STR("type"));
        if (text_is(t, "number")) {
            py::object v = dict_find(node, RT_STR("value"));
            if (v && (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()))) s.kind = Kind::Numbers;
            return true;
        }
        if (text_is(t, "name")) {
            s.level = level_of(text_entry(node, RT_STR("value")));
            if (s.level >= 0) {
                const WalkLevel &w = walk[static_cast<size_t>(s.level)];
                s.kind = w.numbers ? Kind::Numbers : w.entry ? Kind::Tuples : Kind::Unknown;
            }
            return true;
        }
        if (!text_is(t, "field_access")) return true;  // Unknown: read by nothing of the join
        py::object base = dict_entry(node, RT_STR("base"));
        s.level = level_of(base_loop(base));
        if (s.level < 0) return true;
        const WalkLevel &w = walk[static_cast<size_t>(s.level)];
        if (!w.entry) return true;
        Shape shape{w.name, w.set_name, base, text_entry(node, RT_STR("field")), py::object()};
        if (!shape.field) return true;
        const Py_ssize_t p = field_position(gen_, ev, shape, w.entry->length);
        if (p < 0) return true;
        // No item may read as the access's own text (an undecided
        // comparison), and the access must read the item at p.
        py::object fallback = field_fallback_text(node);
        if (!fallback) return true;
        for (const auto &x : w.entry->elements) {
            PyObject *v = PyTuple_GET_ITEM(x.ptr(), p);
            if (PyUnicode_CheckExact(v) && PyUnicode_Compare(v, fallback.ptr()) == 0) return true;
        }
        py::object coef, val;
        unpack2(eval(ev, node, probe_env), coef, val);
        if (has_coefs(coef) || !reads_as_item(val.ptr(), PyTuple_GET_ITEM(w.entry->elements[0].ptr(), p)))
            return true;
        s.position = p;
        s.kind = items_kind(*w.entry, p);
        return true;
    };
    std::vector<Level> levels(static_cast<size_t>(n));
    bool any = false;
    // The filter as keeps() reads it, where every side is one it reads.
    std::vector<Comparison> native;
    bool decides = true;
    auto native_side = [&](py::handle node, const Side &s, JoinIndex::Side &out) {
        py::object t = dict_find(node, RT_STR("type"));
        if (text_is(t, "number") && s.kind == Kind::Numbers) {
            py::object coef, val;
            unpack2(eval(ev, node, probe_env), coef, val);
            if (has_coefs(coef) || !PyFloat_CheckExact(val.ptr()) || std::isnan(PyFloat_AS_DOUBLE(val.ptr())))
                return false;
            out.kind = JoinIndex::Side::Number;
            out.value = val;
            return true;
        }
        if (text_is(t, "name") && s.level >= 0 && (s.kind == Kind::Numbers || s.kind == Kind::Tuples)) {
            out.kind = JoinIndex::Side::Loop;
            out.level = static_cast<size_t>(s.level);
            out.tuples = s.kind == Kind::Tuples;
            return true;
        }
        if (text_is(t, "field_access") && s.position >= 0) {
            out.kind = JoinIndex::Side::Field;
            out.level = static_cast<size_t>(s.level);
            out.position = s.position;
            return true;
        }
        return false;
    };
    try {
        for (const py::object &c : comparisons) {
            py::object op = text_entry(c, RT_STR("op"));
            py::object l = dict_entry(c, RT_STR("left")), r = dict_entry(c, RT_STR("right"));
            if (!op || !l || !r) return;
            Side ls, rs;
            if (!side_of(l, ls) || !side_of(r, rs)) return;
            if (decides) {
                Comparison cmp;
                cmp.op = text_is(op, "==")   ? Comparison::Eq
                         : text_is(op, "!=") ? Comparison::Ne
                         : text_is(op, "<")  ? Comparison::Lt
                         : text_is(op, "<=") ? Comparison::Le
                         : text_is(op, ">")  ? Comparison::Gt
                                             : Comparison::Ge;
                decides = native_side(l, ls, cmp.sides[0]) && native_side(r, rs, cmp.sides[1]);
                if (decides) native.push_back(std::move(cmp));
            }
            if (text_is(op, "==")) {
                bool chosen = false;
                // An equality that narrows its inner level.
                for (int k = 0; k < 2; ++k) {
                    const Side &inner = k ? rs : ls, &other = k ? ls : rs;
                    py::handle inner_node = k ? r : l, other_node = k ? l : r;
                    if (inner.position < 0 || inner.level < 1 || other.level >= inner.level) continue;
                    py::object ot = dict_find(other_node, RT_STR("type"));
                    if (!text_is(ot, "number") && !text_is(ot, "name") && !text_is(ot, "field_access")) continue;
                    Level &lv = levels[static_cast<size_t>(inner.level)];
                    if (lv.narrowed) continue;
                    const WalkLevel &w = walk[static_cast<size_t>(inner.level)];
                    py::object map = position_map(*w.entry, inner.position);
                    if (map.is_none()) continue;
                    lv.entry = w.entry;
                    lv.map = map;
                    lv.other = obj(other_node);
                    lv.narrowed = any = chosen = true;
                    break;
                }
                // "==" compares any two values of the model without error;
                // the other side of the equality that narrows a level is
                // read for each combination of the outer loops (where it
                // is no plain value, the level is walked whole).
                if (!chosen && (ls.kind == Kind::Unknown || rs.kind == Kind::Unknown)) return;
                continue;
            }
            if (ls.kind == Kind::Unknown || rs.kind == Kind::Unknown || ls.kind == Kind::Mixed ||
                rs.kind == Kind::Mixed)
                return;
            if (text_is(op, "!=")) {
                if (ls.kind == Kind::Tuples || rs.kind == Kind::Tuples || ls.kind == rs.kind) continue;
                return;
            }
            if (text_is(op, "<") || text_is(op, "<=") || text_is(op, ">") || text_is(op, ">=")) {
                if (ls.kind == Kind::Numbers && rs.kind == Kind::Numbers) continue;
                return;
            }
            return;
        }
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return;  // the walk meets the error itself
    }
    // (Without an equality that narrows a level, a filter keeps() reads
    // still spares the evaluator every combination.)
    if (!any && !decides) return;
    // The whole filter, read once with every level bound (the sets' first
    // elements, a range's loop 0), decides without error.
    bool probe_keeps = false;
    try {
        for (const WalkLevel &w : walk)
            if (w.numbers && !dict_find(probe_env, w.name)) set_item(probe_env, w.name, py::int_(0));
        py::object coef, val;
        unpack2(eval(ev, filter_, probe_env), coef, val);
        if (has_coefs(coef) || PyUnicode_Check(val.ptr())) return;
        probe_keeps = truthy(val);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return;
    }
    levels_ = std::move(levels);
    ev_ = obj(ev);
    for (const WalkLevel &w : walk) names_.push_back(w.name);
    state_ = Built;
    // keeps() answers only where it reads the probe as the evaluator did.
    if (decides) {
        comparisons_ = std::move(native);
        decides_ = true;
        if (keeps(probe_env) != (probe_keeps ? 1 : 0)) {
            decides_ = false;
            comparisons_.clear();
        }
    }
}

py::object JoinIndex::kept(Level &l, py::handle env) {
    try {
        py::object coef, val;
        unpack2(eval(ev_, l.other, env), coef, val);
        if (has_coefs(coef)) return py::object();
        // A name bound in the walk compares as its binding.
        if (text_is(dict_find(l.other, RT_STR("type")), "name")) {
            py::object ident = dict_find(l.other, RT_STR("value"));
            if (ident && PyUnicode_Check(ident.ptr())) {
                if (py::object bound = dict_find(env, ident)) val = bound;
            }
        }
        if (PyUnicode_Check(val.ptr()) && (!PyUnicode_CheckExact(val.ptr()) || !ground_text(l.other, env, val)))
            return py::object();
        py::object at;
        if (PyLong_CheckExact(val.ptr()) || PyBool_Check(val.ptr()) || PyFloat_CheckExact(val.ptr()) ||
            PyUnicode_CheckExact(val.ptr())) {
            at = dict_find(l.map, val);
        } else {
            // (A tuple equals no item of a tuple, but compared with a text
            // item it is an error the walk must meet: the level is walked
            // whole.)
            return py::object();
        }
        py::list out;
        if (at && PyBytes_CheckExact(at.ptr())) {
            const Py_ssize_t m = position_count(at);
            const int64_t *first = first_position(at);
            out = py::list(m);
            for (Py_ssize_t i = 0; i < m; ++i)
                PyList_SET_ITEM(out.ptr(), i, Py_NewRef(l.entry->elements[static_cast<size_t>(first[i])].ptr()));
        }
        return std::move(out);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return py::object();  // the walk meets the error itself
    }
}

bool JoinIndex::current_evaluator() {
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(gen_.ptr(), RT_STR("_expr_evaluator").ptr(), &raw) < 0) throw py::error_already_set();
    py::object ev = py::reinterpret_steal<py::object>(raw);
    return ev && ev.ptr() == ev_.ptr();
}

namespace {

bool nan_float(PyObject *v) { return PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)); }

}  // namespace

bool JoinIndex::side_values(const Side &s, py::handle env, py::object &evaluated, py::object &read) {
    if (s.kind == Side::Number) {
        evaluated = read = s.value;
        return true;
    }
    py::object bound = dict_find(env, names_[s.level]);
    if (!bound) return false;
    if (s.kind == Side::Loop && !s.tuples) {
        // An int of a range: `eval` gives it as a float; "==" and "!="
        // between tuples read the binding.
        if (!PyLong_CheckExact(bound.ptr())) return false;
        const double d = PyLong_AsDouble(bound.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        evaluated = steal(PyFloat_FromDouble(d));
        read = bound;
        return true;
    }
    if (!PyTuple_CheckExact(bound.ptr())) return false;
    if (s.kind == Side::Loop) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bound.ptr()); ++i) {
            PyObject *v = PyTuple_GET_ITEM(bound.ptr(), i);
            if (nan_float(v) || !plain_component(v)) return false;
        }
        evaluated = read = bound;
        return true;
    }
    if (PyTuple_GET_SIZE(bound.ptr()) <= s.position) return false;
    PyObject *v = PyTuple_GET_ITEM(bound.ptr(), s.position);
    if (PyLong_CheckExact(v)) {
        const double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        evaluated = steal(PyFloat_FromDouble(d));
    } else if ((PyFloat_CheckExact(v) && !nan_float(v)) || PyUnicode_CheckExact(v)) {
        evaluated = obj(v);
    } else {
        return false;
    }
    read = evaluated;
    return true;
}

int JoinIndex::keeps(py::handle env) {
    if (!decides_ || state_ != Built || !current_evaluator()) return -1;
    bool all = true;
    for (const Comparison &c : comparisons_) {
        py::object e[2], r[2];
        for (int k = 0; k < 2; ++k)
            if (!side_values(c.sides[k], env, e[k], r[k])) return -1;
        auto python_eq = [](py::handle x, py::handle y) {
            // Exact floats, ints, strs and tuples of them: no code of the model's runs.
            const int eq = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            return eq == 1;
        };
        // A tuple compared with a text is refused by the evaluator: the
        // walk meets that error itself.
        const py::handle x = c.sides[0].kind == Side::Loop ? r[0] : e[0], y = c.sides[1].kind == Side::Loop ? r[1] : e[1];
        if ((PyTuple_CheckExact(x.ptr()) && PyUnicode_Check(y.ptr())) ||
            (PyTuple_CheckExact(y.ptr()) && PyUnicode_Check(x.ptr())))
            return -1;
        bool holds = false;
        switch (c.op) {
        case Comparison::Eq:
            // "==": the values `eval` gives, a name read as its binding.
            holds = python_eq(c.sides[0].kind == Side::Loop ? r[0] : e[0], c.sides[1].kind == Side::Loop ? r[1] : e[1]);
            break;
        case Comparison::Ne: {
            const py::handle l = e[0], rr = e[1];
            if (PyUnicode_CheckExact(l.ptr()) && PyUnicode_CheckExact(rr.ptr())) {
                holds = !python_eq(l, rr);
            } else if (PyTuple_CheckExact(r[0].ptr()) || PyTuple_CheckExact(r[1].ptr())) {
                holds = !python_eq(c.sides[0].kind == Side::Loop ? r[0] : e[0],
                                   c.sides[1].kind == Side::Loop ? r[1] : e[1]);
            } else if (PyFloat_CheckExact(l.ptr()) && PyFloat_CheckExact(rr.ptr())) {
                holds = PyFloat_AS_DOUBLE(l.ptr()) != PyFloat_AS_DOUBLE(rr.ptr());
            } else {
                return -1;
            }
            break;
        }
        default: {
            if (!PyFloat_CheckExact(e[0].ptr()) || !PyFloat_CheckExact(e[1].ptr())) return -1;
            const double x = PyFloat_AS_DOUBLE(e[0].ptr()), y = PyFloat_AS_DOUBLE(e[1].ptr());
            holds = c.op == Comparison::Lt ? x < y : c.op == Comparison::Le ? x <= y : c.op == Comparison::Gt ? x > y : x >= y;
        }
        }
        // (Every comparison is read, as `and` evaluates both its sides.)
        all = all && holds;
    }
    return all ? 1 : 0;
}

py::object JoinIndex::narrow(size_t level, py::handle env) {
    if (state_ == Refused) return py::object();
    if (state_ == Unbuilt) {
        // The evaluator that reads the filter, once there is one (the
        // first combination's filter makes it).
        PyObject *raw = nullptr;
        if (PyObject_GetOptionalAttr(gen_.ptr(), RT_STR("_expr_evaluator").ptr(), &raw) < 0)
            throw py::error_already_set();
        py::object ev = py::reinterpret_steal<py::object>(raw);
        if (!ev) return py::object();
        build(ev, env);
        if (state_ != Built) return py::object();
    }
    if (level >= levels_.size() || !levels_[level].narrowed) return py::object();
    // (A generator whose evaluator was replaced reads as the walk does.)
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(gen_.ptr(), RT_STR("_expr_evaluator").ptr(), &raw) < 0) throw py::error_already_set();
    py::object ev = py::reinterpret_steal<py::object>(raw);
    if (ev.ptr() != ev_.ptr()) return py::object();
    return kept(levels_[level], env);
}

}  // namespace sparseforge::evaluator
