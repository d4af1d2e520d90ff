// tanvex.sparseforge: module set-up and the shape of its two classes.
// This file only wires things together; behaviour lives in the concern folders.
#include "bodies.hpp"
#include "bigm/bigm.hpp"
#include "logging.hpp"
#include "watchers.hpp"
#include "resolution/common.hpp"
#include "methods.hpp"
#include "evaluator/bodies.hpp"
#include "linearforms/bodies.hpp"

namespace py = pybind11;
using rt::P;
using rt::Pd;

namespace {

using sparseforge::Args;
using Params = std::vector<rt::Param>;
using Ret = std::optional<std::string>;

// Annotations are handed to the builder as text. Sharing this one keeps the commonest spelling the
// same in the signatures of both classes.
const char *const kDictAny = "Dict[str, Any]";

// A thin front for one class builder: each entry becomes a method descriptor with the same five
// fields, so the tables below give only what differs. It holds the builder by reference and must
// not outlive it. The class name serves only to label entries that come without a body.
struct Methods {
    rt::ClassBuilder &cls;
    std::string class_name;

    // Parameters, return text and body are taken by value and moved into the descriptor, so a
    // caller passes temporaries. A return of std::nullopt leaves the method without a return
    // annotation.
    void add(const char *name, Params params, Ret returns, rt::Body body = nullptr) {
        // An empty body is replaced before the move below, so the builder gets a callable in every
        // case. The label joins class and method, as in "ExpressionEvaluator.eval".
        if (!body) body = rt::not_yet(class_name + "." + name);
        // The second field is the docstring slot, the one `_cancellation_point` fills further
        // down. Methods registered here leave it empty.
        cls.method({name, std::nullopt, std::move(params), std::move(returns), std::move(body)});
    }
    // Differs from `add` only in the builder call. The parameter list must not begin with self,
    // since a static method gets just the caller's arguments.
    void add_static(const char *name, Params params, Ret returns, rt::Body body = nullptr) {
        if (!body) body = rt::not_yet(class_name + "." + name);
        cls.static_method({name, std::nullopt, std::move(params), std::move(returns), std::move(body)});
    }
};

// Fills the builder with the evaluator's method table and only then builds the class. The class
// object is returned so that the module body can have its methods noted for the fast paths.
py::object build_expression_evaluator(py::module_ &m) {
    namespace ev = sparseforge::evaluator;
    rt::ClassBuilder cls(m, "ExpressionEvaluator");
    Methods e{cls, "ExpressionEvaluator"};
    // The evaluator's usual result is a pair of a dict and a second part. The three texts differ
    // in that part: lf_float promises a float, lf_fs a float or a str, and lf_any also allows a
    // tuple.
    const std::string lf_any = "Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]";
    const std::string lf_float = "Tuple[Dict[str, Any], float]";
    const std::string lf_fs = "Tuple[Dict[str, Any], Union[float, str]]";
    // The signature (self, expr, env) is shared by many handlers. It is a lambda and not one
    // shared vector because `add` moves its parameters away, so each entry needs a fresh list.
    auto ee = [] { return Params{P("self"), P("expr", kDictAny), P("env", kDictAny)}; };
    e.add_static("_extract_index_value", {P("idx")}, std::nullopt, ev::ev_extract_index_value);
    e.add("_eval_tuple_literal", ee(), "Tuple[Dict[str, Any], Tuple[Any, ...]]", ev::ev_eval_tuple_literal);
    e.add("__init__", {P("self"), P("parent", "'SciPyCSCCodeGenerator'")}, "None", ev::ev_init);
    e.add("_eval_minl", ee(), lf_float, ev::ev_eval_minl);
    e.add("_eval_maxl", ee(), lf_float, ev::ev_eval_maxl);
    // The third argument of P is the default, so `env` may be left out here and arrives as None.
    // The handlers registered through ee() give it no default and must be passed an env.
    e.add("eval", {P("self"), P("expr", kDictAny), P("env", "Optional[Dict[str, Any]]", py::none())}, lf_any,
          ev::ev_eval);
    e.add("_handle_literal_fallback", {P("self"), P("t", "str"), P("expr", kDictAny), P("env", kDictAny)}, lf_any,
          ev::ev_handle_literal_fallback);
    e.add("_rewrite_implies", {P("self"), P("expr", kDictAny)}, kDictAny, ev::ev_rewrite_implies);
    e.add("_get_handler", {P("self"), P("t", "str")}, "Any", ev::ev_get_handler);
    e.add("_eval_boolean_literal", ee(), lf_float, ev::ev_eval_boolean_literal);
    e.add("_eval_conditional", ee(), lf_any, ev::ev_eval_conditional);
    e.add("_eval_field_access", ee(), lf_fs, ev::ev_eval_field_access);
    e.add("_resolve_tuple_field_access_by_index",
          {P("self"), P("base", kDictAny), P("field", "str"), P("tuple_val", "Tuple[Any, ...]")}, lf_fs,
          ev::ev_resolve_tuple_field_access_by_index);
    e.add("_find_tuple_type_for_iterator", {P("self"), P("iterator_name", "str")}, "Optional[str]",
          ev::ev_find_tuple_type_for_iterator);
    e.add("_eval_number", ee(), lf_float, ev::ev_eval_number);
    e.add("_eval_name", ee(), lf_fs, ev::ev_eval_name);
    e.add("_eval_indexed_name", ee(), "Tuple[Dict[str, Any], Union[float, str, dict[Any, Any]]]",
          ev::ev_eval_indexed_name);
    e.add("_eval_index_expr", {P("self"), P("dim_expr", kDictAny), P("env", kDictAny)}, "Tuple[Dict[str, Any], Any]",
          ev::ev_eval_index_expr);
    e.add("_handle_tuple_indexed", {P("self"), P("expr", kDictAny), P("indices", "List[Any]")}, lf_fs,
          ev::ev_handle_tuple_indexed);
    e.add("_eval_name_reference_index", ee(), lf_fs, ev::ev_eval_name_reference_index);
    e.add("_eval_binop", ee(), lf_fs, ev::ev_eval_binop);
    // The four arithmetic handlers have one signature, so only name and body vary in the loop. The
    // comparison handler stays outside it because it takes the operator text as a further
    // argument, between `right` and `env`.
    for (auto [op, body] : std::initializer_list<std::pair<const char *, rt::Body>>{
             {"_handle_binop_add", ev::ev_handle_binop_add},
             {"_handle_binop_sub", ev::ev_handle_binop_sub},
             {"_handle_binop_mul", ev::ev_handle_binop_mul},
             {"_handle_binop_div", ev::ev_handle_binop_div}})
        e.add(op, {P("self"), P("left", kDictAny), P("right", kDictAny), P("env", kDictAny)}, lf_fs, body);
    e.add("_handle_binop_cmp",
          {P("self"), P("left", kDictAny), P("right", kDictAny), P("op", "str"), P("env", kDictAny)}, lf_fs,
          ev::ev_handle_binop_cmp);
    e.add("_eval_uminus", ee(), lf_fs, ev::ev_eval_uminus);
    e.add("_eval_sum", ee(), lf_fs, ev::ev_eval_sum);
    e.add("_sum_index_constraint_satisfied", {P("self"), P("expr", kDictAny), P("env2", kDictAny)}, "bool",
          ev::ev_sum_index_constraint_satisfied);
    e.add("_eval_parenthesized_expression", ee(), lf_any, ev::ev_eval_parenthesized_expression);
    e.add("_eval_not", ee(), lf_fs, ev::ev_eval_not);
    e.add("_eval_and", ee(), lf_fs, ev::ev_eval_and);
    e.add("_eval_or", ee(), lf_fs, ev::ev_eval_or);
    // Building comes last, when the table is complete. No base name is passed, unlike for the
    // generator.
    return cls.build();
}

// Same pattern as the evaluator, with bodies from two places: those prefixed lf:: come from the
// linear forms namespace, the others from sparseforge itself through the using directive. The
// module must already carry `SciPyCodeGeneratorBase` when this runs, because the final build call
// names it as the base.
py::object build_generator(py::module_ &m) {
    using namespace sparseforge;
    namespace lf = sparseforge::linearforms;
    rt::ClassBuilder cls(m, "SciPyCSCCodeGenerator");
    Methods g{cls, "SciPyCSCCodeGenerator"};
    // Each side of the pair may be None by itself, so a caller has to test lower and upper
    // separately.
    const char *const bounds_pair = "Tuple[Optional[float], Optional[float]]";
    const char *const lookup = "tuple[bool, object, bool]";
    // The same triple as `lookup`, but None is possible too. Callers of the methods that use this
    // text must test for None before unpacking, while those annotated with `lookup` promise a
    // triple.
    const char *const lookup_opt = "tuple[bool, object, bool] | None";
    const std::string opt_env = "Optional[Dict[str, Any]]";
    // Gives each default its own owned reference to None, already typed as py::object, the form in
    // which the parameter helpers take defaults here.
    auto none = [] { return py::object(py::none()); };

    // These entries carry a name and a type text but no value. Listing an attribute here therefore
    // does not initialise it, and something else has to assign it before it is read.
    for (auto [attr, text] : std::initializer_list<std::pair<const char *, const char *>>{
             {"_debug_ast", "Dict[str, Any]"},
             {"_comparison_truth_cache", "dict[Any, Any]"},
             {"_bool_subtree_cache", "dict[Any, Any]"},
             {"lower_bounds", "list[Any]"},
             {"upper_bounds", "list[Any]"},
             {"var_index_map", "dict[Any, Any]"},
             {"var_index_tuple_map", "dict[Any, Any]"},
             {"var_bounds", "list[Any]"},
             {"var_integrality", "list[Any]"}})
        cls.annotation(attr, text);

    g.add("_resolve_tuple_field", {P("self"), P("tuple_type"), P("field"), P("tuple_val")}, std::nullopt,
          gen_resolve_tuple_field);
    // Pd takes a name and a default without an annotation, where P takes name, annotation and
    // default. A call with just a base name therefore gets the float bounds 0.0 and 1.0.
    g.add("_add_variable", {P("self"), P("base_name"), Pd("lower", py::float_(0.0)), Pd("upper", py::float_(1.0))},
          std::nullopt, gen_add_variable);
    g.add("_get_param_decl_map", {P("self")}, std::nullopt, gen_get_param_decl_map);
    g.add("_convert_flat_kv_to_dict", {P("self"), P("param_data")}, std::nullopt, gen_convert_flat_kv_to_dict);
    g.add("_make_constraint_row", {P("self"), P("coef_dict")}, std::nullopt, lf::gen_make_constraint_row);
    g.add("_big_m_for_comparison", {P("self"), P("comp", kDictAny), P("env", opt_env, none())}, "float",
          gen_big_m_for_comparison);
    g.add("_get_tuple_set_names", {P("self"), P("iterators")}, std::nullopt, gen_get_tuple_set_names);
    g.add("_not_found_error", {P("self"), P("what"), P("name")}, std::nullopt, gen_not_found_error);
    g.add("_unsupported_type_error", {P("self"), P("context"), P("typ")}, std::nullopt, gen_unsupported_type_error);
    g.add("_unsupported_operator_error", {P("self"), P("context"), P("op")}, std::nullopt,
          gen_unsupported_operator_error);
    g.add("_should_include_sum_term",
          {P("self"), P("loop_vars", "list"), P("idx_tuple", "tuple"), P("tuple_set_names", "set"), P("env", "dict"),
           P("index_constraint", "dict | None"), P("expr", "dict"), P("eval_env", "dict | None", none())},
          "tuple[dict, bool]", gen_should_include_sum_term);
    g.add("_is_linear_comparison", {P("self"), P("node", kDictAny)}, "bool", gen_is_linear_comparison);
    g.add("_flatten_bool", {P("self"), P("node", "Any"), P("target_type", "str")}, "List[Any]", gen_flatten_bool);
    g.add("_ensure_aux_binary", {P("self"), P("base_name", "str")}, "str", gen_ensure_aux_binary);
    g.add("_linearize_or", {P("self"), P("comparisons", "List[Any]"), P("env", opt_env, none())}, "None",
          gen_linearize_or);
    g.add("_expand_and", {P("self"), P("comparisons", "List[Any]"), P("env", opt_env, none())}, "None",
          gen_expand_and);
    g.add("_var_bounds_safe", {P("self"), P("node", kDictAny)}, bounds_pair, gen_var_bounds_safe);
    g.add("_linear_bounds_safe", {P("self"), P("node", kDictAny)}, bounds_pair, gen_linear_bounds_safe);
    g.add("_update_vector_from_coef_dict",
          {P("self"), P("coef_dict", kDictAny), P("vector", "List[float]"), P("op", "Optional[str]", none())},
          "None", lf::gen_update_vector_from_coef_dict);
    g.add("_resolve_tuple_index_varname", {P("self"), P("vname", "str")}, "Optional[int]",
          gen_resolve_tuple_index_varname);
    g.add("_tighten_bounds_from_constraints",
          {P("self"), P("bounds", "list"), P("var_names", "list"), P("var_indices", "dict"), P("constraints", "list")},
          "None", gen_tighten_bounds_from_constraints);
    g.add("_handle_scalar_variable_declaration",
          {P("self"), P("decl", "dict"), P("var_names", "list"), P("bounds", "list"), P("integrality", "list")},
          "None", gen_handle_scalar_variable_declaration);
    g.add("_handle_indexed_variable_declaration",
          {P("self"), P("decl", "dict"), P("var_names", "list"), P("bounds", "list"), P("integrality", "list")},
          "None", gen_handle_indexed_variable_declaration);
    // Static, so `idx` is the first argument even when it is called through an instance.
    g.add_static("normalize_index", {P("idx", "object")}, "object", gen_normalize_index);
    // Indices, env and the zero flag can all be omitted here and in `_resolve_param_value`.
    // `_resolve_parameter` below requires indices and env, so a caller that forwards to it must
    // pass both explicitly, even when indices is None.
    g.add("_lookup_var_or_param",
          {P("self"), P("name", "str"), P("indices", "list | None", none()), P("env", "dict | None", none()),
           P("default_zero_if_missing", "bool", py::bool_(false))},
          lookup, gen_lookup_var_or_param);
    g.add("_resolve_param_value",
          {P("self"), P("name", "str"), P("indices", "list | None", none()), P("env", "dict | None", none()),
           P("default_zero_if_missing", "bool", py::bool_(false))},
          lookup, gen_resolve_param_value);
    g.add("_resolve_variable", {P("self"), P("name", "str"), P("indices", "list | None")}, lookup_opt,
          gen_resolve_variable);
    g.add("_resolve_parameter",
          {P("self"), P("name", "str"), P("indices", "list | None"), P("env", "dict"),
           P("default_zero_if_missing", "bool", py::bool_(false))},
          lookup_opt, gen_resolve_parameter);
    g.add("_eval_index", {P("self"), P("idx", "object"), P("env", "dict")}, "object", gen_eval_index);
    g.add("_resolve_ast_parameter", {P("self"), P("name", "str"), P("indices", "list | None")}, lookup_opt,
          gen_resolve_ast_parameter);
    g.add("_unroll_iterators", {P("self"), P("iterators", "list")}, "tuple[list, list]", gen_unroll_iterators);
    g.add("_eval_bound", {P("self"), P("expr", "object")}, "float | int", gen_eval_bound);
    g.add("_eval_bound_dynamic", {P("self"), P("expr", "dict"), P("env", "dict")}, "int", gen_eval_bound_dynamic);
    g.add("_iterate_iterators_dynamic", {P("self"), P("iterators", "list[dict]"), P("outer_env", "dict")},
          "list[tuple[dict, tuple]]", gen_iterate_iterators_dynamic);
    g.add("_emit_python_expr", {P("self"), P("expr", "dict"), P("env", "dict | None", none())}, "str",
          lf::gen_emit_python_expr);
    g.add("_emit_symbolic_expr", {P("self"), P("expr", "dict")}, "str", lf::gen_emit_symbolic_expr);
    g.add("_traverse_expression", {P("self"), P("expr", "dict")}, "str", lf::gen_traverse_expression);
    // The order is part of the interface, since callers may pass these by position: ast, then
    // data_dict, then logger. The last two default to None.
    g.add("__init__",
          {P("self"), P("ast", "dict"), P("data_dict", "dict | None", none()), Pd("logger", none())}, "None",
          gen_init);
    g.add("_indent", {P("self")}, "str", gen_indent);
    g.add("_add_code_line", {P("self"), P("line", "str")}, "None", gen_add_code_line);
    g.add("generate_code", {P("self")}, "str", gen_generate_code);
    g.add("_generate_data_declarations", {P("self"), P("data_dict")}, std::nullopt, gen_generate_data_declarations);
    g.add("_handle_tuple_type_declaration", {P("self"), P("decl")}, std::nullopt, gen_handle_tuple_type_declaration);
    g.add("_handle_set_of_tuples_declaration", {P("self"), P("decl"), P("data_dict")}, std::nullopt,
          gen_handle_set_of_tuples_declaration);
    g.add("_build_variables", {P("self")}, std::nullopt, gen_build_variables);
    g.add("_eval_expr", {P("self"), P("expr"), Pd("env", none())}, std::nullopt, lf::gen_eval_expr);
    // The evaluator has a method of this name too, with a body of its own. This is one reason why
    // the noted methods are kept in a table per class: a lookup by name alone could compare
    // against the wrong function.
    g.add("_eval_index_expr", {P("self"), P("dim_expr", kDictAny), P("env", kDictAny)}, "tuple[Dict[str, Any], Any]",
          lf::gen_eval_index_expr);
    g.add("_build_objective", {P("self")}, std::nullopt, lf::gen_build_objective);
    g.add("_accumulate_objective", {P("self"), P("expr"), P("c")}, std::nullopt, lf::gen_accumulate_objective);
    // The default sign is the float 1.0, whereas `_accumulate_sum_to_dict` defaults to the int 1.
    // In Python arithmetic the type carries over: 1.0 * 3 gives 3.0 and 1 * 3 gives 3, so swapping
    // them can change the type of results.
    g.add("_accumulate_objective_sum", {P("self"), P("expr"), P("c"), P("sign", "float", py::float_(1.0))},
          std::nullopt, lf::gen_accumulate_objective_sum);
    g.add("_accumulate_objective_binop", {P("self"), P("expr"), P("c")}, std::nullopt,
          lf::gen_accumulate_objective_binop);
    g.add("_multi_indexed_var_name", {P("self"), P("expr"), P("env"), Pd("eval_index_expr", none())}, std::nullopt,
          gen_multi_indexed_var_name);
    g.add("_find_decl", {P("self"), P("name"), Pd("decl_type", none())}, std::nullopt, gen_find_decl);
    g.add("_find_decls", {P("self"), P("name", "str"), P("decl_type", "Optional[str]", none())}, "list[dict]",
          gen_find_decls);
    g.add("_is_tuple_indexed", {P("self"), P("decl")}, std::nullopt, gen_is_tuple_indexed);
    g.add("_is_number_literal_index", {P("self"), P("dim")}, std::nullopt, gen_is_number_literal_index);
    g.add("_is_field_access_index", {P("self"), P("dim")}, std::nullopt, gen_is_field_access_index);
    g.add("_extract_field_access_index", {P("self"), P("dim"), P("env")}, std::nullopt,
          gen_extract_field_access_index);
    g.add("_extract_tuple_index", {P("self"), P("dim"), P("env")}, std::nullopt, gen_extract_tuple_index);
    g.add("_extract_normal_index", {P("self"), P("dim"), P("env")}, std::nullopt, gen_extract_normal_index);
    g.add("_normalize_index_for_varname", {P("self"), P("idx")}, std::nullopt, gen_normalize_index_for_varname);
    g.add("_format_varname", {P("self"), P("base"), P("indices"), P("is_tuple_indexed")}, std::nullopt,
          gen_format_varname);
    g.add("_infer_var_bounds", {P("self"), P("vname")}, std::nullopt, gen_infer_var_bounds);
    g.add("_build_constraints", {P("self")}, std::nullopt, gen_build_constraints);
    g.add("_accumulate_sum_to_dict", {P("self"), P("expr"), P("env"), Pd("sign", py::int_(1))}, std::nullopt,
          lf::gen_accumulate_sum_to_dict);
    g.add("_accumulate_sum_expr", {P("self"), P("expr"), P("env"), P("coef_dict"), P("sign"), P("const_ref")},
          std::nullopt, lf::gen_accumulate_sum_expr);
    g.add("_accumulate_binop_with_sum",
          {P("self"), P("expr"), P("env"), P("coef_dict"), P("sign"), P("const_ref")}, std::nullopt,
          lf::gen_accumulate_binop_with_sum);
    // The base is given by name, and the module body has put the imported class on the module
    // under that same name before calling this function.
    return cls.build("SciPyCodeGeneratorBase");
}

// Publishes the module's logger and gives it an output of its own only where none is reachable. It
// reads `logging` from the module, so that attribute must be set first.
void set_up_logger(py::module_ &m) {
    py::object logging = m.attr("logging");
    py::object logger = logging.attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    // hasHandlers also looks at the parent loggers a record would propagate to. If the application
    // has already configured the root logger, nothing is added and lines are not printed twice.
    // The attributes `handler` and `formatter` then do not exist on the module.
    if (!py::cast<bool>(logger.attr("hasHandlers")())) {
        py::object handler = logging.attr("StreamHandler")();
        m.attr("handler") = handler;
        // The handler lets everything from DEBUG upwards through, so the logger's own effective
        // level decides what is shown. That level is not touched here.
        handler.attr("setLevel")(logging.attr("DEBUG"));
        // A warning from a logger named a.b comes out as "[WARNING] a.b: text".
        py::object formatter = logging.attr("Formatter")("[%(levelname)s] %(name)s: %(message)s");
        m.attr("formatter") = formatter;
        handler.attr("setFormatter")(formatter);
        logger.attr("addHandler")(handler);
    }
}

}  // namespace

// The steps below depend on their order: imports and hooks first, then the logger, then the two
// classes, then the record of their methods. Sub-interpreters are refused, which fits the state
// kept once per process, such as the noted method tables.
PYBIND11_MODULE(sparseforge, m, py::multiple_interpreters::not_supported()) {
    rt::prime_thread_state();
    // This is the live namespace of the module, not a copy, so names set on `m` afterwards appear
    // in it too. The package imports below are resolved against it.
    py::dict g = m.attr("__dict__");
    m.attr("itertools") = py::module_::import("itertools");
    m.attr("logging") = py::module_::import("logging");
    // Noted straight after the import, while the attribute is certain to be the standard module.
    // `module_logger` reads the namespace's `logging` afresh on each call and so may later find
    // something else.
    sparseforge::logs::remember_logging(m.attr("logging"));
    sparseforge::resolution::remember_ast_module();
    // The remembered column numbers are valid only while no key has left the registry, which the
    // removal stamps tell. Watching therefore starts before a generator can exist.
    sparseforge::watchers::start_watching_removals();
    // Passed as a function pointer, so the big-M code reaches the bound derivation through this
    // hook, which has to be set before generators are used.
    sparseforge::bigm::set_bound_deriver(&sparseforge::handler::derive_bounds);
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    py::module_ typing = py::module_::import("typing");
    // The signature texts use names such as Dict, Optional and Union. With these on the module,
    // such a text can be evaluated against its namespace.
    for (const char *name : {"Any", "Dict", "List", "Optional", "Tuple", "Union", "cast"})
        m.attr(name) = typing.attr(name);
    // Must precede build_generator, which names this class as its base. A failing import here ends
    // the module's own import before any class is built.
    m.attr("SciPyCodeGeneratorBase") = rt::import_from(g, "scipy_codegen_base", "SciPyCodeGeneratorBase");
    m.attr("SemanticError") = rt::import_from(g, "semantic_error", "SemanticError");
    m.attr("TupleSetHelper") = rt::import_from(g, "tuple_set_helper", "TupleSetHelper");
    sparseforge::resolution::remember_tuple_set_helper(m.attr("TupleSetHelper"));
    m.attr("BIG_M_DEFAULT") = py::float_(1000000.0);
    m.attr("BOOL_EPS") = py::float_(1e-06);
    set_up_logger(m);
    py::object evaluator_cls = build_expression_evaluator(m);
    py::object generator_cls = build_generator(m);
    // Takes a copy of both class namespaces as they are at this moment, so it has to follow the
    // builds and come before other code can patch a method. One replaced later no longer matches
    // its noted function, and `unreplaced` then answers false, which keeps fast paths off.
    sparseforge::remember_classes(evaluator_cls, generator_cls);
    // A module-level function, not a method: the object it works with comes in as the plain
    // argument `scope`.
    rt::def_function(m, {"_handle_constraint", std::nullopt,
                         {P("scope"), P("constr"), P("env"), Pd("constr_name_prefix", py::none())}, std::nullopt,
                         sparseforge::mod_handle_constraint});
    rt::def_function(m, {"_long_list_threshold", std::nullopt, {Pd("n", py::none())}, "int",
                         sparseforge::mod_long_list_threshold});
    rt::def_function(m, {"_plan_counts", std::nullopt, {}, "dict", sparseforge::mod_plan_counts});
    rt::def_function(m, {"_check_nodes", std::nullopt, {P("roots"), P("plan"), P("max_depth")}, std::nullopt,
                         sparseforge::mod_check_nodes});
    rt::def_function(m, {"_first_misfit", std::nullopt, {P("values"), P("texts"), Pd("width", py::none())}, "int",
                         sparseforge::mod_first_misfit});
    rt::def_function(m, {"_nodes_of_types", std::nullopt, {P("roots"), P("types"), Pd("grouped", py::bool_(false))}, std::nullopt,
                         sparseforge::mod_nodes_of_types});
    // The package's Python code checks here for the cancellation of the
    // tool call its thread works for (the tool servers run calls on worker
    // threads, rt::CancellableCall).
    rt::def_function(m, {"_cancellation_point",
                         "Raise the cancellation of the tool call this thread works for, if the call was "
                         "cancelled; else return whether the thread works for a cancellable tool call.",
                         {}, "bool", [](rt::Args &) -> py::object {
                             // The order matters: a cancelled call leaves by the exception, so the
                             // bool below is returned only when nothing was raised. False means
                             // that the thread works for no cancellable call, not that a call goes
                             // on uncancelled.
                             rt::raise_if_cancelled();
                             return py::bool_(rt::working_for_a_call());
                         }});
}
