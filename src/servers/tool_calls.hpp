// How FastMCP calls a registered tool: off its event loop, with text
// arguments as the client sent them.
//
// FastMCP runs a tool function that is no coroutine function on its event
// loop, so while one call works the server answers nothing else: no other
// request, no ping, no cancellation.  And before validating the arguments it
// reads every string argument whose parameter is not annotated exactly `str`
// as JSON, so the JSON text of a parameter annotated `Optional[str]` arrives
// as a dictionary and fails the validation.
//
// `call_tools_off_the_loop` changes, for the named tools of a FastMCP server,
// only the argument-handling object FastMCP keeps beside each tool (its
// `FuncMetadata`): it becomes an instance of a subclass made here, with the
// same argument model and output schema, whose `call_fn_with_arg_validation`
//   - reads string arguments as JSON as FastMCP does, except for parameters
//     annotated `Optional[str]`, which get the text as sent;
//   - validates them on the event loop (an invalid call is answered at once);
//   - returns the awaitable of the call made on a worker thread
//     (`anyio.to_thread.run_sync`, at most kToolThreads at a time per event
//     loop, apart from the threads the transport itself uses): the loop goes
//     on serving while the tool works (the generator's long native walks
//     let other threads have the GIL: rt::let_other_threads_run).
// A cancelled call (by its client, or by the server closing when its input
// ends) is answered at once, and its work stops (rt::CancellableCall) at a
// point our own code owns: the worker raises the module's
// `ToolCallCancelled` (a BaseException) at the next
// rt::let_other_threads_run of native work, or where our code checks (the
// solve tools' program run, which runs the emitted program in a child
// process and ends that process); nothing is raised into other Python code.
// The work unwinds through its cleanup (a temporary input directory is
// removed then) and the worker drops the error.
// The package's Python code checks for its call's cancellation with
// `tanvex._calls.cancellation_point()` (the same runtime check).
// Served over stdio (the server object's `run_stdio_async`, replaced here by
// one that first sets this up on the running asyncio loop of the main
// thread, when SIGTERM still has its default action), SIGTERM cancels the
// calls working, waits for their work to stop (at most kEndingWait: their
// program processes are ended, their input folders removed), then ends the
// process by SIGTERM as before; no call starts working meanwhile.
// The tool's function object, its metadata and the schema a client sees stay
// as they are.  The worker thread runs in a copy of the calling context, so
// the tool's output routing (tool_output.hpp) is what it is on the loop.
// The module must have made its coroutine type (coroutine.hpp) first.
#pragma once

#include <initializer_list>

#include "pyrt.hpp"

namespace servers {

namespace py = pybind11;

// Tool calls that may work at the same time on one event loop (the others
// wait their turn, still cancellable).
constexpr int kToolThreads = 8;

// `module_globals` is the namespace the helper's function is made for (its
// __module__).
void call_tools_off_the_loop(py::handle server, py::dict module_globals, std::initializer_list<const char *> names);

}  // namespace servers
