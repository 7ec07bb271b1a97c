// The pooled tau-scale estimator of one pair of variables observed through
// several indicator terms (term_bridges.h):
//
//   r_hat = argmin over r in [-bound, bound] of  sum_t w_t (F_t(r) - tau_t)^2 / 2,
//
// errors combined on the scale where the noise is, so that a term with a
// nearly flat bridge contributes little. The weights are first equal, then
// the inverse asymptotic variances of the terms' tau residuals at that first
// estimate: a two-step weighted least squares (minimum distance) estimator in
// the sense of Chamberlain (1984), the terms' covariances left out so that it
// stays one scalar problem per pair. The same solver, with equal weights,
// finds the side of the pairs whose tau is out of the bridges' reach.
//
// Everything here works on one pair's terms and a scratch of the pair's size:
// no allocation, no R.
#ifndef TAVREK_KERNELS_POOLED_H
#define TAVREK_KERNELS_POOLED_H

#include <cstddef>

#include "term_bridges.h"

namespace tavrek_kernels {

// Per-term scratch of a solve, each array at least as long as the pair's
// terms; phi2_calls counts the Phi2 values taken.
struct PairScratch {
  double* upper_value;  // bridges and slopes at r = +bound
  double* upper_slope;
  double* lower_value;  // and at r = -bound
  double* lower_slope;
  double* value;        // at the current point
  double* slope;
  double* prob;         // Phi2 of the bridges at the first estimate
  double* variance;     // residual variances (weak test)
  long phi2_calls;
};

// The result of a solve: the estimate (NaN when only the side was wanted and
// the pair lies within reach) and the side: -1 or +1 when the objective is
// smallest at that end of the interval, the estimate then being that end.
struct Solve {
  double estimate;
  int side;
};

// The term's bridge and slope at r = +bound, then at r = -bound (2 Phi2).
void bridge_ends(const Term& t, double* out);

// The bridges of the n terms at both ends, into the scratch.
void bridges_at_ends(const Term* terms, std::size_t n, PairScratch& s);

// Minimises the objective with weights w (n terms, ends already in the
// scratch) from `start` (0 when outside the interval). start_values: the
// scratch's value/slope already hold the bridges at that start point.
// side_only: only the side is wanted.
Solve solve_pooled(const Term* terms, const double* w, std::size_t n, double start,
                   bool start_values, bool side_only, PairScratch& s);

// The pooled estimate of a pair: equal weights, then the inverse-variance
// weights (written to w) at that first estimate. known_variance: whether the
// scratch's variance holds the terms' residual variances at the estimate
// for the weak test (those at the first estimate, when within weak_at).
Solve pooled_estimate(const Term* terms, std::size_t n, double* w, double weak_at,
                      bool& known_variance, PairScratch& s);

// Whether the pair's information-based standard error
// 1 / sqrt(n_obs sum_t F_t'(r)^2 / v_t) exceeds `limit` at r (|r| <= weak_at,
// the variances then positive) or at 0. known_variance: the scratch's
// variance holds the terms' variances at r.
bool weak_pair(const Term* terms, std::size_t n, double n_obs, double r, double limit,
               bool known_variance, PairScratch& s);

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_POOLED_H
