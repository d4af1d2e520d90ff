// How large the model's expressions are as the trees the phases walk.
//
// A model built through the Python API can hold one node in several places
// (`n = {"type": "binop", "op": "+", "left": n, "right": n}`, d times over):
// the phases walk each expression as a tree, so such an expression costs
// time and memory in the size of its tree, 2^d nodes, not in the nodes it
// holds.  Before anything is generated, the objective's expression and each
// constraint are measured once, in time linear in the nodes they hold (a
// node met again adds its size noted the first time): an expression whose
// tree has more than kMaxAddedNodes nodes beyond the references it holds
// (what its shared nodes add, nothing for a tree however large) is refused
// with the SemanticError
//   "The objective expands to 2199023255551 nodes as a tree, 2199023255470
//    more than it holds (its nodes are shared); a model expression may
//    expand to at most 10000000 more"
// ("Constraint 2 of the model expands to ..." for the second constraint).
// A node is a dict, list or tuple (subclasses read as the built-in types).
// An expression that contains itself is a RecursionError, as in every walk.
#pragma once

#include "../pyops.hpp"

namespace sparseforge::driver {

// The most nodes that sharing may add to one expression's tree.
constexpr unsigned long long kMaxAddedNodes = 10'000'000;

// Refuses the first expression of the model (the objective's, then the
// constraints in order) whose tree passes kMaxAddedNodes as above.  A
// model the phases cannot read (no objective, constraints that are no list
// or tuple) is left to them.
void refuse_expanding_expressions(const rt::Args &a, py::handle self);

}  // namespace sparseforge::driver
