// Bridges of truncated variables and their inversion (truncated.h).
#include "truncated.h"

#include <cmath>
#include <limits>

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

TruncatedInversion invert_truncated(const TruncatedBridge& br, double tau, double bound) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The first point: sin(tau / F'(0)), the root itself for two continuous
  // variables (F = 2 asin(r) / pi), its argument kept within +-start_limit
  // (near the ends the slope may be small and the point far off).
  constexpr double start_limit = 1.4;
  const double slope0 = truncated_slope(br, 0.0);
  if (std::isnan(tau) || !(slope0 > 0.0)) return {nan, 0};

  double lo = -bound;  // F(lo) < tau once lo_seen, else lo is the interval's end
  double hi = bound;   // F(hi) > tau once hi_seen
  bool lo_seen = false;
  bool hi_seen = false;
  double r = std::sin(std::fmax(-start_limit, std::fmin(start_limit, tau / slope0)));
  double value = truncated_value(br, r);
  for (int iter = 0; iter < truncated_max_iter; ++iter) {
    const double excess = value - tau;
    if (!std::isfinite(excess)) return {nan, 0};
    if (excess == 0.0) break;
    if (excess > 0.0) {
      hi = r;
      hi_seen = true;
    } else {
      lo = r;
      lo_seen = true;
    }
    double next = r - excess / truncated_slope(br, r);
    if (!(next > lo && next < hi)) {
      // Newton leaves the bracket: try an end not yet evaluated, or bisect.
      if (!(next > lo) && !lo_seen) {
        next = -bound;
      } else if (!(next < hi) && !hi_seen) {
        next = bound;
      } else {
        next = 0.5 * (lo + hi);
      }
    }
    const double next_value = value + truncated_change(br, r, next);
    if (next == bound && next_value <= tau) return {bound, 1};
    if (next == -bound && next_value >= tau) return {-bound, -1};
    const double step = next - r;
    r = next;
    value = next_value;
    if (std::fabs(step) <= truncated_tolerance) break;
  }
  return {r, 0};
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

}  // namespace tavrek_kernels
