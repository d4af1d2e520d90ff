// Conjunctions and disjunctions of linear comparisons compared with a truth
// value (step 20): (x <= 3 && y >= 2) == true, (x <= 3 || x >= 7) == 1, ...
//   true / 1, an "and" tree: each conjunct is posted to the handler as a
//     constraint of its own (a comparison as itself, a "not" or "or"
//     subtree compared with true);
//   true / 1, an "or" tree: one flag f_k per disjunct (a conjunction of
//     comparisons; columns "or_flag_<k>", lengthened by "_" while the name
//     is taken), each comparison of the disjunct relaxed unless its flag is
//     1, with M its big-M and D = left - right:
//       <=   D <= M (1 - f)
//       >=   -D <= M (1 - f)
//       ==   both
//       !=   through a second binary w ("<flag>_side"), K = M + s, s the
//            separation of D: D <= -s + K (1 - f) + K w and
//            -D <= -s + K (1 - f) + K (1 - w), so f = 1 forces D <= -s or
//            D >= s
//     and one row f_0 + f_1 + ... >= 1;
//   false / 0: the tree's reified column is fixed to 0;
//   anything else is refused.
#include "bigm_rows.hpp"
#include "predicates.hpp"
#include "../numbering.hpp"

#include <string>
#include <vector>

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;
namespace br = bigm_rows;

namespace {

// After this many "_" a flag name stops growing: the later flags of the
// same position are numbered (or_flag_0_1, or_flag_0_2, ...), so a forall
// of many disjunctions has short names and no long probe for each.
constexpr int kMaxUnderscores = 16;

// The truth value the tree must take: true for true or 1, false for false
// or 0 (a boolean literal without a value is true); anything else is
// refused.
bool wanted_truth(const Call &c, py::handle right) {
    if (pr::is_bool_literal(right) || pr::is_num(right)) {
        py::object v = get(right, RT_STR("value"));
        if (v.is_none() && pr::is_bool_literal(right)) return true;
        if (!v.is_none() && !PyUnicode_Check(v.ptr())) {
            if (rt::eq(v, py::int_(1))) return true;
            if (rt::eq(v, py::int_(0))) return false;
        }
    }
    raise_semantic_global(c.args, cat({RT_STR("A tree of comparisons joined by and/or can only be compared with true, "
                                              "false, 1 or 0, not "),
                                       repr_of(right)}));
}

[[noreturn]] void boolean_leaf(const Call &c, py::handle node) {
    raise(method(c.self, RT_STR("_unsupported_type_error"))(RT_STR("boolean leaf"), node));
}

// A leaf the rows take: a comparison "<=", ">=", "==" or "!=", written as a
// boolean binop or as a "constraint" node (a comparison inside an
// expression too).
bool is_linear_comparison(const Call &c, py::handle node) {
    if (pr::has_type(node, {"constraint"})) return is_one_of(get(node, RT_STR("op")), {"<=", ">=", "==", "!="});
    return truthy(method(c.self, RT_STR("_is_linear_comparison"))(node));
}

void post(Call &c, py::handle constraint) { handle(c.build, constraint, c.env, c.shared); }

// `_emit_conj`: the conjuncts of an "and" tree posted as constraints, left
// to right.
void post_conjuncts(Call &c, py::handle n) {
    rt::RecursionGuard guard(" while posting the conjuncts of a constraint");
    py::object node = pr::unwrap_paren(n);
    if (!PyDict_Check(node.ptr())) return;
    py::object t = get(node, RT_STR("type"));
    if (is(t, RT_STR("and"))) {
        post_conjuncts(c, get(node, RT_STR("left")));
        post_conjuncts(c, get(node, RT_STR("right")));
        return;
    }
    py::dict pseudo;
    pseudo[RT_STR("type")] = RT_STR("constraint");
    if (!is(t, RT_STR("not")) && is_linear_comparison(c, node)) {
        pseudo[RT_STR("op")] = item(node, RT_STR("op"));
        pseudo[RT_STR("left")] = item(node, RT_STR("left"));
        pseudo[RT_STR("right")] = item(node, RT_STR("right"));
    } else if (is_one_of(t, {"not", "or"})) {
        py::dict truth;
        truth[RT_STR("type")] = RT_STR("boolean_literal");
        truth[RT_STR("value")] = py::bool_(true);
        truth[RT_STR("sem_type")] = RT_STR("boolean");
        pseudo[RT_STR("op")] = RT_STR("==");
        pseudo[RT_STR("left")] = node;
        pseudo[RT_STR("right")] = truth;
    } else {
        boolean_leaf(c, node);
    }
    post(c, pseudo);
}

using Conjunction = std::vector<py::object>;

// The comparisons of one "and" tree, right to left.
void collect_conjunction(const Call &c, py::handle n, Conjunction &out) {
    rt::RecursionGuard guard(" while reading a conjunction of comparisons");
    py::object node = pr::unwrap_paren(n);
    if (!PyDict_Check(node.ptr())) return;
    if (pr::has_type(node, {"and"})) {
        collect_conjunction(c, get(node, RT_STR("right")), out);
        collect_conjunction(c, get(node, RT_STR("left")), out);
        return;
    }
    if (!is_linear_comparison(c, node)) boolean_leaf(c, node);
    out.push_back(node);
}

// `_disjuncts`: the disjuncts of an "or" tree, left to right, each a
// conjunction of comparisons.
void collect_disjuncts(const Call &c, py::handle n, std::vector<Conjunction> &out) {
    rt::RecursionGuard guard(" while reading a disjunction of comparisons");
    py::object node = pr::unwrap_paren(n);
    if (!PyDict_Check(node.ptr())) return;
    if (pr::has_type(node, {"or"})) {
        collect_disjuncts(c, get(node, RT_STR("left")), out);
        collect_disjuncts(c, get(node, RT_STR("right")), out);
        return;
    }
    if (!pr::has_type(node, {"and"}) && !is_linear_comparison(c, node)) boolean_leaf(c, node);
    out.emplace_back();
    collect_conjunction(c, node, out.back());
}

// Form 2 of the handler's binary columns: the name of the flag of the
// disjunct at `position`.
py::object or_flag_name(const Call &c, size_t position) {
    py::object indices = rt::attr(c.self, RT_STR("var_indices"));
    const std::string base = "or_flag_" + std::to_string(position);
    std::string name = base;
    for (int u = 0; u <= kMaxUnderscores; ++u, name += '_') {
        py::str candidate(name);
        if (!contains(indices, candidate)) return candidate;
    }
    return numbering::first_free_name(c.self, indices, py::str(base));
}

// One "<=" row: sign * D's coefficients, the binaries, rhs.
void row(Call &c, const br::Linear &d, double sign, std::initializer_list<std::pair<Py_ssize_t, double>> binaries,
         double rhs) {
    RowTerms terms;
    br::add_terms(c, terms, d.coefs, sign, [&](py::handle name) { br::not_found(c, name); });
    for (const auto &[col, v] : binaries) terms.add(col, v);
    c.build.commit(System::Ub, terms, rhs);
}

void disjunction(Call &c, py::handle tree) {
    std::vector<Conjunction> disjuncts;
    collect_disjuncts(c, tree, disjuncts);
    RowTerms cover;
    for (size_t k = 0; k < disjuncts.size(); ++k) {
        py::object name = or_flag_name(c, k);
        const Py_ssize_t f = br::register_binary(c, name);
        cover.add(f, -1.0);
        for (const py::object &comp : disjuncts[k]) {
            py::object op = item(comp, RT_STR("op"));
            const br::Linear d = br::difference(c, item(comp, RT_STR("left")), item(comp, RT_STR("right")), c.env);
            const double m = br::big_m(c, comp, c.env, d);
            if (is(op, RT_STR("!="))) {
                const Py_ssize_t w = br::column(c, br::aux_binary(c, concat({name, RT_STR("_side")})));
                const double s = br::separation(c, d, m), k2 = m + s;
                row(c, d, 1.0, {{f, k2}, {w, -k2}}, k2 - s - d.constant);
                row(c, d, -1.0, {{f, k2}, {w, k2}}, 2.0 * k2 - s + d.constant);
                continue;
            }
            if (is_one_of(op, {"<=", "=="})) row(c, d, 1.0, {{f, m}}, m - d.constant);
            if (is_one_of(op, {">=", "=="})) row(c, d, -1.0, {{f, m}}, m + d.constant);
        }
    }
    if (cover.size()) c.build.commit(System::Ub, cover, -1.0);
}

}  // namespace

Outcome comparison_conjunction(Call &c) {
    if (!pr::is_and_or(c.left) || !is(get(c.constr, RT_STR("op")), RT_STR("=="))) return Outcome::GoesOn;
    if (!wanted_truth(c, c.right)) {
        RowTerms fixed;
        fixed.add(br::column(c, constraintbuild::bool_expr_var(c.build, c.left, c.env)), 1.0);
        c.build.commit(System::Eq, fixed, 0.0);
    } else if (pr::has_type(c.left, {"and"})) {
        post_conjuncts(c, c.left);
    } else {
        disjunction(c, c.left);
    }
    return Outcome::Ends;
}

}  // namespace sparseforge::handler
