#include "responder.hpp"

#include <functional>
#include <string>
#include <utility>

#include "coroutine.hpp"

namespace servers {

namespace {

const char *const kExitDoc =
    "Exit the request's context: the MCP library's own exit, then suppress what the request's cancel scope "
    "suppressed (the cancellation it raised itself, caught at its exit).";

const char *const kCancelDoc =
    "Cancel the request and answer it as cancelled, as the MCP library does; nothing once it is answered.";

const char *const kRespondDoc =
    "Send the request's answer, as the MCP library does; nothing once the request is cancelled (its "
    "cancellation was its answer).";

// The mark on the replacements, so that the second server module imported
// leaves them in place.
const char *const kMark = "_tanvex_contains_cancellation_races";

rt::Body exit_body(py::object original) {
    return [original](rt::Args &a) -> py::object {
        auto [self, exc_type, exc_val, exc_tb] = a.take<4>();
        py::object answer = original(self, exc_type, exc_val, exc_tb);
        if (rt::truthy(answer) || exc_val.is_none()) return answer;
        py::object scope = rt::attr(self, RT_STR("_cancel_scope"));
        return py::bool_(rt::truthy(rt::attr(scope, RT_STR("cancelled_caught"))));
    };
}

// An awaitable that ends at once, for a method `name` that has nothing to do.
py::object nothing_to_do(const char *name) {
    CoroutineBody nothing{nullptr, [](py::handle) -> py::object { return py::none(); }};
    return make_coroutine(std::move(nothing), py::str(name), py::str(std::string("RequestResponder.") + name));
}

rt::Body cancel_body(py::object original) {
    return [original](rt::Args &a) -> py::object {
        auto [self] = a.take<1>();
        if (rt::truthy(rt::attr(self, RT_STR("_completed")))) return nothing_to_do("cancel");
        return original(self);
    };
}

rt::Body respond_body(py::object original) {
    return [original](rt::Args &a) -> py::object {
        auto [self, response] = a.take<2>();
        if (rt::truthy(rt::attr(self, RT_STR("cancelled")))) return nothing_to_do("respond");
        return original(self, response);
    };
}

// Replace `name` on the class by `body` (wrapping the class's own method).
void replace(py::handle responder, const char *name, rt::FunctionDef def,
             rt::Body (*body)(py::object), py::dict module_globals) {
    py::object original = rt::attr(responder, py::str(name));
    if (rt::hasattr(original, py::str(kMark))) return;
    def.body = body(original);
    py::object replaced = rt::make_function(std::move(def), module_globals, "RequestResponder.");
    rt::set_attr(replaced, py::str(kMark), py::bool_(true));
    rt::set_attr(replaced, RT_STR("__wrapped__"), original);
    rt::set_attr(responder, py::str(name), replaced);
}

// What the replacements rely on, checked before any is made.

// The range of mcp releases the servers need, as pyproject.toml pins it (it
// says why): the responder has what the replacements rely on from 1.3,
// which brought request cancellation; the servers as a whole need 1.27.
const char *const kSupportedRange = "mcp>=1.27,<2";

// The installed mcp's version, as its distribution states it.
std::string mcp_version() {
    try {
        py::object version = rt::attr(py::module_::import("importlib.metadata"), RT_STR("version"));
        return py::str(version("mcp")).cast<std::string>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return "(its version unknown)";
}

// The ImportError that says what the installed mcp lacks; `cause`, when
// given, is the error met while looking.
[[noreturn]] void unsupported(const std::string &what, py::error_already_set *cause = nullptr) {
    std::string message = "the tool servers mend the MCP library's request responder "
                          "(mcp.shared.session.RequestResponder) and rely on " +
                          what + ", which the installed mcp " + mcp_version() + " does not give; they need " +
                          kSupportedRange;
    if (cause) {
        py::raise_from(*cause, PyExc_ImportError, message.c_str());
        throw py::error_already_set();
    }
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw py::error_already_set();
}

// `read()`, or the ImportError naming `what` when it raises an error of the
// Exception family.
template <class Read>
py::object reading(const std::string &what, Read read) {
    try {
        return read();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        unsupported(what, &e);
    }
}

// `check()` on an event loop: the current thread's, or outside one (anyio
// makes a cancel scope, and cancels one, only on a loop) in the task of a
// new asyncio loop, closed at once (the scope checked is never entered, so it
// is bound to no loop).
void on_an_event_loop(std::function<void()> check) {
    bool on_a_loop = true;
    try {
        rt::attr(py::module_::import("anyio.lowlevel"), RT_STR("current_token"))();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // anyio's "no event loop" is one
        on_a_loop = false;
    }
    if (on_a_loop) {
        check();
        return;
    }
    py::object asyncio = py::module_::import("asyncio");
    CoroutineBody body{nullptr, [check](py::handle) -> py::object {
                           check();
                           return py::none();
                       }};
    py::object coro = make_coroutine(std::move(body), py::str("check"), py::str("RequestResponder.check"));
    py::object loop = rt::attr(asyncio, RT_STR("new_event_loop"))();
    try {
        rt::attr(loop, RT_STR("run_until_complete"))(coro);
    } catch (py::error_already_set &) {
        rt::attr(loop, RT_STR("close"))();
        throw;
    } catch (...) {
        rt::PendingErrorAside aside;
        rt::attr(loop, RT_STR("close"))();
        throw;
    }
    rt::attr(loop, RT_STR("close"))();
}

// Whether `value` is exactly the bool `expected`.
bool is_bool(py::handle value, bool expected) { return value.ptr() == (expected ? Py_True : Py_False); }

// The class's own methods and property, then an instance built as the
// session builds one (with a stand-in session, never used): its `_completed`
// (False), its `_cancel_scope` (an anyio cancel scope not yet cancelled,
// whose `cancelled_caught` reads False) and its `cancelled` property (False,
// then True once the scope is cancelled).
void check_responder(py::handle responder, py::dict module_globals) {
    py::object inspect = py::module_::import("inspect");
    py::object getattr_static = rt::attr(inspect, RT_STR("getattr_static"));
    py::object is_coroutine_function = rt::attr(inspect, RT_STR("iscoroutinefunction"));
    py::object exit = reading("its `__exit__`", [&] { return rt::attr(responder, RT_STR("__exit__")); });
    if (!PyCallable_Check(exit.ptr())) unsupported("a callable `__exit__`");
    for (const char *name : {"cancel", "respond"}) {
        std::string what = std::string("its coroutine method `") + name + "`";
        py::object method = reading(what, [&] { return rt::attr(responder, py::str(name)); });
        py::object unwrapped = rt::hasattr(method, py::str(kMark)) ? rt::attr(method, RT_STR("__wrapped__")) : method;
        if (!rt::truthy(is_coroutine_function(unwrapped))) unsupported(what);
    }
    py::object property = reading("its `cancelled` property",
                                  [&] { return getattr_static(responder, py::str("cancelled")); });
    if (!PyObject_TypeCheck(property.ptr(), &PyProperty_Type)) unsupported("its `cancelled` property");

    on_an_event_loop([&] {
        py::object session = rt::attr(py::module_::import("types"), RT_STR("SimpleNamespace"))();
        py::object on_complete = rt::make_function(
            {"_on_complete", std::nullopt, {rt::P("responder")}, "None",
             [](rt::Args &a) -> py::object {
                 auto [unused] = a.take<1>();
                 (void)unused;
                 return py::none();
             }},
            module_globals, "RequestResponder.");
        py::object built = reading("an instance made as the session makes one", [&] {
            return responder(py::arg("request_id") = 0, py::arg("request_meta") = py::none(),
                             py::arg("request") = py::none(), py::arg("session") = session,
                             py::arg("on_complete") = on_complete);
        });
        py::object completed = reading("an instance's `_completed`", [&] { return rt::attr(built, RT_STR("_completed")); });
        if (!is_bool(completed, false)) unsupported("an instance's `_completed`, False until the request is answered");
        py::object scope = reading("an instance's `_cancel_scope`", [&] { return rt::attr(built, RT_STR("_cancel_scope")); });
        py::object caught = reading("the `cancelled_caught` of an instance's `_cancel_scope`",
                                    [&] { return rt::attr(scope, RT_STR("cancelled_caught")); });
        if (!is_bool(caught, false)) unsupported("the `cancelled_caught` of an instance's `_cancel_scope`, a bool");
        const char *follows = "an instance's `cancelled` property, False until its `_cancel_scope` is cancelled, then True";
        py::object before = reading(follows, [&] { return rt::attr(built, RT_STR("cancelled")); });
        reading(follows, [&] { return rt::attr(scope, RT_STR("cancel"))(); });
        py::object after = reading(follows, [&] { return rt::attr(built, RT_STR("cancelled")); });
        if (!is_bool(before, false) || !is_bool(after, true)) unsupported(follows);
    });
}

}  // namespace

void contain_cancellation_races(py::dict module_globals) {
    py::object responder = rt::attr(py::module_::import("mcp.shared.session"), RT_STR("RequestResponder"));
    check_responder(responder, module_globals);
    replace(responder, "__exit__",
            {"__exit__", kExitDoc, {rt::P("self"), rt::P("exc_type"), rt::P("exc_val"), rt::P("exc_tb")}, std::nullopt,
             nullptr},
            exit_body, module_globals);
    rt::FunctionDef cancel{"cancel", kCancelDoc, {rt::P("self")}, "None", nullptr};
    cancel.coroutine = true;
    replace(responder, "cancel", std::move(cancel), cancel_body, module_globals);
    rt::FunctionDef respond{"respond", kRespondDoc, {rt::P("self"), rt::P("response")}, "None", nullptr};
    respond.coroutine = true;
    replace(responder, "respond", std::move(respond), respond_body, module_globals);
}

}  // namespace servers
