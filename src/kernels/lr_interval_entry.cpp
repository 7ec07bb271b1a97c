// The .Call entry of the likelihood-ratio intervals (lr_interval.h): each
// variable's level in every row from its indicator columns, then for each
// pair the K x L table of the rows both variables share and its interval,
// variables and then pairs split across threads.
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "boundary.h"
#include "lr_interval.h"
#include "routines.h"
#include "threads.h"

using namespace tavrek_kernels;

namespace {

// Into level[i]: a variable's level (0-based) in row i from its `width`
// indicator columns 1(X > l_k) starting at x (column-major, n rows), their
// sum; -1 when the row is missing.
void levels_of(const double* x, std::size_t n, std::size_t width, int* level) {
  for (std::size_t i = 0; i < n; ++i) level[i] = 0;
  for (std::size_t c = 0; c < width; ++c) {
    const double* col = x + n * c;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(col[i])) {
        level[i] = -1;
      } else if (level[i] >= 0) {
        level[i] += col[i] != 0.0;
      }
    }
  }
}

// Into `table` (column-major, rows x cols): the counts of the rows where
// both variables are observed (levels l1 < k1, l2 < k2), without the empty
// rows and columns. full is scratch of k1 k2 doubles, keep_r / keep_c of k1
// and k2 flags.
void pair_table(const int* l1, std::size_t k1, const int* l2, std::size_t k2, std::size_t n,
                double* full, char* keep_r, char* keep_c, double* table, std::size_t& rows,
                std::size_t& cols) {
  for (std::size_t c = 0; c < k1 * k2; ++c) full[c] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (l1[i] < 0 || l2[i] < 0) continue;
    full[static_cast<std::size_t>(l1[i]) + k1 * static_cast<std::size_t>(l2[i])] += 1.0;
  }
  for (std::size_t a = 0; a < k1; ++a) keep_r[a] = 0;
  for (std::size_t b = 0; b < k2; ++b) keep_c[b] = 0;
  for (std::size_t b = 0; b < k2; ++b) {
    for (std::size_t a = 0; a < k1; ++a) {
      if (full[a + k1 * b] > 0.0) keep_r[a] = keep_c[b] = 1;
    }
  }
  rows = 0;
  for (std::size_t a = 0; a < k1; ++a) rows += keep_r[a];
  cols = 0;
  std::size_t at = 0;
  for (std::size_t b = 0; b < k2; ++b) {
    if (!keep_c[b]) continue;
    ++cols;
    for (std::size_t a = 0; a < k1; ++a) {
      if (keep_r[a]) table[at++] = full[a + k1 * b];
    }
  }
}

}  // namespace

// x: the n x m double matrix of observed columns; first, width: per
// variable of the pairs, its 1-based first indicator column and its number
// of indicator columns (levels - 1, at least 1); var1, var2: per pair, its
// two variables (1-based, into first and width); q: the chi-square quantile
// with one degree of freedom at the interval's level; threads: at least 1.
// Returns the n_pairs x 2 matrix of lower and upper limits, NA for a pair
// whose shared rows leave fewer than two levels of a variable.
extern "C" SEXP tk_lr_interval(SEXP x, SEXP first, SEXP width, SEXP var1, SEXP var2, SEXP q,
                               SEXP threads) {
  return call_boundary([&]() -> SEXP {
    const std::size_t n = static_cast<std::size_t>(Rf_nrows(x));
    const std::size_t n_vars = static_cast<std::size_t>(XLENGTH(first));
    const std::size_t n_pairs = static_cast<std::size_t>(XLENGTH(var1));
    const int n_threads = Rf_asInteger(threads);
    const double quantile = Rf_asReal(q);
    const double* xs = REAL(x);
    const int* f = INTEGER(first);
    const int* w = INTEGER(width);
    const int* v1 = INTEGER(var1);
    const int* v2 = INTEGER(var2);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n_pairs), 2));
    double* lower = REAL(out);
    double* upper = lower + n_pairs;
    const double na = NA_REAL;
    {
      std::vector<int> levels(n * n_vars);
      auto level_body = [&](std::size_t v, std::size_t) {
        levels_of(xs + n * static_cast<std::size_t>(f[v] - 1), n, static_cast<std::size_t>(w[v]),
                  levels.data() + n * v);
      };
      if (!parallel_for(n_vars, n_threads, level_body)) throw interrupted();

      std::size_t k_most = 2;
      for (std::size_t v = 0; v < n_vars; ++v) {
        if (static_cast<std::size_t>(w[v]) + 1 > k_most) k_most = static_cast<std::size_t>(w[v]) + 1;
      }
      // Per worker: the full table, the kept one and the interval's
      // scratch, and the flags of the kept rows and columns.
      const std::size_t cells = k_most * k_most;
      const std::size_t per_worker = 2 * cells + lr_work_size(k_most, k_most);
      const std::size_t workers = n_threads < 1 ? 1 : static_cast<std::size_t>(n_threads);
      std::vector<double> scratch(workers * per_worker);
      std::vector<char> flags(workers * 2 * k_most);
      auto pair_body = [&](std::size_t p, std::size_t worker) {
        double* full = scratch.data() + worker * per_worker;
        double* table = full + cells;
        double* work = table + cells;
        char* keep_r = flags.data() + worker * 2 * k_most;
        char* keep_c = keep_r + k_most;
        const std::size_t a = static_cast<std::size_t>(v1[p] - 1);
        const std::size_t b = static_cast<std::size_t>(v2[p] - 1);
        std::size_t rows = 0;
        std::size_t cols = 0;
        pair_table(levels.data() + n * a, static_cast<std::size_t>(w[a]) + 1, levels.data() + n * b,
                   static_cast<std::size_t>(w[b]) + 1, n, full, keep_r, keep_c, table, rows, cols);
        if (rows < 2 || cols < 2) {
          lower[p] = upper[p] = na;
          return;
        }
        lr_interval(table, rows, cols, quantile, work, lower[p], upper[p]);
      };
      if (!parallel_for(n_pairs, n_threads, pair_body)) throw interrupted();
    }
    UNPROTECT(1);
    return out;
  });
}
