// The data's columns as the kernels read them (columns.cpp): a view of
// each column, and the observed columns of the variables (R/encoding.R): a
// continuous or truncated variable as a copy of itself in doubles, a
// binary or ordinal one as its indicator columns 1(code > k). One variable
// at a time, from its own column only, so that the columns can be written
// into R's matrix (tk_encode_columns) or into a thread's buffer just before
// the tau stage reads them (tk_kendall_tau_encoded): the same doubles
// either way.
#ifndef TAVREK_KERNELS_COLUMNS_H
#define TAVREK_KERNELS_COLUMNS_H

#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <vector>

namespace tavrek_kernels {

// The values of a column of any of the three storage modes, read as
// doubles: missing ones as NaN (an integer's or logical's NA, a double's NA
// or NaN). Integers and logicals convert exactly.
class ColumnView {
 public:
  explicit ColumnView(SEXP col);
  // n values of `type` (REALSXP, INTSXP or LGLSXP) at `data`.
  ColumnView(SEXPTYPE type, const void* data);
  double operator[](std::size_t i) const {
    if (real_ != nullptr) return real_[i];
    return int_[i] == NA_INTEGER ? R_NaN : static_cast<double>(int_[i]);
  }
  SEXPTYPE type() const { return type_; }

 private:
  SEXPTYPE type_;
  const double* real_ = nullptr;
  const int* int_ = nullptr;
};

// The columns of `cols`, a list of double, integer or logical vectors of
// one length, or a double, integer or logical matrix whose columns are
// read in place (a list of them would copy the data); n gets their length.
std::vector<ColumnView> column_views(SEXP cols, std::size_t& n);

// The encoding of p variables of n rows into m observed columns, read from
// the .Call arguments (encoding_input() says which) before any thread
// starts.
struct Encoding {
  // An indicator variable's levels in increasing order, or for a factor
  // its codes' map to them, and the length of either.
  struct Keys {
    const double* levels = nullptr;
    const int* map = nullptr;
    std::size_t size = 0;
  };
  std::size_t n = 0, m = 0;
  std::vector<ColumnView> views;  // per variable, its column
  std::vector<Keys> keys;         // per variable (empty for a copied one)
  const int* first = nullptr;     // per variable, its first observed column (0-based)
  const int* width = nullptr;     // per variable, its number of observed columns
  const int* copy = nullptr;      // per variable, observed as itself
  std::size_t variables() const { return views.size(); }
  // Variable v's code at row i among its levels (1-based; 0 for none:
  // missing), for an indicator variable.
  std::size_t code(std::size_t v, std::size_t i) const;
  // Writes variable v's width[v] columns, n apart, from `at` on: its copy,
  // or its indicators (NA where it is missing); with `count` (width[v] + 1
  // entries), its levels' counts too.
  void fill(std::size_t v, double* at, int* count) const;
  // Writes variable v's column c (0-based) alone, n values at `at`.
  void fill_column(std::size_t v, std::size_t c, double* at) const;
  // Variable v's levels' counts (width[v] + 1 entries), for an indicator
  // variable.
  void count_levels(std::size_t v, int* count) const;
};

// cols, p columns as column_views() reads them;
// first, width (integer) and copy (logical) per variable; keys, per
// indicator variable, a double vector of its levels in increasing order
// (a value's code its position there, no code when absent) or, for a
// factor, an integer map from its codes to the levels' positions (NA for a
// level that does not occur), anything for the others; m the number of
// observed columns. Checked.
Encoding encoding_input(SEXP cols, SEXP first, SEXP width, SEXP copy, SEXP keys, std::size_t m);

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_COLUMNS_H
