// Test-only .Call shim over the numerical core, so that R scripts in this
// directory can compare it with independent references. It is never part of
// the package, whose module registers exactly one routine.
//
// Vector arguments are recycled to the longest length.
#include <algorithm>
#include <initializer_list>

#include <R.h>
#include <Rinternals.h>

#include "tavrek_core.h"

namespace {

double at(SEXP x, R_xlen_t i) { return REAL(x)[i % Rf_xlength(x)]; }

// f over the elements of its arguments, recycled to the longest.
template <typename F>
SEXP map(F f, std::initializer_list<SEXP> args) {
  R_xlen_t n = 0;
  for (SEXP a : args) n = std::max(n, Rf_xlength(a));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) REAL(out)[i] = f(i);
  UNPROTECT(1);
  return out;
}

template <double (*F)(double, double)>
SEXP map2(SEXP a, SEXP b) {
  return map([a, b](R_xlen_t i) { return F(at(a, i), at(b, i)); }, {a, b});
}

template <double (*F)(double, double, double)>
SEXP map3(SEXP a, SEXP b, SEXP c) {
  return map([a, b, c](R_xlen_t i) { return F(at(a, i), at(b, i), at(c, i)); }, {a, b, c});
}

}  // namespace

extern "C" {

SEXP shim_bvn_upper(SEXP h, SEXP k, SEXP r) { return map3<tavrek::bvn_upper>(h, k, r); }

SEXP shim_bridge_binary_continuous(SEXP r, SEXP delta) {
  return map2<tavrek::bridge_binary_continuous>(r, delta);
}

SEXP shim_bridge_binary_binary(SEXP r, SEXP dj, SEXP dk) {
  return map3<tavrek::bridge_binary_binary>(r, dj, dk);
}

SEXP shim_latent_r_binary_continuous(SEXP tau, SEXP delta) {
  return map2<tavrek::latent_r_binary_continuous>(tau, delta);
}

SEXP shim_latent_r_binary_binary(SEXP tau, SEXP dj, SEXP dk) {
  return map3<tavrek::latent_r_binary_binary>(tau, dj, dk);
}

// brent_minimize with the R function f(r) -> double as the objective.
SEXP shim_brent_minimize(SEXP f, SEXP env, SEXP lower, SEXP upper, SEXP tol) {
  auto objective = [f, env](double r) {
    SEXP arg = PROTECT(Rf_ScalarReal(r));
    SEXP call = PROTECT(Rf_lang2(f, arg));
    const double value = Rf_asReal(Rf_eval(call, env));
    UNPROTECT(2);
    return value;
  };
  return Rf_ScalarReal(
      tavrek::brent_minimize(objective, Rf_asReal(lower), Rf_asReal(upper), Rf_asReal(tol)));
}

}  // extern "C"
