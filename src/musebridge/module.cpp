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
#include "solver_names.hpp"
#include "texts.hpp"

namespace musebridge {

namespace {

using rt::KwOnly;
using rt::P;

struct SetUp {
    py::module_ &m;
    py::dict g;

    void bind(const char *name, py::handle value) {
        if (PyDict_SetItemString(g.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    }
    py::object lookup(const char *name) {
        py::object v = rt::dict_find(g, py::str(name));
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
        return v;
    }
    // A default taken from a module constant now: a str (or None), as the
    // parameter it serves is.
    py::object default_from(const char *constant) {
        py::object v = lookup(constant);
        if (!v.is_none() && !PyUnicode_CheckExact(v.ptr())) rt::raise_result_type("str", v);
        return v;
    }
    void import_module(const char *name) { bind(name, py::module_::import(name)); }
    void import_name(const char *module, const char *name) {
        bind(name, rt::attr(py::module_::import(module), py::str(name)));
    }
    // `from .<module> import <name>`, relative to the package `tanvex`.
    void import_relative(const char *module, const char *name) { bind(name, rt::import_from(g, module, name)); }

    void function(rt::FunctionDef def) {
        std::string name = def.name;
        bind(name.c_str(), rt::make_function(std::move(def), g));
    }
    // `name = mcp.tool()(function)`: the decorator is obtained before the
    // function object is created.
    void tool(rt::FunctionDef def) {
        py::object decorator = rt::attr(lookup("mcp"), RT_STR("tool"))();
        std::string name = def.name;
        def.body = musebridge::tool(std::move(def.body));
        bind(name.c_str(), decorator(rt::make_function(std::move(def), g)));
    }
};

rt::FunctionDef checked_in_body(rt::FunctionDef def) {
    def.body_checks_arguments = true;
    return def;
}

void set_up(py::module_ &m) {
    SetUp s{m, m.attr("__dict__")};
    m.doc() = py::str(kModuleDoc);
    init_coroutine_type();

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
    py::object str_type = borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    s.bind("PathLike", rt::steal(PyObject_GetItem(s.lookup("Union").ptr(), py::make_tuple(str_type, s.lookup("Path")).ptr())));
    s.bind("T", s.lookup("TypeVar")(py::str("T")));
    s.bind("DEFAULT_SOLVER", py::str("highs"));
    s.bind("DEFAULT_PROVIDER", py::str("openai"));
    s.bind("DEFAULT_MODEL", py::str("gpt-5"));
    py::list methods;
    for (auto [display, id] : std::initializer_list<std::pair<const char *, const char *>>{
             {"Korvel", "tanvex_generative"},
             {"Standard", "tanvex_standard"},
             {"Chain of Thought", "tanvex_chain_of_thought"},
             {"Tree of Thoughts", "tanvex_tree_of_thoughts"},
             {"ZOLT", "tanvex_zolt"},
             {"Chain of Experts", "tanvex_chain_of_experts"},
             {"Reflexion", "tanvex_reflexion"}})
        methods.append(py::make_tuple(py::str(display), py::str(id)));
    s.bind("METHODS", methods);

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

    // 11. Serve when run as the main program.
    if (rt::eq(s.lookup("__name__"), RT_STR("__main__"))) rt::attr(s.lookup("mcp"), RT_STR("run"))();
}

}  // namespace

}  // namespace musebridge

PYBIND11_MODULE(musebridge, m, pybind11::multiple_interpreters::not_supported()) { musebridge::set_up(m); }
