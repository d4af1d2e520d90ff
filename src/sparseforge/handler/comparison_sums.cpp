// Counts of comparisons: a sum over iterators of one comparison compared
// with a number (sum(i in I) (x[i] >= 2) >= 2, or == k; step 9), and a name
// set equal to such a count compared with a number (b == (sum(i in I)
// (x[i] >= 1) >= 2), or > k; step 10).  Each ends the call: the same count
// is encoded once.
//
// Every instance of the comparison kept by the sum's filter (a filter that
// cannot be decided at generation time is refused, its errors propagate)
// gets a fresh 0/1 column z ("cmp_sum", "cmp_sum_1", ...) equal to the
// instance's truth:
//   left >= right, D = left - right, M its big-M, s its separation:
//       -D <= M (1 - z)              z = 1 forces D >= 0
//       D <= -s + (M + s) z          z = 0 forces D <= -s
//   any other operator: z equals the comparison's truth column (that of
//   the comparison itself for "<=", "==" and "!=", one minus that of
//   left >= right for "<", of left <= right for ">").
// Then the count:
//   sum >= k:  -(z_1 + ... + z_N) <= -k;   sum == k:  z_1 + ... + z_N == k
//   b == (count >= k)   (count > k is count >= floor(k) + 1, and a
//   fractional k counts as ceil(k): the count is whole):
//       k b - (z_1 + ... + z_N) <= 0             b = 1 forces count >= k
//       (z_1 + ... + z_N) - (N - k + 1) b <= k - 1   b = 0 forces count <= k - 1
//   with b a binary column (made when the name is no column yet; a name of
//   the model's data is refused, as the mirrored form refuses it).
#include "bigm_rows.hpp"
#include "combinations.hpp"
#include "logic.hpp"
#include "predicates.hpp"
#include "../bigm/bigm.hpp"
#include "../evaluator/common.hpp"

#include <cmath>
#include <vector>

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;
namespace br = bigm_rows;

namespace {

// The registry lists an instance column needs at full length: integrality
// one 1 short at most, c filled with 0.0.
void fill_registry(const Call &c) {
    py::handle self = c.self;
    const Py_ssize_t n = size(rt::attr(self, RT_STR("var_names")));
    if (rt::hasattr(self, RT_STR("integrality"))) {
        py::object integrality = rt::attr(self, RT_STR("integrality"));
        if (size(integrality) < n) method(integrality, RT_STR("append"))(py::int_(1));
    } else {
        rt::set_attr(self, RT_STR("integrality"), steal(PySequence_Repeat(py::list(py::make_tuple(1)).ptr(), n)));
    }
    if (rt::hasattr(self, RT_STR("c"))) {
        py::object costs = rt::attr(self, RT_STR("c"));
        for (Py_ssize_t have = size(costs); have < n; ++have) method(costs, RT_STR("append"))(py::float_(0.0));
    }
}

py::dict comparison(py::handle op, py::handle left, py::handle right) {
    py::dict inst;
    inst[RT_STR("type")] = RT_STR("binop");
    inst[RT_STR("op")] = op;
    inst[RT_STR("left")] = left;
    inst[RT_STR("right")] = right;
    inst[RT_STR("sem_type")] = RT_STR("boolean");
    return inst;
}

// The column of one instance of `cmp` under `env2`, tied to its truth.
Py_ssize_t instance_column(Call &c, py::handle cmp, py::handle env2) {
    py::object op = get(cmp, RT_STR("op")), left = get(cmp, RT_STR("left")), right = get(cmp, RT_STR("right"));
    py::dict inst = comparison(op, left, right);
    py::object z_name = br::aux_binary(c, RT_STR("cmp_sum"));
    fill_registry(c);
    const Py_ssize_t z = br::column(c, z_name);

    if (is(op, RT_STR(">="))) {
        const br::Linear d = br::difference(c, left, right, env2);
        const double m = br::big_m(c, inst, env2, d), s = br::separation(c, d, m);
        auto missing = [&](py::handle name) { br::not_found(c, name); };
        RowTerms row1, row2;
        br::add_terms(c, row1, d.coefs, -1.0, missing);
        row1.add(z, m);
        br::add_terms(c, row2, d.coefs, 1.0, missing);
        row2.add(z, -(m + s));
        c.build.commit(System::Ub, row1, m + d.constant);
        c.build.commit(System::Ub, row2, -s - d.constant);
        return z;
    }
    // Strict operators through the truth of their complement.
    const bool strict = is_one_of(op, {"<", ">"});
    py::object truth = constraintbuild::comparison_truth_var(
        c.build, strict ? comparison(is(op, RT_STR("<")) ? RT_STR(">=") : RT_STR("<="), left, right) : inst, env2);
    RowTerms tie;
    tie.add(z, 1.0);
    tie.add(br::column(c, truth), strict ? 1.0 : -1.0);
    c.build.commit(System::Eq, tie, strict ? 1.0 : 0.0);
    return z;
}

// The instance columns of the sum's comparison `cmp`, one per combination
// of its iterators that its filter keeps, in combination order.
std::vector<Py_ssize_t> instance_columns(Call &c, py::handle sum, py::handle cmp) {
    py::object iterators = get(sum, RT_STR("iterators"), py::list());
    py::object filter = get(sum, RT_STR("index_constraint"));
    std::vector<Py_ssize_t> z;
    for_each_combination(c.args, c.self, iterators, env_copy(c), [&](py::object env2) {
        if (!filter.is_none()) {
            py::object coefs, value;
            unpack2(method(c.self, RT_STR("_eval_expr"))(filter, env2), coefs, value);
            if (!evaluator::filter_keeps(c.self, filter, env2, coefs, value)) return;
        }
        z.push_back(instance_column(c, cmp, env2));
    });
    return z;
}

}  // namespace

Outcome sum_of_comparisons(Call &c) {
    if (!pr::sum_of_comparisons_shape(c.left, c.right, c.op_sym_top)) return Outcome::GoesOn;
    py::object sum = pr::unwrap_paren(c.left);
    py::object k = get(pr::unwrap_paren(c.right), RT_STR("value"));
    const std::vector<Py_ssize_t> z = instance_columns(c, sum, pr::unwrap_paren(get(sum, RT_STR("expression"))));
    const bool at_least = is(c.op_sym_top, RT_STR(">="));
    RowTerms count;
    for (Py_ssize_t col : z) count.add(col, at_least ? -1.0 : 1.0);
    // The bound keeps the literal's type (an int stays an int).
    if (at_least)
        c.build.commit(System::Ub, count, steal(PyNumber_Negative(k.ptr())));
    else
        c.build.commit(System::Eq, count, k);
    return Outcome::Ends;
}

Outcome counted_comparison_indicator(Call &c) {
    if (!is(c.op_sym_top, RT_STR("==")) || !pr::has_type(c.left, {"name"})) return Outcome::GoesOn;
    py::object r = pr::unwrap_paren(c.right);
    if (!pr::has_type(r, {"binop"}) || !is_one_of(get(r, RT_STR("op")), {">=", ">"})) return Outcome::GoesOn;
    py::object sum = pr::unwrap_paren(get(r, RT_STR("left"))), k_node = get(r, RT_STR("right"));
    if (!pr::has_type(sum, {"sum"}) || !pr::is_num(k_node)) return Outcome::GoesOn;
    py::object cmp = pr::unwrap_paren(get(sum, RT_STR("expression")));
    if (!pr::is_simple_comparison(cmp)) return Outcome::GoesOn;

    // The least count that makes the statement true.
    const double bound = bigm::number_of(get(k_node, RT_STR("value")));
    const double k = is(get(r, RT_STR("op")), RT_STR(">")) ? std::floor(bound) + 1.0 : std::ceil(bound);

    py::object b_name = get(c.left, RT_STR("value"));
    Py_ssize_t b = br::column(c, b_name);
    if (b < 0) {
        logic::check_new_indicator(c, c.left, b_name);
    } else if (!br::is_binary(c, b)) {
        raise_semantic_global(c.args, cat({RT_STR("Boolean variable "), b_name,
                                           RT_STR(" tied to a boolean expression is not a binary column")}));
    }
    const std::vector<Py_ssize_t> z = instance_columns(c, sum, cmp);
    if (b < 0) b = br::column(c, br::aux_binary(c, b_name));
    logic::tie_to_count(c, b, z, k);
    return Outcome::Ends;
}

}  // namespace sparseforge::handler
