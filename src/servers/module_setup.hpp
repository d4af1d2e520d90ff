// Building a tool-server module at import: names bound into the module
// namespace in a fixed order, functions made for that namespace, tools
// registered with the FastMCP server object by its `tool()` decorator.
#pragma once

#include "pyrt.hpp"

namespace servers {

namespace py = pybind11;

class ModuleSetUp {
  public:
    explicit ModuleSetUp(py::module_ &m) : m_(m), g(m.attr("__dict__")) {}

    void bind(const char *name, py::handle value);
    // The namespace's entry, NameError when missing.
    py::object lookup(const char *name);
    // A default taken from a module constant now: a str (or None), as the
    // parameter it serves is.
    py::object default_from(const char *constant);

    void import_module(const char *name);                    // import <name>
    void import_name(const char *module, const char *name);  // from <module> import <name>
    // `from .<module> import <name>`, relative to the package `tanvex`.
    void import_relative(const char *module, const char *name);

    // The aliases, constants and method list both servers define, in their
    // order: PathLike, T, DEFAULT_SOLVER, DEFAULT_PROVIDER, DEFAULT_MODEL,
    // METHODS.  Needs Union, Path and TypeVar bound already.
    void bind_shared_constants();

    // Make the function for this namespace and bind it under its name.
    void function(rt::FunctionDef def);
    // `name = mcp.tool()(function)`: the decorator is obtained before the
    // function object is created.
    void tool(rt::FunctionDef def);

    // Serve over stdio when the module runs as the main program.
    void run_if_main();

  private:
    py::module_ &m_;

  public:
    py::dict g;  // the module namespace
};

}  // namespace servers
