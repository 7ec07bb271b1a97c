// The .Call entries that list the column pairs of the pair stage: every
// pair of observed columns of two different variables, in the stage's
// order (by pair of variables (a, b), a < b, by a then b; within a pair by
// the lower variable's column, then the upper's: the module's loop order).
// At p = 1000 there are about a million of them; built in R as whole-vector
// steps they took about 0.15 s of the call's serial time.
//
// Arguments, checked by the R caller: tau and constant, the m x m tau-a
// matrix of the columns and its logical flags of a column constant on the
// rows a pair shares, both symmetric, so that the column pair (j, k),
// j < k, is read at (k, j): down column j, in memory order; first and
// width, per variable, its first column (1-based) and its number of
// columns (the columns of a variable side by side).
#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <stdexcept>

#include "boundary.h"
#include "routines.h"

using namespace tavrek_kernels;

namespace {

// Calls body(pair, j, k) for every column pair, pair numbered from 0 in the
// stage's order and j, k 0-based columns.
template <typename Body>
void for_column_pairs(SEXP first, SEXP width, Body body) {
  const int p = Rf_length(width);
  const int* from = INTEGER(first);
  const int* wide = INTEGER(width);
  std::size_t pair = 0;
  for (int a = 0; a < p; ++a) {
    for (int b = a + 1; b < p; ++b, ++pair) {
      for (int j = from[a] - 1; j < from[a] - 1 + wide[a]; ++j) {
        for (int k = from[b] - 1; k < from[b] - 1 + wide[b]; ++k) body(pair, j, k);
      }
    }
  }
}

// Names the list `values` (protected by the caller).
void set_names(SEXP values, const char* const* names) {
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, XLENGTH(values)));
  for (R_xlen_t i = 0; i < XLENGTH(values); ++i) SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));
  Rf_setAttrib(values, R_NamesSymbol, nms);
  UNPROTECT(1);
}

}  // namespace

// Per pair of variables (a, b): flat, its column pairs with a column
// constant on their shared rows; missing, those whose tau is NA; cells,
// its column pairs (0 when a variable has no column); n, its rows (n_obs,
// the p x p integer matrix, at (a, b)); both_continuous, whether both
// variables are (continuous, per variable). Built here rather than as
// whole-vector steps in R, whose temporaries at p = 1000 were tens of MB
// a call.
extern "C" SEXP tk_pair_column_counts(SEXP tau, SEXP constant, SEXP first, SEXP width,
                                      SEXP n_obs, SEXP continuous) {
  return call_boundary([&]() -> SEXP {
    const R_xlen_t p = XLENGTH(width);
    const std::size_t m = static_cast<std::size_t>(Rf_nrows(tau));
    if (TYPEOF(n_obs) != INTSXP || XLENGTH(n_obs) != p * p) {
      throw std::invalid_argument("n_obs is not a p x p integer matrix");
    }
    const R_xlen_t n_pairs = p * (p - 1) / 2;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
    int* n_flat = INTEGER(SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, n_pairs)));
    int* n_missing = INTEGER(SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, n_pairs)));
    int* cells = INTEGER(SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, n_pairs)));
    int* rows = INTEGER(SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, n_pairs)));
    int* both = LOGICAL(SET_VECTOR_ELT(out, 4, Rf_allocVector(LGLSXP, n_pairs)));
    const int* wide = INTEGER(width);
    const int* shared = INTEGER(n_obs);
    const int* is_continuous = LOGICAL(continuous);
    R_xlen_t pair = 0;
    for (R_xlen_t a = 0; a < p; ++a) {
      for (R_xlen_t b = a + 1; b < p; ++b, ++pair) {
        n_flat[pair] = n_missing[pair] = 0;
        cells[pair] = wide[a] * wide[b];
        rows[pair] = shared[b * p + a];
        both[pair] = is_continuous[a] && is_continuous[b];
      }
    }
    const double* t = REAL(tau);
    const int* c = LOGICAL(constant);
    for_column_pairs(first, width, [&](std::size_t pair, int j, int k) {
      const std::size_t at = static_cast<std::size_t>(j) * m + static_cast<std::size_t>(k);
      n_flat[pair] += c[at] != 0;
      n_missing[pair] += ISNAN(t[at]);
    });
    static const char* const names[] = {"flat", "missing", "cells", "n", "both_continuous"};
    set_names(out, names);
    UNPROTECT(1);
    return out;
  });
}

// The indicator terms: the column pairs, other than two continuous columns,
// of the live pairs (live: a logical per pair of variables) without a
// column constant on their shared rows. binary: per column, whether it is
// of a binary type; threshold: per column, its threshold (NA for a
// continuous one); n_obs (integer) and pooled (logical): per pair of
// variables, its rows and whether the pooled estimator solves it. Returns
// list(pair (1-based), col1, col2, bb (both columns binary-type, else one
// against a continuous column), dj (the binary-type column's threshold,
// col1's when both are), dk (col2's when both are, else NA), tau (in its
// V-statistic form tau_a (n - 1) / n for a pooled pair, as R's arithmetic
// gives it: (tau_a * (n - 1)) / n), pooled (the term's pair's flag)). With
// full FALSE, col1, col2 and pooled are NULL: the pair stage's kernel
// reads only the rest.
extern "C" SEXP tk_pair_terms(SEXP tau, SEXP constant, SEXP first, SEXP width, SEXP binary,
                              SEXP threshold, SEXP live, SEXP n_obs, SEXP pooled, SEXP full) {
  return call_boundary([&]() -> SEXP {
    const std::size_t m = static_cast<std::size_t>(Rf_nrows(tau));
    const double* t = REAL(tau);
    const int* c = LOGICAL(constant);
    const int* is_binary = LOGICAL(binary);
    const double* thr = REAL(threshold);
    const int* is_live = LOGICAL(live);
    const int* rows = INTEGER(n_obs);
    const int* is_pooled = LOGICAL(pooled);
    auto kept = [&](std::size_t pair, int j, int k, std::size_t at) {
      return (is_binary[j] || is_binary[k]) && is_live[pair] && !c[at];
    };
    R_xlen_t n_terms = 0;
    for_column_pairs(first, width, [&](std::size_t pair, int j, int k) {
      n_terms += kept(pair, j, k, static_cast<std::size_t>(j) * m + static_cast<std::size_t>(k));
    });
    const bool all = Rf_asLogical(full) == TRUE;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 8));
    int* pair_id = INTEGER(SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, n_terms)));
    int* col1 = all ? INTEGER(SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, n_terms))) : nullptr;
    int* col2 = all ? INTEGER(SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, n_terms))) : nullptr;
    int* bb = LOGICAL(SET_VECTOR_ELT(out, 3, Rf_allocVector(LGLSXP, n_terms)));
    double* dj = REAL(SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, n_terms)));
    double* dk = REAL(SET_VECTOR_ELT(out, 5, Rf_allocVector(REALSXP, n_terms)));
    double* tau_t = REAL(SET_VECTOR_ELT(out, 6, Rf_allocVector(REALSXP, n_terms)));
    int* term_pooled =
        all ? LOGICAL(SET_VECTOR_ELT(out, 7, Rf_allocVector(LGLSXP, n_terms))) : nullptr;
    R_xlen_t i = 0;
    for_column_pairs(first, width, [&](std::size_t pair, int j, int k) {
      const std::size_t at = static_cast<std::size_t>(j) * m + static_cast<std::size_t>(k);
      if (!kept(pair, j, k, at)) return;
      pair_id[i] = static_cast<int>(pair) + 1;
      if (all) {
        col1[i] = j + 1;
        col2[i] = k + 1;
        term_pooled[i] = is_pooled[pair] != 0;
      }
      bb[i] = is_binary[j] && is_binary[k];
      dj[i] = is_binary[j] ? thr[j] : thr[k];
      dk[i] = bb[i] ? thr[k] : NA_REAL;
      if (is_pooled[pair]) {
        const double n = static_cast<double>(rows[pair]);
        tau_t[i] = t[at] * (n - 1.0) / n;
      } else {
        tau_t[i] = t[at];
      }
      ++i;
    });
    static const char* const names[] = {"pair", "col1", "col2", "bb", "dj", "dk", "tau", "pooled"};
    set_names(out, names);
    UNPROTECT(1);
    return out;
  });
}

// The p x p matrix (p the number of variables) of a value per pair
// (`value`, double or character, in the stage's order) at both (a, b) and
// (b, a), NA elsewhere and on the diagonal, which the caller sets. Filled
// column by column: the pairs (a, b) of one a are column a's entries below
// the diagonal, in memory order.
extern "C" SEXP tk_pair_matrix(SEXP value, SEXP p_vars) {
  return call_boundary([&]() -> SEXP {
    const std::size_t p = static_cast<std::size_t>(Rf_asInteger(p_vars));
    const SEXPTYPE type = TYPEOF(value);
    if (type != REALSXP && type != STRSXP) throw std::invalid_argument("value is not double or character");
    if (static_cast<std::size_t>(XLENGTH(value)) != (p > 0 ? p * (p - 1) / 2 : 0)) {
      throw std::invalid_argument("value has not one entry per pair");
    }
    SEXP out = PROTECT(Rf_allocMatrix(type, static_cast<int>(p), static_cast<int>(p)));
    std::size_t pair = 0;
    if (type == REALSXP) {
      const double* v = REAL(value);
      double* o = REAL(out);
      for (std::size_t a = 0; a < p; ++a) {
        o[a * p + a] = NA_REAL;
        for (std::size_t b = a + 1; b < p; ++b, ++pair) o[a * p + b] = o[b * p + a] = v[pair];
      }
    } else {
      for (std::size_t a = 0; a < p; ++a) {
        SET_STRING_ELT(out, static_cast<R_xlen_t>(a * p + a), NA_STRING);
        for (std::size_t b = a + 1; b < p; ++b, ++pair) {
          SEXP v = STRING_ELT(value, static_cast<R_xlen_t>(pair));
          SET_STRING_ELT(out, static_cast<R_xlen_t>(a * p + b), v);
          SET_STRING_ELT(out, static_cast<R_xlen_t>(b * p + a), v);
        }
      }
    }
    UNPROTECT(1);
    return out;
  });
}
