// tanvex._probe: internal hooks through which the tests exercise the shared
// runtime directly (number text, recursion guard, argument binding).
#include "pyrt.hpp"

namespace {

namespace py = pybind11;

// Depth of nested dicts/lists, walked recursively like model data is.
long depth_of(py::handle o) {
    // Each nesting level holds its own guard until its children are walked, so a list that
    // contains itself runs into the recursion limit.
    rt::RecursionGuard guard(" while walking nested data");
    long best = 0;
    if (PyDict_Check(o.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(o)) best = std::max(best, depth_of(item.second));
        // An empty container counts 1 and a scalar 0: {"a": [1, []]} gives 1 for the inner list, 2
        // for the outer one and 3 in all. Dict keys are not walked.
        return best + 1;
    }
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
        for (py::handle item : o) best = std::max(best, depth_of(item));
        return best + 1;
    }
    return 0;
}

}  // namespace

PYBIND11_MODULE(_probe, m, py::multiple_interpreters::not_supported()) {
    using namespace rt;
    // The annotation "Optional[dict]" of echo can be evaluated against this module's namespace
    // only if the name is there.
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    // PyFloat_AS_DOUBLE tests nothing; the "float" annotation has already turned an int 3 into
    // 3.0.
    def_function(m, {"float_text", "Python text of a float, computed natively.", {P("x", "float")}, "str",
                     [](Args &a) -> py::object { return py::str(float_text(PyFloat_AS_DOUBLE(a.take<1>()[0].ptr()))); }});
    def_function(m, {"float_code", "Float text as Python source.", {P("x", "float")}, "str",
                     [](Args &a) -> py::object { return py::str(float_code(PyFloat_AS_DOUBLE(a.take<1>()[0].ptr()))); }});
    def_function(m, {"nesting_depth", "Depth of nested containers.", {P("data")}, "int",
                     [](Args &a) -> py::object { return py::int_(depth_of(a.take<1>()[0])); }});
    // A function with every parameter form, for the binding tests.
    def_function(m, {"echo",
                     "Return the bound arguments.",
                     {P("a", "str"), P("b", "Optional[dict]", py::none()), P("c", "float", py::float_(1.5)),
                      P("d", "bool", py::bool_(false)), KwOnly("e", "int", py::int_(5))},
                     "tuple",
                     [](Args &a) -> py::object {
                         // Called as echo("x"), this returns ("x", None, 1.5, False, 5).
                         auto [x0, x1, x2, x3, x4] = a.take<5>();
                         return py::make_tuple(x0, x1, x2, x3, x4);
                     }});
    // The check is on the way out: give({}) and give(None) succeed, give([]) raises TypeError.
    def_function(m, {"give", "Return its argument (result declared dict).", {P("value")}, "dict",
                     [](Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a.take<1>()[0]); }});
    def_function(m, {"noargs", std::nullopt, {}, "str", [](Args &) -> py::object { return py::str("ok"); }});
    def_function(m, {"wait", "An async-looking function.", {P("x", "int")}, "int",
                     [](Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a.take<1>()[0]); }, true});
    // A name missing from the module is sought in builtins, then raises NameError.
    def_function(m, {"lookup", "Look a name up in the module namespace at call time.", {P("name", "str")}, std::nullopt,
                     [](Args &a) -> py::object { return a.global(py::cast<std::string>(a.take<1>()[0]).c_str()); }});
}
