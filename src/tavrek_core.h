// The numerical core of tavrek: pure functions of doubles.
//
// Nothing here keeps state, allocates, validates or reports. NaN and infinite
// values are not tested for; they flow through the arithmetic and the
// comparisons. The only R facility used is the standard normal distribution
// function Phi(x) = Rf_pnorm5(x, 0, 1, 1, 0).
//
// Phi2(h, k; r) = P(X <= h, Y <= k) for a standard bivariate normal pair with
// correlation r is always evaluated as bvn_upper(-h, -k, r).
#ifndef TAVREK_CORE_H
#define TAVREK_CORE_H

#include <cmath>

// From R's mathematics library (Rmath.h); declared here so that the core needs
// no R header.
extern "C" double Rf_pnorm5(double x, double mu, double sigma, int lower_tail,
                            int log_p);

namespace tavrek {

// P(X > h, Y > k) for a standard bivariate normal pair (X, Y) with
// correlation r (Drezner & Wesolowsky 1990, in Genz's revised form, BVND).
double bvn_upper(double h, double k, double r);

// Standard normal distribution function, R's pnorm(x, 0, 1, TRUE, FALSE).
inline double phi(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 0); }

// Brent's bounded minimiser (golden section with parabolic interpolation):
// the abscissa of the best point found for objective on [lower, upper].
//
// Brent, R. P. (1973), Algorithms for Minimization without Derivatives,
// Prentice-Hall, ch. 5 (procedure localmin); the same rules as R's optimize().
// The result is always one of the evaluated points; every trial point lies
// inside (lower, upper) and at least tol1 from the best point, so the loop
// ends through its stopping test alone. NaN values fail every comparison: a
// NaN never becomes fx, and a NaN fit is taken as a parabolic step.
template <typename Objective>
double brent_minimize(Objective objective, double lower, double upper, double tol) {
  // (3 - sqrt(5)) / 2, the golden-section fraction.
  constexpr double golden = 0.3819660112501051;
  // sqrt(DBL_EPSILON) = 2^-26, the relative part of the minimum step.
  constexpr double eps = 1.4901161193847656e-08;

  double a = lower;  // left end of the bracket
  double b = upper;  // right end of the bracket
  double x = a + golden * (b - a);  // best point so far
  double w = x;      // second best point
  double v = x;      // previous value of w
  double d = 0.0;    // latest proposed step
  double e = 0.0;    // step before last; bounds the parabolic step
  double fx = objective(x);
  double fw = fx;
  double fv = fx;
  const double tol3 = tol / 3.0;  // absolute part of the minimum step

  for (;;) {
    const double xm = (a + b) * 0.5;
    const double tol1 = eps * std::fabs(x) + tol3;
    const double t2 = tol1 + tol1;
    if (std::fabs(x - xm) <= t2 - (b - a) * 0.5) break;

    bool golden_step = true;
    if (std::fabs(e) > tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) {
        p = -p;
      } else {
        q = -q;
      }
      r = e;
      e = d;
      // Written as rejections so that a NaN fit, failing all three, is taken.
      if (!(std::fabs(p) >= std::fabs(0.5 * q * r) || p <= q * (a - x) ||
            p >= q * (b - x))) {
        golden_step = false;
        d = p / q;
        const double u = x + d;
        // Keep the trial point away from the ends of the bracket.
        if (u - a < t2 || b - u < t2) d = (x < xm) ? tol1 : -tol1;
      }
    }
    if (golden_step) {
      e = (x < xm) ? b - x : a - x;  // into the larger part of the bracket
      d = golden * e;
    }

    // Keep the trial point at least tol1 from x.
    double u;
    if (std::fabs(d) >= tol1) {
      u = x + d;
    } else if (d > 0.0) {
      u = x + tol1;
    } else {
      u = x - tol1;
    }
    const double fu = objective(u);

    if (fu <= fx) {
      if (u < x) {
        b = x;
      } else {
        a = x;
      }
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x) {
        a = u;
      } else {
        b = u;
      }
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  return x;
}

// Kendall's tau implied between a binary-type column with threshold delta and
// a continuous column, at latent correlation r.
double bridge_binary_continuous(double r, double delta);

// Kendall's tau implied between two binary-type columns with thresholds
// delta_j and delta_k, at latent correlation r.
double bridge_binary_binary(double r, double delta_j, double delta_k);

// The search interval of the inversions and their tolerance,
// DBL_EPSILON^(1/4) = 2^-13.
constexpr double inversion_lower = -0.9999;
constexpr double inversion_upper = 0.9999;
constexpr double inversion_tol = 0.0001220703125;

// The latent correlations in [inversion_lower, inversion_upper] that minimise
// (bridge(r) - tau)^2.
double latent_r_binary_continuous(double tau, double delta);
double latent_r_binary_binary(double tau, double delta_j, double delta_k);

}  // namespace tavrek

#endif  // TAVREK_CORE_H
