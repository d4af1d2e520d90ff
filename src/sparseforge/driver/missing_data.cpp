// External sets and parameters that the data do not give (see
// missing_data.hpp).
#include "missing_data.hpp"
#include "../bodies.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <set>
#include <string_view>
#include <unordered_set>

namespace sparseforge::driver {

namespace {

bool container(py::handle v) { return PyDict_Check(v.ptr()) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// A str entry of a dict node, or a null object.
py::object text_entry(py::handle node, py::handle key) {
    py::object v = dict_find(node, key);
    return v && PyUnicode_Check(v.ptr()) ? v : py::object();
}

// The declaration kinds whose value comes from the data alone.
bool external_kind(py::handle type) {
    return is_one_of(type, {"parameter_external", "parameter_external_indexed", "parameter_external_explicit",
                            "parameter_external_explicit_indexed", "typed_set_external", "set_of_tuples_external",
                            "tuple_array_external"});
}
bool parameter_kind(py::handle type) {
    return is_one_of(type, {"parameter_external", "parameter_external_indexed", "parameter_external_explicit",
                            "parameter_external_explicit_indexed", "tuple_array", "tuple_array_external"});
}
// Kinds that hold their value when the declaration writes it.
bool set_kind(py::handle type) {
    return is_one_of(type, {"typed_set", "typed_set_external", "set_declaration", "set_of_tuples",
                            "set_of_tuples_external"});
}

// Whether the declaration writes its own value.
bool writes_value(py::handle decl) {
    for (py::handle key : {RT_STR("value"), RT_STR("elements")}) {
        py::object v = dict_find(decl, key);
        if (v && !v.is_none()) return true;
    }
    return false;
}

// The names a part of the model mentions: the value of a "name" node, the
// `name` of any other node (an indexed name, a named set or range, a
// dimension, an index), and the index set of a tuple array.  `own` (a
// declaration) has its own `name` left out.  A name inside a sum or forall
// whose iterators bind it is the loop variable, no mention: the iterators
// of a node bind their names in its other entries and, one after another,
// in the ranges of the iterators that follow.  Only the bindings of
// `candidates` (the names whose mention matters) are followed.
//
// Walked depth first with a stack of steps (visit a node, bind a name,
// restore the bindings a node made), each container once per scope (a tree
// that contains itself ends), holding every node it has met.  A scope is a
// number: that of the chain of bindings that leads to it, each binding a
// step from its parent scope, so a nesting n deep costs n steps, not n
// copies of a set.
class Mentions {
  public:
    Mentions(py::handle out, py::handle candidates) : out_(out), candidates_(candidates) {}

    void walk(py::handle root, py::handle own) {
        stack_.push_back(step(Step::Visit, obj(root)));
        std::vector<py::object> met;
        std::set<std::pair<PyObject *, size_t>> seen;
        auto visit = [&](PyObject *v) {
            if (container(v)) stack_.push_back(step(Step::Visit, obj(v)));
        };
        while (!stack_.empty()) {
            Step now = std::move(stack_.back());
            stack_.pop_back();
            if (now.kind == Step::Bind) {
                bind(now.node);
                continue;
            }
            if (now.kind == Step::Restore) {
                for (py::handle n : now.names) unbind(n);
                scope_ = now.scope;
                continue;
            }
            py::object node = std::move(now.node);
            if (!seen.insert({node.ptr(), scope_}).second) continue;
            met.push_back(node);
            if (!PyDict_Check(node.ptr())) {
                const Py_ssize_t n = PySequence_Fast_GET_SIZE(node.ptr());
                // (Pushed last first, so that they are visited in order.)
                for (Py_ssize_t i = n - 1; i >= 0; --i) visit(PySequence_Fast_GET_ITEM(node.ptr(), i));
                continue;
            }
            py::object t = dict_find(node, RT_STR("type"));
            if (t && PyUnicode_CheckExact(t.ptr()) && is(t, RT_STR("name")))
                if (py::object v = text_entry(node, RT_STR("value"))) note(v);
            if (node.ptr() != own.ptr())
                if (py::object n = text_entry(node, RT_STR("name"))) note(n);
            if (py::object s = text_entry(node, RT_STR("index_set"))) note(s);
            py::object iterators = dict_find(node, RT_STR("iterators"));
            if (iterators && !PyList_Check(iterators.ptr()) && !PyTuple_Check(iterators.ptr())) iterators = py::object();
            // The steps run in the order: iterator 1, bind its name, iterator
            // 2, bind, ..., the other entries, restore; pushed in reverse.
            py::list bound;
            py::object listed = iterators ? steal(PySequence_Tuple(iterators.ptr())) : py::object(py::tuple());
            std::vector<py::object> binds(static_cast<size_t>(PyTuple_GET_SIZE(listed.ptr())));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listed.ptr()); ++i) {
                py::handle it = PyTuple_GET_ITEM(listed.ptr(), i);
                py::list names;
                if (PyDict_Check(it.ptr()))
                    if (py::object b = dict_find(it, RT_STR("iterator"))) names = candidate_names(b);
                for (py::handle n : names) bound.append(n);
                binds[static_cast<size_t>(i)] = names;
            }
            if (PyList_GET_SIZE(bound.ptr()) > 0) {
                Step restore = step(Step::Restore, py::object());
                restore.names = bound;
                restore.scope = scope_;
                stack_.push_back(std::move(restore));
            }
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(node.ptr(), &pos, &key, &value))
                if (!(iterators && value == iterators.ptr())) visit(value);
            for (Py_ssize_t i = PyTuple_GET_SIZE(listed.ptr()) - 1; i >= 0; --i) {
                for (py::handle n : binds[static_cast<size_t>(i)]) stack_.push_back(step(Step::Bind, obj(n)));
                visit(PyTuple_GET_ITEM(listed.ptr(), i));  // its range sees the iterators before it
            }
        }
    }

  private:
    struct Step {
        enum Kind { Visit, Bind, Restore } kind;
        py::object node;   // Visit: the node; Bind: the name
        py::list names;    // Restore: the names the node bound
        size_t scope;      // Restore: the scope before them
    };
    static Step step(Step::Kind kind, py::object node) {
        Step s{kind, std::move(node), py::list(), 0};
        return s;
    }

    void note(py::handle name) {
        if (py::object count = dict_find(bound_, name))
            if (PyLong_AsLong(count.ptr()) > 0) return;  // a loop variable
        if (PySet_Add(out_.ptr(), name.ptr()) < 0) throw py::error_already_set();
    }

    // The candidates among `bound` (a name, or the names of a tuple pattern).
    py::list candidate_names(py::handle bound) {
        py::list names;
        py::object items = PyUnicode_Check(bound.ptr()) ? py::object(py::make_tuple(bound))
                           : (PyList_Check(bound.ptr()) || PyTuple_Check(bound.ptr()))
                               ? steal(PySequence_Tuple(bound.ptr()))
                               : py::object(py::tuple());
        for (py::handle n : items)
            if (PyUnicode_Check(n.ptr()) && contains(candidates_, n)) names.append(n);
        return names;
    }

    void bind(py::handle name) {
        py::object count = dict_find(bound_, name);
        set_item(bound_, name, py::int_((count ? PyLong_AsLong(count.ptr()) : 0) + 1));
        // The scope one binding of `name` below the current one.
        py::object key = py::make_tuple(scope_, name);
        if (py::object id = dict_find(children_, key)) {
            scope_ = PyLong_AsSize_t(id.ptr());
            return;
        }
        scope_ = ++scopes_;
        set_item(children_, key, py::int_(scope_));
    }

    void unbind(py::handle name) {
        py::object count = dict_find(bound_, name);
        set_item(bound_, name, py::int_((count ? PyLong_AsLong(count.ptr()) : 1) - 1));
    }

    py::handle out_, candidates_;
    std::vector<Step> stack_;
    py::dict bound_;     // name -> how many enclosing iterators bind it now
    py::dict children_;  // (scope, name) -> the scope that binding leads to
    size_t scope_ = 0, scopes_ = 0;
};

void mentions(py::handle root, py::handle own, py::handle out, py::handle candidates) {
    Mentions(out, candidates).walk(root, own);
}

}  // namespace

std::vector<std::pair<const char *, py::object>> externals_without_data(py::handle self) {
    std::vector<std::pair<const char *, py::object>> missing;
    // A model or data of a shape the phases refuse is left to them: they
    // report it in their own words.
    try {
        py::object data = rt::attr(self, RT_STR("data_dict"));
        if (!PyDict_Check(data.ptr())) return {};
        py::object decls = steal(PySequence_Tuple(declarations(self).ptr()));
        py::set given, listed;
        std::vector<std::pair<const char *, py::object>> candidates;
        for (py::handle decl : decls) {
            if (!PyDict_Check(decl.ptr())) continue;
            py::object name = text_entry(decl, RT_STR("name"));
            py::object type = dict_find(decl, RT_STR("type"));
            if (!name || !type || !PyUnicode_CheckExact(type.ptr())) continue;
            const bool external = external_kind(type) || (set_kind(type) && !writes_value(decl)) ||
                                  (is(type, RT_STR("tuple_array")) && !writes_value(decl));
            if (!external) {
                given.add(name);
                continue;
            }
            if (contains(listed, name)) continue;
            listed.add(name);
            candidates.emplace_back(parameter_kind(type) ? "parameter" : "set", name);
        }
        for (auto &[kind, name] : candidates) {
            if (contains(given, name) || !get(data, name).is_none()) continue;
            if (std::string_view(kind) == "parameter" && !get(data, add(name, RT_STR("__map"))).is_none()) continue;
            missing.emplace_back(kind, name);
        }
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return {};
    }
    return missing;
}

namespace {

// The names the model uses (missing_data.hpp says what "used" means).
py::set used_names(py::handle self) {
    py::object ast = rt::attr(self, RT_STR("ast"));
    py::set used;
    py::object decls = steal(PySequence_Tuple(declarations(self).ptr()));
    // The loop variables that matter: those named like a declaration.
    py::set candidates;
    for (py::handle decl : decls)
        if (PyDict_Check(decl.ptr()))
            if (py::object name = text_entry(decl, RT_STR("name"))) candidates.add(name);
    // What the objective, the constraints and the decision variables mention.
    if (PyDict_Check(ast.ptr())) {
        for (py::handle key : {RT_STR("objective"), RT_STR("constraints")})
            if (py::object part = dict_find(ast, key)) mentions(part, py::none(), used, candidates);
    }
    py::dict by_declaration;  // name -> the set of what its declarations mention
    for (py::handle decl : decls) {
        if (!PyDict_Check(decl.ptr())) continue;
        py::object type = dict_find(decl, RT_STR("type"));
        if (type && is_one_of(type, {"dvar", "dvar_indexed"})) {
            mentions(decl, decl, used, candidates);
            continue;
        }
        if (type && is(type, RT_STR("tuple_type"))) continue;  // field names are no references
        py::object name = text_entry(decl, RT_STR("name"));
        if (!name) continue;
        py::object refs = dict_find(by_declaration, name);
        if (!refs) {
            refs = py::set();
            set_item(by_declaration, name, refs);
        }
        mentions(decl, decl, refs, candidates);
    }
    // Every name that a used name's declaration mentions is used too.
    std::vector<py::object> work;
    for (py::handle n : used) work.push_back(obj(n));
    while (!work.empty()) {
        py::object n = std::move(work.back());
        work.pop_back();
        py::object refs = dict_find(by_declaration, n);
        if (!refs) continue;
        if (PyDict_DelItem(by_declaration.ptr(), n.ptr()) < 0) throw py::error_already_set();
        py::object listed = steal(PySequence_List(refs.ptr()));
        for (py::handle r : listed) {
            if (contains(used, r)) continue;
            used.add(r);
            work.push_back(obj(r));
        }
    }

    return used;
}

}  // namespace

std::vector<std::pair<py::object, py::object>> externals_with_misfit_data(py::handle self) {
    std::vector<std::pair<py::object, py::object>> misfit;
    // As above: a model or data of a shape the phases refuse is left to them.
    try {
        py::object data = rt::attr(self, RT_STR("data_dict"));
        if (!PyDict_Check(data.ptr())) return {};
        py::object decls = steal(PySequence_Tuple(declarations(self).ptr()));
        py::set seen;
        for (py::handle decl : decls) {
            if (!PyDict_Check(decl.ptr())) continue;
            py::object name = text_entry(decl, RT_STR("name"));
            py::object type = dict_find(decl, RT_STR("type"));
            if (!name || !type || !PyUnicode_CheckExact(type.ptr()) || contains(seen, name)) continue;
            seen.add(name);
            const bool set = is_one_of(type, {"typed_set_external", "set_of_tuples_external"}) ||
                             (set_kind(type) && !writes_value(decl));
            // A parameter declared with index sets takes a list, whatever its node type.
            py::object dims = dict_find(decl, RT_STR("dimensions"));
            const bool indexed = dims && PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) > 0;
            const bool single = !indexed && is_one_of(type, {"parameter_external", "parameter_external_explicit"});
            if (!set && !single) continue;
            py::object value = get(data, name);
            const char *kind = nullptr;
            if (set && (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || PyUnicode_Check(value.ptr())))
                kind = PyUnicode_Check(value.ptr()) ? "a text" : "a number";
            else if (single && PyList_Check(value.ptr()))
                kind = "a list";
            if (!kind) continue;
            misfit.emplace_back(
                name, set ? concat({RT_STR("The data give set '"), text(name), RT_STR("' "), py::str(kind),
                                    RT_STR("; a set's data is a list of its elements.")})
                          : concat({RT_STR("The data give parameter '"), text(name), RT_STR("' "), py::str(kind),
                                    RT_STR("; it is a single value, a number or a text.")}));
        }
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        return {};
    }
    return misfit;
}

void refuse_missing_data(const rt::Args &a, py::handle self,
                         const std::vector<std::pair<const char *, py::object>> &missing,
                         const std::vector<std::pair<py::object, py::object>> &misfit) {
    if (missing.empty() && misfit.empty()) return;
    py::set used = used_names(self);
    // "set 'S'", "set 'S' and parameter 'p'", "set 'S', set 'T' and parameter 'p'".
    std::vector<py::str> named;
    for (const auto &[kind, name] : missing)
        if (contains(used, name)) named.push_back(concat({py::str(kind), RT_STR(" '"), text(name), RT_STR("'")}));
    if (named.empty()) {
        for (const auto &[name, message] : misfit)
            if (contains(used, name)) raise_semantic_global(a, message);
        return;
    }
    py::list parts;
    parts.append(RT_STR("No data given for "));
    for (size_t i = 0; i < named.size(); ++i) {
        if (i) parts.append(i + 1 == named.size() ? RT_STR(" and ") : RT_STR(", "));
        parts.append(named[i]);
    }
    parts.append(RT_STR(", which the model uses."));
    raise_semantic_global(a, join(RT_STR(""), parts));
}

}  // namespace sparseforge::driver

namespace sparseforge {

// `_first_misfit(values, texts, width=None)`: the bulk pass of the data
// check (tanvex/_data_check.py) over a list or tuple of single values, or
// of tuples (the elements of a set of tuples).

namespace {

// Whether `v` is a number (an exact int, or an exact float that is finite;
// true and false are no numbers) or, when `texts`, an exact str.
bool single_value(PyObject *v, bool texts) {
    if (PyFloat_CheckExact(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
    return PyLong_CheckExact(v) || (texts && PyUnicode_CheckExact(v));
}

}  // namespace

// The position of the first item of `values` (a list or tuple) that is not
// a single value (see single_value); with a `width`, of the first item that
// is not an exact tuple of single values, of `width` items when `width` is
// not negative.  -1 when there is none; anything else given as `values` is
// -2 (the caller looks at each item itself).  No Python code runs during
// the pass, so the items are read borrowed.
py::object mod_first_misfit(Args &a) {
    auto [values, texts, width] = a.take<3>();
    const int allow_text = PyObject_IsTrue(texts.ptr());
    if (allow_text < 0) throw py::error_already_set();
    Py_ssize_t w = -2;  // -2: single values
    if (!width.is_none()) {
        w = PyNumber_AsSsize_t(width.ptr(), PyExc_OverflowError);
        if (w == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (w < 0) w = -1;  // tuples of any width
    }
    PyObject *seq = values.ptr();
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return py::int_(-2);
    PyObject **items = PySequence_Fast_ITEMS(seq);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = items[i];
        if (w == -2) {
            if (!single_value(v, allow_text)) return py::int_(i);
            continue;
        }
        if (!PyTuple_CheckExact(v) || (w >= 0 && PyTuple_GET_SIZE(v) != w)) return py::int_(i);
        for (Py_ssize_t j = 0, m = PyTuple_GET_SIZE(v); j < m; ++j)
            if (!single_value(PyTuple_GET_ITEM(v, j), allow_text)) return py::int_(i);
    }
    return py::int_(-1);
}

// The dicts under `roots` (a list of roots) whose "type" is a str in
// `types` (a set), each once, in the order of a depth-first walk; with
// `grouped`, a dict of each type found to its nodes, in that order.  An
// explicit stack, no recursion: a document of any depth is walked.  The
// stack holds what it walks; a dict or list held by more than its parent
// (shared, or part of a cycle) is walked once, and kept while its address
// is remembered.  Nothing here runs Python code (keys are compared as
// exact str only).
py::object mod_nodes_of_types(Args &a) {
    auto [roots, types, grouped] = a.take<3>();
    const int by_type = PyObject_IsTrue(grouped.ptr());
    if (by_type < 0) throw py::error_already_set();
    if (!PyList_Check(roots.ptr()) || !PyAnySet_Check(types.ptr()))
        throw py::type_error("_nodes_of_types(roots, types) takes a list and a set");
    py::list found;
    py::dict groups;  // with `grouped`: type -> its nodes
    std::vector<py::object> stack;
    std::unordered_set<PyObject *> seen;
    std::vector<py::object> kept;
    for (py::handle r : roots) stack.push_back(py::reinterpret_borrow<py::object>(r));
    py::str type_key("type");
    std::size_t steps = 0;
    while (!stack.empty()) {
        py::object o = std::move(stack.back());
        stack.pop_back();
        if ((++steps & 0xFFFF) == 0) rt::raise_if_cancelled();
        PyObject *p = o.ptr();
        if (Py_REFCNT(p) > 2) {
            if (!seen.insert(p).second) continue;
            kept.push_back(o);
        }
        if (PyDict_Check(p)) {
            const std::size_t first = stack.size();
            PyObject *key = nullptr, *value = nullptr;
            Py_ssize_t pos = 0;
            bool wanted = false;
            PyObject *type_value = nullptr;
            while (PyDict_Next(p, &pos, &key, &value)) {
                if (PyDict_Check(value) || PyList_Check(value)) {
                    stack.push_back(py::reinterpret_borrow<py::object>(value));
                } else if (!wanted && PyUnicode_CheckExact(value) && PyUnicode_CheckExact(key) &&
                           PyUnicode_Compare(key, type_key.ptr()) == 0) {
                    const int in = PySet_Contains(types.ptr(), value);
                    if (in < 0) throw py::error_already_set();
                    wanted = in != 0;
                    type_value = value;
                }
            }
            if (wanted) {
                if (!by_type) {
                    found.append(o);
                } else {
                    // `type_value` is still the dict's (no Python code ran since).
                    py::object t = py::reinterpret_borrow<py::object>(type_value);
                    PyObject *list = PyDict_GetItemWithError(groups.ptr(), t.ptr());
                    if (!list && PyErr_Occurred()) throw py::error_already_set();
                    if (!list) {
                        py::list fresh;
                        if (PyDict_SetItem(groups.ptr(), t.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
                        list = fresh.ptr();
                    }
                    if (PyList_Append(list, p) < 0) throw py::error_already_set();
                }
            }
            std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
        } else if (PyList_Check(p)) {
            for (Py_ssize_t i = PyList_GET_SIZE(p); i-- > 0;) {
                PyObject *v = PyList_GET_ITEM(p, i);
                if (PyDict_Check(v) || PyList_Check(v)) stack.push_back(py::reinterpret_borrow<py::object>(v));
            }
        }
    }
    if (by_type) return groups;
    return found;
}

}  // namespace sparseforge
