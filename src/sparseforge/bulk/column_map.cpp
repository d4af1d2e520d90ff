// Noting and reading the columns of indexed declarations over ranges and
// over sets of tuples (see column_map.hpp).
//
// Each note is kept natively on the generator (pyops::NativeState: the
// columns over ranges under `_range_column_index`, those over tuples under
// `_tuple_column_index`): the registry it describes, the registry's change
// stamp, and what each declaration's registration gave.
#include "column_map.hpp"
#include "../resolution/common.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace sparseforge::bulk {

using namespace pyops;

namespace {

// A Python int that fits a long long.
bool as_long_long(py::handle v, long long &out) { return exact_int(v, out); }

// The columns of one declaration over a set of tuples: the first, and the
// names (an exact tuple of exact strs).
struct NotedTuples {
    long long base = 0;
    py::object names;
};

py::object copy_of(const DeclColumns &c) {
    py::tuple starts(c.starts.size()), counts(c.counts.size());
    for (size_t d = 0; d < c.starts.size(); ++d) {
        starts[d] = py::int_(c.starts[d]);
        counts[d] = py::int_(c.counts[d]);
    }
    return py::make_tuple(py::int_(c.base), starts, counts);
}
py::object copy_of(const NotedTuples &t) { return py::make_tuple(py::int_(t.base), t.names); }

template <class Columns>
struct Note final : NativeState {
    py::object registry;  // none: no note
    unsigned long long stamp = 0;
    std::unordered_map<std::string, Columns> decls;
    int traverse(visitproc visit, void *arg) const override {
        Py_VISIT(registry.ptr());
        return 0;
    }
    py::object snapshot() const override {
        if (!registry) return py::none();
        py::dict decls_copy;
        for (const auto &[name, columns] : decls) decls_copy[py::str(name)] = copy_of(columns);
        return py::make_tuple(registry, decls_copy);
    }
    // Whether the note describes `registry` as it stands.
    bool current(py::handle r) const { return registry && registry.ptr() == r.ptr() && watchers::change_current(stamp); }
};
using RangeNote = Note<DeclColumns>;
using TupleNote = Note<NotedTuples>;

py::handle range_note_name() { return RT_STR("_range_column_index"); }
py::handle tuple_note_name() { return RT_STR("_tuple_column_index"); }

}  // namespace

bool RegistrationRun::start() {
    if (!PyDict_CheckExact(registry_.ptr()) || !PyList_CheckExact(names_.ptr()) ||
        !PyUnicode_CheckExact(decl_name_.ptr()) || !watchers::change_watch(registry_, stamp_))
        return false;
    base_ = PyList_GET_SIZE(names_.ptr());
    active_ = true;
    return true;
}

bool RegistrationRun::completed(Py_ssize_t made) {
    if (!active_) return false;
    active_ = false;
    return watchers::change_current(stamp_) && PyList_GET_SIZE(names_.ptr()) == base_ + made;
}

template <class Note>
Note &RegistrationRun::noted_declarations(py::handle attr, py::object &holder) {
    Note &note = native_state<Note>(self_, attr, holder);
    if (!note.current(registry_)) {
        note.decls.clear();  // (texts and numbers only)
        py::object replaced = std::exchange(note.registry, obj(registry_));
        note.stamp = stamp_;
    }
    return note;
}

ColumnRun::ColumnRun(py::handle self, py::handle registry, py::handle names, py::handle decl_name,
                     const std::vector<py::object> &dimensions)
    : RegistrationRun(self, registry, names, decl_name) {
    if (dimensions.empty()) return;
    for (const auto &range : dimensions) {
        if (!PyRange_Check(range.ptr())) return;
        long long start, step;
        if (!as_long_long(rt::attr(range, RT_STR("start")), start) ||
            !as_long_long(rt::attr(range, RT_STR("step")), step) || step != 1)
            return;
        const Py_ssize_t count = PyObject_Length(range.ptr());
        if (count < 0) {
            PyErr_Clear();
            return;
        }
        columns_.starts.push_back(start);
        columns_.counts.push_back(count);
    }
    // Strides: the last dimension varies fastest.  The product is within
    // the declaration limit, checked before any column is made.
    columns_.strides.assign(columns_.counts.size(), 1);
    for (size_t d = columns_.counts.size() - 1; d > 0; --d)
        columns_.strides[d - 1] = columns_.strides[d] * columns_.counts[d];
    if (start()) columns_.base = base_;
}

void ColumnRun::finish() {
    std::string name;
    if (!active_ || !completed(columns_.strides[0] * columns_.counts[0]) || !exact_str_text(decl_name_, name)) return;
    py::object holder;
    noted_declarations<RangeNote>(range_note_name(), holder).decls[name] = columns_;
}

ColumnIndex ColumnIndex::of(py::handle self, py::handle registry) {
    ColumnIndex index;
    py::object holder;
    const RangeNote *note = find_native_state<RangeNote>(self, range_note_name(), holder);
    if (note && note->current(registry)) index.decls_ = note->decls;
    return index;
}

const DeclColumns *ColumnIndex::find(py::handle name) const {
    std::string key;
    if (decls_.empty() || !exact_str_text(name, key)) return nullptr;
    auto it = decls_.find(key);
    return it == decls_.end() ? nullptr : &it->second;
}

TupleColumnRun::TupleColumnRun(py::handle self, py::handle registry, py::handle names, py::handle decl_name)
    : RegistrationRun(self, registry, names, decl_name) {
    start();
}

void TupleColumnRun::column(py::handle name) {
    if (!active_) return;
    // Registered at the position the name list had before it was appended.
    const Py_ssize_t at = base_ + PyList_GET_SIZE(made_.ptr());
    if (!PyUnicode_CheckExact(name.ptr()) || PyList_GET_SIZE(names_.ptr()) != at + 1 ||
        PyList_GET_ITEM(names_.ptr(), at) != name.ptr()) {
        active_ = false;
        return;
    }
    list_append(made_, name);
}

void TupleColumnRun::finish() {
    std::string name;
    if (!completed(PyList_GET_SIZE(made_.ptr())) || !exact_str_text(decl_name_, name)) return;
    py::object names = steal(PyList_AsTuple(made_.ptr()));
    py::object holder;
    noted_declarations<TupleNote>(tuple_note_name(), holder).decls[name] = NotedTuples{base_, std::move(names)};
}

bool tuple_columns(py::handle self, py::handle registry, py::handle decl_name, TupleColumns &out) {
    std::string name;
    if (!exact_str_text(decl_name, name)) return false;
    py::object holder;
    const TupleNote *note = find_native_state<TupleNote>(self, tuple_note_name(), holder);
    if (!note || !note->current(registry)) return false;
    auto hit = note->decls.find(name);
    if (hit == note->decls.end()) return false;
    out.base = hit->second.base;
    out.names = hit->second.names;
    out.stamp = note->stamp;
    return true;
}

}  // namespace sparseforge::bulk
