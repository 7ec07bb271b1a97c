// What the pair stage decides of every pair of variables before any solve
// (its rows, status, pooled flag, the warnings' flags and the sine rule's
// estimate), shared by tk_pair_setup() and tk_pair_stage_columns().
#ifndef TAVREK_KERNELS_PAIR_SETUP_H
#define TAVREK_KERNELS_PAIR_SETUP_H

#include <Rinternals.h>

#include <cstddef>

namespace tavrek_kernels {

// Codes of the pair statuses: their positions in the R factor's levels.
struct StatusCodes {
  int ok, boundary, weak, uninformative, missing;
};

// The inputs, read from the .Call arguments by setup_input().
struct SetupInput {
  const double* tau;      // m x m tau-a of the columns
  const int* constant;    // m x m, a column constant on the rows two share;
                          // nullptr: none is (complete data)
  std::size_t m;
  const int* first;       // per variable, its first column (1-based)
  const int* width;       // per variable, its number of columns
  R_xlen_t p;
  const int* shared;      // p x p rows behind each pair
  const int* continuous;  // per variable
  bool pool;              // ordinal = "pooled"
  StatusCodes code;
  double bound;           // the end of the search interval
  const double* module;   // per pair, the module's estimate, or nullptr
  // Whether the column pair at `at` (j m + k) has a column constant on the
  // rows it shares.
  bool flat(std::size_t at) const { return constant != nullptr && constant[at] != 0; }
};

// Per pair, in the stage's order (all arrays of p (p - 1) / 2 entries).
struct SetupOutput {
  int* rows;
  int* status;
  int* pooled;
  int* partial;
  int* few;
  double* estimate;
};

// tau, constant (m x m, or NULL when no column pair has a constant
// column, as on complete data), first and width (per variable, integer), n_obs
// (p x p integer), continuous (per variable, logical), pool (TRUE or
// FALSE), codes (the five status codes in the order of StatusCodes), bound
// and module (per pair, double, or NULL), checked.
SetupInput setup_input(SEXP tau, SEXP constant, SEXP first, SEXP width, SEXP n_obs,
                       SEXP continuous, SEXP pool, SEXP codes, SEXP bound, SEXP module);

// Fills `out` on `threads` threads (tk_pair_setup() says what); false when
// the user interrupted.
bool setup_pairs(const SetupInput& in, const SetupOutput& out, int threads);

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_PAIR_SETUP_H
