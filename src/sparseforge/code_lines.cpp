// The indented code-line buffer.
#include "code_lines.hpp"
#include "methods.hpp"

#include <initializer_list>

namespace sparseforge {

using namespace pyops;

namespace {

// "    " * self.indent_level.
py::object indent_text(py::handle self) {
    py::object level = rt::attr(self, RT_STR("indent_level"));
    return steal(PyNumber_Multiply(RT_STR("    ").ptr(), level.ptr()));
}

}  // namespace

py::object gen_indent(Args &a) {
    auto [self] = a.take<1>();
    return indent_text(self);
}

py::object gen_add_code_line(Args &a) {
    auto [self, line] = a.take<2>();
    // A replacement of `_indent` on the instance or its class is called.
    py::object indent = method(self, RT_STR("_indent"))();
    py::object text = add(indent, line);
    py::object lines = rt::attr(self, RT_STR("scipy_code_lines"));
    // An exact list is appended to directly; any other buffer object is called through its own
    // `append`, so an overriding one takes effect.
    if (PyList_CheckExact(lines.ptr())) {
        list_append(lines, text);
    } else {
        method(lines, RT_STR("append"))(text);
    }
    return py::none();
}

namespace {

// The generator whose run leaves the variable lines out on this thread, for
// identity only (the run holds it alive); null for none.
thread_local PyObject *lines_at_end_for = nullptr;

}  // namespace

VariableLinesAtEnd::VariableLinesAtEnd(py::handle self) : previous_(lines_at_end_for) {
    bool own = true;
    for (py::handle name : {RT_STR("_build_variables"), RT_STR("_build_objective"), RT_STR("_build_constraints"),
                            RT_STR("_handle_scalar_variable_declaration"),
                            RT_STR("_handle_indexed_variable_declaration"),
                            RT_STR("_tighten_bounds_from_constraints"), RT_STR("_add_code_line"), RT_STR("_indent")})
        own = own && unreplaced(self, name);
    // With any of these methods replaced the slot becomes null instead of keeping the outer value,
    // so a nested run does not inherit the omission of the run around it.
    lines_at_end_for = own ? self.ptr() : nullptr;
}

// Runs on one thread nest, so putting back the saved pointer gives the enclosing run its own state
// again, also when an exception ends the inner one.
VariableLinesAtEnd::~VariableLinesAtEnd() { lines_at_end_for = previous_; }

bool VariableLinesAtEnd::active(py::handle self) { return lines_at_end_for && lines_at_end_for == self.ptr(); }

LineRun::LineRun(const CodeLineWriter &add, py::handle self) : add_(add) {
    py::handle fn = add.method();
    // The function held by the writer must be bound to this very `self` and be the one its type
    // has now; on a mismatch `buffer_` stays null and each line goes through `add_`.
    const bool own = PyMethod_Check(fn.ptr()) && PyMethod_GET_SELF(fn.ptr()) == self.ptr() &&
                     PyMethod_GET_FUNCTION(fn.ptr()) == _PyType_Lookup(Py_TYPE(self.ptr()), RT_STR("_add_code_line").ptr()) &&
                     unreplaced(self, RT_STR("_add_code_line")) && unreplaced(self, RT_STR("_indent"));
    if (!own) return;
    py::object buffer = rt::attr(self, RT_STR("scipy_code_lines"));
    if (!PyList_CheckExact(buffer.ptr()) || !PyLong_CheckExact(rt::attr(self, RT_STR("indent_level")).ptr())) return;
    // Taken once for the whole run: an `indent_level` of 2 puts eight spaces before each line, so
    // the level must not change while the run lasts.
    indent_ = indent_text(self);
    buffer_ = std::move(buffer);
}

void LineRun::operator()(py::handle line) const {
    if (buffer_)
        list_append(buffer_, add(indent_, line));
    else
        add_(line);
}

}  // namespace sparseforge
