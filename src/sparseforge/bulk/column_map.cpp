// Noting and reading the columns of indexed declarations over ranges (see
// column_map.hpp).
//
// The note on the generator: `_range_column_index` = [registry, change
// stamp, {declaration name: (base, starts, counts)}].
#include "column_map.hpp"
#include "../resolution/common.hpp"

namespace sparseforge::bulk {

using namespace pyops;

namespace {

// A Python int that fits a long long.
bool as_long_long(py::handle v, long long &out) { return exact_int(v, out); }

// The UTF-8 text of an exact str (false for one that has none).
bool utf8_of(py::handle s, std::string &out) {
    if (!PyUnicode_CheckExact(s.ptr())) return false;
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    out.assign(p, static_cast<size_t>(n));
    return true;
}

constexpr const char *kNote = "_range_column_index";
constexpr const char *kTupleNote = "_tuple_column_index";

// The note when it describes `registry` as it stands; a null object
// otherwise.
py::object current_note(py::handle self, py::handle registry, py::handle attr = RT_STR(kNote)) {
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), attr.ptr(), &raw) < 0) throw py::error_already_set();
    py::object note = py::reinterpret_steal<py::object>(raw);
    if (!note || !PyList_CheckExact(note.ptr()) || PyList_GET_SIZE(note.ptr()) != 3) return py::object();
    if (PyList_GET_ITEM(note.ptr(), 0) != registry.ptr() || !PyDict_CheckExact(PyList_GET_ITEM(note.ptr(), 2)))
        return py::object();
    PyObject *stamp = PyList_GET_ITEM(note.ptr(), 1);
    if (!PyLong_CheckExact(stamp)) return py::object();
    const unsigned long long seen = PyLong_AsUnsignedLongLong(stamp);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return py::object();
    }
    return resolution::change_current(seen) ? note : py::object();
}

}  // namespace

bool RegistrationRun::start() {
    if (!PyDict_CheckExact(registry_.ptr()) || !PyList_CheckExact(names_.ptr()) ||
        !PyUnicode_CheckExact(decl_name_.ptr()) || !resolution::change_watch(registry_, stamp_))
        return false;
    base_ = PyList_GET_SIZE(names_.ptr());
    active_ = true;
    return true;
}

bool RegistrationRun::completed(Py_ssize_t made) {
    if (!active_) return false;
    active_ = false;
    return resolution::change_current(stamp_) && PyList_GET_SIZE(names_.ptr()) == base_ + made;
}

py::object RegistrationRun::noted_declarations(py::handle attr) {
    py::object note = current_note(self_, registry_, attr);
    if (!note) {
        note = py::list(py::make_tuple(obj(registry_), py::int_(stamp_), py::dict()));
        rt::set_attr(self_, attr, note);
    }
    return obj(PyList_GET_ITEM(note.ptr(), 2));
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
    if (!active_ || !completed(columns_.strides[0] * columns_.counts[0])) return;
    py::tuple starts(columns_.starts.size()), counts(columns_.counts.size());
    for (size_t d = 0; d < columns_.starts.size(); ++d) {
        starts[d] = py::int_(columns_.starts[d]);
        counts[d] = py::int_(columns_.counts[d]);
    }
    set_item(noted_declarations(RT_STR(kNote)), decl_name_, py::make_tuple(py::int_(columns_.base), starts, counts));
}

ColumnIndex ColumnIndex::of(py::handle self, py::handle registry) {
    ColumnIndex index;
    py::object note = current_note(self, registry);
    if (!note) return index;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    py::object decls = obj(PyList_GET_ITEM(note.ptr(), 2));
    while (PyDict_Next(decls.ptr(), &pos, &key, &value)) {
        std::string name;
        if (!utf8_of(key, name) || !PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) != 3) continue;
        DeclColumns cols;
        PyObject *starts = PyTuple_GET_ITEM(value, 1), *counts = PyTuple_GET_ITEM(value, 2);
        if (!as_long_long(PyTuple_GET_ITEM(value, 0), cols.base) || !PyTuple_CheckExact(starts) ||
            !PyTuple_CheckExact(counts) || PyTuple_GET_SIZE(starts) != PyTuple_GET_SIZE(counts) ||
            PyTuple_GET_SIZE(starts) == 0)
            continue;
        bool ok = true;
        for (Py_ssize_t d = 0; ok && d < PyTuple_GET_SIZE(starts); ++d) {
            long long s = 0, c = 0;
            ok = as_long_long(PyTuple_GET_ITEM(starts, d), s) && as_long_long(PyTuple_GET_ITEM(counts, d), c) && c > 0;
            cols.starts.push_back(s);
            cols.counts.push_back(c);
        }
        if (!ok) continue;
        cols.strides.assign(cols.counts.size(), 1);
        for (size_t d = cols.counts.size() - 1; ok && d > 0; --d) {
            ok = cols.counts[d] <= resolution::kMaxDomainSize / cols.strides[d];
            if (ok) cols.strides[d - 1] = cols.strides[d] * cols.counts[d];
        }
        if (!ok || cols.counts[0] > resolution::kMaxDomainSize / cols.strides[0]) continue;
        index.decls_.emplace(std::move(name), std::move(cols));
    }
    return index;
}

const DeclColumns *ColumnIndex::find(py::handle name) const {
    std::string key;
    if (decls_.empty() || !utf8_of(name, key)) return nullptr;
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
    if (!completed(PyList_GET_SIZE(made_.ptr()))) return;
    set_item(noted_declarations(RT_STR(kTupleNote)), decl_name_,
             py::make_tuple(py::int_(base_), steal(PyList_AsTuple(made_.ptr()))));
}

bool tuple_columns(py::handle self, py::handle registry, py::handle decl_name, TupleColumns &out) {
    if (!PyUnicode_CheckExact(decl_name.ptr())) return false;
    py::object note = current_note(self, registry, RT_STR(kTupleNote));
    if (!note) return false;
    py::object entry = dict_find(PyList_GET_ITEM(note.ptr(), 2), decl_name);
    if (!entry || !PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) return false;
    PyObject *names = PyTuple_GET_ITEM(entry.ptr(), 1);
    if (!as_long_long(PyTuple_GET_ITEM(entry.ptr(), 0), out.base) || out.base < 0 || !PyTuple_CheckExact(names))
        return false;
    out.names = obj(names);
    out.stamp = PyLong_AsUnsignedLongLong(PyList_GET_ITEM(note.ptr(), 1));  // (checked by current_note)
    return true;
}

}  // namespace sparseforge::bulk
