// Generator construction and the code-line buffer.
#include "../pyops.hpp"

namespace sparseforge {

using namespace pyops;

namespace {

py::object default_logger(const Args &a) {
    py::object logging = a.global("logging");
    py::object logger = logging.attr("getLogger")("SciPyCSCCodeGenerator");
    if (!py::cast<bool>(logger.attr("hasHandlers")())) {
        py::object handler = logging.attr("StreamHandler")();
        handler.attr("setFormatter")(logging.attr("Formatter")("[%(levelname)s] %(name)s: %(message)s"));
        logger.attr("addHandler")(handler);
    }
    logger.attr("setLevel")(logging.attr("INFO"));
    return logger;
}

}  // namespace

py::object gen_init(Args &a) {
    auto [self, ast, data_arg, logger_arg] = a.take<4>();

    py::object logger = logger_arg.is_none() ? default_logger(a) : py::reinterpret_borrow<py::object>(logger_arg);
    rt::set_attr(self, RT_STR("logger"), logger);
    rt::set_attr(self, RT_STR("ast"), ast);

    py::dict data = data_arg.is_none() ? py::dict() : py::reinterpret_steal<py::dict>(PyDict_Copy(data_arg.ptr()));
    if (!data) throw py::error_already_set();
    rt::set_attr(self, RT_STR("data_dict"), data);
    rt::set_attr(self, RT_STR("data"), data);

    // Values of inline scalar parameters join the data; the caller's data wins,
    // and of two inline declarations of one name the first wins.
    int has_decls = PyDict_Contains(ast.ptr(), RT_STR("declarations").ptr());
    if (has_decls < 0) throw py::error_already_set();
    if (has_decls) {
        py::object decls = py::reinterpret_borrow<py::dict>(ast)[RT_STR("declarations")];
        for (py::handle d : decls) {
            if (!is(get(d, RT_STR("type")), RT_STR("parameter_inline"))) continue;
            py::object name = d[RT_STR("name")];
            guard_key(name);
            if (data.contains(name)) continue;
            data[name] = d[RT_STR("value")];
        }
    }

    const auto new_list = [] { return py::list(); };
    rt::set_attr(self, RT_STR("scipy_code_lines"), new_list());
    rt::set_attr(self, RT_STR("indent_level"), py::int_(0));
    rt::set_attr(self, RT_STR("var_names"), new_list());
    rt::set_attr(self, RT_STR("var_indices"), py::dict());
    rt::set_attr(self, RT_STR("bounds"), new_list());
    rt::set_attr(self, RT_STR("c"), new_list());
    rt::set_attr(self, RT_STR("A_eq"), new_list());
    rt::set_attr(self, RT_STR("b_eq"), new_list());
    rt::set_attr(self, RT_STR("A_ub"), new_list());
    rt::set_attr(self, RT_STR("b_ub"), new_list());
    rt::set_attr(self, RT_STR("results_varname"), py::str("results"));
    rt::set_attr(self, RT_STR("_comparison_truth_cache"), py::dict());
    rt::set_attr(self, RT_STR("_bool_subtree_cache"), py::dict());
    rt::set_attr(self, RT_STR("lower_bounds"), new_list());
    rt::set_attr(self, RT_STR("upper_bounds"), new_list());
    rt::set_attr(self, RT_STR("var_index_map"), py::dict());
    rt::set_attr(self, RT_STR("var_index_tuple_map"), py::dict());
    rt::set_attr(self, RT_STR("var_bounds"), new_list());
    rt::set_attr(self, RT_STR("var_integrality"), new_list());
    rt::set_attr(self, RT_STR("obj_const_offset"), py::float_(0.0));
    return py::none();
}

namespace {

// The generator class's own `_indent` and `_add_code_line` functions (set
// when the class is built).
PyObject *original_indent = nullptr;
PyObject *original_add_code_line = nullptr;

// "    " * self.indent_level.  The texts of the usual levels are made once.
py::object indent_text(py::handle self) {
    py::object level = rt::attr(self, RT_STR("indent_level"));
    constexpr long kCached = 32;
    static PyObject *cached[kCached] = {};
    long k = -1;
    if (PyLong_CheckExact(level.ptr())) {
        int overflow = 0;
        k = PyLong_AsLongAndOverflow(level.ptr(), &overflow);
        if (overflow || k < 0 || k >= kCached) k = -1;  // made by the general path
        if (k >= 0 && cached[k]) return py::reinterpret_borrow<py::object>(cached[k]);
    }
    py::object r = steal(PyNumber_Multiply(RT_STR("    ").ptr(), level.ptr()));
    if (k >= 0 && PyUnicode_CheckExact(r.ptr())) cached[k] = Py_NewRef(r.ptr());  // kept for the life of the process
    return r;
}

// Whether `self._indent` would be the class's own `_indent` bound to self:
// plain attribute lookup on the type, the class's function found first along
// the MRO, and no instance attribute of that name (which would come first,
// the function being a non-data descriptor).
bool own_method(py::handle self, PyObject *original, py::handle name) {
    if (!original) return false;
    PyTypeObject *tp = Py_TYPE(self.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
    if (_PyType_Lookup(tp, name.ptr()) != original) return false;
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return true;
    int has = PyDict_Contains(*dict, name.ptr());
    if (has < 0) throw py::error_already_set();
    return has == 0;
}

bool own_indent(py::handle self) { return own_method(self, original_indent, RT_STR("_indent")); }

// The body of `_add_code_line` for a str line.
void append_code_line(py::handle self, py::handle line) {
    // A replacement of `_indent` on the instance or its class is called; the
    // class's own method is computed here without the call.
    py::object indent;
    if (own_indent(self)) {
        indent = indent_text(self);
        // The result check the call of `_indent` applies (None passes it).
        if (!indent.is_none() && !PyUnicode_CheckExact(indent.ptr())) rt::raise_result_type("str", indent);
    } else {
        indent = method(self, RT_STR("_indent"))();
    }
    py::object text = add(indent, line);
    py::object lines = rt::attr(self, RT_STR("scipy_code_lines"));
    if (PyList_CheckExact(lines.ptr())) {
        list_append(lines, text);
    } else {
        method(lines, RT_STR("append"))(text);
    }
}

}  // namespace

void remember_generator_class(py::handle cls) {
    // Read from the class, the function object itself comes back; both are
    // kept for the life of the process.
    original_indent = rt::attr(cls, RT_STR("_indent")).release().ptr();
    original_add_code_line = rt::attr(cls, RT_STR("_add_code_line")).release().ptr();
}

py::object gen_indent(Args &a) { return indent_text(a.take<1>()[0]); }

py::object gen_add_code_line(Args &a) {
    auto [self, line] = a.take<2>();
    append_code_line(self, line);
    return py::none();
}

pyops::CodeLineWriter::CodeLineWriter(py::handle self)
    : self_(self), method_(pyops::method(self, RT_STR("_add_code_line"))),
      own_(method_.is_unbound(original_add_code_line)) {}

void pyops::CodeLineWriter::operator()(py::handle line) const {
    // The class's own method takes exactly a str; anything else goes through
    // the call (and its argument check).
    if (own_ && PyUnicode_CheckExact(line.ptr())) {
        append_code_line(self_, line);
        return;
    }
    method_(line);
}

}  // namespace sparseforge
