// Bodies of the generator's methods, grouped by the folder that owns them.
// Each takes the bound arguments (self first) and returns the result.
#pragma once

#include "pyrt.hpp"

namespace sparseforge {

namespace py = pybind11;
using rt::Args;

// driver/construction.cpp, code_lines.cpp
py::object gen_init(Args &a);
py::object gen_indent(Args &a);
py::object gen_add_code_line(Args &a);

// driver/errors.cpp
py::object gen_not_found_error(Args &a);
py::object gen_unsupported_type_error(Args &a);
py::object gen_unsupported_operator_error(Args &a);

// driver/declarations.cpp
py::object gen_find_decl(Args &a);
py::object gen_find_decls(Args &a);
py::object gen_get_param_decl_map(Args &a);
py::object gen_handle_tuple_type_declaration(Args &a);
py::object gen_handle_set_of_tuples_declaration(Args &a);
py::object gen_resolve_tuple_field(Args &a);

// driver/registry.cpp
py::object gen_add_variable(Args &a);
py::object gen_convert_flat_kv_to_dict(Args &a);

// bigm/
py::object gen_ensure_aux_binary(Args &a);
py::object gen_big_m_for_comparison(Args &a);
py::object gen_var_bounds_safe(Args &a);
py::object gen_linear_bounds_safe(Args &a);
py::object gen_infer_var_bounds(Args &a);
py::object gen_is_linear_comparison(Args &a);
py::object gen_flatten_bool(Args &a);
py::object gen_linearize_or(Args &a);
py::object gen_expand_and(Args &a);

// driver/program.cpp
py::object gen_generate_code(Args &a);

// driver/variables.cpp
py::object gen_build_variables(Args &a);
py::object gen_handle_scalar_variable_declaration(Args &a);
py::object gen_handle_indexed_variable_declaration(Args &a);

// driver/names.cpp
py::object gen_normalize_index(Args &a);
py::object gen_multi_indexed_var_name(Args &a);
py::object gen_is_tuple_indexed(Args &a);
py::object gen_is_number_literal_index(Args &a);
py::object gen_is_field_access_index(Args &a);
py::object gen_extract_field_access_index(Args &a);
py::object gen_extract_tuple_index(Args &a);
py::object gen_extract_normal_index(Args &a);
py::object gen_normalize_index_for_varname(Args &a);
py::object gen_format_varname(Args &a);

// resolution/
py::object gen_eval_bound(Args &a);
py::object gen_eval_bound_dynamic(Args &a);
py::object gen_eval_index(Args &a);
py::object gen_lookup_var_or_param(Args &a);
py::object gen_resolve_param_value(Args &a);
py::object gen_resolve_variable(Args &a);
py::object gen_resolve_parameter(Args &a);
py::object gen_resolve_ast_parameter(Args &a);
py::object gen_get_tuple_set_names(Args &a);
py::object gen_should_include_sum_term(Args &a);
py::object gen_unroll_iterators(Args &a);
py::object gen_iterate_iterators_dynamic(Args &a);
py::object gen_resolve_tuple_index_varname(Args &a);

// datasection/
py::object gen_generate_data_declarations(Args &a);

// constraintbuild/
py::object gen_build_constraints(Args &a);

// handler/
py::object gen_tighten_bounds_from_constraints(Args &a);
namespace handler {
// Works out the generator's `_derived_bounds` once (derived_bounds.cpp);
// the big-M code asks for it through bigm::set_bound_deriver.
void derive_bounds(const rt::Args &a, py::handle self);
}  // namespace handler

// Module-level functions: `_handle_constraint(scope, constr, env,
// constr_name_prefix=None)`, the seam through which the constraint build
// hands each constraint to the handler (constraintbuild/scope.cpp), and
// `_long_list_threshold(n=None)`, which reads or (tests only) sets the
// length above which the program writes a list in its compact form
// (pytext.cpp).
py::object mod_handle_constraint(Args &a);
py::object mod_long_list_threshold(Args &a);
// `_plan_counts()`: rows and objective terms written from plans, and bounds
// the bound tightening read from plans, since the last call
// (bulk/linear_plan.cpp; for the tests).
py::object mod_plan_counts(Args &a);
// `_check_nodes(roots, plan, var_types)`: the walk of a model document's
// nodes for the check of its shape (driver/document_check.cpp).
py::object mod_check_nodes(Args &a);
// `_first_misfit(values, texts, width=None)`: the first item of a list of
// single values that is not a finite number (nor a text, when texts are
// allowed), or of a list of tuples that is not a tuple of such values, for
// the data check (driver/missing_data.cpp).
py::object mod_first_misfit(Args &a);
// `_nodes_of_types(roots, types)`: the dicts under `roots` whose "type" is
// one of `types`, each once, for the data check (driver/missing_data.cpp).
py::object mod_nodes_of_types(Args &a);

}  // namespace sparseforge
