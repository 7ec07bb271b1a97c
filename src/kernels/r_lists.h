// Named R lists at the .Call boundary of the kernels (calling thread only).
#ifndef TAVREK_KERNELS_R_LISTS_H
#define TAVREK_KERNELS_R_LISTS_H

#include <R.h>
#include <Rinternals.h>

#include <vector>

namespace tavrek_kernels {

// Names the list `values` (protected by the caller) by names[0], names[1],
// ..., one per element.
inline void set_names(SEXP values, const char* const* names) {
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, XLENGTH(values)));
  for (R_xlen_t i = 0; i < XLENGTH(values); ++i) SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));
  Rf_setAttrib(values, R_NamesSymbol, nms);
  UNPROTECT(1);
}

// The list of `values` (each protected by the caller) named by `names`.
inline SEXP named_list(const std::vector<SEXP>& values, const std::vector<const char*>& names) {
  const R_xlen_t n = static_cast<R_xlen_t>(values.size());
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) SET_VECTOR_ELT(out, i, values[i]);
  set_names(out, names.data());
  UNPROTECT(1);
  return out;
}

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_R_LISTS_H
