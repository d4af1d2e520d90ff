// Auxiliary binary columns: a new 0/1 integer column under the first free
// name among a base, base_1, base_2, ...
#include "../bodies.hpp"
#include "../pyops.hpp"
#include "../numbering.hpp"

namespace sparseforge {

using namespace pyops;

namespace {

// The generator's list attribute `name`, created empty when missing.
py::object list_attr(py::handle self, py::handle name) {
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), name.ptr(), &raw) < 0) throw py::error_already_set();
    if (raw) return py::reinterpret_steal<py::object>(raw);
    py::list fresh;
    rt::set_attr(self, name, fresh);
    return fresh;
}

void append(py::handle list, py::handle v) {
    if (PyList_CheckExact(list.ptr()))
        list_append(list, v);
    else
        rt::attr(list, RT_STR("append"))(v);
}

}  // namespace

py::object gen_ensure_aux_binary(Args &a) {
    auto [self, base] = a.take<2>();
    py::object indices = rt::attr(self, RT_STR("var_indices"));
    py::object name = numbering::first_free_name(self, indices, base);
    py::object names = rt::attr(self, RT_STR("var_names"));
    py::object column = py::int_(size(names));
    set_item(indices, name, column);
    append(names, name);
    py::list pair(2);
    pair[0] = py::int_(0);
    pair[1] = py::int_(1);
    append(list_attr(self, RT_STR("bounds")), pair);
    append(list_attr(self, RT_STR("integrality")), py::int_(1));
    append(list_attr(self, RT_STR("c")), py::float_(0.0));
    append(list_attr(self, RT_STR("aux_created")), name);
    return name;
}

}  // namespace sparseforge
