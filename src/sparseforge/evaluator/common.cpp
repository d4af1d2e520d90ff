// Helpers shared by the evaluator and the linear-form bodies.
#include "common.hpp"

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

namespace sparseforge::evaluator {

// An exact tuple of three is read directly; other values go through the iterator protocol and fail
// with Python's own unpacking errors. On that path the outputs are assigned only once the length
// is known to be right, so a failure leaves them unchanged.
void unpack3(py::handle v, py::object &first, py::object &second, py::object &third) {
    if (PyTuple_CheckExact(v.ptr()) && PyTuple_GET_SIZE(v.ptr()) == 3) {
        first = obj(PyTuple_GET_ITEM(v.ptr(), 0));
        second = obj(PyTuple_GET_ITEM(v.ptr(), 1));
        third = obj(PyTuple_GET_ITEM(v.ptr(), 2));
        return;
    }
    // PySequence_Check lets through objects that have only __getitem__, which PyObject_GetIter can
    // still iterate.
    if (Py_TYPE(v.ptr())->tp_iter == nullptr && !PySequence_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object iter = steal(PyObject_GetIter(v.ptr()));
    py::object got[3];
    for (int i = 0; i < 3; ++i) {
        PyObject *x = PyIter_Next(iter.ptr());
        if (!x) {
            // PyIter_Next returns null both at the end and on failure; only the pending error
            // tells the two apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = py::reinterpret_steal<py::object>(x);
    }
    // One more item is requested to detect a surplus, so an endless iterator is rejected without
    // being drained.
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    first = std::move(got[0]);
    second = std::move(got[1]);
    third = std::move(got[2]);
}

namespace {

// The double of an exact float, or of an exact int (bools included) that a
// double holds exactly; false for anything else.
bool plain_number(py::handle v, double &out) {
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is both a legal value and the error return, so the error indicator has to be
        // consulted as well. An int too large for long long ends up on the generic Python path.
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        // Above 2^53 neighbouring ints share a double: 9007199254740993 would become
        // 9007199254740992. The bound itself is still exact.
        constexpr long long exact = 1LL << 53;
        if (x > exact || x < -exact) return false;
        out = static_cast<double>(x);
        return true;
    }
    return false;
}

}  // namespace

// int op int stays an int in Python, so the native path needs a float on at
// least one side.
py::object mul(py::handle a, py::handle b) {
    double x, y;
    if ((PyFloat_CheckExact(a.ptr()) || PyFloat_CheckExact(b.ptr())) && plain_number(a, x) && plain_number(b, y))
        return float_of(x * y);
    return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}

// Takes the same two paths as mul: 1 + 0.5 is computed natively as 1.5, while 1 + 2 goes through
// PyNumber_Add and stays the int 3. Strings concatenate on that second path, which sparse_item
// relies on.
py::object add(py::handle a, py::handle b) {
    double x, y;
    if ((PyFloat_CheckExact(a.ptr()) || PyFloat_CheckExact(b.ptr())) && plain_number(a, x) && plain_number(b, y))
        return float_of(x + y);
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}

py::object sub(py::handle a, py::handle b) {
    double x, y;
    if ((PyFloat_CheckExact(a.ptr()) || PyFloat_CheckExact(b.ptr())) && plain_number(a, x) && plain_number(b, y))
        return float_of(x - y);
    return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}

// Accumulates x into d[key]. A missing key starts from 0.0 rather than from x itself, so a first
// int 2 is stored as the float 2.0.
void add_entry(py::handle d, py::handle key, py::handle x) {
    guard_key(key);
    // (A lookup, then a store: never PyDict_SetDefault, whose CPython 3.13.0
    // version leaves the dict corrupt when growing it runs out of memory.)
    if (PyDict_Check(d.ptr())) {
        py::object present = dict_find(d, key);
        py::object sum = add(present ? present : py::object(float_of(0.0)), x);
        // PyObject_SetItem, unlike PyDict_SetItem, respects a __setitem__ defined by a dict
        // subclass, which the PyDict_Check above also admits.
        if (PyObject_SetItem(d.ptr(), key.ptr(), sum.ptr()) < 0) throw py::error_already_set();
        return;
    }
    py::object present = pyops::get(d, key, float_of(0.0));
    set_item(d, key, add(present, x));
}

bool build_context(py::handle gen) {
    PyObject *v = nullptr;
    // A missing attribute gives 0 and a null v, which reads as false below; an error other than
    // AttributeError is passed on.
    if (PyObject_GetOptionalAttr(gen.ptr(), RT_STR("_allow_symbolic_bool").ptr(), &v) < 0)
        throw py::error_already_set();
    if (!v) return false;
    // Takes over the new reference at once, so it is released even if the truth test throws.
    py::object owned = py::reinterpret_steal<py::object>(v);
    return truthy(owned);
}

// The generator's own method builds the exception object and this function only raises it. Callers
// such as the arithmetic handlers rely on control not coming back.
void raise_unsupported_type(py::handle gen, const char *context, py::handle typ) {
    raise(method(gen, RT_STR("_unsupported_type_error"))(py::str(context), typ));
}

void raise_unsupported_operator(py::handle gen, const char *context, py::handle op) {
    raise(method(gen, RT_STR("_unsupported_operator_error"))(py::str(context), op));
}

void raise_not_found(py::handle gen, const char *what, py::handle name) {
    raise(method(gen, RT_STR("_not_found_error"))(py::str(what), name));
}

// Calls eval by name on self with env as a keyword argument, so a replaced eval is honoured and
// must accept a parameter called env.
py::object eval_kw(py::handle self, py::handle node, py::handle env) {
    static PyObject *kwnames = nullptr;  // ("env",), made on first use
    if (!kwnames) {
        kwnames = PyTuple_Pack(1, RT_STR("env").ptr());
        if (!kwnames) throw py::error_already_set();
    }
    PyObject *argv[] = {self.ptr(), node.ptr(), env.ptr()};
    // The 2 counts self and node; env follows them in argv as the value for the one keyword name.
    // The offset flag lets the call overwrite argv[0] temporarily, which is fine for a local
    // array.
    return steal(PyObject_VectorcallMethod(RT_STR("eval").ptr(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// ------------------------------------------------------ declaration index

namespace {

// Changes of the watched declaration dicts, counted by one dict watcher.
unsigned long long decl_changes = 0;
int decl_watcher = -1;
// Set when no watcher could be registered. The attempt is not repeated, and lists with a plain
// dict to watch are then looked up through the Python method.
bool decl_watcher_failed = false;

// The counter is shared by all indexes, so a change to one watched dict makes each of them stale.
// Deallocation is not counted because the current index holds its declarations alive, and a dict
// that dies cannot be among them.
int on_decl_event(PyDict_WatchEvent event, PyObject *, PyObject *, PyObject *) {
    if (event != PyDict_EVENT_DEALLOCATED) ++decl_changes;
    return 0;
}

// False means that changes to d would go unseen, so the caller must not keep an index containing
// it. Watching the same dict again is harmless.
bool watch_decl(PyObject *d) {
    if (decl_watcher_failed) return false;
    if (decl_watcher < 0) {
        decl_watcher = PyDict_AddWatcher(on_decl_event);
        if (decl_watcher < 0) {
            PyErr_Clear();
            decl_watcher_failed = true;
            return false;
        }
    }
    if (PyDict_Watch(decl_watcher, d) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The index, kept natively on the generator (`_decl_index`): the
// declarations list, a snapshot of its items, the change count then, and
// {name: first declaration} (none when the index cannot answer: a
// declaration that is not a plain dict or whose name is not a plain str).
struct DeclIndex final : NativeState {
    py::object decls, items;  // the list and a tuple of its items; null: no index
    unsigned long long count = 0;
    // False with decls set is a remembered refusal: find_decl goes to the Python method without
    // scanning the same unchanged list again.
    bool answers = false;
    std::unordered_map<std::string, PyObject *> first;  // items of `items`, which holds them
    int traverse(visitproc visit, void *arg) const override {
        // The pointers in `first` are borrowed from `items` and must not be visited, or the
        // garbage collector would count references this object does not own.
        Py_VISIT(decls.ptr());
        Py_VISIT(items.ptr());
        return 0;
    }
    py::object snapshot() const override {
        if (!answers) return py::none();
        py::dict out;
        for (const auto &[name, d] : first) out[py::str(name)] = obj(d);
        return out;
    }
};

// Makes the index of `decls`; false when nothing could be kept.
bool build_decl_index(DeclIndex &index, py::handle decls) {
    // The tuple holds a reference to each declaration, which keeps the raw pointers collected
    // below valid.
    py::object snapshot = steal(PyList_AsTuple(decls.ptr()));
    std::unordered_map<std::string, PyObject *> first;
    bool answers = true;
    const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *d = PyTuple_GET_ITEM(snapshot.ptr(), i);
        if (!PyDict_CheckExact(d)) {
            answers = false;
            break;
        }
        // Watching starts before the name is read, so a later rename moves the counter. Returning
        // here leaves the previous index untouched.
        if (!watch_decl(d)) return false;
        py::object name = dict_find(d, RT_STR("name"));
        if (!name) continue;  // never equal to a str
        std::string text;
        if (!exact_str_text(name, text)) {
            answers = false;
            break;
        }
        // emplace ignores a key already present, so for names x, y, x the entry for x stays the
        // first declaration.
        first.emplace(std::move(text), d);
    }
    // (The state replaced is let go once the index is whole again.)
    py::object old_decls = std::exchange(index.decls, obj(decls));
    py::object old_items = std::exchange(index.items, snapshot);
    index.count = decl_changes;
    index.answers = answers;
    index.first = answers ? std::move(first) : std::unordered_map<std::string, PyObject *>();
    return true;
}

// Whether the kept index still describes `decls`.
bool current_decl_index(const DeclIndex &index, py::handle decls) {
    // The null test must come first, since a fresh index has no items tuple to measure.
    if (!index.decls || index.decls.ptr() != decls.ptr() || index.count != decl_changes) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(index.items.ptr());
    if (PyList_GET_SIZE(decls.ptr()) != n) return false;
    // The watcher covers the declaration dicts but not the list holding them, so a swapped item of
    // an equally long list shows up only in this comparison by identity.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(decls.ptr(), i) != PyTuple_GET_ITEM(index.items.ptr(), i)) return false;
    return true;
}

}  // namespace

// Answers from the native index when the name is an exact str, _find_decl is not replaced, and the
// declarations are a plain list in a plain dict. In other cases, or when the index cannot answer,
// the generator's Python method decides.
py::object find_decl(py::handle gen, py::handle name) {
    if (PyUnicode_CheckExact(name.ptr()) && unreplaced(gen, RT_STR("_find_decl"))) {
        py::object ast = rt::attr(gen, RT_STR("ast"));
        py::object decls = PyDict_CheckExact(ast.ptr()) ? dict_find(ast, RT_STR("declarations")) : py::object();
        std::string text;
        if (decls && PyList_CheckExact(decls.ptr()) && exact_str_text(name, text)) {
            py::object holder;
            DeclIndex &index = native_state<DeclIndex>(gen, RT_STR("_decl_index"), holder);
            if ((current_decl_index(index, decls) || build_decl_index(index, decls)) && index.answers) {
                auto hit = index.first.find(text);
                // A miss in a usable index is final and gives None; the Python method is not asked
                // again.
                return hit == index.first.end() ? py::object(py::none()) : obj(hit->second);
            }
        }
    }
    return method(gen, RT_STR("_find_decl"))(name);
}

// True when the node refers to a declared parameter that has a value neither in its declaration
// nor in data_dict. Nodes of other types, names without a declaration and declarations that are
// not parameters give false.
bool unbound_parameter(py::handle gen, py::handle node, py::handle env) {
    if (!PyDict_Check(node.ptr()) || !is_one_of(get(node, RT_STR("type")), {"name", "indexed_name"})) return false;
    // (The type read again, as the handler's node tests read it.)
    const bool plain_name = is_one_of(get(node, RT_STR("type")), {"name"});
    py::object base = get(node, plain_name ? RT_STR("value") : RT_STR("name"));
    if (base.is_none()) return false;
    // A binding in env hides the parameter, but this is tested for plain names only, not for
    // indexed ones.
    if (plain_name && env && PyDict_Check(env.ptr()) && contains(env, base)) return false;
    py::object decl = find_decl(gen, base);
    if (decl.is_none()) return false;
    py::object dt = get(decl, RT_STR("type"));
    if (!is_one_of(dt, {"parameter_inline", "parameter_inline_indexed", "parameter_external",
                        "parameter_external_indexed", "parameter_external_explicit",
                        "parameter_external_explicit_indexed"}))
        return false;
    // An inline declaration with a value is bound already; one without a value still has to pass
    // the data_dict test below.
    if (is_one_of(dt, {"parameter_inline", "parameter_inline_indexed"}) && !get(decl, RT_STR("value")).is_none())
        return false;
    // A stored None counts the same as an absent entry.
    return get(rt::attr(gen, RT_STR("data_dict")), base).is_none();
}

// ------------------------------------------------------ text of the model

py::object field_fallback_text(py::handle node) {
    py::object base = get(node, RT_STR("base"));
    // Returns a null object rather than None, which ground_text tests before comparing.
    if (!PyDict_Check(base.ptr())) return py::object();
    base = read_as_name(base);
    py::object base_str =
        is(get(base, RT_STR("type")), RT_STR("name")) ? get(base, RT_STR("value")) : py::object(str_of(base));
    // For a base name t and the field cost this gives t['cost'].
    return cat({base_str, RT_STR("['"), get(node, RT_STR("field")), RT_STR("']")});
}

// Tells from the node's type whether the text val is a real string value or only symbolic text.
// Node types not listed here count as symbolic.
bool ground_text(py::handle node, py::handle env, py::handle val) {
    rt::RecursionGuard guard(" while inspecting an operand");
    if (!PyDict_Check(node.ptr())) return false;
    py::object t = get(node, RT_STR("type"));
    if (is_one_of(t, {"string_literal", "number_literal_index", "name", "indexed_name"})) return true;
    if (is(t, RT_STR("name_reference_index"))) return contains(env, as_text(get(node, RT_STR("name"))));
    if (is(t, RT_STR("parenthesized_expression"))) return ground_text(get(node, RT_STR("expression")), env, val);
    // Both branches must be ground, because nothing passed in tells which of them produced val.
    if (is(t, RT_STR("conditional")))
        return ground_text(get(node, RT_STR("then")), env, val) && ground_text(get(node, RT_STR("else")), env, val);
    if (is(t, RT_STR("field_access")) || is(t, RT_STR("field_access_index"))) {
        py::object fallback = field_fallback_text(node);
        // Text equal to the fallback means the field was not resolved: t['cost'] coming back as
        // t['cost'] is symbolic, while a result such as north is a value.
        return fallback && !equal(fallback, val);
    }
    return false;
}

// --------------------------------------------------------------- filters

bool filter_keeps(py::handle gen, py::handle node, py::handle env, py::handle coef, py::handle val) {
    // A condition that still has coefficients, or whose text is not ground, has no definite truth
    // value. Without this test a non-empty symbolic text would count as true and keep the term.
    if (has_coefs(coef) || (PyUnicode_Check(val.ptr()) && !ground_text(node, env, val)))
        raise_unsupported_type(gen, "sum filter", py::str("non-ground condition"));
    return truthy(val);
}

bool same_first_items(PyObject *list, PyObject *copy, Py_ssize_t n) {
    // Compares the item pointers, so equal but distinct objects count as different. The caller
    // must pass a real list as the first argument, since only `copy` is type-checked.
    return PyList_CheckExact(copy) && n <= PyList_GET_SIZE(list) && n <= PyList_GET_SIZE(copy) &&
           (n == 0 || std::memcmp(reinterpret_cast<PyListObject *>(copy)->ob_item,
                                  reinterpret_cast<PyListObject *>(list)->ob_item, sizeof(PyObject *) * n) == 0);
}

// Applies the tests of filter_keeps but gives false where that would raise, so false means "not
// certain" and not "dropped".
bool filter_surely_keeps(py::handle gen, py::handle node, py::handle env) {
    try {
        py::object coefs, value;
        unpack2(method(gen, RT_STR("_eval_expr"))(node, env), coefs, value);
        if (has_coefs(coefs) || (PyUnicode_Check(value.ptr()) && !ground_text(node, env, value))) return false;
        return truthy(value);
    } catch (py::error_already_set &e) {
        // Only errors that ordinary() accepts become false; others must reach the caller.
        if (!ordinary(e)) throw;
        return false;
    }
}

namespace {

// The text between `prefix` and the first `stop` after it, or a null object.
py::object between(py::handle text, const char *prefix, const char *stop) {
    py::str p(prefix), s(stop);
    // Direction -1 matches at the start of the text; ends_with passes 1 to match at the end.
    if (PyUnicode_Tailmatch(text.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1) != 1) return py::object();
    const Py_ssize_t from = PyUnicode_GET_LENGTH(p.ptr());
    // The search begins after the prefix, so a quote inside the prefix cannot be taken for the
    // stop.
    const Py_ssize_t at = PyUnicode_Find(text.ptr(), s.ptr(), from, PY_SSIZE_T_MAX, 1);
    // PyUnicode_Find gives -1 for no match and -2 for an error, and only the latter has an
    // exception to pass on.
    if (at < 0) {
        if (at == -2) throw py::error_already_set();
        return py::object();
    }
    return steal(PyUnicode_Substring(text.ptr(), from, at));
}

bool ends_with(py::handle text, const char *suffix) {
    py::str s(suffix);
    return PyUnicode_Tailmatch(text.ptr(), s.ptr(), 0, PY_SSIZE_T_MAX, 1) == 1;
}

}  // namespace

// For the name cost, data_dict is asked for cost and then cost__map. With neither present, an
// undeclared name or an external parameter gives false, and other declarations give true.
bool sparse_item(py::handle gen, py::handle name) {
    py::object data = rt::attr(gen, RT_STR("data_dict"));
    if (contains(data, name) || contains(data, add(name, RT_STR("__map")))) return true;
    py::object decl = find_decl(gen, name);
    if (decl.is_none()) return false;
    return !is_one_of(get(decl, RT_STR("type")), {"parameter_external", "parameter_external_indexed",
                                                  "parameter_external_explicit",
                                                  "parameter_external_explicit_indexed"});
}

// Works from the message text alone, so the wording matched here must stay in step with the code
// that raises these errors. "Parameter or variable 'c[1]' with indices (1,) not found in
// environment." yields c[1], is cut to c, and sparse_item decides; unrecognised messages give
// false.
bool missing_entry(py::handle gen, py::handle error_value) {
    py::object text = str_of(error_value);
    py::object name;
    if (py::object n = between(text, "Parameter or variable '", "' with indices ")) {
        // A reference without indices names something missing altogether.
        if (ends_with(text, "' with indices None not found in environment.") ||
            !ends_with(text, " not found in environment."))
            return false;
        name = n;
    } else if (py::object v = between(text, "Not found: indexed variable or parameter '", "'")) {
        name = v;
    } else if (py::object v = between(text, "Not found: tuple-indexed variable or parameter '", "[")) {
        name = v;
    } else {
        return false;
    }
    // The column name of an indexed reference starts with its item's name.
    Py_ssize_t cut = PyUnicode_FindChar(name.ptr(), '[', 0, PyUnicode_GET_LENGTH(name.ptr()), 1);
    if (cut == -2) throw py::error_already_set();
    // Without a bracket the search gives -1 and the name is used whole, as in the tuple-indexed
    // case, where the text already stops before it.
    if (cut >= 0) name = steal(PyUnicode_Substring(name.ptr(), 0, cut));
    return sparse_item(gen, name);
}

}  // namespace sparseforge::evaluator
