// Columns of variables indexed by tuples, found from a name whose tuple is
// written in another form (spacing, quotes).
#include "../column_names.hpp"
#include "common.hpp"

namespace sparseforge {

using namespace resolution;

// Rebuilds the column name from its parsed tuple, so spacing and quote style stop mattering, then
// looks it up in var_indices. Gives the index found, None for tuple text that does not parse, and
// an error for other misses.
py::object gen_resolve_tuple_index_varname(Args &a) {
    auto [self, vname] = a.take<2>();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(vname.ptr());
    // PyUnicode_FindChar gives -1 for no bracket and -2 for a failure; an empty name counts as
    // having no bracket.
    const Py_ssize_t open = n ? PyUnicode_FindChar(vname.ptr(), '[', 0, n, 1) : -1;
    if (open == -2) throw py::error_already_set();
    const bool quoted = n > 0 && PyUnicode_READ_CHAR(vname.ptr(), 0) == '\'';
    if (open >= 0 && !quoted) {
        try {
            py::object base = steal(PyUnicode_Substring(vname.ptr(), 0, open));
            py::object key = steal(PyUnicode_Substring(vname.ptr(), open + 1, n));
            // For "x[(1, 2)]" the base is "x" and the key becomes "(1, 2)".
            key = steal(PyObject_CallMethod(key.ptr(), "rstrip", "s", "]"));
            const Py_ssize_t klen = PyUnicode_GET_LENGTH(key.ptr());
            if (klen > 0 && PyUnicode_READ_CHAR(key.ptr(), 0) == '(' &&
                PyUnicode_READ_CHAR(key.ptr(), klen - 1) == ')') {
                py::object parsed;
                try {
                    parsed = py::module_::import("ast").attr("literal_eval")(key);
                } catch (py::error_already_set &e) {
                    if (!ordinary(e)) throw;
                    // "(a, b)" is no literal, so it ends here with None instead of reaching the
                    // error below.
                    return py::none();
                }
                py::str canonical = column_names::bracket(base, parsed);
                py::object index = get(rt::attr(self, RT_STR("var_indices")), canonical);
                if (!index.is_none()) return index;
            }
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
        }
    }
    raise_semantic_imported(a, cat({RT_STR("Variable '"), vname, RT_STR("' not found in environment.")}));
}

}  // namespace sparseforge
