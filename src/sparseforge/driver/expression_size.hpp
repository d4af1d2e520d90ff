// How large the model's expressions are as the trees the phases walk.
//
// A model built through the Python API can hold one node in several places
// (`n = {"type": "binop", "op": "+", "left": n, "right": n}`, d times over;
// one constraint listed many times): the phases walk each expression as a
// tree, so such a model costs time and memory in the size of its trees,
// 2^d nodes, not in the nodes it holds.  Before anything is generated, the
// objective's expression and the constraints are measured in order, as one
// structure and in time linear in the nodes they hold (a node met again adds
// its size noted the first time).  Once their trees have more than
// kMaxAddedNodes nodes beyond the references they hold (what shared nodes
// add: nothing for trees written out, however large), the model is refused
// at the expression that passed the limit with the SemanticError
//   "The objective expands to 2199023255551 nodes as a tree, 2199023255470
//    more than the 81 it holds (its nodes are shared); a model's
//    expressions may expand to at most 10000000 more"
// or, past the first expression,
//   "Constraint 2 of the model expands to N nodes as a tree, which brings
//    the objective and the constraints up to it to T nodes, M more than the
//    H they hold (their nodes are shared); ..."
// A node is a dict, list or tuple (subclasses read as the built-in types);
// a count past 2^64 - 2 is given as "more than 18446744073709551614".  An
// expression that contains itself is a RecursionError, as in every walk.
#pragma once

#include "../pyops.hpp"

namespace sparseforge::driver {

// The most nodes that shared nodes may add to the trees of a model's
// expressions.
constexpr unsigned long long kMaxAddedNodes = 10'000'000;

// Measures the model's expressions and refuses it as above.  What the
// phases cannot read (no objective, constraints that are no list or tuple)
// is left to them.
void refuse_expanding_expressions(const rt::Args &a, py::handle self);

}  // namespace sparseforge::driver
