#include "tool_calls.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "coroutine.hpp"

namespace servers {

namespace {

const char *const kTypeName = "ToolCallsOffTheLoop";

const char *const kTypeDoc =
    "FastMCP's argument handling of a tool, with the call made on a worker thread (the event loop goes on "
    "serving) and the text of an Optional[str] parameter passed as the client sent it.";

const char *const kCallDoc =
    "Validate the arguments on the event loop; return the awaitable of the call made on a worker thread.";

const char *const kCancelledName = "ToolCallCancelled";

const char *const kCancelledDoc =
    "The client cancelled the tool call: raised in the call's work on its worker thread to stop it; never "
    "reported as the call's result.";

const char *const kEndDoc =
    "On SIGTERM: cancel the tool calls working, wait for their work to stop, then end the process by SIGTERM.";

const char *const kServeDoc =
    "Serve over stdio (the server's own run_stdio_async), SIGTERM ending the tool calls working first.";

const char *const kWorkDoc = "Run one tool call on a worker thread, stopped when the call is cancelled.";

// What the method's body needs, made when the server module executes.
struct Shared {
    py::object text_type;  // typing.Optional[str]
    py::object partial;    // functools.partial
    py::object run_sync;   // anyio.to_thread.run_sync
    py::object limiter_type;  // anyio.CapacityLimiter
    py::object limiters;   // an anyio RunVar: the limiter of the running event loop
    py::object cancelled;  // the cancellation error type (a BaseException)
    py::object work;       // the function run on the worker thread: work(cancellation, call)
    py::object in_flight;  // a set: the cancellation capsules of the calls working now
    bool ending = false;   // the server is ending (SIGTERM): no call starts working
};

// The body of the function a worker thread runs for one call: the call,
// cancellable (rt::CancellableCall) while it works, and in the set of calls
// working meanwhile.  Cancelled, its error ends here: the call's awaiting has
// been given up, nothing is reported.  A result made by then is dropped, and
// undone (rt::undo_if_result_dropped); one returned is undone if the
// awaiting is given up before it is taken.  Once the server is ending, a
// call does not start.
rt::Body work_body(std::shared_ptr<Shared> shared) {
    return [shared](rt::Args &a) -> py::object {
        auto [cancellation, call] = a.take<2>();
        const Shared &s = *shared;
        if (s.ending) return py::none();
        if (PySet_Add(s.in_flight.ptr(), cancellation.ptr()) < 0) throw py::error_already_set();
        struct Leave {
            PyObject *set, *key;
            ~Leave() {
                PyObject *raised = PyErr_GetRaisedException();  // kept across the removal
                if (PySet_Discard(set, key) < 0) PyErr_Clear();
                PyErr_SetRaisedException(raised);
            }
        } leave{s.in_flight.ptr(), cancellation.ptr()};
        try {
            rt::CancellableCall working(cancellation);
            rt::raise_if_cancelled();
            py::object result = rt::steal(PyObject_CallNoArgs(call.ptr()));
            // Cancelled while the result was made: it reaches no one.
            if (rt::drop_if_cancelled(rt::call_cancellation(cancellation))) return py::none();
            return result;
        } catch (py::error_already_set &e) {
            if (!e.matches(s.cancelled)) throw;
        }
        return py::none();
    };
}

// How long the end of a server (SIGTERM) waits for its calls to stop (they
// stop at their next check, within some milliseconds; a call waiting where
// nothing checks, on an LLM say, is not waited for longer).
constexpr std::chrono::seconds kEndingWait{3};

// Run as the event loop's handler of SIGTERM: cancel the calls working (their
// work stops at its next check: a program's process is ended, an input folder
// removed), wait for them to stop (the GIL released meanwhile), then end the
// process by SIGTERM as it would have ended without the handler.
rt::Body end_body(std::shared_ptr<Shared> shared) {
    return [shared](rt::Args &) -> py::object {
        Shared &s = *shared;
        s.ending = true;
        py::object calls = rt::steal(PySequence_List(s.in_flight.ptr()));
        for (py::handle capsule : calls) rt::request_cancellation(rt::call_cancellation(capsule));
        auto deadline = std::chrono::steady_clock::now() + kEndingWait;
        while (PySet_GET_SIZE(s.in_flight.ptr()) > 0 && std::chrono::steady_clock::now() < deadline) {
            py::gil_scoped_release released;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (const char *name : {"stdout", "stderr"}) {
            PyObject *stream = PySys_GetObject(name);  // borrowed
            if (stream && stream != Py_None) {
                PyObject *r = PyObject_CallMethod(stream, "flush", nullptr);
                if (r) Py_DECREF(r);
                else PyErr_Clear();
            }
        }
        std::signal(SIGTERM, SIG_DFL);
        std::raise(SIGTERM);
        std::_Exit(128 + SIGTERM);  // not reached: SIGTERM ends the process
    };
}

// The server's `run_stdio_async`, which first makes SIGTERM end the calls
// working before the process (on the running asyncio loop of the main
// thread; elsewhere SIGTERM keeps its default, immediate end).
rt::Body serve_body(py::object original, py::object on_end) {
    return [original, on_end](rt::Args &) -> py::object {
        try {
            py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
            py::object signal = py::module_::import("signal");
            py::object sigterm = signal.attr("SIGTERM");
            if (signal.attr("getsignal")(sigterm).is(signal.attr("SIG_DFL")))
                loop.attr("add_signal_handler")(sigterm, on_end);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // No running asyncio loop, or not on the main thread.
        }
        return rt::steal(PyObject_CallNoArgs(original.ptr()));
    };
}

// The tool calls' own capacity limiter on the running event loop, made on
// first use (the transport's threads keep anyio's default one to themselves).
py::object limiter(const Shared &s) {
    py::object current = rt::attr(s.limiters, RT_STR("get"))(py::none());
    if (!current.is_none()) return current;
    py::object made = s.limiter_type(kToolThreads);
    rt::attr(s.limiters, RT_STR("set"))(made);
    return made;
}

// The arguments as FastMCP's own pre-parsing gives them (`pre_parse_json`,
// looked up on the object), except that a str sent for a parameter
// annotated Optional[str] stays the str that was sent.
py::object pre_parsed(const Shared &s, py::handle self, py::handle sent) {
    py::object pre = rt::attr(self, RT_STR("pre_parse_json"))(sent);
    if (!PyDict_Check(sent.ptr()) || !PyDict_Check(pre.ptr())) return pre;
    py::object fields = rt::attr(rt::attr(self, RT_STR("arg_model")), RT_STR("model_fields"));
    py::object items = rt::steal(PyMapping_Items(fields.ptr()));  // an owned list of pairs
    for (py::handle item : items) {
        py::object name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
        py::object info = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
        if (!rt::eq(rt::attr(info, RT_STR("annotation")), s.text_type)) continue;
        py::object alias = rt::attr(info, RT_STR("alias"));
        for (const py::object &key : {name, alias}) {
            if (key.is_none()) continue;
            py::object value = rt::dict_find(sent, key);
            if (value && PyUnicode_Check(value.ptr()) && PyDict_SetItem(pre.ptr(), key.ptr(), value.ptr()) < 0)
                throw py::error_already_set();
        }
    }
    return pre;
}

rt::Body call_body(std::shared_ptr<Shared> shared) {
    return [shared](rt::Args &a) -> py::object {
        auto [self, fn, fn_is_async, sent, direct] = a.take<5>();
        const Shared &s = *shared;
        py::object pre = pre_parsed(s, self, sent);
        py::object model = rt::attr(rt::attr(self, RT_STR("arg_model")), RT_STR("model_validate"))(pre);
        py::object kwargs = rt::attr(model, RT_STR("model_dump_one_level"))();
        if (!PyDict_Check(kwargs.ptr())) rt::raise_result_type("dict", kwargs);
        int has_direct = PyObject_IsTrue(direct.ptr());
        if (has_direct < 0) throw py::error_already_set();
        if (has_direct && PyDict_Update(kwargs.ptr(), direct.ptr()) < 0) throw py::error_already_set();
        int is_async = PyObject_IsTrue(fn_is_async.ptr());
        if (is_async < 0) throw py::error_already_set();
        py::tuple no_args;
        if (is_async) return rt::steal(PyObject_Call(fn.ptr(), no_args.ptr(), kwargs.ptr()));
        py::object call = rt::steal(PyObject_Call(s.partial.ptr(), py::make_tuple(fn).ptr(), kwargs.ptr()));
        py::object cancellation = rt::new_call_cancellation(s.cancelled);
        py::object work = s.partial(s.work, cancellation, call);
        py::object run_sync = s.run_sync, lim = limiter(s);
        CoroutineBody body{
            [run_sync, work, lim]() -> py::object {
                return run_sync(work, py::arg("abandon_on_cancel") = true, py::arg("limiter") = lim);
            },
            [](py::handle result) -> py::object { return py::reinterpret_borrow<py::object>(result); },
            // Given up (cancelled by the client, or the server closing): the
            // work stops too.
            // A result the worker had returned reaches no one now: undone.
            [cancellation]() {
                try {
                    rt::CallCancellation &c = rt::call_cancellation(cancellation);
                    rt::request_cancellation(c);
                    rt::undo_returned_result(c);
                } catch (...) {
                    PyErr_Clear();  // our own capsule: cannot fail
                }
            },
        };
        return make_coroutine(std::move(body), py::str("call_fn_with_arg_validation"),
                              py::str(std::string(kTypeName) + ".call_fn_with_arg_validation"));
    };
}

// The FuncMetadata subclass.
py::object make_type(py::dict module_globals, const std::shared_ptr<Shared> &shared) {
    py::object typing = py::module_::import("typing");
    shared->text_type = rt::steal(PyObject_GetItem(rt::attr(typing, RT_STR("Optional")).ptr(),
                                                   reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    shared->partial = rt::attr(py::module_::import("functools"), RT_STR("partial"));
    shared->run_sync = rt::attr(py::module_::import("anyio.to_thread"), RT_STR("run_sync"));
    py::object anyio = py::module_::import("anyio");
    shared->limiter_type = rt::attr(anyio, RT_STR("CapacityLimiter"));
    shared->limiters = rt::attr(py::module_::import("anyio.lowlevel"), RT_STR("RunVar"))("tanvex_tool_calls");
    py::object module_name = rt::dict_find(module_globals, RT_STR("__name__"));
    std::string qualified = (module_name ? py::str(module_name).cast<std::string>() : std::string("tanvex")) + "." +
                            kCancelledName;
    shared->cancelled = rt::steal(PyErr_NewExceptionWithDoc(qualified.c_str(), kCancelledDoc, PyExc_BaseException, nullptr));
    shared->in_flight = rt::steal(PySet_New(nullptr));
    shared->work = rt::make_function({"_work", kWorkDoc, {rt::P("cancellation"), rt::P("call")}, std::nullopt,
                                      work_body(shared)},
                                     module_globals, std::string(kTypeName) + ".");

    py::object base = rt::attr(py::module_::import("mcp.server.fastmcp.utilities.func_metadata"), RT_STR("FuncMetadata"));
    py::object method = rt::make_function(
        {"call_fn_with_arg_validation",
         kCallDoc,
         {rt::P("self"), rt::P("fn"), rt::P("fn_is_async"), rt::P("arguments_to_validate"),
          rt::P("arguments_to_pass_directly")},
         std::nullopt,
         call_body(shared)},
        module_globals, std::string(kTypeName) + ".");

    py::dict ns;
    ns["__module__"] = rt::dict_find(module_globals, RT_STR("__name__"));
    ns["__qualname__"] = py::str(kTypeName);
    ns["__doc__"] = py::str(kTypeDoc);
    ns["call_fn_with_arg_validation"] = method;
    // The method is no plain Python function: pydantic is told it is no field.
    py::dict config = rt::steal(PyDict_Copy(rt::attr(base, RT_STR("model_config")).ptr()));
    py::object ignored = rt::dict_find(config, RT_STR("ignored_types"));
    py::object types = rt::steal(PySequence_Tuple(ignored ? ignored.ptr() : py::tuple().ptr()));
    config["ignored_types"] = rt::steal(PySequence_Concat(types.ptr(), py::make_tuple(py::type::of(method)).ptr()));
    ns["model_config"] = config;
    return py::type::of(base)(py::str(kTypeName), py::make_tuple(base), ns);
}

}  // namespace

void call_tools_off_the_loop(py::handle server, py::dict module_globals, std::initializer_list<const char *> names) {
    auto shared = std::make_shared<Shared>();
    py::object type = make_type(module_globals, shared);
    py::object fields = rt::attr(type, RT_STR("model_fields"));
    py::object manager = rt::attr(server, RT_STR("_tool_manager"));
    for (const char *name : names) {
        py::object tool = rt::attr(manager, RT_STR("get_tool"))(py::str(name));
        if (tool.is_none()) {
            PyErr_Format(PyExc_RuntimeError, "no tool named '%s' is registered", name);
            throw py::error_already_set();
        }
        py::object metadata = rt::attr(tool, RT_STR("fn_metadata"));
        py::dict values;
        for (py::handle field : rt::steal(PySequence_List(fields.ptr())))
            values[field] = rt::attr(metadata, field);
        py::object construct = rt::attr(type, RT_STR("model_construct"));
        rt::set_attr(tool, RT_STR("fn_metadata"), rt::steal(PyObject_Call(construct.ptr(), py::tuple().ptr(), values.ptr())));
    }
    // Served over stdio, SIGTERM ends the calls working first.
    py::object on_end = rt::make_function({"_end_calls", kEndDoc, {}, std::nullopt, end_body(shared)}, module_globals,
                                          std::string(kTypeName) + ".");
    py::object original = rt::attr(server, RT_STR("run_stdio_async"));
    rt::set_attr(server, RT_STR("run_stdio_async"),
                 rt::make_function({"run_stdio_async", kServeDoc, {}, std::nullopt, serve_body(original, on_end)},
                                   module_globals, std::string(kTypeName) + "."));
}

}  // namespace servers
