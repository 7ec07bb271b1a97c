// The module's contact surface with R: the .Call entry of the estimator and
// the routine table registered when R loads the module, in the form that
// Rcpp's compileAttributes generates for one exported function.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "estimator.h"

namespace {

// An as.list() or as.character() method may return another type than the one
// asked for, and Rcpp's conversion keeps whatever it returns. Reading its
// elements would then raise an R error inside the estimator, whose long jump
// would skip the C++ destructors; such a result is refused here instead.
void require_list(SEXP x) {
  if (TYPEOF(x) != VECSXP && TYPEOF(x) != EXPRSXP) {
    throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                               Rf_type2char(TYPEOF(x)), Rf_type2char(VECSXP));
  }
}

// thresholds that is not a list is converted by as.list(x), evaluated in the
// global environment so that as.list methods apply. The object goes into that
// call quoted (by base's own quote, which a global `quote` cannot mask): a
// call or a symbol given as thresholds is converted as the object it is, and
// is never run as code. For every other object, which evaluates to itself,
// this is the same as as.list(x).
SEXP as_list_quoted(SEXP x) {
  if (TYPEOF(x) == VECSXP) return x;
  const Rcpp::Shield<SEXP> quote_function(Rf_findFun(Rf_install("quote"), R_BaseEnv));
  const Rcpp::Shield<SEXP> quoted(Rf_lang2(quote_function, x));
  const Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), quoted));
  return Rcpp::Rcpp_fast_eval(call, R_GlobalEnv);
}

void require_character(SEXP x) {
  if (TYPEOF(x) != STRSXP) {
    throw Rcpp::not_compatible("Not compatible with STRSXP: [type=%s].", Rf_type2char(TYPEOF(x)));
  }
}

}  // namespace

// The arguments are converted last one first: thresholds, types,
// column_variable, tau_matrix. The first refusal ends the call, so with several
// unacceptable arguments the error is that of the last one in argument order.
// Each conversion is its own statement; the const-reference form converts in
// its constructor, where the by-value form would defer the conversion to the
// call below and leave the order to the compiler's evaluation of arguments.
// column_variable and tau_matrix are coerced first under unwind protection
// (coerce_vector_protected), so that a coercion warning turned into an error
// releases the arguments converted before it.
RcppExport SEXP _tavrek_estimate_latent_correlation_cpp(SEXP tau_matrixSEXP,
                                                        SEXP column_variableSEXP,
                                                        SEXP typesSEXP,
                                                        SEXP thresholdsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    const Rcpp::Shield<SEXP> thresholds_list(as_list_quoted(thresholdsSEXP));
    require_list(thresholds_list);
    Rcpp::traits::input_parameter< const Rcpp::List& >::type thresholds(thresholds_list);
    Rcpp::traits::input_parameter< const Rcpp::CharacterVector& >::type types(typesSEXP);
    require_character(static_cast<const Rcpp::CharacterVector&>(types));
    const Rcpp::Shield<SEXP> column_variable_coerced(coerce_vector_protected(column_variableSEXP, INTSXP));
    Rcpp::traits::input_parameter< const Rcpp::IntegerVector& >::type column_variable(column_variable_coerced);
    const Rcpp::Shield<SEXP> tau_matrix_coerced(coerce_vector_protected(tau_matrixSEXP, REALSXP));
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type tau_matrix(tau_matrix_coerced);
    rcpp_result_gen = Rcpp::wrap(estimate_latent_correlation_cpp(tau_matrix, column_variable, types, thresholds));
    return rcpp_result_gen;
END_RCPP
}

static const R_CallMethodDef CallEntries[] = {
    {"_tavrek_estimate_latent_correlation_cpp", (DL_FUNC) &_tavrek_estimate_latent_correlation_cpp, 4},
    {NULL, NULL, 0}
};

RcppExport void R_init_tavrek(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
