// A coroutine object with a native body, for coroutine functions of the
// generation server.
//
// Calling such a function creates the object without running anything.  The
// first `send(None)` runs `start`, which returns an awaitable; the coroutine
// then awaits it (delegating `send`, `throw` and `close` as `await` does) and,
// when it completes, returns `finish(value)`.  The object passes
// `asyncio.iscoroutine` (it has `__await__`, `send`, `throw` and `close`), so
// `asyncio.run` and tasks drive it like a coroutine of an `async def`.
#pragma once

#include "pyrt.hpp"

#include <functional>

namespace musebridge {

namespace py = pybind11;

struct CoroutineBody {
    std::function<py::object()> start;                // returns the awaitable
    std::function<py::object(py::handle)> finish;     // maps the awaited result
};

// Create the coroutine type; called once when the module executes.
void init_coroutine_type();

// A new coroutine object; `qualname` is shown in its repr.
py::object make_coroutine(CoroutineBody body, py::str name, py::str qualname);

}  // namespace musebridge
