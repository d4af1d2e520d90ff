// `_build_constraints`: one constraint build.  Sets up the build scope,
// hands every constraint of the model to the handler while the evaluator may
// return symbolic booleans, then leaves the two systems on the generator
// (dense rows made on access, the right-hand-side lists themselves), writes
// the sparse-matrix lines and rewrites the earlier variable and objective
// lines with the final columns.
#include "../bigm/bigm.hpp"
#include "../code_lines.hpp"
#include "../in_use.hpp"
#include "../logging.hpp"
#include "../pytext.hpp"
#include "../solver_limits.hpp"
#include "scope.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sparseforge {

namespace pt = pytext;
using namespace pyops;
using namespace constraintbuild;

namespace {

// The first row each top-level constraint wrote in each system, in model
// order (to name the constraint of a row).
struct FirstRows {
    std::vector<Py_ssize_t> eq, ub;
};

// Each top-level constraint, in model order, to the module-level
// `_handle_constraint` with a fresh environment.
void handle_all(const Args &a, py::handle self, BuildScope &scope, FirstRows &first) {
    py::handle scope_object = scope.object();
    py::object constraints = item(rt::attr(self, RT_STR("ast")), RT_STR("constraints"));
    py::object it = steal(PyObject_GetIter(constraints.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object node = py::reinterpret_steal<py::object>(raw);
        first.eq.push_back(scope.eq.next_row);
        first.ub.push_back(scope.ub.next_row);
        a.global("_handle_constraint")(scope_object, node, py::dict());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// A coefficient the solver cannot take (solver_limits.hpp: not finite, or of
// magnitude kMatrixLimit or more) is refused naming its row, the top-level
// constraint that wrote it and its column: one pass over the nonzeros, once
// the last row is written.
void refuse_beyond_limits(const Args &a, py::handle self, const Triplets &t, const char *system,
                          const std::vector<Py_ssize_t> &first) {
    const double *data = t.data.data();
    const size_t n = t.data.size();
    size_t k = 0;
    while (k < n && std::fabs(data[k]) < kMatrixLimit) ++k;
    if (k == n) return;
    const Py_ssize_t row = t.rows[k];
    // The last constraint whose first row is at or before this one.
    const auto after = std::upper_bound(first.begin(), first.end(), row);
    std::string where = "row " + std::to_string(row) + " of A_" + system;
    if (after != first.begin()) where += " (constraints[" + std::to_string(after - first.begin() - 1) + "])";
    py::object column = item(rt::attr(self, RT_STR("var_names")), py::int_(t.cols[k]));
    raise_semantic_global(
        a, concat({RT_STR("Constraint coefficient in "), py::str(where), RT_STR(", column "), repr_of(column),
                   RT_STR(", is "), repr_of(py::float_(data[k])),
                   RT_STR(": the solver takes a constraint coefficient of magnitude below "),
                   py::str(limit_text(kMatrixLimit)),
                   RT_STR(" (a larger one is a model error to it); scale the model's data")}));
}

// The system's dense rows for the generator: an empty list without rows.
py::object dense_copy(const std::shared_ptr<const Triplets> &t, py::handle b, Py_ssize_t n_vars) {
    const Py_ssize_t n_rows = size(b);
    if (n_rows == 0 && t->rows.empty()) return py::list();
    return make_dense_rows(t, n_rows, n_vars);
}

void matrix_lines(const CodeLineWriter &add, const char *system, const Triplets &t, py::handle b) {
    const std::string s = system;
    add(concat({py::str("A_" + s + "_rows = "), pt::int_array_code(t.rows)}));
    add(concat({py::str("A_" + s + "_cols = "), pt::int_array_code(t.cols)}));
    add(concat({py::str("A_" + s + "_data = "), pt::float_array_code(t.data)}));
    add(pt::assignment(py::str("b_" + s), b));
}

void shape_line(const CodeLineWriter &add, const char *system, py::handle b, Py_ssize_t n_vars) {
    const std::string s = system;
    add(py::str("A_" + s + " = csr_matrix((A_" + s + "_data, (A_" + s + "_rows, A_" + s + "_cols)), shape=(" +
                std::to_string(size(b)) + ", " + std::to_string(n_vars) + ")) if len(b_" + s +
                ") > 0 else None"));
}

// The line positions the data section wrote, which the rewrite leaves
// alone (a data entry may carry one of the rewritten names): [start, end).
std::pair<Py_ssize_t, Py_ssize_t> data_section_lines(py::handle self) {
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_data_section_lines").ptr(), &raw) < 0)
        throw py::error_already_set();
    py::object span = py::reinterpret_steal<py::object>(raw);
    if (!span || !PyTuple_CheckExact(span.ptr()) || PyTuple_GET_SIZE(span.ptr()) != 2) return {0, 0};
    Py_ssize_t start = PyLong_AsSsize_t(PyTuple_GET_ITEM(span.ptr(), 0));
    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(span.ptr(), 1));
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return {0, 0};
    }
    return {start, end};
}

// Every earlier line that begins "var_names = ", "bounds = ",
// "integrality = " or "c = " gets the final contents; `c` is first padded
// with 0.0 or cut to the column count.  In a run that writes the variable
// lines at its end (VariableLinesAtEnd), which removes every earlier one,
// only the `c` lines.
void rewrite_variable_lines(py::handle self) {
    py::object lines = rt::attr(self, RT_STR("scipy_code_lines"));
    const auto [skip_from, skip_to] = data_section_lines(self);
    const std::array<py::handle, 4> prefixes = {RT_STR("var_names = "), RT_STR("bounds = "),
                                                RT_STR("integrality = "), RT_STR("c = ")};
    const size_t first_prefix = VariableLinesAtEnd::active(self) ? 3 : 0;
    std::array<py::object, 4> texts;  // made at the first line that needs them
    auto final_text = [&](size_t which) -> py::object {
        if (texts[which]) return texts[which];
        py::object var_names = rt::attr(self, RT_STR("var_names"));
        switch (which) {
            case 0: texts[0] = pt::assignment(RT_STR("var_names"), var_names); break;
            case 1: texts[1] = pt::bounds_assignment(RT_STR("bounds"), rt::attr(self, RT_STR("bounds"))); break;
            case 2: texts[2] = pt::assignment(RT_STR("integrality"), rt::attr(self, RT_STR("integrality"))); break;
            default: {
                if (!rt::hasattr(self, RT_STR("c"))) return py::object();
                py::object c = rt::attr(self, RT_STR("c"));
                const Py_ssize_t n = size(var_names);
                if (size(c) < n) {
                    py::list zeros(static_cast<size_t>(n - size(c)));
                    for (size_t k = 0; k < zeros.size(); ++k) zeros[k] = py::float_(0.0);
                    rt::attr(c, RT_STR("extend"))(zeros);
                } else if (size(c) > n) {
                    c = steal(PySequence_GetSlice(c.ptr(), 0, n));
                    rt::set_attr(self, RT_STR("c"), c);
                }
                // Not kept: a later line sees `c` as it stands then.
                return pt::assignment(RT_STR("c"), c);
            }
        }
        return texts[which];
    };
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        if (i >= skip_from && i < skip_to) continue;
        py::object line = PyList_CheckExact(lines.ptr()) ? obj(PyList_GET_ITEM(lines.ptr(), i)) : item(lines, i);
        if (!PyUnicode_Check(line.ptr())) continue;
        for (size_t p = first_prefix; p < prefixes.size(); ++p) {
            const Py_ssize_t match = PyUnicode_Tailmatch(line.ptr(), prefixes[p].ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (match < 0) throw py::error_already_set();
            if (!match) continue;
            py::object replacement = final_text(p);
            if (replacement) set_item(lines, py::int_(i), replacement);
            break;
        }
    }
}

// The bounds the build's big-M rows assumed (`_assumed_bounds`, see
// bigm/assumed_bounds.cpp) become bounds of their columns wherever the
// registry holds none as tight, each with a warning (the first
// kNamedWarnings by name, the others counted in one line); what changed is
// kept in `_stated_assumptions` as (name, lower, upper) tuples (None for a
// side not stated) for the program's results.
constexpr Py_ssize_t kNamedWarnings = 10;

void state_assumed_bounds(const Args &a, py::handle self) {
    py::object held = bigm::optional_attr(self, RT_STR("_assumed_bounds"));
    if (!held || !PyDict_Check(held.ptr()) || PyDict_GET_SIZE(held.ptr()) == 0) return;
    py::object stated = bigm::optional_attr(self, RT_STR("_stated_assumptions"));
    if (!stated || !PyList_Check(stated.ptr())) {
        stated = py::list();
        rt::set_attr(self, RT_STR("_stated_assumptions"), stated);
    }
    py::object bounds = rt::attr(self, RT_STR("bounds"));
    py::object var_indices = rt::attr(self, RT_STR("var_indices"));
    py::object logger = logs::module_logger(a);
    py::object entries = steal(PySequence_List(steal(PyDict_Items(held.ptr())).ptr()));
    Py_ssize_t warned = 0;
    for (py::handle entry : entries) {
        py::object name = item(entry, 0), pair = item(entry, 1);
        py::object column = get(var_indices, name);
        if (column.is_none()) continue;
        py::object lo, hi;
        unpack2(item(bounds, column), lo, hi);
        const bigm::Side assumed_lo = bigm::bound_of(item(pair, 0)), assumed_hi = bigm::bound_of(item(pair, 1));
        const bigm::Side known_lo = bigm::bound_of(lo), known_hi = bigm::bound_of(hi);
        const bool raise_lo = assumed_lo && (!known_lo || *known_lo < *assumed_lo);
        const bool lower_hi = assumed_hi && (!known_hi || *known_hi > *assumed_hi);
        if (!raise_lo && !lower_hi) continue;
        py::object new_lo = raise_lo ? py::object(py::float_(*assumed_lo)) : lo;
        py::object new_hi = lower_hi ? py::object(py::float_(*assumed_hi)) : hi;
        py::list pair_now(2);
        pair_now[0] = new_lo;
        pair_now[1] = new_hi;
        set_item(bounds, column, pair_now);
        list_append(stated, py::make_tuple(name, raise_lo ? new_lo : py::object(py::none()),
                                           lower_hi ? new_hi : py::object(py::none())));
        if (++warned > kNamedWarnings) continue;
        const char *sides = raise_lo && lower_hi ? "lower or upper" : raise_lo ? "lower" : "upper";
        py::object shown = text(name);
        py::list parts;
        auto put = [&](py::handle part) { list_append(parts, part); };
        put(RT_STR("[SciPyCSCCodeGenerator] Column '"));
        put(shown);
        put(py::str(std::string("' has no ") + sides + " bound in the model; its big-M rows assume "));
        if (raise_lo) put(concat({shown, RT_STR(" >= "), py::str(rt::float_text(*assumed_lo))}));
        if (raise_lo && lower_hi) put(RT_STR(" and "));
        if (lower_hi) put(concat({shown, RT_STR(" <= "), py::str(rt::float_text(*assumed_hi))}));
        put(RT_STR(", which the program states as its bound: bound '"));
        put(shown);
        put(RT_STR("' in the model if its values may lie beyond"));
        rt::attr(logger, RT_STR("warning"))(join(RT_STR(""), parts));
    }
    if (warned > kNamedWarnings)
        rt::attr(logger, RT_STR("warning"))(py::str(
            "[SciPyCSCCodeGenerator] " + std::to_string(warned - kNamedWarnings) +
            " more columns have no bound in the model on a side their big-M rows need; the bounds the rows "
            "assume are stated in the program's assumed_bounds"));
}

}  // namespace

py::object gen_build_constraints(Args &a) {
    auto [self] = a.take<1>();
    GeneratorInUse in_use(self, Use::Phase);
    CodeLineWriter add(self);
    add("# Constraints (sparse)");
    logs::DebugLog log(a);
    log({RT_STR("[SciPyCSCCodeGenerator] Entering _build_constraints")});

    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_allow_symbolic_bool").ptr(), &raw) < 0)
        throw py::error_already_set();
    py::object prev_sym = raw ? py::reinterpret_steal<py::object>(raw) : py::object(py::bool_(false));
    rt::set_attr(self, RT_STR("_allow_symbolic_bool"), py::bool_(true));

    // The scope: counters at 0, empty row lists, caches.
    py::object scope_object = make_scope(a, self);
    BuildScope &scope = scope_of(scope_object);
    if (!rt::hasattr(self, RT_STR("_collected_lbs"))) {
        rt::set_attr(self, RT_STR("_collected_lbs"), py::dict());
        rt::set_attr(self, RT_STR("_collected_ubs"), py::dict());
    }
    rt::set_attr(self, RT_STR("aux_created"), py::list());
    scope.subtree_var_cache = rt::attr(self, RT_STR("_bool_subtree_cache"));
    scope.comparison_truth_cache = rt::attr(self, RT_STR("_comparison_truth_cache"));

    FirstRows first;
    try {
        handle_all(a, self, scope, first);
    } catch (...) {
        rt::PendingErrorAside aside;
        scope.close();
        rt::set_attr(self, RT_STR("_allow_symbolic_bool"), prev_sym);
        throw;
    }
    scope.close();
    rt::set_attr(self, RT_STR("_allow_symbolic_bool"), prev_sym);
    state_assumed_bounds(a, self);

    // The systems on the generator.
    const Py_ssize_t n_vars = size(rt::attr(self, RT_STR("var_names")));
    auto eq = std::make_shared<const Triplets>(std::move(scope.eq.triplets));
    auto ub = std::make_shared<const Triplets>(std::move(scope.ub.triplets));
    py::object b_eq = scope.eq.b, b_ub = scope.ub.b;
    refuse_beyond_limits(a, self, *eq, "eq", first.eq);
    refuse_beyond_limits(a, self, *ub, "ub", first.ub);
    py::object dense_eq = dense_copy(eq, b_eq, n_vars);
    rt::set_attr(self, RT_STR("A_eq"), dense_eq);
    rt::set_attr(self, RT_STR("b_eq"), b_eq);
    py::object dense_ub = dense_copy(ub, b_ub, n_vars);
    rt::set_attr(self, RT_STR("A_ub"), dense_ub);
    rt::set_attr(self, RT_STR("b_ub"), b_ub);

    add("from scipy.sparse import csr_matrix");
    matrix_lines(add, "eq", *eq, b_eq);
    matrix_lines(add, "ub", *ub, b_ub);
    shape_line(add, "eq", b_eq, n_vars);
    shape_line(add, "ub", b_ub, n_vars);

    rewrite_variable_lines(self);
    return py::none();
}

}  // namespace sparseforge
