/*
 * Drives a native coroutine as a state machine around one owned iterator, `inner`. coroutine_send
 * does the main work: it gets the iterator from the body's `start`, relays values until that
 * iterator returns, then passes the return value to `finish`. The Python-level `send` and next()
 * go through it, and as_method_result turns its outcome into a value or a StopIteration.
 * coroutine_throw and coroutine_close end or redirect the same iterator. While a send or throw
 * drives the iterator the state is Running, so a re-entrant call is refused. init_coroutine_type
 * has to succeed before make_coroutine can build an object.
 */
#include "coroutine.hpp"

#include <memory>

namespace servers {

namespace {

// Suspended means `inner` is set and waits for the next value. Done is final: no path leads out of
// it.
enum class State { Created, Suspended, Running, Done };

// The memory comes from PyObject_GC_New, which runs no C++ constructor, so make_coroutine must
// assign each field by hand.
struct Coroutine {
    PyObject_HEAD
    State state;
    // An owned reference; it also stays set in Running while the iterator is being driven.
    PyObject *inner;  // the iterator being awaited, while suspended
    PyObject *name;
    PyObject *qualname;
    // Owned and held by pointer, because the object's memory is freed without running C++
    // destructors; coroutine_dealloc deletes it.
    CoroutineBody *body;
};

PyTypeObject *coroutine_type = nullptr;  // made when the module executes

Coroutine *as_coroutine(PyObject *self) { return reinterpret_cast<Coroutine *>(self); }

// The body's `abandoned`, once the awaiting is interrupted (no-op when none).
void abandon(Coroutine *c) noexcept {
    // The second test matters: calling an empty std::function throws, and in a noexcept function
    // that would terminate the process.
    if (c->body && c->body->abandoned) c->body->abandoned();
}

// The iterator that `await awaitable` drives, with the interpreter's checks.
PyObject *await_iterator(PyObject *awaitable) {
    // True for an `async def` coroutine and for a generator whose code carries the
    // iterable-coroutine flag, as types.coroutine sets it.
    auto is_coroutine = [](PyObject *o) {
        if (PyCoro_CheckExact(o)) return true;
        if (!PyGen_CheckExact(o)) return false;
        PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(o));
        bool iterable_coroutine = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
        Py_DECREF(code);
        return iterable_coroutine;
    };
    // A coroutine is driven directly. The new reference means the caller owns the result on this
    // path just as it does when am_await made the iterator.
    if (is_coroutine(awaitable)) return Py_NewRef(awaitable);
    PyAsyncMethods *am = Py_TYPE(awaitable)->tp_as_async;
    // The slot is read from the type, so an `__await__` stored on the instance alone does not
    // count.
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(awaitable)->tp_name);
        return nullptr;
    }
    PyObject *it = am->am_await(awaitable);
    if (!it) return nullptr;
    if (is_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        // The message is formatted before the reference is dropped, since the type's name is read
        // through `it`.
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// Run a C++ step of the body; null (with the error set) when it fails.
PyObject *run_step(const std::function<py::object()> &step) {
    // `release()` gives up the temporary's ownership, so the reference passes to the caller.
    PyObject *out = nullptr;
    if (!rt::guarded([&] { out = step().release().ptr(); })) return nullptr;
    return out;
}

// Consumes `value`, also when `finish` fails. Callers set the state to Done first, so a `finish`
// that calls back into this coroutine meets a finished one.
PySendResult finished(Coroutine *c, PyObject *value, PyObject **result) {
    py::object awaited = py::reinterpret_steal<py::object>(value);
    *result = run_step([&] { return c->body->finish(awaited); });
    return *result ? PYGEN_RETURN : PYGEN_ERROR;
}

// For an awaitable that yields once, the first send(None) goes Created, Running, Suspended and
// gives PYGEN_NEXT; the second goes Running, Done and gives PYGEN_RETURN with what `finish` made.
PySendResult coroutine_send(PyObject *self, PyObject *arg, PyObject **result) {
    Coroutine *c = as_coroutine(self);
    *result = nullptr;
    switch (c->state) {
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case State::Done:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        case State::Created: {
            // Refused before the state changes, so the coroutine can still be started with None.
            if (arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            if (!c->body->start) {
                // Nothing to await: the body returns at once.
                c->state = State::Done;
                return finished(c, Py_NewRef(Py_None), result);
            }
            // Set before `start` runs, so that a `start` which reaches this object again gets an
            // error instead of starting the body twice.
            c->state = State::Running;
            PyObject *awaitable = run_step(c->body->start);
            // A failed `start` leaves `it` null too, so the single test below covers both
            // failures.
            PyObject *it = awaitable ? await_iterator(awaitable) : nullptr;
            Py_XDECREF(awaitable);
            if (!it) {
                c->state = State::Done;
                return PYGEN_ERROR;
            }
            c->inner = it;
            break;
        }
        case State::Suspended:
            break;
    }
    c->state = State::Running;
    PyObject *value = nullptr;
    // PyIter_Send reports a return value through its result code, so no StopIteration has to be
    // caught here.
    PySendResult r = PyIter_Send(c->inner, arg, &value);
    if (r == PYGEN_NEXT) {
        c->state = State::Suspended;
        *result = value;
        return PYGEN_NEXT;
    }
    // The iterator is released before `finish` runs; whatever it held is not kept alive by this
    // object any longer.
    Py_CLEAR(c->inner);
    c->state = State::Done;
    if (r == PYGEN_ERROR) return PYGEN_ERROR;
    return finished(c, value, result);
}

// Turn a send result into the method-call convention: a yielded value, or
// StopIteration carrying the return value.
PyObject *as_method_result(PySendResult r, PyObject *result) {
    // Consumes `result`: it goes to the caller when yielded, and is released once StopIteration
    // carries it.
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_ERROR) return nullptr;
    if (result == Py_None) {
        Py_DECREF(result);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // Handed to PyErr_SetObject directly, the tuple (1, 2) would be spread into StopIteration(1,
    // 2), whose value is 1. Building the instance first keeps the value (1, 2).
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result);  // keeps a tuple whole
    Py_DECREF(result);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject *coroutine_send_method(PyObject *self, PyObject *arg) {
    PyObject *result = nullptr;
    PySendResult r = coroutine_send(self, arg, &result);
    return as_method_result(r, result);
}

PyObject *coroutine_next(PyObject *self) { return coroutine_send_method(self, Py_None); }

// Raise, as the body would at its current point, the exception that
// throw(typ[, val[, tb]]) describes.
PyObject *raise_thrown(PyObject *const *args, Py_ssize_t nargs) {
    // The caller has checked that nargs is 1 to 3. Missing arguments read as None, so throw(E) and
    // throw(E, None, None) act alike.
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    py::object exc;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = py::reinterpret_borrow<py::object>(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // With typ ValueError, the val ("a", 1) calls ValueError("a", 1), "a" calls
        // ValueError("a"), and None calls ValueError().
        PyObject *made = nullptr;
        // By the value's own type, as the interpreter tests a thrown value
        // (no __instancecheck__ runs).
        if (PyExceptionInstance_Check(val) && PyType_IsSubtype(Py_TYPE(val), reinterpret_cast<PyTypeObject *>(typ)))
            made = Py_NewRef(val);
        else if (val == Py_None) made = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val)) made = PyObject_Call(typ, val, nullptr);
        else made = PyObject_CallOneArg(typ, val);
        if (!made) return nullptr;
        exc = py::reinterpret_steal<py::object>(made);
        // A class can return any object from `__new__`, so the result is checked; `exc` already
        // owns it and releases it on this path.
        if (!PyExceptionInstance_Check(made)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(made)->tp_name);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None && PyException_SetTraceback(exc.ptr(), tb) < 0) return nullptr;
    // The call takes over the reference, hence `release()`.
    PyErr_SetRaisedException(exc.release().ptr());
    return nullptr;
}

// Takes a class or an instance, and subclasses of GeneratorExit match. Anything that is no
// exception gives false.
bool is_generator_exit(PyObject *typ) {
    PyObject *cls = PyExceptionInstance_Check(typ) ? reinterpret_cast<PyObject *>(Py_TYPE(typ)) : typ;
    return PyExceptionClass_Check(cls) && PyErr_GivenExceptionMatches(cls, PyExc_GeneratorExit);
}

// Close the awaited iterator, as leaving an `await` does.
int close_inner(Coroutine *c) {
    // Detached from the object before `close` is called, so code that calls back finds no iterator
    // to close a second time.
    PyObject *inner = c->inner;
    c->inner = nullptr;
    if (!inner) return 0;
    PyObject *close = nullptr;
    int found = PyObject_GetOptionalAttr(inner, RT_STR("close").ptr(), &close);
    Py_DECREF(inner);
    // 0 means the iterator has no `close`, which counts as success; -1 means the lookup itself
    // raised.
    if (found <= 0) return found;
    PyObject *r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyObject *coroutine_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    Coroutine *c = as_coroutine(self);
    if (nargs < 1 || nargs > 3) {
        if (nargs < 1) PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        else PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (c->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->state != State::Suspended) {
        // Before the body starts, or after it ended: it is raised right here.
        c->state = State::Done;
        return raise_thrown(args, nargs);
    }
    abandon(c);
    // GeneratorExit is not thrown into the iterator: it is closed, and the exception is then
    // raised here. An error from closing takes its place.
    if (is_generator_exit(args[0])) {
        c->state = State::Done;
        if (close_inner(c) < 0) return nullptr;
        return raise_thrown(args, nargs);
    }
    // Running from here on: the lookup below may run code that calls back.
    c->state = State::Running;
    PyObject *throw_method = nullptr;
    int found = PyObject_GetOptionalAttr(c->inner, RT_STR("throw").ptr(), &throw_method);
    // Without a `throw` method the iterator cannot handle the exception, so the coroutine ends
    // with it.
    if (found <= 0) {
        c->state = State::Done;
        Py_CLEAR(c->inner);
        return found < 0 ? nullptr : raise_thrown(args, nargs);
    }
    PyObject *yielded = PyObject_Vectorcall(throw_method, args, static_cast<size_t>(nargs), nullptr);
    Py_DECREF(throw_method);
    if (yielded) {
        c->state = State::Suspended;
        return yielded;
    }
    Py_CLEAR(c->inner);
    c->state = State::Done;
    // Any other exception leaves the coroutine unchanged, and `finish` does not run.
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    // The awaited object returned: so does the body.
    PyObject *stop = PyErr_GetRaisedException();
    // The StopIteration was taken out of the error indicator above, so this lookup and `finish`
    // start with no error pending.
    PyObject *value = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    if (!value) return nullptr;
    PyObject *result = nullptr;
    PySendResult r = finished(c, value, &result);
    return as_method_result(r, result);
}

PyObject *coroutine_close(PyObject *self, PyObject *) {
    Coroutine *c = as_coroutine(self);
    if (c->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // In Created there is nothing to interrupt: closing only marks the object Done, and neither
    // `start` nor `finish` runs. Closing again finds `inner` null and does nothing.
    if (c->state == State::Suspended) abandon(c);
    c->state = State::Done;
    if (close_inner(c) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The object is its own iterator, so `await` drives it through the send and next slots.
PyObject *coroutine_await(PyObject *self) { return Py_NewRef(self); }

PyObject *coroutine_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coroutine(self)->qualname, self);
}

// The type is visited because each instance of a heap type owns a reference to it.
int coroutine_traverse(PyObject *self, visitproc visit, void *arg) {
    Coroutine *c = as_coroutine(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->inner);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    return 0;
}

int coroutine_clear(PyObject *self) {
    Coroutine *c = as_coroutine(self);
    Py_CLEAR(c->inner);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    return 0;
}

// The type is saved first because it is released only after the instance's memory is gone.
// Untracking comes before any teardown, so the collector does not traverse a half-cleared object.
void coroutine_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_coroutine(self)->state == State::Suspended) abandon(as_coroutine(self));
    coroutine_clear(self);
    delete as_coroutine(self)->body;  // may release captured objects: under the GIL, as here
    tp->tp_free(self);
    Py_DECREF(tp);
}

// `throw` takes an argument array and a count, unlike a PyCFunction; METH_FASTCALL tells the
// interpreter the real signature behind the cast.
PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send_method, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next yielded value or raise\nStopIteration."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(Coroutine, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(Coroutine, qualname), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

void init_coroutine_type(const char *type_name) {
    // A later call keeps the existing type and ignores its `type_name`.
    if (coroutine_type) return;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(coroutine_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(coroutine_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(coroutine_clear)},
        {Py_tp_repr, reinterpret_cast<void *>(coroutine_repr)},
        {Py_tp_iternext, reinterpret_cast<void *>(coroutine_next)},
        {Py_am_await, reinterpret_cast<void *>(coroutine_await)},
        {Py_am_send, reinterpret_cast<void *>(coroutine_send)},
        {Py_tp_methods, coroutine_methods},
        {Py_tp_members, coroutine_members},
        {0, nullptr},
    };
    // Instantiation from Python is disallowed, since an object made that way would lack a body.
    static PyType_Spec spec = {
        type_name,
        sizeof(Coroutine),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    coroutine_type = reinterpret_cast<PyTypeObject *>(t);
}

py::object make_coroutine(CoroutineBody body, py::str name, py::str qualname) {
    if (!coroutine_type) {
        PyErr_SetString(PyExc_SystemError, "the coroutine type of the module was not made");
        throw py::error_already_set();
    }
    // The unique_ptr frees the body if the allocation below fails.
    auto owned_body = std::make_unique<CoroutineBody>(std::move(body));
    auto *c = PyObject_GC_New(Coroutine, coroutine_type);
    if (!c) throw py::error_already_set();
    c->state = State::Created;
    c->inner = nullptr;
    c->name = name.release().ptr();
    c->qualname = qualname.release().ptr();
    c->body = owned_body.release();
    // Tracked only once the fields are set, because a collection may traverse the object from here
    // on.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(c));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(c));
}

}  // namespace servers
