// The .Call entries of the truncated bridges and of the orthant
// probabilities behind them, and the Kendall counts of truncated columns
// within the rows above their smallest values. R checks the arguments (double vectors of one
// length, partner kinds 1 to 3); the results are allocated before any C++
// work, which runs on plain arrays split across threads.
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "boundary.h"
#include "kendall.h"
#include "mvn.h"
#include "routines.h"
#include "threads.h"
#include "truncated.h"
#include "truncated_block.h"

using namespace tavrek_kernels;

namespace {

// list(first, second) of two new double vectors of length n.
SEXP two_vectors(R_xlen_t n, SEXPTYPE second_type) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(second_type, n));
  UNPROTECT(1);
  return out;
}

template <int N>
OrthantFamily<N> read_family(const double* b, const double* within, const double* cross) {
  OrthantFamily<N> f;
  for (int i = 0; i < N; ++i) f.b[i] = b[i];
  f.within[0] = within[0];
  f.within[1] = within[1];
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < N - 2; ++j) f.cross[i][j] = cross[i + 2 * j];
  }
  return f;
}

template <int N>
void orthant_values(const OrthantFamily<N>& f, const double* r, std::size_t n, double* value,
                    double* slope) {
  for (std::size_t i = 0; i < n; ++i) {
    value[i] = orthant(f, r[i]);
    slope[i] = orthant_slope(f, r[i]);
  }
}

// Runs body(i, bridge) for items i in [0, n) across threads, bridge that of
// partner[i], d1[i] and d2[i].
template <typename Body>
void for_each_bridge(SEXP partner, SEXP d1, SEXP d2, R_xlen_t n, SEXP threads, Body body) {
  const int* kind = INTEGER(partner);
  const double* t1 = REAL(d1);
  const double* t2 = REAL(d2);
  const bool done =
      parallel_for(static_cast<std::size_t>(n), Rf_asInteger(threads), [&](std::size_t i, std::size_t) {
        body(i, make_truncated_bridge(static_cast<TruncatedKind>(kind[i]), t1[i], t2[i]));
      });
  if (!done) throw interrupted();
}

}  // namespace

// b: the orthant's N = 3 or 4 lower limits; within: R_01 and R_23 (the
// second unused for N = 3); cross: the 2 x (N - 2) matrix of dR_ij / dr;
// r: the points. Returns list(value, slope): P(Y > b) and its derivative in r.
extern "C" SEXP tk_orthant(SEXP b, SEXP within, SEXP cross, SEXP r) {
  return call_boundary([&]() -> SEXP {
    const R_xlen_t n = XLENGTH(r);
    SEXP out = PROTECT(two_vectors(n, REALSXP));
    double* value = REAL(VECTOR_ELT(out, 0));
    double* slope = REAL(VECTOR_ELT(out, 1));
    const std::size_t m = static_cast<std::size_t>(n);
    if (XLENGTH(b) == 3) {
      orthant_values(read_family<3>(REAL(b), REAL(within), REAL(cross)), REAL(r), m, value, slope);
    } else {
      orthant_values(read_family<4>(REAL(b), REAL(within), REAL(cross)), REAL(r), m, value, slope);
    }
    UNPROTECT(1);
    return out;
  });
}

// partner: integer kinds (1 continuous, 2 binary, 3 truncated); r, d1, d2:
// doubles; all of one length; with_value: whether the values are wanted (a
// path integral each; the slopes are closed forms). Returns list(value,
// slope) of the bridges, the values NA when not wanted.
extern "C" SEXP tk_truncated_bridge(SEXP partner, SEXP r, SEXP d1, SEXP d2, SEXP with_value,
                                    SEXP threads) {
  return call_boundary([&]() -> SEXP {
    const R_xlen_t n = XLENGTH(r);
    SEXP out = PROTECT(two_vectors(n, REALSXP));
    double* value = REAL(VECTOR_ELT(out, 0));
    double* slope = REAL(VECTOR_ELT(out, 1));
    const double* at = REAL(r);
    const bool values = Rf_asLogical(with_value) == TRUE;
    for_each_bridge(partner, d1, d2, n, threads, [&](std::size_t i, const TruncatedBridge& br) {
      value[i] = values ? truncated_value(br, at[i]) : NA_REAL;
      slope[i] = truncated_slope(br, at[i]);
    });
    UNPROTECT(1);
    return out;
  });
}

// partner, d1, d2 as above, tau: the taus to invert, bound: the end of the
// interval, slope_limit: where the slopes of the weak test are read (below).
// Returns list(r, side, slope_zero, slope_at): the bridges' slopes at 0 and
// at r drawn in to +-slope_limit (at 0 where r is NaN), which the weak test
// of a pair of one term reads, from the same calls as the bridge's.
extern "C" SEXP tk_truncated_invert(SEXP partner, SEXP tau, SEXP d1, SEXP d2, SEXP bound,
                                    SEXP slope_limit, SEXP threads) {
  return call_boundary([&]() -> SEXP {
    const R_xlen_t n = XLENGTH(tau);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, n));
    SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, n));
    double* r = REAL(VECTOR_ELT(out, 0));
    int* side = INTEGER(VECTOR_ELT(out, 1));
    double* slope_zero = REAL(VECTOR_ELT(out, 2));
    double* slope_at = REAL(VECTOR_ELT(out, 3));
    const double* t = REAL(tau);
    const double end = Rf_asReal(bound);
    const double limit = Rf_asReal(slope_limit);
    for_each_bridge(partner, d1, d2, n, threads, [&](std::size_t i, const TruncatedBridge& br) {
      slope_zero[i] = truncated_slope(br, 0.0);
      const TruncatedRoot root = invert_truncated_root(br, t[i], end, slope_zero[i]);
      r[i] = root.inversion.r;
      side[i] = root.inversion.side;
      const double at = std::isnan(r[i]) ? 0.0 : std::fmax(-limit, std::fmin(limit, r[i]));
      if (at == 0.0) {
        slope_at[i] = slope_zero[i];
      } else if (at == r[i] && !std::isnan(root.slope)) {
        slope_at[i] = root.slope;
      } else {
        slope_at[i] = truncated_slope(br, at);
      }
    });
    UNPROTECT(1);
    return out;
  });
}

// first: the terms' offsets by pair (pair i owns terms [first[i],
// first[i + 1])); partner, d1, d2, tau, weights: per term. Returns
// list(estimate, side) per pair: pooled_truncated() of its terms.
extern "C" SEXP tk_truncated_pooled(SEXP first, SEXP partner, SEXP d1, SEXP d2, SEXP tau,
                                    SEXP weights, SEXP bound, SEXP threads) {
  return call_boundary([&]() -> SEXP {
    const std::size_t n_pairs = static_cast<std::size_t>(XLENGTH(first)) - 1;
    const std::size_t n_terms = static_cast<std::size_t>(XLENGTH(tau));
    const int* from = INTEGER(first);
    SEXP out = PROTECT(two_vectors(static_cast<R_xlen_t>(n_pairs), INTSXP));
    double* estimate = REAL(VECTOR_ELT(out, 0));
    int* side = INTEGER(VECTOR_ELT(out, 1));
    {
      std::vector<TruncatedBridge> bridges(n_terms);
      const int* kind = INTEGER(partner);
      for (std::size_t t = 0; t < n_terms; ++t) {
        bridges[t] = make_truncated_bridge(static_cast<TruncatedKind>(kind[t]), REAL(d1)[t],
                                           REAL(d2)[t]);
      }
      std::size_t widest = 1;
      for (std::size_t i = 0; i < n_pairs; ++i) {
        const std::size_t width = static_cast<std::size_t>(from[i + 1] - from[i]);
        if (width > widest) widest = width;
      }
      int n_threads = Rf_asInteger(threads);
      if (n_threads < 1) n_threads = 1;
      // Values and slopes of the terms, per worker.
      std::vector<double> scratch(2 * widest * static_cast<std::size_t>(n_threads));
      const double* t = REAL(tau);
      const double* w = REAL(weights);
      const double end = Rf_asReal(bound);
      const bool done = parallel_for(n_pairs, n_threads, [&](std::size_t i, std::size_t worker) {
        double* value = scratch.data() + 2 * widest * worker;
        const std::size_t a = static_cast<std::size_t>(from[i]);
        const std::size_t n = static_cast<std::size_t>(from[i + 1]) - a;
        const TruncatedInversion fit =
            pooled_truncated(bridges.data() + a, t + a, w + a, n, end, value, value + widest);
        estimate[i] = fit.r;
        side[i] = fit.side;
      });
      if (!done) throw interrupted();
    }
    UNPROTECT(1);
    return out;
  });
}

// x: an n x k double matrix of truncated columns (NaN, R's NA included,
// missing); tau: their k x k tau-a (tk_kendall_tau_a()). Returns
// list(score, rows), k x k each: the C - D of every pair of columns over
// the rows where both are observed and above their column's smallest
// observed value (its zeros), exact counts (0 on the diagonal), and the
// number of those rows (the diagonal: each column's nonzero rows), by
// block_scores() (truncated_block.h) on the columns with their smallest
// values read as missing in a copy.
extern "C" SEXP tk_truncated_block_scores(SEXP x, SEXP tau, SEXP threads) {
  return call_boundary([&]() -> SEXP {
    const std::size_t n = static_cast<std::size_t>(Rf_nrows(x));
    const std::size_t k = static_cast<std::size_t>(Rf_ncols(x));
    const int n_threads = Rf_asInteger(threads);
    if (static_cast<std::size_t>(XLENGTH(tau)) != k * k) {
      throw std::invalid_argument("tau does not match the columns");
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP score = SET_VECTOR_ELT(out, 0, Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(k)));
    SEXP rows = SET_VECTOR_ELT(out, 1, Rf_allocMatrix(INTSXP, static_cast<int>(k), static_cast<int>(k)));
    {
      const double* v = REAL(x);
      std::vector<double> above(v, v + n * k);
      std::vector<char> complete(k, 1);
      const bool copied = parallel_for(k, n_threads, [&](std::size_t j, std::size_t) {
        double* col = above.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) {
          if (std::isnan(col[i])) complete[j] = 0;
        }
        drop_minimum(col, n);
      });
      if (!copied) throw interrupted();
      TauColumns cols(n, k);
      if (!summarise_columns(above.data(), cols, n_threads)) throw interrupted();
      if (!block_scores(cols, complete, REAL(tau), n_threads, REAL(score), INTEGER(rows))) {
        throw interrupted();
      }
    }
    UNPROTECT(1);
    return out;
  });
}
