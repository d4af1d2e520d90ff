// generate_code: the order of the phases and the fixed parts of the program.
#include "../linearforms/bodies.hpp"
#include "../pytext.hpp"
#include "../code_lines.hpp"
#include "../in_use.hpp"
#include "expression_size.hpp"
#include "missing_data.hpp"

#include <array>
#include <utility>

namespace sparseforge {

namespace pt = pytext;
using namespace pyops;

namespace {

// Writes lines through the generator's own `_add_code_line` and moves its
// indentation level.
struct Writer {
    py::handle self;
    void line(py::handle text) const { method(self, RT_STR("_add_code_line"))(text); }
    void line(const char *text) const { line(py::str(text)); }
    void shift(int by) const {
        py::object level = rt::attr(self, RT_STR("indent_level"));
        py::object delta = py::int_(by);
        rt::set_attr(self, RT_STR("indent_level"), steal(PyNumber_InPlaceAdd(level.ptr(), delta.ptr())));
    }
};

// The block that replaces the solver call for a model without columns: the
// right-hand sides decide feasibility, and the objective is a constant.
void short_circuit(const Args &a, const Writer &w) {
    py::handle self = w.self;
    py::object tol = py::float_(1e-9), neg_tol = py::float_(-1e-9);
    bool beq_ok = true;
    for (py::handle v : rt::attr(self, RT_STR("b_eq"))) {
        py::object mag = steal(PyNumber_Absolute(v.ptr()));
        if (!compare(mag, tol, Py_LE)) {
            beq_ok = false;
            break;
        }
    }
    bool bub_ok = true;
    for (py::handle v : rt::attr(self, RT_STR("b_ub"))) {
        if (!compare(v, neg_tol, Py_GE)) {
            bub_ok = false;
            break;
        }
    }

    // The objective's constant value.  A failure to evaluate it is a model
    // error and propagates; so does a value that is not a number, rather than
    // a made-up 0.0 being reported as optimal.
    py::object expression = rt::attr(self, RT_STR("ast"))[RT_STR("objective")][RT_STR("expression")];
    py::object result = method(self, RT_STR("_eval_expr"))(expression, py::dict());
    py::object coefs, value;
    unpack2(result, coefs, value);
    if (!(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) {
        raise_semantic_global(a, concat({RT_STR("Objective of a model without decision variables is not a number: "),
                                  repr_of(value)}));
    }
    double objective = PyFloat_AsDouble(value.ptr());
    if (objective == -1.0 && PyErr_Occurred()) throw py::error_already_set();

    w.line("");
    w.line("# No decision variables: short-circuit without linprog");
    w.line("results = {}");
    if (beq_ok && bub_ok) {
        w.line("results['status'] = 'OPTIMAL'");
        w.line(py::str("results['objective_value'] = " + rt::float_code(objective)));
    } else {
        w.line("results['status'] = 'INFEASIBLE'");
        w.line("results['objective_value'] = None");
    }
    w.line("results['solution'] = {}");
    w.line("results_container['scipy_output'] = results");
}

const char *const kLinprogPlain =
    "res = linprog(c, A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq if b_eq else None, "
    "bounds=bounds, method='highs')";
const char *const kLinprogInteger =
    "res = linprog(c, A_ub=A_ub, b_ub=b_ub if b_ub else None, A_eq=A_eq, b_eq=b_eq if b_eq else None, "
    "bounds=bounds, method='highs', integrality=integrality)";

// Where the model leaves a column unbounded on a side its big-M rows need,
// the rows assumed a bound there, which the program states
// (`assumed_bounds`): a solution that ends on one is reported in the
// results' `warnings`, as the optimum may lie beyond it.
void assumption_checks(const Writer &w, py::handle r) {
    auto rl = [&](const char *tail) { w.line(concat({text(r), py::str(tail)})); };
    w.line("warnings = []");
    w.line("for name, low, high in assumed_bounds:");
    w.shift(1);
    w.line("for side, limit in (('lower', low), ('upper', high)):");
    w.shift(1);
    w.line("if limit is not None and abs(solution[name] - limit) <= 1e-6 * (1.0 + abs(limit)):");
    w.shift(1);
    w.line("warnings.append(f'{name} = {solution[name]} is at the {side} bound {limit} that the big-M rows "
           "assumed, as the model gives {name} no {side} bound: the optimum may lie beyond it; bound {name} "
           "in the model')");
    w.shift(-1);
    w.shift(-1);
    w.shift(-1);
    w.line("if warnings:");
    w.shift(1);
    rl("['warnings'] = warnings");
    w.shift(-1);
}

void solver_part(const Writer &w, bool any_integer, bool assumptions) {
    py::str r = text(rt::attr(w.self, RT_STR("results_varname")));
    auto rl = [&](const char *tail) { w.line(concat({r, py::str(tail)})); };
    w.line("");
    rl(" = {}");
    w.line("try:");
    w.shift(1);
    w.line("start_time = time.time()");
    w.line(any_integer ? kLinprogInteger : kLinprogPlain);
    w.line("end_time = time.time()");
    w.line("status_map = {0: 'OPTIMAL', 1: 'ITERATION_LIMIT', 2: 'INFEASIBLE', 3: 'UNBOUNDED'}");
    w.line("status_str = status_map.get(res.status, 'ERROR')");
    w.line("if res.success and res.status == 0:");
    w.shift(1);
    w.line("print('Optimal solution found:')");
    w.line("solution = {}");
    w.line("for i, name in enumerate(var_names):");
    w.shift(1);
    w.line("solution[name] = res.x[i]");
    w.line("if abs(res.x[i]) > 1e-8:");
    w.shift(1);
    w.line("print(f'{name}: {res.x[i]}')");
    w.shift(-1);
    w.shift(-1);
    w.line("# Patch: Fix objective sign for maximization");
    w.line("objective_value = res.fun");
    w.line("if sense == 'maximize':");
    w.shift(1);
    w.line("objective_value = -objective_value");
    w.shift(-1);
    w.line("objective_value += objective_offset");
    w.line("print(f'Objective value: {objective_value}')");
    rl("['solution'] = solution");
    rl("['objective_value'] = objective_value");
    rl("['status'] = status_str");
    w.line("stats = {}");
    w.line("stats['status'] = res.status");
    w.line("stats['message'] = res.message");
    w.line("stats['nit'] = res.nit");
    w.line("stats['crossover_nit'] = getattr(res, 'crossover_nit', None)");
    w.line("stats['time'] = end_time - start_time");
    rl("['stats'] = stats");
    if (assumptions) assumption_checks(w, r);
    w.shift(-1);
    w.line("else:");
    w.shift(1);
    w.line("print('Optimization failed: ' + res.message)");
    rl("['status'] = status_str");
    rl("['message'] = res.message");
    rl("['objective_value'] = None");
    w.shift(-1);
    w.shift(-1);
    w.line("except Exception as e:");
    w.shift(1);
    rl("['status'] = 'ERROR'");
    rl("['message'] = str(e)");
    rl("['objective_value'] = None");
    w.shift(-1);
    w.line(concat({RT_STR("results_container['scipy_output'] = "), r}));
}

// line.strip().startswith(prefixes), read directly for an exact str.
bool variable_line(py::handle line, py::handle prefixes) {
    PyObject *s = line.ptr();
    if (!PyUnicode_CheckExact(s)) {
        py::object stripped = rt::attr(line, RT_STR("strip"))();
        return truthy(rt::attr(stripped, RT_STR("startswith"))(prefixes));
    }
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(s);
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(prefixes.ptr()); ++k) {
        PyObject *p = PyTuple_GET_ITEM(prefixes.ptr(), k);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        if (end - start < n) continue;
        const char *text = static_cast<const char *>(PyUnicode_DATA(p));  // ASCII
        Py_ssize_t i = 0;
        while (i < n && PyUnicode_READ(kind, data, start + i) == static_cast<Py_UCS4>(text[i])) ++i;
        if (i == n) return true;
    }
    return false;
}

py::object joined_buffer(py::handle self) {
    py::object lines = rt::attr(self, RT_STR("scipy_code_lines"));
    return join(RT_STR("\n"), lines);
}

py::object generate(const Args &a, py::handle self) {
    Writer w{self};
    // Expressions whose shared nodes make trees too large to walk are
    // refused before any phase walks them.
    driver::refuse_expanding_expressions(a, self);

    // Preamble.
    py::object ast = rt::attr(self, RT_STR("ast"));
    py::object objective = get(ast, RT_STR("objective"), py::dict());
    py::object sense = get(objective, RT_STR("type"), RT_STR("minimize"));
    // Only "maximize" turns the objective round: any other type than the two
    // would be minimised without a word ("maximise", "Maximize", "max").
    if (!is_one_of(sense, {"minimize", "maximize"})) {
        raise_semantic_global(a, concat({RT_STR("Unknown objective type "), repr_of(sense),
                                         RT_STR(": the objective's type is 'minimize' or 'maximize'")}));
    }
    w.line("import numpy as np");
    w.line("import time");
    w.line("from scipy.optimize import linprog");
    w.line("from scipy.sparse import csr_matrix");
    w.line("try:");
    w.shift(1);
    w.line("results_container");
    w.shift(-1);
    w.line("except NameError:");
    w.shift(1);
    w.line("results_container = {}");
    w.shift(-1);
    // A string literal, whatever the model wrote as its objective type (the
    // literal written by code_repr: a str subclass's own repr could be any
    // code).
    w.line(concat({RT_STR("sense = "), pt::code_repr(text(sense))}));
    w.line("");

    // Sets and parameters whose value only the data could give and that the
    // model uses are refused, all of them named (else the first whose data
    // no reading takes), before the data section
    // stores the sets it writes and before any value is read.
    driver::refuse_missing_data(a, self, driver::externals_without_data(self),
                                driver::externals_with_misfit_data(self));
    method(self, RT_STR("_generate_data_declarations"))(rt::attr(self, RT_STR("data_dict")));
    w.line("");
    w.line("# Build LP vectors/matrices");
    method(self, RT_STR("_build_variables"))();
    method(self, RT_STR("_build_objective"))();
    method(self, RT_STR("_build_constraints"))();

    py::object var_names = rt::attr(self, RT_STR("var_names"));
    if (!truthy(var_names)) {
        short_circuit(a, w);
        return joined_buffer(self);
    }

    // Columns registered late (auxiliaries) get default entries.
    py::object bounds = rt::attr(self, RT_STR("bounds"));
    py::object integrality = rt::attr(self, RT_STR("integrality"));
    while (size(bounds) < size(var_names)) {
        py::list pair(2);
        pair[0] = py::int_(0);
        pair[1] = py::int_(1);
        rt::attr(bounds, RT_STR("append"))(pair);
    }
    while (size(integrality) < size(var_names)) rt::attr(integrality, RT_STR("append"))(py::int_(1));

    // The variable lines move to just before the solver call.
    py::object prefixes = py::make_tuple(RT_STR("var_names = "), RT_STR("bounds = "), RT_STR("integrality = "));
    py::list kept;
    for (py::handle line : rt::attr(self, RT_STR("scipy_code_lines"))) {
        if (!variable_line(line, prefixes)) list_append(kept, line);
    }
    rt::set_attr(self, RT_STR("scipy_code_lines"), kept);

    w.line(pt::assignment(RT_STR("var_names"), var_names));
    w.line(pt::bounds_assignment(RT_STR("bounds"), bounds));
    w.line(pt::assignment(RT_STR("integrality"), integrality));
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), RT_STR("_stated_assumptions").ptr(), &raw) < 0)
        throw py::error_already_set();
    py::object stated = py::reinterpret_steal<py::object>(raw);
    const bool assumptions = stated && PyList_Check(stated.ptr()) && PyList_GET_SIZE(stated.ptr()) > 0;
    if (assumptions) {
        w.line("# Bounds the model does not state, assumed by its big-M rows: (column, lower, upper)");
        w.line(pt::assignment(RT_STR("assumed_bounds"), stated));
    }

    bool any_integer = false;
    for (py::handle v : integrality) {
        if (truthy(v)) {
            any_integer = true;
            break;
        }
    }
    solver_part(w, any_integer, assumptions);
    return joined_buffer(self);
}

// The cyclic collector is paused while a program is generated: generation
// makes millions of long-lived containers (bounds pairs, coefficient dicts,
// rows) and no cyclic garbage to speak of, and the collector's passes over
// them cost up to a tenth of the time on large models.  It runs again afterwards
// as it was before (a generation inside another leaves it to the outer one).
class CollectorPaused {
  public:
    CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPaused() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused &) = delete;
    CollectorPaused &operator=(const CollectorPaused &) = delete;

  private:
    bool was_enabled_;
};

}  // namespace

py::object gen_generate_code(Args &a) {
    auto [self] = a.take<1>();
    // Refused while the generator is in use, and once it has generated its
    // program (in_use.hpp), before anything is touched.
    GeneratorInUse in_use(self, Use::Program);
    refuse_second_program(self);
    py::object program;
    CollectorPaused paused;
    try {
        VariableLinesAtEnd at_end(self);
        program = generate(a, self);
    } catch (...) {
        // The generation's error propagates, whatever letting go meets.
        rt::PendingErrorAside aside;
        try {
            linearforms::release_evaluator(self);
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
        }
        throw;
    }
    linearforms::release_evaluator(self);
    note_program_generated(self);
    return program;
}

}  // namespace sparseforge
