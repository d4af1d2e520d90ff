// The Python-facing runtime shared by the tanvex extension modules.
//
// Every module-level function and every class method of our modules is a
// `rt::Function`: a callable object that looks like a Python function from the
// outside (name, qualname, module, docstring, defaults, annotation texts,
// __globals__, __code__, writable __dict__), binds its arguments with the
// interpreter's usual messages, enforces exact built-in types named by its
// annotations, and then runs a C++ body.  C++ exceptions never cross the C
// API: a body's pybind11 error is restored, anything else is translated.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Declaring functions

// Declaration order: positional-or-keyword parameters, then `*args`, then
// keyword-only ones, then `**kwargs` (as in a Python `def`).
enum class ParamKind { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

struct Param {
    std::string name;
    std::optional<std::string> annotation;  // source text, e.g. "Optional[str]"
    std::optional<py::object> default_value;
    ParamKind kind = ParamKind::PositionalOrKeyword;
};

// Convenience constructors: P("self"), P("x", "str"), P("x", "str", default),
// Pd("x", default) for an unannotated parameter with a default.
Param P(std::string name);
Param P(std::string name, std::string annotation);
Param P(std::string name, std::string annotation, py::object default_value);
Param Pd(std::string name, py::object default_value);
Param KwOnly(std::string name, std::string annotation, py::object default_value);
// `*name: annotation` (bound to a new tuple) and `**name: annotation` (a new dict).
Param VarArgs(std::string name, std::string annotation);
Param VarKwargs(std::string name, std::string annotation);

class Args;
using Body = std::function<py::object(Args &)>;

struct FunctionDef {
    std::string name;
    std::optional<std::string> doc;
    std::vector<Param> params;
    std::optional<std::string> returns;  // return annotation text
    Body body;
    bool coroutine = false;  // presented as `async def` to inspection; its call
                             // result (a coroutine) is not tested against `returns`
    // The body tests and converts its arguments itself, in its own order; the
    // annotations are then only texts.  The result is still tested.
    bool body_checks_arguments = false;
};

// The bound arguments of one call, in parameter order.  The call machinery
// owns every value until the body returns.  A body takes its arguments once,
// by the count its declaration gives:
//     auto [self, expr, env] = a.take<3>();
// A count that differs from the declaration is a SystemError (a wiring
// mistake), never an out-of-bounds read.
class Args {
  public:
    Args(PyObject *fn, PyObject **values, size_t n) : fn_(fn), values_(values), n_(n) {}
    template <size_t N>
    std::array<py::handle, N> take() const {
        if (n_ != N) wrong_count(N);
        std::array<py::handle, N> out;
        for (size_t i = 0; i < N; ++i) out[i] = values_[i];
        return out;
    }
    size_t size() const { return n_; }
    // All values in order (for bodies that forward them).
    py::tuple all() const;
    py::handle function() const { return fn_; }
    // The module namespace the function was defined in (its __globals__).
    py::dict globals() const;
    // Look a name up in the module namespace, then among the built-ins, as a
    // Python function body does at each call; NameError when neither has it.
    py::object global(const char *name) const;
    // The same for a str name (pass an interned one, e.g. RT_STR("logging")).
    py::object global(py::handle name) const;

  private:
    [[noreturn]] void wrong_count(size_t expected) const;
    PyObject *fn_;
    PyObject **values_;
    size_t n_;
};

// Create a function object for `module_globals` (its __module__ is the
// namespace's __name__).  `qualname_prefix` is "Class." for methods.
py::object make_function(FunctionDef def, py::dict module_globals,
                         const std::string &qualname_prefix = "");

// Define a module-level function and bind it in the module namespace.
py::object def_function(py::module_ &m, FunctionDef def);

// A body that raises NotImplementedError naming the method; for methods whose
// behaviour arrives with a later change.
Body not_yet(std::string qualified_name);

// ---------------------------------------------------------------------------
// Classes created at module exec time

class ClassBuilder {
  public:
    ClassBuilder(py::module_ &m, std::string name);
    // Methods are kept in definition order.
    ClassBuilder &method(FunctionDef def);
    ClassBuilder &static_method(FunctionDef def);
    ClassBuilder &annotation(const std::string &attr, const std::string &text);
    // Create the class.  `base_name` (if any) is looked up in the module
    // namespace now; the class takes that base's metaclass.  Binds and returns it.
    py::object build(const char *base_name = nullptr);

  private:
    py::module_ &m_;
    std::string name_;
    std::vector<std::pair<std::string, py::object>> members_;
    py::dict annotations_;
};

// ---------------------------------------------------------------------------
// Errors, text and recursion

// Raise TypeError "Argument '<name>' has incorrect type (expected <t>, got <u>)".
[[noreturn]] void raise_arg_type(const std::string &name, const char *expected, py::handle got);
// Raise TypeError "Expected <t>, got <u>".
[[noreturn]] void raise_result_type(const char *expected, py::handle got);

// `a, b, ... = v` into out[0..n), with the interpreter's errors; the text for
// too few values is Python's own, or the older "need more than N values to
// unpack" where an interface asks for it (whose non-iterable value fails with
// iter()'s own error).
enum class UnpackShortText { Python, NeedMoreThan };
void unpack(py::handle v, py::object *out, Py_ssize_t n, UnpackShortText short_text = UnpackShortText::Python);

// Python's repr() of a float, computed natively: shortest round-trip digits,
// positional for decimal exponents -4..15, otherwise d.ddde+XX.
std::string float_text(double v);
// Text of a float as Python source: like float_text, but infinities and NaN
// are spelled float('inf'), -float('inf'), float('nan') so the text runs.
std::string float_code(double v);

// Run `f`, turning any C++ exception into the current Python error (for C
// API slots written in C++).  Returns false when an error is set.
bool guarded(const std::function<void()> &f) noexcept;

// Scoped guard for every recursive walk over model data: raises RecursionError
// (a py::error_already_set) before the C stack can overflow.
//
// Every step checks the room left on this thread's C stack.  The
// interpreter's own recursion accounting (Py_EnterRecursiveCall) is entered
// by the steps nested more than a few deep in one another: a shallow nest
// cannot exhaust anything, and the accounting costs two thread-state
// lookups per step on the hottest paths.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

  private:
    bool counted_ = false;  // entered the interpreter's accounting
};

// Now and then (at most once per kYieldInterval on this thread, the clock
// read at one call in kYieldCheckEvery), lets another thread that waits for
// the GIL take it, as the interpreter's own loop does between bytecodes: a
// long native walk otherwise keeps every other thread (a tool server's event
// loop, say) waiting until it ends.  Called where Python code could run
// anyway: at each call of one of our functions, and before each combination
// a walk of iterators visits.  The interval is twice the interpreter's
// default switch interval (5 ms).  Having let the GIL go, it raises the
// cancellation error of the call this thread works for when that call is
// cancelled (raise_if_cancelled): the work stops there.
constexpr unsigned kYieldCheckEvery = 8;
constexpr std::chrono::milliseconds kYieldInterval{10};
void let_other_threads_run();

// ---------------------------------------------------------------------------
// Cancelling a call's work
//
// A tool server runs each call on a worker thread; when the client cancels
// the call, its work stops soon, at a point our own code owns: in native
// work at the next let_other_threads_run, and wherever our code checks
// (raise_if_cancelled; in the package's Python code, the check the module
// `tanvex._calls` gives it, `cancellation_point`).  Nothing is raised
// into Python code from outside (no asynchronous exception): an error raised
// inside the import machinery, a lock's acquire or release, a `finally` or
// library code could leave a lock held or a resource made and never freed.
// The error is a BaseException outside the Exception family: no "any error"
// handler takes it for a failure of its own, and it unwinds through every
// `with` and `finally`.
//
// One call's state is a CallCancellation owned by a capsule.  While the
// call works, its worker thread's state dict holds the capsule (each of our
// extension modules links its own copy of this runtime: the thread's state
// is what they share); the server keeps it too, to cancel the call.  Its
// fields other than `requested` are read and written under the GIL only.
struct CallCancellation {
    std::atomic<bool> requested{false};
    // Uninterrupted steps under way on the call's thread: checks do not
    // raise meanwhile.
    unsigned holds = 0;
    PyObject *error = nullptr;  // the error type raised (owned)
    // What undoes the call's result should it reach no one (a callable
    // taking no arguments, owned; null: nothing to undo), and whether the
    // call has returned its result: see undo_if_result_dropped.
    PyObject *undo = nullptr;
    bool returned = false;
};

// A capsule owning a new CallCancellation whose error is `error_type`.
py::object new_call_cancellation(py::handle error_type);
// The CallCancellation of such a capsule (TypeError for anything else).
CallCancellation &call_cancellation(py::handle capsule);
// Ask the call to stop (any thread): its worker raises its error at its next
// check.
void request_cancellation(CallCancellation &c) noexcept;

// The current thread works for the call of `capsule` for the scope's
// lifetime (raise_if_cancelled raises at once when the call was cancelled
// before it started).  At its end the thread's state dict holds what it
// held before.
class CancellableCall {
  public:
    explicit CancellableCall(py::handle capsule);
    ~CancellableCall();
    CancellableCall(const CancellableCall &) = delete;
    CancellableCall &operator=(const CancellableCall &) = delete;

  private:
    py::object capsule_, previous_;
};

// A step of the current thread's call that runs whole, such as making a
// resource together with what removes it: no check raises inside it (a
// function of ours that Python code calls meanwhile, say); a cancellation
// requested meanwhile is raised by the next check after the step
// (raise_if_cancelled right after it, let_other_threads_run).
class Uninterrupted {
  public:
    Uninterrupted() noexcept;
    ~Uninterrupted();
    Uninterrupted(const Uninterrupted &) = delete;
    Uninterrupted &operator=(const Uninterrupted &) = delete;

  private:
    CallCancellation *call_ = nullptr;  // the call held, if any
};

// When the current thread's call is cancelled (and no uninterrupted step is
// under way): raise its error (py::error_already_set).
void raise_if_cancelled();
// Whether the current thread works for a cancellable call.
bool working_for_a_call() noexcept;
// Whether the current thread's call has been cancelled (its error raised or
// still to come): what it makes reaches no one, a resource whose place only
// its result reports among them.
bool cancellation_requested() noexcept;

// A call about to return a result that reports a resource it made (a folder,
// say): `action()` undoes it should the result reach no one, the call
// cancelled once the result is made.  The server runs it once, on whichever
// thread learns of that last: the call's worker when the cancellation came
// before the result left it, the cancellation when the result had left
// (result_returned).  Replaces an action given before; nothing outside a
// cancellable call.
void undo_if_result_dropped(py::handle action);
// The worker of the call `c` has its result: undone at once (and true) when
// the call is cancelled already, else marked returned.  Under the GIL.
bool drop_if_cancelled(CallCancellation &c);
// The call `c` is cancelled: its result, if it was returned, is undone.
// Never raises (what the action raises is reported as unraisable).  Under
// the GIL.
void undo_returned_result(CallCancellation &c) noexcept;

// Sets up, on the calling thread, the thread-local state that the C++
// runtime and this module reach later: libstdc++'s exception-handling
// globals (which every throw and catch reach) and this module's own
// `thread_local` block (pybind11's variables among ours).  The dynamic
// linker otherwise allocates them on first use, and when memory is gone by
// then it ends the process ("cannot allocate memory for thread-local data")
// where a std::bad_alloc would have been a MemoryError.  Each module calls
// it when it executes (on the importing thread), and the first call of one
// of our functions on any other thread calls it before the body runs.
void prime_thread_state() noexcept;

// Inside a `catch (...)` whose cleanup calls into Python before the
// exception goes on: a Python error left pending by a native exception (a
// pybind11 wrapper that could not make its object throws a plain C++ error
// with the MemoryError set) is set aside while the cleanup runs, so that no
// call meets an error it did not raise, and put back when the scope ends.
class PendingErrorAside {
  public:
    PendingErrorAside() noexcept : pending_(PyErr_GetRaisedException()) {}
    ~PendingErrorAside() {
        if (pending_) PyErr_SetRaisedException(pending_);  // steals it
    }
    PendingErrorAside(const PendingErrorAside &) = delete;
    PendingErrorAside &operator=(const PendingErrorAside &) = delete;

  private:
    PyObject *pending_;  // owned, may be null
};

// Makes `exc` the exception being handled (what `sys.exception()` returns)
// for the scope's lifetime, as while a `with` statement calls `__exit__` for
// the exception its block raised: whatever is raised meanwhile gets `exc` as
// its context by the interpreter's own rules (a re-raise of `exc` itself is
// left as it is, and no context chain becomes a cycle).  The exception
// handled before is put back when the scope ends.
class HandlingException {
  public:
    explicit HandlingException(py::handle exc) : outer_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~HandlingException() {
        PyErr_SetHandledException(outer_);
        Py_XDECREF(outer_);
    }
    HandlingException(const HandlingException &) = delete;
    HandlingException &operator=(const HandlingException &) = delete;

  private:
    PyObject *outer_;  // owned, may be null
};

}  // namespace rt

// An interned Python string for a literal, made on first use and kept for
// the life of the process.  The slot is constant-initialised (no C++ guard
// lock): the first use fills it under the GIL, and should that ever release
// the GIL, a second thread merely interns the same text again.
#define RT_STR(lit)                                                         \
    ([]() -> ::pybind11::handle {                                           \
        static PyObject *interned_ = nullptr;                               \
        if (!interned_) interned_ = ::rt::intern_or_throw(lit);             \
        return interned_;                                                   \
    }())

namespace rt {
// PyUnicode_InternFromString, raising the pending error on failure.
PyObject *intern_or_throw(const char *text);
// Own a new reference returned by a C API call; a null result raises the
// pending Python error.
inline py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}
// Python's `a == b` (no identity shortcut), as a C++ bool.
bool eq(py::handle a, py::handle b);
// The truth value of v (`bool(v)`); an error raised by its __bool__ or
// __len__ propagates.
inline bool truthy(py::handle v) {
    const int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// The value of `key` in the dict `d` as an owned reference, or a null object
// when absent; an error raised while looking (a key's __eq__ or __hash__)
// propagates.  Never keep a borrowed dict value across anything that can run
// Python code: use this.
inline py::object dict_find(py::handle d, py::handle key) {
    // Owned before anything else can run (the cheaper lookup, then the
    // reference taken at once).
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}
// getattr / setattr by interned name.
inline py::object attr(py::handle o, py::handle name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
// hasattr(o, name): AttributeError means False, any other error propagates.
inline bool hasattr(py::handle o, py::handle name) {
    int r = PyObject_HasAttrWithError(o.ptr(), name.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline void set_attr(py::handle o, py::handle name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
// `from .<module> import <name>` relative to the package of `globals`
// (module "" names the package itself).
py::object import_from(py::dict globals, const char *module, const char *name, int level = 1);
}  // namespace rt
