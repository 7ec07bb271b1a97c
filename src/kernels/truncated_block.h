// The Kendall counts of two truncated columns within their both-nonzero
// block: the rows where both are above their smallest values (their zeros),
// whose sum the tau of two truncated variables normalises apart
// (R/truncated.R).
//
// By the rows' zero patterns (00, 01 for x = 0 < y, 10, 11 for both
// nonzero) the Kendall sum S of a pair is
//   S = (n00 n11 - n01 n10) + K(1(x > 0), y | y > 0) + K(1(y > 0), x | x > 0) + S11,
// K(u, v | w) the Kendall sum of an indicator u against v over the rows
// with w: a pair of an 01 and an 11 row is discordant in x (0 below) and
// counts sign(y_11 - y_01), and so on; the other pairs are tied in one
// column. Each K is a Mann-Whitney rank sum over the nonzero rows of one
// column (twice their mid-ranks, kendall.h), so for two complete columns
//   S11 = S - (n00 n11 - n01 n10) - K1 - K2
// costs a bit-set count and two passes over nonzero rows, S read back from
// the pair's tau-a (below). Where a column has missing values the counts
// are taken over the rows both observe, by Kendall's count on the nonzero
// rows themselves (count_pair()).
#ifndef TAVREK_KERNELS_TRUNCATED_BLOCK_H
#define TAVREK_KERNELS_TRUNCATED_BLOCK_H

#include <vector>

#include "kendall.h"

namespace tavrek_kernels {

// above: the columns' summaries with their smallest values read as
// missing (drop_minimum(), truncated.h), n rows; complete[j]: whether
// column j has no missing value; tau: the m x m tau-a of the columns
// themselves (tau_a_all_pairs()). Fills score (m x m, column-major) with
// S11 of every pair, exact counts held in doubles, and rows with the
// block's rows; on the diagonal 0 and the column's nonzero rows. S is read
// back from tau-a as the whole number S with fl(S / P) = tau, P = k (k - 1)
// / 2 (one-to-one for P below 2^51, which the pairs of complete columns of
// fewer than 2^25 rows meet; checked, else counted). Split among `threads`
// threads as tau_a_all_pairs() splits them. Returns false when the user
// interrupted.
bool block_scores(const TauColumns& above, const std::vector<char>& complete, const double* tau,
                  int threads, double* score, int* rows);

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_TRUNCATED_BLOCK_H
