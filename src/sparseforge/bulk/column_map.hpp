// Column positions computed from index values.
//
// An indexed decision variable over ranges registers its columns in product
// order (the last dimension varying fastest) at consecutive positions, each
// under the name `name_v1_v2...`.  Noted when the registration completes,
// that fact answers "which column is x[i, j]" by arithmetic instead of by
// building the name and looking it up among millions of keys.  The note is
// kept natively on the generator (pyops::NativeState under
// `_range_column_index`) with the registry it
// describes and a change stamp of that registry: it answers only while the
// generator's `var_indices` is the same dict and no key of it has been
// removed or given another value since (keys added later change nothing).
#pragma once

#include "../pyops.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace sparseforge::bulk {

namespace py = pybind11;

// The columns of one indexed declaration over ranges.
struct DeclColumns {
    long long base = 0;                // position of the first combination
    std::vector<long long> starts;     // first value of each range
    std::vector<long long> counts;     // number of values of each range
    std::vector<long long> strides;    // position step of each dimension

    // The position of the combination `values` (one int per dimension), or
    // -1 when some value lies outside its range.
    long long position(const long long *values) const {
        long long at = base;
        for (size_t d = 0; d < starts.size(); ++d) {
            if (values[d] < starts[d]) return -1;
            // The distance as an unsigned number: exact for any two values.
            const unsigned long long off =
                static_cast<unsigned long long>(values[d]) - static_cast<unsigned long long>(starts[d]);
            if (off >= static_cast<unsigned long long>(counts[d])) return -1;
            at += static_cast<long long>(off) * strides[d];
        }
        return at;
    }
};

// What a registration is followed by, from its first column to its last:
// the registry watched from the start (a key removed or given another value
// meanwhile leaves the declaration unnoted) and the name list's length then.
class RegistrationRun {
  protected:
    RegistrationRun(py::handle self, py::handle registry, py::handle names, py::handle decl_name)
        : self_(self), registry_(registry), names_(names), decl_name_(decl_name) {}
    // Starts following: false when the registration cannot be followed (a
    // registry or name list that is not a plain dict / list, a name that is
    // not a plain str, no watcher).
    bool start();
    // Whether the registration made exactly `made` columns and the registry
    // is unchanged; ends the run.
    bool completed(Py_ssize_t made);
    // The note under `attr` (emptied when it does not describe the
    // registry as it stands), to which the declaration is added; `holder`
    // keeps it alive.
    template <class Note>
    Note &noted_declarations(py::handle attr, py::object &holder);

    py::handle self_, registry_, names_, decl_name_;
    bool active_ = false;
    unsigned long long stamp_ = 0;
    Py_ssize_t base_ = 0;
};

// One declaration's registration, from its first column to its last.
// Made before the first column is registered; `finish()` after the last
// one notes the declaration's columns.  Nothing is noted when the
// registration cannot be followed exactly (a registry or name list that is
// not a plain dict / list, a name that is not a plain str, a dimension that
// is not a range, a registry watcher that is not available, a key removed
// or changed meanwhile, a name list that did not grow by exactly the
// columns made).
class ColumnRun : RegistrationRun {
  public:
    ColumnRun(py::handle self, py::handle registry, py::handle names, py::handle decl_name,
              const std::vector<py::object> &dimensions);
    void finish();

  private:
    DeclColumns columns_;
};

// The noted declarations of the generator's registry as it stands now:
// empty when there is no current note.
class ColumnIndex {
  public:
    static ColumnIndex of(py::handle self, py::handle registry);
    // The columns of the declaration `name` (a str), or null.
    const DeclColumns *find(py::handle name) const;
    bool empty() const { return decls_.empty(); }

  private:
    std::unordered_map<std::string, DeclColumns> decls_;
};

// The columns of one declaration over a set of tuples: registered at
// consecutive positions from `base`, one per element of the set as the
// declaration met them, the i-th under names[i].  Noted like the columns
// over ranges (natively, under `_tuple_column_index`, with the registry
// and its change stamp), and read only while that note is current; which
// element each name stands for is for the reader to check.
struct TupleColumns {
    long long base = 0;
    py::object names;                // an exact tuple of exact strs
    unsigned long long stamp = 0;    // the registry's change stamp the note holds for
};

// One such declaration's registration: `column(name)` after each column is
// registered (the name as registered), `abandon()` for anything that
// leaves the run unnoted, `finish()` after the last one.
class TupleColumnRun : RegistrationRun {
  public:
    TupleColumnRun(py::handle self, py::handle registry, py::handle names, py::handle decl_name);
    void column(py::handle name);
    void abandon() { active_ = false; }
    void finish();

  private:
    py::list made_;
};

// The noted columns of the tuple-set declaration `decl_name` for the
// generator's registry `registry` as it stands now; false when none are.
bool tuple_columns(py::handle self, py::handle registry, py::handle decl_name, TupleColumns &out);

}  // namespace sparseforge::bulk
