// The expanded size of the model's expressions (see expression_size.hpp).
#include "expression_size.hpp"

#include <climits>
#include <string>
#include <unordered_map>
#include <vector>

namespace sparseforge::driver {

namespace {

// Sizes stop at this count rather than wrap.
constexpr unsigned long long kUncounted = ULLONG_MAX;

unsigned long long counted_sum(unsigned long long x, unsigned long long y) {
    return x > kUncounted - y ? kUncounted : x + y;
}

// Other threads may run once in so many steps of a walk.
constexpr unsigned kStepsBetweenYields = 1024;

bool expression_node(PyObject *v) { return PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v); }

struct TreeSize {
    unsigned long long expanded = 0;  // the nodes of the tree the expression stands for
    unsigned long long held = 0;      // the references to nodes it holds, its root included
};

// Measures expressions one after another.  A node met again within one
// expression adds the size noted at its first meeting; a node held in one
// place only (a reference count of 1: the one slot that holds it) cannot
// be met again and is not noted, so a tree written out is walked with no
// table at all.  The walk keeps a reference to every node it notes or is
// inside, so that another thread let run meanwhile can free none of them.
class ExpressionSizes {
  public:
    TreeSize measure(py::handle root) {
        TreeSize out;
        if (!expression_node(root.ptr())) return out;
        ++expression_;
        std::vector<Frame> stack;
        unsigned long long size = 0;
        enter(stack, root.ptr(), true, size);
        while (!stack.empty()) {
            if (++steps_ % kStepsBetweenYields == 0) rt::let_other_threads_run();
            if (PyObject *child = next_child(stack.back())) {
                out.held = counted_sum(out.held, 1);
                if (!enter(stack, child, false, size)) stack.back().size = counted_sum(stack.back().size, size);
                continue;
            }
            Frame done = std::move(stack.back());
            stack.pop_back();
            if (done.noted) {
                Noted &n = noted_.at(done.node.ptr());
                n.measured = true;
                n.size = done.size;
            }
            if (stack.empty()) out.expanded = done.size;
            else stack.back().size = counted_sum(stack.back().size, done.size);
        }
        out.held = counted_sum(out.held, 1);
        return out;
    }

  private:
    struct Frame {
        py::object node;
        Py_ssize_t next = 0;          // where the walk of its items stands
        unsigned long long size = 1;  // itself and the items walked so far
        bool noted = false;
    };
    struct Noted {
        unsigned long long expression = 0;  // the expression it was met in
        bool measured = false;              // false while the walk is inside it
        unsigned long long size = 0;
    };

    // Pushes a frame for the node and returns true, or returns false with
    // the size noted for it in this expression in `size`.
    bool enter(std::vector<Frame> &stack, PyObject *node, bool root, unsigned long long &size) {
        const bool shared = root || Py_REFCNT(node) > 1;
        if (shared) {
            auto [at, fresh] = noted_.try_emplace(node, Noted{expression_, false, 0});
            if (fresh) {
                kept_.push_back(obj(node));
            } else if (at->second.expression != expression_) {
                at->second = Noted{expression_, false, 0};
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
    unsigned long long expression_ = 0;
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

bool too_large(const TreeSize &size) {
    return size.expanded > size.held && size.expanded - size.held > kMaxAddedNodes;
}

[[noreturn]] void refuse_expanding(const rt::Args &a, const TreeSize &size, py::handle what) {
    py::object message;
    if (size.expanded == kUncounted) {
        message = cat({what, RT_STR(" expands to more than "), py::int_(kUncounted - 1), RT_STR(" nodes as a tree, from the "),
                       py::int_(size.held), RT_STR(" it holds (its nodes are shared); a model expression may expand to at most "),
                       py::int_(kMaxAddedNodes), RT_STR(" more")});
    } else {
        message = cat({what, RT_STR(" expands to "), py::int_(size.expanded), RT_STR(" nodes as a tree, "),
                       py::int_(size.expanded - size.held), RT_STR(" more than the "), py::int_(size.held),
                       RT_STR(" it holds (its nodes are shared); a model expression may expand to at most "),
                       py::int_(kMaxAddedNodes), RT_STR(" more")});
    }
    raise_semantic_global(a, message);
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
    if (expression) {
        const TreeSize size = sizes.measure(expression);
        if (too_large(size)) refuse_expanding(a, size, RT_STR("The objective"));
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(constraints.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object constraint = obj(PySequence_Fast_GET_ITEM(constraints.ptr(), i));
        const TreeSize size = sizes.measure(constraint);
        if (too_large(size)) refuse_expanding(a, size, py::str("Constraint " + std::to_string(i + 1) + " of the model"));
    }
}

}  // namespace sparseforge::driver
