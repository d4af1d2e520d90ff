// Helpers shared by the bodies of ExpressionEvaluator and by the generator's
// linear-form bodies: linear-form pairs, number arithmetic that follows
// Python's results bit for bit, item walks that own what they hold, the
// build-context flag, and the detection of unreplaced methods for the fast
// paths.
#pragma once

#include "../logging.hpp"
#include "../methods.hpp"

#include <string>
#include <utility>
#include <vector>

namespace sparseforge::evaluator {

using namespace pyops;

// ------------------------------------------------------------- linear forms

// The pair (coef, val) as a new tuple.
inline py::object pair(py::handle coef, py::handle val) { return steal(PyTuple_Pack(2, coef.ptr(), val.ptr())); }
// ({}, val) with a new empty dict.
inline py::object constant(py::handle val) { return pair(py::dict(), val); }

// `first, second, third = v`, with the interpreter's unpacking errors.
void unpack3(py::handle v, py::object &first, py::object &second, py::object &third);

// type(v).
inline py::object type_of(py::handle v) { return obj(reinterpret_cast<PyObject *>(Py_TYPE(v.ptr()))); }

// A value counts as symbolic where it is a str or a tuple (subclasses too).
inline bool str_or_tuple(py::handle v) { return PyUnicode_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// The text of a value: a str unchanged, anything else by str().
inline py::object as_text(py::handle v) { return PyUnicode_Check(v.ptr()) ? obj(v) : py::object(str_of(v)); }

// The truth of "coefficients present" (a non-empty mapping; any other value
// by its truth).
inline bool has_coefs(py::handle coef) {
    if (PyDict_Check(coef.ptr())) return PyDict_GET_SIZE(coef.ptr()) != 0;
    return truthy(coef);
}

// float(v) as an object (an exact float is returned as it is).
inline py::object to_float(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return obj(v);
    return steal(PyNumber_Float(v.ptr()));
}
inline py::object float_of(double d) { return steal(PyFloat_FromDouble(d)); }

// a * b and a + b, with Python's results: exact floats (and ints that a
// double holds exactly) are combined natively, anything else by the
// interpreter.
py::object mul(py::handle a, py::handle b);
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);

// `d[key] = d.get(key, 0.0) + x`: a dict (a defaultdict too) is read without
// running its __missing__, so the entry is created exactly where the
// interpreter's `d[key] += x` on a defaultdict(float) creates it.
void add_entry(py::handle d, py::handle key, py::handle x);

// Calls `f(key, value)` for every item of a mapping, in order, owning both.
// A dict whose keys are exact strs and values exact floats (a coefficient
// dict) is walked in place; any other mapping through a snapshot of its
// items().  `f` must not change the mapping it is walking.
template <typename F>
void for_each_item(py::handle d, F &&f);

// ---------------------------------------------------------- generator state

// The evaluator's generator (`self.parent`).
inline py::object parent_of(py::handle self) { return rt::attr(self, RT_STR("parent")); }

// Whether the generator is in a constraint build (`_allow_symbolic_bool`
// truthy; absent counts as False), read afresh at each test.
bool build_context(py::handle gen);

// An operand of a "!=" between truth values: a boolean literal, or a
// "binop" typed boolean (such a "!=" evaluates to a new binary column).
bool is_bool_expr(py::handle e);

// What a filter, a conditional's condition and minl/maxl take, said where a
// decision variable stands in one: "A decision variable stands in <what>"
// followed by this.
inline constexpr const char *kDataOnly =
    " that must be decided from the data: a filter (index_constraint), the condition of a conditional and the "
    "arguments of minl and maxl take data only (parameters, loop names, numbers), never a decision variable; "
    "a condition on variables is stated as a constraint (an implication_constraint, say)";
inline py::str data_only_message(const char *what) {
    return py::str(std::string("A decision variable stands in ") + what + kDataOnly);
}

// The SemanticError of the module namespace now, raised with `message`.
[[noreturn]] inline void semantic(const rt::Args &a, py::handle message) { raise_semantic_global(a, message); }

// self.parent.<factory>(x, y) raised.
[[noreturn]] void raise_unsupported_type(py::handle gen, const char *context, py::handle typ);
[[noreturn]] void raise_unsupported_operator(py::handle gen, const char *context, py::handle op);
[[noreturn]] void raise_not_found(py::handle gen, const char *what, py::handle name);

// self.eval(node, env), found on the object at the call.
inline py::object eval(py::handle self, py::handle node, py::handle env) {
    return method(self, RT_STR("eval"))(node, env);
}
// self.eval(node, env=env): the keyword form of the sum handler's terms.
py::object eval_kw(py::handle self, py::handle node, py::handle env);

// ----------------------------------------------------------- fast paths

// Whether a method is the built one (methods.hpp).
using sparseforge::remember_classes;
using sparseforge::unreplaced;

// The generator's `_find_decl(name)` for a name: answered from an index of
// the declarations while `_find_decl` is unreplaced, the declaration list is
// the same list holding the same items, and no declaration has changed
// since the index was made (a dict watcher counts changes); anything else is
// answered by the method itself.
py::object find_decl(py::handle gen, py::handle name);

// `_is_unbound_param_node`: a variable-shaped node ("name" or
// "indexed_name") naming a declared parameter that has no value anywhere
// (none written in its declaration, none in the data).  A name that `env`
// (the loop values, when given) binds is the loop's value, no parameter.
bool unbound_parameter(py::handle gen, py::handle node, py::handle env = py::handle());

// ------------------------------------------------------ native linear forms

// A linear form read natively: the coefficients by column name (exact strs)
// in the order `eval`'s dict would hold them, and the value.
struct NativeTerm {
    py::object name;
    double coef;
    Py_ssize_t column;  // the name's position in `var_indices` when read there, else -1
};
struct NativeForm {
    std::vector<NativeTerm> coefs;
    double value = 0.0;
};

// The form `self.eval(expr, env)` gives, read without calling the handlers,
// for an exact-dict `env` and an expression made of numbers, loop variables
// bound to numbers, scalar decision variables, elements of indexed decision
// variables registered as `name_i_j...` (indices that are numbers or loop
// values), elements of declarations indexed by a set of tuples (a loop
// value that is a plain tuple: the column `name[(...)]`, or the number the
// data holds under the tuple), "+", "-", "*", "/" (by a number), unary
// minus and parentheses,
// every method on the way being the built one.  Returns false, having
// changed nothing, for anything else (the handlers then answer, with their
// errors); debug lines are the caller's concern (a reading writes none).
//
// `memo` (optional) keeps the verdicts on the methods for a run of readings
// that nothing can replace a method during (one constraint handling).
class MethodMemo {
  public:
    bool unreplaced_on(py::handle self, py::handle name);
    // Whether the declaration of `name` (a str of the model, alive while
    // the memo is) lets an element of it be read natively: none, or one of
    // a decision variable that is not indexed by a single named set.
    bool plain_variable_decl(py::handle gen, py::handle name);
    // Whether an element of `name` is read by `_handle_tuple_indexed`: its
    // declaration has one dimension, a named set of tuples.
    bool tuple_indexed_decl(py::handle gen, py::handle name);

  private:
    struct Seen {
        PyObject *self, *name;
        bool ok;
    };
    std::vector<Seen> seen_, decls_, tuple_decls_;
};
bool native_eval(py::handle self, py::handle expr, py::handle env, NativeForm &out, MethodMemo *memo = nullptr);
// The number the data of the declaration `name` (over a set of tuples)
// holds under `key`, as the native reading takes it when no column is so
// named: the data's `map_name` entry ("<name>__map"), else its `name`
// entry, an exact dict holding a float, an int or a bool there (an int as
// float() makes it); false for anything else.
bool tuple_data_number(py::handle gen, py::handle name, py::handle map_name, py::handle key, double &out);
// The pair `eval` returns for the form: ({name: coef}, value).
py::object native_pair(const NativeForm &f);

// ------------------------------------------------------------ eval's frame

// The debug line eval writes on entry.
inline void log_entry(const logs::DebugLog &log, py::handle t, py::handle expr, py::handle env) {
    log({RT_STR("[EVAL_ENTRY] type="), t, RT_STR(", expr="), expr, RT_STR(", env="), env});
}

// What eval does with a handler's result for a node of type `t`: the debug
// lines, the shape checks with their error lines and SemanticErrors, and the
// conversion of an int value to a float.
py::object eval_result(const rt::Args &a, const logs::DebugLog &log, py::handle self, py::handle t, py::handle expr,
                       py::handle result);

// Field accesses under way, per evaluator: a mark raised while the base of
// a field access is evaluated and lowered when that evaluation ends (marks
// nest).  While one is up, eval lets a tuple record through.
class FieldAccessMark {
  public:
    explicit FieldAccessMark(py::handle self);
    ~FieldAccessMark();
    FieldAccessMark(const FieldAccessMark &) = delete;
    FieldAccessMark &operator=(const FieldAccessMark &) = delete;

  private:
    PyObject *self_;
};
bool field_access_under_way(py::handle self);

// The base of a field access as it is evaluated: a "name_reference_index"
// node (a loop variable in an index position) read as the "name" node of
// the same name, so that its value is the tuple or record it is bound to
// (not that value's text) and a name bound nowhere is the not-found error;
// any other node unchanged.
py::object read_as_name(py::handle base);

// ------------------------------------------------------ text of the model

// Whether the text `val` that `node` evaluated to under `env` is a value of
// the model (a string literal, a loop variable's value, string data, a
// field of a tuple or record) rather than text standing for something not
// decided at generation time (an undecided comparison, arithmetic on text,
// a field that could not be read).
bool ground_text(py::handle node, py::handle env, py::handle val);
// The text a field access `node` gives when it cannot read its field
// (`base['field']`); a null object for a base that is no node.
py::object field_fallback_text(py::handle node);

// ---------------------------------------------------------------- filters

// The filter of a sum (its `index_constraint` node) evaluated under `env` to
// (coef, val): whether the combination is kept.  A filter that carries
// coefficients, or whose value is text standing for something undecided,
// is not decided at generation time: SemanticError "Semantic Error:
// Unsupported sum filter type: non-ground condition".
bool filter_keeps(py::handle gen, py::handle node, py::handle env, py::handle coef, py::handle val);
// Whether the filter certainly keeps the combination, for the passes that
// only learn from the instances the handler will write (bound tightening,
// derived bounds): a filter that fails with an ordinary error or is not
// decided by the data keeps nothing there (the handler reports it).
bool filter_surely_keeps(py::handle gen, py::handle node, py::handle env);

// ------------------------------------------------- caches of data lists

// Whether the first `n` items of the exact list `list` are the very objects
// that the first `n` of `copy` (a copy made of it) are; false when `copy`
// is no exact list or either is shorter.  No watcher follows a list's
// items, so a cache of a data list compares them at each use.
bool same_first_items(PyObject *list, PyObject *copy, Py_ssize_t n);

// Whether a value of `name` that is not found is a missing entry of sparse
// data: the data holds the name (or its "__map" table), or the model
// declares it as anything but a parameter whose values come from the data
// (a variable's missing column, a parameter written in the model).  A name
// nobody knows, and a parameter declared with no data at all, are not.
bool sparse_item(py::handle gen, py::handle name);

// Whether a SemanticError raised while a sum term was evaluated reports a
// missing entry of a known parameter or a missing column of a known
// variable (sparse data): the not-found errors of the name resolution for
// an indexed reference, of an indexed or tuple-indexed name, whose item is
// a `sparse_item`.
bool missing_entry(py::handle gen, py::handle error_value);

// ------------------------------------------------------------- templates

template <typename F>
void for_each_item(py::handle d, F &&f) {
    if (PyDict_CheckExact(d.ptr())) {
        bool plain = true;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k) || !PyFloat_CheckExact(v)) {
                plain = false;
                break;
            }
        }
        if (plain) {
            pos = 0;
            while (PyDict_Next(d.ptr(), &pos, &k, &v)) f(obj(k), obj(v));
            return;
        }
    }
    py::object items = PyDict_Check(d.ptr()) ? steal(PyDict_Items(d.ptr()))
                                             : steal(PySequence_List(rt::attr(d, RT_STR("items"))().ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object kv = obj(PyList_GET_ITEM(items.ptr(), i));
        py::object k, v;
        unpack2(kv, k, v);
        f(k, v);
    }
}

}  // namespace sparseforge::evaluator
