// minl and maxl: the smallest and the largest of ground arguments.
#include "bodies.hpp"
#include "common.hpp"

#include <vector>

namespace sparseforge::evaluator {

namespace {

// Each argument is evaluated once, in written order, and turned into a double before comparing
// starts, so one bad argument raises an error whatever the others hold.
py::object extreme(const Args &a, bool want_max) {
    auto [self, expr, env] = a.take<3>();
    const char *fn = want_max ? "maxl()" : "minl()";
    const char *argument = want_max ? "an argument of maxl()" : "an argument of minl()";
    std::vector<double> vals;
    py::object args = get(expr, RT_STR("args"), py::list());
    for (py::handle arg : args) {
        py::object coef, v;
        unpack2(eval(self, arg, env), coef, v);
        // Tested before the value: an argument with decision variables has coefficients, and
        // comparing its constant part alone would ignore them.
        if (has_coefs(coef)) semantic(a, data_only_message(argument));
        py::object f;
        if (PyBool_Check(v.ptr())) {
            f = float_of(v.ptr() == Py_True ? 1.0 : 0.0);
        } else if (is_number(v)) {
            f = to_float(v);
        } else if (PyUnicode_Check(v.ptr())) {
            // Text is parsed by Python's own float rules, so " 2.5 " counts as 2.5, while "abc"
            // raises and is reported with the offending text.
            try {
                f = steal(PyFloat_FromString(v.ptr()));
            } catch (py::error_already_set &e) {
                if (!ordinary(e)) throw;
                semantic(a, cat({RT_STR("Non-numeric argument '"), v, RT_STR("' in "), py::str(fn)}));
            }
        } else {
            semantic(a, cat({RT_STR("Unsupported argument type in "), py::str(fn), RT_STR(": "), type_of(v)}));
        }
        vals.push_back(PyFloat_AS_DOUBLE(f.ptr()));
    }
    // Has to come before vals[0] is read, which an empty vector does not have.
    if (vals.empty()) semantic(a, cat({py::str(fn), RT_STR(" requires at least one argument")}));
    // Python's min / max: the running result changes only for a strictly
    // smaller (larger) value, so the first of equal values stays.
    double best = vals[0];
    // For maxl over 2, 5, 5 best goes from 2 to 5 and stays. Comparisons with NaN are false, so a
    // leading NaN is kept and a later one is passed over.
    for (size_t i = 1; i < vals.size(); ++i)
        if (want_max ? vals[i] > best : vals[i] < best) best = vals[i];
    return constant(float_of(best));
}

}  // namespace

py::object ev_eval_minl(Args &a) { return extreme(a, false); }

py::object ev_eval_maxl(Args &a) { return extreme(a, true); }

}  // namespace sparseforge::evaluator
