// Two faults of the MCP library (1.x) where a client's cancellation races
// a request that has just completed (`mcp.shared.session.RequestResponder`,
// which the session makes for each request it receives):
//   - its exit drops the answer of its cancel scope's exit: when the scope
//     catches the cancellation it raised itself and answers that it is
//     suppressed, the cancellation escapes the request's task anyway and
//     tears the whole session down (the server stops);
//   - its `cancel`, reached while the request's answer is being sent, sends
//     a second answer ("Request cancelled") for the same request;
//   - its `respond`, reached after `cancel` (the handler returned before the
//     cancellation reached it), fails an assertion ("Request already
//     responded to") that also escapes the request's task.
//
// `contain_cancellation_races` replaces the three methods: the exit runs the
// library's own and then suppresses what the scope suppressed (a
// cancellation the scope caught, `cancelled_caught`); `cancel` does nothing
// once the request is answered (or already cancelled), and `respond` nothing
// once it is cancelled (its cancellation was its answer); else each is the
// library's own.  Everything else the library does, raises or answers is
// kept: every request is answered once.  Done once per process, by whichever server module is imported
// first; the module must have made its coroutine type (coroutine.hpp).
//
// The replacements rely on private parts of the library: the responder's
// `_completed` and `_cancel_scope`, its `cancelled` property, and the
// `cancelled_caught` of anyio's cancel scope.  Before replacing anything,
// each import checks them, on the class (`__exit__`, the coroutine methods
// `cancel` and `respond`, the property) and on an instance built as the
// session builds one, with a stand-in session (on an event loop, which
// anyio's scope needs: a new one when the importing thread runs none):
// `_completed` False, the scope's `cancelled_caught` a bool, `cancelled`
// False until the scope is cancelled, then True.  What is missing fails the
// import with an ImportError that names it, the installed mcp's version and
// the range the servers need (mcp>=1.27,<2, as pyproject.toml pins it: the
// responder has these parts from 1.3, which brought request cancellation;
// pyproject.toml says what the later bound is for).
#pragma once

#include "pyrt.hpp"

namespace servers {

namespace py = pybind11;

// `module_globals` is the namespace the new methods are made for (their
// __module__).
void contain_cancellation_races(py::dict module_globals);

}  // namespace servers
