// The numerical rules of the pair stage (the pooled tau-scale estimator and
// the per-pair diagnostics), in one place. The R side passes what it also
// reports (the weak test's limits); everything here is internal to the
// kernels.
#ifndef TAVREK_KERNELS_PAIR_RULES_H
#define TAVREK_KERNELS_PAIR_RULES_H

#include <cstddef>

#include "../tavrek_core.h"

namespace tavrek_kernels {

// The search interval of every pair, the estimation module's: [-bound, bound].
constexpr double latent_bound = tavrek::inversion_upper;

// The tolerance in r to which the pooled problem is solved (the module's
// own is 2^-13), and the most Newton rounds a solve takes.
constexpr double pooled_tolerance = 0.00000095367431640625;  // 2^-20
constexpr int pooled_max_iter = 100;

// The pooled solver takes full Newton steps once its Gauss-Newton step is
// below newton_near (near a root), when they are at most newton_reach times
// the Gauss-Newton step (pooled.cpp, newton_step()).
constexpr double newton_near = 0.015625;  // 2^-6
constexpr double newton_reach = 4.0;

// The search's last step, below pooled_tolerance, moves the bridges by
// their Taylor expansion when no term's slope changes by more than this
// fraction over it (pooled.cpp, bridges_by_taylor()).
constexpr double taylor_rate = 0.0009765625;  // 2^-10

// The inverse-variance weights between two indicator columns ("bb" terms)
// are capped at this multiple of the pair's smallest: a term of two rare
// categories has a residual variance near 0 that follows the noise of the
// first estimate, and the terms' dependence is left out: full weights
// raised the RMSE of two 3-level ordinals split 10/80/10 to 1.20 times ML
// polychoric's, a cap of 3 came within 1.07 of it on the worst cell
// (bench/RESULTS.md, the rerun on the capped weights). Terms against a
// continuous column are not capped.
constexpr double bb_weight_cap = 3.0;

// A term's residual variance is floored at this fraction of the largest in
// its pair, so that a term whose variance vanishes (an empty cell) cannot
// take the whole pair.
constexpr double variance_floor = 1e-6;

// A difference of two quantities of size s is within rounding when it is
// at most rounding_margin * s (a few units in the last place): a residual
// variance or a residual of a bridge that small is taken as 0, so that the
// decisions that read them (a term left out of the weak test, an end of the
// interval that fits as well as the point found) do not follow the last
// bits of Phi2.
constexpr double rounding_margin = 16 * 2.220446049250313e-16;

// The margin of the upper bound on a "bc" residual variance over rounding.
constexpr double variance_bound_margin = 1e-6;

// The points, evenly spaced in Fisher's z on [-atanh(bound), atanh(bound)]
// (a step of about 0.1), at which the objective's derivative is read when
// an end of the interval is a local minimum, to find the interior's: the
// bench/edges.R study found ordinal pairs at the bound whose ML polychoric
// correlation was 0.95 (one term of equal thresholds and an empty cell held
// the end, the other terms' minimum lay inside).
constexpr int interior_grid = 100;

// A pooled pair whose objective is smallest at an end while some of its
// terms are not at their reach is solved again with the terms at their
// reach weighted at this share of the smallest weight of the others: they
// fit any r near the bound, so they must not hold the pair there, but they
// do say that r is large. In the bench/edges.R study (500 replications in
// each of nine ordinal cells at n <= 150) ordinal pairs at the bound whose
// ML polychoric correlation lay inside (-0.99, 0.99) numbered 8 of 3834 at
// a share of 0.25, 5 at 0.15, 2 at 0.1, 1 at 0.05 and 0 at weight 0 (23 at
// full weight in seven of the cells), while the RMSE / ML of a 4-level
// ordinal against an 80/20 binary at n = 80, rho = 0.95 was 1.04, 1.04,
// 1.05, 1.08 and 1.15 (1.04 at full weight).
constexpr double reach_weight_share = 0.1;

// The generalised least-squares (GLS) step of a pooled pair of two
// binary/ordinal variables (pooled.h): the weight matrix is the inverse of
// the terms' residual covariance (table_moments.h) with its eigenvalues
// floored at gls_eigen_share times the largest and at gls_floor_count /
// n_obs. The delta method's covariance vanishes in the directions of cells
// the model nearly empties, while the residuals' variance there is of the
// order 1 / n_obs^2 (n_obs / n_obs^2 on the scale of n times the
// covariance): without the floors, GLS raised the RMSE of a 4 x 5 pair at
// n = 500, rho = 0.8 to 1.04 times ML polychoric's and was ill-conditioned
// in most replications at rho = 0.95. The covariance is taken at the
// first, equally weighted estimate, then again at the GLS estimate, for
// gls_rounds solves in all: one round left 1.5% more RMSE than the
// inverse-variance weights at n = 80, rho = 0.95 (bench/gls_study.R).
// The step is taken between two variables of at least three levels each
// whose first estimate is at least gls_from in size: there the terms'
// residuals are strongly correlated and the diagonal weights lose
// efficiency (4 x 5 pairs at rho = 0.9 and 0.95: RMSE 1.03 to 1.06 times
// ML polychoric's, 0.96 to 0.98 of that with GLS). Nearer 0 the diagonal
// weights are close to efficient, and the estimated covariance of rare
// corners only adds noise: GLS raised the RMSE of two 10/80/10 ordinals at
// n = 150, rho = 0.3 by 4%, and of ordinals against a 90/10 binary by up
// to 4% (at rho = 0.3, and 2% at 0.8 against an 80/20 one). Pairs of more
// than gls_most_terms terms keep the inverse-variance weights (the step's
// scratch grows with the square of the terms). Pairs of fewer than
// gls_min_rows rows keep them too: at n = 80 the step gained nothing in the
// studied 4 x 5 cells (RMSE 1.028, 1.046, 1.004 times ML's against 1.029,
// 1.042, 1.004), and on the 32 rows of mtcars it moved cyl-gear from
// -0.585 to -0.457, away from ML polychoric's -0.629: a covariance
// estimated from a table of a few rows per cell weighs its noise.
constexpr double gls_from = 0.5;
constexpr double gls_min_rows = 100;
constexpr double gls_eigen_share = 0.03;
constexpr double gls_floor_count = 1.0;
constexpr int gls_rounds = 3;
constexpr std::size_t gls_most_terms = 64;

// The GLS search takes a Newton step below gls_accept in r as its last
// (pooled.cpp, gls_search()): the error after it is of the order of its
// square, near 1e-15.
constexpr double gls_accept = 5.9604644775390625e-08;  // 2^-24

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_PAIR_RULES_H
