// The latent correlation estimator: decodes the inputs, visits every pair of
// variables once and assembles the symmetric p x p result.
//
// Gaussian copula model: a binary variable is a latent normal variable cut at
// one threshold; an ordinal variable is observed through several binary
// indicator columns, each with its own threshold. Two continuous variables
// take the sine rule r = sin(pi/2 * tau) (Greiner's relation for a bivariate
// normal pair). Every other pair inverts a bridge function of the numerical
// core for each pair of observed columns concerned, and averages the
// inversions over the indicator columns of an ordinal variable.
//
// Position decides as much as type: for a pair (a, b) with a < b, tau is read
// at row = a's column and column = b's column, never the transposed element,
// and a's threshold is always the first one given to the binary-binary bridge.
#include "estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrek_core.h"

namespace {

enum VariableType : std::int32_t {
  Continuous = 0,
  Binary = 1,
  Ordinal = 2,
  Unrecognised = 3
};

// The double nearest pi/2; tau is multiplied by it before the sine is taken.
constexpr double kHalfPi = 1.5707963267948966;

// The value of a pair that has no observed column to read from.
constexpr double kNoColumn = std::numeric_limits<double>::quiet_NaN();

// What a read past the end of a vector yields after its warning.
constexpr double kMissingValue = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kOutOfBounds = "subscript out of bounds (index %s >= vector size %s)";

// A negative flat position comes only from a dimension attribute that lies: a
// negative or NA row count, which R's constructors never make but
// unserialize() accepts.
constexpr const char* kNegativeIndex = "subscript out of bounds (index %s < 0)";

// Raises the R warning for a read at index >= size or index < 0. Under
// options(warn = 2) the warning is an R error; the unwind protection turns its
// long jump into a C++ exception, so every frame up to the .Call boundary
// unwinds (releasing its Rcpp objects) before the boundary resumes the jump in
// R.
void warn_out_of_bounds(std::int64_t index, std::int64_t size) {
  const std::string index_text = std::to_string(index);
  const std::string size_text = std::to_string(size);
  Rcpp::unwindProtect([&index_text, &size_text, index]() -> SEXP {
    if (index < 0) {
      Rf_warning(kNegativeIndex, index_text.c_str());
    } else {
      Rf_warning(kOutOfBounds, index_text.c_str(), size_text.c_str());
    }
    return R_NilValue;
  });
}

// A read-only view of an R double vector. A read before the start or at or
// past the end warns and yields NaN without touching memory. Taken once per
// vector, so that reads in the per-term loops make no R API calls.
class CheckedDoubles {
 public:
  explicit CheckedDoubles(const Rcpp::NumericVector& x)
      : data_(x.begin()), size_(x.size()) {}

  double operator[](std::int64_t i) const {
    if (i < 0 || i >= size_) {
      warn_out_of_bounds(i, size_);
      return kMissingValue;
    }
    return data_[i];
  }

 private:
  const double* data_;
  std::int64_t size_;
};

// tau[r, c] at the flat position r + c * R (R = the row count), formed in
// 64-bit arithmetic and checked against the whole length, not against the two
// dimensions separately.
class TauMatrix {
 public:
  explicit TauMatrix(const Rcpp::NumericMatrix& tau) : values_(tau), rows_(tau.nrow()) {}

  double operator()(int r, int c) const {
    return values_[static_cast<std::int64_t>(r) + static_cast<std::int64_t>(c) * rows_];
  }

 private:
  CheckedDoubles values_;
  std::int64_t rows_;
};

// One variable of a pair as the rules see it: its type, its observed columns
// G(v) in increasing order and its thresholds T(v).
struct PairSide {
  VariableType type;
  const std::vector<int>& columns;
  CheckedDoubles thresholds;
};

// For each variable v, the 0-based indices of the observed columns whose
// variable number is v + 1, in increasing order. A number that is NA or lies
// outside 1..p names no variable and ends the call.
std::vector<std::vector<int>> group_columns(const Rcpp::IntegerVector& column_variable, int p) {
  std::vector<std::vector<int>> groups(p);
  const int* numbers = column_variable.begin();
  const R_xlen_t n = column_variable.size();
  // Observed-column indices are 32-bit; a longer vector would wrap them
  // negative and send the reads of tau before its start.
  if (n > std::numeric_limits<int>::max()) {
    throw std::length_error("column_variable has " + std::to_string(n) +
                            " entries, more than the 2147483647 observed columns supported");
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    const int number = numbers[i];
    if (number == NA_INTEGER || number < 1 || number > p) {
      const std::string entry = "column_variable[" + std::to_string(i + 1) + "] is " +
                                (number == NA_INTEGER ? "NA" : std::to_string(number));
      throw std::out_of_range(p == 0 ? entry + ", but types is empty: there are no variables"
                                     : entry + ", not a variable number in 1.." +
                                           std::to_string(p));
    }
    groups[number - 1].push_back(static_cast<int>(i));
  }
  return groups;
}

// Exact, case-sensitive match of each type name; anything else (NA, whose text
// is "NA", included) is Unrecognised.
std::vector<VariableType> decode_types(const Rcpp::CharacterVector& types, int p) {
  std::vector<VariableType> codes;
  if (p == 0) return codes;
  codes.assign(p, Unrecognised);
  // STRING_ELT of a deferred-string ALTREP vector (as.character(1:n)) expands
  // it, an allocation that can fail with an R error. The loop runs under
  // unwind protection and holds no C++ object that the jump could skip.
  VariableType* const out = codes.data();
  SEXP names = types;
  Rcpp::unwindProtect([out, names, p]() -> SEXP {
    for (int i = 0; i < p; ++i) {
      const char* name = R_CHAR(STRING_ELT(names, i));
      if (std::strcmp(name, "continuous") == 0) {
        out[i] = Continuous;
      } else if (std::strcmp(name, "binary") == 0) {
        out[i] = Binary;
      } else if (std::strcmp(name, "ordinal") == 0) {
        out[i] = Ordinal;
      }
    }
    return R_NilValue;
  });
  return codes;
}

// T(v), element v of thresholds as a double vector: a double vector is shared,
// not copied; a logical, integer, complex or raw vector is coerced; anything
// else, NULL included, is refused with Rcpp::not_compatible. A missing element
// warns and acts as an empty vector.
Rcpp::NumericVector threshold_vector(const Rcpp::List& thresholds, int v) {
  const R_xlen_t n = thresholds.size();
  if (v >= n) {
    warn_out_of_bounds(v, n);
    return Rcpp::NumericVector(0);
  }
  const Rcpp::Shield<SEXP> element(coerce_vector_protected(VECTOR_ELT(thresholds, v), REALSXP));
  return Rcpp::NumericVector(element);
}

// How many of a variable's observed columns enter its pairs: every indicator
// column of an Ordinal variable, the first column of any other (none if it
// has no observed column).
int columns_used(const PairSide& side) {
  const int n = static_cast<int>(side.columns.size());
  return side.type == Ordinal ? n : (n > 0 ? 1 : 0);
}

// One inversion, for a's j-th and b's k-th used column. The elements are
// fetched b's threshold first, then a's, then tau; that order shows in the
// order of the bounds warnings. A Continuous column contributes no threshold.
double pair_term(const PairSide& a, const PairSide& b, int j, int k, const TauMatrix& tau) {
  const double delta_b = b.type == Continuous ? 0.0 : b.thresholds[k];
  const double delta_a = a.type == Continuous ? 0.0 : a.thresholds[j];
  const double tau_ab = tau(a.columns[j], b.columns[k]);
  if (a.type == Continuous) return tavrek::latent_r_binary_continuous(tau_ab, delta_b);
  if (b.type == Continuous) return tavrek::latent_r_binary_continuous(tau_ab, delta_a);
  return tavrek::latent_r_binary_binary(tau_ab, delta_a, delta_b);
}

// The value of a pair (a, b), a < b, with a Binary or Ordinal variable and no
// Unrecognised one.
double latent_r_pair(const PairSide& a, const PairSide& b, const TauMatrix& tau) {
  const int n_a = columns_used(a);
  const int n_b = columns_used(b);
  if (a.type != Ordinal && b.type != Ordinal) {
    return n_a == 1 && n_b == 1 ? pair_term(a, b, 0, 0, tau) : kNoColumn;
  }
  // The mean over the Ordinal variable's indicator columns (over both
  // variables' for Ordinal-Ordinal): terms summed with j outer and k inner,
  // then one division by the number of terms. With no term the value is
  // 0.0 / 0.0, NaN, and nothing is read.
  double sum = 0.0;
  for (int j = 0; j < n_a; ++j) {
    for (int k = 0; k < n_b; ++k) {
      sum += pair_term(a, b, j, k, tau);
    }
  }
  // The product is formed in 64 bits: n_a * n_b overflows 32 bits only for
  // inputs far beyond any real data, where it would be undefined behaviour.
  return sum / static_cast<double>(static_cast<std::int64_t>(n_a) * n_b);
}

// The sine rule of two Continuous variables, on their first observed columns.
double sine_rule(const PairSide& a, const PairSide& b, const TauMatrix& tau) {
  if (a.columns.empty() || b.columns.empty()) return kNoColumn;
  return std::sin(tau(a.columns[0], b.columns[0]) * kHalfPi);
}

double pair_value(const PairSide& a, const PairSide& b, const TauMatrix& tau) {
  if (a.type == Unrecognised || b.type == Unrecognised) return 0.0;
  if (a.type == Continuous && b.type == Continuous) return sine_rule(a, b, tau);
  return latent_r_pair(a, b, tau);
}

}  // namespace

SEXP coerce_vector_protected(SEXP x, SEXPTYPE target) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      // Rcpp takes the data pointer of the vector it wraps. For an ALTREP
      // vector (1:n, seq_len(n), a wrapper) that expands it, an allocation
      // that can fail with an R error; it is done here, under the same
      // protection, so that Rcpp finds the expanded vector. A coercion can
      // itself return an ALTREP vector (a compact sequence stays compact).
      if (static_cast<SEXPTYPE>(TYPEOF(x)) == target && !ALTREP(x)) return x;
      return Rcpp::unwindProtect([x, target]() -> SEXP {
        const bool same_type = static_cast<SEXPTYPE>(TYPEOF(x)) == target;
        SEXP out = PROTECT(same_type ? x : Rf_coerceVector(x, target));
        if (TYPEOF(out) == INTSXP) {
          INTEGER(out);
        } else if (TYPEOF(out) == REALSXP) {
          REAL(out);
        }
        UNPROTECT(1);
        return out;
      });
    default:
      return x;
  }
}

Rcpp::NumericMatrix estimate_latent_correlation_cpp(Rcpp::NumericMatrix tau_matrix,
                                                    Rcpp::IntegerVector column_variable,
                                                    Rcpp::CharacterVector types,
                                                    Rcpp::List thresholds) {
  // p comes from types alone; a length of 2^31 or more wraps to a negative p,
  // which the vector of groups refuses with std::length_error.
  const int p = static_cast<int>(types.size());
  const std::vector<std::vector<int>> column_groups = group_columns(column_variable, p);
  const std::vector<VariableType> type_codes = decode_types(types, p);

  // A p x p result too large to allocate is an R error; allocated under unwind
  // protection, its long jump unwinds this frame (column_groups with it)
  // instead of skipping it.
  Rcpp::NumericMatrix result(Rcpp::Shield<SEXP>(
      Rcpp::unwindProtect([p]() -> SEXP { return Rf_allocMatrix(REALSXP, p, p); })));
  std::fill(result.begin(), result.end(), 0.0);  // "dim" = (p, p), no dimnames
  double* const out = result.begin();
  const auto at = [out, p](int i, int j) -> double& {
    return out[static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j) * p];
  };
  for (int i = 0; i < p; ++i) at(i, i) = 1.0;

  const TauMatrix tau(tau_matrix);
  // Both threshold vectors are converted for every pair, whatever the types,
  // before the value is computed: T(a) once per pass of the outer loop, T(b)
  // once per pair.
  for (int a = 0; a + 1 < p; ++a) {
    const Rcpp::NumericVector thresholds_a = threshold_vector(thresholds, a);
    for (int b = a + 1; b < p; ++b) {
      const Rcpp::NumericVector thresholds_b = threshold_vector(thresholds, b);
      const PairSide side_a{type_codes[a], column_groups[a], CheckedDoubles(thresholds_a)};
      const PairSide side_b{type_codes[b], column_groups[b], CheckedDoubles(thresholds_b)};
      const double value = pair_value(side_a, side_b, tau);
      at(a, b) = value;
      at(b, a) = value;
    }
  }
  return result;
}
