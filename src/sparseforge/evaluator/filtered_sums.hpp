// The combinations a sum's filter keeps, answered from an index of a set
// of tuples by a field where the filter allows it.
//
// A sum `sum(t in S: t.f == v) ...` over one set of tuples S, whose filter
// compares a field of the iterated tuple with a value v fixed outside the
// sum (a number, or a name other than the iterator), keeps exactly the
// elements whose field equals v.  Instead of evaluating the filter for every
// element, such a sum takes those elements, in the set's order, from an
// index of S by the field's position (value -> elements), built once per set
// and position.  The index is kept natively on the generator
// (pyops::NativeState, under `_sum_filter_index`) by the set's name and
// holds while the set is unchanged: the same TupleSetHelper function,
// the same data dict, the same list under the set's name with the same
// items (each an exact tuple of exact ints, floats and strs, so nothing in
// it can change).  The field's position is found once per sum, as the
// field access finds it (the tuple type of the base, or of the set the
// iterator runs over, or the tuple types of the elements' length).
//
// The index answers only where the filter's evaluation would give the same
// truth value for every element without an error and without Python code
// of the model's: debug lines off, every method on the way the built one,
// values that compare as Python's == does (the field's values read as the
// field access reads them, ints as floats; NaN never kept).  Anything else
// takes the walk as before.
#pragma once

#include "common.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace sparseforge::evaluator {

// `visit(env2)` for each combination of the sum node `expr` (its
// `iterators`, with `outer` bound) that its filter keeps, in order: the
// walk of resolution::for_each_combination with `keeps(env2)`, the caller's
// own filter test, for every combination that the index does not answer.
// `ev` is the evaluator whose `eval` reads the filter (null when there is
// none yet), `gen` its generator.
void for_each_kept(const rt::Args &a, py::handle gen, py::handle ev, py::handle expr, py::handle iterators,
                   py::handle outer,
                   const std::function<bool(py::handle env2)> &keeps,
                   const std::function<void(py::object env2)> &visit);

// The tuple type of a loop variable found once per sum.  A field read
// from a tuple by the loop variable's name takes the tuple type of the set
// the variable runs over, which `_find_tuple_type_for_iterator` finds by a
// search of the whole model: done for every element a sum walks, that
// search would cost the elements times the model.  While a sum is walked on
// the general road (for_each_kept, the objective's sums), a
// `TupleTypesOfSum` is open, and `tuple_type_of_loop` answers a name from
// the first search made for it in that walk, as the index's road finds the
// field's position once per sum: when every method on the filter's road is
// the built one (`_find_tuple_type_for_iterator` at each answer), the
// debug lines are off, and the generator's `ast` and `data_dict` are still
// the objects they were at the first search.  A model changed in place
// while a sum is walked is seen from the next sum on.  Elsewhere the method
// is called each time.
class TupleTypesOfSum {
  public:
    TupleTypesOfSum(const rt::Args &a, py::handle gen);
    ~TupleTypesOfSum();
    TupleTypesOfSum(const TupleTypesOfSum &) = delete;
    TupleTypesOfSum &operator=(const TupleTypesOfSum &) = delete;

  private:
    friend py::object tuple_type_of_loop(py::handle ev, py::handle name);
    py::object find(py::handle ev, py::handle name);

    const rt::Args &a_;
    py::object gen_;
    TupleTypesOfSum *outer_;
    enum { Unchecked, Usable, Unusable } state_ = Unchecked;
    py::object ev_, ast_, data_;  // what the first search was made for
    std::vector<std::pair<py::object, py::object>> found_;  // (name, tuple type)
};
// `ev._find_tuple_type_for_iterator(name)`, answered as above.
py::object tuple_type_of_loop(py::handle ev, py::handle name);

// A set's index entry (kept natively on the generator: nothing in it can
// be reached or changed from Python).
struct SetEntry;

// The elements a sum's filter keeps when the index answers for the sum
// (see for_each_kept), with their positions among the set's elements.
struct KeptPositions {
    std::shared_ptr<const SetEntry> entry;  // the set's index entry (its elements, never changed)
    py::object positions;  // bytes: the kept elements' positions among the elements, in order, native int64s
    py::object iterator, set_name;
    Py_ssize_t size() const { return PyBytes_GET_SIZE(positions.ptr()) / static_cast<Py_ssize_t>(sizeof(int64_t)); }
    const int64_t *at() const { return reinterpret_cast<const int64_t *>(PyBytes_AS_STRING(positions.ptr())); }
    // The set's elements: their number, and the i-th (borrowed from the
    // entry, 0 <= i < element_count()).
    Py_ssize_t element_count() const;
    PyObject *element(Py_ssize_t i) const;
};
// Fills `out` and returns true when the index answers for the sum node
// `expr` as for_each_kept would take it; false otherwise.
bool kept_positions(const rt::Args &a, py::handle gen, py::handle ev, py::handle expr, py::handle iterators,
                    py::handle outer, KeptPositions &out);
// `x[t]`: an element of a declaration read through one loop name (the
// shape the readings by position take); the declaration's name and the
// loop's, both exact strs, or false for any other shape.
bool element_of_loop(py::handle node, py::object &name, py::object &loop);
// Whether every method that the native reading of an element of a
// declaration over a set of tuples calls is the built one.
bool tuple_element_reading_built(py::handle ev, py::handle gen, MethodMemo &methods);
// The set's elements as its index entry holds them (`entry` of `out`;
// nothing kept), when the named set is a set of tuples the index
// takes; false otherwise.
bool tuple_set_entry(const rt::Args &a, py::handle gen, py::handle set_name, KeptPositions &out);
// Whether two elements of such sets read as the same text (each item of the
// same exact type and value, a float to the bit, NaNs alike): a column named
// after one is named after the other.
bool same_element_text(PyObject *x, PyObject *y);
// Whether `names` (an exact tuple) holds, for each of the set's elements in
// order, the bracket name of declaration `decl_name` over it (found once per
// set index and tuple of names).
bool names_follow_elements(const KeptPositions &run, py::handle decl_name, py::handle names);

// Joins: a walk of several iterators whose filter equates a field of an
// inner loop's tuple with something fixed by the loops outside it, as in
// `forall(a, b in A: a.dst == b.src && a != b) ...`, takes the inner
// loop's elements from the same index of its set (value -> positions) as
// the filtered sums, instead of testing every pair: for each combination of
// the outer loops, only the elements whose field equals that value.  The
// filter is still evaluated for every combination walked, so what is kept
// is what the plain walk keeps; what is left out is what the filter would
// have refused.  Taken only where leaving a combination out cannot hide an
// error or an undecided value of the filter:
//   - the filter is a comparison or a tree of `and` nodes over comparisons
//     ("==", "!=", "<", "<=", ">", ">="), each side a number, a loop name
//     of the walk (a tuple of an indexed set, or an int of a range) or a
//     field of such a tuple, of a kind that compares without error: "!="
//     between a tuple and anything, two numbers or two texts; an ordering
//     between two numbers ("==" always);
//   - the equality used, `f(inner) == v`, reads v (a number, a name, or a
//     field of a name) from the outer loops only; the index is read per
//     combination of the outer loops, and where v is not a plain number or
//     text of the model, that level is walked whole;
//   - the index's conditions of the filtered sums (exact tuples of plain
//     items of one length, debug lines off, every method on the way the
//     built one, the field read as the index reads it).
// The whole domain of each level still counts against the combination
// budget.  Used by the forall handler through resolution::walk_dynamic's
// `narrow`.  Where every side of the filter's comparisons is a number, a
// loop name or a field of a loop's tuple, the handler reads the filter of
// each combination walked through keeps() instead of the evaluator, with
// or without an equality that narrows a level (a filter over two ranges,
// `i < j`, say); the same comparisons of the same values, checked once
// against the evaluator's answer before they are trusted.
class JoinIndex {
  public:
    // `iterators` and `filter` are the walk's (the forall's nodes).
    JoinIndex(const rt::Args &a, py::handle gen, py::handle iterators, py::handle filter);
    ~JoinIndex();
    JoinIndex(const JoinIndex &) = delete;
    JoinIndex &operator=(const JoinIndex &) = delete;
    // The elements of level `level` the walk needs with the enclosing loop
    // values bound in `env`; null: the whole domain.
    py::object narrow(size_t level, py::handle env);
    // Whether the walk is worth narrowing at all (a filter is given).
    bool any() const { return state_ != Refused; }
    // The filter's truth value for the combination bound in `env`, read
    // without the evaluator's handlers where every side of every comparison
    // is a number, a loop name or a field of a loop's tuple: the same
    // comparisons of the same values the handlers make (1 or 0); -1 where
    // the filter must be evaluated (the index not made yet, a NaN among the
    // values compared, a loop value of another kind than its domain's).
    int keeps(py::handle env);

  private:
    struct Level;
    struct Side {
        enum Kind : uint8_t { Number, Loop, Field } kind = Number;
        bool tuples = false;  // a Loop over a set of tuples (else a range)
        size_t level = 0;
        Py_ssize_t position = -1;  // a Field's position
        py::object value;          // a Number's value as `eval` gives it
    };
    struct Comparison {
        enum Op : uint8_t { Eq, Ne, Lt, Le, Gt, Ge } op = Eq;
        Side sides[2];
    };
    void build(py::handle ev, py::handle env);
    py::object kept(Level &l, py::handle env);
    bool current_evaluator();
    // A side's value as `eval` gives it and as the comparison reads it (a
    // name: its binding); false where the filter must be evaluated.
    bool side_values(const Side &s, py::handle env, py::object &evaluated, py::object &read);

    const rt::Args &a_;
    py::object gen_, iterators_, filter_, ev_;
    enum { Unbuilt, Built, Refused } state_ = Unbuilt;
    std::vector<Level> levels_;
    std::vector<py::object> names_;          // the loops' names
    std::vector<Comparison> comparisons_;    // the filter, where keeps() reads it
    bool decides_ = false;
};

}  // namespace sparseforge::evaluator
