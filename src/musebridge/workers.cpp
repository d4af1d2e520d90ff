// Worker-thread execution and the generation back end.
//
// The LLM layer's generation and feedback calls run on a one-worker thread
// pool made for the call and shut down (its thread ended) before the call
// returns; the calling thread waits through the future's own `result()`, so
// it waits without the GIL and a signal still reaches it.  The asynchronous
// back end runs on a new event loop inside that worker thread.
#include "common.hpp"
#include "coroutine.hpp"
#include "tool_output.hpp"

namespace musebridge {

namespace {

// `with manager as entered: return body(entered)`, with the statement's
// rules: the exit handler sees the block's exception and may suppress it
// (the result is then None); an exception raised by the exit handler itself
// replaces the block's, which becomes its context (the exit runs while the
// block's exception is the one being handled, as in the statement).
py::object with_block(py::handle manager, const std::function<py::object(py::handle)> &body) {
    py::object type = py::type::of(manager);
    py::object enter = rt::attr(type, RT_STR("__enter__"));
    py::object exit = rt::attr(type, RT_STR("__exit__"));
    py::object entered = enter(manager);
    py::object result;
    if (rt::guarded([&] { result = body(entered); })) {
        exit(manager, none(), none(), none());
        return result;
    }
    py::error_already_set error;  // takes the block's exception
    py::object suppress;
    {
        rt::HandlingException handling(error.value());
        py::object tb = error.trace() ? borrow(error.trace()) : none();
        suppress = exit(manager, error.type(), error.value(), tb);
    }
    int suppressed = PyObject_IsTrue(suppress.ptr());
    if (suppressed < 0) throw py::error_already_set();
    if (suppressed) return none();
    throw error;
}

// The value under `key` in the mapping `kwargs`, or the module constant
// `fallback` (looked up only when needed).
py::object entry_or(py::handle kwargs, py::handle key, py::handle globals, const char *fallback) {
    if (PyDict_CheckExact(kwargs.ptr())) {
        py::object v = rt::dict_find(kwargs, key);
        if (v) return v;
        return global_in(globals, fallback);
    }
    PyObject *v = PyObject_GetItem(kwargs.ptr(), key.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return global_in(globals, fallback);
}

}  // namespace

py::object run_in_thread_body(Args &a) {
    auto [func, args, kwargs] = a.take<3>();
    py::object futures = rt::attr(a.global("concurrent"), RT_STR("futures"));
    py::object pool = rt::attr(futures, RT_STR("ThreadPoolExecutor"))(py::arg("max_workers") = 1);
    return with_block(pool, [&](py::handle executor) -> py::object {
        py::object partial = a.global("partial");
        py::tuple partial_args = rt::steal(PySequence_Concat(py::make_tuple(func).ptr(), args.ptr()));
        py::object bound = rt::steal(PyObject_Call(partial.ptr(), partial_args.ptr(), kwargs.ptr()));
        // Inside a tool, the worker's writes are the tool's own too.
        py::object task = servers::carrying_tool_mark(bound);
        py::object future = rt::attr(executor, RT_STR("submit"))(task);
        return rt::attr(future, RT_STR("result"))();
    });
}

py::object run_coro_in_thread_body(Args &a) {
    auto [coro_factory] = a.take<1>();
    py::object factory = borrow(coro_factory);
    py::object runner = rt::make_function(
        {"_runner", std::nullopt, {}, "T",
         [factory](Args &r) -> py::object {
             py::object run = rt::attr(r.global("asyncio"), RT_STR("run"));
             py::object coro = factory();
             return run(coro);
         }},
        a.globals(), "_run_coro_in_thread.<locals>.");
    return a.global("_run_in_thread")(runner);
}

py::object try_import_linkmesh_body(Args &a) {
    try {
        return rt::import_from(a.globals(), "genai.tanvex_generative_linkmesh", "generative_solve_async");
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    return none();
}

py::object generate_with_best_available_backend_body(Args &a) {
    auto [prompt, model_file, data_file, iterations_arg, llm_model, provider] = a.take<6>();
    py::object iterations = as_int("iterations", iterations_arg);
    require_str("prompt", prompt);
    require_str("model_file", model_file);
    require_str("data_file", data_file);
    require_optional_str("llm_model", llm_model);
    require_optional_str("provider", provider);

    py::object build = a.global("_build_llm_kwargs");
    py::object llm_kwargs = build(py::arg("llm_model") = llm_model, py::arg("provider") = provider);
    py::object generative_solve_async = a.global("_try_import_linkmesh")();

    if (!generative_solve_async.is_none()) {
        // `async def _coro()`, closing over this call's values.
        py::dict globals = a.globals();
        py::object p = borrow(prompt), m = borrow(model_file), d = borrow(data_file);
        servers::CoroutineBody body{
            [=]() -> py::object {
                py::object model_name = entry_or(llm_kwargs, RT_STR("model_name"), globals, "DEFAULT_MODEL");
                py::object llm_provider = entry_or(llm_kwargs, RT_STR("llm_provider"), globals, "DEFAULT_PROVIDER");
                return generative_solve_async(p, m, d, py::arg("model_name") = model_name,
                                              py::arg("iterations") = iterations, py::arg("return_statistics") = true,
                                              py::arg("llm_provider") = llm_provider);
            },
            [](py::handle awaited) -> py::object {
                require_dict_result(awaited);
                return borrow(awaited);
            },
        };
        const char *qualname_prefix = "_generate_with_best_available_backend.<locals>.";
        py::object coro = rt::make_function(
            {"_coro", std::nullopt, {}, "dict",
             [body, qualname_prefix](Args &) -> py::object {
                 return servers::make_coroutine(body, py::str("_coro"), py::str(std::string(qualname_prefix) + "_coro"));
             },
             /*coroutine=*/true},
            globals, qualname_prefix);
        py::object run_coro = a.global("_run_coro_in_thread");
        return run_coro(coro);
    }

    py::object run = a.global("_run_in_thread");
    py::object generative_solve = a.global("generative_solve");
    py::dict kwargs;
    kwargs[RT_STR("iterations")] = iterations;
    kwargs[RT_STR("return_statistics")] = py::bool_(true);
    return call(run, py::make_tuple(generative_solve, prompt, model_file, data_file), kwargs, llm_kwargs);
}

}  // namespace musebridge
