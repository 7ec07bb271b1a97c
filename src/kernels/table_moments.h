// The moments of a pair of binary/ordinal variables' indicator terms at the
// model's K x L table: the full covariance of the terms' tau residuals and
// the weight matrix of the pooled estimator's generalised least-squares
// (GLS) step (pooled.h).
//
// Variable x has the thresholds d_1 < ... < d_(K-1), y has e_1 < ... <
// e_(L-1); the term (i, j) is the pair of indicators 1(x > i), 1(y > j),
// its residual tau_V - F(r; thresholds from the margins). At correlation r
// the table's cumulative probabilities are C(a, b) = Phi2(d_a, e_b; r), the
// terms' own Phi2. Each residual is a smooth function of the table's
// proportions, and its influence on a cell is that of the collapsed 2 x 2
// cell the cell falls in: g00 = 2 (1 - a - b), g01 = -2 a, g10 = -2 b,
// g11 = 0, a = Phi((e_j - r d_i) / s), b = Phi((d_i - r e_j) / s), s =
// sqrt(1 - r^2) (the delta method behind residual_var() in term_bridges.h,
// whose diagonal this is). The multinomial covariance (diag(pi) - pi pi') / n
// then gives n Cov(e_s, e_t) = E[g_s g_t] - E[g_s] E[g_t] over the model's
// cells, each E[g_s g_t] a sum of nine rectangle probabilities.
//
// Everything works on one pair and caller-owned arrays: no allocation, no R.
#ifndef TAVREK_KERNELS_TABLE_MOMENTS_H
#define TAVREK_KERNELS_TABLE_MOMENTS_H

#include <cstddef>

#include "term_bridges.h"

namespace tavrek_kernels {

// The pair's terms as a complete grid: every one a bb term, in the order
// (i, j) by i then j, the rows' thresholds (dj) strictly increasing in i and
// the same along j, the columns' (dk) strictly increasing in j and the same
// along i. Gives the number of rows (K - 1) and columns (L - 1); false when
// the terms do not form such a grid (a term left out for a constant
// indicator, a pair against a continuous column).
bool term_grid(const Term* terms, std::size_t n, std::size_t& rows, std::size_t& cols);

// n times the covariance matrix of the grid's n = rows * cols residuals at
// latent correlation r, |r| < 1, given prob[t] = Phi2 of term t's bridge at
// r: into sigma, n x n, row-major; work holds 4 n doubles of scratch.
void residual_covariance(const Term* terms, std::size_t rows, std::size_t cols, double r,
                         const double* prob, double* work, double* sigma);

// The weight matrix V diag(1 / max(lambda, floor)) V' of the covariance
// sigma (n x n, destroyed), V and lambda its eigenvectors and eigenvalues
// (Householder tridiagonalisation, then implicit QL steps), floor =
// max(relative * the largest eigenvalue, absolute): into w, n x n
// row-major; vectors and values are scratch (n x n and n). False when the
// QL steps do not converge.
bool floored_inverse(double* sigma, std::size_t n, double relative, double absolute, double* values,
                     double* vectors, double* w);

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_TABLE_MOMENTS_H
