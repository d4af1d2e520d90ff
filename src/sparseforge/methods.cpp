// The built methods of the evaluator and the generator (see methods.hpp).
#include "methods.hpp"

namespace sparseforge {

using namespace pyops;

namespace {

// Method name -> function object as built (owned for the life of the
// process); one table per class.
struct Noted {
    PyObject *cls = nullptr;
    PyObject *methods = nullptr;  // dict
};
Noted evaluator_noted, generator_noted;

void note(Noted &n, py::handle cls) {
    py::object own = steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(cls.ptr())));
    py::object ns = steal(PyDict_Copy(own.ptr()));
    Py_XSETREF(n.methods, ns.release().ptr());
    Py_XSETREF(n.cls, Py_NewRef(cls.ptr()));
}

}  // namespace

void remember_classes(py::handle evaluator_cls, py::handle generator_cls) {
    note(evaluator_noted, evaluator_cls);
    note(generator_noted, generator_cls);
}

bool unreplaced(py::handle self, py::handle name) {
    PyTypeObject *tp = Py_TYPE(self.ptr());
    const Noted *n = nullptr;
    if (evaluator_noted.cls && PyType_IsSubtype(tp, reinterpret_cast<PyTypeObject *>(evaluator_noted.cls)))
        n = &evaluator_noted;
    else if (generator_noted.cls && PyType_IsSubtype(tp, reinterpret_cast<PyTypeObject *>(generator_noted.cls)))
        n = &generator_noted;
    if (!n || tp->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject *original = PyDict_GetItemWithError(n->methods, name.ptr());  // owned by the table
    if (!original) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (_PyType_Lookup(tp, name.ptr()) != original) return false;
    // An entry in the instance's own namespace would be found first.
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return false;
    }
    py::object owned = py::reinterpret_steal<py::object>(d);
    if (!PyDict_CheckExact(d)) return false;
    return !dict_find(owned, name);
}

}  // namespace sparseforge
