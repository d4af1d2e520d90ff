// The largest coefficients the solver takes.  HiGHS, through SciPy's
// linprog, reads a cost of magnitude 1e20 or more as infinite and stops with
// a status linprog does not recognise (4), and takes a constraint
// coefficient of magnitude 1e15 or more as a model error, which linprog
// reports as infeasible (2); an infinite or NaN coefficient fares no better.
// A model whose final coefficients reach these (a datum of 1e300, a product
// of finite data that overflows) is refused with a SemanticError before its
// program is written, naming where and the value: the objective phase checks
// the cost vector and the constant (linearforms/objective.cpp), the
// constraint build its triplets once after the last row
// (constraintbuild/frame.cpp).  Right-hand sides and bounds are held to
// neither: there a magnitude of 1e20 or more (or an infinity) means no
// limit, as the model intends.
#pragma once

#include <cstdio>
#include <string>

namespace sparseforge {

inline constexpr double kCostLimit = 1e20;    // |c[j]| must stay below
inline constexpr double kMatrixLimit = 1e15;  // |A[i, j]| must stay below

// A limit as a message writes it ("1e+20").
inline std::string limit_text(double limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", limit);
    return text;
}

}  // namespace sparseforge
