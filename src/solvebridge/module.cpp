// tanvex.solvebridge: the "Tanvex MCP" tool server.
//
// Importing the module builds the whole server: the outside names its
// functions call, the constants, the FastMCP server object and fourteen
// functions, five of which are registered as tools.  Every function looks the
// module-level names it uses up in the module namespace at each call, so a
// name rebound after import takes effect for later calls; only the `solver`
// defaults are taken once, from DEFAULT_SOLVER, when a function is created.
#include "pyrt.hpp"
#include "coroutine.hpp"
#include "module_setup.hpp"
#include "responder.hpp"
#include "solver_names.hpp"
#include "tool_calls.hpp"
#include "tool_output.hpp"

namespace py = pybind11;

namespace {

using rt::Args;
using rt::P;
using Params = std::vector<rt::Param>;

const char *const kModuleDoc =
    "FastMCP server exposing Tanvex solver functionality as MCP tools.\n"
    "\n"
    "This module can be run as a standalone MCP server or integrated into an\n"
    "existing MCP setup. It exposes tools for:\n"
    "- solving OPL models from files or strings\n"
    "- exporting compiled Python code from OPL inputs\n"
    "\n"
    "Example VS Code MCP config (.vscode/mcp.json):\n"
    "{\n"
    "  \"servers\": {\n"
    "    \"Tanvex MCP\": {\n"
    "      \"type\": \"stdio\",\n"
    "      \"command\": \"${workspaceFolder}/venv/bin/python\",\n"
    "      \"args\": [\"-m\", \"tanvex.tanvex_mcp\"]\n"
    "    }\n"
    "  },\n"
    "  \"inputs\": []\n"
    "}\n";

const char *const kReadGrammarToolDoc = "MCP tool returning the Tanvex grammar as a string.";

const char *const kSolveFilesToolDoc =
    "Solve an optimization model from `.mod` and optional `.dat` files.\n"
    "\n"
    "    Args:\n"
    "        model_path: Path to the OPL model file.\n"
    "        data_path: Optional path to the OPL data file.\n"
    "        solver: Solver name or alias. Supported values currently map to SciPy/HiGHS\n"
    "            or Gurobi depending on configuration.\n"
    "\n"
    "    Returns:\n"
    "        A dictionary containing solver outputs (status, objective value, variable\n"
    "        assignments, and any solver metadata) as produced by :func:`solve`.\n"
    "    ";

const char *const kExportFilesToolDoc =
    "Compile an OPL model (and optional data) to Python source.\n"
    "\n"
    "    This tool reads the given `.mod` and optional `.dat` file paths,\n"
    "    compiles them to Python using the internal compiler, and returns the\n"
    "    generated Python code as a string. It does not write the generated\n"
    "    code to disk (the caller may do so).\n"
    "\n"
    "    Args:\n"
    "        model_path: Filesystem path to an OPL model file (.mod).\n"
    "        data_path: Optional path to an OPL data file (.dat).\n"
    "        solver: Solver name or alias influencing backend codegen.\n"
    "\n"
    "    Returns:\n"
    "        A string containing the compiled Python source.\n"
    "\n"
    "    Raises:\n"
    "        Exceptions from the compiler (syntax/semantic errors) or I/O\n"
    "        errors reading the input files are propagated.\n"
    "    ";

const char *const kSolveStringsToolDoc =
    "Solve an OPL model and optional data provided as strings.\n"
    "\n"
    "    Args:\n"
    "        model_text: OPL model source code as a string.\n"
    "        data_text: Optional OPL data file contents as a string.\n"
    "        solver: Solver name or alias. This maps to the internal solver\n"
    "            backends (for example, ``highs`` -> SciPy/HiGHS or ``gurobi``).\n"
    "\n"
    "    Returns:\n"
    "        A dictionary containing solver outputs (status, objective value,\n"
    "        variable assignments, and any solver metadata) as produced by\n"
    "        :func:`solve`.\n"
    "    ";

const char *const kExportStringsToolDoc =
    "Compile OPL model and optional data provided as strings to Python.\n"
    "\n"
    "    Useful for programmatic use where model/data are held in memory. The\n"
    "    function returns the compiled Python source as a string.\n"
    "\n"
    "    Args:\n"
    "        model_text: OPL model source as a string.\n"
    "        data_text: Optional OPL data contents as a string.\n"
    "        solver: Solver name or alias affecting code generation.\n"
    "\n"
    "    Returns:\n"
    "        A string with the compiled Python source.\n"
    "\n"
    "    Raises:\n"
    "        Compilation errors or other exceptions raised by the internal\n"
    "        compiler are propagated to the caller.\n"
    "    ";

py::object none() { return py::none(); }

// `a / b` for path objects.
py::object joined(py::handle base, py::handle part) {
    return rt::steal(PyNumber_TrueDivide(base.ptr(), part.ptr()));
}

// `obj.read_text(encoding="utf-8")` and `obj.write_text(text, encoding="utf-8")`.
py::object read_utf8(py::handle obj) {
    return rt::attr(obj, RT_STR("read_text"))(py::arg("encoding") = RT_STR("utf-8"));
}
void write_utf8(py::handle path, py::handle text) {
    rt::attr(path, RT_STR("write_text"))(text, py::arg("encoding") = RT_STR("utf-8"));
}

// The result check of the solve functions: exactly a dict, or None.
void check_dict_result(py::handle r) {
    if (!r.is_none() && !PyDict_CheckExact(r.ptr())) rt::raise_result_type("dict", r);
}

// ---------------------------------------------------------------------------
// Solving

py::object solve_from_files_body(Args &a) {
    auto [model_path, data_path, solver] = a.take<3>();
    py::object model_p = a.global("Path")(model_path);
    int has_data = PyObject_IsTrue(data_path.ptr());
    if (has_data < 0) throw py::error_already_set();
    py::object data_p = has_data ? a.global("Path")(data_path) : none();
    py::object model_s = py::str(model_p);
    py::object data_s = data_p.is_none() ? none() : py::object(py::str(data_p));
    py::object backend = a.global("_solve_backend")(solver);
    // `solve` is looked up only now, when the call reaches it.
    py::object result = a.global("solve")(model_s, data_s, py::arg("solver") = backend);
    check_dict_result(result);
    return result;
}

// A `with tempfile.TemporaryDirectory() as tmp_dir:` block, spelled out so
// that the error raised inside the block is the one the caller sees even when
// removing the directory fails as well.
class InputDirectory {
  public:
    // The folder is made, and its removal arranged, in one uninterrupted
    // step: a cancellation raised between the two (by a function of ours that
    // the factory calls) would leave the folder behind.  The caller checks
    // for one right after (raise_if_cancelled).
    explicit InputDirectory(py::object factory) {
        rt::Uninterrupted whole;
        manager_ = factory();
        py::object type = py::type::of(manager_);
        py::object enter = rt::attr(type, RT_STR("__enter__"));
        exit_ = rt::attr(type, RT_STR("__exit__"));
        path_ = enter(manager_);
    }
    py::handle path() const { return path_; }

    // Leave the block normally; a failure to remove the directory is the
    // call's error.
    void close() {
        rt::Uninterrupted whole;  // the removal runs whole
        exit_(manager_, none(), none(), none());
    }

    // Leave the block with `error` raised inside it: remove the directory and
    // keep `error` as the exception to report.  As in a `with` statement, the
    // exit runs while `error` is the exception being handled, so whatever it
    // raises gets `error` as its context by the interpreter's own rules, and
    // an exit that re-raises `error` itself just lets it through (it is never
    // made its own context, nor noted as a failed removal).  An ordinary
    // failure of the removal is recorded as a note on `error`; an
    // interruption (a BaseException outside Exception) during the removal
    // wins, as it would in Python.
    void close_after(py::error_already_set &error) noexcept {
        rt::Uninterrupted whole;  // the removal runs whole
        try {
            rt::HandlingException handling(error.value());
            py::object tb = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : none();
            exit_(manager_, error.type(), error.value(), tb);
        } catch (py::error_already_set &cleanup) {
            if (cleanup.value().is(error.value())) return;
            if (!cleanup.matches(PyExc_Exception)) {
                cleanup.restore();
                interrupted_ = true;
                return;
            }
            note_on(error, cleanup);
        } catch (...) {
            // A native failure of the removal: `error` is still reported.
        }
    }
    // Set by close_after when an interruption during the removal is now the
    // pending Python error.
    bool interrupted() const { return interrupted_; }

  private:
    static void note_on(py::error_already_set &error, py::error_already_set &cleanup) noexcept {
        try {
            py::str note = py::str("The temporary input directory could not be removed: {!r}")
                               .attr("format")(cleanup.value());
            rt::attr(error.value(), RT_STR("add_note"))(note);
        } catch (...) {
        }
    }

    py::object manager_, exit_, path_;
    bool interrupted_ = false;
};

py::object solve_from_strings_body(Args &a) {
    auto [model_text, data_text, solver] = a.take<3>();
    InputDirectory dir(rt::attr(a.global("tempfile"), RT_STR("TemporaryDirectory")));
    py::object result;
    try {
        rt::raise_if_cancelled();
        py::object model_file = joined(a.global("Path")(dir.path()), RT_STR("model.mod"));
        write_utf8(model_file, model_text);
        py::object data_file = none();
        if (!data_text.is_none()) {
            data_file = joined(a.global("Path")(dir.path()), RT_STR("data.dat"));
            write_utf8(data_file, data_text);
        }
        result = a.global("solve_from_files")(model_file, data_file, py::arg("solver") = solver);
        check_dict_result(result);
    } catch (py::error_already_set &e) {
        dir.close_after(e);
        if (dir.interrupted()) throw py::error_already_set();
        throw;
    } catch (...) {
        // A native failure: still remove the directory, then report it.
        try {
            dir.close();
        } catch (...) {
        }
        throw;
    }
    dir.close();
    return result;
}

// ---------------------------------------------------------------------------
// Compiling and the grammar

// A path (a str or a path object) is read by the package's reader of model
// and data files: a regular file within its size limit, else an OSError
// naming the path before anything is read.  Any other object is read
// through its own `read_text`.
py::object read_text_body(Args &a) {
    auto [path] = a.take<1>();
    if (PyUnicode_Check(path.ptr()) || PyObject_HasAttrWithError(reinterpret_cast<PyObject *>(Py_TYPE(path.ptr())),
                                                                 RT_STR("__fspath__").ptr()) == 1)
        return rt::import_from(a.globals(), "_input_files", "read_input_file")(path);
    if (PyErr_Occurred()) throw py::error_already_set();
    return read_utf8(path);
}

// Take a compile result apart into exactly three items; returns the second.
py::object second_of_three(py::handle result) {
    py::object items[3];
    rt::unpack(result, items, 3, rt::UnpackShortText::NeedMoreThan);
    return items[1];
}

py::object compile_to_python_body(Args &a) {
    py::object compiler = a.global("OPLCompiler")();
    auto [model_text, data_text, solver] = a.take<3>();
    py::object solver_name = a.global("_normalize_solver")(solver);
    py::object result = rt::attr(compiler, RT_STR("compile_model"))(model_text, data_text, py::arg("solver") = solver_name);
    return second_of_three(result);
}

py::object export_py_from_files_body(Args &a) {
    auto [model_path, data_path, solver] = a.take<3>();
    py::object model_code = a.global("_read_text")(a.global("Path")(model_path));
    int has_data = PyObject_IsTrue(data_path.ptr());
    if (has_data < 0) throw py::error_already_set();
    py::object data_code = has_data ? a.global("_read_text")(a.global("Path")(data_path)) : none();
    return a.global("_compile_to_python")(model_code, data_code, py::arg("solver") = solver);
}

py::object export_py_from_strings_body(Args &a) {
    auto [model_text, data_text, solver] = a.take<3>();
    return a.global("_compile_to_python")(model_text, data_text, py::arg("solver") = solver);
}

py::object read_tanvex_grammar_body(Args &a) {
    py::object files = a.global("files");
    py::object root = files(a.global("__package__"));
    py::object resource = joined(joined(root, RT_STR("grammars")), RT_STR("Tanvex grammar.md"));
    return read_utf8(resource);
}

// ---------------------------------------------------------------------------
// Tools

// A tool body: look the operation up by name now, call it with the bound
// arguments by position, return its result (as the protocol can carry it,
// see wire_safe; its error likewise, wire_safe_error).  While the operation runs, what
// it prints goes to standard error (see tool_output.hpp): on a stdio server,
// stdout carries the protocol stream.
rt::Body forward_to(const char *operation) {
    return [operation](Args &a) -> py::object {
        py::object op = a.global(operation);
        py::tuple args = a.all();
        servers::ToolScope tool_output;
        try {
            return servers::wire_safe(rt::steal(PyObject_Call(op.ptr(), args.ptr(), nullptr)));
        } catch (py::error_already_set &e) {
            servers::wire_safe_error(e);
            throw;
        }
    };
}

// ---------------------------------------------------------------------------
// Set-up

// The set-up of this module: the shared one, with the parameter list most
// of its functions share.
struct SetUp : servers::ModuleSetUp {
    using servers::ModuleSetUp::ModuleSetUp;
    // (model, data = None, solver = DEFAULT_SOLVER)
    Params three(const char *first, const char *first_ann, const char *second, const char *second_ann) {
        return {P(first, first_ann), P(second, second_ann, none()), P("solver", "str", default_from("DEFAULT_SOLVER"))};
    }
    // A tool forwarding to `operation` (looked up at each call).
    void tool(const char *name, const char *doc, const char *operation, bool three_params, const char *first,
              const char *second, const char *returns) {
        Params params;
        if (three_params) params = three(first, "str", second, "Optional[str]");
        servers::ModuleSetUp::tool({name, doc, std::move(params), returns, forward_to(operation)});
    }
};

void set_up(py::module_ &m) {
    SetUp s(m);
    m.doc() = py::str(kModuleDoc);

    s.import_module("tempfile");
    s.import_name("importlib.resources", "files");
    s.import_name("pathlib", "Path");
    for (const char *name : {"Optional", "TypeVar", "Union"}) s.import_name("typing", name);
    s.import_name("mcp.server.fastmcp", "FastMCP");
    s.import_relative("", "solve");
    s.import_relative("tanvex_core", "OPLCompiler");
    s.bind_shared_constants();
    s.bind("mcp", s.lookup("FastMCP")(py::str("Tanvex MCP")));

    // The functions, in order.
    s.function({"_read_text", std::nullopt, {P("path", "Path")}, "str", read_text_body});
    rt::SolverNameFunctions names = rt::make_solver_name_functions(s.g);
    s.bind("_normalize_solver", names.normalize_solver);
    s.bind("_solve_backend", names.solve_backend);
    s.function({"_compile_to_python", "Compile OPL model/data text to Python code.",
                s.three("model_text", "str", "data_text", "Optional[str]"), "str", compile_to_python_body});
    s.function({"solve_from_files", "Solve a model from filesystem paths.",
                s.three("model_path", "PathLike", "data_path", "Optional[PathLike]"), "dict",
                solve_from_files_body});
    s.function({"solve_from_strings", "Solve a model provided as strings.",
                s.three("model_text", "str", "data_text", "Optional[str]"), "dict", solve_from_strings_body});
    s.function({"export_py_from_files", "Compile a model from files into Python code.",
                s.three("model_path", "PathLike", "data_path", "Optional[PathLike]"), "str",
                export_py_from_files_body});
    s.function({"export_py_from_strings", "Compile model/data text into Python code.",
                s.three("model_text", "str", "data_text", "Optional[str]"), "str", export_py_from_strings_body});
    s.function({"read_tanvex_grammar", "Return the Tanvex grammar file contents as a UTF-8 string.", {}, "str",
                read_tanvex_grammar_body});

    // The tools, registered in order.
    s.tool("read_tanvex_grammar_tool", kReadGrammarToolDoc, "read_tanvex_grammar", false, nullptr, nullptr, "str");
    s.tool("solve_files_tool", kSolveFilesToolDoc, "solve_from_files", true, "model_path", "data_path", "dict");
    s.tool("export_py_files_tool", kExportFilesToolDoc, "export_py_from_files", true, "model_path", "data_path",
           "str");
    s.tool("solve_strings_tool", kSolveStringsToolDoc, "solve_from_strings", true, "model_text", "data_text",
           "dict");
    s.tool("export_py_strings_tool", kExportStringsToolDoc, "export_py_from_strings", true, "model_text",
           "data_text", "str");
    // FastMCP calls them off its event loop, with data texts as sent.
    servers::init_coroutine_type("tanvex.solvebridge.coroutine");
    // A client's cancellation racing a call that has just completed leaves the
    // session standing.
    servers::contain_cancellation_races(s.g);
    servers::call_tools_off_the_loop(s.lookup("mcp"), s.g,
                                     {"read_tanvex_grammar_tool", "solve_files_tool", "export_py_files_tool",
                                      "solve_strings_tool", "export_py_strings_tool"});

    s.run_if_main();
}

}  // namespace

PYBIND11_MODULE(solvebridge, m, py::multiple_interpreters::not_supported()) {
    rt::prime_thread_state();
    set_up(m);
}
