// The observed columns of the variables: see encoding.h.
#include "encoding.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tavrek_kernels {

// Keeps a pointer into the R vector instead of copying it, so col must stay protected while the
// view is used. R stores logicals as ints, which is why they share int_; a factor arrives here as
// INTSXP.
ColumnView::ColumnView(SEXP col) : type_(TYPEOF(col)) {
  if (type_ == REALSXP) {
    real_ = REAL(col);
  } else if (type_ == INTSXP || type_ == LGLSXP) {
    int_ = type_ == INTSXP ? INTEGER(col) : LOGICAL(col);
  } else {
    throw std::invalid_argument("a column is not double, integer or logical");
  }
}

// Takes the caller's word for the element type: data is cast by type alone, so the two must match.
ColumnView::ColumnView(SEXPTYPE type, const void* data) : type_(type) {
  if (type_ == REALSXP) {
    real_ = static_cast<const double*>(data);
  } else if (type_ == INTSXP || type_ == LGLSXP) {
    int_ = static_cast<const int*>(data);
  } else {
    throw std::invalid_argument("a column is not double, integer or logical");
  }
}

// Sets n to the shared row count and returns one borrowed view per column.
std::vector<ColumnView> column_views(SEXP cols, std::size_t& n) {
  std::vector<ColumnView> views;
  if (Rf_isMatrix(cols)) {
    const SEXPTYPE type = TYPEOF(cols);
    n = static_cast<std::size_t>(Rf_nrows(cols));
    const std::size_t p = static_cast<std::size_t>(Rf_ncols(cols));
    views.reserve(p);
    for (std::size_t j = 0; j < p; ++j) {
      if (type == REALSXP) {
        // R matrices are column-major, so column j starts j * n elements in: with n = 100, column
        // 2 begins at element 200.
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
  // An empty list has no first column to measure, so n becomes 0.
  n = p > 0 ? static_cast<std::size_t>(XLENGTH(VECTOR_ELT(cols, 0))) : 0;
  views.reserve(static_cast<std::size_t>(p));
  for (R_xlen_t j = 0; j < p; ++j) {
    SEXP col = VECTOR_ELT(cols, j);
    // Later loops run every column to the same n, so a shorter one would be read past its end.
    if (static_cast<std::size_t>(XLENGTH(col)) != n) {
      throw std::invalid_argument("the columns differ in length");
    }
    views.emplace_back(col);
  }
  return views;
}

// The result points into first, width, copy and keys as well as cols, so all five must outlive it.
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
  e.levels.assign(q, nullptr);
  e.map.assign(q, nullptr);
  e.n_keys.assign(q, 0);
  for (R_xlen_t v = 0; v < p; ++v) {
    if (e.width[v] < 0 || static_cast<std::size_t>(e.first[v]) + e.width[v] > m) {
      throw std::invalid_argument("the variables' columns lie outside the matrix");
    }
    // These variables need no key; their levels and map stay null with n_keys at 0.
    if (e.copy[v] || e.width[v] == 0) continue;
    const std::size_t u = static_cast<std::size_t>(v);
    SEXP key = VECTOR_ELT(keys, v);
    // A double key fills levels and an integer key fills map; code() picks its lookup by which one
    // is set.
    if (TYPEOF(key) == REALSXP) {
      e.levels[u] = REAL(key);
    } else if (TYPEOF(key) == INTSXP) {
      e.map[u] = INTEGER(key);
    } else {
      throw std::invalid_argument("a variable's levels are neither double nor integer");
    }
    e.n_keys[u] = static_cast<std::size_t>(XLENGTH(key));
  }
  return e;
}

// Returns a 1-based code, or 0 for a missing or unmatched value. With map {2, NA, 1}, value 3
// gives 1 and value 2 gives 0.
std::size_t Encoding::code(std::size_t v, std::size_t i) const {
  const double value = views[v][i];
  if (std::isnan(value)) return 0;
  if (map[v] != nullptr) {
    const std::size_t level = static_cast<std::size_t>(value);
    if (level >= 1 && level <= n_keys[v] && map[v][level - 1] != NA_INTEGER) {
      return static_cast<std::size_t>(map[v][level - 1]);
    }
    return 0;
  }
  const double* lv = levels[v];
  // The binary search needs levels in ascending order. Among {1.5, 2, 4}, value 2 gives code 2,
  // while 3 lands on 4, fails the equality test and gives 0.
  const double* hit = std::lower_bound(lv, lv + n_keys[v], value);
  return hit != lv + n_keys[v] && *hit == value ? static_cast<std::size_t>(hit - lv) + 1 : 0;
}

// Writes width[v] columns of n values each at `at`. count may be null, and is left untouched for a
// copied or zero-width variable.
void Encoding::fill(std::size_t v, double* at, int* count) const {
  if (width[v] == 0) return;
  if (copy[v]) {
    fill_column(v, 0, at);
    return;
  }
  const std::size_t w = static_cast<std::size_t>(width[v]);
  // w indicators separate w + 1 levels, so count needs w + 1 slots.
  if (count != nullptr) std::fill(count, count + w + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = code(v, i);
    if (count != nullptr && k >= 1 && k <= w + 1) ++count[k - 1];
    // Indicators are cumulative: with w = 2, codes 1, 2 and 3 give (0, 0), (1, 0) and (1, 1), and
    // code 0 makes the whole row NA.
    for (std::size_t j = 0; j < w; ++j) at[j * n + i] = k == 0 ? NA_REAL : (k > j + 1 ? 1.0 : 0.0);
  }
}

// Produces the same values as column c of fill(), without the others; c is ignored for a copied
// variable.
void Encoding::fill_column(std::size_t v, std::size_t c, double* at) const {
  const ColumnView& col = views[v];
  if (copy[v]) {
    if (col.type() == REALSXP) {
      for (std::size_t i = 0; i < n; ++i) at[i] = col[i];
    } else {
      // Doubles are copied as they are, but here any NaN is written as R's NA.
      for (std::size_t i = 0; i < n; ++i) at[i] = std::isnan(col[i]) ? NA_REAL : col[i];
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = code(v, i);
    at[i] = k == 0 ? NA_REAL : (k > c + 1 ? 1.0 : 0.0);
  }
}

// Gives the counts fill() would for a coded variable, without writing indicators; rows with code 0
// are left out.
void Encoding::count_levels(std::size_t v, int* count) const {
  const std::size_t w = static_cast<std::size_t>(width[v]);
  std::fill(count, count + w + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = code(v, i);
    if (k >= 1 && k <= w + 1) ++count[k - 1];
  }
}

}  // namespace tavrek_kernels
