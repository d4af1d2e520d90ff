// Iterator lists: static unrolling into value lists, dynamic iteration with
// dependent domains, the sum-term filter and the tuple-set loop variables.
#include "common.hpp"
#include "../methods.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sparseforge {

namespace resolution {

// Builds a Python range that includes its end, because the bounds of a declared range are both
// members: 1..3 becomes range(1, 4). An end below the start gives an empty range, as 3..1 becomes
// range(3, 2). The sum is done on Python ints, so a huge end cannot wrap.
py::object int_range(py::handle start, py::handle end) {
    py::object s = to_int(start);
    py::object e = to_int(end);
    py::object stop = steal(PyNumber_Add(e.ptr(), py::int_(1).ptr()));
    return steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyRange_Type), s.ptr(), stop.ptr(),
                                              nullptr));
}

// Returns quietly for a range of at most kMaxDomainSize elements and raises a semantic error
// otherwise. The length comes from the range object itself, so nothing is expanded to learn that
// it is too large.
void check_range_size(const rt::Args &a, py::handle range, const char *kind, py::handle name) {
    const Py_ssize_t n = PyObject_Length(range.ptr());
    if (n >= 0 && n <= kMaxDomainSize) return;
    // A negative length means the call failed. Only OverflowError is an answer here (the range is
    // longer than Py_ssize_t can hold); other errors travel on.
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();  // more elements than an index can count
    }
    py::object first = rt::attr(range, RT_STR("start"));
    py::object stop = rt::attr(range, RT_STR("stop"));
    py::object last = steal(PyNumber_Subtract(stop.ptr(), py::int_(1).ptr()));
    // For the step of 1 that int_range produces, stop minus start is the element count, and Python
    // ints give it exactly even where PyObject_Length overflowed. For 1..5 the stop is 6, so the
    // message shows last 5 and count 5.
    py::object count = steal(PyNumber_Subtract(stop.ptr(), first.ptr()));
    raise_semantic_global(a, cat({RT_STR("Domain too large: "), py::str(kind), RT_STR(" '"), name, RT_STR("' ("), first,
                                  RT_STR(".."), last, RT_STR(") holds "), count, RT_STR(" elements; the limit is "),
                                  py::int_(kMaxDomainSize), RT_STR(" elements per domain")}));
}

// Appends one level to `path` and multiplies its domain size into `product`, both updated in place
// for the caller. It raises once the product passes kMaxCombinations; a product equal to the limit
// is still accepted.
void enter_product_level(const rt::Args &a, std::vector<ProductLevel> &path, long double &product,
                         ProductLevel level) {
    const Py_ssize_t n = PyObject_Length(level.domain.ptr());
    if (n < 0) throw py::error_already_set();
    // The level joins the path before the check, so that the message below also lists the iterator
    // that broke the limit.
    path.push_back(std::move(level));
    // A long double grows without wrapping: three domains of 10^7 elements give 10^21, which a
    // 64-bit integer could not hold and might show as a small number. Rounding matters little
    // here, as the message recounts exactly.
    product *= static_cast<long double>(n);
    if (product <= static_cast<long double>(kMaxCombinations)) return;
    // The exact count, in Python ints, for the message.
    py::object count = py::int_(1);
    py::list parts;
    parts.append(RT_STR("Domain too large: iterators "));
    for (size_t i = 0; i < path.size(); ++i) {
        const ProductLevel &l = path[i];
        if (i) parts.append(RT_STR(", "));
        parts.append(concat({RT_STR("'"), text(l.name), RT_STR("' in ")}));
        // A named domain is shown by its name, an unnamed range by its two inclusive bounds, and
        // anything else by a neutral phrase.
        if (l.domain_name) {
            parts.append(text(l.domain_name));
        } else if (PyRange_Check(l.domain.ptr())) {
            py::object stop = rt::attr(l.domain, RT_STR("stop"));
            py::object last = steal(PyNumber_Subtract(stop.ptr(), py::int_(1).ptr()));
            parts.append(concat({text(rt::attr(l.domain, RT_STR("start"))), RT_STR(".."), text(last)}));
        } else {
            parts.append(RT_STR("its domain"));
        }
        py::object size = steal(PyLong_FromSsize_t(PyObject_Length(l.domain.ptr())));
        count = steal(PyNumber_Multiply(count.ptr(), size.ptr()));
    }
    parts.append(concat({RT_STR(" give "), text(count), RT_STR(" combinations; the limit is "),
                         py::str(std::to_string(kMaxCombinations)), RT_STR(" combinations per iterator list")}));
    raise_semantic_global(a, join(RT_STR(""), parts));
}

namespace {

// The walks under way in this thread, innermost last.
thread_local std::vector<NestedWalk *> walks_under_way;

}  // namespace

// A walk started while another walk of the same object is under way on this thread begins with a
// copy of that walk's path and running products, so the combination limit covers the nesting as a
// whole. Walks of other objects are skipped. base_ marks where this walk's own levels start.
NestedWalk::NestedWalk(const rt::Args &a, py::handle self) : a_(a), self_(self.ptr()) {
    for (auto it = walks_under_way.rbegin(); it != walks_under_way.rend(); ++it) {
        if ((*it)->self_ != self_) continue;
        path_ = (*it)->path_;
        products_ = (*it)->products_;
        break;
    }
    base_ = path_.size();
    walks_under_way.push_back(this);
}

// Removes this walk by identity, searching from the innermost end, so the entries of other walks
// stay whatever the position of this one.
NestedWalk::~NestedWalk() {
    for (size_t i = walks_under_way.size(); i-- > 0;) {
        if (walks_under_way[i] != this) continue;
        walks_under_way.erase(walks_under_way.begin() + static_cast<long>(i));
        break;
    }
}

// Called each time a level is entered, including again for a new outer value. Cutting both vectors
// back to base_ + depth first drops what the previous visit left there. With base_ 0 and sizes 10,
// 20, 5 the products are 10, 200, 1000; entering depth 1 again with a domain of 3 cuts them to 10
// and appends 30.
void NestedWalk::enter(size_t depth, ProductLevel level) {
    path_.resize(base_ + depth);
    products_.resize(base_ + depth);
    // products_ holds the running product up to each level, so its last entry is the product of
    // all enclosing levels, or 1 when there are none.
    long double product = products_.empty() ? 1.0L : products_.back();
    enter_product_level(a_, path_, product, std::move(level));
    products_.push_back(product);
}

// Turns a range into a list, checking its size first so that an oversized one is refused before
// memory is taken for it. A domain that is not a range is returned as the same object, not a copy.
py::object listed_domain(const rt::Args &a, py::handle domain, const char *kind, py::handle name) {
    if (!PyRange_Check(domain.ptr())) return obj(domain);
    check_range_size(a, domain, kind, name);
    return steal(PySequence_List(domain.ptr()));
}

// A data entry is either the elements themselves or a dict record holding them under "elements". A
// dict without that key counts as the elements.
py::object set_elements(py::handle entry) {
    if (PyDict_Check(entry.ptr()) && contains(entry, RT_STR("elements"))) return item(entry, RT_STR("elements"));
    return obj(entry);
}

// Returns the first inline range declaration of that name, or a null object when there is none;
// callers test the result as a condition.
py::object inline_range_decl(py::handle decls, py::handle range_name) {
    for (py::handle d : decls) {
        if (is(item(d, RT_STR("type")), RT_STR("range_declaration_inline")) &&
            rt::eq(item(d, RT_STR("name")), range_name))
            return obj(d);
    }
    return py::object();
}

namespace {

// Nothing means that no set declaration bears the name. Plain is an untyped set declaration, and
// Typed is a typed set whose elements are not tuples.
enum DomainKind { Nothing, Tuples, Plain, Typed };

// The kind of set that the first set declaration of that name declares
// (`decl` gets it): a set-of-tuples kind and a typed set of a tuple type
// are Tuples.
DomainKind domain_kind(py::handle decls, py::handle range_name, py::object &decl) {
    DomainKind kind = Nothing;
    for (py::handle d : decls) {
        py::object t = item(d, RT_STR("type"));
        if (is_tuple_set_kind(t) &&
            rt::eq(item(d, RT_STR("name")), range_name))
            kind = Tuples;
        else if (is(t, RT_STR("set_declaration")) && rt::eq(item(d, RT_STR("name")), range_name))
            kind = Plain;
        else if ((is(get(d, RT_STR("type")), RT_STR("typed_set")) ||
                  is(get(d, RT_STR("type")), RT_STR("typed_set_external"))) &&
                 rt::eq(get(d, RT_STR("name")), range_name))
            // A typed set of a tuple type ({Arc} S) is a set of tuples.
            kind = declares_tuples(decls, d) ? Tuples : Typed;
        // The first matching declaration decides, so a later one with the same name has no effect
        // on the kind or on `decl`.
        if (kind != Nothing) {
            decl = py::reinterpret_borrow<py::object>(d);
            break;
        }
    }
    return kind;
}

}  // namespace

// An inline range of the same name takes precedence over a set, in the same order as named_domain
// resolves names, so the answer agrees with the domain that is really walked.
bool named_tuple_set(py::handle self, py::handle range_name) {
    py::object decls = declarations(self);
    if (inline_range_decl(decls, range_name)) return false;
    py::object decl;
    return domain_kind(decls, range_name, decl) == Tuples;
}

namespace {

// A tuple type named by a non-empty str, or by a dict holding one under
// "name"; a null object otherwise.
py::object type_name_of(py::handle v) {
    // Accepts a null handle so that callers can pass on the result of a lookup without testing it
    // first.
    if (!v) return py::object();
    if (PyDict_Check(v.ptr())) {
        py::object n = get(v, RT_STR("name"));
        return PyUnicode_Check(n.ptr()) && PyUnicode_GET_LENGTH(n.ptr()) > 0 ? n : py::object();
    }
    return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0 ? obj(v) : py::object();
}

// The tuple types of data records replaced by their elements: {set name:
// (the data dict, the list stored there, the type's name)}.
struct DataTupleTypes final : NativeState {
    struct Note {
        // The references are owning. While a note exists, its dict and list stay alive, so their
        // addresses cannot be reused by other objects and the pointer comparison in
        // noted_tuple_type stays meaningful.
        py::object data, list, type;
    };
    std::unordered_map<std::string, Note> notes;
    // Reports the two containers to Python's cycle collector, since they can be part of a
    // reference cycle. The type is a str, which refers to no other object and needs no visit.
    int traverse(visitproc visit, void *arg) const override {
        for (const auto &[name, n] : notes) {
            Py_VISIT(n.data.ptr());
            Py_VISIT(n.list.ptr());
        }
        return 0;
    }
    py::object snapshot() const override {
        py::dict out;
        for (const auto &[name, n] : notes) out[py::str(name)] = n.type;
        return out;
    }
};

// The tuple type noted for the set's data entry `entry` of `data`, or null.
py::object noted_tuple_type(py::handle self, py::handle set_name, py::handle data, py::handle entry) {
    // A note counts only if both the data dict and the list stored in it are the very objects seen
    // when it was made. Putting another list under the set's name therefore makes the old note
    // stop applying, while editing the same list in place keeps it.
    std::string key;
    py::object holder;
    if (!PyList_CheckExact(entry.ptr()) || !exact_str_text(set_name, key)) return py::object();
    const DataTupleTypes *noted = find_native_state<DataTupleTypes>(self, RT_STR("_data_tuple_types"), holder);
    if (!noted) return py::object();
    auto hit = noted->notes.find(key);
    if (hit == noted->notes.end() || hit->second.data.ptr() != data.ptr() || hit->second.list.ptr() != entry.ptr())
        return py::object();
    return hit->second.type;
}

}  // namespace

// Must run after the record's elements have been stored in data_dict: the note is tied to the list
// found there now, and nothing is noted if the entry is missing or is not an exact list. A record
// without a usable "tuple_type" leaves any earlier note in place.
void note_stored_tuple_set(py::handle self, py::handle set_name, py::handle record) {
    std::string key;
    if (!PyDict_Check(record.ptr()) || !exact_str_text(set_name, key)) return;
    py::object type = type_name_of(get(record, RT_STR("tuple_type")));
    py::object data = rt::attr(self, RT_STR("data_dict"));
    if (!type || !PyDict_CheckExact(data.ptr())) return;
    py::object list = dict_find(data, set_name);
    if (!list || !PyList_CheckExact(list.ptr())) return;
    py::object holder;
    DataTupleTypes &noted = native_state<DataTupleTypes>(self, RT_STR("_data_tuple_types"), holder);
    DataTupleTypes::Note note{data, list, steal(PyUnicode_FromObject(type.ptr()))};
    // (A note replaced is let go once the map is whole again.)
    DataTupleTypes::Note replaced;
    // try_emplace leaves an existing entry untouched and reports made as false, so an older note
    // for the same set has to be swapped out by hand.
    if (auto [at, made] = noted.notes.try_emplace(key, note); !made) {
        replaced = std::move(at->second);
        at->second = std::move(note);
    }
}

// Finds the name of the tuple type of a set's elements, or a null object if the name is an inline
// range, is not a set of tuples, or has no known type. What the data says (the record's own
// "tuple_type", or the note left by note_stored_tuple_set) comes before what the declaration says.
py::object set_tuple_type(py::handle self, py::handle set_name) {
    py::object decls = declarations(self);
    if (inline_range_decl(decls, set_name)) return py::object();
    py::object decl;
    if (domain_kind(decls, set_name, decl) != Tuples) return py::object();
    py::object type;
    py::object data = rt::attr(self, RT_STR("data_dict"));
    if (PyDict_Check(data.ptr())) {
        py::object entry = get(data, set_name);
        if (PyDict_Check(entry.ptr()))
            type = type_name_of(get(entry, RT_STR("tuple_type")));
        else
            type = noted_tuple_type(self, set_name, data, entry);
    }
    // The keys are tried in this order and the first usable name wins; none is read when the data
    // has already supplied a type.
    for (py::handle key : {RT_STR("tuple_type"), RT_STR("tuple_type_name"), RT_STR("element_type")}) {
        if (type) break;
        type = type_name_of(get(decl, key));
    }
    if (!type) return py::object();
    PyObject *raw = nullptr;
    // A missing attribute is not an error here: the call then returns 0 and leaves `raw` null, and
    // the set is treated as having no known type.
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("tuple_types").ptr(), &raw) < 0) throw py::error_already_set();
    py::object types = py::reinterpret_steal<py::object>(raw);
    // A type name is only returned if tuple_types has an entry for it, so callers never receive a
    // name that the model does not define.
    if (!types || !PyDict_Check(types.ptr()) || !dict_find(types, type)) return py::object();
    return type;
}

namespace {

// The innermost LoopScope open on this thread (a plain pointer in the
// thread's static block: nothing is allocated for it).
__attribute__((tls_model("initial-exec"))) thread_local LoopScope *innermost_scope = nullptr;

}  // namespace

// Scopes form a chain through outer_, with the newest at the head for this thread. Because the
// destructor simply puts the previous head back, scopes must end in the reverse order of their
// creation and on the thread that created them.
LoopScope::LoopScope(py::handle self, py::handle iterators)
    : self_(self.ptr()), iterators_(obj(iterators)), outer_(innermost_scope) {
    innermost_scope = this;
}

LoopScope::~LoopScope() { innermost_scope = outer_; }

// Looks a name up among the loops open for this object, innermost first. Typed also fills `type`,
// Untyped means a loop binds the name but no tuple type is known, and Unbound means that no open
// loop binds it. The name must be a str, as it is compared with PyUnicode_Compare.
LoopScope::Binding LoopScope::binding(py::handle self, py::handle name, py::object &type) {
    PyObject *asked = nullptr;  // the iterator list of the last scope asked
    for (LoopScope *s = innermost_scope; s; s = s->outer_) {
        // (A scope for the same list around a walk's own says nothing more.)
        if (s->self_ != self.ptr() || s->iterators_.ptr() == asked) continue;
        // for_each_combination opens a scope and walk_dynamic opens another for the same list.
        // Only the inner one follows the walk through bind_first, so asking the outer one too
        // could report an iterator that the walk has not bound yet.
        asked = s->iterators_.ptr();
        if (!s->read_) {
            // The names and sets of the iterators, read once (from a copy of
            // the list: reading can run no code of the model's, but the
            // list is the model's).
            s->read_ = true;
            if (PyList_Check(s->iterators_.ptr())) {
                py::object copy = steal(PySequence_List(s->iterators_.ptr()));
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.ptr()); ++i) {
                    py::object it = obj(PyList_GET_ITEM(copy.ptr(), i));
                    if (!PyDict_CheckExact(it.ptr())) continue;
                    Name n;
                    // The level is the position in the iterator list, not in names_, because
                    // unusual entries are skipped. If the second of three iterators is skipped,
                    // the third is names_[1] but keeps level 2, which is what bound_ is compared
                    // with.
                    n.level = static_cast<size_t>(i);
                    n.name = dict_find(it, RT_STR("iterator"));
                    if (!n.name || !PyUnicode_CheckExact(n.name.ptr())) continue;
                    py::object rng = dict_find(it, RT_STR("range"));
                    py::object t = rng && PyDict_CheckExact(rng.ptr()) ? dict_find(rng, RT_STR("type")) : py::object();
                    if (t && PyUnicode_CheckExact(t.ptr()) && is_one_of(t, {"named_range", "named_set", "named_set_dimension"})) {
                        py::object set_name = dict_find(rng, RT_STR("name"));
                        if (set_name && PyUnicode_CheckExact(set_name.ptr())) n.set_name = set_name;
                    }
                    s->names_.push_back(std::move(n));
                }
            }
        }
        // Going backwards makes the last iterator win when a name occurs twice in one list, as its
        // value is also the one that overwrites the other in the environment.
        for (size_t k = s->names_.size(); k-- > 0;) {
            Name &n = s->names_[k];
            if (n.level >= s->bound_) continue;
            if (n.name.ptr() != name.ptr() && PyUnicode_Compare(n.name.ptr(), name.ptr()) != 0) continue;
            // The type is looked up on first demand and kept for the life of the scope, even when
            // the lookup found none, so repeated questions inside a loop do not search the
            // declarations again.
            if (!n.resolved) {
                if (n.set_name) n.type = set_tuple_type(obj(self), n.set_name);
                n.resolved = true;
            }
            // The search stops here even without a type: an inner iterator hides an outer one of
            // the same name, whose type must not be reported in its place.
            if (!n.type) return Untyped;
            type = n.type;
            return Typed;
        }
    }
    return Unbound;
}

// Resolves a name to the values it stands for. An inline range comes first and is returned as a
// range object, not a list, so its size is still to be checked by the caller; a name that is
// neither range nor set raises.
py::object named_domain(const rt::Args &a, py::handle self, py::handle range_name) {
    py::object decls = declarations(self);
    if (py::object d = inline_range_decl(decls, range_name)) {
        auto bound = method(self, RT_STR("_eval_bound"));
        py::object start = bound(item(d, RT_STR("start")));
        py::object end = bound(item(d, RT_STR("end")));
        return int_range(start, end);
    }
    py::object decl;
    const DomainKind kind = domain_kind(decls, range_name, decl);
    if (kind == Nothing)
        raise(method(self, RT_STR("_not_found_error"))(py::str("range or set"), range_name));
    py::object data = rt::attr(self, RT_STR("data_dict"));
    if (kind == Tuples) return tuple_set(a.global("TupleSetHelper"), range_name, rt::attr(self, RT_STR("ast")), data);
    if (kind == Plain) {
        py::object entry = get(data, range_name);
        // For a plain set a None entry counts as absent. The declared value is used next, and
        // without one the set is empty.
        if (!entry.is_none()) return set_elements(entry);
        if (contains(decl, RT_STR("value"))) return item(decl, RT_STR("value"));
        return py::list();
    }
    // For a typed set the presence of the key decides, and a missing or falsy declared value gives
    // an empty list.
    if (contains(data, range_name)) return set_elements(item(data, range_name));
    py::object value = get(decl, RT_STR("value"));
    return truthy(value) ? value : py::object(py::list());
}

}  // namespace resolution

using namespace resolution;

// Returns two parallel lists, the iterator names and their value lists. Each domain is evaluated
// on its own, with no loop values at hand, so bounds that depend on another iterator belong to
// walk_dynamic instead.
py::object gen_unroll_iterators(Args &a) {
    auto [self, iterators] = a.take<2>();
    py::list loop_vars, loop_ranges;
    for (py::handle it : iterators) {
        py::object name = item(it, RT_STR("iterator"));
        py::object rng = item(it, RT_STR("range"));
        py::object t = item(rng, RT_STR("type"));
        if (is(t, RT_STR("range_specifier"))) {
            auto bound = method(self, RT_STR("_eval_bound"));
            py::object start = bound(item(rng, RT_STR("start")));
            py::object end = bound(item(rng, RT_STR("end")));
            loop_ranges.append(listed_domain(a, int_range(start, end), "the range of iterator", name));
        } else if (is(t, RT_STR("named_range")) || is(t, RT_STR("named_set"))) {
            py::object range_name = item(rng, RT_STR("name"));
            loop_ranges.append(listed_domain(a, named_domain(a, self, range_name), "range", range_name));
        } else {
            raise(method(self, RT_STR("_unsupported_type_error"))(py::str("iterator range type"), t));
        }
        loop_vars.append(name);
    }
    return py::make_tuple(loop_vars, loop_ranges);
}

namespace resolution {

// The nullptr becomes an empty std::function, which the full version tests before asking it to
// narrow a level.
void walk_dynamic(const rt::Args &a, py::handle self, py::handle iterators_arg, py::handle outer_env,
                  const std::function<void(py::handle env, py::handle values)> &visit) {
    walk_dynamic(a, self, iterators_arg, outer_env, nullptr, visit);
}

// Visits every combination in nested-loop order with one explicit stack of levels instead of
// recursion. For i in 1..2 and j in i..2 the visits are (1, 1), (1, 2), (2, 2), as the domain of j
// is computed anew for each i. `env` is one dict changed in place, so a visitor that keeps it must
// copy it.
void walk_dynamic(const rt::Args &a, py::handle self, py::handle iterators_arg, py::handle outer_env,
                  const std::function<py::object(size_t level, py::handle env)> &narrow,
                  const std::function<void(py::handle env, py::handle values)> &visit) {
    if (!PyList_Check(iterators_arg.ptr())) rt::raise_arg_type("iterators", "list", iterators_arg);
    if (!PyDict_Check(outer_env.ptr())) rt::raise_arg_type("outer_env", "dict", outer_env);
    py::list iterators = py::reinterpret_borrow<py::list>(iterators_arg);
    LoopScope scope(self, iterators);
    // The walk binds its variables in a copy, so the caller's dict is unchanged, even when an
    // exception leaves the walk halfway.
    py::dict env = py::reinterpret_steal<py::dict>(steal(PyDict_Copy(outer_env.ptr())).release());
    const size_t n = iterators.size();
    // No iterators means exactly one combination, the empty one, so the visitor still runs once.
    if (n == 0) {
        visit(env, py::tuple());
        return;
    }

    struct Level {
        py::object name, values, saved;  // values: an iterator; saved: the binding noted on entry (null when unbound)
    };
    std::vector<Level> levels(n);
    std::vector<py::object> fixed(n);  // domains that do not depend on the loop values
    auto dynamic_bound = method(self, RT_STR("_eval_bound_dynamic"));
    // The domains on the way to the current level, with those of the
    // enclosing walks, for the bound on combinations.
    NestedWalk budget(a, self);

    // A range is walked as it is, never built as a list.  `domain_name` gets
    // the name of a named domain.
    auto domain_for = [&](size_t i, py::handle it, py::handle name, py::object &domain_name) -> py::object {
        if (!PyDict_CheckExact(it.ptr())) rt::raise_arg_type("it", "dict", it);
        py::object rng = get(it, RT_STR("range"));
        if (!truthy(rng)) rng = py::dict();
        py::object t = get(rng, RT_STR("type"));
        if (is(t, RT_STR("range_specifier"))) {
            // The bounds are evaluated on each entry to the level, since `env` may hold other
            // values of the outer iterators than last time.
            py::object start = dynamic_bound(get(rng, RT_STR("start")), env);
            py::object end = dynamic_bound(get(rng, RT_STR("end")), env);
            py::object range = int_range(start, end);
            check_range_size(a, range, "the range of iterator", name);
            return range;
        }
        if (is(t, RT_STR("named_range")) || is(t, RT_STR("named_set")) || is(t, RT_STR("named_set_dimension"))) {
            domain_name = get(rng, RT_STR("name"));
            // A named domain is resolved once per walk and then reused on each entry to its level.
            // A copied list also keeps the iteration steady if a visitor changes the data
            // meanwhile.
            if (!fixed[i]) {
                py::object range_name = domain_name;
                py::object domain = named_domain(a, self, range_name);
                if (PyRange_Check(domain.ptr()))
                    check_range_size(a, domain, "range", range_name);
                else
                    domain = steal(PySequence_List(domain.ptr()));  // a copy of the data's own list
                fixed[i] = std::move(domain);
            }
            return fixed[i];
        }
        raise(method(self, RT_STR("_unsupported_type_error"))(py::str("iterator range type"), t));
    };
    auto enter = [&](size_t i) {
        py::object it = iterators[i];
        Level &l = levels[i];
        l.name = get(it, RT_STR("iterator"));
        py::object domain_name;
        // While the domain of iterator i is being computed only the iterators before it count as
        // bound, so its own name cannot be taken for a loop variable in its own bounds. The second
        // call, after the domain is known, adds it.
        scope.bind_first(i);
        py::object domain = domain_for(i, it, l.name, domain_name);
        scope.bind_first(i + 1);
        budget.enter(i, {l.name, domain, domain_name});
        // (The whole domain counts against the budget, as on the plain walk.)
        if (narrow && i > 0) {
            // A null result from `narrow` keeps the whole domain. Level 0 is never narrowed, as no
            // iterator of this walk has a value yet.
            if (py::object few = narrow(i, env)) domain = std::move(few);
        }
        l.values = steal(PyObject_GetIter(domain.ptr()));
        guard_key(l.name);
        // Noted before the first value is bound, so that restore can bring back an outer variable
        // of the same name: if i was 7 outside, it is 7 again once this level is exhausted.
        l.saved = dict_find(env, l.name);
    };
    auto restore = [&](Level &l) {
        if (l.saved) {
            set_item(env, l.name, l.saved);
        } else if (PyDict_DelItem(env.ptr(), l.name.ptr()) < 0) {  // name checked on entry
            // The key is absent when the domain was empty and no value was ever bound, so a
            // KeyError is expected and dropped.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    };

    std::vector<py::object> acc(n);
    size_t level = 0;
    enter(0);
    for (;;) {
        Level &l = levels[level];
        // A null result means either the end of the domain or an error; the PyErr_Occurred test in
        // the other branch tells them apart.
        py::object v = py::reinterpret_steal<py::object>(PyIter_Next(l.values.ptr()));
        if (v) {
            set_item(env, l.name, v);
            acc[level] = v;
            if (level + 1 == n) {
                // A new tuple is made for each combination, so unlike `env` it can be kept by the
                // visitor without copying.
                py::tuple values(n);
                for (size_t i = 0; i < n; ++i) values[i] = acc[i];
                rt::let_other_threads_run();
                visit(env, values);
            } else {
                ++level;
                enter(level);
            }
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            // An exhausted level gives back its variable before the level above takes its next
            // value. When that value leads down again, enter computes a fresh domain and iterator
            // for this level.
            restore(l);
            if (level == 0) break;
            --level;
        }
    }
}

// Gives the visitor an environment for each combination. If the object's own iteration method has
// not been replaced, the combinations are streamed from walk_dynamic, each with its own copy of
// the environment; a replacement is called instead and must yield (environment, values) pairs.
void for_each_combination(const rt::Args &a, py::handle self, py::handle iterators, py::handle outer,
                          const std::function<void(py::object env2)> &visit) {
    LoopScope scope(self, iterators);
    if (unreplaced(self, RT_STR("_iterate_iterators_dynamic"))) {
        walk_dynamic(a, self, iterators, outer,
                     [&](py::handle env, py::handle) { visit(steal(PyDict_Copy(env.ptr()))); });
        return;
    }
    py::object combinations = method(self, RT_STR("_iterate_iterators_dynamic"))(iterators, outer);
    for (py::handle combination : combinations) {
        py::object env2, values;
        unpack2(combination, env2, values);
        visit(env2);
    }
}

}  // namespace resolution

// Collects the whole walk into a list of (environment, values) pairs. The environment is copied
// for each pair, because otherwise all of them would share the one dict that the walk keeps
// changing.
py::object gen_iterate_iterators_dynamic(Args &a) {
    auto [self, iterators, outer_env] = a.take<3>();
    py::list results;
    walk_dynamic(a, self, iterators, outer_env, [&](py::handle env, py::handle values) {
        results.append(py::make_tuple(steal(PyDict_Copy(env.ptr())), values));
    });
    return results;
}

// Binds the loop variables to one index tuple in a copy of `env` and evaluates the index
// constraint there. It returns that copy together with the decision, so the caller can evaluate
// the term with the same bindings.
py::object gen_should_include_sum_term(Args &a) {
    auto [self, loop_vars, idx_tuple, tuple_set_names, env, index_constraint, expr, eval_env] = a.take<8>();
    (void)expr;
    (void)eval_env;
    py::dict env2 = py::reinterpret_steal<py::dict>(steal(PyDict_Copy(env.ptr())).release());
    // Variables and values are paired by position and the shorter sequence ends the loop. The size
    // macros check no types, so loop_vars must be a list and idx_tuple a tuple.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(loop_vars.ptr()) && i < PyTuple_GET_SIZE(idx_tuple.ptr()); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(loop_vars.ptr(), i));
        py::object val = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(idx_tuple.ptr(), i));
        // An element of a tuple set may arrive as another sequence, such as the list [1, 2]; it is
        // bound as the tuple (1, 2).
        if (contains(tuple_set_names, v) && !PyTuple_Check(val.ptr())) val = steal(PySequence_Tuple(val.ptr()));
        set_item(env2, v, val);
    }
    bool include = true;
    if (!index_constraint.is_none()) {
        try {
            py::object pair = method(self, RT_STR("_eval_expr"))(index_constraint, env2);
            py::object items = steal(PySequence_Tuple(pair.ptr()));
            if (PyTuple_GET_SIZE(items.ptr()) != 2) {
                PyErr_Format(PyExc_ValueError, "expected a pair, got %zd items", PyTuple_GET_SIZE(items.ptr()));
                throw py::error_already_set();
            }
            // The second item of the evaluated pair is the truth of the condition, so a pair
            // ending in 0 or False drops the term. Without a constraint the term is kept.
            include = truthy(PyTuple_GET_ITEM(items.ptr(), 1));
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            include = true;  // a condition that cannot be decided keeps the term
        }
    }
    return py::make_tuple(env2, py::bool_(include));
}

// Returns the loop variables that run over sets of tuples, not the names of those sets: for an
// iterator a over a tuple set Arcs, the result holds a.
py::object gen_get_tuple_set_names(Args &a) {
    auto [self, iterators] = a.take<2>();
    py::set names;
    for (py::handle it : iterators) {
        py::object rng = get(it, RT_STR("range"), py::dict());
        if (!is(get(rng, RT_STR("type")), RT_STR("named_set"))) continue;
        py::object decl = method(self, RT_STR("_find_decl"))(get(rng, RT_STR("name")));
        // A set without a declaration is passed over here instead of raising.
        if (!truthy(decl)) continue;
        if (declares_tuples(declarations(self), decl)) {
            py::object var = get(it, RT_STR("iterator"));
            guard_key(var);
            names.add(var);
        }
    }
    return names;
}

}  // namespace sparseforge
