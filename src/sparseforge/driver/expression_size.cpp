// The expanded size of the model's expressions (see expression_size.hpp).
#include "expression_size.hpp"

#include <climits>
#include <string>
#include <unordered_map>
#include <vector>

namespace sparseforge::driver {

using namespace pyops;

namespace {

// Sizes stop at this count rather than wrap.
constexpr unsigned long long kUncounted = ULLONG_MAX;

unsigned long long counted_sum(unsigned long long x, unsigned long long y) {
    return x > kUncounted - y ? kUncounted : x + y;
}

// Other threads may run once in so many steps of a walk.
constexpr unsigned kStepsBetweenYields = 1024;

bool expression_node(PyObject *v) { return PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v); }

// Measures the model's expressions one after another, as one structure: a
// node met again, in the same expression or in another, adds the size
// noted at its first meeting; a node held in one place only (a reference
// count of 1: the one slot that holds it) cannot be met again and is not
// noted, so a tree written out is walked with no table at all.  The walk
// keeps a reference to every node it notes or is inside, so that another
// thread let run meanwhile can free none of them.
class ExpressionSizes {
  public:
    // The size of the tree the expression at `root` stands for (0 for a
    // value that is no node), added to the totals.
    unsigned long long measure(py::handle root) {
        if (!expression_node(root.ptr())) return 0;
        held_ = counted_sum(held_, 1);  // the model's reference to the root
        std::vector<Frame> stack;
        unsigned long long size = 0;
        if (enter(stack, root.ptr(), true, size)) {
            while (!stack.empty()) {
                if (++steps_ % kStepsBetweenYields == 0) rt::let_other_threads_run();
                if (PyObject *child = next_child(stack.back())) {
                    held_ = counted_sum(held_, 1);
                    if (!enter(stack, child, false, size))
                        stack.back().size = counted_sum(stack.back().size, size);
                    continue;
                }
                Frame done = std::move(stack.back());
                stack.pop_back();
                if (done.noted) noted_.at(done.node.ptr()) = Noted{true, done.size};
                if (stack.empty()) size = done.size;
                else stack.back().size = counted_sum(stack.back().size, done.size);
            }
        }
        expanded_ = counted_sum(expanded_, size);
        return size;
    }

    // The nodes of the trees measured so far, and the references to nodes
    // they hold (their roots' included).
    unsigned long long expanded() const { return expanded_; }
    unsigned long long held() const { return held_; }

  private:
    struct Frame {
        py::object node;
        Py_ssize_t next = 0;          // where the walk of its items stands
        unsigned long long size = 1;  // itself and the items walked so far
        bool noted = false;
    };
    struct Noted {
        bool measured = false;  // false while the walk is inside it
        unsigned long long size = 0;
    };

    // Pushes a frame for the node and returns true, or returns false with
    // the size noted for it in `size`.
    bool enter(std::vector<Frame> &stack, PyObject *node, bool root, unsigned long long &size) {
        const bool shared = root || Py_REFCNT(node) > 1;
        if (shared) {
            auto [at, fresh] = noted_.try_emplace(node, Noted{});
            if (fresh) {
                kept_.push_back(obj(node));
            } else if (!at->second.measured) {
                PyErr_SetString(PyExc_RecursionError,
                                "maximum recursion depth exceeded: an expression contains itself");
                throw py::error_already_set();
            } else {
                size = at->second.size;
                return false;
            }
        }
        stack.push_back(Frame{obj(node), 0, 1, shared});
        return true;
    }

    // The next item of the frame's node that is a node itself (a value of a
    // dict, an item of a list or tuple), borrowed; null past the last.
    static PyObject *next_child(Frame &f) {
        PyObject *n = f.node.ptr();
        if (PyDict_Check(n)) {
            PyObject *key, *value;
            while (PyDict_Next(n, &f.next, &key, &value))
                if (expression_node(value)) return value;
            return nullptr;
        }
        const bool list = PyList_Check(n);
        while (f.next < (list ? PyList_GET_SIZE(n) : PyTuple_GET_SIZE(n))) {
            PyObject *v = list ? PyList_GET_ITEM(n, f.next) : PyTuple_GET_ITEM(n, f.next);
            ++f.next;
            if (expression_node(v)) return v;
        }
        return nullptr;
    }

    std::unordered_map<PyObject *, Noted> noted_;
    std::vector<py::object> kept_;  // the noted nodes
    unsigned long long expanded_ = 0, held_ = 0;
    unsigned steps_ = 0;
};

// d[key] as the phases read it, or a null object where that fails (they
// report it in their own words).
py::object entry_or_null(py::handle d, py::handle key) {
    try {
        return item(d, key);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return py::object();
    }
}

py::str count_text(unsigned long long n) {
    return n == kUncounted ? py::str("more than " + std::to_string(kUncounted - 1)) : py::str(std::to_string(n));
}

// Refuses the model once the trees measured so far have more than
// kMaxAddedNodes nodes beyond the references they hold; `what` names the
// expression measured last, whose tree has `size` nodes.
void refuse_if_expanding(const rt::Args &a, const ExpressionSizes &sizes, unsigned long long size, py::handle what,
                         bool first) {
    const unsigned long long expanded = sizes.expanded(), held = sizes.held();
    if (expanded <= held || expanded - held <= kMaxAddedNodes) return;
    py::list parts;
    auto put = [&](py::handle part) { parts.append(part); };
    put(what);
    put(RT_STR(" expands to "));
    put(count_text(size));
    put(RT_STR(" nodes as a tree, "));
    if (!first) {
        put(RT_STR("which brings the objective and the constraints up to it to "));
        put(count_text(expanded));
        put(RT_STR(" nodes, "));
    }
    put(expanded == kUncounted ? py::str("far") : py::str(std::to_string(expanded - held)));
    put(RT_STR(" more than the "));
    put(py::str(std::to_string(held)));
    put(first ? RT_STR(" it holds (its nodes are shared); ") : RT_STR(" they hold (their nodes are shared); "));
    put(RT_STR("a model's expressions may expand to at most "));
    put(py::str(std::to_string(kMaxAddedNodes)));
    put(RT_STR(" more"));
    raise_semantic_global(a, join(RT_STR(""), parts));
}

}  // namespace

void refuse_expanding_expressions(const rt::Args &a, py::handle self) {
    py::object ast = rt::attr(self, RT_STR("ast"));
    if (!PyDict_Check(ast.ptr())) return;
    // Everything read before anything is measured: the measures run no
    // Python code of the model's.
    py::object expression;
    if (py::object objective = entry_or_null(ast, RT_STR("objective")); objective && PyDict_Check(objective.ptr()))
        expression = entry_or_null(objective, RT_STR("expression"));
    py::object constraints = entry_or_null(ast, RT_STR("constraints"));
    if (constraints && PyList_Check(constraints.ptr()))
        constraints = steal(PyList_GetSlice(constraints.ptr(), 0, PyList_GET_SIZE(constraints.ptr())));
    else if (!constraints || !PyTuple_Check(constraints.ptr()))
        constraints = py::tuple();

    ExpressionSizes sizes;
    bool first = true;
    if (expression) {
        const unsigned long long size = sizes.measure(expression);
        refuse_if_expanding(a, sizes, size, RT_STR("The objective"), first);
        first = sizes.held() == 0;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(constraints.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object constraint = obj(PySequence_Fast_GET_ITEM(constraints.ptr(), i));
        const unsigned long long size = sizes.measure(constraint);
        if (sizes.expanded() > sizes.held() && sizes.expanded() - sizes.held() > kMaxAddedNodes)
            refuse_if_expanding(a, sizes, size, py::str("Constraint " + std::to_string(i + 1) + " of the model"),
                                first);
        first = sizes.held() == 0;
    }
}

}  // namespace sparseforge::driver
