// Numbered column names.
#include "numbering.hpp"

#include "watchers.hpp"

#include <utility>

namespace sparseforge::numbering {

using namespace pyops;

namespace {

// {base name: last number found taken}, valid for `indices` as it is now,
// kept natively on the generator (`_column_numbering_hints`).
struct NumberingHints final : NativeState {
    py::object indices, stamp;  // the registry, and its removal stamp
    py::dict last;              // {base name: number} (texts and ints only)
    int traverse(visitproc visit, void *arg) const override {
        Py_VISIT(indices.ptr());
        return 0;
    }
    py::object snapshot() const override {
        return indices ? py::object(steal(PyDict_Copy(last.ptr()))) : py::object(py::none());
    }
};

// The hints for `indices` as it is now; a null object when nothing can be
// remembered.
py::object hints_for(py::handle self, py::handle indices) {
    if (!PyDict_CheckExact(indices.ptr())) return py::object();
    py::object holder;
    NumberingHints &hints = native_state<NumberingHints>(self, RT_STR("_column_numbering_hints"), holder);
    if (hints.indices.ptr() == indices.ptr() && watchers::stamp_current(hints.stamp.ptr())) return hints.last;
    py::object stamp = watchers::removal_stamp(indices);
    if (stamp.is_none()) return py::object();
    hints.last = py::dict();  // (texts and numbers only)
    hints.stamp = stamp;
    py::object replaced = std::exchange(hints.indices, obj(indices));
    return hints.last;
}

py::object numbered(py::handle base, long long k) { return py::str("{}_{}").format(base, k); }

}  // namespace

py::object first_free_name(py::handle self, py::handle indices, py::handle base) {
    guard_key(base);
    py::object hints = PyUnicode_CheckExact(base.ptr()) ? hints_for(self, indices) : py::object();
    long long k = 0;
    if (hints) {
        // Numbers 1..k are all taken, so k cannot exceed the number of
        // columns: anything else is ignored (and the count never overflows).
        py::object last = dict_find(hints, base);
        if (last && PyLong_CheckExact(last.ptr())) {
            long long hint = PyLong_AsLongLong(last.ptr());
            if (PyErr_Occurred()) PyErr_Clear();
            else if (hint >= 1 && hint <= PyDict_GET_SIZE(indices.ptr())) k = hint;
        }
    }
    py::object name = k > 0 ? numbered(base, k) : obj(base);
    while (contains(indices, name)) name = numbered(base, ++k);
    if (hints && k > 1) set_item(hints, base, py::int_(k - 1));
    return name;
}

}  // namespace sparseforge::numbering
