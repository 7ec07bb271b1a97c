// Bridges of truncated variables: Kendall's tau-a implied at latent
// correlation r between a truncated variable and a continuous, a binary-type
// or another truncated variable, their slopes in r and their inversion.
//
// A truncated variable is X = 0 when its latent normal Z is at most its
// threshold delta = Phi^-1(pi0), pi0 the share of rows at its smallest
// value, and X = g(Z) > 0 above it, g increasing (a zero-inflated variable).
// A binary-type variable is 1(Z > delta). With (Z1', Z2') an independent
// copy of (Z1, Z2), tau-a = E sign(X1 - X1') sign(X2 - X2'), and
// X1 > X1' exactly when Z1 > delta1 and Z1 > Z1' for a truncated X1. With
// W = (Z - Z') / sqrt(2), every term is an orthant probability of
// (Z1, W1, Z2, W2) or of (Z1, W1, Z2', W2'), W2' = -W2, whose correlations
// are 1 / sqrt(2) within a variable and r, r / sqrt(2) or 0 across:
//
//   truncated-continuous, tau = 2 E[1(X1 > X1') sign(Z2 - Z2')]:
//     F(r) = 4 P(Z1 > d1, W1 > 0, W2 > 0) - 2 P(Z1 > d1, W1 > 0),
//     corr(Z1, W2) = r / sqrt(2), corr(W1, W2) = r;
//   truncated-binary, sign(X2 - X2') = 1(Z2 > d2) - 1(Z2' > d2):
//     F(r) = 2 P(Z1 > d1, W1 > 0, Z2 > d2) - 2 P(Z1 > d1, W1 > 0, Z2' > d2),
//     corr(Z1, Z2) = r, corr(W1, Z2) = r / sqrt(2); corr(W1, Z2') = -r / sqrt(2);
//   truncated-truncated, tau = 2 P(X1 > X1', X2 > X2') - 2 P(X1 > X1', X2 < X2'):
//     F(r) = 2 P(Z1 > d1, W1 > 0, Z2 > d2, W2 > 0)
//          - 2 P(Z1 > d1, W1 > 0, Z2' > d2, W2' > 0),
//     across r, r / sqrt(2), r / sqrt(2), r and 0, -r / sqrt(2), -r / sqrt(2), -r.
//
// These are the bridges of Yoon, Carroll & Gaynanova (2020, Biometrika 107,
// 609-625) in orthant form. Each is 0 at r = 0 (the two orthants coincide,
// or the first is half of the second), so F(r) is the path integral of its
// slope from 0 (mvn.h), with no difference of nearly equal probabilities.
// As d1 -> -infinity (no zeros) they tend to the bridges without truncation:
// 2 asin(r) / pi, the binary-continuous one and, for two truncated
// variables, the truncated-continuous one.
#ifndef TAVREK_KERNELS_TRUNCATED_H
#define TAVREK_KERNELS_TRUNCATED_H

#include <cstddef>

#include "mvn.h"

namespace tavrek_kernels {

enum class TruncatedKind { continuous = 1, binary = 2, truncated = 3 };

// The bridge of a truncated variable with threshold d1 against a partner of
// the given kind with threshold d2 (unused against a continuous one):
// F = coef (U(first) - U(second)), the second orthant absent for a
// continuous partner.
struct TruncatedBridge {
  int dim;                   // 3 (continuous, binary partner) or 4
  double coef;
  bool two;                  // whether the second orthant is subtracted
  OrthantFamily<3> first3, second3;
  OrthantFamily<4> first4, second4;
};

TruncatedBridge make_truncated_bridge(TruncatedKind partner, double d1, double d2);

// F'(r) and F(r), |r| < 1; F(r) - F(from) as the integral of F' over [from, r].
double truncated_slope(const TruncatedBridge& bridge, double r);
double truncated_value(const TruncatedBridge& bridge, double r);
double truncated_change(const TruncatedBridge& bridge, double from, double to);

// Inversion: the r in [-bound, bound] with F(r) = tau, found on Chebyshev
// interpolants of the bridge's slope in theta = asin(r) (chebyshev.h), panel
// by panel from r = 0 towards tau, each trusted only when its last
// coefficients are below chebyshev_tol (halved until then). A tau at or
// beyond F(+-bound) gives that bound, side +-1; the bound a pair reaches thus
// depends on both thresholds. A NaN tau or threshold gives NaN. The result
// is the root of the panel's polynomial, within about 1e-12 of the root;
// where the bridge levels off and the root is uncertain by more than 1e-6,
// the nearest point to 0 whose value is within 1e-12 of tau (one beyond
// that only past the bound's value gives the bound).
struct TruncatedInversion {
  double r;
  int side;  // -1 or +1 at a bound out of reach, else 0
};

// 2^-30, the pooled estimate's tolerance; the estimation module inverts to
// 2^-13.
constexpr double truncated_tolerance = 9.313225746154785e-10;
constexpr int truncated_max_iter = 100;

TruncatedInversion invert_truncated(const TruncatedBridge& bridge, double tau, double bound);

// invert_truncated() with F'(0) given (slope_at_zero, as truncated_slope()
// gives it) and F'(r) at the root read off the panel's polynomial, within
// about 1e-13 of truncated_slope()'s (NaN at a bound and for a NaN root).
struct TruncatedRoot {
  TruncatedInversion inversion;
  double slope;
};
TruncatedRoot invert_truncated_root(const TruncatedBridge& bridge, double tau, double bound,
                                    double slope_at_zero);

// The pooled tau-scale estimate of a pair observed through n terms (a
// truncated variable against each indicator of an ordinal one): the r in
// [-bound, bound] that minimises S(r) = sum_t w_t (F_t(r) - tau_t)^2 / 2.
// S'(r) = sum_t w_t (F_t(r) - tau_t) F_t'(r); where S' >= 0 at -bound the
// minimum is there (side -1), where S' <= 0 at +bound there (side +1), else
// at a root of S' between, found by Gauss-Newton steps
// -S' / sum_t w_t F_t'^2 kept inside the bracket that the signs of S' give
// (bisection when a step leaves it), to truncated_tolerance. The terms'
// values are carried along the steps like invert_truncated()'s. value and
// slope: scratch of n doubles each. A NaN tau or weight gives NaN.
TruncatedInversion pooled_truncated(const TruncatedBridge* bridges, const double* tau,
                                    const double* w, std::size_t n, double bound,
                                    double* value, double* slope);

// Reads the smallest observed value of the n values of col (its zeros) as
// missing, NaN, in place: what is left are the column's nonzero rows.
void drop_minimum(double* col, std::size_t n);

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_TRUNCATED_H
