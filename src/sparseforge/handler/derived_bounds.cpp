// Bounds the model implies through its linear rows, for the big-M rows of
// columns it does not bound directly (x + y <= 10 with y >= 0 bounds x by
// 10; z == x + 5 bounds z where x is bounded).
//
// Worked out once per generator, and only when a big-M first needs a side
// that no declaration and no single-column bound gives (most models never
// pay for it): the model's linear comparisons (top-level ones and the
// members of foralls, with their filters, as the bound tightening walks
// them; never those inside implications, disjunctions or other logical
// forms, which are conditions, not constraints) are read again into rows,
// and interval propagation runs over them from the bounds known so far.
// Every bound it gives holds at every point of the model, so a big-M over
// it cuts nothing and the program needs no further bound.  Rounding is
// outwards (a relative 1e-9), and a row set past kMaxTerms terms is read
// only up to there (a subset of the rows still gives valid bounds).
//
// The result lives under the generator's `_derived_bounds`: column name to
// [lower, upper], None for a side it did not find; only sides the model did
// not bound directly are kept.
#include "../bigm/bigm.hpp"
#include "../bodies.hpp"
#include "../evaluator/common.hpp"
#include "combinations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace sparseforge::handler {

using namespace pyops;

namespace {

constexpr size_t kMaxTerms = 2'000'000;
constexpr int kRounds = 20;
constexpr double kOutwards = 1e-9;     // relative widening of each new bound
constexpr double kProgress = 1e-6;     // relative change that counts as a new bound
constexpr double kTiny = 1e-9;         // coefficients this small bound nothing

const double kInf = std::numeric_limits<double>::infinity();

struct Row {
    size_t begin, end;  // its terms
    double rhs;         // terms <= rhs
};

struct Reader {
    const rt::Args &a;
    py::handle self;
    py::object var_indices;
    std::vector<std::pair<Py_ssize_t, double>> terms;
    std::vector<Row> rows;
    bool full = false;

    // A side that stands for a truth value has no row here.
    static bool logical(py::handle node) {
        rt::RecursionGuard guard(" while deriving bounds");
        if (!PyDict_Check(node.ptr())) return false;
        py::object t = get(node, RT_STR("type"));
        if (is(t, RT_STR("parenthesized_expression"))) return logical(get(node, RT_STR("expression")));
        if (is(t, RT_STR("binop"))) return is_one_of(get(node, RT_STR("op")), {"<=", ">=", "==", "!=", "<", ">"});
        return is_one_of(t, {"constraint", "and", "or", "not", "implies", "boolean_literal"});
    }

    // Adds sign * the side's coefficients; false when a key is no column.
    bool add(py::handle coefs, double sign, std::vector<std::pair<Py_ssize_t, double>> &out) {
        bool known = true;
        evaluator::for_each_item(coefs, [&](py::handle key, py::handle coef) {
            if (!known) return;
            py::object column = PyLong_Check(key.ptr()) ? obj(key) : get(var_indices, key);
            if (column.is_none() || !is_number(coef)) {
                known = false;
                return;
            }
            const Py_ssize_t at = PyNumber_AsSsize_t(column.ptr(), PyExc_OverflowError);
            const double v = PyFloat_AsDouble(coef.ptr());
            if (PyErr_Occurred()) throw py::error_already_set();
            out.emplace_back(at, sign * v);
        });
        return known;
    }

    void comparison(py::handle node, py::handle env) {
        py::object op = get(node, RT_STR("op"));
        const bool le = is(op, RT_STR("<=")), ge = is(op, RT_STR(">=")), eq = is(op, RT_STR("=="));
        if (!le && !ge && !eq) return;
        py::object left = get(node, RT_STR("left")), right = get(node, RT_STR("right"));
        if (logical(left) || logical(right)) return;
        py::object lcoefs, lconst, rcoefs, rconst;
        try {
            py::object accumulate = rt::attr(self, RT_STR("_accumulate_sum_to_dict"));
            unpack2(accumulate(left, env, py::int_(1)), lcoefs, lconst);
            unpack2(accumulate(right, env, py::int_(1)), rcoefs, rconst);
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            return;  // the handler reports what cannot be read
        }
        if (!is_number(lconst) || !is_number(rconst)) return;
        std::vector<std::pair<Py_ssize_t, double>> row;
        if (!add(lcoefs, 1.0, row) || !add(rcoefs, -1.0, row)) return;
        // One term per column.
        std::sort(row.begin(), row.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
        size_t kept = 0;
        for (size_t k = 0; k < row.size(); ++k) {
            if (kept > 0 && row[kept - 1].first == row[k].first)
                row[kept - 1].second += row[k].second;
            else
                row[kept++] = row[k];
        }
        row.resize(kept);
        const double rhs = PyFloat_AsDouble(rconst.ptr()) - PyFloat_AsDouble(lconst.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        if (!std::isfinite(rhs)) return;
        auto put = [&](double sign) {
            const size_t begin = terms.size();
            for (const auto &[col, v] : row) terms.emplace_back(col, sign * v);
            rows.push_back({begin, terms.size(), sign * rhs});
        };
        if (le || eq) put(1.0);
        if (ge || eq) put(-1.0);
        if (terms.size() > kMaxTerms) full = true;
    }

    void constraint(py::handle node, py::handle env) {
        rt::RecursionGuard guard(" while deriving bounds");
        if (full || !PyDict_Check(node.ptr())) return;
        py::object t = get(node, RT_STR("type"));
        if (is(t, RT_STR("constraint"))) return comparison(node, env);
        if (!is(t, RT_STR("forall_constraint"))) return;
        py::object iterators = get(node, RT_STR("iterators"));
        if (!truthy(iterators)) return;
        py::object filter = get(node, RT_STR("index_constraint"));
        py::object members = forall_members(node);
        try {
            for_each_combination(a, self, iterators, env, [&](py::object env2) {
                if (full) return;
                if (!filter.is_none() && !evaluator::filter_surely_keeps(self, filter, env2)) return;
                for (py::handle m : members) constraint(m, env2);
            });
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
            // A domain that cannot be walked here teaches nothing.
        }
    }
};

double widened(double v, bool upper) { return upper ? v + kOutwards * (1.0 + std::fabs(v)) : v - kOutwards * (1.0 + std::fabs(v)); }

// Interval propagation: each row sum(a x) <= b bounds each of its columns
// by what the others leave at their most favourable bounds.
void propagate(const Reader &r, std::vector<double> &lo, std::vector<double> &hi) {
    for (int round = 0; round < kRounds; ++round) {
        bool moved = false;
        for (const Row &row : r.rows) {
            double least = 0.0;  // the row's least activity over the finite parts
            int unbounded = 0;
            Py_ssize_t unbounded_at = -1;
            for (size_t k = row.begin; k < row.end; ++k) {
                const auto &[col, v] = r.terms[k];
                if (std::fabs(v) <= kTiny) continue;
                const double end = v > 0 ? lo[static_cast<size_t>(col)] : hi[static_cast<size_t>(col)];
                if (!std::isfinite(end)) {
                    ++unbounded;
                    unbounded_at = col;
                    continue;
                }
                least += v * end;
            }
            if (unbounded > 1 || !std::isfinite(least)) continue;
            for (size_t k = row.begin; k < row.end; ++k) {
                const auto &[col, v] = r.terms[k];
                if (std::fabs(v) <= kTiny) continue;
                const size_t j = static_cast<size_t>(col);
                double others = least;
                if (unbounded == 1) {
                    if (col != unbounded_at) continue;
                } else {
                    others -= v * (v > 0 ? lo[j] : hi[j]);
                }
                const double bound = (row.rhs - others) / v;
                if (!std::isfinite(bound)) continue;
                if (v > 0) {
                    const double b = widened(bound, true);
                    if (b < hi[j] - kProgress * (1.0 + std::fabs(b))) {
                        hi[j] = b;
                        moved = true;
                    }
                } else {
                    const double b = widened(bound, false);
                    if (b > lo[j] + kProgress * (1.0 + std::fabs(b))) {
                        lo[j] = b;
                        moved = true;
                    }
                }
            }
        }
        if (!moved) break;
    }
}

}  // namespace

void derive_bounds(const rt::Args &a, py::handle self) {
    py::object held = bigm::optional_attr(self, RT_STR("_derived_bounds"));
    if (held && !held.is_none()) return;
    py::dict derived;
    rt::set_attr(self, RT_STR("_derived_bounds"), derived);  // once, even if what follows fails

    Reader r{a, self, rt::attr(self, RT_STR("var_indices")), {}, {}, false};
    py::object ast = rt::attr(self, RT_STR("ast"));
    py::object constraints = PyDict_Check(ast.ptr()) ? get(ast, RT_STR("constraints")) : py::object(py::none());
    if (constraints.is_none()) return;
    for (py::handle node : steal(PySequence_List(constraints.ptr()))) r.constraint(node, py::dict());
    if (r.rows.empty()) return;

    // The bounds known so far, by column.
    py::object names = steal(PySequence_List(rt::attr(self, RT_STR("var_names")).ptr()));
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(names.ptr()));
    std::vector<double> lo(n, -kInf), hi(n, kInf), lo0, hi0;
    for (size_t j = 0; j < n; ++j) {
        const bigm::Interval iv = bigm::column_interval(self, PyList_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(j)));
        if (iv.lo) lo[j] = *iv.lo;
        if (iv.hi) hi[j] = *iv.hi;
    }
    for (const auto &[col, v] : r.terms)
        if (col < 0 || static_cast<size_t>(col) >= n) return;  // a row over a column not listed: nothing derived
    lo0 = lo;
    hi0 = hi;
    propagate(r, lo, hi);
    for (size_t j = 0; j < n; ++j) {
        const bool new_lo = !std::isfinite(lo0[j]) && std::isfinite(lo[j]);
        const bool new_hi = !std::isfinite(hi0[j]) && std::isfinite(hi[j]);
        if (!new_lo && !new_hi) continue;
        py::list pair(2);
        pair[0] = new_lo ? py::object(py::float_(lo[j])) : py::object(py::none());
        pair[1] = new_hi ? py::object(py::float_(hi[j])) : py::object(py::none());
        set_item(derived, PyList_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(j)), pair);
    }
}

}  // namespace sparseforge::handler
