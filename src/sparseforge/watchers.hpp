// Dict watchers: the change counts that tell an index made of a dict
// whether the dict still holds what the index was made of.
#pragma once

#include "pyops.hpp"

namespace sparseforge::watchers {

namespace py = pybind11;

// Key removals from dicts whose keys a lookup has indexed.  Such an index is
// extended as keys are added; a removal (del, pop, popitem, clear) makes it
// stale even when the dict is back to the same size.  Removals are counted
// over every watched dict.
//
// `removal_stamp(d)` has removals from the dict `d` counted from now on and
// returns the count so far, to be kept with an index made of `d` now; it
// returns None when watching is impossible (then only the size tells a
// change).  `stamp_current(stamp)` tells whether no key has been removed
// since the stamp was taken (false for None or anything else).
py::object removal_stamp(py::handle d);
bool stamp_current(PyObject *stamp);
// Key removals and replaced values, for an index of what a dict maps each
// key to: `change_watch(d, stamp)` has both counted for `d` from now on
// and sets `stamp` to the count so far (false when watching is
// impossible); `change_current(stamp)` tells whether no key of a watched
// dict has been removed or given another value since.  Adding keys changes
// nothing.
bool change_watch(py::handle d, unsigned long long &stamp);
bool change_current(unsigned long long stamp);
// Every change of a few dicts, additions included: `watch_every_change(d)`
// has each change of the dict `d` (an exact dict) counted from now on and
// returns 1 when it already was, 0 when it is from now on, -1 when watching
// is impossible; `every_change_stamp()` is the count so far.  Only a
// handful of dicts are followed at once: past them the list starts over
// and the count moves.
int watch_every_change(PyObject *d);
unsigned long long every_change_stamp();
// Called once when the module executes: takes a dict watcher slot (with a
// warning when none is free; every cache is then off).
void start_watching_removals();

}  // namespace sparseforge::watchers
