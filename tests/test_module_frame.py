"""Shape of the tanvex.sparseforge module: namespace, logger set-up, and the
method tables of both classes."""

import inspect
import json

import pytest

import tanvex.sparseforge as sf
from tanvex.scipy_codegen_base import SciPyCodeGeneratorBase

from isolated import run_python

# (class, method, static?, signature text) in definition order;
# E = ExpressionEvaluator, G = SciPyCSCCodeGenerator.
SIGNATURES = [
    ('E', '_extract_index_value', True, '(idx)'),
    ('E', '_eval_tuple_literal', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Tuple[Any, ...]]'"),
    ('E', '__init__', False, '(self, parent: "\'SciPyCSCCodeGenerator\'") -> \'None\''),
    ('E', '_eval_minl', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], float]'"),
    ('E', '_eval_maxl', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], float]'"),
    ('E', 'eval', False, "(self, expr: 'Dict[str, Any]', env: 'Optional[Dict[str, Any]]' = None) -> 'Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]'"),
    ('E', '_handle_literal_fallback', False, "(self, t: 'str', expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]'"),
    ('E', '_rewrite_implies', False, "(self, expr: 'Dict[str, Any]') -> 'Dict[str, Any]'"),
    ('E', '_get_handler', False, "(self, t: 'str') -> 'Any'"),
    ('E', '_eval_boolean_literal', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], float]'"),
    ('E', '_eval_conditional', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]'"),
    ('E', '_eval_field_access', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_resolve_tuple_field_access_by_index', False, "(self, base: 'Dict[str, Any]', field: 'str', tuple_val: 'Tuple[Any, ...]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_find_tuple_type_for_iterator', False, "(self, iterator_name: 'str') -> 'Optional[str]'"),
    ('E', '_eval_number', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], float]'"),
    ('E', '_eval_name', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_eval_indexed_name', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str, dict[Any, Any]]]'"),
    ('E', '_eval_index_expr', False, "(self, dim_expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Any]'"),
    ('E', '_handle_tuple_indexed', False, "(self, expr: 'Dict[str, Any]', indices: 'List[Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_eval_name_reference_index', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_eval_binop', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_handle_binop_add', False, "(self, left: 'Dict[str, Any]', right: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_handle_binop_sub', False, "(self, left: 'Dict[str, Any]', right: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_handle_binop_mul', False, "(self, left: 'Dict[str, Any]', right: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_handle_binop_div', False, "(self, left: 'Dict[str, Any]', right: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_handle_binop_cmp', False, "(self, left: 'Dict[str, Any]', right: 'Dict[str, Any]', op: 'str', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_eval_uminus', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_eval_sum', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_sum_index_constraint_satisfied', False, "(self, expr: 'Dict[str, Any]', env2: 'Dict[str, Any]') -> 'bool'"),
    ('E', '_eval_parenthesized_expression', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]'"),
    ('E', '_eval_not', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_eval_and', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('E', '_eval_or', False, "(self, expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'Tuple[Dict[str, Any], Union[float, str]]'"),
    ('G', '_resolve_tuple_field', False, '(self, tuple_type, field, tuple_val)'),
    ('G', '_add_variable', False, '(self, base_name, lower=0.0, upper=1.0)'),
    ('G', '_get_param_decl_map', False, '(self)'),
    ('G', '_convert_flat_kv_to_dict', False, '(self, param_data)'),
    ('G', '_make_constraint_row', False, '(self, coef_dict)'),
    ('G', '_big_m_for_comparison', False, "(self, comp: 'Dict[str, Any]', env: 'Optional[Dict[str, Any]]' = None) -> 'float'"),
    ('G', '_get_tuple_set_names', False, '(self, iterators)'),
    ('G', '_not_found_error', False, '(self, what, name)'),
    ('G', '_unsupported_type_error', False, '(self, context, typ)'),
    ('G', '_unsupported_operator_error', False, '(self, context, op)'),
    ('G', '_should_include_sum_term', False, "(self, loop_vars: 'list', idx_tuple: 'tuple', tuple_set_names: 'set', env: 'dict', index_constraint: 'dict | None', expr: 'dict', eval_env: 'dict | None' = None) -> 'tuple[dict, bool]'"),
    ('G', '_is_linear_comparison', False, "(self, node: 'Dict[str, Any]') -> 'bool'"),
    ('G', '_flatten_bool', False, "(self, node: 'Any', target_type: 'str') -> 'List[Any]'"),
    ('G', '_ensure_aux_binary', False, "(self, base_name: 'str') -> 'str'"),
    ('G', '_linearize_or', False, "(self, comparisons: 'List[Any]', env: 'Optional[Dict[str, Any]]' = None) -> 'None'"),
    ('G', '_expand_and', False, "(self, comparisons: 'List[Any]', env: 'Optional[Dict[str, Any]]' = None) -> 'None'"),
    ('G', '_var_bounds_safe', False, "(self, node: 'Dict[str, Any]') -> 'Tuple[Optional[float], Optional[float]]'"),
    ('G', '_linear_bounds_safe', False, "(self, node: 'Dict[str, Any]') -> 'Tuple[Optional[float], Optional[float]]'"),
    ('G', '_update_vector_from_coef_dict', False, "(self, coef_dict: 'Dict[str, Any]', vector: 'List[float]', op: 'Optional[str]' = None) -> 'None'"),
    ('G', '_resolve_tuple_index_varname', False, "(self, vname: 'str') -> 'Optional[int]'"),
    ('G', '_tighten_bounds_from_constraints', False, "(self, bounds: 'list', var_names: 'list', var_indices: 'dict', constraints: 'list') -> 'None'"),
    ('G', '_handle_scalar_variable_declaration', False, "(self, decl: 'dict', var_names: 'list', bounds: 'list', integrality: 'list') -> 'None'"),
    ('G', '_handle_indexed_variable_declaration', False, "(self, decl: 'dict', var_names: 'list', bounds: 'list', integrality: 'list') -> 'None'"),
    ('G', 'normalize_index', True, "(idx: 'object') -> 'object'"),
    ('G', '_lookup_var_or_param', False, "(self, name: 'str', indices: 'list | None' = None, env: 'dict | None' = None, default_zero_if_missing: 'bool' = False) -> 'tuple[bool, object, bool]'"),
    ('G', '_resolve_param_value', False, "(self, name: 'str', indices: 'list | None' = None, env: 'dict | None' = None, default_zero_if_missing: 'bool' = False) -> 'tuple[bool, object, bool]'"),
    ('G', '_resolve_variable', False, "(self, name: 'str', indices: 'list | None') -> 'tuple[bool, object, bool] | None'"),
    ('G', '_resolve_parameter', False, "(self, name: 'str', indices: 'list | None', env: 'dict', default_zero_if_missing: 'bool' = False) -> 'tuple[bool, object, bool] | None'"),
    ('G', '_eval_index', False, "(self, idx: 'object', env: 'dict') -> 'object'"),
    ('G', '_resolve_ast_parameter', False, "(self, name: 'str', indices: 'list | None') -> 'tuple[bool, object, bool] | None'"),
    ('G', '_unroll_iterators', False, "(self, iterators: 'list') -> 'tuple[list, list]'"),
    ('G', '_eval_bound', False, "(self, expr: 'object') -> 'float | int'"),
    ('G', '_eval_bound_dynamic', False, "(self, expr: 'dict', env: 'dict') -> 'int'"),
    ('G', '_iterate_iterators_dynamic', False, "(self, iterators: 'list[dict]', outer_env: 'dict') -> 'list[tuple[dict, tuple]]'"),
    ('G', '_emit_python_expr', False, "(self, expr: 'dict', env: 'dict | None' = None) -> 'str'"),
    ('G', '_emit_symbolic_expr', False, "(self, expr: 'dict') -> 'str'"),
    ('G', '_traverse_expression', False, "(self, expr: 'dict') -> 'str'"),
    ('G', '__init__', False, "(self, ast: 'dict', data_dict: 'dict | None' = None, logger=None) -> 'None'"),
    ('G', '_indent', False, "(self) -> 'str'"),
    ('G', '_add_code_line', False, "(self, line: 'str') -> 'None'"),
    ('G', 'generate_code', False, "(self) -> 'str'"),
    ('G', '_generate_data_declarations', False, '(self, data_dict)'),
    ('G', '_handle_tuple_type_declaration', False, '(self, decl)'),
    ('G', '_handle_set_of_tuples_declaration', False, '(self, decl, data_dict)'),
    ('G', '_build_variables', False, '(self)'),
    ('G', '_eval_expr', False, '(self, expr, env=None)'),
    ('G', '_eval_index_expr', False, "(self, dim_expr: 'Dict[str, Any]', env: 'Dict[str, Any]') -> 'tuple[Dict[str, Any], Any]'"),
    ('G', '_build_objective', False, '(self)'),
    ('G', '_accumulate_objective', False, '(self, expr, c)'),
    ('G', '_accumulate_objective_sum', False, "(self, expr, c, sign: 'float' = 1.0)"),
    ('G', '_accumulate_objective_binop', False, '(self, expr, c)'),
    ('G', '_multi_indexed_var_name', False, '(self, expr, env, eval_index_expr=None)'),
    ('G', '_find_decl', False, '(self, name, decl_type=None)'),
    ('G', '_find_decls', False, "(self, name: 'str', decl_type: 'Optional[str]' = None) -> 'list[dict]'"),
    ('G', '_is_tuple_indexed', False, '(self, decl)'),
    ('G', '_is_number_literal_index', False, '(self, dim)'),
    ('G', '_is_field_access_index', False, '(self, dim)'),
    ('G', '_extract_field_access_index', False, '(self, dim, env)'),
    ('G', '_extract_tuple_index', False, '(self, dim, env)'),
    ('G', '_extract_normal_index', False, '(self, dim, env)'),
    ('G', '_normalize_index_for_varname', False, '(self, idx)'),
    ('G', '_format_varname', False, '(self, base, indices, is_tuple_indexed)'),
    ('G', '_infer_var_bounds', False, '(self, vname)'),
    ('G', '_build_constraints', False, '(self)'),
    ('G', '_accumulate_sum_to_dict', False, '(self, expr, env, sign=1)'),
    ('G', '_accumulate_sum_expr', False, '(self, expr, env, coef_dict, sign, const_ref)'),
    ('G', '_accumulate_binop_with_sum', False, '(self, expr, env, coef_dict, sign, const_ref)'),
]


CLASSES = {"E": sf.ExpressionEvaluator, "G": sf.SciPyCSCCodeGenerator}


def _methods(cls):
    return [(k, v) for k, v in vars(cls).items() if callable(v) or isinstance(v, staticmethod)]


@pytest.mark.parametrize("key", ["E", "G"])
def test_methods_in_definition_order_with_their_signatures(key):
    cls = CLASSES[key]
    expected = [(name, static, sig) for k, name, static, sig in SIGNATURES if k == key]
    actual = [(name, isinstance(v, staticmethod), str(inspect.signature(getattr(cls, name))))
              for name, v in _methods(cls)]
    assert actual == expected
    assert len(actual) == {"E": 33, "G": 67}[key]


def test_method_objects_carry_function_metadata():
    m = sf.SciPyCSCCodeGenerator._lookup_var_or_param
    assert m.__name__ == "_lookup_var_or_param"
    assert m.__qualname__ == "SciPyCSCCodeGenerator._lookup_var_or_param"
    assert m.__module__ == "tanvex.sparseforge"
    assert m.__globals__ is vars(sf)
    assert m.__defaults__ == (None, None, False)
    assert m.__annotations__ == {
        "name": "str", "indices": "list | None", "env": "dict | None",
        "default_zero_if_missing": "bool", "return": "tuple[bool, object, bool]",
    }
    assert sf.SciPyCSCCodeGenerator._accumulate_objective_sum.__defaults__ == (1.0,)
    assert type(sf.SciPyCSCCodeGenerator._accumulate_sum_to_dict.__defaults__[0]) is int
    assert sf.SciPyCSCCodeGenerator._add_variable.__defaults__ == (0.0, 1.0)


def test_class_shape():
    G = sf.SciPyCSCCodeGenerator
    assert G.__bases__ == (SciPyCodeGeneratorBase,)
    assert type(G) is type(SciPyCodeGeneratorBase) and type(G) is not type
    assert G.__module__ == sf.ExpressionEvaluator.__module__ == "tanvex.sparseforge"
    assert sf.ExpressionEvaluator.__bases__ == (object,)
    assert G.__annotations__ == {
        "_debug_ast": "Dict[str, Any]", "_comparison_truth_cache": "dict[Any, Any]",
        "_bool_subtree_cache": "dict[Any, Any]", "lower_bounds": "list[Any]",
        "upper_bounds": "list[Any]", "var_index_map": "dict[Any, Any]",
        "var_index_tuple_map": "dict[Any, Any]", "var_bounds": "list[Any]",
        "var_integrality": "list[Any]",
    }
    assert list(G.__annotations__) == list(G.__annotations__.keys())
    assert "__annotations__" not in vars(sf.ExpressionEvaluator)
    with pytest.raises(AttributeError):
        G.lower_bounds
    assert G.normalize_index is vars(G)["normalize_index"].__func__


def test_constants():
    assert type(sf.BIG_M_DEFAULT) is float and sf.BIG_M_DEFAULT == 1e6
    assert type(sf.BOOL_EPS) is float and sf.BOOL_EPS == 1e-6


def _import_report(prelude):
    code = prelude + (
        "import json, logging\n"
        "import tanvex.sparseforge as sf\n"
        "lg = logging.getLogger('tanvex.sparseforge')\n"
        "print(json.dumps({\n"
        "  'names': [k for k in vars(sf) if not k.startswith('__')],\n"
        "  'handlers': [[type(h).__name__, h.level, h.formatter._fmt if h.formatter else None] for h in lg.handlers],\n"
        "  'level': lg.level, 'same': sf.logger is lg,\n"
        "  'bound': [hasattr(sf, 'handler') and sf.handler is lg.handlers[0], hasattr(sf, 'formatter')],\n"
        "}))\n"
    )
    return json.loads(run_python(code, timeout=60))


NAMES = ["itertools", "logging", "defaultdict", "Any", "Dict", "List", "Optional", "Tuple",
         "Union", "cast", "SciPyCodeGeneratorBase", "SemanticError", "TupleSetHelper",
         "BIG_M_DEFAULT", "BOOL_EPS", "logger"]
# Private module-level functions, after the classes: the seam through which
# the constraint build hands constraints to the handler, the long-list
# threshold hook of the program text, the count of rows and terms written
# from plans, the native walk of the document check, the bulk pass and the
# node walk of the data check, and the check for the cancellation of the tool call a thread
# works for.
PRIVATE = ["_handle_constraint", "_long_list_threshold", "_plan_counts", "_check_nodes", "_first_misfit",
           "_nodes_of_types", "_cancellation_point"]


def test_import_without_logging_configuration_attaches_one_debug_handler():
    r = _import_report("")
    assert r["names"] == NAMES + ["handler", "formatter", "ExpressionEvaluator", "SciPyCSCCodeGenerator"] + PRIVATE
    assert r["handlers"] == [["StreamHandler", 10, "[%(levelname)s] %(name)s: %(message)s"]]
    assert r["level"] == 0 and r["same"] and r["bound"] == [True, True]


def test_import_with_a_root_handler_adds_none():
    r = _import_report("import logging; logging.basicConfig()\n")
    assert r["names"] == NAMES + ["ExpressionEvaluator", "SciPyCSCCodeGenerator"] + PRIVATE
    assert r["handlers"] == [] and r["bound"] == [False, False]
