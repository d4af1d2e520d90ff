// Generator construction.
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

// An empty dict for the column registry, made with the interpreter's
// general key layout (a key that is no str put in and taken out again; the
// layout stays through every resize): its entries carry each key's hash,
// so that registering millions of column names compares hashes in the
// table instead of reading the key objects they collide with.  The dict is
// otherwise the same empty dict.
py::object registry_dict() {
    py::dict d;
    py::object probe = py::int_(0);
    if (PyDict_SetItem(d.ptr(), probe.ptr(), Py_None) < 0 || PyDict_DelItem(d.ptr(), probe.ptr()) < 0)
        throw py::error_already_set();
    return std::move(d);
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
    rt::set_attr(self, RT_STR("var_indices"), registry_dict());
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

}  // namespace sparseforge
