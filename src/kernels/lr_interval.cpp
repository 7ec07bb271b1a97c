// The profile-likelihood interval of a K x L table (lr_interval.h): the
// profile l_p(r) by Fisher scoring over the thresholds, its maximum by
// Brent's minimiser and a comparison with the two ends, then each end of the
// interval by Brent's root finder on the statistic minus its quantile, or
// the bound itself when the statistic stays below the quantile up to it.
#include "lr_interval.h"

#include <cfloat>
#include <cmath>

#include "../tavrek_core.h"
#include "term_bridges.h"

// From R's mathematics library (Rmath.h), a pure function like the core's
// Rf_pnorm5.
extern "C" double Rf_qnorm5(double p, double mu, double sigma, int lower_tail, int log_p);

namespace tavrek_kernels {

namespace {

// Absolute tolerance on the correlation scale of the maximum and of the
// interval's ends: far below any interval's width at the sample sizes where
// a table has counts (a 95% interval is wider than 1e-4 below a million
// rows).
constexpr double lr_tolerance = 1e-9;
// The profile is evaluated on [-1 + profile_edge, 1 - profile_edge]: at
// r = +-1 the thresholds' derivatives are steps. An end that reaches the
// edge is reported as the bound itself.
constexpr double profile_edge = 1e-6;
// Fisher scoring stops when the Newton decrement g' I^-1 g (twice the
// predicted gain in log-likelihood) falls below scoring_tolerance, after
// scoring_max_iter steps, or when halving a step scoring_halvings times
// does not raise the log-likelihood. The tolerance is far below what moves
// an end of the interval (the statistic against a quantile of order 1) and
// above the rounding of a log-likelihood of some thousand counts, where a
// step's gain would be noise.
constexpr double scoring_tolerance = 1e-9;
constexpr int scoring_max_iter = 100;
constexpr int scoring_halvings = 30;
// Cells of smaller probability leave the information matrix: their counts
// (0 for such a cell unless r empties an observed cell) carry no
// information that the others lack, and 1 / P would overflow.
constexpr double information_floor = 1e-300;
// Iterations of the root finder: each at least halves the bracket every
// other step, so 200 is never reached from a bracket of width 2.
constexpr int root_max_iter = 200;
// The machine epsilon, the relative part of the root finder's step.
constexpr double epsilon = DBL_EPSILON;
// 1 / sqrt(2 pi), the standard normal density's constant.
constexpr double inv_sqrt_two_pi = 0.398942280401432677939946;

// The table's log-likelihood and its profile. Thresholds theta: the rows'
// a_1 .. a_(K-1), then the columns' b_1 .. b_(L-1).
class TableProfile {
 public:
  TableProfile(const double* counts, std::size_t rows, std::size_t cols, double* work)
      : counts_(counts), rows_(rows), cols_(cols), d_(rows + cols - 2) {
    grid_ = work;
    prob_ = grid_ + (rows + 1) * (cols + 1);
    h_row_ = prob_ + rows * cols;
    h_col_ = h_row_ + rows * cols;
    info_ = h_col_ + rows * cols;
    theta_ = info_ + d_ * d_;
    start_ = theta_ + d_;
    trial_ = start_ + d_;
    grad_ = trial_ + d_;
    step_ = grad_ + d_;
    cum_ = step_ + d_;
    n_ = 0.0;
    for (std::size_t c = 0; c < rows * cols; ++c) n_ += counts[c];
    double cum = 0.0;
    for (std::size_t i = 0; i + 1 < rows; ++i) {
      for (std::size_t j = 0; j < cols; ++j) cum += counts[i + rows * j];
      start_[i] = Rf_qnorm5(cum / n_, 0.0, 1.0, 1, 0);
    }
    cum = 0.0;
    for (std::size_t j = 0; j + 1 < cols; ++j) {
      for (std::size_t i = 0; i < rows; ++i) cum += counts[i + rows * j];
      start_[rows - 1 + j] = Rf_qnorm5(cum / n_, 0.0, 1.0, 1, 0);
    }
  }

  // l_p(r): the log-likelihood at r maximised over the thresholds, by
  // scoring from the marginal estimates at every r, so that the value does
  // not depend on the r's visited before (from the previous r's thresholds
  // the scoring could stall far from the maximum after a visit near a
  // bound).
  double profile(double r) {
    for (std::size_t t = 0; t < d_; ++t) theta_[t] = start_[t];
    double value = loglik(r, theta_);
    for (int iter = 0; iter < scoring_max_iter; ++iter) {
      if (!scoring_step(r)) break;
      double decrement = 0.0;
      for (std::size_t t = 0; t < d_; ++t) decrement += grad_[t] * step_[t];
      if (!(decrement > scoring_tolerance)) break;
      double size = 1.0;
      bool moved = false;
      for (int h = 0; h < scoring_halvings && !moved; ++h, size *= 0.5) {
        for (std::size_t t = 0; t < d_; ++t) trial_[t] = theta_[t] + size * step_[t];
        if (!ordered(trial_)) continue;
        const double v = loglik(r, trial_);
        if (v >= value) {
          value = v;
          for (std::size_t t = 0; t < d_; ++t) theta_[t] = trial_[t];
          moved = true;
        }
      }
      if (!moved) {
        loglik(r, theta_);  // prob_ back at theta_
        break;
      }
    }
    return value;
  }

 private:
  bool ordered(const double* theta) const {
    for (std::size_t i = 0; i + 2 < rows_; ++i) {
      if (!(theta[i] < theta[i + 1])) return false;
    }
    const double* b = theta + rows_ - 1;
    for (std::size_t j = 0; j + 2 < cols_; ++j) {
      if (!(b[j] < b[j + 1])) return false;
    }
    return true;
  }

  // The log-likelihood at (r, theta), the cells' probabilities into prob_.
  // grid_ point (i, j), (rows + 1) x (cols + 1), is Phi2(a_i, b_j; r)
  // (Phi2AtRho, term_bridges.h) with a_0 = b_0 = -inf and a_rows = b_cols =
  // +inf. A cell with counts whose probability underflows (r near a bound
  // that empties it) counts as DBL_MIN: a finite, very large statistic.
  double loglik(double r, const double* theta) {
    const double* a = theta;
    const double* b = theta + rows_ - 1;
    double* pa = cum_;  // Phi of the thresholds, reused below
    for (std::size_t t = 0; t < d_; ++t) pa[t] = tavrek::phi(theta[t]);
    const double* pb = pa + rows_ - 1;
    const Phi2AtRho phi2(r);
    const std::size_t stride = rows_ + 1;
    for (std::size_t i = 0; i <= rows_; ++i) grid_[i] = 0.0;
    for (std::size_t j = 1; j <= cols_; ++j) {
      double* g = grid_ + stride * j;
      g[0] = 0.0;
      const bool last_col = j == cols_;
      for (std::size_t i = 1; i <= rows_; ++i) {
        const bool last_row = i == rows_;
        if (last_row && last_col) {
          g[i] = 1.0;
        } else if (last_row) {
          g[i] = pb[j - 1];
        } else if (last_col) {
          g[i] = pa[i - 1];
        } else {
          g[i] = phi2(a[i - 1], b[j - 1], pa[i - 1], pb[j - 1]);
        }
      }
    }
    double value = 0.0;
    for (std::size_t j = 0; j < cols_; ++j) {
      const double* lo = grid_ + stride * j;
      const double* hi = lo + stride;
      for (std::size_t i = 0; i < rows_; ++i) {
        const double p = hi[i + 1] - hi[i] - lo[i + 1] + lo[i];
        prob_[i + rows_ * j] = p;
        const double k = counts_[i + rows_ * j];
        if (k != 0.0) value += k * std::log(p > DBL_MIN ? p : DBL_MIN);
      }
    }
    return value;
  }

  // The Fisher-scoring step at (r, theta_), prob_ holding theta_'s cells:
  // the score g and the expected information I = n sum_c grad P_c grad P_c'
  // / P_c into grad_ and info_, then I^-1 g into step_ (Cholesky). A cell's
  // probability depends on at most four thresholds, its edges: for a row
  // threshold a_i, d Phi2(a_i, y; r) / d a_i = phi(a_i) Phi((y - r a_i) / s),
  // s = sqrt(1 - r^2), so the strip between columns b_(j-1), b_j moves by
  // h_row(i, j) = phi(a_i) (Phi((b_j - r a_i) / s) - Phi((b_(j-1) - r a_i) / s)),
  // and the same for the columns. False when I is not positive definite.
  bool scoring_step(double r) {
    const std::size_t ka = rows_ - 1;
    const std::size_t kb = cols_ - 1;
    strip_slopes(theta_, ka, theta_ + ka, kb, r, h_row_);
    strip_slopes(theta_ + ka, kb, theta_, ka, r, h_col_);
    for (std::size_t t = 0; t < d_; ++t) grad_[t] = 0.0;
    for (std::size_t t = 0; t < d_ * d_; ++t) info_[t] = 0.0;
    std::size_t at[4];
    double g[4];
    for (std::size_t j = 0; j < cols_; ++j) {
      for (std::size_t i = 0; i < rows_; ++i) {
        const double p = prob_[i + rows_ * j];
        if (!(p > information_floor)) continue;
        int m = 0;
        if (i < ka) { at[m] = i; g[m++] = h_row_[i + ka * j]; }
        if (i > 0) { at[m] = i - 1; g[m++] = -h_row_[i - 1 + ka * j]; }
        if (j < kb) { at[m] = ka + j; g[m++] = h_col_[j + kb * i]; }
        if (j > 0) { at[m] = ka + j - 1; g[m++] = -h_col_[j - 1 + kb * i]; }
        const double w = counts_[i + rows_ * j] / p;
        const double v = n_ / p;
        for (int u = 0; u < m; ++u) {
          grad_[at[u]] += w * g[u];
          for (int x = 0; x < m; ++x) info_[at[u] + d_ * at[x]] += v * g[u] * g[x];
        }
      }
    }
    // Cholesky I = L L' in the lower triangle, then L L' step = g.
    for (std::size_t c = 0; c < d_; ++c) {
      double diag = info_[c + d_ * c];
      for (std::size_t k = 0; k < c; ++k) diag -= info_[c + d_ * k] * info_[c + d_ * k];
      if (!(diag > 0.0)) return false;
      const double root = std::sqrt(diag);
      info_[c + d_ * c] = root;
      for (std::size_t row = c + 1; row < d_; ++row) {
        double v = info_[row + d_ * c];
        for (std::size_t k = 0; k < c; ++k) v -= info_[row + d_ * k] * info_[c + d_ * k];
        info_[row + d_ * c] = v / root;
      }
    }
    for (std::size_t row = 0; row < d_; ++row) {
      double v = grad_[row];
      for (std::size_t k = 0; k < row; ++k) v -= info_[row + d_ * k] * step_[k];
      step_[row] = v / info_[row + d_ * row];
    }
    for (std::size_t row = d_; row-- > 0;) {
      double v = step_[row];
      for (std::size_t k = row + 1; k < d_; ++k) v -= info_[k + d_ * row] * step_[k];
      step_[row] = v / info_[row + d_ * row];
    }
    return true;
  }

  // For each of the n_own thresholds u_i of one variable and each strip
  // between consecutive thresholds v_(j-1), v_j of the other (-inf and +inf
  // outside), out[i + n_own j] = phi(u_i) (Phi((v_j - r u_i) / s) -
  // Phi((v_(j-1) - r u_i) / s)), s = sqrt(1 - r^2).
  static void strip_slopes(const double* own, std::size_t n_own, const double* other,
                           std::size_t n_other, double r, double* out) {
    const double s = std::sqrt((1.0 - r) * (1.0 + r));
    for (std::size_t i = 0; i < n_own; ++i) {
      const double dens = inv_sqrt_two_pi * std::exp(-0.5 * own[i] * own[i]);
      double below = 0.0;
      for (std::size_t j = 0; j <= n_other; ++j) {
        const double above = j == n_other ? 1.0 : tavrek::phi((other[j] - r * own[i]) / s);
        out[i + n_own * j] = dens * (above - below);
        below = above;
      }
    }
  }

  const double* counts_;
  std::size_t rows_;
  std::size_t cols_;
  std::size_t d_;
  double n_;
  double* grid_;
  double* prob_;
  double* h_row_;
  double* h_col_;
  double* info_;
  double* theta_;
  double* start_;
  double* trial_;
  double* grad_;
  double* step_;
  double* cum_;
};

// Brent's root finder (Brent 1973, Algorithms for Minimization without
// Derivatives, ch. 4: bisection, secant and inverse quadratic steps) for
// f on [a, b], f(a) and f(b) of opposite signs: a point within
// 2 epsilon |x| + tol / 2 of a root.
template <typename F>
double brent_root(F f, double a, double b, double fa, double fb, double tol) {
  double c = b;
  double fc = fb;
  double d = b - a;
  double e = d;
  for (int iter = 0; iter < root_max_iter; ++iter) {
    if ((fb > 0.0) == (fc > 0.0)) {
      c = a;
      fc = fa;
      d = b - a;
      e = d;
    }
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b;
      b = c;
      c = a;
      fa = fb;
      fb = fc;
      fc = fa;
    }
    const double tol1 = 2.0 * epsilon * std::fabs(b) + 0.5 * tol;
    const double xm = 0.5 * (c - b);
    if (std::fabs(xm) <= tol1 || fb == 0.0) return b;
    if (std::fabs(e) >= tol1 && std::fabs(fa) > std::fabs(fb)) {
      const double s = fb / fa;
      double p;
      double q;
      if (a == c) {
        p = 2.0 * xm * s;
        q = 1.0 - s;
      } else {
        const double t = fa / fc;
        const double u = fb / fc;
        p = s * (2.0 * xm * t * (t - u) - (b - a) * (u - 1.0));
        q = (t - 1.0) * (u - 1.0) * (s - 1.0);
      }
      if (p > 0.0) q = -q;
      p = std::fabs(p);
      const double bound1 = 3.0 * xm * q - std::fabs(tol1 * q);
      const double bound2 = std::fabs(e * q);
      if (2.0 * p < (bound1 < bound2 ? bound1 : bound2)) {
        e = d;
        d = p / q;
      } else {
        d = xm;
        e = d;
      }
    } else {
      d = xm;
      e = d;
    }
    a = b;
    fa = fb;
    b += std::fabs(d) > tol1 ? d : (xm > 0.0 ? tol1 : -tol1);
    fb = f(b);
  }
  return b;
}

// The interval's end between the maximum r_hat and `edge` (the bound's side
// of the profile's domain): the bound (+-1) when the statistic stays below
// q up to the edge, otherwise the root of stat(r) - q.
template <typename Stat>
double interval_end(Stat stat, double q, double r_hat, double edge) {
  const double bound = edge < 0.0 ? -1.0 : 1.0;
  if (r_hat == edge) return bound;
  const double at_edge = stat(edge) - q;
  if (at_edge <= 0.0) return bound;
  auto f = [&](double r) { return stat(r) - q; };
  return brent_root(f, r_hat, edge, stat(r_hat) - q, at_edge, lr_tolerance);
}

}  // namespace

void lr_interval(const double* counts, std::size_t rows, std::size_t cols, double q, double* work,
                 double& lower, double& upper) {
  TableProfile table(counts, rows, cols, work);
  const double edge = 1.0 - profile_edge;
  double r_hat = tavrek::brent_minimize([&](double r) { return -table.profile(r); }, -edge, edge,
                                        lr_tolerance);
  double l_max = table.profile(r_hat);
  const double ends[2] = {-edge, edge};
  for (double end : ends) {
    const double l_end = table.profile(end);
    if (l_end > l_max) {
      l_max = l_end;
      r_hat = end;
    }
  }
  auto stat = [&](double r) { return 2.0 * (l_max - table.profile(r)); };
  lower = interval_end(stat, q, r_hat, -edge);
  upper = interval_end(stat, q, r_hat, edge);
}

}  // namespace tavrek_kernels
