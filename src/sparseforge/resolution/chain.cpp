// The resolution chain every name reference goes through: loop variables,
// decision variables, the data, then the values written inline in the model.
#include "common.hpp"
#include "../logging.hpp"

namespace sparseforge {

using namespace resolution;

namespace {

// The declaration of `name` in the model (a dict), or None.  Anything
// unexpected while looking means none.
py::object declaration_of(py::handle self, py::handle name) {
    try {
        py::object decl = method(self, RT_STR("_find_decl"))(name);
        if (PyDict_Check(decl.ptr())) return decl;
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    return py::none();
}

bool declared_as(py::handle decl, std::initializer_list<const char *> types) {
    return !decl.is_none() && is_one_of(get(decl, RT_STR("type")), types);
}

const std::initializer_list<const char *> kSetTypes = {
    "typed_set", "typed_set_external", "set_declaration", "set_of_tuples", "set_of_tuples_external",
    "range_declaration_inline", "range_declaration_external"};

}  // namespace

// What the fault is when a name is neither a variable nor a value of the
// data or the model as written: a name that stands for an array or a set
// used as a number, a set or a decision variable used as an index.  The
// message, or a null object when none of these is it (a text index known
// nowhere keeps the message "Parameter or variable ... not found": a sum
// over sparse data reads it as an entry left out).
py::object resolution::misused_name_message(py::handle self, py::handle name, py::handle indices) {
    py::str shown = concat({RT_STR("'"), text(name), RT_STR("'")});
    if (indices.is_none()) {
        py::object decl = declaration_of(self, name);
        if (declared_as(decl, {"dvar_indexed"}))
            return concat({shown, RT_STR(" is an array of decision variables, used here as one value: write it "
                                         "with its indices ("), text(name), RT_STR("[i]), or sum over them")});
        if (declared_as(decl, {"parameter_external_indexed", "parameter_external_explicit_indexed",
                               "parameter_inline_indexed", "tuple_array", "tuple_array_external"}))
            return concat({shown, RT_STR(" is an array parameter, used here as one value: write it with its "
                                         "indices ("), text(name), RT_STR("[i]), or sum over them")});
        if (declared_as(decl, kSetTypes))
            return concat({shown, RT_STR(" is a set or range, used here as one value: loop over it with a sum or "
                                         "a forall, or use one of its elements")});
        return py::object();
    }
    if (!PyList_Check(indices.ptr()) && !PyTuple_Check(indices.ptr())) return py::object();
    py::list owned = steal(PySequence_List(indices.ptr()));
    // The index sets of the declaration named, by position (none when it
    // has no list of them).
    py::object named = declaration_of(self, name);
    py::object dims = named.is_none() ? py::object(py::list()) : get(named, RT_STR("dimensions"), py::list());
    py::list dim_list = PyList_Check(dims.ptr()) ? py::list(steal(PySequence_List(dims.ptr()))) : py::list();
    py::object data = rt::attr(self, RT_STR("data_dict"));
    Py_ssize_t pos = -1;
    for (py::handle idx : owned) {
        ++pos;
        if (PyList_Check(idx.ptr()))
            return concat({RT_STR("An index of "), shown, RT_STR(" stands for many values ("), repr_of(idx),
                           RT_STR("), the elements of a set, say: an index is one element; loop over the set with "
                                  "a sum or a forall and index with the loop name")});
        if (!PyUnicode_Check(idx.ptr())) continue;
        py::object decl = declaration_of(self, idx);
        py::str index = concat({RT_STR("'"), text(idx), RT_STR("'")});
        if (declared_as(decl, kSetTypes))
            return concat({index, RT_STR(", a set or range, stands as an index of "), shown,
                           RT_STR(": an index is one element; loop over the set with a sum or a forall (i in "),
                           text(idx), RT_STR(") and index with the loop name")});
        if (declared_as(decl, {"dvar", "dvar_indexed"}))
            return concat({index, RT_STR(", a decision variable, stands as an index of "), shown,
                           RT_STR(": an index takes data only (loop names, parameters, numbers, set elements)")});
        // Over a range no text is an element (and no entry a sum over
        // sparse data may leave out): a name known nowhere.
        py::object dim = pos < PyList_GET_SIZE(dim_list.ptr()) ? obj(PyList_GET_ITEM(dim_list.ptr(), pos)) : py::none();
        const bool over_range = PyDict_Check(dim.ptr()) &&
                                is_one_of(get(dim, RT_STR("type")), {"range_index", "named_range_dimension"});
        if (over_range && decl.is_none() && !(PyDict_Check(data.ptr()) && contains(data, idx)))
            return concat({index, RT_STR(" stands as an index of "), shown,
                           RT_STR(" over a range, and is no loop name here nor a name of the model or the data: "
                                  "a loop name used outside its sum or forall, or a set not declared")});
    }
    return py::object();
}

py::object gen_lookup_var_or_param(Args &a) {
    // Found on the object at each call, so a replacement stored on the
    // instance (the per-generator hook) takes the method's place.
    auto [self, name, indices, env, zero_if_missing] = a.take<5>();
    auto hook = method(self, RT_STR("_resolve_param_value"));
    return hook(name, indices, env, py::bool_(truthy(zero_if_missing)));
}

py::object gen_resolve_param_value(Args &a) {
    auto [self, name, indices, env_arg, zero_arg] = a.take<5>();
    const bool zero_if_missing = truthy(zero_arg);
    py::object env = env_arg.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(env_arg);

    if (indices.is_none() && contains(env, name))
        return lookup_result(false, item(env, name), false);

    py::object r = method(self, RT_STR("_resolve_variable"))(name, indices);
    if (!r.is_none()) return r;

    // A SemanticError of the data and inline sources only means "not here".
    try {
        r = method(self, RT_STR("_resolve_parameter"))(name, indices, env, py::bool_(zero_if_missing));
        if (!r.is_none()) return r;
    } catch (py::error_already_set &e) {
        if (!e.matches(semantic_error_imported(a))) throw;
    }
    try {
        r = method(self, RT_STR("_resolve_ast_parameter"))(name, indices);
        if (!r.is_none()) return r;
    } catch (py::error_already_set &e) {
        if (!e.matches(semantic_error_imported(a))) throw;
    }

    if (!zero_if_missing) {
        py::object misused = misused_name_message(self, name, indices);
        if (misused) raise_semantic_imported(a, misused);
        py::str message = cat({RT_STR("Parameter or variable '"), name, RT_STR("' with indices "), indices,
                               RT_STR(" not found in environment.")});
        rt::attr(logs::module_logger(a), RT_STR("error"))(cat({RT_STR("[resolve_param_value] SemanticError: "), message}));
        raise_semantic_imported(a, message);
    }
    if (indices.is_none()) return lookup_result(false, name, true);
    py::str joined = join(RT_STR("]["), str_texts(indices));
    return lookup_result(false, cat({name, RT_STR("["), joined, RT_STR("]")}), true);
}

}  // namespace sparseforge
