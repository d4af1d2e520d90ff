// Conjunctions and disjunctions of 0/1 literals (v == 1, v == 0 over binary
// columns) equal to a boolean literal, written over the literals' columns:
// with x the columns of positive literals, y those of negative ones, k the
// number of negative literals and n the number of literals,
//   and == true    x = 1, y = 0 for each literal
//   and == false   sum x - sum y <= (n - 1) - k
//   or == true     sum x - sum y >= 1 - k
//   or == false    sum x - sum y = -k
// A conjunction is then also fixed through the reified column of the whole
// tree (the same truth value); a tree with a leaf that is no such literal
// is fixed through that column alone.
#include "call.hpp"
#include "logic.hpp"
#include "predicates.hpp"

#include <utility>
#include <vector>

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

// A literal written first and a tree second: the tree goes left for this
// case and the later ones.  An "==" is symmetric; any other comparison is
// mirrored (true <= T is T >= true), on the call's own copy of the node.
void tree_to_the_left(Call &c) {
    if (!pr::is_bool_literal(c.left) || !pr::is_and_or(c.right)) return;
    py::object op = get(c.constr, RT_STR("op"));
    if (is_one_of(op, {"<=", ">=", "<", ">"})) {
        py::object own = PyDict_Check(c.constr.ptr())
                             ? steal(PyDict_Copy(c.constr.ptr()))
                             : steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), c.constr.ptr()));
        c.op_sym_top = logic::mirrored(op);
        set_item(own, RT_STR("op"), c.op_sym_top);
        set_item(own, RT_STR("left"), c.right);
        set_item(own, RT_STR("right"), c.left);
        c.constr = own;
    } else if (!is_one_of(op, {"==", "!="})) {
        return;
    }
    std::swap(c.left, c.right);
}

}  // namespace

// 19
Outcome literal_conjunction(Call &c) {
    tree_to_the_left(c);
    if (!pr::is_and_or(c.left) || !pr::is_bool_literal(c.right) || !is(get(c.constr, RT_STR("op")), RT_STR("==")))
        return Outcome::GoesOn;
    py::object bool_op = item(c.left, RT_STR("type"));
    const bool conjunction = is(bool_op, RT_STR("and"));
    const bool wanted = logic::literal_truth(c.right, true);

    std::vector<std::pair<Py_ssize_t, int>> literals;  // (column, polarity)
    bool all_literals = true;
    const std::vector<py::object> leaves = logic::flatten(c.left, bool_op);
    try {
        for (const py::object &leaf : leaves) {
            auto [name, polarity] = logic::resolve_var_and_polarity(c, leaf);
            literals.emplace_back(logic::column_index(c, name), polarity);
        }
    } catch (py::error_already_set &e) {
        if (!logic::is_semantic(c, e)) throw;
        all_literals = false;
    }

    if (all_literals) {
        if (conjunction && wanted) {
            for (const auto &[column, polarity] : literals) {
                RowTerms row;
                row.set(column, 1.0);
                c.build.commit(System::Eq, row, polarity == 1 ? 1.0 : 0.0);
            }
        } else {
            RowTerms row;
            double negatives = 0.0;
            for (const auto &[column, polarity] : literals) {
                row.add(column, polarity == 1 ? 1.0 : -1.0);
                if (polarity != 1) negatives += 1.0;
            }
            const double n = static_cast<double>(literals.size());
            if (conjunction) {
                c.build.commit(System::Ub, row, (n - 1.0) - negatives);
            } else if (wanted) {
                RowTerms negated;
                for (const auto &[column, polarity] : literals) negated.add(column, polarity == 1 ? -1.0 : 1.0);
                c.build.commit(System::Ub, negated, negatives - 1.0);
                return Outcome::Ends;
            } else {
                c.build.commit(System::Eq, row, -negatives);
                return Outcome::Ends;
            }
        }
    }

    py::object aux;
    try {
        aux = logic::reify(c, c.left);
    } catch (py::error_already_set &e) {
        if (!logic::is_semantic(c, e)) throw;
        return Outcome::GoesOn;
    }
    logic::fix_column(c, aux, wanted ? 1.0 : 0.0);
    return Outcome::Ends;
}

}  // namespace sparseforge::handler
