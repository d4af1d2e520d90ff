// The logical cases of the handler over boolean trees and boolean
// variables: trees and implications compared with numbers, "!=",
// negations, boolean variables tied to expressions, reified cardinality,
// trees compared with literals and relations of boolean variables.
//
// A tree or an implication is reified into one 0/1 column t (boolean
// reification) and compared with its literal by the table of
// `logic::compare_01`: t = v, t = 1 - v, or no row when every 0/1 value
// satisfies the comparison.
#include "call.hpp"
#include "logic.hpp"
#include "predicates.hpp"
#include "../evaluator/common.hpp"
#include "../reification/node_tests.hpp"

#include <cmath>
#include <optional>

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

bool is_constraint(const Call &c) { return pr::has_type(c.constr, {"constraint"}); }

// A 0/1 column compared with the right side by `op`: fixed, settled
// without a row, or left to the later cases.
Outcome settle(Call &c, py::handle aux, py::handle op, py::handle right) {
    const logic::Verdict v = logic::compare_01(op, right);
    if (v.kind == logic::Verdict::Holds) {
        c.log({RT_STR("[DEBUG] Skipping tautological constraint: "), aux, RT_STR(" "), op, RT_STR(" "), right});
        return Outcome::Ends;
    }
    if (v.kind == logic::Verdict::None) return Outcome::GoesOn;
    logic::fix_column(c, aux, v.value);
    return Outcome::Ends;
}

void comment(const Call &c, const char *line) { method(c.self, RT_STR("_add_code_line"))(py::str(line)); }

py::dict node3(py::handle type, py::handle op, py::handle left, py::handle right) {
    py::dict n;
    n[RT_STR("type")] = type;
    n[RT_STR("op")] = op;
    n[RT_STR("left")] = left;
    n[RT_STR("right")] = right;
    return n;
}

py::dict boolean_literal(bool value) {
    py::dict n;
    n[RT_STR("type")] = RT_STR("boolean_literal");
    n[RT_STR("value")] = py::bool_(value);
    n[RT_STR("sem_type")] = RT_STR("boolean");
    return n;
}

// `_emit_bool_relation`: one row between two 0/1 columns by the call's
// `rel_op`: lhs - rhs = 0 ("=="), lhs - rhs <= 0 ("<="), rhs - lhs <= 0
// (any other).
void emit_bool_relation(Call &c, py::handle lhs, py::handle rhs) {
    const Py_ssize_t l = logic::column_index(c, lhs), r = logic::column_index(c, rhs);
    RowTerms row;
    const bool ge = !is_one_of(c.rel_op, {"==", "<="});
    row.set(l, ge ? -1.0 : 1.0);
    row.add(r, ge ? 1.0 : -1.0);
    c.build.commit(is(c.rel_op, RT_STR("==")) ? System::Eq : System::Ub, row, 0.0);
}

// A side of a "!=" between truth values: a constant (a boolean literal, a
// 0/1 number), a 0/1 column (a declared boolean variable, or the reified
// column of a boolean expression), or neither.
struct TruthSide {
    enum Kind { Constant, Column, Neither } kind = Neither;
    double value = 0.0;
    Py_ssize_t column = -1;
};

TruthSide truth_side(Call &c, py::handle written, bool reify) {
    py::object side = pr::unwrap_paren(written);
    if (pr::is_bool_literal(side)) return {TruthSide::Constant, logic::literal_truth(side, false) ? 1.0 : 0.0};
    if (pr::is_number_01(side)) {
        const double v = PyFloat_AsDouble(evaluator::to_float(get(side, RT_STR("value"))).ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return {TruthSide::Constant, v};
    }
    if (pr::is_bool_dvar(c, side)) {
        return {TruthSide::Column, 0.0, reify ? logic::column_index(c, logic::column_name(c, side)) : -1};
    }
    if (pr::is_bool_expr(side) || pr::has_type(side, {"implies"})) {
        return {TruthSide::Column, 0.0, reify ? logic::column_index(c, logic::reify(c, side)) : -1};
    }
    return {};
}

// A "!=" between two truth values one of which is a boolean expression
// (a literal, a comparison, a tree): the two differ.  Their columns t, u:
// t + u = 1; a column against a constant v: t = 1 - v; two constants: no
// row when they differ, 0 = 1 otherwise.  (The comparison truth column
// would read a constraint-shaped side as the number 0.)  Goes on for any
// other pair; a logical side against anything else is refused.
Outcome boolean_sides_differ(Call &c) {
    auto expression = [](py::handle written) {
        py::object n = pr::unwrap_paren(written);
        return (pr::is_bool_expr(n) && !pr::is_bool_literal(n)) || pr::has_type(n, {"implies"});
    };
    const bool expr_left = expression(c.left), expr_right = expression(c.right);
    if (!expr_left && !expr_right) return Outcome::GoesOn;
    if (truth_side(c, c.left, false).kind == TruthSide::Neither ||
        truth_side(c, c.right, false).kind == TruthSide::Neither) {
        py::object logical = pr::unwrap_paren(expr_left ? c.left : c.right);
        raise(method(c.self, RT_STR("_unsupported_type_error"))(RT_STR("!= side"), pr::type_of(logical)));
    }
    const TruthSide l = truth_side(c, c.left, true), r = truth_side(c, c.right, true);
    if (l.kind == TruthSide::Column && r.kind == TruthSide::Column) {
        if (l.column == r.column) {
            logic::infeasible_row(c);
        } else {
            RowTerms row;
            row.add(l.column, 1.0);
            row.add(r.column, 1.0);
            c.build.commit(System::Eq, row, 1.0);
        }
    } else if (l.kind == TruthSide::Column || r.kind == TruthSide::Column) {
        const TruthSide &t = l.kind == TruthSide::Column ? l : r, &v = l.kind == TruthSide::Column ? r : l;
        RowTerms row;
        row.add(t.column, 1.0);
        c.build.commit(System::Eq, row, 1.0 - v.value);
    } else if (l.value == r.value) {
        logic::infeasible_row(c);
    }
    comment(c, "# encoded != (boolean xor)");
    return Outcome::Ends;
}

// Reified cardinality: y == (x1 + ... + xn + k0 >= k) over declared boolean
// names, a name met m times counting m times (weight m).  With W the total
// weight and K the threshold left for the names (k - k0, rounded up: the
// weighted count is whole):
//   K <= 0: y = 1;   K > W: y = 0;   otherwise
//   K y - sum w x <= 0                  y = 1 forces at least K
//   sum w x - (W - K + 1) y <= K - 1    y = 0 forces at most K - 1
Outcome reified_cardinality(Call &c) {
    if (!is(get(c.constr, RT_STR("op")), RT_STR("=="))) return Outcome::GoesOn;
    auto counted = [](py::handle n) {
        return pr::has_type(n, {"constraint"}) && is(get(n, RT_STR("op")), RT_STR(">="));
    };
    py::object var, count;
    if (pr::is_bool_dvar(c, c.left) && counted(c.right)) {
        var = c.left;
        count = c.right;
    } else if (pr::is_bool_dvar(c, c.right) && counted(c.left)) {
        var = c.right;
        count = c.left;
    } else {
        return Outcome::GoesOn;
    }
    py::object threshold = get(count, RT_STR("right"));
    if (!pr::is_num(threshold)) return Outcome::GoesOn;
    py::object k = get(threshold, RT_STR("value"));
    auto sum = pr::collect_sum(c, get(count, RT_STR("left")));
    if (!sum) return Outcome::GoesOn;

    py::object left_for_names = steal(PyNumber_Subtract(k.ptr(), sum->constant.ptr()));
    py::object k_adj = logic::count_threshold(RT_STR(">="), left_for_names).second;
    const double K = PyFloat_AsDouble(k_adj.ptr());
    if (K == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    long long total = 0;
    for (const auto &[name, weight] : sum->names) total += weight;
    py::object y = logic::column_name(c, var);
    if (K <= 0) {
        logic::fix_column(c, y, 1.0);
        return Outcome::Ends;
    }
    if (K > static_cast<double>(total)) {
        logic::fix_column(c, y, 0.0);
        return Outcome::Ends;
    }
    const Py_ssize_t yc = logic::column_index(c, y);
    RowTerms at_least, at_most;
    at_least.add(yc, K);
    for (const auto &[name, weight] : sum->names) {
        const Py_ssize_t xc = logic::column_index(c, name);
        at_least.add(xc, -static_cast<double>(weight));
        at_most.add(xc, static_cast<double>(weight));
    }
    at_most.add(yc, -(static_cast<double>(total) - K + 1.0));
    c.build.commit(System::Ub, at_least, 0.0);
    c.build.commit(System::Ub, at_most, steal(PyNumber_Subtract(k_adj.ptr(), py::int_(1).ptr())));
    return Outcome::Ends;
}

// Whether a side is `p != q` between two boolean expressions (the form
// reification writes as an exclusive or), or the negation of one, in
// parentheses or not.  Such a side has no linear form: the evaluator can
// only give it as text.
bool truth_inequality(py::handle side) {
    rt::RecursionGuard guard(" while reading a truth-valued side");
    py::object n = pr::unwrap_paren(side);
    if (pr::has_type(n, {"not"})) return truth_inequality(get(n, RT_STR("value")));
    const bool comparison = pr::has_type(n, {"constraint"}) ||
                            (pr::has_type(n, {"binop"}) && is(get(n, RT_STR("sem_type")), RT_STR("boolean")));
    return comparison && is(get(n, RT_STR("op")), RT_STR("!=")) &&
           reification::is_bool_expr(get(n, RT_STR("left"))) && reification::is_bool_expr(get(n, RT_STR("right")));
}

// `value op k` for a truth value 0 or 1; nullopt for an operator no
// comparison has.
std::optional<bool> holds_for(double value, py::handle op, double k) {
    if (is(op, RT_STR("=="))) return value == k;
    if (is(op, RT_STR("!="))) return value != k;
    if (is(op, RT_STR("<="))) return value <= k;
    if (is(op, RT_STR(">="))) return value >= k;
    if (is(op, RT_STR("<"))) return value < k;
    if (is(op, RT_STR(">"))) return value > k;
    return std::nullopt;
}

}  // namespace

// 1: a tree of and/or/not over v == 0/1 literals compared with a number
// or a boolean literal.
Outcome boolean_tree_vs_number(Call &c) {
    if (!is_constraint(c)) return Outcome::GoesOn;
    py::object op = get(c.constr, RT_STR("op"));
    if (!is_one_of(op, {"==", ">=", "<=", "!="})) return Outcome::GoesOn;
    py::object left = get(c.constr, RT_STR("left"));
    if (!pr::is_bool_tree(left)) return Outcome::GoesOn;
    py::object aux = logic::reify(c, left);
    c.log({RT_STR("[DEBUG] Created auxiliary "), aux, RT_STR(" for boolean expr: "), left});
    return settle(c, aux, op, get(c.constr, RT_STR("right")));
}

// 5: an implication compared with a literal, by the same table.
Outcome implication_vs_literal(Call &c) {
    if (!is_constraint(c)) return Outcome::GoesOn;
    py::object left = get(c.constr, RT_STR("left"));
    if (!pr::has_type(left, {"implies"})) return Outcome::GoesOn;
    py::object aux = logic::reify(c, left);
    c.log({RT_STR("[DEBUG] Created auxiliary "), aux, RT_STR(" for implies expr: "), left});
    return settle(c, aux, get(c.constr, RT_STR("op")), get(c.constr, RT_STR("right")));
}

// 11a: `p != q` between boolean expressions (or its negation) compared
// with a number or a boolean literal, by any comparison, the literal on
// either side: the expression's reified 0/1 column t must take a value
// that satisfies the comparison.  Both values do: no row; one does: t
// fixed to it; none does: 0 = 1.  (Its linear reading would be text.)
Outcome truth_inequality_vs_number(Call &c) {
    py::object op = c.op_sym_top;
    py::object expr, value;
    if (truth_inequality(c.left) && (pr::is_num(c.right) || pr::is_bool_literal(c.right))) {
        expr = c.left;
        value = c.right;
    } else if (truth_inequality(c.right) && (pr::is_num(c.left) || pr::is_bool_literal(c.left))) {
        expr = c.right;
        value = c.left;
        op = logic::mirrored(op);
    } else {
        return Outcome::GoesOn;
    }
    double k;
    if (pr::is_bool_literal(value)) {
        k = logic::literal_truth(value, false) ? 1.0 : 0.0;
    } else {
        py::object number = get(value, RT_STR("value"));
        if (!is_number(number)) return Outcome::GoesOn;
        k = PyFloat_AsDouble(number.ptr());
        if (k == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    }
    const std::optional<bool> zero = holds_for(0.0, op, k), one = holds_for(1.0, op, k);
    if (!zero) return Outcome::GoesOn;
    py::object t = logic::reify(c, expr);
    c.log({RT_STR("[DEBUG] Created auxiliary "), t, RT_STR(" for boolean expr: "), expr});
    if (*zero && *one) return Outcome::Ends;
    if (*zero || *one)
        logic::fix_column(c, t, *one ? 1.0 : 0.0);
    else
        logic::infeasible_row(c);
    return Outcome::Ends;
}

// 12: every "!=".  Two declared boolean variables: x + y = 1 (the same
// column twice: 0 = 1, infeasible); a boolean variable against 0 or 1: the
// variable fixed to the other value; two truth values one of which is a
// boolean expression: their columns differ; anything else: the
// comparison's truth column fixed to 1.
Outcome inequality(Call &c) {
    if (!is(c.op_sym_top, RT_STR("!="))) return Outcome::GoesOn;
    const bool left_bool = pr::is_bool_dvar(c, c.left), right_bool = pr::is_bool_dvar(c, c.right);
    if (left_bool && right_bool) {
        const Py_ssize_t l = logic::column_index(c, logic::column_name(c, c.left));
        const Py_ssize_t r = logic::column_index(c, logic::column_name(c, c.right));
        if (l == r) {
            logic::infeasible_row(c);  // b != b holds for no value of b
        } else {
            RowTerms row;
            row.set(l, 1.0);
            row.set(r, 1.0);
            c.build.commit(System::Eq, row, 1.0);
        }
        comment(c, "# encoded != (boolean xor)");
        return Outcome::Ends;
    }
    const bool var_left = left_bool && pr::is_number_01(c.right);
    if (var_left || (right_bool && pr::is_number_01(c.left))) {
        py::handle var = var_left ? c.left : c.right, literal = var_left ? c.right : c.left;
        const double lit = PyFloat_AsDouble(item(literal, RT_STR("value")).ptr());
        if (lit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        logic::fix_column(c, logic::column_name(c, var), 1.0 - lit);
        comment(c, "# encoded != (boolean var vs literal)");
        return Outcome::Ends;
    }
    if (boolean_sides_differ(c) == Outcome::Ends) return Outcome::Ends;
    py::dict cmp = node3(RT_STR("binop"), RT_STR("!="), c.left, c.right);
    cmp[RT_STR("sem_type")] = RT_STR("boolean");
    py::object t = constraintbuild::comparison_truth_var(c.build, cmp, c.env);
    logic::fix_column(c, t, 1.0);
    comment(c, "# encoded != via truth var fallback");
    return Outcome::Ends;
}

// 13: not(e) compared with a literal, handed back without the negation:
// not(e) == false is e == true; not(l <= r) == true is l > r, not(l >= r)
// is l < r, not(l == r) is l != r, not(l != r) is l == r; any other e is
// e == false.
Outcome negated_comparison(Call &c) {
    if (!is(c.op_sym_top, RT_STR("==")) || !pr::has_type(c.left, {"not"}) || !pr::is_bool_literal(c.right))
        return Outcome::GoesOn;
    py::object operand = pr::unwrap_paren(get(c.left, RT_STR("value")));
    auto hand = [&](py::handle node) {
        handle(c.build, node, c.env, c.shared);
        return Outcome::Ends;
    };
    if (!logic::literal_truth(c.right, false))
        return hand(node3(RT_STR("constraint"), RT_STR("=="), operand, boolean_literal(true)));
    if (pr::has_type(operand, {"constraint"})) {
        py::object op = get(operand, RT_STR("op")), l = get(operand, RT_STR("left")), r = get(operand, RT_STR("right"));
        // The strict comparison keeps its margin to the case that writes it:
        // exact on a lattice of integer columns, else one that the solver's
        // tolerances cannot bridge.
        if (is(op, RT_STR("<="))) return hand(node3(RT_STR("constraint"), RT_STR(">"), l, r));
        if (is(op, RT_STR(">="))) return hand(node3(RT_STR("constraint"), RT_STR("<"), l, r));
        if (is(op, RT_STR("=="))) {
            comment(c, "# encoded != (NOT of ==)");
            return hand(node3(RT_STR("constraint"), RT_STR("!="), l, r));
        }
        if (is(op, RT_STR("!="))) return hand(node3(RT_STR("constraint"), RT_STR("=="), l, r));
    }
    return hand(node3(RT_STR("constraint"), RT_STR("=="), operand, boolean_literal(false)));
}

// 14: a binary column b equal to a reifiable expression: b - t = 0 (no row
// when the expression's column is b itself).
Outcome boolean_variable_equality(Call &c) {
    if (!is(c.op_sym_top, RT_STR("==")) || !PyDict_Check(c.left.ptr()) || !PyDict_Check(c.right.ptr()))
        return Outcome::GoesOn;
    for (auto [var, expr] : {std::pair{c.left, c.right}, std::pair{c.right, c.left}}) {
        py::object v = pr::decl_bool_column(c, var);
        if (!v) continue;
        py::object z = logic::try_reify(c, expr);
        if (!z) continue;
        if (!equal(z, v)) {
            if (!PyUnicode_Check(z.ptr()))
                raise_semantic_global(c.args, concat({RT_STR("expr_var is not a string: "), repr_of(z)}));
            RowTerms row;
            row.set(logic::column_index(c, v), 1.0);
            row.set(logic::column_index(c, z), -1.0);
            c.build.commit(System::Eq, row, 0.0);
        }
        return Outcome::Ends;
    }
    return Outcome::GoesOn;
}

// 15: reified cardinality, then a tree compared with a literal (either
// side): t = v by the table.  An and/or tree equal to a boolean literal is
// left to the conjunctions of literals; one equal to 0 or 1 is fixed here,
// as no later case takes it.
Outcome cardinality_and_tree_vs_literal(Call &c) {
    if (reified_cardinality(c) == Outcome::Ends) return Outcome::Ends;
    py::object op = get(c.constr, RT_STR("op"));
    if (!is_one_of(op, {"==", "<=", ">="})) return Outcome::GoesOn;
    auto literal = [](py::handle n) { return pr::is_bool_literal(n) || pr::is_number_01(n); };
    py::object tree, lit;
    if (pr::is_bool_tree(c.left) && literal(c.right)) {
        tree = c.left;
        lit = c.right;
    } else if (pr::is_bool_tree(c.right) && literal(c.left)) {
        tree = c.right;
        lit = c.left;
        op = logic::mirrored(op);  // 1 <= T is T >= 1
    } else {
        return Outcome::GoesOn;
    }
    if (is(op, RT_STR("==")) && pr::is_and_or(tree) && pr::is_bool_literal(lit)) return Outcome::GoesOn;
    const logic::Verdict v = logic::compare_01(op, lit);
    if (v.kind == logic::Verdict::Holds) return Outcome::Ends;
    logic::fix_column(c, logic::reify(c, tree), v.value);
    return Outcome::Ends;
}

// 16: a declared boolean variable b related by "==", "<=" or ">=" to a
// reifiable expression with column t, in the constraint's orientation:
// b - t (=, <=) 0, or t - b <= 0 for ">=".  An expression that reification
// refuses leaves the constraint to the later cases.
Outcome boolean_relation(Call &c) {
    if (!is_one_of(c.op_sym_top, {"==", "<=", ">="})) return Outcome::GoesOn;
    const bool left_is_bool = pr::is_bool_dvar(c, c.left), right_is_bool = pr::is_bool_dvar(c, c.right);
    c.rel_op = get(c.constr, RT_STR("op"));
    if (left_is_bool == right_is_bool) return Outcome::GoesOn;
    try {
        py::handle var = left_is_bool ? c.left : c.right;
        py::object target = logic::reify(c, pr::unwrap_paren(left_is_bool ? c.right : c.left));
        py::object column = logic::column_name(c, var);
        if (!equal(target, column)) {
            if (left_is_bool) emit_bool_relation(c, column, target);
            else emit_bool_relation(c, target, column);
        }
        return Outcome::Ends;
    } catch (py::error_already_set &e) {
        if (!logic::is_semantic(c, e)) throw;
        return Outcome::GoesOn;
    }
}

}  // namespace sparseforge::handler
