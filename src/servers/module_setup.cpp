// Building a tool-server module at import.
#include "module_setup.hpp"

#include <initializer_list>
#include <utility>

namespace servers {

// The dict takes its own reference, and an existing entry of that name is replaced.
void ModuleSetUp::bind(const char *name, py::handle value) {
    if (PyDict_SetItemString(g.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object ModuleSetUp::lookup(const char *name) {
    py::object v = rt::dict_find(g, py::str(name));
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return v;
}

// The value is read at the moment of the call, so rebinding the constant later does not change the
// default. Instances of str subclasses are refused.
py::object ModuleSetUp::default_from(const char *constant) {
    py::object v = lookup(constant);
    if (!v.is_none() && !PyUnicode_CheckExact(v.ptr())) rt::raise_result_type("str", v);
    return v;
}

void ModuleSetUp::import_module(const char *name) { bind(name, py::module_::import(name)); }

void ModuleSetUp::import_name(const char *module, const char *name) {
    bind(name, rt::attr(py::module_::import(module), py::str(name)));
}

void ModuleSetUp::import_relative(const char *module, const char *name) {
    bind(name, rt::import_from(g, module, name));
}

// Each lookup reads the module namespace, so a name not yet imported stops the set-up with a
// NameError.
void ModuleSetUp::bind_shared_constants() {
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    // Evaluates Union[str, Path]: the subscript is one two-element tuple.
    bind("PathLike", rt::steal(PyObject_GetItem(lookup("Union").ptr(), py::make_tuple(str_type, lookup("Path")).ptr())));
    bind("T", lookup("TypeVar")(py::str("T")));
    bind("DEFAULT_SOLVER", py::str("highs"));
    bind("DEFAULT_PROVIDER", py::str("openai"));
    bind("DEFAULT_MODEL", py::str("gpt-5"));
    py::list methods;
    // Each entry becomes a (display name, id) tuple, in the order listed.
    for (auto [display, id] : std::initializer_list<std::pair<const char *, const char *>>{
             {"Korvel", "tanvex_generative"},
             {"Standard", "tanvex_standard"},
             {"Chain of Thought", "tanvex_chain_of_thought"},
             {"Tree of Thoughts", "tanvex_tree_of_thoughts"},
             {"ZOLT", "tanvex_zolt"},
             {"Chain of Experts", "tanvex_chain_of_experts"},
             {"Reflexion", "tanvex_reflexion"}})
        methods.append(py::make_tuple(py::str(display), py::str(id)));
    bind("METHODS", methods);
}

void ModuleSetUp::function(rt::FunctionDef def) {
    // Copied first, because `def` is moved into make_function before the name is used for binding.
    std::string name = def.name;
    bind(name.c_str(), rt::make_function(std::move(def), g));
}

void ModuleSetUp::tool(rt::FunctionDef def) {
    py::object decorator = rt::attr(lookup("mcp"), RT_STR("tool"))();
    std::string name = def.name;
    // The name is bound to what the decorator returns, which need not be the function passed in.
    bind(name.c_str(), decorator(rt::make_function(std::move(def), g)));
}

void ModuleSetUp::run_if_main() {
    // On a plain import `__name__` is the module's own name, so nothing is started.
    if (rt::eq(lookup("__name__"), RT_STR("__main__"))) rt::attr(lookup("mcp"), RT_STR("run"))();
}

}  // namespace servers
