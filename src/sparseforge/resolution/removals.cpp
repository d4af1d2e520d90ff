// Counting key removals from the dicts that the lookups keep indexes of.
#include "common.hpp"

namespace sparseforge::resolution {

namespace {

// One count serves all watched dicts: while it is unchanged, none of them has had a key deleted; a
// change does not tell which one did.
unsigned long long removal_count = 0;
int watcher_id = -1;
bool watcher_failed = false;

int on_dict_event(PyDict_WatchEvent event, PyObject *, PyObject *, PyObject *) {
    switch (event) {
    case PyDict_EVENT_DELETED:
    case PyDict_EVENT_CLEARED:
    case PyDict_EVENT_CLONED:
        ++removal_count;
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

// False means the count says nothing about this dict. A failed watcher registration is remembered
// and not retried, while a failed PyDict_Watch affects this call only.
bool watch_removals(py::handle d) {
    if (!PyDict_Check(d.ptr()) || watcher_failed) return false;
    if (watcher_id < 0) {
        watcher_id = PyDict_AddWatcher(on_dict_event);
        if (watcher_id < 0) {
            PyErr_Clear();
            watcher_failed = true;
            return false;
        }
    }
    if (PyDict_Watch(watcher_id, d.ptr()) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

unsigned long long removals() { return removal_count; }

}  // namespace sparseforge::resolution
