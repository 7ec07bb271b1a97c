// The data's columns as columns.h reads them (views, the variables'
// encoding), and the .Call entries that read them once before the tau
// stage: what type detection, the ties warning and the encoding need of
// each column (tk_column_scan), and the encoded matrix of observed columns
// (tk_encode_columns). One column per item, the columns split across
// threads; each column's results depend on that column alone.
//
// The columns are plain double, integer or logical vectors (a factor by its
// integer codes), checked by the R caller, all of length n, or the columns
// of a double, integer or logical matrix, read in place (column_views());
// NA and NaN count as missing, as is.na() has them.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "boundary.h"
#include "columns.h"
#include "r_lists.h"
#include "routines.h"
#include "threads.h"

namespace tavrek_kernels {

ColumnView::ColumnView(SEXP col) : type_(TYPEOF(col)) {
  if (type_ == REALSXP) {
    real_ = REAL(col);
  } else if (type_ == INTSXP || type_ == LGLSXP) {
    int_ = type_ == INTSXP ? INTEGER(col) : LOGICAL(col);
  } else {
    throw std::invalid_argument("a column is not double, integer or logical");
  }
}

ColumnView::ColumnView(SEXPTYPE type, const void* data) : type_(type) {
  if (type_ == REALSXP) {
    real_ = static_cast<const double*>(data);
  } else if (type_ == INTSXP || type_ == LGLSXP) {
    int_ = static_cast<const int*>(data);
  } else {
    throw std::invalid_argument("a column is not double, integer or logical");
  }
}

std::vector<ColumnView> column_views(SEXP cols, std::size_t& n) {
  std::vector<ColumnView> views;
  if (Rf_isMatrix(cols)) {
    const SEXPTYPE type = TYPEOF(cols);
    n = static_cast<std::size_t>(Rf_nrows(cols));
    const std::size_t p = static_cast<std::size_t>(Rf_ncols(cols));
    views.reserve(p);
    for (std::size_t j = 0; j < p; ++j) {
      if (type == REALSXP) {
        views.emplace_back(type, REAL(cols) + j * n);
      } else if (type == INTSXP || type == LGLSXP) {
        views.emplace_back(type, (type == INTSXP ? INTEGER(cols) : LOGICAL(cols)) + j * n);
      } else {
        throw std::invalid_argument("a column is not double, integer or logical");
      }
    }
    return views;
  }
  if (TYPEOF(cols) != VECSXP) throw std::invalid_argument("the columns are neither a list nor a matrix");
  const R_xlen_t p = XLENGTH(cols);
  n = p > 0 ? static_cast<std::size_t>(XLENGTH(VECTOR_ELT(cols, 0))) : 0;
  views.reserve(static_cast<std::size_t>(p));
  for (R_xlen_t j = 0; j < p; ++j) {
    SEXP col = VECTOR_ELT(cols, j);
    if (static_cast<std::size_t>(XLENGTH(col)) != n) {
      throw std::invalid_argument("the columns differ in length");
    }
    views.emplace_back(col);
  }
  return views;
}

Encoding encoding_input(SEXP cols, SEXP first, SEXP width, SEXP copy, SEXP keys, std::size_t m) {
  Encoding e;
  e.views = column_views(cols, e.n);
  const R_xlen_t p = static_cast<R_xlen_t>(e.views.size());
  if (XLENGTH(first) != p || XLENGTH(width) != p || XLENGTH(copy) != p || XLENGTH(keys) != p) {
    throw std::invalid_argument("the variables' layout does not match their columns");
  }
  e.m = m;
  e.first = INTEGER(first);
  e.width = INTEGER(width);
  e.copy = LOGICAL(copy);
  const std::size_t q = static_cast<std::size_t>(p);
  e.keys.resize(q);
  for (R_xlen_t v = 0; v < p; ++v) {
    if (e.width[v] < 0 || static_cast<std::size_t>(e.first[v]) + e.width[v] > m) {
      throw std::invalid_argument("the variables' columns lie outside the matrix");
    }
    if (e.copy[v] || e.width[v] == 0) continue;
    const std::size_t u = static_cast<std::size_t>(v);
    SEXP key = VECTOR_ELT(keys, v);
    if (TYPEOF(key) == REALSXP) {
      e.keys[u].levels = REAL(key);
    } else if (TYPEOF(key) == INTSXP) {
      e.keys[u].map = INTEGER(key);
    } else {
      throw std::invalid_argument("a variable's levels are neither double nor integer");
    }
    e.keys[u].size = static_cast<std::size_t>(XLENGTH(key));
  }
  return e;
}

std::size_t Encoding::code(std::size_t v, std::size_t i) const {
  const double value = views[v][i];
  if (std::isnan(value)) return 0;
  const Keys& k = keys[v];
  if (k.map != nullptr) {
    const std::size_t level = static_cast<std::size_t>(value);
    if (level >= 1 && level <= k.size && k.map[level - 1] != NA_INTEGER) {
      return static_cast<std::size_t>(k.map[level - 1]);
    }
    return 0;
  }
  const double* hit = std::lower_bound(k.levels, k.levels + k.size, value);
  return hit != k.levels + k.size && *hit == value ? static_cast<std::size_t>(hit - k.levels) + 1
                                                   : 0;
}

void Encoding::fill(std::size_t v, double* at, int* count) const {
  if (width[v] == 0) return;
  if (copy[v]) {
    fill_column(v, 0, at);
    return;
  }
  const std::size_t w = static_cast<std::size_t>(width[v]);
  if (count != nullptr) std::fill(count, count + w + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = code(v, i);
    if (count != nullptr && k >= 1 && k <= w + 1) ++count[k - 1];
    for (std::size_t j = 0; j < w; ++j) at[j * n + i] = k == 0 ? NA_REAL : (k > j + 1 ? 1.0 : 0.0);
  }
}

void Encoding::fill_column(std::size_t v, std::size_t c, double* at) const {
  const ColumnView& col = views[v];
  if (copy[v]) {
    if (col.type() == REALSXP) {
      for (std::size_t i = 0; i < n; ++i) at[i] = col[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) at[i] = std::isnan(col[i]) ? NA_REAL : col[i];
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = code(v, i);
    at[i] = k == 0 ? NA_REAL : (k > c + 1 ? 1.0 : 0.0);
  }
}

void Encoding::count_levels(std::size_t v, int* count) const {
  const std::size_t w = static_cast<std::size_t>(width[v]);
  std::fill(count, count + w + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = code(v, i);
    if (k >= 1 && k <= w + 1) ++count[k - 1];
  }
}

}  // namespace tavrek_kernels

using namespace tavrek_kernels;

namespace {

// Rows of a column's sample checked for a repeated value before its ties
// are counted: a share of tied pairs of 0.1 would show about 2000 tied
// pairs among them.
constexpr std::size_t tie_head = 200;

// What tk_column_scan() gives for one column.
struct Scan {
  int missing = 0;                // NA or NaN values
  std::vector<double> distinct;   // the distinct values in first-seen order, up to most + 1
  double min_share = 0;           // share of the non-missing values at the smallest
  bool inflated = false;          // see tk_column_scan()
  double tie_share = 0;
  double tie_distinct = NA_REAL;
};

// The counts of the runs of equal values of the sorted `v`.
std::vector<double> run_counts(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  std::vector<double> counts;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i + 1;
    while (j < v.size() && v[j] == v[i]) ++j;
    counts.push_back(static_cast<double>(j - i));
    i = j;
  }
  return counts;
}

// The share of tied pairs among the non-missing values of the column at
// the rows `sample` (1-based; all rows when there is none) and their
// number of distinct values: 0 and NA when fewer than two are left or the
// first tie_head of them hold no repeated value.
// few: the column's distinct values (out.distinct) are all known.
void tie_counts(const ColumnView& x, std::size_t n, const int* sample, std::size_t n_sample,
                bool few, Scan& out) {
  std::vector<double> seen;
  const std::size_t rows = sample != nullptr ? n_sample : n;
  seen.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const double v = x[sample != nullptr ? static_cast<std::size_t>(sample[i] - 1) : i];
    if (!std::isnan(v)) seen.push_back(v);
  }
  if (seen.size() < 2) return;
  if (few) {
    // The values are among the column's few distinct ones: counted by
    // their place there, the first tie_head of them checked on the way.
    std::vector<double> counts(out.distinct.size(), 0.0);
    bool repeated = false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const std::size_t at = static_cast<std::size_t>(
          std::find(out.distinct.begin(), out.distinct.end(), seen[i]) - out.distinct.begin());
      if (i < tie_head && counts[at] > 0) repeated = true;
      ++counts[at];
    }
    if (!repeated) return;
    double pairs = 0, distinct = 0;
    for (double c : counts) {
      pairs += c * (c - 1);
      distinct += c > 0;
    }
    const double m = static_cast<double>(seen.size());
    out.tie_share = pairs / (m * (m - 1));
    out.tie_distinct = distinct;
    return;
  }
  std::vector<double> head(seen.begin(), seen.begin() + std::min(seen.size(), tie_head));
  std::sort(head.begin(), head.end());
  if (std::adjacent_find(head.begin(), head.end()) == head.end()) return;
  const double m = static_cast<double>(seen.size());
  const std::vector<double> counts = run_counts(seen);
  double pairs = 0;
  for (double c : counts) pairs += c * (c - 1);
  out.tie_share = pairs / (m * (m - 1));
  out.tie_distinct = static_cast<double>(counts.size());
}

// One column's scan: most, the largest number of distinct values kept;
// limit, the share at the minimum from which a column with more distinct
// values is checked for the minimum being its unique most common value.
Scan scan_column(const ColumnView& x, std::size_t n, std::size_t most, double limit,
                 const int* sample, std::size_t n_sample) {
  Scan out;
  double low = R_PosInf;
  double at_low = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (std::isnan(v)) {
      ++out.missing;
      continue;
    }
    if (v < low) {
      low = v;
      at_low = 1;
    } else if (v == low) {
      ++at_low;
    }
    if (out.distinct.size() <= most &&
        std::find(out.distinct.begin(), out.distinct.end(), v) == out.distinct.end()) {
      out.distinct.push_back(v);
    }
  }
  const double observed = static_cast<double>(n) - out.missing;
  if (observed > 0) out.min_share = at_low / observed;
  if (out.distinct.size() > most && out.min_share >= limit) {
    std::vector<double> seen;
    seen.reserve(static_cast<std::size_t>(observed));
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isnan(x[i])) seen.push_back(x[i]);
    }
    // Sorted, the smallest value's run comes first.
    const std::vector<double> counts = run_counts(seen);
    out.inflated = std::count(counts.begin(), counts.end(), counts[0]) == 1 &&
                   counts[0] == *std::max_element(counts.begin(), counts.end());
  }
  tie_counts(x, n, sample, n_sample, out.distinct.size() <= most, out);
  return out;
}

}  // namespace

// Per column of the list `cols`: missing, its number of NA or NaN values;
// values, its distinct non-missing values in increasing order, in the
// column's own storage mode, when it has at most `most` of them, else
// NULL; min_share, the share of its non-missing values at its smallest
// value (0 without any); inflated, for a column with more than `most`
// distinct values and min_share at least `limit`, whether its smallest
// value is more common than any other (FALSE otherwise); tie_share and
// tie_distinct, the share of tied pairs among its non-missing values at
// the rows `sample` (1-based, NULL for all rows) and their number of
// distinct values, 0 and NA when fewer than two are left or the first 200
// of them hold no repeated value. Of the distinct values, the first seen
// of values that compare equal (0 and -0) is kept, as unique() keeps it.
extern "C" SEXP tk_column_scan(SEXP cols, SEXP sample, SEXP most, SEXP limit, SEXP threads) {
  return call_boundary([&]() -> SEXP {
    std::size_t n = 0;
    const std::vector<ColumnView> views = column_views(cols, n);
    const R_xlen_t p = static_cast<R_xlen_t>(views.size());
    const int* rows = Rf_isNull(sample) ? nullptr : INTEGER(sample);
    const std::size_t n_sample = Rf_isNull(sample) ? 0 : static_cast<std::size_t>(XLENGTH(sample));
    for (std::size_t i = 0; i < n_sample; ++i) {
      if (rows[i] < 1 || static_cast<std::size_t>(rows[i]) > n) {
        throw std::invalid_argument("sample has rows outside the columns");
      }
    }
    const std::size_t keep = static_cast<std::size_t>(Rf_asInteger(most));
    const double from = Rf_asReal(limit);
    std::vector<Scan> scans(static_cast<std::size_t>(p));
    auto body = [&](std::size_t j, std::size_t) {
      scans[j] = scan_column(views[j], n, keep, from, rows, n_sample);
    };
    if (!parallel_for(static_cast<std::size_t>(p), Rf_asInteger(threads), body)) {
      throw interrupted();
    }

    SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
    int* missing = INTEGER(SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, p)));
    SEXP values = SET_VECTOR_ELT(out, 1, Rf_allocVector(VECSXP, p));
    double* min_share = REAL(SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, p)));
    int* inflated = LOGICAL(SET_VECTOR_ELT(out, 3, Rf_allocVector(LGLSXP, p)));
    double* tie_share = REAL(SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, p)));
    double* tie_distinct = REAL(SET_VECTOR_ELT(out, 5, Rf_allocVector(REALSXP, p)));
    for (R_xlen_t j = 0; j < p; ++j) {
      Scan& s = scans[static_cast<std::size_t>(j)];
      missing[j] = s.missing;
      min_share[j] = s.min_share;
      inflated[j] = s.inflated;
      tie_share[j] = s.tie_share;
      tie_distinct[j] = s.tie_distinct;
      if (s.distinct.size() > keep) continue;
      std::sort(s.distinct.begin(), s.distinct.end());
      const R_xlen_t k = static_cast<R_xlen_t>(s.distinct.size());
      const SEXPTYPE type = views[static_cast<std::size_t>(j)].type();
      SEXP v = SET_VECTOR_ELT(values, j, Rf_allocVector(type, k));
      for (R_xlen_t i = 0; i < k; ++i) {
        const double d = s.distinct[static_cast<std::size_t>(i)];
        if (type == REALSXP) {
          REAL(v)[i] = d;
        } else if (type == INTSXP) {
          INTEGER(v)[i] = static_cast<int>(d);
        } else {
          LOGICAL(v)[i] = static_cast<int>(d);
        }
      }
    }
    static const char* const names[] = {"missing", "values", "min_share", "inflated",
                                        "tie_share", "tie_distinct"};
    set_names(out, names);
    UNPROTECT(1);
    return out;
  });
}

// The n x m matrix of observed columns, named `labels`, from the columns
// `cols` (one per variable), as columns.h's Encoding fills them: variable
// v fills the columns from first[v] (0-based) on, width[v] of them: a copy
// of itself as doubles when copy[v], else its indicator columns
// 1(code > k), k = 1 ... width[v], NA where it is missing, from its codes
// among its levels `keys[[v]]` (encoding_input()). Returns list(X,
// counts): per variable its levels' counts (integer; empty for a copied
// one), as tabulate() gives them; with matrix FALSE, X is NULL: the counts
// alone, the columns left to the tau stage (tk_kendall_tau_encoded).
extern "C" SEXP tk_encode_columns(SEXP cols, SEXP first, SEXP width, SEXP copy, SEXP keys,
                                  SEXP labels, SEXP matrix, SEXP threads) {
  return call_boundary([&]() -> SEXP {
    const std::size_t m = static_cast<std::size_t>(XLENGTH(labels));
    const Encoding enc = encoding_input(cols, first, width, copy, keys, m);
    const R_xlen_t p = static_cast<R_xlen_t>(enc.variables());
    const std::size_t n = enc.n;
    const bool with_matrix = Rf_asLogical(matrix) == TRUE;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP X = with_matrix ? SET_VECTOR_ELT(out, 0, Rf_allocMatrix(REALSXP, static_cast<int>(n),
                                                                 static_cast<int>(m)))
                         : R_NilValue;
    SEXP counts = SET_VECTOR_ELT(out, 1, Rf_allocVector(VECSXP, p));
    // Everything the threads write, taken before they start.
    std::vector<int*> count_at(static_cast<std::size_t>(p), nullptr);
    for (R_xlen_t v = 0; v < p; ++v) {
      const bool indicators = !enc.copy[v] && enc.width[v] > 0;
      const R_xlen_t k = indicators ? enc.width[v] + 1 : 0;
      SEXP c = SET_VECTOR_ELT(counts, v, Rf_allocVector(INTSXP, k));
      if (indicators) count_at[static_cast<std::size_t>(v)] = INTEGER(c);
    }
    // Without the matrix, the indicator variables' counts alone.
    double* x = with_matrix ? REAL(X) : nullptr;
    auto body = [&](std::size_t v, std::size_t) {
      if (with_matrix) {
        enc.fill(v, x + static_cast<std::size_t>(enc.first[v]) * n, count_at[v]);
      } else if (count_at[v] != nullptr) {
        enc.count_levels(v, count_at[v]);
      }
    };
    const int workers = Rf_asInteger(threads);
    if (!parallel_for(static_cast<std::size_t>(p), workers, body)) throw interrupted();
    if (with_matrix) {
      SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(dimnames, 1, labels);
      Rf_setAttrib(X, R_DimNamesSymbol, dimnames);
      UNPROTECT(1);
    }
    static const char* const names[] = {"X", "counts"};
    set_names(out, names);
    UNPROTECT(1);
    return out;
  });
}
