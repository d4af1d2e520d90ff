// A coroutine object with a native body, for the coroutine functions of the
// generation server and the tool calls of both servers (tool_calls.hpp).
//
// Calling such a function creates the object without running anything.  The
// first `send(None)` runs `start`, which returns an awaitable; the coroutine
// then awaits it (delegating `send`, `throw` and `close` as `await` does) and,
// when it completes, returns `finish(value)`.  Without a `start` there is
// nothing to await: the coroutine returns `finish(None)` at once.  The object passes
// `asyncio.iscoroutine` (it has `__await__`, `send`, `throw` and `close`), so
// `asyncio.run` and tasks drive it like a coroutine of an `async def`.
//
// `abandoned`, when given, runs when the awaiting is interrupted: an
// exception thrown in (a task's cancellation) or the coroutine closed or
// freed while it awaits; it runs before the awaitable is told, and must not
// raise.
#pragma once

#include "pyrt.hpp"

#include <functional>

namespace servers {

namespace py = pybind11;

struct CoroutineBody {
    std::function<py::object()> start;                // returns the awaitable (may be empty)
    std::function<py::object(py::handle)> finish;     // maps the awaited result
    std::function<void()> abandoned = nullptr;        // see above
};

// Create the coroutine type, named `type_name` (a literal); called once when
// the module executes.
void init_coroutine_type(const char *type_name);

// A new coroutine object; `qualname` is shown in its repr.
py::object make_coroutine(CoroutineBody body, py::str name, py::str qualname);

}  // namespace servers
