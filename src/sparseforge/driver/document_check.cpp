// `_check_nodes(roots, plan)`: the walk of a model document's nodes for the
// check of its shape (tanvex/_model_shape.py).  The shape is stated there,
// once; `plan` is that statement in the form read here (see `_NATIVE_PLAN`):
// the kind codes by name, the families a loop's range may be, and the node
// types.  Nothing of it is written here again: a kind name this walk does
// not know is a TypeError.  The walk answers None when every node fits,
// else the first node where it found a fault, as (node, families,
// constraint place): the Python check of that one node then says what the
// fault is and where (and a node it takes is reported as a fault of the
// check itself).
//
// No recursion: an explicit stack, so a written-out sum of any length is
// walked.  A node held by more than its parent (shared, or part of a
// cycle) is walked once.  Nothing here runs Python code between two
// pauses for other threads; across a pause every node still to be walked
// is held by the stack.
#include "../bodies.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sparseforge {

using namespace pyops;

namespace {

// The kinds of an entry's value, as this walk tests them; the plan gives
// each kind's code under its name (kKindNames).
enum Kind : int {
    kUnknown = 0, kNode, kNodes, kIterators, kItems, kFields,
    kString, kNumber, kBoolean, kScalar, kValue, kObject, kList, kElements, kChoice,
    kIndices  // a list of nodes, not empty
};
constexpr std::pair<std::string_view, Kind> kKindNames[] = {
    {"node", kNode},       {"nodes", kNodes},   {"iterators", kIterators}, {"items", kItems},
    {"fields", kFields},   {"string", kString}, {"number", kNumber},       {"boolean", kBoolean},
    {"scalar", kScalar},   {"value", kValue},   {"object", kObject},       {"list", kList},
    {"elements", kElements}, {"choice", kChoice}, {"indices", kIndices},
};

struct Entry {
    std::string name;
    Kind kind = kUnknown;
    std::vector<std::string> choices;  // the strings a kChoice value may be
    unsigned families = 0;
    bool needed = false;
    bool constraint_place = false;
};

struct NodeType {
    unsigned family = 0;
    bool is_constraint = false;
    Py_ssize_t needs = 0;
    std::vector<Entry> entries;
    std::string exclusive_first, exclusive_second;
    // Key objects already matched to an entry (-1: the key "type").  A
    // document read from JSON shares its key objects, so most keys are
    // found here by identity; the walk keeps each one alive.
    static constexpr int kCached = 12;
    mutable PyObject *cached_keys[kCached] = {};
    mutable int cached_entry[kCached] = {};
    mutable int cached = 0;
};

struct Plan {
    std::unordered_map<std::string, NodeType> types;
    // The same, by views of the names above (a node-based map keeps them
    // where they are), in buckets of a cheap hash of the text: a look-up
    // makes no string and reads a few bytes.
    static constexpr size_t kBuckets = 1024;
    std::vector<std::vector<std::pair<std::string_view, const NodeType *>>> buckets =
        std::vector<std::vector<std::pair<std::string_view, const NodeType *>>>(kBuckets);
    static size_t bucket(std::string_view s) {
        if (s.empty()) return 0;
        const auto c = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(s[i])); };
        return (s.size() * 31 + c(0) * 7 + c(s.size() - 1) * 3 + c(s.size() / 2) * 11) % kBuckets;
    }
    const NodeType *find(std::string_view s) const {
        for (const auto &[name, t] : buckets[bucket(s)])
            if (name == s) return t;
        return nullptr;
    }
    unsigned range_families = 0;  // the families a loop's range may be
    std::unordered_map<long, Kind> kinds;  // the plan's codes, by this walk's kinds
};

// The UTF-8 text of a str (no Python code runs: the text is made by the
// interpreter itself).
bool text_of(PyObject *s, std::string_view &out) {
    if (!PyUnicode_Check(s)) return false;
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) throw py::error_already_set();
    out = std::string_view(p, static_cast<size_t>(n));
    return true;
}

std::string text_item(PyObject *tuple, Py_ssize_t i) {
    std::string_view v;
    if (!text_of(PyTuple_GET_ITEM(tuple, i), v)) throw py::type_error("_check_nodes: a plan text is no str");
    return std::string(v);
}

long int_item(PyObject *tuple, Py_ssize_t i) {
    const long v = PyLong_AsLong(PyTuple_GET_ITEM(tuple, i));
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

PyObject *tuple_of_size(PyObject *v, Py_ssize_t n) {
    if (!PyTuple_Check(v) || PyTuple_GET_SIZE(v) != n) throw py::type_error("_check_nodes: malformed plan");
    return v;
}

// An entry of a dict, by a str key (a borrowed reference), or null.
PyObject *entry_of(PyObject *dict, const char *key) {
    PyObject *v = PyDict_GetItemString(dict, key);
    if (!v) throw py::type_error(std::string("_check_nodes: the plan has no '") + key + "' entry");
    return v;
}

// The plan read once per call (a few dozen node types).
Plan read_plan(py::handle plan) {
    if (!PyDict_Check(plan.ptr())) throw py::type_error("_check_nodes: the plan is a dict");
    Plan out;
    // The kind codes, by name.
    PyObject *kinds = entry_of(plan.ptr(), "kinds");
    if (!PyDict_Check(kinds)) throw py::type_error("_check_nodes: malformed plan");
    py::list kind_items = py::reinterpret_steal<py::list>(PyDict_Items(kinds));
    if (!kind_items) throw py::error_already_set();
    for (py::handle pair : kind_items) {
        PyObject *p = tuple_of_size(pair.ptr(), 2);
        const std::string name = text_item(p, 0);
        Kind kind = kUnknown;
        for (const auto &[known, k] : kKindNames)
            if (known == name) kind = k;
        if (kind == kUnknown) throw py::type_error("_check_nodes: the plan's kind '" + name + "' is unknown here");
        out.kinds[int_item(p, 1)] = kind;
    }
    PyObject *range_families = entry_of(plan.ptr(), "range_families");
    out.range_families = static_cast<unsigned>(PyLong_AsUnsignedLong(range_families));
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject *types = entry_of(plan.ptr(), "types");
    if (!PyDict_Check(types)) throw py::type_error("_check_nodes: malformed plan");
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(types));
    if (!items) throw py::error_already_set();
    for (py::handle pair : items) {
        PyObject *p = tuple_of_size(pair.ptr(), 2);
        std::string name = text_item(p, 0);
        PyObject *shape = tuple_of_size(PyTuple_GET_ITEM(p, 1), 5);
        NodeType t;
        t.family = static_cast<unsigned>(int_item(shape, 0));
        t.is_constraint = PyObject_IsTrue(PyTuple_GET_ITEM(shape, 1)) == 1;
        t.needs = int_item(shape, 2);
        PyObject *entries = PyTuple_GET_ITEM(shape, 3);
        if (!PyTuple_Check(entries)) throw py::type_error("_check_nodes: malformed plan");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries); ++i) {
            PyObject *e = tuple_of_size(PyTuple_GET_ITEM(entries, i), 6);
            Entry entry;
            entry.name = text_item(e, 0);
            const auto kind = out.kinds.find(int_item(e, 1));
            if (kind == out.kinds.end()) throw py::type_error("_check_nodes: an entry's kind code is not in the plan");
            entry.kind = kind->second;
            entry.families = static_cast<unsigned>(int_item(e, 2));
            entry.needed = PyObject_IsTrue(PyTuple_GET_ITEM(e, 3)) == 1;
            entry.constraint_place = PyObject_IsTrue(PyTuple_GET_ITEM(e, 4)) == 1;
            PyObject *choices = PyTuple_GET_ITEM(e, 5);
            if (!PyTuple_Check(choices)) throw py::type_error("_check_nodes: malformed plan");
            for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(choices); ++c) entry.choices.push_back(text_item(choices, c));
            t.entries.push_back(std::move(entry));
        }
        PyObject *exclusive = PyTuple_GET_ITEM(shape, 4);
        if (!PyTuple_Check(exclusive)) throw py::type_error("_check_nodes: malformed plan");
        if (PyTuple_GET_SIZE(exclusive) == 2) {
            t.exclusive_first = text_item(exclusive, 0);
            t.exclusive_second = text_item(exclusive, 1);
        }
        out.types.emplace(std::move(name), std::move(t));
    }
    for (const auto &[name, t] : out.types) out.buckets[Plan::bucket(name)].emplace_back(std::string_view(name), &t);
    return out;
}

// The most levels of nodes one inside another that the check lets through
// (`MAX_NODE_DEPTH` of _model_shape.py, passed in): the left side of a
// "+" or "-" node is at its node's level (the generator walks a chain of
// them down its left side without recursion), any other child one below.
struct Item {
    py::object node;
    unsigned families;
    bool constraint_place;
    long depth = 1;
    py::object root;  // the top node of the walk it is under
};

class Walk {
  public:
    Walk(const Plan &plan, long max_depth) : plan_(plan), max_depth_(max_depth) {}

    // A root, or a child of the node being checked.
    void push(PyObject *node, unsigned families, bool constraint_place) {
        const long depth = node == spine_ ? depth_ : depth_ + 1;
        py::object held = py::reinterpret_borrow<py::object>(node);
        stack_.push_back({held, families, constraint_place, depth, root_ ? root_ : held});
    }

    // Whether the fault found is a depth past the limit.
    bool too_deep() const { return too_deep_; }

    // The first node with a fault, or none.
    std::optional<Item> run() {
        std::size_t count = 0;
        while (!stack_.empty()) {
            Item item = std::move(stack_.back());
            stack_.pop_back();
            if ((++count & 0xFFF) == 0) rt::let_other_threads_run();
            PyObject *node = item.node.ptr();
            // Held by its parent and by this walk alone: met once.  Any
            // other node (shared, or in a cycle) is walked once.
            if (Py_REFCNT(node) > 2) {
                if (!seen_.insert(node).second) continue;
                kept_.push_back(item.node);
            }
            if (item.depth > max_depth_) {
                too_deep_ = true;
                return item;
            }
            depth_ = item.depth;
            root_ = item.root;  // (held by the item until the next pop)
            spine_ = chain_left(node);
            const bool fit = fits(node, item.families, item.constraint_place);
            spine_ = nullptr;
            if (!fit) return item;
        }
        return std::nullopt;
    }

  private:
    // The left side of a "+" or "-" binop node (borrowed, compared only), or null.
    static PyObject *chain_left(PyObject *node) {
        if (!PyDict_Check(node)) return nullptr;
        PyObject *type = PyDict_GetItemWithError(node, RT_STR("type").ptr());
        if (!type && PyErr_Occurred()) throw py::error_already_set();
        PyObject *op = type && PyUnicode_CheckExact(type) && PyUnicode_CompareWithASCIIString(type, "binop") == 0
                           ? PyDict_GetItemWithError(node, RT_STR("op").ptr())
                           : nullptr;
        if (!op && PyErr_Occurred()) throw py::error_already_set();
        if (!op || !PyUnicode_CheckExact(op) ||
            (PyUnicode_CompareWithASCIIString(op, "+") != 0 && PyUnicode_CompareWithASCIIString(op, "-") != 0))
            return nullptr;
        PyObject *left = PyDict_GetItemWithError(node, RT_STR("left").ptr());
        if (!left && PyErr_Occurred()) throw py::error_already_set();
        return left;
    }

    static bool is_choice(const Entry &e, PyObject *v) {
        std::string_view text;
        if (!PyUnicode_Check(v) || !text_of(v, text)) return false;
        for (const std::string &t : e.choices)
            if (text == t) return true;
        return false;
    }

    static bool is_number(PyObject *v) { return (PyLong_Check(v) || PyFloat_Check(v)) && !PyBool_Check(v); }

    // Every item of a list is a node (an object).
    static bool all_objects(PyObject *list) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
            if (!PyDict_Check(PyList_GET_ITEM(list, i))) return false;
        return true;
    }

    bool iterators(PyObject *list) {
        if (!PyList_Check(list) || PyList_GET_SIZE(list) == 0) return false;
        const Py_ssize_t n = PyList_GET_SIZE(list);
        std::vector<std::string_view> names;
        names.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *it = PyList_GET_ITEM(list, i);
            if (!PyDict_Check(it) || PyDict_GET_SIZE(it) != 2) return false;
            PyObject *name = PyDict_GetItemWithError(it, RT_STR("iterator").ptr());
            if (!name && PyErr_Occurred()) throw py::error_already_set();
            PyObject *range = PyDict_GetItemWithError(it, RT_STR("range").ptr());
            if (!range && PyErr_Occurred()) throw py::error_already_set();
            std::string_view text;
            if (!name || !range || !PyDict_Check(range) || !text_of(name, text)) return false;
            for (std::string_view other : names)
                if (other == text) return false;
            names.push_back(text);
        }
        for (Py_ssize_t i = n - 1; i >= 0; --i)
            push(PyDict_GetItemWithError(PyList_GET_ITEM(list, i), RT_STR("range").ptr()), plan_.range_families,
                 false);
        return true;
    }

    static bool fields(PyObject *list) {
        if (!PyList_Check(list)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject *f = PyList_GET_ITEM(list, i);
            if (PyUnicode_Check(f)) continue;
            if (!PyDict_Check(f)) return false;
            PyObject *name = PyDict_GetItemWithError(f, RT_STR("name").ptr());
            if (!name && PyErr_Occurred()) throw py::error_already_set();
            if (!name || !PyUnicode_Check(name)) return false;
        }
        return true;
    }

    // One value against its entry; child nodes go on the stack.
    bool value_fits(const Entry &e, PyObject *v) {
        switch (e.kind) {
        case kNode:
            if (!PyDict_Check(v)) return false;
            push(v, e.families, e.constraint_place);
            return true;
        case kNodes:
        case kIndices:
            if (!PyList_Check(v) || !all_objects(v) || (e.kind == kIndices && PyList_GET_SIZE(v) == 0)) return false;
            for (Py_ssize_t i = PyList_GET_SIZE(v) - 1; i >= 0; --i)
                push(PyList_GET_ITEM(v, i), e.families, e.constraint_place);
            return true;
        case kIterators: return iterators(v);
        case kItems:
            if (!PyList_Check(v)) return false;
            for (Py_ssize_t i = PyList_GET_SIZE(v) - 1; i >= 0; --i)
                if (PyDict_Check(PyList_GET_ITEM(v, i))) push(PyList_GET_ITEM(v, i), e.families, false);
            return true;
        case kFields: return fields(v);
        case kString: return PyUnicode_Check(v);
        case kNumber: return is_number(v);
        case kBoolean: return PyBool_Check(v);
        case kScalar: return is_number(v) || PyUnicode_Check(v);
        case kValue: return true;
        case kObject: return PyDict_Check(v);
        case kList: return PyList_Check(v);
        case kElements: return v == Py_None || PyList_Check(v) || PyTuple_Check(v);
        case kChoice: return is_choice(e, v);
        default: return false;
        }
    }

    bool fits(PyObject *node, unsigned families, bool constraint_place) {
        if (!PyDict_Check(node)) return false;
        PyObject *type = PyDict_GetItemWithError(node, RT_STR("type").ptr());
        if (!type && PyErr_Occurred()) throw py::error_already_set();
        std::string_view type_text;
        if (!type || !PyUnicode_CheckExact(type) || !text_of(type, type_text)) return false;
        const NodeType *found = plan_.find(type_text);
        if (!found) return false;
        const NodeType &t = *found;
        if (!(t.family & families) || (constraint_place && !t.is_constraint)) return false;
        Py_ssize_t pos = 0, needed = 0;
        PyObject *key = nullptr, *value = nullptr;
        bool has_first = false, has_second = false;
        while (PyDict_Next(node, &pos, &key, &value)) {
            const Entry *entry = nullptr;
            int index = -2;
            for (int i = 0; i < t.cached; ++i)
                if (t.cached_keys[i] == key) {
                    index = t.cached_entry[i];
                    break;
                }
            if (index == -2) {
                std::string_view k;
                if (!text_of(key, k)) return false;
                if (k == "type") {
                    index = -1;
                } else {
                    for (size_t i = 0; i < t.entries.size(); ++i)
                        if (k == t.entries[i].name) {
                            index = static_cast<int>(i);
                            break;
                        }
                    if (index == -2) return false;
                }
                if (t.cached < NodeType::kCached) {
                    kept_.push_back(py::reinterpret_borrow<py::object>(key));
                    t.cached_keys[t.cached] = key;
                    t.cached_entry[t.cached++] = index;
                }
            }
            if (index == -1) continue;
            entry = &t.entries[static_cast<size_t>(index)];
            if (entry->needed) ++needed;
            if (!t.exclusive_first.empty()) {
                has_first = has_first || entry->name == t.exclusive_first;
                has_second = has_second || entry->name == t.exclusive_second;
            }
            if (!value_fits(*entry, value)) return false;
        }
        if (needed != t.needs) return false;
        if (!t.exclusive_first.empty() && has_first == has_second) return false;
        return true;
    }

    const Plan &plan_;
    const long max_depth_;
    long depth_ = 0;            // the level of the node being checked
    py::object root_;           // its top node
    PyObject *spine_ = nullptr; // its left side, when it is a "+" or "-" node
    bool too_deep_ = false;
    std::vector<Item> stack_;
    std::unordered_set<PyObject *> seen_;
    std::vector<py::object> kept_;  // the nodes in seen_, kept alive while it holds their addresses
};

}  // namespace

py::object mod_check_nodes(Args &a) {
    auto [roots, plan, max_depth] = a.take<3>();
    const Plan p = read_plan(plan);
    const long limit = PyLong_AsLong(max_depth.ptr());
    if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::list root_list = py::reinterpret_steal<py::list>(PySequence_List(roots.ptr()));
    if (!root_list) throw py::error_already_set();
    Walk walk(p, limit);
    // The roots in reverse, so that the first is walked first.
    for (Py_ssize_t r = PyList_GET_SIZE(root_list.ptr()) - 1; r >= 0; --r) {
        PyObject *root = tuple_of_size(PyList_GET_ITEM(root_list.ptr(), r), 4);
        PyObject *value = PyTuple_GET_ITEM(root, 0);
        const auto found = p.kinds.find(int_item(root, 1));
        const Kind kind = found == p.kinds.end() ? kUnknown : found->second;
        const unsigned families = static_cast<unsigned>(int_item(root, 2));
        const bool constraint_place = PyObject_IsTrue(PyTuple_GET_ITEM(root, 3)) == 1;
        if (kind == kNode) {
            walk.push(value, families, constraint_place);
        } else {
            if (!PyList_Check(value)) throw py::type_error("_check_nodes: a root list is no list");
            for (Py_ssize_t i = PyList_GET_SIZE(value) - 1; i >= 0; --i)
                walk.push(PyList_GET_ITEM(value, i), families, constraint_place);
        }
    }
    std::optional<Item> fault = walk.run();
    if (!fault) return py::none();
    if (walk.too_deep())  // (the top node it is under, and its level)
        return py::make_tuple(fault->root, py::int_(fault->families), py::bool_(fault->constraint_place),
                              py::int_(fault->depth));
    return py::make_tuple(fault->node, py::int_(fault->families), py::bool_(fault->constraint_place));
}

}  // namespace sparseforge
