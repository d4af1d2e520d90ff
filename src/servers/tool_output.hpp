// What a tool writes belongs to standard error, never to the protocol.
//
// Both tool servers speak MCP over standard output.  While a tool runs,
// anything it prints must go to standard error instead, without disturbing
// the thread that serves the protocol.  One routing object, installed once as
// `sys.stdout` (and never swapped back), decides write by write: a write made
// in a tool's own context goes to the current `sys.stderr`, and so does, while
// any tool runs in the process, a write from a thread other than the main one
// (threads and pools that a tool's work starts inherit no context, and the
// main thread is the one serving the protocol); every other write goes to the
// stream that was `sys.stdout` when the router was installed.  With no tool
// running, nothing is rerouted.  A tool's own context is marked by a context
// variable that the tool sets for the length of its call, so another thread's
// `contextlib.redirect_stdout` saves and restores the router like any other
// stream and nothing is ever left pointing at standard error.
//
// The mark's value is the tuple of secret texts (the values of API-key
// environment variables) read when the tool started; the router replaces
// them in the text a tool writes (in the text of an unmarked thread sent to
// standard error, the secrets read at the write), and the servers use the
// same tuple to clean tool results and errors (`redact`, `redact_error`).
//
// The router's type and the context variable are shared by every module of
// the process that uses this file (both servers), through the interpreter's
// state dictionary, so there is only ever one router.
#pragma once

#include <atomic>

#include "pyrt.hpp"

namespace servers {

namespace py = pybind11;

// Marks the current context as a tool's own for the scope's lifetime, counts
// the scope among the tools running in the process, and makes sure the
// router is `sys.stdout`.  Scopes nest.
class ToolScope {
  public:
    ToolScope();
    ~ToolScope();
    ToolScope(const ToolScope &) = delete;
    ToolScope &operator=(const ToolScope &) = delete;
    // The secret texts read when the scope began, longest first (a tuple).
    py::handle secrets() const { return secrets_; }

  private:
    py::object secrets_;
    PyObject *mark_ = nullptr;   // the shared ContextVar (kept alive by the shared state)
    PyObject *token_ = nullptr;  // owned
    std::atomic<Py_ssize_t> *running_ = nullptr;  // the process-wide count (in the shared state)
};

// `call`, made to run with the current context's tool mark on another thread
// (a callable taking no arguments); `call` itself outside a tool's context.
// Nothing else of the caller's context goes with it.
py::object carrying_tool_mark(py::handle call);

// The values of API-key environment variables (names ending in KEY, TOKEN,
// SECRET or PASSWORD, or holding API_KEY), eight characters or longer, as a
// tuple of distinct texts, longest first.
py::object read_secrets();

// `value` with every secret text replaced by "[REDACTED]": texts directly;
// exact dicts, lists and tuples item by item (keys too); any other object
// whose str() shows a secret is replaced by that redacted text.  Returns
// `value` itself when nothing needed replacing.
py::object redact(py::handle value, py::handle secrets);

// Clean an error that is about to leave a tool: the args and notes of the
// exception and of its causes and contexts are redacted in place.  If the
// exception's text still shows a secret, a RuntimeError with the redacted
// text is raised instead (as a new py::error_already_set).
void redact_error(py::error_already_set &e, py::handle secrets);

// A result as the protocol can carry it: every text holding lone surrogates
// (which no UTF-8 stream can encode: the result's serialisation fails, or
// would take the server down) has each of them replaced by "?", the result
// itself when it is a str, and every str key and value inside the dicts,
// lists and tuples it holds, at any depth (such a container, of any
// subclass, becomes a plain copy of its type, only where a text changed).
// Anything else is returned as it is: the result itself when nothing needed
// replacing.  A container holding itself is left as it is where it recurs.
py::object wire_safe(py::handle result);

// The same for an error about to leave a tool, whose text the client is
// shown: when that text holds a lone surrogate, the exception's args are
// made safe in place (it keeps its type); if its text still holds one, an
// exception of the Exception family is replaced by a RuntimeError
// "Type: text" with the text made safe (the original its cause), thrown as a
// new py::error_already_set.  Else nothing changes.
void wire_safe_error(py::error_already_set &e);

}  // namespace servers
