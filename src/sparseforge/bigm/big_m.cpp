// Big-M of a comparison: the width of left minus right over what is known of
// its columns.  A column's interval is its registry entry (declared bounds,
// as tightened from simple constraints; [0, 1] for auxiliary columns)
// intersected with the bounds collected from the model's simple
// constraints; only where neither bounds a side is a bound assumed
// (-1000 / 1000, see assumed_bounds.cpp), and then the program states it.  Ignoring the declared bounds would make M too small for a
// column declared wider than the stand-ins, and the truth rows would then
// cut off part of the model.
#include "../bodies.hpp"
#include "../evaluator/common.hpp"
#include "bigm.hpp"

#include <cmath>
#include <limits>

namespace sparseforge::bigm {

using namespace pyops;

double number_of(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected a number, got %.200s", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::dict difference_coefs(py::handle left, py::handle right) {
    py::dict out = PyDict_Check(left.ptr()) ? py::reinterpret_steal<py::dict>(steal(PyDict_Copy(left.ptr())).release())
                                            : py::reinterpret_steal<py::dict>(
                                                  steal(PyObject_CallOneArg((PyObject *)&PyDict_Type, left.ptr()))
                                                      .release());
    py::object zero = evaluator::float_of(0.0);
    evaluator::for_each_item(right, [&](py::handle name, py::handle coef) {
        set_item(out, name, evaluator::sub(get(out, name, zero), coef));
    });
    return out;
}

// A finite number, or nothing (None, a non-number, inf, nan).
Side bound_of(py::handle v) {
    if (!v || v.is_none() || !is_number(v)) return std::nullopt;
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

py::object optional_attr(py::handle self, py::handle name) {
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), name.ptr(), &raw) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(raw);
}

Interval column_interval(py::handle self, py::handle name) { return column_bounds(self, name).interval; }

ColumnBounds column_bounds(py::handle self, py::handle name) {
    ColumnBounds cb;
    Interval &out = cb.interval;
    // The registry: a failure to read it only means it tells nothing.
    try {
        py::object column = get(rt::attr(self, RT_STR("var_indices")), name);
        if (!column.is_none()) {
            py::object entry = item(rt::attr(self, RT_STR("bounds")), column);
            py::object lo, hi;
            unpack2(entry, lo, hi);
            out.lo = bound_of(lo);
            out.hi = bound_of(hi);
        }
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        out = Interval{};
    }
    // The collected bounds narrow it.
    if (py::object lbs = optional_attr(self, RT_STR("_collected_lbs")); lbs && !lbs.is_none()) {
        if (Side v = bound_of(get(lbs, name))) {
            cb.collected[0] = true;
            if (!out.lo || *v > *out.lo) out.lo = v;
        }
    }
    if (py::object ubs = optional_attr(self, RT_STR("_collected_ubs")); ubs && !ubs.is_none()) {
        if (Side v = bound_of(get(ubs, name))) {
            cb.collected[1] = true;
            if (!out.hi || *v < *out.hi) out.hi = v;
        }
    }
    return cb;
}

double big_m_of(const rt::Args &a, py::handle self, py::handle coefs, double constant) {
    double f_min = constant, f_max = constant;
    evaluator::for_each_item(coefs, [&](py::handle name, py::handle coef_obj) {
        const double coef = number_of(coef_obj);
        const Interval iv = filled(a, self, name, column_interval(self, name));
        const double lb = *iv.lo, ub = *iv.hi;
        if (coef >= 0) {
            f_min += coef * lb;
            f_max += coef * ub;
        } else {
            f_min += coef * ub;
            f_max += coef * lb;
        }
    });
    if (!std::isfinite(f_min) || !std::isfinite(f_max)) return std::numeric_limits<double>::infinity();
    double width = std::fabs(f_min);
    if (std::fabs(f_max) > width) width = std::fabs(f_max);
    if (std::fabs(f_max - f_min) > width) width = std::fabs(f_max - f_min);
    return width + 1.0 > 1.0 ? width + 1.0 : 1.0;
}

double big_m_default(const rt::Args &a) { return number_of(a.global("BIG_M_DEFAULT")); }
double bool_eps(const rt::Args &a) { return number_of(a.global("BOOL_EPS")); }

}  // namespace sparseforge::bigm

namespace sparseforge {

using namespace pyops;

// `_big_m_for_comparison(comp, env=None)`: never fails once its arguments
// have passed their checks; whatever goes wrong gives BIG_M_DEFAULT.
py::object gen_big_m_for_comparison(Args &a) {
    auto [self, comp, env] = a.take<3>();
    try {
        py::object env_eval = PyDict_Check(env.ptr()) && PyDict_GET_SIZE(env.ptr()) > 0 ? obj(env) : py::dict();
        auto eval_expr = method(self, RT_STR("_eval_expr"));
        py::object coef_lhs, const_lhs, coef_rhs, const_rhs;
        unpack2(eval_expr(get(comp, RT_STR("left")), env_eval), coef_lhs, const_lhs);
        py::object right = get(comp, RT_STR("right"));
        if (PyDict_Check(right.ptr())) {
            unpack2(eval_expr(right, env_eval), coef_rhs, const_rhs);
        } else {
            coef_rhs = py::dict();
            const_rhs = is_number(right) ? right : evaluator::float_of(0.0);
        }
        py::dict coefs = bigm::difference_coefs(coef_lhs, coef_rhs);
        const double constant = bigm::number_of(steal(PyNumber_Subtract(const_lhs.ptr(), const_rhs.ptr())));
        const double m = bigm::big_m_of(a, self, coefs, constant);
        if (std::isfinite(m)) return py::float_(m);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    return a.global("BIG_M_DEFAULT");
}

}  // namespace sparseforge
