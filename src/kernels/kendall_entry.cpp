// The .Call entries of Kendall's tau-a and of the rows that column pairs
// share. R checks the arguments; here they are read, the R results
// allocated before any C++ work (an R allocation error is a long jump), and
// the work runs on plain arrays.
#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "boundary.h"
#include "columns.h"
#include "kendall.h"
#include "routines.h"
#include "rows.h"
#include "threads.h"

using namespace tavrek_kernels;

namespace {

// Marks the observed rows of an atomic vector in `set` (NA is missing, and
// NaN for doubles) and returns their number.
template <typename Missing>
int mark_observed(R_xlen_t n, std::uint64_t* set, Missing missing) {
  int count = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (missing(i)) continue;
    set_row(set, static_cast<std::size_t>(i));
    ++count;
  }
  return count;
}

int mark_observed(SEXP col, R_xlen_t n, std::uint64_t* set) {
  switch (TYPEOF(col)) {
    case REALSXP: {
      const double* v = REAL(col);
      return mark_observed(n, set, [v](R_xlen_t i) { return ISNAN(v[i]); });
    }
    case INTSXP: {
      const int* v = INTEGER(col);
      return mark_observed(n, set, [v](R_xlen_t i) { return v[i] == NA_INTEGER; });
    }
    case LGLSXP: {
      const int* v = LOGICAL(col);
      return mark_observed(n, set, [v](R_xlen_t i) { return v[i] == NA_LOGICAL; });
    }
    case STRSXP:
      return mark_observed(n, set, [col](R_xlen_t i) { return STRING_ELT(col, i) == NA_STRING; });
    default:
      throw std::invalid_argument("a column is not a logical, numeric or character vector");
  }
}

// The observed columns of an encoding, each column's variable and its
// place among the variable's columns: what fill_encoded() reads.
struct EncodedColumns {
  const Encoding* enc;
  const std::size_t* variable;
  const std::size_t* place;
};

const double* fill_encoded(const void* source, std::size_t j, double* buffer) {
  const EncodedColumns& s = *static_cast<const EncodedColumns*>(source);
  s.enc->fill_column(s.variable[j], s.place[j], buffer);
  return buffer;
}

}  // namespace

// x: an n x m double matrix; threads: a count of at least 1. Returns
// list(tau, constant): the m x m tau-a matrix (NA where fewer than 2 rows
// are shared) and the m x m logical flags of the pairs of which one column
// takes a single value on the rows they share (all FALSE on complete data).
extern "C" SEXP tk_kendall_tau_a(SEXP x, SEXP threads) {
  return call_boundary([&]() -> SEXP {
    const std::size_t n = static_cast<std::size_t>(Rf_nrows(x));
    const std::size_t m = static_cast<std::size_t>(Rf_ncols(x));
    const int n_threads = Rf_asInteger(threads);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP tau = SET_VECTOR_ELT(out, 0, Rf_allocMatrix(REALSXP, static_cast<int>(m), static_cast<int>(m)));
    SEXP constant = SET_VECTOR_ELT(out, 1, Rf_allocMatrix(LGLSXP, static_cast<int>(m), static_cast<int>(m)));
    {
      TauColumns cols(n, m);
      if (!summarise_columns(REAL(x), cols, n_threads)) throw interrupted();
      if (!tau_a_all_pairs(cols, n_threads, NA_REAL, REAL(tau), LOGICAL(constant))) throw interrupted();
    }
    UNPROTECT(1);
    return out;
  });
}

// tk_kendall_tau_a() of the n x m observed columns of the variables `cols`
// (as tk_encode_columns() takes them: cols, first, width, copy and keys;
// m the number of columns), each column encoded by the thread that
// summarises it, without their matrix; flags: whether some value is
// missing (the constant flags are then returned, else NULL).
extern "C" SEXP tk_kendall_tau_encoded(SEXP cols, SEXP first, SEXP width, SEXP copy, SEXP keys,
                                       SEXP m_columns, SEXP flags, SEXP threads) {
  return call_boundary([&]() -> SEXP {
    const std::size_t m = static_cast<std::size_t>(Rf_asInteger(m_columns));
    const Encoding enc = encoding_input(cols, first, width, copy, keys, m);
    // Each column's variable and its place among the variable's columns.
    std::vector<std::size_t> variable(m), place(m);
    for (std::size_t v = 0; v < enc.variables(); ++v) {
      for (int c = 0; c < enc.width[v]; ++c) {
        variable[static_cast<std::size_t>(enc.first[v] + c)] = v;
        place[static_cast<std::size_t>(enc.first[v] + c)] = static_cast<std::size_t>(c);
      }
    }
    const int n_threads = Rf_asInteger(threads);
    const bool with_flags = Rf_asLogical(flags) == TRUE;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP tau = SET_VECTOR_ELT(out, 0, Rf_allocMatrix(REALSXP, static_cast<int>(m), static_cast<int>(m)));
    SEXP constant = with_flags ? SET_VECTOR_ELT(out, 1, Rf_allocMatrix(LGLSXP, static_cast<int>(m),
                                                                       static_cast<int>(m)))
                               : R_NilValue;
    {
      TauColumns tc(enc.n, m);
      const EncodedColumns source{&enc, variable.data(), place.data()};
      if (!summarise_filled(tc, n_threads, fill_encoded, &source)) throw interrupted();
      if (!with_flags && !tc.complete) {
        throw std::logic_error("the tau stage was told that no value is missing");
      }
      int* flat = with_flags ? LOGICAL(constant) : nullptr;
      if (!tau_a_all_pairs(tc, n_threads, NA_REAL, REAL(tau), flat)) throw interrupted();
    }
    UNPROTECT(1);
    return out;
  });
}

// cols: a list of p atomic vectors of one length n, or an n x p double,
// integer or logical matrix read in place; threads: a count of at least 1.
// Returns the p x p integer matrix of the rows where both columns of each
// pair are observed (the diagonal: each column's own).
extern "C" SEXP tk_shared_rows(SEXP cols, SEXP threads) {
  return call_boundary([&]() -> SEXP {
    const bool matrix = Rf_isMatrix(cols);
    const std::size_t p = matrix ? static_cast<std::size_t>(Rf_ncols(cols))
                                 : static_cast<std::size_t>(XLENGTH(cols));
    const R_xlen_t n = matrix ? Rf_nrows(cols) : p ? XLENGTH(VECTOR_ELT(cols, 0)) : 0;
    const int n_threads = Rf_asInteger(threads);
    SEXP out = PROTECT(Rf_allocMatrix(INTSXP, static_cast<int>(p), static_cast<int>(p)));
    int* shared = INTEGER(out);
    {
      RowSets observed(static_cast<std::size_t>(n), p);
      std::vector<int> count(p, 0);
      // Numeric and logical columns are marked on the threads (each
      // column's bit set is its own words); character ones on this thread,
      // which alone may read R's strings.
      bool plain = true;
      for (std::size_t j = 0; !matrix && j < p; ++j) {
        const SEXPTYPE type = TYPEOF(VECTOR_ELT(cols, static_cast<R_xlen_t>(j)));
        if (type != REALSXP && type != INTSXP && type != LGLSXP) plain = false;
      }
      if (plain) {
        std::size_t rows = 0;
        const std::vector<ColumnView> views = column_views(cols, rows);
        const bool marked = parallel_for(p, workers_for(static_cast<double>(n) * p, n_threads, p),
                                         [&](std::size_t j, std::size_t) {
          const ColumnView& v = views[j];
          count[j] = mark_observed(n, observed[j], [&v](R_xlen_t i) {
            return ISNAN(v[static_cast<std::size_t>(i)]);
          });
        });
        if (!marked) throw interrupted();
      } else {
        for (std::size_t j = 0; j < p; ++j) {
          count[j] = mark_observed(VECTOR_ELT(cols, static_cast<R_xlen_t>(j)), n, observed[j]);
        }
      }
      const std::size_t words = observed.words();
      // A word of the bit sets costs about as much as a row of a sweep;
      // only the pairs of two incomplete columns count words (on complete
      // data none, and the threads would cost more than the loop).
      double incomplete = 0;
      for (std::size_t j = 0; j < p; ++j) incomplete += count[j] < n;
      const double work = incomplete * (incomplete - 1) / 2 * words;
      const int workers = workers_for(work, n_threads, p);
      const bool done = parallel_for(p, workers, [&](std::size_t a, std::size_t) {
        shared[a * p + a] = count[a];
        for (std::size_t b = a + 1; b < p; ++b) {
          const bool whole = count[a] == n || count[b] == n;
          const int k = whole ? (count[a] < count[b] ? count[a] : count[b])
                              : static_cast<int>(count_both(observed[a], observed[b], words));
          shared[b * p + a] = shared[a * p + b] = k;
        }
      });
      if (!done) throw interrupted();
    }
    UNPROTECT(1);
    return out;
  });
}
