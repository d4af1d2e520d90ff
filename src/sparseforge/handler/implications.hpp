// What the implication forms share between implications.cpp (entry,
// normalisation, zero antecedent, fixed charge, binary consequents) and
// implication_flags.cpp (the linear forms with flag binaries).
#pragma once

#include "bigm_rows.hpp"

namespace sparseforge::handler::implications {

// The column name of a variable node under the call's loop environment
// (an indexed name through the index evaluator, so x[i + 1] names the
// element); it need not be a column.
py::object column_name(const Call &c, py::handle var);

// `v op number` for a "constraint" node with op "==" and a number equal to
// `value` (either side): the variable node, or a null object.
py::object var_equal_to(py::handle node, long value);

// A consequent that fixes one binary variable (x == 1, x >= 1: x set; x ==
// 0, x <= 0: x cleared) under the binary column `antecedent`: one row
// without a big-M (a - x <= 0, a + x <= 1).  False (nothing written) for
// any other consequent, or when either column is not binary; a variable
// that is no column is a KeyError naming it (with `names_checked` false:
// false, nothing written).
bool binary_consequent(Call &c, py::handle antecedent, py::handle cons, bool names_checked = true);

// The shape and operator tests of a consequent: a "constraint" node (else
// "Implication antecedent must be boolean var == 1 or linear constraint")
// whose op is a comparison (else "Unsupported implication comparison
// operator").
void check_consequent(const Call &c, py::handle cons);

// The linear forms: an implication between two comparisons, through an
// implication flag (shape and operator errors included).
void linear_implication(Call &c, py::handle ant, py::handle cons);

// The consequent `cons` enforced where the binary column `guard` is 1:
// its row c (+ s when strict) <= M (1 - guard), c the consequent's
// difference oriented to hold at c <= 0 and M its highest value (over each
// column's bounds; an assumed one where the model gives none).  "=="
// consequents are refused.
void guarded_consequent(Call &c, Py_ssize_t guard, py::handle cons);

}  // namespace sparseforge::handler::implications
