// The cross-products V = psi' psi of the pairs' per-row terms (vcov()): for
// P pairs and n rows, P^2 n / 2 multiply-adds, split across threads by
// blocks of V. Rows go in panels that keep two blocks' columns in cache;
// each entry of V is the sum over the panels, in order, of its panel sums,
// each summed in row order: the same for every number of threads.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "boundary.h"
#include "routines.h"
#include "threads.h"

namespace tavrek_kernels {
namespace {

// Columns of psi per block of V (a block is block_cols x block_cols).
constexpr int block_cols = 64;
// Rows per panel: two blocks' panels, 2 x 64 x 512 doubles (512 KB), stay in
// a core's second-level cache.
constexpr int panel_rows = 512;
// Columns per register tile of the inner loop.
constexpr int tile = 4;

// Adds sum_{r in [r0, r1)} a_i[r] b_j[r] for the tile of columns i in
// [i0, i0 + ni), j in [j0, j0 + nj) to out (block_cols apart by j).
void tile_products(const double* psi, std::size_t n, int i0, int ni, int j0, int nj, int r0,
                   int r1, double* out) {
  if (ni == tile && nj == tile) {
    const double* a0 = psi + static_cast<std::size_t>(i0) * n;
    const double* a1 = a0 + n;
    const double* a2 = a1 + n;
    const double* a3 = a2 + n;
    const double* b0 = psi + static_cast<std::size_t>(j0) * n;
    const double* b1 = b0 + n;
    const double* b2 = b1 + n;
    const double* b3 = b2 + n;
    double s[tile][tile] = {{0.0}};
    for (int r = r0; r < r1; ++r) {
      const double x[tile] = {a0[r], a1[r], a2[r], a3[r]};
      const double y[tile] = {b0[r], b1[r], b2[r], b3[r]};
      for (int p = 0; p < tile; ++p) {
        for (int q = 0; q < tile; ++q) s[p][q] += x[p] * y[q];
      }
    }
    for (int p = 0; p < tile; ++p) {
      for (int q = 0; q < tile; ++q) out[p + q * block_cols] += s[p][q];
    }
    return;
  }
  for (int p = 0; p < ni; ++p) {
    const double* a = psi + static_cast<std::size_t>(i0 + p) * n;
    for (int q = 0; q < nj; ++q) {
      const double* b = psi + static_cast<std::size_t>(j0 + q) * n;
      double s = 0.0;
      for (int r = r0; r < r1; ++r) s += a[r] * b[r];
      out[p + q * block_cols] += s;
    }
  }
}

SEXP cross_products(SEXP psi_, SEXP threads_) {
  const std::size_t n = static_cast<std::size_t>(Rf_nrows(psi_));
  const int P = Rf_ncols(psi_);
  const double* psi = REAL(psi_);
  const int threads = Rf_asInteger(threads_);
  const int blocks = (P + block_cols - 1) / block_cols;
  std::vector<std::pair<int, int>> items;  // (bi, bj), bi <= bj
  for (int bj = 0; bj < blocks; ++bj) {
    for (int bi = 0; bi <= bj; ++bi) items.emplace_back(bi, bj);
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, P, P));
  double* V = REAL(out);
  const std::size_t workers = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), items.size()));
  std::vector<std::vector<double>> scratch(workers,
                                           std::vector<double>(block_cols * block_cols));
  const bool finished = parallel_for(items.size(), threads, [&](std::size_t item, std::size_t w) {
    const int i_start = items[item].first * block_cols;
    const int j_start = items[item].second * block_cols;
    const int i_end = std::min(P, i_start + block_cols);
    const int j_end = std::min(P, j_start + block_cols);
    double* acc = scratch[w].data();
    std::fill(acc, acc + block_cols * block_cols, 0.0);
    for (std::size_t r0 = 0; r0 < n; r0 += panel_rows) {
      const int r1 = static_cast<int>(std::min(n, r0 + panel_rows));
      for (int i0 = i_start; i0 < i_end; i0 += tile) {
        const int ni = std::min(tile, i_end - i0);
        for (int j0 = j_start; j0 < j_end; j0 += tile) {
          const int nj = std::min(tile, j_end - j0);
          tile_products(psi, n, i0, ni, j0, nj, static_cast<int>(r0), r1,
                        acc + (i0 - i_start) + (j0 - j_start) * block_cols);
        }
      }
    }
    // Each entry once: the blocks at and above the diagonal, mirrored.
    for (int j = j_start; j < j_end; ++j) {
      for (int i = i_start; i < i_end; ++i) {
        const double v = acc[(i - i_start) + (j - j_start) * block_cols];
        if (i_start == j_start && i > j) continue;
        V[i + static_cast<std::size_t>(j) * P] = v;
        V[j + static_cast<std::size_t>(i) * P] = v;
      }
    }
  });
  if (!finished) throw interrupted();
  UNPROTECT(1);
  return out;
}

}  // namespace
}  // namespace tavrek_kernels

extern "C" SEXP tk_cross_products(SEXP psi, SEXP threads) {
  return tavrek_kernels::call_boundary(
      [&] { return tavrek_kernels::cross_products(psi, threads); });
}
