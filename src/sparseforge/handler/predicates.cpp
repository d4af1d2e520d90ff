// Node tests of the constraint handler.
#include "predicates.hpp"
#include "../evaluator/common.hpp"
#include "../reification/columns.hpp"

namespace sparseforge::handler::predicates {

using namespace pyops;

namespace {

// node.get(key) for a dictionary node (None otherwise).
py::object entry(py::handle node, py::handle key) {
    if (!PyDict_Check(node.ptr())) return py::none();
    return get(node, key);
}

// None and text are answered before the comparison runs, so a missing `value` entry or the text
// "1" never counts as a number here.
bool equals_number(py::handle v, long n) { return !v.is_none() && !PyUnicode_Check(v.ptr()) && rt::eq(v, py::int_(n)); }

// The base name of a variable node: `value` of a "name", `name` of an
// "indexed_name".
py::object base_name(py::handle n) {
    // Any node that is not a "name" is read through its `name` key, so callers test is_var first.
    return has_type(n, {"name"}) ? entry(n, RT_STR("value")) : entry(n, RT_STR("name"));
}

}  // namespace

py::object type_of(py::handle node) { return entry(node, RT_STR("type")); }

bool has_type(py::handle node, std::initializer_list<const char *> types) {
    // The dictionary test comes before the key lookup, so the predicates built on this one can be
    // handed any value, including the None read for a missing key.
    if (!PyDict_Check(node.ptr())) return false;
    return is_one_of(get(node, RT_STR("type")), types);
}

py::object unwrap_paren(py::handle n) {
    // Guarded: a wrapper that contains itself raises RecursionError instead
    // of looping for ever.
    rt::RecursionGuard guard(" while looking through parentheses");
    // Each call removes one wrapper: for ((x)) the third call returns the node of x. A wrapper
    // without `expression` passes None on, and the next call returns that None, which every later
    // has_type test refuses.
    if (has_type(n, {"parenthesized_expression"})) return unwrap_paren(get(n, RT_STR("expression")));
    return obj(n);
}

bool is_var(py::handle n) { return has_type(n, {"name", "indexed_name"}); }
bool is_num(py::handle n) { return has_type(n, {"number"}); }
bool is_bool_literal(py::handle node) { return has_type(node, {"boolean_literal"}); }
bool is_and_or(py::handle node) { return has_type(node, {"and", "or"}); }

bool is_number_01(py::handle node) {
    if (!is_num(node)) return false;
    py::object v = get(node, RT_STR("value"));
    return equals_number(v, 0) || equals_number(v, 1);
}

bool is_comparison(py::handle n) {
    return has_type(n, {"binop"}) && is_one_of(get(n, RT_STR("op")), {">=", "<=", "==", "!=", ">", "<"});
}

bool is_simple_comparison(py::handle n) {
    py::object node = unwrap_paren(n);
    // `sem_type` is read from the comparison inside the parentheses, not from the wrapper.
    return is_comparison(node) && is(get(node, RT_STR("sem_type")), RT_STR("boolean"));
}

bool sum_of_comparisons(py::handle node) {
    if (!has_type(node, {"sum"})) return false;
    // Only the summed expression is unwrapped: a sum that itself stands in parentheses is answered
    // false unless the caller unwraps it first.
    return is_comparison(unwrap_paren(get(node, RT_STR("expression"))));
}

bool is_atomic_bool(py::handle node) {
    if (!has_type(node, {"constraint"}) || !is(get(node, RT_STR("op")), RT_STR("=="))) return false;
    py::object l = get(node, RT_STR("left")), r = get(node, RT_STR("right"));
    // Neither side is unwrapped, so x == 1 and 0 == x qualify while (x) == 1 and x == 2 do not.
    return (is_var(l) && is_number_01(r)) || (is_var(r) && is_number_01(l));
}

bool is_bool_tree(py::handle node) {
    // A tree that contains itself ends in a RecursionError here instead of exhausting the stack.
    rt::RecursionGuard guard(" while recognising a boolean tree");
    if (!PyDict_Check(node.ptr())) return false;
    py::object t = get(node, RT_STR("type"));
    if (is_one_of(t, {"and", "or"}))
        return is_bool_tree(get(node, RT_STR("left"))) && is_bool_tree(get(node, RT_STR("right")));
    if (is(t, RT_STR("not"))) return is_bool_tree(get(node, RT_STR("value")));
    // Every leaf must be an atomic boolean, so a single comparison or literal anywhere below makes
    // the whole tree false.
    return is_atomic_bool(node);
}

// Looks at the top node only: an "and", "or" or "not" is accepted whatever its operands are,
// whereas is_bool_tree checks down to the leaves.
bool is_bool_expr(py::handle e) {
    if (!PyDict_Check(e.ptr())) return false;
    py::object t = get(e, RT_STR("type"));
    if (is(t, RT_STR("boolean_literal"))) return true;
    if (is(t, RT_STR("binop"))) return is(get(e, RT_STR("sem_type")), RT_STR("boolean"));
    if (is(t, RT_STR("constraint")))
        return is(get(e, RT_STR("op")), RT_STR("==")) && (is_var(get(e, RT_STR("left"))) || is_var(get(e, RT_STR("right"))));
    return is_one_of(t, {"and", "or", "not"});
}

bool is_bool_dvar(const Call &c, py::handle n) {
    if (!is_var(n)) return false;
    py::object base = base_name(n);
    // The search runs over a list made for this call, one linear pass per test. A declaration with
    // the right name but another type or `var_type` does not end it; a later one may still match.
    py::object decls = steal(PySequence_List(declarations(c.self).ptr()));
    for (py::handle d : decls) {
        if (equal(get(d, RT_STR("name")), base) && is_one_of(get(d, RT_STR("type")), {"dvar", "dvar_indexed"}) &&
            is(get(d, RT_STR("var_type")), RT_STR("boolean")))
            return true;
    }
    return false;
}

py::object decl_bool_column(const Call &c, py::handle node) {
    if (!is_var(node)) return py::object();
    // An indexed variable needs its column name built from the current environment; a scalar one
    // is registered under its own name.
    py::object column = has_type(node, {"indexed_name"}) ? reification::var_column(c.build, node, c.env)
                                                         : get(node, RT_STR("value"));
    py::object indices = rt::attr(c.self, RT_STR("var_indices"));
    if (!contains(indices, column)) return py::object();
    // From here an ordinary error, such as a position outside `integrality` or `bounds`, means "no
    // boolean column"; other exceptions propagate. Errors from building the column name or from
    // the membership test above are not caught.
    try {
        py::object at = item(indices, column);
        if (!equals_number(item(rt::attr(c.self, RT_STR("integrality")), at), 1)) return py::object();
        py::object pair = item(rt::attr(c.self, RT_STR("bounds")), at);
        if (!equals_number(item(pair, 0), 0)) return py::object();
        py::object upper = item(pair, 1);
        // With `integrality` 1, the pairs (0, 1) and (0, None) give the column, while (0, 5) gives
        // a null object. That differs from None, so callers can test the result directly.
        return upper.is_none() || equals_number(upper, 1) ? column : py::object();
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return py::object();
    }
}

namespace {

// Adds the node's names and numbers to `sum`; false when it holds anything
// else.  Both operands of a "+" are always read, the left one first.
bool collect_into(const Call &c, py::handle node, py::dict &counts, BooleanSum &sum) {
    rt::RecursionGuard guard(" while reading a sum of boolean variables");
    if (!PyDict_Check(node.ptr())) return false;
    py::object t = get(node, RT_STR("type"));
    if (is(t, RT_STR("name"))) {
        // Only scalar names are collected; an indexed variable falls through to the final false.
        if (!is_bool_dvar(c, node)) return false;
        py::object name = item(node, RT_STR("value"));
        py::object seen = get(counts, name);
        if (seen.is_none()) {
            // The position is noted before the append, when the size of `names` is still the index
            // the new entry will get.
            set_item(counts, name, py::int_(sum.names.size()));
            sum.names.emplace_back(name, 1);
        } else {
            sum.names[PyLong_AsSize_t(seen.ptr())].second += 1;
        }
        return true;
    }
    if (is(t, RT_STR("binop")) && is(get(node, RT_STR("op")), RT_STR("+"))) {
        // For x + y + x + 3 the left operand is x + y + x, so `names` becomes (x, 2), (y, 1) and
        // `constant` 3. Separate variables keep && from skipping the right operand once the left
        // is refused.
        const bool left = collect_into(c, item(node, RT_STR("left")), counts, sum);
        const bool right = collect_into(c, item(node, RT_STR("right")), counts, sum);
        return left && right;
    }
    if (is(t, RT_STR("number"))) {
        sum.constant = add(sum.constant, get(node, RT_STR("value"), py::int_(0)));
        return true;
    }
    return false;
}

}  // namespace

std::optional<BooleanSum> collect_sum(const Call &c, py::handle node) {
    BooleanSum sum{{}, py::int_(0)};
    py::dict counts;  // name -> its position in sum.names
    // A refused node may leave `sum` partly filled; it is dropped here, so callers never see an
    // incomplete sum.
    if (!collect_into(c, node, counts, sum)) return std::nullopt;
    return sum;
}

std::optional<WeightedBoolSum> weighted_bool_sum(py::handle n, bool early) {
    // `early` affects only parentheses around the sum itself; those around the product and the
    // boolean factor are removed either way.
    py::object node = early ? unwrap_paren(n) : obj(n);
    if (!has_type(node, {"sum"})) return std::nullopt;
    py::object inner = unwrap_paren(get(node, RT_STR("expression")));
    if (!has_type(inner, {"binop"}) || !is(get(inner, RT_STR("op")), RT_STR("*"))) return std::nullopt;
    py::object left = get(inner, RT_STR("left")), right = get(inner, RT_STR("right"));
    // The right factor is tried as the boolean first, which makes the left one the weight when
    // both qualify. In 2 * (x >= 1) the weight is 2; in (x >= 1) * 2 the first pair fails on the
    // number and the swapped pair matches.
    for (auto [weight, factor] : {std::pair{left, right}, std::pair{right, left}}) {
        py::object b = unwrap_paren(factor);
        // A bare variable is refused even when its `sem_type` is boolean, so a sum of weight * x
        // is not reported here.
        if (PyDict_Check(b.ptr()) && is(get(b, RT_STR("sem_type")), RT_STR("boolean")) && !is_var(b))
            return WeightedBoolSum{node, weight, b};
    }
    return std::nullopt;
}

bool sum_of_comparisons_shape(py::handle left, py::handle right, py::handle op) {
    py::object l = unwrap_paren(left), r = unwrap_paren(right);
    // The number must be on the right: 3 <= sum(...) is not turned round. The summed expression
    // needs no unwrapping here because is_simple_comparison does it.
    if (!has_type(l, {"sum"}) || !is_num(r) || !is_one_of(op, {">=", "=="})) return false;
    return is_simple_comparison(get(l, RT_STR("expression")));
}

}  // namespace sparseforge::handler::predicates
