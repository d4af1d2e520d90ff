// Counting key removals from the dicts that the lookups keep indexes of.
#include "watchers.hpp"

namespace sparseforge::watchers {

using namespace pyops;

namespace {

unsigned long long removal_count = 0;
unsigned long long change_count = 0;  // removals and replaced values
int watcher_id = -1;

// The dicts whose every change counts (watch_every_change), borrowed: a
// dict leaves the list when it is deallocated.
constexpr int kEveryChangeSlots = 16;
PyObject *every_change_dicts[kEveryChangeSlots];
int every_change_n = 0;
unsigned long long every_change_count = 0;

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    for (int i = 0; i < every_change_n; ++i) {
        if (every_change_dicts[i] != dict) continue;
        ++every_change_count;
        if (event == PyDict_EVENT_DEALLOCATED) every_change_dicts[i] = every_change_dicts[--every_change_n];
        break;
    }
    switch (event) {
    case PyDict_EVENT_DELETED:
    case PyDict_EVENT_CLEARED:
    case PyDict_EVENT_CLONED:
        ++removal_count;
        ++change_count;
        break;
    case PyDict_EVENT_MODIFIED:
        ++change_count;
        break;
    default:
        break;
    }
    return 0;
}

bool watch_removals(py::handle d) {
    if (!PyDict_Check(d.ptr()) || watcher_id < 0) return false;
    if (PyDict_Watch(watcher_id, d.ptr()) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

void start_watching_removals() {
    if (watcher_id >= 0) return;
    watcher_id = PyDict_AddWatcher(on_dict_event);
    if (watcher_id >= 0) return;
    PyErr_Clear();
    // The interpreter has a handful of watcher slots for every extension;
    // without one the lookups answer correctly, only without their caches.
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "tanvex.sparseforge: no dict watcher slot is free; lookup caches are off", 1) < 0)
        throw py::error_already_set();
}

py::object removal_stamp(py::handle d) {
    if (!watch_removals(d)) return py::none();
    return steal(PyLong_FromUnsignedLongLong(removal_count));
}

bool change_watch(py::handle d, unsigned long long &stamp) {
    if (!watch_removals(d)) return false;
    stamp = change_count;
    return true;
}

bool change_current(unsigned long long stamp) { return stamp == change_count; }

int watch_every_change(PyObject *d) {
    for (int i = 0; i < every_change_n; ++i)
        if (every_change_dicts[i] == d) return 1;
    if (!watch_removals(d)) return -1;
    if (every_change_n == kEveryChangeSlots) {
        // Start the list over; whatever relied on the dicts dropped from it
        // sees the count move.
        ++every_change_count;
        every_change_n = 0;
    }
    every_change_dicts[every_change_n++] = d;
    return 0;
}

unsigned long long every_change_stamp() { return every_change_count; }

bool stamp_current(PyObject *stamp) {
    if (!stamp || !PyLong_CheckExact(stamp)) return false;
    const unsigned long long seen = PyLong_AsUnsignedLongLong(stamp);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return seen == removal_count;
}

}  // namespace sparseforge::watchers
