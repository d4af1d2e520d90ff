// The constraint build scope: the state of one `_build_constraints` call and
// the entry points of the closures that work on it.
//
// BuildScope (one per build, created by the frame; every closure of the
// build gets it by reference, so a row, counter step or cache entry added by
// one is seen by all):
//   self                    the generator (registry, line buffer, services)
//   eq, ub                  the two row systems (RowSystem): triplets `rows`,
//                           `cols`, `data`, right-hand sides `b` (a Python
//                           list: after the build, the generator's b_eq /
//                           b_ub themselves) and the counter `next_row`
//                           (eq_row_idx / ub_row_idx)
//   neg_cache, expr_memo    dicts, new for each build
//   subtree_var_cache       the generator's _bool_subtree_cache (same object)
//   comparison_truth_cache  the generator's _comparison_truth_cache (same)
//   commit(which, terms, rhs)
//                           THE row writer, following the row protocol:
//                           the row's coefficients (RowTerms, by column
//                           position) are combined per column as a dense row
//                           of zeros would combine them, those whose
//                           magnitude exceeds 1e-12 become triplets in
//                           increasing column order with the current counter
//                           as row index, `rhs` is appended to `b` as given
//                           (an int stays an int) and the counter advances.
//                           A column outside 0..columns()-1 is an IndexError
//                           and writes nothing.
//   columns()               len(var_names) now
//   column_of(name)         var_indices[name], or -1 when it is no column
//   args()                  an Args for module-level names (SemanticError,
//                           the logger: pyops / logs helpers take it)
//   object()                the Python-facing scope (ConstraintBuildScope)
//
// The closures, as functions of the scope (BuildScope::object() gives the
// Python-facing scope, whose methods of the same names call them):
//   new_aux                 this folder (new_aux.cpp)
//   comparison_key          comparison_key.cpp (side keys: keys.hpp)
//   comparison_truth_var    truth_vars.cpp
//   atomic_bool, bool_expr_var             boolean reification (../reification/)
//   handle_constraint       the constraint handler (../handler/)
// The frame hands each top-level constraint to the module-level
// `_handle_constraint(scope, constr, env, constr_name_prefix=None)`, looked
// up at each call (tests replace it); its body calls handle_constraint.
//
// Rule: never hold a counter, a column count or a reference into a growing
// buffer (a triplet vector, `b`, the registry lists) across a call that can
// add rows or columns; read them again after it.
#pragma once

#include "../pyops.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace sparseforge::reification {
struct Transaction;
}

namespace sparseforge::constraintbuild {

namespace py = pybind11;

// The triplets of one system, in the order they were written.
struct Triplets {
    std::vector<long long> rows, cols;
    std::vector<double> data;
};

struct RowSystem {
    Triplets triplets;
    py::list b;                 // right-hand sides, one per row
    pyops::FloatPool rhs_floats;  // recurring right-hand sides share their floats
    Py_ssize_t next_row = 0;    // eq_row_idx / ub_row_idx
};

enum class System { Eq, Ub };

// One row's coefficients by column position, combined as a dense row of
// zeros would combine them: add() adds to the column's entry, set()
// replaces it; the writes of one column are applied in the order made.
class RowTerms {
  public:
    void add(Py_ssize_t column, double v) { terms_.push_back({column, v, false}); }
    void set(Py_ssize_t column, double v) { terms_.push_back({column, v, true}); }
    size_t size() const { return terms_.size(); }
    void clear() { terms_.clear(); }  // for a new row, keeping the room

    struct Term {
        Py_ssize_t column;
        double value;
        bool replace;
    };
    const std::vector<Term> &terms() const { return terms_; }

    // The row as the writer stores it: one (column, value) per column whose
    // combined value exceeds 1e-12 in magnitude (NaN kept), in increasing
    // column order.
    std::vector<std::pair<Py_ssize_t, double>> entries() const;

  private:
    std::vector<Term> terms_;
};

class BuildScope {
  public:
    BuildScope(const rt::Args &a, py::handle self);

    py::object self;
    RowSystem eq, ub;
    py::dict neg_cache, expr_memo;
    py::object subtree_var_cache, comparison_truth_cache;

    RowSystem &system(System which) { return which == System::Eq ? eq : ub; }

    void commit(System which, const RowTerms &terms, py::handle rhs) { commit(which, terms, rhs, columns()); }
    void commit(System which, const RowTerms &terms, double rhs) { commit(which, terms, py::float_(rhs)); }
    // The same for a writer of many rows that has read columns() since the
    // last step that could add a column (anything that runs Python code).
    void commit(System which, const RowTerms &terms, py::handle rhs, Py_ssize_t columns);

    Py_ssize_t columns() const;
    Py_ssize_t column_of(py::handle name) const;
    rt::Args args() const { return rt::Args(function_.ptr(), nullptr, 0); }
    py::handle object() const { return owner_; }

    // For the frame: no row is written after the build; the triplets move
    // out to become the generator's dense rows.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

    // For `new_aux`: the number after the last _baux name taken.
    Py_ssize_t next_baux = 0;
    // For truth columns: the number after the last cmp_flag name taken.
    Py_ssize_t next_cmp_flag = 0;

    // For boolean reification: its open call's pending rows and cache
    // entries (null between calls), which a nested call joins.
    reification::Transaction *reification = nullptr;

    // Garbage-collector support of the Python-facing object.
    int traverse(visitproc visit, void *arg);
    void clear();

  private:
    friend py::object make_scope(const rt::Args &a, py::handle self);
    py::object function_;        // the _build_constraints function (module globals)
    PyObject *owner_ = nullptr;  // the Python-facing object that owns this scope
    bool closed_ = false;
};

// The Python-facing scope (type ConstraintBuildScope) owning a new
// BuildScope for the generator `self`, and the scope of such an object
// (TypeError for anything else).
py::object make_scope(const rt::Args &a, py::handle self);
BuildScope &scope_of(py::handle scope_object);

// ---- the closures of the build

// `_new_aux()`: a new binary column "_baux<n>" (n the number of auxiliary
// columns of this build so far, or the next number not taken).
py::object new_aux(BuildScope &scope);
// (column name, polarity 1 or -1) of a boolean literal.
std::pair<py::object, int> atomic_bool(BuildScope &scope, py::handle node, py::handle env);
// The structural key (a tuple) of a comparison.
py::object comparison_key(BuildScope &scope, py::handle node, py::handle env);
// The name of the comparison's binary truth column.
py::object comparison_truth_var(BuildScope &scope, py::handle node, py::handle env);
// The name of the binary column equal to a boolean expression.
py::object bool_expr_var(BuildScope &scope, py::handle node, py::handle env);
// Turns one constraint into rows of the build.
void handle_constraint(BuildScope &scope, py::handle constr, py::handle env, py::handle constr_name_prefix);

// ---- the generator's dense rows

// A read-only sequence of `n_rows` dense rows of `n_cols` floats built on
// access from the triplets (duplicates summed), never all at once; it also
// takes appended rows (kept as given).  Reads like a list of lists: len,
// indexing and slicing, iteration, == with lists, repr.  IndexError when a
// triplet lies outside the rows x columns.
py::object make_dense_rows(std::shared_ptr<const Triplets> triplets, Py_ssize_t n_rows, Py_ssize_t n_cols);

}  // namespace sparseforge::constraintbuild
