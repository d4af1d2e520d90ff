// The generator's `A_eq` / `A_ub` after a build: the dense rows of the
// system, each made on access from the triplets (so memory stays in
// proportion to the nonzeros, not to rows x columns), plus any rows appended
// afterwards.  Duplicate triplets of one position sum, as in the emitted
// csr_matrix.
#include "scope.hpp"

#include <algorithm>

namespace sparseforge::constraintbuild {

using namespace pyops;

namespace {

// Presents a constraint system's triplets to Python as a read-only-by-index sequence of dense rows
// that can also be appended to. make_dense_rows checks the triplets, indexes them by row in a
// Layout and wraps that in a garbage-collected object. Item access, slicing, comparison and repr
// all end in row_at, which builds a fresh list from the indexed triplets or returns an appended
// row from a separate list. Since a built row is not kept, a change made to it is not seen by the
// next access, whereas an appended row is the same object each time.
struct Layout {
    std::shared_ptr<const Triplets> triplets;
    // Counts the built rows alone; appended rows are numbered from n_rows upwards.
    Py_ssize_t n_rows = 0, n_cols = 0;
    std::vector<size_t> row_start;  // n_rows + 1 offsets into `order` (or the triplets)
    std::vector<size_t> order;      // triplet positions by row; empty when already in row order

    size_t at(size_t k) const { return order.empty() ? k : order[k]; }
};

struct DenseRowsObject {
    PyObject_HEAD
    Layout *layout;
    PyObject *appended;  // list of rows appended after the build
};

PyObject *dense_rows_type = nullptr;

// (`appended` is null only after the collector has cleared the object.)
Py_ssize_t length(DenseRowsObject *o) { return o->layout->n_rows + (o->appended ? PyList_GET_SIZE(o->appended) : 0); }

// Row `r` (0 <= r < length) as a new reference.
PyObject *row_at(DenseRowsObject *o, Py_ssize_t r) {
    const Layout &l = *o->layout;
    // With 3 built rows, r = 3 is appended[0].
    if (r >= l.n_rows) return Py_NewRef(PyList_GET_ITEM(o->appended, r - l.n_rows));
    PyObject *zero = PyFloat_FromDouble(0.0);
    if (!zero) return nullptr;
    PyObject *row = PyList_New(l.n_cols);
    if (!row) {
        Py_DECREF(zero);
        return nullptr;
    }
    // All columns start as references to one shared zero object, so an untouched column costs a
    // pointer rather than a float.
    for (Py_ssize_t c = 0; c < l.n_cols; ++c) PyList_SET_ITEM(row, c, Py_NewRef(zero));
    const Triplets &t = *l.triplets;
    // The n_rows + 1 offsets make r + 1 valid for the last row too; equal offsets mean a row of
    // zeros.
    for (size_t k = l.row_start[static_cast<size_t>(r)]; k < l.row_start[static_cast<size_t>(r) + 1]; ++k) {
        const size_t at = l.at(k);
        const Py_ssize_t c = static_cast<Py_ssize_t>(t.cols[at]);
        PyObject *cur = PyList_GET_ITEM(row, c);
        // Identity with the shared zero marks a column not yet written. Its first value is stored
        // as it is, which keeps a -0.0 that adding to 0.0 would turn into 0.0; later duplicates
        // are added to it.
        PyObject *v = PyFloat_FromDouble(cur == zero ? t.data[at] : PyFloat_AS_DOUBLE(cur) + t.data[at]);
        if (!v) {
            Py_DECREF(row);
            Py_DECREF(zero);
            return nullptr;
        }
        PyList_SET_ITEM(row, c, v);
        // PyList_SET_ITEM does not release the entry it overwrites, so the old reference is
        // dropped here, after its value has been read.
        Py_DECREF(cur);
    }
    Py_DECREF(zero);
    return row;
}

Py_ssize_t dr_length(PyObject *self) { return length(reinterpret_cast<DenseRowsObject *>(self)); }

// Negative indexes are refused, not wrapped: PySequence_GetItem and dr_subscript add the length
// before calling this.
PyObject *dr_item(PyObject *self, Py_ssize_t i) {
    auto *o = reinterpret_cast<DenseRowsObject *>(self);
    if (i < 0 || i >= length(o)) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    return row_at(o, i);
}

PyObject *dr_subscript(PyObject *self, PyObject *key) {
    auto *o = reinterpret_cast<DenseRowsObject *>(self);
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        // With 5 rows, -1 becomes 4, while -7 becomes -2 and is still refused by dr_item.
        if (i < 0) i += length(o);
        return dr_item(self, i);
    }
    if (PySlice_Check(key)) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        // The loop counts to n instead of testing against stop, so it serves both directions:
        // [::-2] on 5 rows gives start 4 and n = 3, hence rows 4, 2, 0.
        const Py_ssize_t n = PySlice_AdjustIndices(length(o), &start, &stop, step);
        PyObject *out = PyList_New(n);
        if (!out) return nullptr;
        for (Py_ssize_t k = 0, i = start; k < n; ++k, i += step) {
            PyObject *row = row_at(o, i);
            if (!row) {
                Py_DECREF(out);
                return nullptr;
            }
            PyList_SET_ITEM(out, k, row);
        }
        return out;
    }
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(key)->tp_name);
    return nullptr;
}

PyObject *dr_richcompare(PyObject *self, PyObject *other, int op) {
    if ((op != Py_EQ && op != Py_NE) ||
        !(PyList_Check(other) || Py_IS_TYPE(other, reinterpret_cast<PyTypeObject *>(dense_rows_type))))
        Py_RETURN_NOTIMPLEMENTED;
    const Py_ssize_t n = PyObject_Length(self);
    const Py_ssize_t m = PyObject_Length(other);
    if (m < 0) return nullptr;
    // Different lengths settle the answer before a row is built; otherwise rows are built one pair
    // at a time, up to the first difference.
    bool equal = n == m;
    for (Py_ssize_t i = 0; equal && i < n; ++i) {
        PyObject *a = PySequence_GetItem(self, i);
        if (!a) return nullptr;
        PyObject *b = PySequence_GetItem(other, i);
        if (!b) {
            Py_DECREF(a);
            // The other list shrank while being compared: they differ.
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
            PyErr_Clear();
            equal = false;
            break;
        }
        const int r = PyObject_RichCompareBool(a, b, Py_EQ);
        Py_DECREF(a);
        Py_DECREF(b);
        if (r < 0) return nullptr;
        equal = r != 0;
    }
    // For != the result flips: unequal rows give false == false, hence True.
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

PyObject *dr_repr(PyObject *self) {
    // Makes all the rows at once, so a repr takes memory for rows x columns.
    PyObject *rows = PySequence_List(self);
    if (!rows) return nullptr;
    PyObject *r = PyObject_Repr(rows);
    Py_DECREF(rows);
    return r;
}

PyObject *dr_append(PyObject *self, PyObject *row) {
    PyObject *appended = reinterpret_cast<DenseRowsObject *>(self)->appended;
    if (!appended) {
        PyErr_SetString(PyExc_RuntimeError, "the rows have been cleared");
        return nullptr;
    }
    // The row is stored as given, with no check of its type or width.
    if (PyList_Append(appended, row) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef dr_methods[] = {
    {"append", dr_append, METH_O, "append(row): add a row after the last one."},
    {nullptr, nullptr, 0, nullptr},
};

int dr_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, which the collector must be told
    // about.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<DenseRowsObject *>(self)->appended);
    return 0;
}

// The layout stays, so length and the built rows still work after a clear.
int dr_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<DenseRowsObject *>(self)->appended);
    return 0;
}

void dr_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking comes first so that the collector cannot visit a half-destroyed object.
    PyObject_GC_UnTrack(self);
    auto *o = reinterpret_cast<DenseRowsObject *>(self);
    Py_CLEAR(o->appended);
    delete o->layout;
    o->layout = nullptr;
    tp->tp_free(self);
    // The type is released last, since tp_free is read from it.
    Py_DECREF(tp);
}

PyTypeObject *get_type() {
    if (dense_rows_type) return reinterpret_cast<PyTypeObject *>(dense_rows_type);
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>("Dense rows of a constraint system, made on access from its triplets.")},
        {Py_sq_length, reinterpret_cast<void *>(dr_length)},
        {Py_sq_item, reinterpret_cast<void *>(dr_item)},
        {Py_mp_length, reinterpret_cast<void *>(dr_length)},
        {Py_mp_subscript, reinterpret_cast<void *>(dr_subscript)},
        {Py_tp_richcompare, reinterpret_cast<void *>(dr_richcompare)},
        {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
        {Py_tp_repr, reinterpret_cast<void *>(dr_repr)},
        {Py_tp_methods, dr_methods},
        {Py_tp_traverse, reinterpret_cast<void *>(dr_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(dr_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(dr_dealloc)},
        {0, nullptr},
    };
    // Instantiation from Python is disallowed, because an object without a layout would crash
    // length; the sequence flag lets the rows match list patterns in a match statement.
    static PyType_Spec spec = {
        "tanvex.sparseforge.DenseRows",
        sizeof(DenseRowsObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
            Py_TPFLAGS_SEQUENCE,
        slots,
    };
    dense_rows_type = PyType_FromSpec(&spec);
    if (!dense_rows_type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(dense_rows_type);
}

[[noreturn]] void out_of_range() {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::error_already_set();
}

}  // namespace

py::object make_dense_rows(std::shared_ptr<const Triplets> triplets, Py_ssize_t n_rows, Py_ssize_t n_cols) {
    auto layout = std::make_unique<Layout>();
    const Triplets &t = *triplets;
    const size_t nnz = t.rows.size();
    // Counts go one slot to the right so that the running sum turns them into start offsets. Rows
    // {0, 2, 2} of 3 count as {0, 1, 0, 2} and sum to {0, 1, 1, 3}: row 1 is empty and row 2 spans
    // [1, 3).
    layout->row_start.assign(static_cast<size_t>(n_rows) + 1, 0);
    bool in_order = true;
    for (size_t k = 0; k < nnz; ++k) {
        // row_at indexes without checking, so it relies on this test.
        if (t.rows[k] < 0 || t.rows[k] >= n_rows || t.cols[k] < 0 || t.cols[k] >= n_cols) out_of_range();
        ++layout->row_start[static_cast<size_t>(t.rows[k]) + 1];
        in_order = in_order && (k == 0 || t.rows[k - 1] <= t.rows[k]);
    }
    for (size_t r = 0; r < static_cast<size_t>(n_rows); ++r) layout->row_start[r + 1] += layout->row_start[r];
    if (!in_order) {
        // A stable counting sort by row keeps each row's triplets in the
        // order they were written.
        layout->order.resize(nnz);
        std::vector<size_t> next(layout->row_start.begin(), layout->row_start.end() - 1);
        // next[r] is the next free slot of row r. Rows {1, 0, 1} start with next {0, 1} and give
        // order {1, 0, 2}. Keeping the written order matters because a floating-point sum of
        // duplicates can depend on it.
        for (size_t k = 0; k < nnz; ++k) layout->order[next[static_cast<size_t>(t.rows[k])]++] = k;
    }
    layout->triplets = std::move(triplets);
    layout->n_rows = n_rows;
    layout->n_cols = n_cols;

    auto *o = PyObject_GC_New(DenseRowsObject, get_type());
    if (!o) throw py::error_already_set();
    // PyObject_GC_New leaves these fields uninitialised, and dr_dealloc reads both if the list
    // allocation below fails.
    o->layout = nullptr;
    o->appended = nullptr;
    py::object owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(o));
    o->appended = PyList_New(0);
    if (!o->appended) throw py::error_already_set();
    // Ownership passes after the last step that can throw; until then the unique_ptr frees the
    // layout.
    o->layout = layout.release();
    // Tracking waits until the fields are set, as the collector may traverse the object from here
    // on.
    PyObject_GC_Track(owned.ptr());
    return owned;
}

}  // namespace sparseforge::constraintbuild
