#include "responder.hpp"

#include <string>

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

}  // namespace

void contain_cancellation_races(py::dict module_globals) {
    py::object responder = rt::attr(py::module_::import("mcp.shared.session"), RT_STR("RequestResponder"));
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
