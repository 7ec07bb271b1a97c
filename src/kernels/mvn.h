// Trivariate and quadrivariate normal orthant probabilities for correlation
// matrices that are linear in one parameter, the families the bridges of
// truncated variables need (truncated.h).
//
// A family of dimension N (3 or 4) splits its variables into the blocks
// {0, 1} and {2} (N = 3) or {0, 1} and {2, 3} (N = 4). The correlations
// within the blocks are fixed, those across are r times a coefficient:
//   R(r)_01 = within[0],  R(r)_23 = within[1] (N = 4),
//   R(r)_ij = r cross[i][j - 2]  for i in {0, 1}, j >= 2.
// At r = 0 the orthant probability U(b; R) = P(Y > b), Y ~ N(0, R),
// factorises into bivariate (and univariate) ones, and Plackett's identity
//   dU / dR_ij = phi2(b_i, b_j; R_ij) P(Y_rest > b_rest | Y_i = b_i, Y_j = b_j)
// (Plackett 1954, Biometrika 41; the reduction Genz 2004, Statistics and
// Computing 14, makes for the trivariate case) gives
//   U(b; R(r)) = U(b; R(0)) + int_0^r sum_ij cross_ij phi2(b_i, b_j; t cross_ij)
//                             U_{N-2}(conditional limits; R(t)) dt,
// a one-dimensional integral of normal (N = 3) or bivariate normal (N = 4)
// probabilities whose integrand is the slope dU/dr, in closed form.
//
// The integral is taken in theta = asin(t), where the 1 / sqrt(1 - t^2) of
// the densities with |cross_ij| = 1 cancels, as in Drezner & Wesolowsky's
// bivariate method; by adaptive Gauss-Legendre quadrature, since the
// conditional variances that vanish as |t| -> 1 make the integrand fall
// steeply near theta = pi / 2 when thresholds nearly coincide. Deterministic:
// no sampling, and the same panels on every call with the same arguments.
//
// Phi_N(h; R) = P(Y <= h) = U(-h; R), since -Y has the same law as Y.
#ifndef TAVREK_KERNELS_MVN_H
#define TAVREK_KERNELS_MVN_H

#include <cmath>

namespace tavrek_kernels {

template <int N>
struct OrthantFamily {
  double b[N];           // the orthant's lower limits
  double within[2];      // R_01 and, N = 4, R_23 (|.| < 1)
  double cross[2][N - 2];  // dR_ij / dr, i in {0, 1}, j = 2, ..., N - 1
};

// U(b; R(0)), the product of the blocks' orthant probabilities.
template <int N>
double orthant_at_zero(const OrthantFamily<N>& f);

// dU(b; R(r)) / dr, |r| < 1 with R(r) positive definite.
template <int N>
double orthant_slope(const OrthantFamily<N>& f, double r);

// The panel rule of path_integral(): Gauss-Legendre of orthant_nodes points.
// A panel is accepted when its rule and the sum of the rules on its halves
// differ by at most its share of orthant_tol (the tolerance halves with each
// split), and never split beyond orthant_max_depth (a panel then spans
// 2^-orthant_max_depth of the interval). Against a 32-panel, 48-point rule
// the bridges' families came within 5e-13 for thresholds in [-2.5, 2.5] and
// |r| <= 0.9999, at 67 slope values on average (at most 250).
constexpr int orthant_nodes = 8;
constexpr double orthant_tol = 1e-12;
constexpr int orthant_max_depth = 16;

struct GaussLegendre {
  double x[orthant_nodes];  // nodes on [-1, 1]
  double w[orthant_nodes];  // their weights
};
const GaussLegendre& orthant_rule();

namespace detail {

// The rule on [a, b] in theta of g(sin theta) cos theta.
template <typename Slope>
double panel(const Slope& g, double a, double b) {
  const GaussLegendre& rule = orthant_rule();
  const double mid = 0.5 * (a + b);
  const double half = 0.5 * (b - a);
  double sum = 0.0;
  for (int q = 0; q < orthant_nodes; ++q) {
    const double theta = mid + half * rule.x[q];
    sum += rule.w[q] * (g(std::sin(theta)) * std::cos(theta));
  }
  return sum * half;
}

// Adaptive bisection of [a, b], whose one-panel value is `whole`. A value
// that is not finite is returned as it is, without further splits.
template <typename Slope>
double adaptive(const Slope& g, double a, double b, double whole, double tol, int depth) {
  const double mid = 0.5 * (a + b);
  const double left = panel(g, a, mid);
  const double right = panel(g, mid, b);
  const double both = left + right;
  if (!std::isfinite(both) || std::fabs(both - whole) <= tol || depth >= orthant_max_depth) {
    return both;
  }
  return adaptive(g, a, mid, left, 0.5 * tol, depth + 1) +
         adaptive(g, mid, b, right, 0.5 * tol, depth + 1);
}

}  // namespace detail

// An interval at most this wide in theta is taken as one panel, without the
// halves that test it: the steps of an inversion's Newton rounds. The
// rule's error is then of the order of the width to the power
// 2 orthant_nodes + 1 times the integrand's derivative of order
// 2 orthant_nodes. On 9000 random inversions (zero shares 5% to 95%,
// |r| <= 0.999) the estimates moved by at most 6e-10 against taking every
// step adaptively.
constexpr double orthant_single_panel = 1.0 / 16;

// int_from^to g(t) dt for |from|, |to| < 1, taken in theta = asin(t).
template <typename Slope>
double path_integral(const Slope& g, double from, double to) {
  if (from == to) return 0.0;
  const double a = std::asin(from);
  const double b = std::asin(to);
  const double whole = detail::panel(g, a, b);
  if (std::fabs(b - a) <= orthant_single_panel) return whole;
  return detail::adaptive(g, a, b, whole, orthant_tol, 0);
}

// U(b; R(r)) = U(b; R(0)) + the path integral of the slope, |r| < 1.
template <int N>
double orthant(const OrthantFamily<N>& f, double r) {
  return orthant_at_zero(f) +
         path_integral([&f](double t) { return orthant_slope(f, t); }, 0.0, r);
}

extern template double orthant_at_zero<3>(const OrthantFamily<3>&);
extern template double orthant_at_zero<4>(const OrthantFamily<4>&);
extern template double orthant_slope<3>(const OrthantFamily<3>&, double);
extern template double orthant_slope<4>(const OrthantFamily<4>&, double);

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_MVN_H
