// Decision-variable declarations: the variable phase, the column makers for
// scalar and indexed variables, and the variable section of the program.
#include "../bulk/column_map.hpp"
#include "../column_names.hpp"
#include "../pytext.hpp"
#include "../resolution/common.hpp"
#include "../code_lines.hpp"
#include "../in_use.hpp"
#include "column_budget.hpp"
#include "../logging.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sparseforge {

namespace pt = pytext;
namespace cn = column_names;
using namespace pyops;

namespace {

// The rows of the variable-type table.
enum class VarKind { Boolean, IntPlus, Int, FloatPlus, Continuous };

// The row of a declaration's `var_type`: a missing one (None) is a free
// float; any other value outside the five is refused, naming the variable,
// rather than read as a float (an "integer" column solved as continuous).
VarKind kind_of(const Args &a, py::handle vtype, py::handle decl_name) {
    if (vtype.is_none()) return VarKind::Continuous;
    if (is(vtype, RT_STR("boolean"))) return VarKind::Boolean;
    if (is(vtype, RT_STR("int+"))) return VarKind::IntPlus;
    if (is(vtype, RT_STR("int"))) return VarKind::Int;
    if (is(vtype, RT_STR("float+"))) return VarKind::FloatPlus;
    if (is(vtype, RT_STR("float"))) return VarKind::Continuous;
    raise_semantic_global(a, concat({RT_STR("Unknown variable type "), repr_of(vtype),
                                     RT_STR(" in the declaration of '"), text(decl_name),
                                     RT_STR("': the variable types are 'boolean', 'int+', 'int', 'float+' and 'float'")}));
}

// Append the [lower, upper] pair and the integrality flag of a variable type.
// Every column gets a pair list of its own: bound tightening mutates them.
void append_type_entry(VarKind kind, py::handle bounds, py::handle integrality) {
    PyObject *const zero = PyLong_FromLong(0), *const one = PyLong_FromLong(1);  // cached small ints
    PyObject *lower = Py_None, *upper = Py_None, *flag = zero;
    switch (kind) {
        case VarKind::Boolean: lower = zero; upper = one; flag = one; break;
        case VarKind::IntPlus: lower = zero; flag = one; break;
        case VarKind::Int: flag = one; break;
        case VarKind::FloatPlus: lower = zero; break;
        case VarKind::Continuous: break;
    }
    PyObject *pair = PyList_New(2);
    if (!pair) throw py::error_already_set();
    Py_INCREF(lower);
    Py_INCREF(upper);
    PyList_SET_ITEM(pair, 0, lower);
    PyList_SET_ITEM(pair, 1, upper);
    py::object owned = py::reinterpret_steal<py::object>(pair);
    list_append(bounds, owned);
    list_append(integrality, flag);
}

// Register one column name: append it and record its position.  A name that
// is already a column would make two columns share one name (and the
// solution would lose one of them): nothing is registered then, and the
// position of the column that has the name is returned (the caller refuses
// the declaration, naming both entries); else -1.
Py_ssize_t register_column(py::handle var_indices, py::handle var_names, py::handle name) {
    py::object pos = steal(PyLong_FromSsize_t(PyList_GET_SIZE(var_names.ptr())));
    guard_key(name);
    // A lookup, then a plain store (never PyDict_SetDefault: the one of
    // CPython 3.13.0 leaves the dict corrupt when growing it runs out of
    // memory).
    py::object taken = dict_find(var_indices, name);
    if (taken) {
        const Py_ssize_t at = PyLong_Check(taken.ptr()) ? PyLong_AsSsize_t(taken.ptr()) : 0;
        if (at == -1 && PyErr_Occurred()) PyErr_Clear();
        return at < 0 ? 0 : at;
    }
    if (PyObject_SetItem(var_indices.ptr(), name.ptr(), pos.ptr()) < 0) throw py::error_already_set();
    list_append(var_names, name);
    return -1;
}

// An element of an indexed variable as the model writes it: x['a'][1].
py::str element_text(py::handle base, const std::vector<py::object> &values) {
    py::list parts;
    parts.append(text(base));
    for (const auto &v : values) parts.append(concat({RT_STR("["), repr_of(v), RT_STR("]")}));
    return join(RT_STR(""), parts);
}

// The entry of another declaration than `current` that made the column
// `column`: the first variable of that name, or the first indexed variable
// whose columns begin with its name; a general text when none is found.
py::str other_owner(py::handle self, py::handle current, py::handle column) {
    py::object decls = get(rt::attr(self, RT_STR("ast")), RT_STR("declarations"), py::list());
    if (PyList_Check(decls.ptr())) {
        py::list owned = steal(PySequence_List(decls.ptr()));
        for (py::handle decl : owned) {
            if (decl.is(current) || !PyDict_Check(decl.ptr())) continue;
            py::object t = get(decl, RT_STR("type")), n = get(decl, RT_STR("name"));
            if (!PyUnicode_Check(n.ptr()) || !PyUnicode_Check(column.ptr())) continue;
            if (is(t, RT_STR("dvar")) && PyUnicode_Compare(n.ptr(), column.ptr()) == 0)
                return concat({RT_STR("the variable '"), text(n), RT_STR("'")});
            if (is(t, RT_STR("dvar_indexed"))) {
                py::object head = add(n, RT_STR("_"));
                if (PyUnicode_Tailmatch(column.ptr(), head.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1)
                    return concat({RT_STR("a column of '"), text(n), RT_STR("'")});
            }
        }
    }
    return py::str("a column made before");
}

// Refuse a declaration whose entry `entry` would make the column `column`
// that `earlier` has made already.
[[noreturn]] void refuse_duplicate(const Args &a, py::handle column, py::handle decl_name, py::handle entry,
                                   py::handle earlier) {
    py::str head = concat({RT_STR("Duplicate column name '"), text(column), RT_STR("' in the declaration of '"),
                           text(decl_name), RT_STR("': ")});
    if (PyObject_RichCompareBool(entry.ptr(), earlier.ptr(), Py_EQ) == 1) {
        raise_semantic_global(a, concat({head, text(entry),
                                         RT_STR(" is made twice (an index set gives the same element twice, or "
                                                "the variable is declared twice); give each element, and each "
                                                "name, once")}));
    }
    raise_semantic_global(a, concat({head, text(earlier), RT_STR(" and "), text(entry),
                                     RT_STR(" would both be named so (a column of an indexed variable is named by "
                                            "the variable's name and its index values joined with '_'); rename "
                                            "one of them, a variable or a set element, so that no two names join "
                                            "the same")}));
}

// Elements of a named set used as an index: a set of tuples through the
// package's accessor, else the set's data, else the values written in its
// declaration, else none.
py::object named_set_values(const Args &a, py::handle self, py::handle set_name) {
    py::object set_decl = method(self, RT_STR("_find_decl"))(set_name);
    if (truthy(set_decl) && declares_tuples(declarations(self), set_decl)) {
        return resolution::tuple_set(a.global("TupleSetHelper"), set_name, rt::attr(self, RT_STR("ast")),
                                     rt::attr(self, RT_STR("data_dict")));
    }
    py::object data = rt::attr(self, RT_STR("data_dict"));
    if (contains(data, set_name)) return resolution::set_elements(data[set_name]);
    if (truthy(set_decl)) {
        py::object value = get(set_decl, RT_STR("value"));
        if (truthy(value)) return value;
    }
    return py::list();
}

// The most columns one indexed declaration may make: the product of its
// index sets is checked against it before any column is made.
using columns::kMaxColumns;

// Python's str.isalnum on a str.
bool is_alnum(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return false;
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISALNUM(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// alias_line for an exact ASCII str, written straight into the text.
py::object ascii_alias_line(PyObject *s) {
    const char *d = static_cast<const char *>(PyUnicode_DATA(s));
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    const char *underscore = static_cast<const char *>(std::memchr(d, '_', n));
    if (!underscore || std::memchr(d, '[', n)) return py::none();
    const size_t cut = static_cast<size_t>(underscore - d);
    if (cut == 0 || cut == n - 1) return py::none();
    bool any = false;  // rest.replace("_", "").isalnum()
    for (size_t i = cut + 1; i < n; ++i) {
        if (d[i] == '_') continue;
        if (!ascii_alnum(d[i])) return py::none();
        any = true;
    }
    if (!any) return py::none();
    static constexpr std::string_view head = "# Alias: ";
    const size_t len = head.size() + cut + 2 + (n - cut - 1) + 2;
    PyObject *out = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
    if (!out) throw py::error_already_set();
    char *p = static_cast<char *>(PyUnicode_DATA(out));
    std::memcpy(p, head.data(), head.size());
    p += head.size();
    for (size_t i = 0; i < cut; ++i) *p++ = pt::breaks_comment(static_cast<unsigned char>(d[i])) ? ' ' : d[i];  // comment_safe
    *p++ = '[';
    *p++ = '\'';
    std::memcpy(p, d + cut + 1, n - cut - 1);
    p += n - cut - 1;
    *p++ = '\'';
    *p++ = ']';
    return py::reinterpret_steal<py::object>(out);
}

// "# Alias: base['rest']" for a column name base_rest, when it has that shape.
py::object alias_line(py::handle vn) {
    PyObject *s = vn.ptr();
    if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) return ascii_alias_line(s);
    if (!PyUnicode_Check(s)) return py::none();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t cut = PyUnicode_FindChar(s, '_', 0, n, 1);
    if (cut < 0) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    if (PyUnicode_FindChar(s, '[', 0, n, 1) != -1) return py::none();
    if (cut == 0 || cut == n - 1) return py::none();
    py::object base = steal(PyUnicode_Substring(s, 0, cut));
    py::object rest = steal(PyUnicode_Substring(s, cut + 1, n));
    py::object bare = steal(PyUnicode_Replace(rest.ptr(), RT_STR("_").ptr(), RT_STR("").ptr(), -1));
    if (!is_alnum(bare.ptr())) return py::none();
    return concat({RT_STR("# Alias: "), pt::comment_safe(base), RT_STR("['"), rest, RT_STR("']")});
}


// The bounds of integer columns rounded inwards to whole numbers where they
// are not (b >= 0.5 on a boolean b is b >= 1): the solver's handling of a
// fractional bound on an integer column is not to be relied on, and the
// column takes the same values.  A value within 1e-9 (relative) of a whole
// number is taken as that number.
void round_integer_bounds(py::handle bounds, py::handle integrality) {
    const Py_ssize_t n = std::min(PyList_GET_SIZE(bounds.ptr()), PyList_GET_SIZE(integrality.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *flag = PyList_GET_ITEM(integrality.ptr(), i);
        if (!PyLong_CheckExact(flag) || PyLong_AsLong(flag) != 1) continue;
        py::object pair = obj(PyList_GET_ITEM(bounds.ptr(), i));
        if (!PyList_CheckExact(pair.ptr()) || PyList_GET_SIZE(pair.ptr()) != 2) continue;
        for (Py_ssize_t side = 0; side < 2; ++side) {
            PyObject *v = PyList_GET_ITEM(pair.ptr(), side);
            if (!PyFloat_CheckExact(v)) continue;
            const double d = PyFloat_AS_DOUBLE(v);
            if (!std::isfinite(d) || std::floor(d) == d) continue;
            const double whole = std::nearbyint(d);
            double rounded;
            if (std::fabs(d - whole) <= 1e-9 * std::max(1.0, std::fabs(d)))
                rounded = whole;
            else
                rounded = side == 0 ? std::ceil(d) : std::floor(d);
            set_item(pair, py::int_(side), py::float_(rounded));
        }
    }
}

}  // namespace

py::object gen_build_variables(Args &a) {
    auto [self] = a.take<1>();
    GeneratorInUse in_use(self, Use::Phase);
    CodeLineWriter add_line(self);
    add_line(RT_STR("# Variable definitions"));

    py::list var_names, bounds, integrality;
    py::object ast = rt::attr(self, RT_STR("ast"));
    py::object decls = ast[RT_STR("declarations")];
    rt::set_attr(self, RT_STR("tuple_types"), py::dict());
    // Every column name a str (the names of indexed declarations are made
    // here; a scalar one is the declaration's own name): the variable lines
    // can then always be written, so they may wait for the end of a run.
    bool str_names = true;

    for (py::handle decl : decls) {
        py::object t = get(decl, RT_STR("type"), py::none());
        if (is_one_of(t, {"dexpr", "dexpr_indexed"})) continue;
        t = py::reinterpret_borrow<py::object>(decl)[RT_STR("type")];
        if (is(t, RT_STR("tuple_type"))) {
            method(self, RT_STR("_handle_tuple_type_declaration"))(decl);
        } else if (is_one_of(t, {"set_of_tuples", "set_of_tuples_external", "typed_set", "typed_set_external",
                                 "tuple_array", "tuple_array_external"})) {
            method(self, RT_STR("_handle_set_of_tuples_declaration"))(decl, rt::attr(self, RT_STR("data_dict")));
        } else if (is(t, RT_STR("dvar"))) {
            str_names = str_names && PyUnicode_CheckExact(get(decl, RT_STR("name"), py::none()).ptr());
            method(self, RT_STR("_handle_scalar_variable_declaration"))(decl, var_names, bounds, integrality);
        } else if (is(t, RT_STR("dvar_indexed"))) {
            method(self, RT_STR("_handle_indexed_variable_declaration"))(decl, var_names, bounds, integrality);
        } else if (is_one_of(t, {"range_declaration_inline", "range_declaration_external", "set_declaration",
                                 "parameter_inline", "parameter_inline_indexed", "parameter_external",
                                 "parameter_external_indexed", "parameter_external_explicit",
                                 "parameter_external_explicit_indexed"})) {
            continue;
        } else {
            raise_semantic_global(a, concat({RT_STR("Unsupported declaration type: "), text(t)}));
        }
    }

    py::object constraints = get(ast, RT_STR("constraints"), py::list());
    method(self, RT_STR("_tighten_bounds_from_constraints"))(bounds, var_names, rt::attr(self, RT_STR("var_indices")),
                                                               constraints);
    round_integer_bounds(bounds, integrality);

    rt::set_attr(self, RT_STR("var_names"), var_names);
    rt::set_attr(self, RT_STR("bounds"), bounds);
    rt::set_attr(self, RT_STR("integrality"), integrality);

    // Long lists in their compact form, as everywhere in the program.  In a
    // run that writes the variable lines at its end, only the aliases.
    const bool now = !(str_names && VariableLinesAtEnd::active(self));
    py::object bounds_line;
    if (now) bounds_line = pt::bounds_assignment(RT_STR("bounds"), bounds);
    if (now) add_line(pt::assignment(RT_STR("var_names"), var_names));
    LineRun alias_lines(add_line, self);
    for (py::handle vn : var_names) {
        py::object line = alias_line(vn);
        if (!line.is_none()) alias_lines(line);
    }
    if (now) {
        add_line(bounds_line);
        add_line(pt::assignment(RT_STR("integrality"), integrality));
    }
    return py::none();
}

py::object gen_handle_scalar_variable_declaration(Args &a) {
    auto [self, decl, var_names, bounds, integrality] = a.take<5>();
    py::object name = py::reinterpret_borrow<py::object>(decl)[RT_STR("name")];
    const VarKind kind = kind_of(a, get(decl, RT_STR("var_type")), name);
    if (register_column(rt::attr(self, RT_STR("var_indices")), var_names, name) >= 0) {
        refuse_duplicate(a, name, name, concat({RT_STR("the variable '"), text(name), RT_STR("'")}),
                         other_owner(self, decl, name));
    }
    append_type_entry(kind, bounds, integrality);
    return py::none();
}

py::object gen_handle_indexed_variable_declaration(Args &a) {
    auto [self, decl_arg, var_names, bounds, integrality] = a.take<5>();
    py::object decl = py::reinterpret_borrow<py::object>(decl_arg);
    py::object name = decl[RT_STR("name")];
    py::object dims = decl[RT_STR("dimensions")];
    logs::DebugLog log(a);
    log({RT_STR("[SciPyCSCCodeGenerator] _handle_indexed_variable_declaration: name="), name, RT_STR(", dims="),
         dims});
    py::object var_indices = rt::attr(self, RT_STR("var_indices"));
    py::str name_text = text(name);
    kind_of(a, get(decl, RT_STR("var_type")), name);  // refused before any column

    if (size(dims) == 1 && is(item(dims, 0)[RT_STR("type")], RT_STR("named_set_dimension"))) {
        // One named set: a column per element.
        py::object set_name = item(dims, 0)[RT_STR("name")];
        py::object elements = named_set_values(a, self, set_name);
        log({RT_STR("[SciPyCSCCodeGenerator] Elements for "), name, RT_STR(" over "), set_name, RT_STR(": "),
             elements});
        const Py_ssize_t count = PyObject_Size(elements.ptr());
        if (count >= 0) {
            columns::check_new_columns(a, name_text, static_cast<unsigned long long>(count), size(var_names));
        } else {
            py::error_already_set e;  // no length: walked as it is
            if (!ordinary(e)) throw e;
        }
        // Over a set of tuples, the columns are noted for the sums that
        // read them by the positions of the set's elements.
        bulk::TupleColumnRun run(self, var_indices, var_names, name);
        const Py_ssize_t first = size(var_names);
        for (py::handle k : elements) {
            py::str column = PyTuple_Check(k.ptr()) ? cn::bracket(name_text, k)
                                                    : concat({name_text, RT_STR("_"), text(k)});
            const Py_ssize_t earlier = register_column(var_indices, var_names, column);
            if (earlier >= 0) {
                py::object entry = element_text(name_text, {obj(k)});
                py::object before;
                if (earlier >= first) {
                    PyObject *e = PySequence_Check(elements.ptr()) ? PySequence_GetItem(elements.ptr(), earlier - first)
                                                                   : nullptr;
                    if (e) before = element_text(name_text, {steal(e)});
                    else PyErr_Clear();
                }
                if (!before) before = earlier >= first ? py::str("another element") : other_owner(self, decl, column);
                refuse_duplicate(a, column, name, entry, before);
            }
            if (PyTuple_CheckExact(k.ptr()))
                run.column(column);
            else
                run.abandon();
            append_type_entry(kind_of(a, get(decl, RT_STR("var_type")), name), bounds, integrality);
        }
        run.finish();
        return py::none();
    }

    // Every other shape: the product of the dimensions' values.
    log({RT_STR("[SciPyCSCCodeGenerator] Fallback for "), name, RT_STR(", dims="), dims});
    py::object vtype = get(decl, RT_STR("var_type"));
    const VarKind kind = kind_of(a, vtype, name);
    std::vector<py::object> value_lists;  // per dimension: a `range` (never built as a list) or the set's values
    py::list dim_texts;
    auto eval_bound = method(self, RT_STR("_eval_bound"));
    // A range dimension: `node` holds its start and end expressions;
    // `domain_kind` and `what` name it in the error for a range past the
    // domain limit.
    auto add_range = [&](py::handle node, py::handle label, const char *domain_kind, py::handle what) {
        py::object start = eval_bound(item(node, RT_STR("start")));
        py::object end = eval_bound(item(node, RT_STR("end")));
        log({label, name, RT_STR(": start="), start, RT_STR(", end="), end});
        py::object range = resolution::int_range(start, end);
        resolution::check_range_size(a, range, domain_kind, what);
        value_lists.push_back(std::move(range));
        auto emit = method(self, RT_STR("_emit_symbolic_expr"));
        py::object s_text = emit(item(node, RT_STR("start")));
        py::object e_text = emit(item(node, RT_STR("end")));
        dim_texts.append(concat({RT_STR("range("), s_text, RT_STR(", "), e_text, RT_STR(" + 1)")}));
    };
    for (py::handle dim_h : dims) {
        py::object dim = py::reinterpret_borrow<py::object>(dim_h);
        py::object t = dim[RT_STR("type")];
        if (is(t, RT_STR("range_index"))) {
            add_range(dim, RT_STR("[SciPyCSCCodeGenerator] Range for "), "an index range of", name);
        } else if (is(t, RT_STR("named_range_dimension"))) {
            py::object range_name = dim[RT_STR("name")];
            py::object decls = rt::attr(self, RT_STR("ast"))[RT_STR("declarations")];
            py::object found = resolution::inline_range_decl(decls, range_name);
            if (!found) raise(method(self, RT_STR("_not_found_error"))(RT_STR("range"), range_name));
            add_range(found, RT_STR("[SciPyCSCCodeGenerator] Named range for "), "range", range_name);
        } else if (is(t, RT_STR("named_set_dimension"))) {
            py::object set_name = dim[RT_STR("name")];
            py::object values = named_set_values(a, self, set_name);
            log({RT_STR("[SciPyCSCCodeGenerator] Named set for "), name, RT_STR(": "), values});
            value_lists.push_back(values);
            dim_texts.append(text(set_name));
        }
    }
    py::str joined_dims = join(RT_STR(", "), dim_texts);
    method(self, RT_STR("_add_code_line"))(pt::comment_safe(
        concat({RT_STR("# OPL: dvar "), text(vtype), RT_STR(" "), name_text, RT_STR("["), joined_dims,
                RT_STR("]")})));

    // The product in order, the last dimension varying fastest; the value
    // texts are made once per value, once the product is known to be within
    // the domain limit.
    const size_t n_dims = value_lists.size();
    unsigned long long combinations = 1;
    for (auto &values : value_lists) {
        if (!PyRange_Check(values.ptr())) values = steal(PySequence_List(values.ptr()));  // the set's values, copied
        const auto n = static_cast<unsigned long long>(size(values));
        combinations = n != 0 && combinations > kMaxColumns / n ? kMaxColumns + 1 : combinations * n;
    }
    if (combinations > kMaxColumns) {
        py::object product = py::int_(1);
        for (const auto &values : value_lists)
            product = steal(PyNumber_Multiply(product.ptr(), py::int_(size(values)).ptr()));
        raise_semantic_global(a, cat({RT_STR("Domain too large: '"), name_text, RT_STR("' is indexed by "), product,
                                      RT_STR(" combinations of its index sets; the limit is "), py::int_(kMaxColumns),
                                      RT_STR(" per declaration")}));
    }
    columns::check_new_columns(a, name_text, combinations, size(var_names));
    if (combinations == 0) return py::none();  // an empty index set: no column
    std::vector<std::vector<py::object>> texts(n_dims);
    for (size_t d = 0; d < n_dims; ++d)
        for (py::handle v : value_lists[d]) texts[d].push_back(steal(PyObject_Str(v.ptr())));
    // Names made only of ASCII texts are written straight into a buffer.
    bool ascii = PyUnicode_CheckExact(name_text.ptr()) && PyUnicode_IS_ASCII(name_text.ptr());
    for (const auto &t : texts)
        for (const auto &v : t) ascii = ascii && PyUnicode_CheckExact(v.ptr()) && PyUnicode_IS_ASCII(v.ptr());
    auto ascii_view = [](py::handle s) {
        return std::string_view(static_cast<const char *>(PyUnicode_DATA(s.ptr())),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr())));
    };
    std::string buf;
    std::vector<size_t> at(n_dims, 0);
    const Py_ssize_t first = size(var_names);
    py::list combination(n_dims);
    bulk::ColumnRun run(self, var_indices, var_names, name, value_lists);
    for (bool more = true; more;) {
        py::object column;
        if (ascii) {
            buf.assign(ascii_view(name_text));
            if (n_dims == 0) buf.push_back('_');  // base + "_" for no dimensions
            for (size_t d = 0; d < n_dims; ++d) {
                buf.push_back('_');
                buf.append(ascii_view(texts[d][at[d]]));
            }
            column = ascii_str(buf.data(), buf.size());
        } else {
            for (size_t d = 0; d < n_dims; ++d) combination[d] = texts[d][at[d]];
            column = cn::underscore(name_text, combination);
        }
        log({RT_STR("[SciPyCSCCodeGenerator] Adding range-indexed variable: "), column});
        const Py_ssize_t earlier = register_column(var_indices, var_names, column);
        if (earlier >= 0) {
            std::vector<py::object> now, before;
            for (size_t d = 0; d < n_dims; ++d) now.push_back(steal(PySequence_GetItem(value_lists[d].ptr(),
                                                                                       static_cast<Py_ssize_t>(at[d]))));
            py::object other;
            if (earlier >= first) {
                // The earlier combination, from its position in the product.
                size_t rest = static_cast<size_t>(earlier - first);
                before.resize(n_dims);
                for (size_t d = n_dims; d > 0; --d) {
                    const size_t n = texts[d - 1].size();
                    before[d - 1] = steal(PySequence_GetItem(value_lists[d - 1].ptr(), static_cast<Py_ssize_t>(rest % n)));
                    rest /= n;
                }
                other = element_text(name_text, before);
            } else {
                other = other_owner(self, decl, column);
            }
            refuse_duplicate(a, column, name, element_text(name_text, now), other);
        }
        append_type_entry(kind, bounds, integrality);
        // Next combination.
        more = n_dims > 0;
        size_t d = n_dims;
        while (d > 0) {
            --d;
            if (++at[d] < texts[d].size()) break;
            at[d] = 0;
            if (d == 0) more = false;
        }
    }
    run.finish();
    return py::none();
}

}  // namespace sparseforge
