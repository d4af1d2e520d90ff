// The counting cases of the handler: weighted boolean sums, counts over
// iterators and reified counts (sums of comparisons and their indicators:
// comparison_sums.cpp).  Their encodings are not built yet: each recognises
// its form where it stands in the order and refuses it.
#include "call.hpp"
#include "predicates.hpp"

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

namespace {

const std::initializer_list<const char *> kCountOperators = {">=", "==", "<=", ">", "<"};

// Whether the side is the comparison of a count with a number,
// `(sum of a comparison) >= k` or `> k`, parentheses allowed.
bool count_comparison(py::handle side) {
    py::object cmp = pr::unwrap_paren(side);
    if (!pr::has_type(cmp, {"binop"}) || !is_one_of(get(cmp, RT_STR("op")), {">=", ">"})) return false;
    return pr::sum_of_comparisons(pr::unwrap_paren(get(cmp, RT_STR("left")))) && pr::is_num(get(cmp, RT_STR("right")));
}

}  // namespace

Outcome weighted_bool_sum_early(Call &c) {
    if (!pr::weighted_bool_sum(c.left, true) || !is_one_of(c.op_sym_top, kCountOperators)) return Outcome::GoesOn;
    // The right side must be a number without variables; a side that
    // cannot be evaluated is no match.
    py::object coefs, value;
    try {
        unpack2(method(c.self, RT_STR("_eval_expr"))(c.right, env_copy(c)), coefs, value);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return Outcome::GoesOn;
    }
    if (!PyDict_Check(coefs.ptr()) || PyDict_GET_SIZE(coefs.ptr()) != 0 || !is_number(value)) return Outcome::GoesOn;
    not_supported_yet("weighted boolean sum");
}

Outcome weighted_sums_and_counts(Call &c) {
    // From here on every case sees the sides without their parentheses.
    c.left = pr::unwrap_paren(c.left);
    c.right = pr::unwrap_paren(c.right);
    if (!is_one_of(get(c.constr, RT_STR("op")), kCountOperators) || !pr::is_num(c.right)) return Outcome::GoesOn;
    if (pr::weighted_bool_sum(c.left, false)) not_supported_yet("weighted boolean sum");
    if (pr::sum_of_comparisons(c.left)) not_supported_yet("count of comparisons");
    return Outcome::GoesOn;
}

Outcome reified_count(Call &c) {
    if (!is(get(c.constr, RT_STR("op")), RT_STR("=="))) return Outcome::GoesOn;
    if (!pr::is_var(c.left) && !pr::is_var(c.right)) return Outcome::GoesOn;
    py::handle count_side = pr::is_var(c.right) ? c.left : c.right;
    if (count_comparison(count_side)) not_supported_yet("reified count");
    return Outcome::GoesOn;
}

}  // namespace sparseforge::handler
