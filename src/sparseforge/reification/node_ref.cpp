// NodeRef: identity keys that own their node.
#include "node_ref.hpp"

namespace sparseforge::reification {

namespace {

// `node` is an owned reference, taken in node_ref and given up in ref_clear.
struct NodeRefObject {
    PyObject_HEAD
    PyObject *node;
};

// Made by the first get_type call and kept from then on; this reference is not released.
PyObject *node_ref_type = nullptr;

PyObject *node(PyObject *o) { return reinterpret_cast<NodeRefObject *>(o)->node; }

// The hash comes from the address, not the node's own hash, so unhashable nodes such as dicts can
// be keyed.
Py_hash_t ref_hash(PyObject *o) { return Py_HashPointer(node(o)); }

PyObject *ref_richcompare(PyObject *a, PyObject *b, int op) {
    // Keys have no order, and a comparison with another type is left to Python, whose fallback for
    // == is identity.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(b) != Py_TYPE(a)) Py_RETURN_NOTIMPLEMENTED;
    const bool same = node(a) == node(b);
    // The answer is true when sameness agrees with the question: for two different nodes under !=,
    // `same` and `op == Py_EQ` are both false, so the result is True.
    return Py_NewRef(same == (op == Py_EQ) ? Py_True : Py_False);
}

PyObject *ref_repr(PyObject *o) {
    return PyUnicode_FromFormat("<node %s at %p>", Py_TYPE(node(o))->tp_name, static_cast<void *>(node(o)));
}

int ref_traverse(PyObject *o, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, so the collector must be shown it
    // as well as the node.
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(node(o));
    return 0;
}

int ref_clear(PyObject *o) {
    Py_CLEAR(reinterpret_cast<NodeRefObject *>(o)->node);
    return 0;
}

void ref_dealloc(PyObject *o) {
    // The type is saved first because `o` is gone after tp_free, and its reference is dropped last
    // because tp_free is reached through it.
    PyTypeObject *tp = Py_TYPE(o);
    // Untracking comes before the field is cleared, so a collection cannot traverse a
    // half-destroyed key.
    PyObject_GC_UnTrack(o);
    ref_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyTypeObject *get_type() {
    if (node_ref_type) return reinterpret_cast<PyTypeObject *>(node_ref_type);
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>("The identity of one node object, kept alive while the key exists.")},
        {Py_tp_hash, reinterpret_cast<void *>(ref_hash)},
        {Py_tp_richcompare, reinterpret_cast<void *>(ref_richcompare)},
        {Py_tp_repr, reinterpret_cast<void *>(ref_repr)},
        {Py_tp_traverse, reinterpret_cast<void *>(ref_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(ref_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(ref_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "tanvex.sparseforge.NodeRef",
        sizeof(NodeRefObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    // On failure the pointer stays null, so the next call tries again.
    node_ref_type = PyType_FromSpec(&spec);
    if (!node_ref_type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(node_ref_type);
}

}  // namespace

py::object node_ref(py::handle n) {
    auto *o = PyObject_GC_New(NodeRefObject, get_type());
    if (!o) throw py::error_already_set();
    // The new object's memory is not zeroed, so `node` must be set before tracking starts, as
    // ref_traverse reads it.
    o->node = Py_NewRef(n.ptr());
    PyObject_GC_Track(reinterpret_cast<PyObject *>(o));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(o));
}

}  // namespace sparseforge::reification
