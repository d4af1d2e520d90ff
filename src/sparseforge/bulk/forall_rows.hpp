// The rows of a forall's plain linear members, written from plans.
//
// A member that only the general linear case can take (no earlier case of
// the handler's order can match it, and nothing on its way calls back into
// Python) is compiled once into a plan of each side; each combination then
// writes its row from the loop values: the same terms, right-hand side and
// row protocol as the handler, without a new environment, case tests or
// column names per combination.  The acceptance test is deliberately
// narrow:
//   - a node of type "constraint" with the operator "<=", ">=" or "==";
//   - both sides made only of numbers, loop values (and values of enclosing
//     loops), decision variables that are not declared boolean (an element
//     of one over a set of tuples by a loop over such a set among them),
//     fields of a loop's tuple read as numbers, "+", "-", "*", "/", unary
//     minus and parentheses (no sum, comparison, logical, conditional or
//     boolean-typed node, no parameter; LinearPlans::tuple_loops says how
//     the elements and fields over tuples are read);
//   - not an equality with a variable alone on one side (the handler tests
//     it for a binary variable), no side the unbound-parameter check
//     refuses;
//   - a variable compared with a number ("<=" or ">=", either way round) is
//     a bound the handler records for the big-M estimates before it writes
//     the row (handler/bounds_collection.cpp): taken when the record can be
//     made here the same way, i.e. the variable is a scalar column or an
//     element of an indexed variable whose indices are ints (loop values,
//     written numbers, values of enclosing loops) and whose column name is
//     the underscore form (column_names::ElementNames, the name
//     `_multi_indexed_var_name` gives), or an element of a variable over a
//     set of tuples read by a tuple loop's position (its name is the noted
//     name of that column, the bracket form `_multi_indexed_var_name`
//     finds among the registry's keys); the bound is recorded
//     (bigm::collect_column_bound / collect_base_bound), then the row is
//     written.
// Every other member, and every combination a plan cannot read (see
// linear_plan.hpp) or whose bound cannot be recorded here, is handed to the
// handler as before.
#pragma once

#include "../column_names.hpp"
#include "../constraintbuild/scope.hpp"
#include "../logging.hpp"
#include "linear_plan.hpp"

#include <memory>
#include <vector>

namespace sparseforge::bulk {

class ForallRows {
  public:
    // `members` is the forall's own list of member nodes; `outer` the
    // enclosing environment (an exact dict).  With debug lines on (`log`),
    // no member is taken.
    // Made inside the walk's loop scope: the plans read the loops' sets of
    // tuples (LinearPlans::tuple_loops).
    ForallRows(const rt::Args &args, constraintbuild::BuildScope &build, const logs::DebugLog &log,
               evaluator::MethodMemo &methods, py::handle iterators, py::handle outer, py::handle members);
    // Whether some member has plans.
    bool any() const;
    // Writes member `k`'s row for a combination of the loop values (a
    // tuple); false, having written nothing, when the handler must take it.
    bool write(size_t k, Combination &values);
    // To be called after anything that may have run Python code.
    void recheck();

  private:
    struct Member {
        int left = -1, right = -1;
        constraintbuild::System system = constraintbuild::System::Ub;
        bool negate = false;  // ">=": stored as the negated "<=" row
        int bound = -1;       // the bound recorded first, if any
    };
    // A variable compared with a number.
    struct Bound {
        py::object column;                  // a scalar column's name, or
        ElementIndices element;             // an element's variable and indices
        const DeclColumns *decl = nullptr;  // and the variable's noted columns, if any
        int tuple_loop = -1;                // or an element over the tuples of this loop's set,
        py::object tuple_names;             // named by its position among these
        py::object value;                   // the number, as a float
        bool lower = false, upper = false;
    };
    bool accept(py::handle member, Member &m);
    bool bound_of(py::handle var, py::handle number, bool mirrored, bool ge, Bound &b);
    bool record(const Bound &b, Combination &values);

    constraintbuild::BuildScope &build_;
    py::handle self_;
    evaluator::MethodMemo &methods_;
    py::object outer_;
    std::vector<py::object> loops_;
    std::unique_ptr<LinearPlans> plans_;
    std::vector<Member> members_;
    std::vector<Bound> bounds_;
    column_names::ElementNames names_;
    constraintbuild::RowTerms terms_;  // the row being written
    Py_ssize_t columns_ = -1;          // the column count, read again after any Python code
};

}  // namespace sparseforge::bulk
