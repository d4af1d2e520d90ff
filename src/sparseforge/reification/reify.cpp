// `_bool_expr_var`: the binary column whose value is the truth value of a
// boolean expression tree, tied to the columns of the tree's parts by rows
// that hold for every assignment of the model's own variables (the new
// column takes the truth value; nothing of the model is restricted).
//
// Columns are shared by structure.  A composite is keyed by its operator and
// the columns of its operands, resolved under the loop environment of the
// call (indexed names through the index evaluator), so two occurrences share
// a column exactly when their parts do, and a repeated subtree costs one
// look-up per node.  Comparisons are keyed by their truth columns' own
// cache.  Keys (the generator's `_bool_subtree_cache`, kept across builds):
//   ("not", a)          z = 1 - a                 z + a = 1
//   ("and", a, b)       z = a AND b               z <= a, z <= b, z >= a + b - 1
//   ("or", a, b)        z = a OR b                z >= a, z >= b, z <= a + b
//   ("xor", a, b)       z = a XOR b               z >= a - b, z >= b - a,
//                                                 z <= a + b, z <= 2 - a - b
//   ("xnor", v, s)      z = (v == s)              z <= 1 - v + s, z <= 1 + v - s,
//                                                 z >= v + s - 1, z >= 1 - v - s
// a and b in increasing column order.  Coefficients of one column in one row
// add up, so a row over a column met twice (p != p) still holds exactly.
//
// One top-level call is one transaction: its rows wait in a scratch list
// and are written only when the whole tree has succeeded; on failure the
// cache entries it made are taken back and no row of it remains (its new
// columns stay, free and unused).  A call made while another runs (through
// Python code the walk calls) joins the open transaction when it comes from
// the same thread; the transaction lives in the frame of the call that
// opened it, so a call from another thread (which could outlive that frame)
// never reaches it: it is refused with a RuntimeError, and the open call
// goes on as if it had not been made.
#include "../column_names.hpp"
#include "../logging.hpp"
#include "columns.hpp"
#include "node_ref.hpp"
#include "node_tests.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

namespace sparseforge::reification {

using namespace pyops;
using constraintbuild::RowTerms;
using constraintbuild::System;

struct Transaction {
    // The thread of the call that opened the transaction (it lives in that
    // call's frame).
    unsigned long thread = PyThread_get_thread_ident();

    struct Row {
        System system;
        RowTerms terms;
        double rhs;
    };
    std::vector<Row> rows;
    // Every cache entry this transaction wrote: the cache, the key and the
    // value it had before (null when there was none).
    struct Entry {
        py::object cache, key, before;
    };
    std::vector<Entry> written;

    void commit(BuildScope &scope) {
        for (const Row &r : rows) scope.commit(r.system, r.terms, r.rhs);
    }

    // Puts the written entries back as they were, newest first; the error
    // being raised is kept (nothing here may replace it).
    void undo() noexcept {
        PyObject *exc = PyErr_GetRaisedException();
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            const int r = it->before ? PyObject_SetItem(it->cache.ptr(), it->key.ptr(), it->before.ptr())
                                     : PyObject_DelItem(it->cache.ptr(), it->key.ptr());
            if (r < 0) PyErr_Clear();
        }
        PyErr_SetRaisedException(exc);
    }
};

namespace {

// A column of the registry: its name and index.
struct Col {
    py::object name;
    Py_ssize_t index = -1;
};

// (name, text of value) for every binding, ascending by name: the loop
// environment as part of a memo key.  A name that is not a str is tagged
// with its type, so it cannot meet a str of the same text.
py::object env_snapshot(py::handle env) {
    if (PyDict_Check(env.ptr()) && PyDict_GET_SIZE(env.ptr()) == 0) return py::tuple();
    py::object items = steal(PyMapping_Items(env.ptr()));
    std::vector<std::pair<py::object, py::object>> pairs;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object k, v;
        unpack2(obj(PyList_GET_ITEM(items.ptr(), i)), k, v);
        py::object name = PyUnicode_CheckExact(k.ptr())
                              ? k
                              : py::object(cat({RT_STR("\x01"), py::str(Py_TYPE(k.ptr())->tp_name), RT_STR(":"),
                                                repr_of(k)}));
        pairs.emplace_back(std::move(name), repr_of(v));
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const auto &x, const auto &y) { return PyUnicode_Compare(x.first.ptr(), y.first.ptr()) < 0; });
    py::tuple out(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i)
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                         steal(PyTuple_Pack(2, pairs[i].first.ptr(), pairs[i].second.ptr())).release().ptr());
    return out;
}

// The work of one call under one loop environment.
class Walk {
  public:
    Walk(BuildScope &scope, Transaction &txn, py::handle env) : s_(scope), txn_(txn), env_(env) {}

    // The column of `node`, answered from the build's memo when this node
    // object was reified under the same bindings before.
    py::object top(py::handle node) {
        py::object key = steal(PyTuple_Pack(2, node_ref(node).ptr(), env_snapshot(env_).ptr()));
        if (py::object hit = find(s_.expr_memo, key)) return hit;
        Col c = reify(node);
        remember(s_.expr_memo, key, c.name);
        return c.name;
    }

  private:
    BuildScope &s_;
    Transaction &txn_;
    py::handle env_;  // held by the caller for the walk's life

    Col reify(py::handle node);
    Col side(py::handle child);
    Col junction(py::handle node);
    Col adopt(py::handle node);
    Col comparison(py::handle node, py::handle op);
    Col literal(py::handle node);
    Col tie(py::handle var, py::handle subtree);
    Col truth(py::handle comparison);
    Col negate(const Col &a);
    Col combine(bool conjunction, const Col &a, const Col &b);
    Col exclusive(const Col &a, const Col &b, bool equivalence);

    [[noreturn]] void fail(py::handle message) { raise_semantic_global(s_.args(), message); }

    // A registered column by name (KeyError naming it otherwise).
    Col column(py::handle name) {
        const Py_ssize_t index = s_.column_of(name);
        if (index < 0) {
            PyErr_SetObject(PyExc_KeyError, name.ptr());
            throw py::error_already_set();
        }
        return {obj(name), index};
    }

    Col fresh() { return column(constraintbuild::new_aux(s_)); }

    // The cache entry under `key`, or null.
    static py::object find(py::handle cache, py::handle key) {
        if (PyDict_CheckExact(cache.ptr())) return dict_find(cache, key);
        return contains(cache, key) ? item(cache, key) : py::object();
    }

    void remember(py::handle cache, py::handle key, py::handle value) {
        txn_.written.push_back({obj(cache), obj(key), find(cache, key)});
        set_item(cache, key, value);
    }

    // (tag, a, b) with a and b in increasing column order.
    static py::object pair_key(py::handle tag, const Col &a, const Col &b) {
        const Col &lo = a.index <= b.index ? a : b, &hi = a.index <= b.index ? b : a;
        return steal(PyTuple_Pack(3, tag.ptr(), lo.name.ptr(), hi.name.ptr()));
    }

    // One row into the scratch list: coefficients by column, added up.
    void row(System system, std::initializer_list<std::pair<const Col *, double>> coefs, double rhs) {
        RowTerms terms;
        for (const auto &[col, v] : coefs) terms.add(col->index, v);
        txn_.rows.push_back({system, std::move(terms), rhs});
    }
};

Col Walk::reify(py::handle node) {
    rt::RecursionGuard guard(" while reifying a boolean expression");
    if (!PyDict_Check(node.ptr()))
        fail(cat({RT_STR("Invalid boolean expr node (not a dict): "), repr_of(node)}));
    py::object t = get(node, RT_STR("type"));
    if (is(t, RT_STR("aux_var")) && is(get(node, RT_STR("sem_type")), RT_STR("boolean"))) return adopt(node);
    if (is(t, RT_STR("parenthesized_expression"))) return reify(get(node, RT_STR("expression")));
    const bool binop = is(t, RT_STR("binop"));
    const bool constraint = !binop && is(t, RT_STR("constraint"));
    const bool boolean_binop = binop && is(get(node, RT_STR("sem_type")), RT_STR("boolean"));
    if (boolean_binop || constraint) {
        py::object op = get(node, RT_STR("op"));
        if (is(op, RT_STR("!="))) {
            py::object left = item(node, RT_STR("left")), right = item(node, RT_STR("right"));
            if (is_bool_expr(left) && is_bool_expr(right)) {
                Col a = reify(left);
                Col b = reify(right);
                return exclusive(a, b, false);
            }
        }
        if (boolean_binop && is_one_of(op, {"<=", ">=", "!=", "=="})) return comparison(node, op);
        if (boolean_binop && is_one_of(op, {"<", ">"})) {
            // l < r is not (l >= r), l > r is not (l <= r): the complement's
            // truth column keeps the margin that tells the sides apart.
            py::object complement = steal(PyDict_Copy(node.ptr()));
            set_item(complement, RT_STR("op"), is(op, RT_STR("<")) ? RT_STR(">=") : RT_STR("<="));
            return negate(truth(complement));
        }
        if (constraint && is(op, RT_STR("=="))) return literal(node);
        if (constraint && is_one_of(op, {"<=", ">=", "!=", "<", ">"})) {
            // Any other comparison written as a constraint node is the
            // boolean binop of its operator and sides.
            py::dict cmp;
            cmp[RT_STR("type")] = RT_STR("binop");
            cmp[RT_STR("op")] = op;
            cmp[RT_STR("left")] = item(node, RT_STR("left"));
            cmp[RT_STR("right")] = item(node, RT_STR("right"));
            cmp[RT_STR("sem_type")] = RT_STR("boolean");
            return reify(cmp);
        }
    }
    if (is(t, RT_STR("not"))) return negate(reify(item(node, RT_STR("value"))));
    if (is_one_of(t, {"and", "or"})) return junction(node);
    if (is(t, RT_STR("implies"))) {
        // a => b is (not a) or b.
        py::object left = item(node, RT_STR("left")), right = item(node, RT_STR("right"));
        Col not_a = negate(reify(left));
        Col b = side(right);
        return combine(false, not_a, b);
    }
    fail(cat({RT_STR("Unsupported or non-resolvable boolean expression node type: "), t, RT_STR(" ("),
              repr_of(node), RT_STR(")")}));
}

// An operand of a disjunction or conjunction: a side that equates a boolean
// variable with a boolean subtree is that equivalence.
Col Walk::side(py::handle child) {
    if (auto eq = extract_var_equality(child)) return tie(eq->first, eq->second);
    return reify(child);
}

// "and" / "or" nodes, one new column per node; nested and/or operands are
// walked with a stack of their own, so long chains need no deep recursion.
Col Walk::junction(py::handle root) {
    struct Frame {
        py::object node;
        bool conjunction;
        bool at_right;
        Col left;
    };
    std::vector<Frame> stack;
    std::unordered_set<PyObject *> open;
    auto push = [&](py::handle n) {
        if (!open.insert(n.ptr()).second) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded: a boolean expression contains itself");
            throw py::error_already_set();
        }
        stack.push_back({obj(n), is(get(n, RT_STR("type")), RT_STR("and")), false, {}});
    };
    push(root);
    std::optional<Col> done;  // the column of the operand just finished
    while (true) {
        if (done) {
            Frame &f = stack.back();
            if (!f.at_right) {
                f.left = std::move(*done);
                f.at_right = true;
                done.reset();
            } else {
                Col z = combine(f.conjunction, f.left, *done);
                open.erase(f.node.ptr());
                stack.pop_back();
                if (stack.empty()) return z;
                done = std::move(z);
                continue;
            }
        }
        py::object child = item(stack.back().node, stack.back().at_right ? RT_STR("right") : RT_STR("left"));
        if (auto eq = extract_var_equality(child)) {
            done = tie(eq->first, eq->second);
            continue;
        }
        py::object inner = strip_parens(child);
        if (PyDict_Check(inner.ptr()) && is_one_of(get(inner, RT_STR("type")), {"and", "or"})) {
            push(inner);
            continue;
        }
        done = reify(inner);
    }
}

// An "aux_var" node names a binary column made elsewhere (the evaluator's
// column of a `!=` between two boolean operands): adopted as it is.
Col Walk::adopt(py::handle node) {
    py::object vname = item(node, RT_STR("name"));
    logs::DebugLog log(s_.args());
    const Py_ssize_t known = s_.column_of(vname);
    if (known >= 0) {
        log({RT_STR("[DEBUG] aux_var node already registered: "), vname, RT_STR(" (idx="), py::int_(known),
             RT_STR(")")});
        // Rows over it are exact only for a 0/1 column.
        if (!is_binary_column(s_, known))
            fail(cat({RT_STR("Boolean auxiliary column "), vname, RT_STR(" is not a binary column")}));
        return {vname, known};
    }
    py::handle self = s_.self;
    const Py_ssize_t index = column_names::add_binary_column(self, vname);
    log({RT_STR("[DEBUG] Registered aux_var node: "), vname, RT_STR(" (idx="), py::int_(index), RT_STR(")")});
    return {vname, index};
}

// A boolean "binop" comparison: a boolean variable equated with a boolean
// composite is their equivalence; any other comparison has a truth column.
Col Walk::comparison(py::handle node, py::handle op) {
    if (is(op, RT_STR("=="))) {
        py::object left = get(node, RT_STR("left")), right = get(node, RT_STR("right"));
        if (PyDict_Check(left.ptr()) && PyDict_Check(right.ptr())) {
            if (is_bool_var(left) && is_bool_composite(right)) return tie(left, right);
            if (is_bool_var(right) && is_bool_composite(left)) return tie(right, left);
        }
    }
    return truth(node);
}

// v == 1 is the column v, v == 0 its negation, when v is a binary column;
// over any other column (an integer n == 1) the comparison has a truth
// column of its own.
Col Walk::literal(py::handle node) {
    auto [vname, polarity] = constraintbuild::atomic_bool(s_, node, env_);
    const Py_ssize_t index = s_.column_of(vname);
    if (index >= 0 && is_binary_column(s_, index)) {
        Col v{vname, index};
        return polarity == 1 ? v : negate(v);
    }
    py::dict cmp;
    cmp[RT_STR("type")] = RT_STR("binop");
    cmp[RT_STR("op")] = item(node, RT_STR("op"));
    cmp[RT_STR("left")] = item(node, RT_STR("left"));
    cmp[RT_STR("right")] = item(node, RT_STR("right"));
    cmp[RT_STR("sem_type")] = RT_STR("boolean");
    return truth(cmp);
}

// v == S for a boolean variable v: the column of the equivalence, never a
// row that makes v equal S (the tie may sit under a negation or a
// disjunction).
Col Walk::tie(py::handle var, py::handle subtree) {
    Col s = reify(subtree);
    py::object vname = var_column(s_, var, env_);
    const Py_ssize_t index = s_.column_of(vname);
    if (index < 0)
        fail(cat({RT_STR("Boolean variable "), vname, RT_STR(" tied to a boolean expression is not a decision variable")}));
    if (!is_binary_column(s_, index))
        fail(cat({RT_STR("Boolean variable "), vname, RT_STR(" tied to a boolean expression is not a binary column")}));
    return exclusive(Col{vname, index}, s, true);
}

Col Walk::truth(py::handle comparison) {
    return column(constraintbuild::comparison_truth_var(s_, comparison, env_));
}

Col Walk::negate(const Col &a) {
    if (py::object hit = find(s_.neg_cache, a.name)) return column(hit);
    py::object key = steal(PyTuple_Pack(2, RT_STR("not").ptr(), a.name.ptr()));
    if (py::object hit = find(s_.subtree_var_cache, key)) {
        remember(s_.neg_cache, a.name, hit);
        return column(hit);
    }
    Col z = fresh();
    row(System::Eq, {{&z, 1.0}, {&a, 1.0}}, 1.0);
    remember(s_.neg_cache, a.name, z.name);
    remember(s_.subtree_var_cache, key, z.name);
    return z;
}

Col Walk::combine(bool conjunction, const Col &a, const Col &b) {
    if (a.index == b.index) return a;
    py::object key = pair_key(conjunction ? RT_STR("and") : RT_STR("or"), a, b);
    if (py::object hit = find(s_.subtree_var_cache, key)) return column(hit);
    Col z = fresh();
    if (conjunction) {
        row(System::Ub, {{&z, 1.0}, {&a, -1.0}}, 0.0);
        row(System::Ub, {{&z, 1.0}, {&b, -1.0}}, 0.0);
        row(System::Ub, {{&a, 1.0}, {&b, 1.0}, {&z, -1.0}}, 1.0);
    } else {
        row(System::Ub, {{&a, 1.0}, {&z, -1.0}}, 0.0);
        row(System::Ub, {{&b, 1.0}, {&z, -1.0}}, 0.0);
        row(System::Ub, {{&z, 1.0}, {&a, -1.0}, {&b, -1.0}}, 0.0);
    }
    remember(s_.subtree_var_cache, key, z.name);
    return z;
}

Col Walk::exclusive(const Col &a, const Col &b, bool equivalence) {
    py::object key = pair_key(equivalence ? RT_STR("xnor") : RT_STR("xor"), a, b);
    if (py::object hit = find(s_.subtree_var_cache, key)) return column(hit);
    Col z = fresh();
    if (equivalence) {
        row(System::Ub, {{&z, 1.0}, {&a, 1.0}, {&b, -1.0}}, 1.0);
        row(System::Ub, {{&z, 1.0}, {&a, -1.0}, {&b, 1.0}}, 1.0);
        row(System::Ub, {{&z, -1.0}, {&a, 1.0}, {&b, 1.0}}, 1.0);
        row(System::Ub, {{&z, -1.0}, {&a, -1.0}, {&b, -1.0}}, -1.0);
    } else {
        row(System::Ub, {{&z, -1.0}, {&a, 1.0}, {&b, -1.0}}, 0.0);
        row(System::Ub, {{&z, -1.0}, {&a, -1.0}, {&b, 1.0}}, 0.0);
        row(System::Ub, {{&z, 1.0}, {&a, -1.0}, {&b, -1.0}}, 0.0);
        row(System::Ub, {{&z, 1.0}, {&a, 1.0}, {&b, 1.0}}, 2.0);
    }
    remember(s_.subtree_var_cache, key, z.name);
    return z;
}

}  // namespace

}  // namespace sparseforge::reification

namespace sparseforge::constraintbuild {

py::object bool_expr_var(BuildScope &scope, py::handle node, py::handle env_arg) {
    namespace rf = reification;
    if (scope.closed()) {
        PyErr_SetString(PyExc_RuntimeError, "the constraint build has ended: no row can be added");
        throw py::error_already_set();
    }
    py::object env = rf::loop_env(env_arg);
    // Nothing between this test and the walk's start runs Python code, so
    // no other thread can open or close a transaction in between.
    if (scope.reification) {
        if (scope.reification->thread != PyThread_get_thread_ident()) {
            PyErr_SetString(PyExc_RuntimeError,
                            "a boolean expression of this constraint build is being reified on another thread: "
                            "a reification cannot be joined from another thread");
            throw py::error_already_set();
        }
        return rf::Walk(scope, *scope.reification, env).top(node);
    }
    rf::Transaction txn;
    scope.reification = &txn;
    try {
        py::object column = rf::Walk(scope, txn, env).top(node);
        scope.reification = nullptr;
        txn.commit(scope);
        return column;
    } catch (...) {
        rt::PendingErrorAside aside;
        scope.reification = nullptr;
        txn.undo();
        throw;
    }
}

}  // namespace sparseforge::constraintbuild
