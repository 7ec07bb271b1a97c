// The pairs of variables of the pair stage, in the stage's order (by pair
// (a, b), a < b, by a then b; within a pair the column pairs by the lower
// variable's column, then the upper's: the module's loop order): their
// setup before the solves (setup_pairs(), pair_setup.h), and the per-pair
// values that R's result reads (the p x p matrix of a value per pair, each
// pair's tau, the first pairs a warning names). At p = 1000 there are half
// a million pairs and about a million column pairs; handled in R as
// whole-vector steps their temporaries were most of the call's serial
// time and of its garbage collections.
//
// Arguments, checked by the R caller: tau and constant, the m x m tau-a
// matrix of the columns and its logical flags of a column constant on the
// rows a pair shares, both symmetric, so that the column pair (j, k),
// j < k, is read at (k, j): down column j, in memory order; first and
// width, per variable, its first column (1-based) and its number of
// columns (the columns of a variable side by side).
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "boundary.h"
#include "pair_setup.h"
#include "r_lists.h"
#include "routines.h"
#include "threads.h"

using namespace tavrek_kernels;

namespace {

// The tau-a of the pair of variables (a, b), 0-based, where each has one
// column (their first), as R's tau[first[a], first[b]] reads it; NA where
// either has several or none.
double single_tau(const double* tau, std::size_t m, const int* first, const int* width,
                  R_xlen_t a, R_xlen_t b) {
  if (width[a] != 1 || width[b] != 1) return NA_REAL;
  return tau[static_cast<std::size_t>(first[b] - 1) * m + static_cast<std::size_t>(first[a] - 1)];
}

}  // namespace

namespace tavrek_kernels {

SetupInput setup_input(SEXP tau, SEXP constant, SEXP first, SEXP width, SEXP n_obs,
                       SEXP continuous, SEXP pool, SEXP codes, SEXP bound, SEXP module) {
  const R_xlen_t p = XLENGTH(width);
  if (TYPEOF(n_obs) != INTSXP || XLENGTH(n_obs) != p * p) {
    throw std::invalid_argument("n_obs is not a p x p integer matrix");
  }
  if (TYPEOF(codes) != INTSXP || XLENGTH(codes) != 5) {
    throw std::invalid_argument("codes are not the five status codes");
  }
  if (!Rf_isNull(module) && (TYPEOF(module) != REALSXP || XLENGTH(module) != p * (p - 1) / 2)) {
    throw std::invalid_argument("module has not one estimate per pair");
  }
  const int* cd = INTEGER(codes);
  if (!Rf_isNull(constant) && (TYPEOF(constant) != LGLSXP || XLENGTH(constant) != XLENGTH(tau))) {
    throw std::invalid_argument("constant is not an m x m logical matrix");
  }
  return {REAL(tau),          Rf_isNull(constant) ? nullptr : LOGICAL(constant),
          static_cast<std::size_t>(Rf_nrows(tau)),
          INTEGER(first),     INTEGER(width),
          p,                  INTEGER(n_obs),
          LOGICAL(continuous), Rf_asLogical(pool) == TRUE,
          {cd[0], cd[1], cd[2], cd[3], cd[4]},
          Rf_asReal(bound),   Rf_isNull(module) ? nullptr : REAL(module)};
}

bool setup_pairs(const SetupInput& in, const SetupOutput& out, int threads) {
  const R_xlen_t p = in.p;
  const StatusCodes& code = in.code;
  // Item a: the pairs (a, b), b > a, which follow the a (p - 1) -
  // a (a - 1) / 2 pairs of the lower variables.
  auto row = [&](std::size_t a_item, std::size_t) {
    const R_xlen_t a = static_cast<R_xlen_t>(a_item);
    R_xlen_t pair = a * (p - 1) - a * (a - 1) / 2;
    for (R_xlen_t b = a + 1; b < p; ++b, ++pair) {
      int n_flat = 0, n_missing = 0;
      for (int j = in.first[a] - 1; j < in.first[a] - 1 + in.width[a]; ++j) {
        for (int k = in.first[b] - 1; k < in.first[b] - 1 + in.width[b]; ++k) {
          const std::size_t at = static_cast<std::size_t>(j) * in.m + static_cast<std::size_t>(k);
          n_flat += in.flat(at);
          n_missing += ISNAN(in.tau[at]);
        }
      }
      const int cells = in.width[a] * in.width[b];
      const int n = in.shared[b * p + a];
      const bool both = in.continuous[a] && in.continuous[b];
      const bool by_pool = in.pool && !both;
      int s = code.ok;
      if (n_flat == cells || (n_flat > 0 && !by_pool)) s = code.uninformative;
      if (cells == 0 || n < 2 || n_missing > 0) s = code.missing;
      out.rows[pair] = n;
      out.pooled[pair] = by_pool;
      out.partial[pair] = s == code.ok && n_flat > 0;
      out.few[pair] = cells > 0 && n < 2;
      out.estimate[pair] = NA_REAL;
      if (s == code.ok && !by_pool) {
        if (both) {
          const double r =
              std::sin(single_tau(in.tau, in.m, in.first, in.width, a, b) * (M_PI / 2));
          out.estimate[pair] = r;
          if (!ISNAN(r) && std::fabs(r) >= in.bound) {
            out.estimate[pair] = r > 0 ? in.bound : -in.bound;
            s = code.boundary;
          }
        } else if (in.module != nullptr) {
          out.estimate[pair] = in.module[pair];
        }
      }
      out.status[pair] = s;
    }
  };
  return parallel_for(static_cast<std::size_t>(p), threads, row);
}

}  // namespace tavrek_kernels

// Per pair of variables (a, b), in the stage's order, everything the pair
// stage decides before any solve, in one pass over the column pairs:
// n, its rows (n_obs, the p x p integer matrix, at (a, b)); status, as a
// code of `codes` (integer: ok, boundary, weak, uninformative, missing):
// "missing" when a variable has no column, n < 2 or a tau is NA,
// "uninformative" when every column pair has a column constant on the
// shared rows, or any has and the pair is not pooled (the module's rules
// cannot leave a column out); pooled, whether the pooled estimator solves
// it (`pool`, TRUE under ordinal = "pooled", and not both variables
// continuous); partial, a live pair with some column pair constant; few,
// a pair with columns but fewer than 2 rows; estimate, the sine rule
// sin(tau * (pi / 2)) of a live pair of two continuous variables not
// pooled, as the compiled module takes it (pi / 2 its double nearest, the
// same libm sin), at +-bound with status "boundary" where |r| >= bound (a
// duplicated column), for the other live pairs not pooled the compiled
// module's (`module`, per pair, when given), NA elsewhere. Built here
// rather than as whole-vector steps in R, whose temporaries at p = 1000
// were tens of MB a call, each collected by R's garbage collector. The
// variables (a) are split across `threads` threads, each pair computed
// alone. tk_pair_stage_columns() does the same before its solves; this
// entry serves ordinal = "average", whose module estimates need the
// statuses first.
extern "C" SEXP tk_pair_setup(SEXP tau, SEXP constant, SEXP first, SEXP width, SEXP n_obs,
                              SEXP continuous, SEXP pool, SEXP codes, SEXP bound, SEXP threads) {
  return call_boundary([&]() -> SEXP {
    const SetupInput in = setup_input(tau, constant, first, width, n_obs, continuous, pool,
                                      codes, bound, R_NilValue);
    const R_xlen_t n_pairs = in.p * (in.p - 1) / 2;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
    const SetupOutput to{INTEGER(SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, n_pairs))),
                         INTEGER(SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, n_pairs))),
                         LOGICAL(SET_VECTOR_ELT(out, 2, Rf_allocVector(LGLSXP, n_pairs))),
                         LOGICAL(SET_VECTOR_ELT(out, 3, Rf_allocVector(LGLSXP, n_pairs))),
                         LOGICAL(SET_VECTOR_ELT(out, 4, Rf_allocVector(LGLSXP, n_pairs))),
                         REAL(SET_VECTOR_ELT(out, 5, Rf_allocVector(REALSXP, n_pairs)))};
    if (!setup_pairs(in, to, Rf_asInteger(threads))) throw interrupted();
    static const char* const names[] = {"n", "status", "pooled", "partial", "few", "estimate"};
    set_names(out, names);
    UNPROTECT(1);
    return out;
  });
}

// The p x p matrix (p the number of variables) of a value per pair
// (`value`, double or character, in the stage's order) at both (a, b) and
// (b, a), and `diagonal` (of value's type, recycled) on the diagonal.
// Filled column by column: the pairs (a, b) of one a are column a's
// entries below the diagonal, in memory order.
extern "C" SEXP tk_pair_matrix(SEXP value, SEXP p_vars, SEXP diagonal) {
  return call_boundary([&]() -> SEXP {
    const std::size_t p = static_cast<std::size_t>(Rf_asInteger(p_vars));
    const SEXPTYPE type = TYPEOF(value);
    if (type != REALSXP && type != STRSXP) throw std::invalid_argument("value is not double or character");
    if (static_cast<std::size_t>(XLENGTH(value)) != (p > 0 ? p * (p - 1) / 2 : 0)) {
      throw std::invalid_argument("value has not one entry per pair");
    }
    if (TYPEOF(diagonal) != type || (p > 0 && XLENGTH(diagonal) == 0)) {
      throw std::invalid_argument("diagonal is not of value's type");
    }
    const std::size_t n_diag = static_cast<std::size_t>(XLENGTH(diagonal));
    SEXP out = PROTECT(Rf_allocMatrix(type, static_cast<int>(p), static_cast<int>(p)));
    std::size_t pair = 0;
    if (type == REALSXP) {
      const double* v = REAL(value);
      const double* d = REAL(diagonal);
      double* o = REAL(out);
      for (std::size_t a = 0; a < p; ++a) {
        o[a * p + a] = d[a % n_diag];
        for (std::size_t b = a + 1; b < p; ++b, ++pair) o[a * p + b] = o[b * p + a] = v[pair];
      }
    } else {
      for (std::size_t a = 0; a < p; ++a) {
        SET_STRING_ELT(out, static_cast<R_xlen_t>(a * p + a),
                       STRING_ELT(diagonal, static_cast<R_xlen_t>(a % n_diag)));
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

// Per pair of variables, in the stage's order, the tau-a of its two
// columns where each variable has one (tau, m x m; first and width per
// variable), NA elsewhere: the pairs table's tau.
extern "C" SEXP tk_pair_tau(SEXP tau, SEXP first, SEXP width) {
  return call_boundary([&]() -> SEXP {
    const R_xlen_t p = XLENGTH(width);
    const std::size_t m = static_cast<std::size_t>(Rf_nrows(tau));
    SEXP out = PROTECT(Rf_allocVector(REALSXP, p * (p - 1) / 2));
    double* o = REAL(out);
    const double* t = REAL(tau);
    const int* from = INTEGER(first);
    const int* wide = INTEGER(width);
    R_xlen_t pair = 0;
    for (R_xlen_t a = 0; a < p; ++a) {
      for (R_xlen_t b = a + 1; b < p; ++b, ++pair) o[pair] = single_tau(t, m, from, wide, a, b);
    }
    UNPROTECT(1);
    return out;
  });
}

// How many entries of the integer or logical vector `x` (a factor by its
// codes) equal `value`, and the positions (1-based) of the first k of them
// (fewer when there are fewer): what a warning about the pairs counts and
// names, read in place, without a per-pair vector of flags or codes.
extern "C" SEXP tk_first_at(SEXP x, SEXP value, SEXP k) {
  return call_boundary([&]() -> SEXP {
    if (TYPEOF(x) != LGLSXP && TYPEOF(x) != INTSXP) {
      throw std::invalid_argument("x is not integer or logical");
    }
    const R_xlen_t n = XLENGTH(x);
    const R_xlen_t most = Rf_asInteger(k);
    const int want = Rf_asInteger(value);
    // Read-only access: a factor that structure() gave its attributes may
    // be a wrapper of its codes, which writable access would copy.
    const int* v = TYPEOF(x) == LGLSXP ? LOGICAL_RO(x) : INTEGER_RO(x);
    // A whole-number count: a double's additions would be a chain of
    // dependent steps (2 ms a scan at half a million pairs).
    R_xlen_t count = 0;
    for (R_xlen_t i = 0; i < n; ++i) count += v[i] == want;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    // An integer count, as sum() of the flags gives it, where it fits.
    SET_VECTOR_ELT(out, 0, count <= INT_MAX ? Rf_ScalarInteger(static_cast<int>(count))
                                            : Rf_ScalarReal(static_cast<double>(count)));
    const R_xlen_t shown = count < most ? static_cast<R_xlen_t>(count) : most;
    double* first = REAL(SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, shown)));
    for (R_xlen_t i = 0, at = 0; at < shown; ++i) {
      if (v[i] == want) first[at++] = static_cast<double>(i + 1);
    }
    static const char* const names[] = {"count", "first"};
    set_names(out, names);
    UNPROTECT(1);
    return out;
  });
}
