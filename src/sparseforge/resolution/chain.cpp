// The resolution chain every name reference goes through: loop variables,
// decision variables, the data, then the values written inline in the model.
#include "common.hpp"
#include "../logging.hpp"

namespace sparseforge {

using namespace resolution;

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
