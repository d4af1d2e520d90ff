// Linear expressions compiled once and read for many combinations of loop
// values.
//
// A forall member or a sum term is read once per combination of its loop
// values.  The native readings (evaluator::native_eval for an expression,
// handler::linear_sides_fast for a constraint side) look every node up in
// its dict, build every column name and find it among all columns, each
// time.  A plan does that work once: it is the node tree with every part
// that does not change from one combination to the next settled (numbers,
// values of enclosing loops, scalar columns, the declaration behind an
// indexed name), and it reads a combination with exactly the operations of
// the native reading, float for float, in the same order:
//   - `reading` plans follow `native_eval` (the evaluator's handlers);
//   - `side` plans follow the accumulation of a constraint side
//     (`_accumulate_sum_to_dict`: "+" / "-" chains walked down their left
//     spine, parentheses and the other nodes entered into a fresh map).
// A change to those readings must change these plans too;
// tests/test_bulk_plans.py compares whole programs either way.
//
// Compiling refuses (returns -1) any node the native reading would not
// read, or would read only by calling a replaced method; a plan then takes
// no part.  Reading a combination fails (returns false, having written
// nothing) where the native reading would not answer for that combination:
// a loop value that is not a number or not an int index, an index outside
// the declared range, a product of two variable terms, a division by a
// variable or by (nearly) zero, two names registered at one position
// (which the native reading keeps apart), or a registry changed since the
// plan was made.  The caller then
// takes the general road for that combination, which answers as always
// (with its errors).
#pragma once

#include "../evaluator/common.hpp"
#include "../evaluator/filtered_sums.hpp"
#include "../resolution/common.hpp"
#include "column_map.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace sparseforge::bulk {

namespace py = pybind11;

// A node's `type` when it is an exact str of an exact dict node (a null
// object otherwise), and whether such a text is `text`.
inline py::object node_type(py::handle node) {
    if (!PyDict_CheckExact(node.ptr())) return py::object();
    py::object t = pyops::dict_find(node, RT_STR("type"));
    return t && PyUnicode_CheckExact(t.ptr()) ? t : py::object();
}
inline bool is_text(py::handle t, const char *text) {
    return t && PyUnicode_CompareWithASCIIString(t.ptr(), text) == 0;
}

// One coefficient of a form: its column and the identity of the column name
// it stands for (equal names, equal keys).
struct PlanTerm {
    long long column;
    uint64_t key;
    double coef;
};

// A linear form read by a plan: at most kMaxTerms columns and the value.
struct PlanForm {
    static constexpr int kMaxTerms = 16;
    PlanTerm terms[kMaxTerms];
    int n = 0;
    double value = 0.0;
};

// How many constraint rows and objective terms plans have written, how
// many members' bounds the bound tightening has read from plans, and how
// many constraint sides were sums read by the positions of a set's elements
// (handler/linear_sides.cpp), and how many levels of forall walks were
// narrowed by a join's index (handler/forall.cpp, evaluator::JoinIndex),
// since the module's `_plan_counts()` last read (and reset) them: the
// tests' evidence that a plan was used.
struct PlanCounts {
    unsigned long long rows = 0, terms = 0, bounds = 0, sums = 0, joins = 0;
};
PlanCounts &plan_counts();

// The loop values of one combination (a tuple), each read as a number or as
// an index at most once.  A loop the tuple has no value for (the iterators
// changed between the plans and the walk) reads as no answer.
class Combination {
  public:
    explicit Combination(py::handle values);
    // The value as `eval` takes a number (an int, a bool too, as a float; a
    // float as it is) / as an index of a declaration's columns (an int, or a
    // float with an integral value); false for anything else.
    bool number(int loop, double &out);
    bool index(int loop, long long &out);
    // The value when it is an exact int (no bool, no float) that fits a
    // long long; false for anything else.
    bool exact_int(int loop, long long &out) const;
    // The value itself (borrowed), null when there is none.
    PyObject *raw(int loop) const { return loop >= 0 && loop < size_ ? values_[loop] : nullptr; }

  private:
    static constexpr int kKept = 8;  // values beyond are read each time
    PyObject *const *values_;
    int size_;
    uint8_t number_state_[kKept] = {}, index_state_[kKept] = {};  // 0: not read, 1: read, 2: refused
    double numbers_[kKept];
    long long indices_[kKept];
};

// The loop among `loops` whose value a name has (-1: none): the last loop
// of that name binds it.
int loop_named(const std::vector<py::object> &loops, py::handle name);

// An element of an indexed variable whose indices are ints, read as
// `_multi_indexed_var_name` reads them from the combination's environment:
// numbers written as exact ints, loop values, exact ints bound in the
// enclosing environment.
class ElementIndices {
  public:
    // From an "indexed_name" node of exact parts: its name (an exact str)
    // and its dimensions (an exact list of at least one such index); false
    // for anything else.
    bool read(py::handle node, const std::vector<py::object> &loops, py::handle env);
    const py::object &name() const { return name_; }
    size_t size() const { return dims_.size(); }
    // The ints of one combination into `out` (size() of them); false when a
    // loop value is no exact int.
    bool values(const Combination &c, long long *out) const;

  private:
    struct Index {
        int loop;         // the loop whose value it is, or -1
        long long value;  // the int written or bound outside otherwise
    };
    py::object name_;
    std::vector<Index> dims_;
};

class LinearPlans {
  public:
    // Plans over the loops `loop_names` (the names bound, in order, by the
    // values tuple of each combination) under the enclosing environment
    // `env` (an exact dict, never changed).  `ready()` is false when no
    // plan can be made at all (a method on the way replaced, no evaluator
    // yet, a registry that cannot be watched).  Debug lines are the
    // caller's concern: with them on, make no plan.
    LinearPlans(py::handle self, py::handle env, std::vector<py::object> loop_names, evaluator::MethodMemo &methods);
    bool ready() const { return ready_; }

    // The sets of tuples the loops run over (`iterators`, the walk's list,
    // in the order of the loop names): with them noted, a plan also reads
    //   - `x[t]`, x a decision variable over a set of tuples and t a loop
    //     over such a set whose elements x's noted columns follow
    //     (bulk::TupleColumns, evaluator::names_follow_elements): its
    //     column by the element's position among the set's elements;
    //   - `t.f`, a field of such a loop's tuple, as a number: the item at
    //     the position the field access reads (found once, by the
    //     evaluator itself, from the set's elements).
    // A loop value that is not one of the set's elements (by text: each
    // item of the same type and value) reads as no answer.  To be called before any plan is made, inside
    // the walk's loop scope.
    void tuple_loops(const rt::Args &a, py::handle iterators);
    // `x[t]` as such a plan reads it (tuple_variable): t's loop and the noted names of x's
    // columns (the i-th the name of the column over the set's i-th
    // element); false for anything else.  `tuple_position` gives a loop
    // value's position among its set's elements (false: none).
    bool tuple_variable(py::handle node, int &loop, py::object &names);
    bool tuple_position(int loop, Combination &values, long long &at) const {
        return loop >= 0 && static_cast<size_t>(loop) < tuple_loops_.size() && tuple_loops_[static_cast<size_t>(loop)].set.entry &&
               position_of(loop, values, at);
    }

    // The plan of `eval(node, env)` / of `_accumulate_sum_to_dict(node,
    // env, sign=1)`; -1 when refused.
    int reading(py::handle node);
    int side(py::handle node);

    // Reads plan `plan` for a combination of the loop values; false when
    // the native reading would not answer.
    bool read(int plan, Combination &values, PlanForm &out) const;
    bool read_side(int plan, Combination &values, PlanForm &out) const;

    // Whether the registry still holds what the plans were made of (the
    // same dict, no key removed or given another value) is checked by every
    // read; `recheck()`, to be called after anything that can run Python
    // code, also tells whether the generator still has the same registry
    // and evaluator.
    void recheck();

    // The noted columns of the declaration `name` (an exact str), null when
    // none are noted; what they say holds while `current()`.
    const DeclColumns *declaration(py::handle name) const { return ready_ ? columns_.find(name) : nullptr; }
    bool current() const { return current_ && watchers::change_current(stamp_); }

    // Names the declarations give the boolean decision variables (the
    // handler's logical cases take constraints that mention them).
    bool declared_boolean(py::handle name) const;

  private:
    struct Leaf {
        long long column = -1;              // a scalar column
        const DeclColumns *decl = nullptr;  // or an element of a declaration
        int tuple_loop = -1;                // or of one over the tuples of this loop's set, from `column` on
        uint64_t key = 0;
        struct Index {
            int loop;          // the loop whose value it is, or -1
            long long value;   // the constant index otherwise
        };
        std::vector<Index> dims;
    };

    struct Node {
        enum Kind : uint8_t { Number, Loop, Field, Column, Add, Sub, Mul, Div, Neg } kind;
        double value = 0.0;
        int loop = -1, a = -1, b = -1, leaf = -1;
        Py_ssize_t field = -1;  // Field: the item's position in the loop's tuple
    };

    struct SideNode {
        enum Kind : uint8_t { Constant, Loop, Scalar, Paren, Evaluated, Chain } kind;
        double value = 0.0;
        int loop = -1, leaf = -1;
        int child = -1;                              // Paren: a side; Evaluated: a reading; Chain: the deepest left side
        std::vector<std::pair<double, int>> levels;  // Chain: (factor, right side), deepest level first
    };

    int compile_reading(py::handle node, int depth, int &columns);
    int compile_side(py::handle node, int depth, int &columns);
    bool leaf_scalar(py::handle name, Leaf &leaf);
    bool leaf_indexed(py::handle node, Leaf &leaf);
    bool leaf_tuple(py::handle node, Leaf &leaf, py::object *names = nullptr);
    bool field_of_loop(py::handle node, Node &n);
    // A loop over a set of tuples: the set's elements and {element:
    // position}.
    struct TupleLoop {
        evaluator::KeptPositions set;
        py::dict at;
        bool made = false;
    };
    TupleLoop *tuple_loop(int loop);
    bool position_of(int loop, Combination &values, long long &at) const;
    bool eval(int node, Combination &values, PlanForm &out) const;
    bool eval_side(int node, Combination &values, PlanForm &out) const;
    bool column_of(const Leaf &leaf, Combination &values, long long &column) const;
    int loop_of(py::handle name) const { return loop_named(loops_, name); }

    py::handle self_;
    py::object env_, evaluator_, registry_;
    std::vector<py::object> loops_;
    evaluator::MethodMemo &methods_;
    ColumnIndex columns_;
    unsigned long long stamp_ = 0;
    bool ready_ = false;
    bool current_ = false;
    std::vector<Node> nodes_;
    std::vector<SideNode> sides_;
    std::vector<Leaf> leaves_;
    std::vector<py::object> scalar_names_;      // keys of scalar columns
    std::vector<const DeclColumns *> decls_;    // keys of declarations' columns
    std::vector<py::object> boolean_names_;
    const rt::Args *args_ = nullptr;
    std::vector<py::object> loop_sets_;     // each loop's set name (null: none noted)
    std::vector<TupleLoop> tuple_loops_;
    std::vector<py::object> tuple_decls_;   // keys of declarations over tuples
};

}  // namespace sparseforge::bulk
