// The pooled estimator of one pair: Newton rounds on the objective's
// derivative, the ends of the interval, the weights and the weak test.
#include "pooled.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "../tavrek_core.h"
#include "pair_rules.h"
#include "table_moments.h"

namespace tavrek_kernels {
namespace {

// The objective sum w e^2 / 2, its derivative sum w e F' and the
// Gauss-Newton curvature sum w F'^2, e = F - tau, summed in the terms' order.
struct Sums {
  double value, gradient, curvature;
};

// The residual F - tau of a term whose bridge is `value`. A residual within
// the rounding of the bridge's value and tau is 0: where tau sits at a
// bridge's reach (an empty cell) the fit is then exact on the whole
// plateau, and the end of the interval wins.
double residual(const Term& t, double value) {
  const double e = value - t.tau;
  const double scale = std::fabs(value) + 2 * std::fabs(t.offset) + std::fabs(t.tau);
  return std::fabs(e) <= rounding_margin * scale ? 0.0 : e;
}

Sums derivative_sums(const Term* terms, const double* w, std::size_t n, const double* value,
                     const double* slope) {
  Sums out{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    const double e = residual(terms[i], value[i]);
    const double we = w[i] * e;
    out.value += we * e / 2;
    out.gradient += we * slope[i];
    out.curvature += w[i] * slope[i] * slope[i];
  }
  return out;
}

// sum w e F'', e = F - tau, at r, the bridges and slopes in the scratch.
double residual_curvature(const Term* terms, const double* w, std::size_t n, double r,
                          const PairScratch& s) {
  double out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out += w[i] * (s.value[i] - terms[i].tau) * bridge_curvature(terms[i], r, s.slope[i]);
  }
  return out;
}

// Phi2 of the term's bridge at r; at r = 0 it is Phi(h) Phi(k).
double prob_at(const Term& t, double r, PairScratch& s) {
  if (r == 0) return tavrek::phi(t.h) * tavrek::phi(t.k);
  ++s.phi2_calls;
  return bridge_prob(t, r);
}

// The bridges and slopes of the terms at r, into the scratch's value/slope.
// A pair's terms are all bb or all bc, so their Phi2 share one correlation.
void bridges_at(const Term* terms, std::size_t n, double r, PairScratch& s) {
  if (r == 0 || n == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      s.value[i] = bridge_value(terms[i], prob_at(terms[i], r, s));
      s.slope[i] = bridge_slope(terms[i], r);
    }
    s.values_at = r;
    return;
  }
  const Phi2AtRho prob(r / terms[0].div);
  for (std::size_t i = 0; i < n; ++i) {
    const Term& t = terms[i];
    s.value[i] = bridge_value(t, prob(t.h, t.k, t.phi_h, t.phi_k));
    s.slope[i] = bridge_slope(t, r);
  }
  s.phi2_calls += static_cast<long>(n);
  s.values_at = r;
}

// Moves the scratch's bridges from x to x + step by their Taylor expansion
// to second order, F'' from the slope (no Phi2), the slopes at x + step
// computed exactly; false, the scratch unchanged, unless every term's
// slope changes by at most taylor_rate relative over the step (with the
// third derivative of the size F' L^2, L that relative rate per unit of
// r, the third-order term is then about taylor_rate^2 |step F'| / 6, near
// 1e-13 for a step below pooled_tolerance; the estimates moved by at most
// 1e-13 against fresh Phi2 values). The search's last step, below its
// tolerance, is not evaluated otherwise: this gives the bridges at the
// estimate for the weights without another Phi2.
bool bridges_by_taylor(const Term* terms, std::size_t n, double x, double step, PairScratch& s) {
  if (!(s.values_at == x) || !(std::fabs(step) < pooled_tolerance)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(std::fabs(step * dlog_dnorm2(terms[i].h, terms[i].k, x / terms[i].div) / terms[i].div) <=
          taylor_rate)) {
      return false;
    }
  }
  const double to = x + step;
  for (std::size_t i = 0; i < n; ++i) {
    const Term& t = terms[i];
    const double curvature = bridge_curvature(t, x, s.slope[i]);
    s.value[i] += step * s.slope[i] + step * step / 2 * curvature;
    s.slope[i] = bridge_slope(t, to);
  }
  s.values_at = to;
  return true;
}

// 1 / max(v, variance_floor * top): a term whose residual variance
// vanishes at r (a cell probability of 0) cannot take the whole pair; between
// indicators, capped at bb_weight_cap times the pair's smallest.
void inverse_variance_weights(const Term* terms, std::size_t n, double top, double* w,
                              const PairScratch& s) {
  double smallest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 1 / std::max(std::max(s.variance[i], variance_floor * top), DBL_MIN);
    smallest = i == 0 ? w[i] : std::min(smallest, w[i]);
  }
  if (terms[0].bb) {
    for (std::size_t i = 0; i < n; ++i) w[i] = std::min(w[i], bb_weight_cap * smallest);
  }
}

}  // namespace

void bridge_ends(const Term& t, double* out) {
  out[0] = bridge_value(t, bridge_prob(t, latent_bound));
  out[1] = bridge_slope(t, latent_bound);
  out[2] = bridge_value(t, bridge_prob(t, -latent_bound));
  out[3] = bridge_slope(t, -latent_bound);
}

void bc_shared_values(const Term& t, double* out) {
  bridge_ends(t, out);
  out[4] = bridge_value(t, bridge_prob(t, 1.0));
  out[5] = bridge_value(t, bridge_prob(t, -1.0));
}

// bridge_ends() of a term without shared ends, but for the value at an
// end where the slope is 0 (NaN instead, without its Phi2).
void bridges_at_ends(const Term* terms, std::size_t n, PairScratch& s) {
  s.ends_pending = false;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < n; ++i) {
    const Term& t = terms[i];
    const double* at = t.ends;
    if (at != nullptr) {
      s.upper_value[i] = at[0];
      s.upper_slope[i] = at[1];
      s.lower_value[i] = at[2];
      s.lower_slope[i] = at[3];
      continue;
    }
    s.upper_slope[i] = bridge_slope(t, latent_bound);
    s.lower_slope[i] = bridge_slope(t, -latent_bound);
    s.upper_value[i] = nan;
    s.lower_value[i] = nan;
    if (s.upper_slope[i] != 0) {
      s.upper_value[i] = bridge_value(t, bridge_prob(t, latent_bound));
      ++s.phi2_calls;
    }
    if (s.lower_slope[i] != 0) {
      s.lower_value[i] = bridge_value(t, bridge_prob(t, -latent_bound));
      ++s.phi2_calls;
    }
    if (s.upper_slope[i] == 0 || s.lower_slope[i] == 0) s.ends_pending = true;
  }
}

namespace {

// The values bridges_at_ends() left out, as bridge_ends() gives them.
void complete_ends(const Term* terms, std::size_t n, PairScratch& s) {
  for (std::size_t i = 0; i < n; ++i) {
    const Term& t = terms[i];
    if (t.ends != nullptr) continue;
    if (s.upper_slope[i] == 0) {
      s.upper_value[i] = bridge_value(t, bridge_prob(t, latent_bound));
      ++s.phi2_calls;
    }
    if (s.lower_slope[i] == 0) {
      s.lower_value[i] = bridge_value(t, bridge_prob(t, -latent_bound));
      ++s.phi2_calls;
    }
  }
  s.ends_pending = false;
}

// The derivative sum w e F' at an end from the terms whose slope there is
// not 0: the others add exactly 0 to derivative_sums()' (up to the sign of
// a zero sum), so their values are not needed.
double end_gradient(const Term* terms, const double* w, std::size_t n, const double* value,
                    const double* slope) {
  double g = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (slope[i] != 0) g += w[i] * residual(terms[i], value[i]) * slope[i];
  }
  return g;
}

}  // namespace

namespace {

// The step from x: the Gauss-Newton one, g / sum w F'^2, far from a root,
// where it keeps the search on the path that finds the interior minimum
// (a full Newton step near an inflection can jump onto the flat stretch by
// an end, whose zero derivative would end the search). Close to a root
// (a Gauss-Newton step below newton_near) the full Newton step, with the
// curvature sum w (F'^2 + e F''), F'' from the slope by the density's
// log-derivative (no Phi2): it converges quadratically where the residuals
// e are not small, where the Gauss-Newton step converges only linearly.
// It is taken when it is positive and at most newton_reach times the
// Gauss-Newton step (a linear rate of at most 3/4).
double newton_step(const Term* terms, const double* w, std::size_t n, double x, const Sums& d,
                   const PairScratch& s) {
  const double gauss_newton = d.gradient / d.curvature;
  if (!(std::fabs(gauss_newton) < newton_near)) return gauss_newton;
  const double full = d.curvature + residual_curvature(terms, w, n, x, s);
  if (!(full > 0)) return gauss_newton;
  const double step = d.gradient / full;
  return std::fabs(step) <= newton_reach * std::fabs(gauss_newton) ? step : gauss_newton;
}

// Newton steps on the derivative (newton_step()) from x,
// kept inside the bracket (a, b) (the derivative negative at a, positive at
// b), which halves when a step leaves it: converges to a sign change of the
// derivative from - to +, a local minimum. start_values: the scratch's
// value/slope already hold the bridges at x.
double newton_search(const Term* terms, const double* w, std::size_t n, double x, double a,
                     double b, bool start_values, PairScratch& s) {
  for (int iter = 1; iter <= pooled_max_iter; ++iter) {
    if (iter > 1 || !start_values) bridges_at(terms, n, x, s);
    const Sums d = derivative_sums(terms, w, n, s.value, s.slope);
    const double g = d.gradient;
    if (g < 0) a = x;
    if (g > 0) b = x;
    const double step = x - newton_step(terms, w, n, x, d, s);
    // A Newton step that vanishes in floating point (g tiny against the
    // curvature) lands on x itself, a root to working precision: it ends the
    // search there instead of counting as a step out of the bracket.
    const bool inside = std::isfinite(step) && ((step > a && step < b) || step == x);
    double next = inside ? step : (a + b) / 2;
    const bool done = g == 0 || std::fabs(next - x) < pooled_tolerance || b - a < pooled_tolerance;
    if (g == 0) next = x;
    if (done && next != x) bridges_by_taylor(terms, n, x, next - x, s);
    x = next;
    if (done) break;
  }
  return x;
}

// The objective at r (its bridges into the scratch).
double objective_at(const Term* terms, const double* w, std::size_t n, double r, PairScratch& s) {
  bridges_at(terms, n, r, s);
  return derivative_sums(terms, w, n, s.value, s.slope).value;
}

// The smallest interior local minimum of the objective, found from the sign
// changes of its derivative on the grid of interior_grid points evenly
// spaced in Fisher's z = atanh(r) (symmetric about 0, so a pair and its
// mirror see the same points, and dense near the ends, where the bridges
// bend); false when there is none. lower_gradient, upper_gradient: the
// derivative at the ends.
bool interior_minimum(const Term* terms, const double* w, std::size_t n, double lower_gradient,
                      double upper_gradient, double& best_x, double& best_q, PairScratch& s) {
  const double z_end = std::atanh(latent_bound);
  bool found = false;
  double r_prev = -latent_bound;
  double g_prev = lower_gradient;
  for (int i = 1; i <= interior_grid; ++i) {
    double r = latent_bound;
    double g = upper_gradient;
    if (i < interior_grid) {
      r = std::tanh(-z_end + 2 * z_end * i / interior_grid);
      bridges_at(terms, n, r, s);
      g = derivative_sums(terms, w, n, s.value, s.slope).gradient;
    }
    if (g_prev < 0 && g > 0) {
      const double x = newton_search(terms, w, n, (r_prev + r) / 2, r_prev, r, false, s);
      const double q = objective_at(terms, w, n, x, s);
      if (!found || q < best_q) {
        best_x = x;
        best_q = q;
        found = true;
      }
    }
    r_prev = r;
    g_prev = g;
  }
  return found;
}

}  // namespace

namespace {

// A start for the search from the bridges' slopes at 0 (no Phi2): each
// bridge taken as F'(0) div asin(r / div), exact for thresholds at 0 (the
// sine rule: 2/pi asin(r) between two binaries split in half, 2/pi
// sqrt(2) asin(r / sqrt(2)) against a continuous column), the weighted
// least-squares angle theta = sum w F'(0) div tau / sum w (F'(0) div)^2
// gives r = div sin(theta); 0 where that leaves the interval.
double sine_start(const Term* terms, const double* w, std::size_t n) {
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = bridge_slope(terms[i], 0.0) * terms[i].div;
    num += w[i] * a * terms[i].tau;
    den += w[i] * a * a;
  }
  const double theta = num / den;
  const double half_pi = 1.5707963267948966;
  if (!(std::fabs(theta) < half_pi)) return 0.0;
  const double r = terms[0].div * std::sin(theta);
  return std::fabs(r) < latent_bound ? r : 0.0;
}

}  // namespace

// A pair whose objective is smallest at an end of the interval is out of the
// bridges' reach there: its estimate is that end. An end where the
// objective still decreases is a local minimum only: one indicator term
// with a steep bridge there (equal thresholds) and a residual just below
// 0 can hold it while the others pull inside, so it is compared with the
// interior's local minima, and wins only when its objective is no larger.
// The others are solved by Newton steps from `start`; the point found is
// then compared with the two ends when the derivative vanishes at one of
// them.
Solve solve_pooled(const Term* terms, const double* w, std::size_t n, double start,
                   bool start_values, bool side_only, PairScratch& s) {
  // The objective at the ends is read only where an end may be the answer
  // (a derivative there pointing out of the interval, or 0): the values
  // left out are computed then.
  if (s.ends_pending &&
      (end_gradient(terms, w, n, s.upper_value, s.upper_slope) <= 0 ||
       end_gradient(terms, w, n, s.lower_value, s.lower_slope) >= 0)) {
    complete_ends(terms, n, s);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Sums upper{nan, end_gradient(terms, w, n, s.upper_value, s.upper_slope), nan};
  Sums lower{nan, end_gradient(terms, w, n, s.lower_value, s.lower_slope), nan};
  if (!s.ends_pending) {
    upper = derivative_sums(terms, w, n, s.upper_value, s.upper_slope);
    lower = derivative_sums(terms, w, n, s.lower_value, s.lower_slope);
  }
  bool at_upper = upper.gradient < 0;
  bool at_lower = lower.gradient > 0;
  if (at_upper && at_lower) {
    // Decreasing towards both ends: the lower objective decides.
    at_upper = upper.value <= lower.value;
    at_lower = !at_upper;
  }
  if (at_upper || at_lower) {
    const int side = at_upper ? 1 : -1;
    const double q_end = at_upper ? upper.value : lower.value;
    double x = 0, q = 0;
    // A single term's bridge is monotone: no interior minimum beside an end.
    if (n == 1 || !interior_minimum(terms, w, n, lower.gradient, upper.gradient, x, q, s) ||
        q_end <= q) {
      return {side * latent_bound, side};
    }
    return {side_only ? std::numeric_limits<double>::quiet_NaN() : x, 0};
  }
  // Where the bridges flatten out (slopes below the smallest double) the
  // derivative is 0 on a stretch by an end; a tau beyond reach there stops
  // the search on the plateau. With the derivative strictly negative at the
  // lower end and positive at the upper one, neither end is a local minimum.
  const bool flat_end = lower.gradient == 0 || upper.gradient == 0;
  if (side_only && !flat_end) return {std::numeric_limits<double>::quiet_NaN(), 0};

  const double x0 = std::fabs(start) < latent_bound ? start : 0.0;
  const double x = newton_search(terms, w, n, x0, -latent_bound, latent_bound, start_values, s);
  if (!flat_end) return {x, 0};
  // The end wins whenever its objective is no larger than the point found.
  const double q = objective_at(terms, w, n, x, s);
  if (upper.value <= q && upper.value <= lower.value) return {latent_bound, 1};
  if (lower.value <= q) return {-latent_bound, -1};
  return {x, 0};
}

// Terms against a continuous column take the inverse-variance weights as
// they are; between indicators they are capped at bb_weight_cap times the
// pair's smallest (pair_rules.h). A pair of a single term has the same
// minimiser whatever its weight: it keeps weight 1, and is still solved
// again from its first estimate, which refines it where the first search
// stopped on its tolerance on a flat bridge (by up to 1e-6 near r = +-1).
// The weighted solve reuses the bridges at the two ends, which do not depend
// on the weights, and the bridges' Phi2 at the first estimate, behind the
// residual variances too.
Solve pooled_estimate(const Term* terms, std::size_t n, double* w, double weak_at,
                      bool& known_variance, PairScratch& s) {
  std::fill(w, w + n, 1.0);
  s.values_at = std::numeric_limits<double>::quiet_NaN();
  bridges_at_ends(terms, n, s);
  const double r0 = solve_pooled(terms, w, n, sine_start(terms, w, n), false, false, s).estimate;
  s.first_estimate = r0;
  known_variance = false;
  if (n == 1) {
    return solve_pooled(terms, w, n, r0, s.values_at == r0 && std::fabs(r0) < latent_bound, false,
                        s);
  }

  double top = 0;
  // The terms' bridges at r0 share one correlation, and so do the bc
  // variances' nodes (at r0 itself). The search's last step leaves the
  // bridges at r0 in the scratch, but for a search ended otherwise.
  const bool known_at_r0 = s.values_at == r0;
  const Phi2AtRho prob(known_at_r0 ? 0.0 : r0 / terms[0].div);
  // (NaN for bb terms: no table made.)
  const NodeJoints joint(terms[0].bb ? std::numeric_limits<double>::quiet_NaN() : r0);
  for (std::size_t i = 0; i < n; ++i) {
    const Term& t = terms[i];
    if (known_at_r0) {
      s.prob[i] = (s.value[i] + t.offset) / t.coef;
    } else {
      s.prob[i] = prob(t.h, t.k, t.phi_h, t.phi_k);
      ++s.phi2_calls;
    }
    if (!t.bb && r0 != 0) s.phi2_calls += normal_nodes;
    s.variance[i] = residual_var(t, r0, s.prob[i], &joint);
    top = i == 0 ? s.variance[i] : std::max(top, s.variance[i]);
  }
  // Where every variance vanishes at r0 (an estimate at the bound, cells
  // empty) there is nothing to weigh by: the weights stay equal.
  if (top > 0) inverse_variance_weights(terms, n, top, w, s);
  const bool from_r0 = std::fabs(r0) < latent_bound;
  if (from_r0 && !known_at_r0) {
    for (std::size_t i = 0; i < n; ++i) {
      s.value[i] = bridge_value(terms[i], s.prob[i]);
      s.slope[i] = bridge_slope(terms[i], r0);
    }
    s.values_at = r0;
  }
  const Solve second = solve_pooled(terms, w, n, r0, from_r0, false, s);
  // The variances at the first estimate stand for those at the estimate in
  // the weak test (a threshold test needs no more).
  known_variance = std::fabs(r0) <= weak_at;
  return second;
}

namespace {

// The GLS objective's derivative F' W e, its Gauss-Newton curvature
// F' W F' and its full curvature F' W F' + sum_t F_t'' (W e)_t at the
// bridges in the scratch (e = F - tau, residual() as the pooled objective
// takes it), W n x n row-major; work holds W e, then W F'.
Sums gls_sums(const Term* terms, std::size_t n, const double* W, double r, PairScratch& s) {
  double* we = s.work;
  double* wf = s.work + n;
  for (std::size_t i = 0; i < n; ++i) {
    double e_sum = 0, f_sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      e_sum += W[i * n + j] * residual(terms[j], s.value[j]);
      f_sum += W[i * n + j] * s.slope[j];
    }
    we[i] = e_sum;
    wf[i] = f_sum;
  }
  Sums out{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    out.gradient += s.slope[i] * we[i];
    out.curvature += s.slope[i] * wf[i];
    out.value += bridge_curvature(terms[i], r, s.slope[i]) * we[i];
  }
  out.value += out.curvature;  // the full curvature, in the value's place
  return out;
}

// Newton steps on the GLS objective's derivative from x (the full curvature
// where it is positive, else Gauss-Newton's) inside the bracket (-bound,
// bound), halving it when a step leaves it. A step below gls_accept ends
// the search one step on, without another evaluation (Newton's error after
// it is of the order of its square), the bridges there moved by their
// Taylor expansion. NaN when the search leaves the interval or does not
// converge. have_values: the scratch's bridges are those at x.
double gls_search(const Term* terms, std::size_t n, const double* W, double x, bool have_values,
                  PairScratch& s) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double a = -latent_bound, b = latent_bound;
  for (int iter = 1; iter <= pooled_max_iter; ++iter) {
    if (iter > 1 || !have_values) bridges_at(terms, n, x, s);
    const Sums d = gls_sums(terms, n, W, x, s);
    if (d.gradient == 0) return x;
    if (!(d.curvature > 0)) return nan;
    if (d.gradient < 0) a = x;
    if (d.gradient > 0) b = x;
    const double step = x - d.gradient / (d.value > 0 ? d.value : d.curvature);
    if (!std::isfinite(step)) return nan;
    // A step that small ends the search wherever the bracket's ends are
    // (one of them is x itself, and a step that rounds to 0 lands on it).
    if (std::fabs(step - x) < gls_accept) {
      if (!(std::fabs(step) < latent_bound)) return nan;
      if (step != x && !bridges_by_taylor(terms, n, x, step - x, s)) bridges_at(terms, n, step, s);
      return step;
    }
    x = step > a && step < b ? step : (a + b) / 2;
  }
  return nan;
}

}  // namespace

// The first round's covariance reads the bridges' Phi2 at the first
// estimate that pooled_estimate() left in the scratch's prob; each later
// round's, those at the last search's end (its bridges' values).
bool gls_estimate(const Term* terms, std::size_t n, double n_obs, Solve& fit, double* w,
                  PairScratch& s) {
  std::size_t rows = 0, cols = 0;
  if (s.cov == nullptr || n > gls_most_terms || n_obs < gls_min_rows || fit.side != 0 ||
      !std::isfinite(fit.estimate) ||
      !(std::fabs(s.first_estimate) < latent_bound) || !(std::fabs(s.first_estimate) >= gls_from) ||
      !term_grid(terms, n, rows, cols) || rows < 2 || cols < 2) {
    return false;
  }
  double at = s.first_estimate;
  double x = fit.estimate;
  for (int round = 0; round < gls_rounds; ++round) {
    if (round > 0) {
      for (std::size_t i = 0; i < n; ++i) s.prob[i] = (s.value[i] + terms[i].offset) / terms[i].coef;
    }
    // The weight matrix's storage is free until floored_inverse() writes
    // it: the covariance's scratch (4 n <= n^2 doubles, n >= 4).
    residual_covariance(terms, rows, cols, at, s.prob, s.gls_weight, s.cov);
    if (!floored_inverse(s.cov, n, gls_eigen_share, gls_floor_count / n_obs, s.work, s.vectors,
                         s.gls_weight)) {
      return false;
    }
    x = gls_search(terms, n, s.gls_weight, x, s.values_at == x, s);
    if (std::isnan(x)) return false;
    at = x;
  }
  // The effective weights at the estimate, from the last search's bridges.
  gls_sums(terms, n, s.gls_weight, x, s);
  const double* wf = s.work + n;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(s.slope[i] > 0) || !std::isfinite(wf[i])) return false;
  }
  for (std::size_t i = 0; i < n; ++i) w[i] = wf[i] / s.slope[i];
  fit = {x, 0};
  return true;
}

namespace {

// The term's bridge at r = +1 (upper) or -1: Phi2(h, k; +-1) is
// Phi(min(h, k)) and max(0, Phi(h) + Phi(k) - 1) for a bb term; a bc term's
// Phi2 is taken at +-1 / sqrt(2), inside its range.
double bridge_at_one(const Term& t, bool upper) {
  if (!t.bb && t.ends != nullptr) return t.ends[upper ? 4 : 5];
  if (!t.bb) return bridge_value(t, bridge_prob(t, upper ? 1.0 : -1.0));
  const double p = upper ? tavrek::phi(std::fmin(t.h, t.k))
                         : std::fmax(0.0, tavrek::phi(t.h) + tavrek::phi(t.k) - 1);
  return bridge_value(t, p);
}

double minority(double d) { return std::fmin(tavrek::phi(d), tavrek::phi(-d)); }

}  // namespace

int term_reach(const Term& t, double tau_v, double n_obs) {
  const double tau = t.tau * tau_v;
  const double scale = std::fabs(tau) + 2 * std::fabs(t.offset);
  const double tol = std::fmax(1 / (n_obs * n_obs), rounding_margin * scale);
  const bool up = std::fabs(tau - bridge_at_one(t, true)) <= tol;
  const bool down = std::fabs(tau - bridge_at_one(t, false)) <= tol;
  return up == down ? 0 : (up ? 1 : -1);
}

int reach_side(const Term* terms, std::size_t n, double tau_v, double n_obs) {
  int side = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int here = term_reach(terms[i], tau_v, n_obs);
    if (here == 0 || (side != 0 && here != side)) return 0;
    side = here;
  }
  return side;
}

Solve within_reach(const Term* terms, std::size_t n, double* w, double n_obs, PairScratch& s) {
  double smallest = -1;
  for (std::size_t i = 0; i < n; ++i) {
    if (term_reach(terms[i], 1.0, n_obs) == 0) {
      smallest = smallest < 0 ? w[i] : std::min(smallest, w[i]);
    }
  }
  if (smallest < 0) return {std::numeric_limits<double>::quiet_NaN(), 0};
  for (std::size_t i = 0; i < n; ++i) {
    if (term_reach(terms[i], 1.0, n_obs) != 0) w[i] = reach_weight_share * smallest;
  }
  bridges_at_ends(terms, n, s);
  return solve_pooled(terms, w, n, 0.0, false, false, s);
}

bool all_terms_rare(const Term* terms, std::size_t n, double n_obs, double events, double share) {
  for (std::size_t i = 0; i < n; ++i) {
    const Term& t = terms[i];
    const double p = t.bb ? std::fmin(minority(t.dj), minority(t.dk)) : minority(t.dj);
    if (n_obs * p >= events || p >= share) return false;
  }
  return n > 0;
}

namespace {

// 1 / sqrt(n_obs sum_t F_t'(r)^2 / v_t) > limit, the variances v in the
// scratch. A term whose variance vanishes at r sits where the asymptotics
// break down (an empty cell); it is left out.
bool se_above(const Term* terms, std::size_t n, double n_obs, double r, const double* v,
              double limit) {
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double slope = bridge_slope(terms[i], r);
    const double info = v[i] > 0 ? slope * slope / v[i] : 0.0;
    total += info;
  }
  return 1 / std::sqrt(n_obs * total) > limit;
}

}  // namespace

// The standard error is that of independent terms (they are positively
// dependent, so this understates it). Unknown variances of bc terms are
// first replaced by their upper bound, which can only raise the standard
// error: their quadrature is run only when the bound leaves the pair above
// the limit.
bool weak_pair(const Term* terms, std::size_t n, double n_obs, double r, double limit,
               bool known_variance, PairScratch& s) {
  double* v = s.variance;
  for (std::size_t i = 0; i < n; ++i) s.prob[i] = residual_var_at_zero(terms[i]);
  if (se_above(terms, n, n_obs, 0.0, s.prob, limit)) return true;
  if (known_variance) return se_above(terms, n, n_obs, r, v, limit);
  for (std::size_t i = 0; i < n; ++i) {
    const Term& t = terms[i];
    v[i] = t.bb ? residual_var(t, r, prob_at(t, r, s)) : residual_var_bc_bound(t, r);
  }
  if (!se_above(terms, n, n_obs, r, v, limit)) return false;
  if (terms[0].bb) return true;
  for (std::size_t i = 0; i < n; ++i) {
    const Term& t = terms[i];
    if (r == 0) {
      v[i] = residual_var(t, r, 0.0);
    } else {
      s.phi2_calls += 1 + normal_nodes;
      v[i] = residual_var(t, r, bridge_prob(t, r));
    }
  }
  return se_above(terms, n, n_obs, r, v, limit);
}

}  // namespace tavrek_kernels
