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
//     loops), decision variables that are not declared boolean, "+", "-",
//     "*", "/", unary minus and parentheses (no sum, comparison, logical,
//     conditional or boolean-typed node, no parameter);
//   - not a variable compared with a number (the handler records that
//     bound), not an equality with a variable alone on one side (the
//     handler tests it for a binary variable), no side the unbound-parameter
//     check refuses.
// Every other member, and every combination a plan cannot read (see
// linear_plan.hpp), is handed to the handler as before.
#pragma once

#include "../handler/call.hpp"
#include "linear_plan.hpp"

#include <memory>
#include <vector>

namespace sparseforge::bulk {

class ForallRows {
  public:
    // `members` is the forall's own list of member nodes; `outer` the
    // enclosing environment (an exact dict).
    ForallRows(handler::Call &c, py::handle iterators, py::handle outer, py::handle members);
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
    };
    bool accept(py::handle member, Member &m);

    handler::Call &c_;
    std::unique_ptr<LinearPlans> plans_;
    std::vector<Member> members_;
    constraintbuild::RowTerms terms_;  // the row being written
    Py_ssize_t columns_ = -1;          // the column count, read again after any Python code
};

}  // namespace sparseforge::bulk
