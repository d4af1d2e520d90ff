// tanvex.musebridge: the "Orvane MCP" generation tool server.
//
// Importing the module builds the whole server, in a fixed order: the
// standard-library names, FastMCP, the package's `solve` and LLM layer, the
// constants and method list, the server object, then seventeen functions,
// six of which are registered as tools as they are defined.  The functions
// look module-level names up at each call; only the defaults that name a
// module constant (`DEFAULT_PROVIDER`, `DEFAULT_SOLVER`) are taken once, when
// the function is created.
#include "common.hpp"
#include "coroutine.hpp"
#include "module_setup.hpp"
#include "responder.hpp"
#include "solver_names.hpp"
#include "texts.hpp"
#include "tool_calls.hpp"

namespace musebridge {

namespace {

using rt::KwOnly;
using rt::P;

// The set-up of this module: the shared one, with tools wrapped as every
// tool of this server is (output routing, secrets).
struct SetUp : servers::ModuleSetUp {
    using servers::ModuleSetUp::ModuleSetUp;
    void tool(rt::FunctionDef def) {
        def.body = musebridge::tool(std::move(def.body));
        servers::ModuleSetUp::tool(std::move(def));
    }
};

rt::FunctionDef checked_in_body(rt::FunctionDef def) {
    def.body_checks_arguments = true;
    return def;
}

void set_up(py::module_ &m) {
    SetUp s(m);
    m.doc() = py::str(kModuleDoc);
    servers::init_coroutine_type("tanvex.musebridge.coroutine");

    // 1. The standard library.
    s.import_module("asyncio");
    // `import concurrent.futures` binds the package `concurrent`.
    py::object concurrent = rt::steal(PyImport_ImportModuleLevel("concurrent.futures", s.g.ptr(), nullptr, nullptr, 0));
    s.bind("concurrent", concurrent);
    s.import_module("json");
    s.import_module("tempfile");
    s.import_name("datetime", "datetime");
    s.import_name("functools", "partial");
    s.import_name("pathlib", "Path");
    for (const char *name : {"Any", "Callable", "Coroutine", "Optional", "TypeVar", "Union"})
        s.import_name("typing", name);
    // 2. The MCP server class.
    s.import_name("mcp.server.fastmcp", "FastMCP");
    // 3, 4. The package's solve and LLM layer.
    for (const char *name : {"generative_feedback", "generative_solve", "solve"}) s.import_relative("", name);
    for (const char *name : {"LLMProvider", "list_gemini_models", "list_ollama_models", "list_openai_models"})
        s.import_relative("genai._strategy_base", name);

    // 5-8. Aliases, constants and the method list.
    s.bind_shared_constants();

    // 9. The server object.
    s.bind("mcp", s.lookup("FastMCP")(py::str("Orvane MCP")));

    // 10. The functions, in order.
    rt::SolverNameFunctions names = rt::make_solver_name_functions(s.g);
    s.bind("_normalize_solver", names.normalize_solver);
    s.bind("_solve_backend", names.solve_backend);
    s.function({"_normalize_provider", "Normalize supported LLM provider names.", {P("provider", "Optional[str]")},
                "str", normalize_provider_body});
    s.function({"_build_llm_kwargs", "Build kwargs for generative helper calls.",
                {P("llm_model", "Optional[str]", none()), P("provider", "Optional[str]", none())}, "dict[str, str]",
                build_llm_kwargs_body});
    s.function({"_run_in_thread", "Run a synchronous callable in a dedicated worker thread.",
                {P("func", "Callable[..., T]"), rt::VarArgs("args", "Any"), rt::VarKwargs("kwargs", "Any")}, "T",
                run_in_thread_body});
    s.function({"_run_coro_in_thread", "Run an async coroutine safely from a sync context in a worker thread.",
                {P("coro_factory", "Callable[[], Coroutine[Any, Any, T]]")}, "T", run_coro_in_thread_body});
    s.function({"_try_import_linkmesh", "Try to import async LinkMesh generation implementation.", {}, std::nullopt,
                try_import_linkmesh_body});
    s.function(checked_in_body({"_generate_with_best_available_backend",
                                "Use async LinkMesh if available, otherwise fall back to sync generation.",
                                {P("prompt", "str"), P("model_file", "str"), P("data_file", "str"),
                                 KwOnly("iterations", "int", py::int_(5)), KwOnly("llm_model", "Optional[str]", none()),
                                 KwOnly("provider", "Optional[str]", none())},
                                "dict", generate_with_best_available_backend_body}));
    s.function({"_ask_for_feedback", "Get feedback on an existing model/data pair.",
                {P("prompt", "str"), P("model_file", "str"), P("data_file", "str"),
                 KwOnly("llm_model", "Optional[str]", none()), KwOnly("provider", "Optional[str]", none())},
                "dict | str", ask_for_feedback_body});
    s.function({"list_providers", "List supported LLM providers.", {}, "list", list_providers_body});
    s.function({"list_models", "List available models for a given provider.",
                {P("provider", "Optional[str]", s.default_from("DEFAULT_PROVIDER")), P("prefix", "Optional[str]", none())},
                "list", list_models_body});

    s.tool({"list_providers_tool", kListProvidersToolDoc, {}, "list", list_providers_tool_body});
    s.tool({"list_models_tool", kListModelsToolDoc,
            {P("provider", "Optional[str]", s.default_from("DEFAULT_PROVIDER")), P("prefix", "Optional[str]", none())},
            "list", list_models_tool_body});
    s.tool({"list_methods_tool", kListMethodsToolDoc, {}, "list[tuple[str, str]]", list_methods_tool_body});
    s.tool(checked_in_body({"generate_tool", kGenerateToolDoc,
                            {P("prompt", "str"), P("model_file", "str"), P("data_file", "str"),
                             P("llm_model", "Optional[str]", none()), P("provider", "Optional[str]", none()),
                             P("iterations", "int", py::int_(5))},
                            "dict", generate_tool_body}));
    s.tool({"ask_tool", kAskToolDoc,
            {P("prompt", "str"), P("model_file", "str"), P("data_file", "str"), P("llm_model", "Optional[str]", none()),
             P("provider", "Optional[str]", none())},
            "dict | str", ask_tool_body});
    s.tool(checked_in_body({"insight_tool", kInsightToolDoc,
                            {P("prompt", "str"), P("provider", "Optional[str]", none()),
                             P("llm_model", "Optional[str]", none()), P("iterations", "int", py::int_(5)),
                             P("solver", "str", s.default_from("DEFAULT_SOLVER"))},
                            "dict", insight_tool_body}));

    // FastMCP calls them off its event loop, with texts as sent.
    // A client's cancellation racing a call that has just completed leaves the
    // session standing.
    servers::contain_cancellation_races(s.g);
    servers::call_tools_off_the_loop(s.lookup("mcp"), s.g,
                                     {"list_providers_tool", "list_models_tool", "list_methods_tool", "generate_tool",
                                      "ask_tool", "insight_tool"});

    // 11. Serve when run as the main program.
    s.run_if_main();
}

}  // namespace

}  // namespace musebridge

PYBIND11_MODULE(musebridge, m, pybind11::multiple_interpreters::not_supported()) {
    rt::prime_thread_state();
    musebridge::set_up(m);
}
