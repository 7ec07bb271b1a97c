// The numerical rules of the pair stage (the pooled tau-scale estimator and
// the per-pair diagnostics), in one place. The R side passes what it also
// reports (the weak test's limits); everything here is internal to the
// kernels.
#ifndef TAVREK_KERNELS_PAIR_RULES_H
#define TAVREK_KERNELS_PAIR_RULES_H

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

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_PAIR_RULES_H
