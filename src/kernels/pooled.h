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
#include <limits>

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
  // The point whose bridges value/slope hold (NaN: none known).
  double values_at = std::numeric_limits<double>::quiet_NaN();
  // Whether some bridge values at the ends are left out (NaN): those of
  // terms whose slope there is 0, which the derivatives there do not read.
  bool ends_pending = false;
  // The first (equally weighted) estimate of the last pooled_estimate().
  double first_estimate = std::numeric_limits<double>::quiet_NaN();
  // The GLS step's arrays, each of at most gls_most_terms (pair_rules.h)
  // terms: three square matrices and two vectors (nullptr: no GLS step).
  double* cov = nullptr;
  double* vectors = nullptr;
  double* gls_weight = nullptr;
  double* work = nullptr;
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

// What a bc term shares with every term of its threshold: bridge_ends(),
// then its bridge at r = +1 and at r = -1 (4 Phi2), bc_shared values.
constexpr int bc_shared = 6;
void bc_shared_values(const Term& t, double* out);

// The bridges of the n terms at both ends, into the scratch: the slopes,
// and the values where the slope is not 0 (the others NaN, ends_pending).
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

// The generalised least-squares step of a pooled pair of two ordinal
// variables (the n terms a complete grid of at least 2 x 2, table_moments.h;
// the first estimate at least gls_from in size, pair_rules.h), after
// pooled_estimate() found `fit` inside the interval: Chamberlain's (1984)
// minimum distance with the full covariance of the residuals,
//   r_hat = argmin (F(r) - tau)' W (F(r) - tau),
// W the floored inverse of their covariance at the model's table (first at
// the first estimate, then at the GLS estimate; pair_rules.h), found by
// Newton steps from fit's estimate. With the table a one-to-one function of
// the taus and the margins it is as efficient as ML polychoric
// asymptotically, where the diagonal weights lose efficiency as the terms'
// correlations grow (high |r|). The standard errors take each term's weight
// from the pair stage and linearise the estimate by w_t F_t' / sum_s w_s
// F_s'^2; the GLS estimating equation F'(r)' W (F(r) - tau) = 0 has the
// coefficients W F' / F' W F', so w holds the effective weights (W F')_t /
// F_t' at the estimate. False, fit and w unchanged, when the terms are no
// grid, the scratch has no room, the search leaves the interval or a slope
// vanishes, or the pair is not one the step is for.
bool gls_estimate(const Term* terms, std::size_t n, double n_obs, Solve& fit, double* w,
                  PairScratch& s);

// Whether the pair's information-based standard error
// 1 / sqrt(n_obs sum_t F_t'(r)^2 / v_t) exceeds `limit` at r (|r| <= weak_at,
// the variances then positive) or at 0. known_variance: the scratch's
// variance holds the terms' variances at r.
bool weak_pair(const Term* terms, std::size_t n, double n_obs, double r, double limit,
               bool known_variance, PairScratch& s);

// The side (+1 or -1) at which every one of the n terms has its tau at its
// bridge's value at r = +1 or -1 (a 2 x 2 table or a column split with an
// empty cell: the likelihood, too, is largest at the bound), else 0. tau_v:
// the factor that takes the terms' tau to the V-statistic form; n_obs: the
// rows, whose tau_V lie on a lattice of step 2 / n_obs^2, half of which is
// the tolerance.
int reach_side(const Term* terms, std::size_t n, double tau_v, double n_obs);

// The side at which one term has its tau at its bridge's value at +-1 (as
// reach_side()), else 0.
int term_reach(const Term& t, double tau_v, double n_obs);

// A pooled pair at the bound whose terms are not all at their reach: the
// data exclude r = +-1 (a cell the bound gives probability 0 is observed, so
// the likelihood vanishes there), and the terms at their reach are
// consistent with any r near it but still say that r is large. Solves again
// with their weights in w lowered to reach_weight_share times the smallest
// weight of the others (pair_rules.h), the others kept; the estimate is NaN
// when every term is at its reach.
Solve within_reach(const Term* terms, std::size_t n, double* w, double n_obs, PairScratch& s);

// Whether every one of the n terms has a rare level: its rarer binary-type
// column's rarer level (the proportion p its threshold stands for) holds
// fewer than `events` of the n_obs rows and a share p below `share`.
bool all_terms_rare(const Term* terms, std::size_t n, double n_obs, double events, double share);

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_POOLED_H
