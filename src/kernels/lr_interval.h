// The likelihood-ratio (profile-likelihood) interval of the latent
// correlation of two binary/ordinal variables from their K x L table.
//
// Under the latent Gaussian (polychoric) model the table is multinomial with
// cells pi_ab(r, a, b), the bivariate normal probabilities of the
// rectangles that the thresholds a_1 < ... < a_(K-1) (rows) and b_1 < ... <
// b_(L-1) (columns) cut, and log-likelihood l(r, a, b) = sum n_ab log pi_ab.
// The profile l_p(r) maximises it over the thresholds at fixed r (Fisher
// scoring from the marginal estimates qnorm(cumulative shares)). The
// interval at level `level` is {r : 2 (max l_p - l_p(r)) <= q}, q the
// chi-square quantile with one degree of freedom (Olsson 1979 for the
// likelihood; the interval is the profile-likelihood rule, as in Venzon and
// Moolgavkar 1988). It needs no standard error, follows the likelihood's
// asymmetry near +-1 and carries the thresholds' uncertainty (with the
// thresholds fixed at the margins, Olsson's two-step likelihood, intervals
// of ordinal pairs covered 0.88 to 0.93 in simulation). When the statistic
// stays below q up to a bound, as when the cells that r = +-1 empties hold
// no counts, the interval reaches it: [L, 1] or [-1, U].
//
// Everything works on one table and caller-owned arrays: no allocation, no R.
#ifndef TAVREK_KERNELS_LR_INTERVAL_H
#define TAVREK_KERNELS_LR_INTERVAL_H

#include <cstddef>

namespace tavrek_kernels {

// The doubles of scratch that lr_interval() needs for a rows x cols table.
inline std::size_t lr_work_size(std::size_t rows, std::size_t cols) {
  const std::size_t d = rows + cols - 2;  // the thresholds
  return (rows + 1) * (cols + 1) + 3 * rows * cols + d * d + 8 * d + 4;
}

// The interval of the rows x cols table `counts` (column-major, as R's
// table(); every row and column total positive, rows and cols at least 2)
// at the chi-square quantile q: into lower, upper. work holds
// lr_work_size(rows, cols) doubles.
void lr_interval(const double* counts, std::size_t rows, std::size_t cols, double q, double* work,
                 double& lower, double& upper);

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_LR_INTERVAL_H
