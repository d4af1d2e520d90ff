// The two shapes of an indexed column name, shared by the declarations that
// register columns and the references that look them up:
//   bracket form     base + "[" + repr(key) + "]"   (a variable over tuples)
//   underscore form  base + "_" + str(v1) + "_" + str(v2) ...
#pragma once

#include "pyops.hpp"

#include <string>
#include <unordered_set>

namespace sparseforge::column_names {

// base + "[" + repr(key) + "]"; `base` is a str.
py::str bracket(py::handle base, py::handle key);

// base + "_" + the texts joined by "_" (base + "_" for no texts); `base` is a
// str and `texts` a list of str (pyops::str_texts of the index values).
py::str underscore(py::handle base, py::handle texts);

// The names `_multi_indexed_var_name` gives elements of indexed variables
// indexed by ints, for a run of questions (one walk over a forall's
// combinations).
//
// For a variable `base` (an exact str) and the ints `values[0..n)` (n >=
// 1) the method gives the underscore form base + "_v1_v2..." when the
// bracket form base + "[(v1, v2, ...)]" is a key of neither the registry nor
// the data and the underscore form is a key of one of them (looked up in
// that order).  `name` gives it then, and a null object when the method
// would give another name; `bracket_free` tells the first condition alone.
//
// The bracket form is looked up at first; once the lookups of a run
// outnumber an eighth of the keys of the two dicts, their keys are read
// instead (every text before a "[" of a key kept), and the question is
// answered from them, the keys added since read as they come.  A key that
// is no exact str, or a change other than an added key (the change stamp of
// resolution/), sends the run back to the lookups, their count started
// over: reading keys never costs more than a few times the lookups it
// replaces.
class ElementNames {
  public:
    // `registered`: the caller knows the underscore form to be a key of the
    // registry (a current note of the declaration's columns places it),
    // which is then not looked up.
    py::object name(py::handle base, const long long *values, size_t n, py::handle registry, py::handle data,
                    bool registered);
    bool bracket_free(py::handle base, const long long *values, size_t n, py::handle registry, py::handle data);

  private:
    struct Keys {
        py::object dict;
        Py_ssize_t pos = 0, count = 0;  // where the reading stopped, the keys read
        std::unordered_set<std::string> prefixes;
        // Reads the keys added since; false when they cannot answer.
        bool read_more();
    };
    bool from_keys(py::handle registry, py::handle data, bool &free, py::handle base);
    void start_reading(py::handle registry, py::handle data);

    bool reading_ = false;
    unsigned long long stamp_ = 0;
    size_t lookups_ = 0;
    Keys registry_, data_;
    py::object last_base_;  // the last base answered from the keys, and its answer
    bool last_free_ = false;
};

// Registers `name` as a new 0/1 integer column of the generator `self`:
// appended to var_names (its index noted in var_indices), bounds [0, 1],
// integrality 1, and a zero cost when the cost vector is already made.
// Lists that are not exact lists are appended to through their own method.
// Returns the column's index.
Py_ssize_t add_binary_column(py::handle self, py::handle name);

}  // namespace sparseforge::column_names
