// The node tests of boolean reification.
#include "node_tests.hpp"

namespace sparseforge::reification {

using namespace pyops;

namespace {

// Callers test for a dict first; this helper does not.
bool type_one_of(py::handle x, std::initializer_list<const char *> types) {
    return is_one_of(get(x, RT_STR("type")), types);
}

bool marked_boolean(py::handle x) { return is(get(x, RT_STR("sem_type")), RT_STR("boolean")); }

}  // namespace

bool is_var(py::handle x) { return PyDict_Check(x.ptr()) && type_one_of(x, {"name", "indexed_name"}); }

bool is_num01(py::handle x) {
    if (!PyDict_Check(x.ptr()) || !is(get(x, RT_STR("type")), RT_STR("number"))) return false;
    py::object v = get(x, RT_STR("value"));
    // Exact floats, ints and bools are compared natively; subclasses, which may define their own
    // equality, go to the general comparison at the end. NaN equals neither value and gives false.
    if (PyFloat_CheckExact(v.ptr())) {
        const double d = PyFloat_AS_DOUBLE(v.ptr());
        return d == 0.0 || d == 1.0;
    }
    if (PyLong_CheckExact(v.ptr()) || PyBool_Check(v.ptr())) {
        int overflow = 0;
        // An int too large for long long sets `overflow` instead of raising, so it is answered
        // with a plain no.
        const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        return !overflow && (n == 0 || n == 1);
    }
    // None and strings are turned away before the general comparison, so "1" does not count as 1.
    if (v.is_none() || PyUnicode_Check(v.ptr())) return false;
    // Another kind of number compares as the interpreter compares it.
    return rt::eq(v, py::int_(0)) || rt::eq(v, py::int_(1));
}

bool is_bool_var(py::handle x) { return is_var(x) && marked_boolean(x); }

// Unlike is_bool_expr, this needs both the mark and a listed type, and it does not look inside
// parentheses.
bool is_bool_composite(py::handle x) {
    return PyDict_Check(x.ptr()) && marked_boolean(x) &&
           type_one_of(x, {"and", "or", "binop", "parenthesized_expression", "not"});
}

bool is_bool_expr(py::handle node) {
    if (!PyDict_Check(node.ptr())) return false;
    // A mark on the wrapper itself is enough, so this test comes before the parentheses are
    // removed; the mark is tested again on what they held.
    if (marked_boolean(node)) return true;
    // Parentheses change nothing: the expression inside decides.
    py::object x = strip_parens(node);
    // Stripping can end on something that is not a dict, for example None when a wrapper has no
    // `expression`.
    if (!PyDict_Check(x.ptr())) return false;
    if (marked_boolean(x)) return true;
    py::object t = get(x, RT_STR("type"));
    if (is(t, RT_STR("boolean_literal"))) return true;
    if (is(t, RT_STR("constraint")) && is(get(x, RT_STR("op")), RT_STR("=="))) {
        // The name side decides; the other side is not looked at.
        return is_var(get(x, RT_STR("left"))) || is_var(get(x, RT_STR("right")));
    }
    return is_one_of(t, {"and", "or", "not"});
}

std::optional<std::pair<py::object, py::object>> extract_var_equality(py::handle n) {
    if (!PyDict_Check(n.ptr()) || !is(get(n, RT_STR("type")), RT_STR("binop")) ||
        !is(get(n, RT_STR("op")), RT_STR("==")))
        return std::nullopt;
    py::object left = get(n, RT_STR("left")), right = get(n, RT_STR("right"));
    if (!PyDict_Check(left.ptr()) || !PyDict_Check(right.ptr())) return std::nullopt;
    // Variables are excluded, so b == c between two boolean variables is not a match, and at most
    // one of the two tests below can succeed.
    auto subtree = [](py::handle side) { return marked_boolean(side) && !is_var(side); };
    if (is_bool_var(left) && subtree(right)) return std::make_pair(left, right);
    // The variable comes first in the pair whichever side it stood on: with both sides marked
    // boolean, b == (p and q) and (p and q) == b both give b, then the other node.
    if (is_bool_var(right) && subtree(left)) return std::make_pair(right, left);
    return std::nullopt;
}

py::object strip_parens(py::handle n) {
    // Each wrapper costs one level of recursion, so a wrapper that contains itself ends in
    // RecursionError instead of overflowing the native stack.
    rt::RecursionGuard guard(" while looking through parentheses");
    if (PyDict_Check(n.ptr()) && is(get(n, RT_STR("type")), RT_STR("parenthesized_expression")))
        return strip_parens(get(n, RT_STR("expression")));
    return obj(n);
}

}  // namespace sparseforge::reification
