// The Kendall counts of two truncated columns within their both-nonzero
// block (truncated_block.h).
#include "truncated_block.h"

#include <cmath>
#include <cstdint>

#include "rows.h"

namespace tavrek_kernels {
namespace {

// Below this many rows every tau-a of a complete pair gives its S back.
constexpr double exact_rows = 33554432.0;  // 2^25

// The whole number S with fl(S / P) = tau, P = k (k - 1) / 2, as the tau
// stage divides (kendall.cpp); false where there is none or k is too large.
bool score_of(double tau, std::int64_t k, std::int64_t& score) {
  if (std::isnan(tau) || k < 2 || static_cast<double>(k) >= exact_rows) return false;
  const double pairs = static_cast<double>(k) * (static_cast<double>(k) - 1.0) / 2.0;
  score = std::llround(tau * pairs);
  return static_cast<double>(score) / pairs == tau;
}

// Twice the mid-ranks of b's nonzero rows summed over a's nonzero rows.
std::int64_t rank_sum(const TauColumns& above, std::size_t a, std::size_t b) {
  const std::size_t n = above.n;
  const std::int32_t* rows = above.order.data() + a * n;
  const std::uint32_t* rank2 = above.rank2.data() + b * n;
  std::int64_t sum = 0;
  for (std::int64_t t = 0; t < above.count[a]; ++t) sum += rank2[rows[t]];
  return sum;
}

}  // namespace

bool block_scores(const TauColumns& above, const std::vector<char>& complete, const double* tau,
                  int threads, double* score, int* rows) {
  const std::size_t m = above.m;
  const std::int64_t n = static_cast<std::int64_t>(above.n);
  for (std::size_t j = 0; j < m; ++j) {
    score[j * m + j] = 0.0;
    rows[j * m + j] = static_cast<int>(above.count[j]);
  }
  return each_pair(
      above, pair_workers(above, threads),
      [&](std::size_t a, std::size_t b, std::size_t k, SweepScratch& s) {
        std::int64_t whole;
        if (complete[a] && complete[b] && score_of(tau[k], n, whole)) {
          const std::int64_t n11 =
              count_both(above.observed[a], above.observed[b], above.observed.words());
          const std::int64_t n10 = above.count[a] - n11, n01 = above.count[b] - n11;
          const std::int64_t n00 = n - n11 - n10 - n01;
          // K1 over b's nonzero rows (upper: a nonzero too), K2 over a's.
          const std::int64_t k1 = rank_sum(above, a, b) - n11 * (n11 + 1) - n11 * n01;
          const std::int64_t k2 = rank_sum(above, b, a) - n11 * (n11 + 1) - n11 * n10;
          score[k] = static_cast<double>(whole - (n00 * n11 - n01 * n10) - k1 - k2);
          rows[k] = static_cast<int>(n11);
          return;
        }
        const PairCount c = count_pair(above, a, b, s);
        score[k] = static_cast<double>(c.score);
        rows[k] = static_cast<int>(c.shared);
      },
      [&](std::size_t to, std::size_t from) {
        score[to] = score[from];
        rows[to] = rows[from];
      });
}

}  // namespace tavrek_kernels
