// The counting cases of the handler over sums of comparisons with cmp_sum
// columns: sums of comparisons and their indicators.  Their encodings are
// not built yet: each recognises its form where it stands in the order and
// refuses it.  (Weighted boolean sums, counts over iterators and reified
// counts: weighted_counts.cpp.)
#include "call.hpp"
#include "predicates.hpp"

namespace sparseforge::handler {

using namespace pyops;
namespace pr = predicates;

void sum_of_comparisons(Call &c) {
    if (pr::sum_of_comparisons_shape(c.left, c.right, c.op_sym_top)) not_supported_yet("sum of comparisons");
}

void counted_comparison_indicator(Call &c) {
    if (!is(c.op_sym_top, RT_STR("==")) || !pr::has_type(c.left, {"name"})) return;
    py::object r = pr::unwrap_paren(c.right);
    if (!pr::has_type(r, {"binop"}) || !is_one_of(get(r, RT_STR("op")), {">=", ">"})) return;
    py::object sum = pr::unwrap_paren(get(r, RT_STR("left")));
    if (!pr::has_type(sum, {"sum"}) || !pr::is_num(get(r, RT_STR("right")))) return;
    if (pr::is_simple_comparison(get(sum, RT_STR("expression"))))
        not_supported_yet("indicator of counted comparisons");
}

}  // namespace sparseforge::handler
