// Bridges of truncated variables and their inversion (truncated.h).
#include "truncated.h"

#include <cmath>
#include <limits>

#include "chebyshev.h"

namespace tavrek_kernels {
namespace {

constexpr double sqrt_half = 0.7071067811865476;  // 1 / sqrt(2), corr(Z, W)

}  // namespace

TruncatedBridge make_truncated_bridge(TruncatedKind partner, double d1, double d2) {
  TruncatedBridge br{};
  switch (partner) {
    case TruncatedKind::continuous:
      // (Z1, W1, W2) > (d1, 0, 0).
      br.dim = 3;
      br.coef = 4.0;
      br.two = false;
      br.first3 = {{d1, 0.0, 0.0}, {sqrt_half, 0.0}, {{sqrt_half}, {1.0}}};
      break;
    case TruncatedKind::binary:
      // (Z1, W1, Z2) and (Z1, W1, Z2') > (d1, 0, d2).
      br.dim = 3;
      br.coef = 2.0;
      br.two = true;
      br.first3 = {{d1, 0.0, d2}, {sqrt_half, 0.0}, {{1.0}, {sqrt_half}}};
      br.second3 = {{d1, 0.0, d2}, {sqrt_half, 0.0}, {{0.0}, {-sqrt_half}}};
      break;
    case TruncatedKind::truncated:
      // (Z1, W1, Z2, W2) and (Z1, W1, Z2', W2') > (d1, 0, d2, 0).
      br.dim = 4;
      br.coef = 2.0;
      br.two = true;
      br.first4 = {{d1, 0.0, d2, 0.0}, {sqrt_half, sqrt_half}, {{1.0, sqrt_half}, {sqrt_half, 1.0}}};
      br.second4 = {{d1, 0.0, d2, 0.0},
                    {sqrt_half, sqrt_half},
                    {{0.0, -sqrt_half}, {-sqrt_half, -1.0}}};
      break;
  }
  return br;
}

double truncated_slope(const TruncatedBridge& br, double r) {
  double s;
  if (br.dim == 3) {
    s = orthant_slope(br.first3, r);
    if (br.two) s -= orthant_slope(br.second3, r);
  } else {
    s = orthant_slope(br.first4, r);
    if (br.two) s -= orthant_slope(br.second4, r);
  }
  return br.coef * s;
}

double truncated_change(const TruncatedBridge& br, double from, double to) {
  return path_integral([&br](double t) { return truncated_slope(br, t); }, from, to);
}

double truncated_value(const TruncatedBridge& br, double r) {
  return truncated_change(br, 0.0, r);
}

namespace {

// The root u in [-1, 1] of base + int_a^x(u) = tau on a panel whose ends
// bracket it (the interpolant's integral is monotone there), by Newton's
// method on the polynomial kept inside the bracket, bisecting when a step
// leaves it. No slope values: the polynomial is the bridge on the panel.
constexpr double panel_root_tol = 1e-15;
constexpr int panel_root_max_iter = 100;

double panel_root(const ChebyshevPanel& p, double base, double tau, double end_value) {
  const double half = 0.5 * (p.b - p.a);
  // The sign that makes the excess increase with x.
  const double dir = end_value >= base ? 1.0 : -1.0;
  double lo = -1.0;
  double hi = 1.0;
  double u = end_value == base ? 0.0 : -1.0 + 2.0 * (tau - base) / (end_value - base);
  u = std::fmax(-1.0, std::fmin(1.0, u));
  for (int iter = 0; iter < panel_root_max_iter; ++iter) {
    const double excess =
        dir * (base + half * chebyshev_sum(p.C, chebyshev_nodes + 1, u) - tau);
    if (excess == 0.0) break;
    if (excess > 0.0) {
      hi = u;
    } else {
      lo = u;
    }
    const double slope = dir * half * chebyshev_sum(p.c, chebyshev_nodes, u);
    double next = slope > 0.0 ? u - excess / slope : 0.5 * (lo + hi);
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    const double step = next - u;
    u = next;
    if (std::fabs(step) <= panel_root_tol) break;
  }
  return 0.5 * (p.a + p.b) + half * u;
}

}  // namespace

// In theta = asin(r) the bridge G(theta) = F(sin theta) has the slope
// F'(sin theta) cos theta, smooth where the orthants' path integrals are
// taken (mvn.h), and steep only near theta = +-pi / 2. From theta = 0, where
// G = 0, panels go towards tau's side until one brackets the root or the
// bound is reached; the root is then found on that panel's polynomial. Each
// panel ends a little beyond the root that its start's value and slope
// predict (for the first, tau / G'(0), the root itself for two continuous
// variables), but reaches at most safe_share of the way from its start to
// pi / 2, and is halved while its interpolant is not trusted. So a pair with
// |r| <= 0.58 costs chebyshev_nodes slope values, one at r = 0.95 about
// four times that.
TruncatedInversion invert_truncated(const TruncatedBridge& br, double tau, double bound) {
  return invert_truncated_root(br, tau, bound, truncated_slope(br, 0.0)).inversion;
}

TruncatedRoot invert_truncated_root(const TruncatedBridge& br, double tau, double bound,
                                    double slope0) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double half_pi = 1.5707963267948966;
  // A panel's end: stretch times the predicted distance plus reach.
  constexpr double stretch = 1.25;
  constexpr double reach = 0.05;
  // Of 14,000 random panels of the bridges against binary and truncated
  // partners (thresholds in [-2.5, 2.5], starts at |theta| from 0.3 to 1.5)
  // reaching this share of the way to pi / 2, every one was trusted; at
  // half the way 6% to 36% were not.
  constexpr double safe_share = 0.4;
  // Panels are halved at most this often below their first width.
  constexpr int max_halvings = 12;
  // Where a bridge levels off towards r = +-1 the values within plateau_tol
  // (its quadrature's error, mvn.h) of tau cannot be told apart, nor the
  // roots of a tau within it of the bridge's value at the bound. Where the
  // root is thus uncertain by more than root_spread in theta, the estimate
  // is the point of the plateau nearest 0, the root of tau -+ plateau_tol:
  // the first r from 0 that the data cannot tell from the root, as the
  // Newton rounds from inside found it before (the RMSE of the weak cells
  // of bench/truncated.R, 90% zeros against a binary at rho = 0.9, was
  // 1.22 times latentcor original's when the root was taken anywhere on the
  // plateau, up to the bound, against 1.04 so).
  constexpr double plateau_tol = 1e-12;
  constexpr double root_spread = 1e-6;
  if (std::isnan(tau) || !(slope0 > 0.0)) return {{nan, 0}, nan};
  if (tau == 0.0) return {{0.0, 0}, slope0};
  const double side = tau > 0.0 ? 1.0 : -1.0;
  const double end = std::asin(bound);
  const auto g = [&br](double theta) {
    return truncated_slope(br, std::sin(theta)) * std::cos(theta);
  };
  double from = 0.0;      // |from| < end
  double base = 0.0;      // G(from)
  double at_from = slope0;  // G'(from)
  ChebyshevPanel p;
  for (;;) {
    const double distance = std::fabs(from);
    const double predicted = at_from > 0.0 ? std::fabs(tau - base) / at_from : end;
    double width = std::fmin(safe_share * (half_pi - distance), stretch * predicted + reach);
    const double min_width = std::ldexp(width, -max_halvings);
    double to;
    for (;;) {
      to = side * std::fmin(end, distance + width);
      chebyshev_fit(g, std::fmin(from, to), std::fmax(from, to), p);
      if (!std::isfinite(p.tail)) return {{nan, 0}, nan};
      if (p.tail <= chebyshev_tol || width <= min_width) break;
      width *= 0.5;
    }
    // The integral from `from` to `to` (negative on the left of 0).
    const double change = side > 0.0 ? chebyshev_integral(p, to)
                                     : -chebyshev_integral(p, from);
    const double end_value = base + change;
    // How far tau lies beyond the panel's end, towards its side.
    const double short_of = side * (tau - end_value);
    const bool last = std::fabs(to) >= end;
    if (short_of <= plateau_tol || (last && short_of <= 0.0)) {
      // On the panel [a, b] the integral runs from a: G(a) is base (side +1)
      // or end_value (side -1).
      const auto root = [&](double target) {
        return side > 0.0 ? panel_root(p, base, target, end_value)
                          : panel_root(p, end_value, target, base);
      };
      double theta = short_of <= 0.0 ? root(tau) : nan;
      if (!(short_of <= 0.0) || plateau_tol > root_spread * chebyshev_value(p, theta)) {
        theta = root(tau - side * plateau_tol);
      }
      // The polynomial is F'(sin theta) cos theta.
      return {{std::sin(theta), 0}, chebyshev_value(p, theta) / std::cos(theta)};
    }
    if (last) return {{side * bound, static_cast<int>(side)}, nan};
    base = end_value;
    at_from = chebyshev_value(p, to);
    from = to;
  }
}

namespace {

// S(r), S'(r) and sum_t w_t F_t'(r)^2 from the terms' values and slopes at r.
struct Gradient {
  double value;   // S(r)
  double first;   // S'(r)
  double weight;  // sum_t w_t F_t'(r)^2
};

Gradient gradient(const double* tau, const double* w, std::size_t n, const double* value,
                  const double* slope) {
  Gradient g{0.0, 0.0, 0.0};
  for (std::size_t t = 0; t < n; ++t) {
    const double e = value[t] - tau[t];
    g.value += w[t] * e * e / 2;
    g.first += w[t] * e * slope[t];
    g.weight += w[t] * slope[t] * slope[t];
  }
  return g;
}

// The terms' values at `to` from those at `from` (or from 0 when fresh), and
// their slopes at `to`.
void move_terms(const TruncatedBridge* bridges, std::size_t n, double from, double to,
                bool fresh, double* value, double* slope) {
  for (std::size_t t = 0; t < n; ++t) {
    value[t] = fresh ? truncated_value(bridges[t], to)
                     : value[t] + truncated_change(bridges[t], from, to);
    slope[t] = truncated_slope(bridges[t], to);
  }
}

}  // namespace

// The ends are read as the pooled estimator of the pair stage reads them
// (pooled.cpp): S' < 0 at +bound or > 0 at -bound puts the minimum there
// (both: the smaller S), and where the bridges level off the slopes vanish
// and S' is 0 at an end, which then wins when its S is no larger than at the
// point found inside.
TruncatedInversion pooled_truncated(const TruncatedBridge* bridges, const double* tau,
                                    const double* w, std::size_t n, double bound,
                                    double* value, double* slope) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t t = 0; t < n; ++t) {
    if (std::isnan(tau[t]) || std::isnan(w[t])) return {nan, 0};
  }
  if (n == 0) return {nan, 0};
  move_terms(bridges, n, 0.0, bound, true, value, slope);
  const Gradient upper = gradient(tau, w, n, value, slope);
  move_terms(bridges, n, 0.0, -bound, true, value, slope);
  const Gradient lower = gradient(tau, w, n, value, slope);
  bool at_upper = upper.first < 0.0;
  bool at_lower = lower.first > 0.0;
  if (at_upper && at_lower) {
    at_upper = upper.value <= lower.value;
    at_lower = !at_upper;
  }
  if (at_upper) return {bound, 1};
  if (at_lower) return {-bound, -1};
  const bool flat_end = upper.first == 0.0 || lower.first == 0.0;

  double lo = -bound;  // S'(lo) <= 0
  double hi = bound;   // S'(hi) >= 0
  // From 0, where every bridge vanishes.
  double r = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    value[t] = 0.0;
    slope[t] = truncated_slope(bridges[t], 0.0);
  }
  for (int iter = 0; iter < truncated_max_iter; ++iter) {
    const Gradient g = gradient(tau, w, n, value, slope);
    if (!std::isfinite(g.first)) return {nan, 0};
    if (g.first == 0.0) break;
    if (g.first > 0.0) {
      hi = r;
    } else {
      lo = r;
    }
    double next = g.weight > 0.0 ? r - g.first / g.weight : 0.5 * (lo + hi);
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    move_terms(bridges, n, r, next, false, value, slope);
    const double step = next - r;
    r = next;
    if (std::fabs(step) <= truncated_tolerance) break;
  }
  if (flat_end) {
    // On a plateau the objectives differ by the bridges' quadrature error
    // (1e-12 in each value) alone: within plateau_margin of the point found,
    // relatively, an end counts as no larger.
    constexpr double plateau_margin = 1e-9;
    const double inside = gradient(tau, w, n, value, slope).value * (1 + plateau_margin);
    if (upper.value <= inside && upper.value <= lower.value) return {bound, 1};
    if (lower.value <= inside) return {-bound, -1};
  }
  return {r, 0};
}

void drop_minimum(double* col, std::size_t n) {
  double least = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(col[i]) && col[i] < least) least = col[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (col[i] <= least) col[i] = std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace tavrek_kernels
