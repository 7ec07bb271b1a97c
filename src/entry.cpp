// The module's contact surface with R: the .Call entry of the estimator and
// the routine table registered when R loads the module, in the form that
// Rcpp's compileAttributes generates for one exported function.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "estimator.h"

// The arguments are converted last one first: thresholds, types,
// column_variable, tau_matrix. The first refusal ends the call, so with several
// unacceptable arguments the error is that of the last one in argument order.
// Each conversion is its own statement; the const-reference form converts in
// its constructor, where the by-value form would defer the conversion to the
// call below and leave the order to the compiler's evaluation of arguments.
RcppExport SEXP _tavrek_estimate_latent_correlation_cpp(SEXP tau_matrixSEXP,
                                                        SEXP column_variableSEXP,
                                                        SEXP typesSEXP,
                                                        SEXP thresholdsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::List& >::type thresholds(thresholdsSEXP);
    Rcpp::traits::input_parameter< const Rcpp::CharacterVector& >::type types(typesSEXP);
    Rcpp::traits::input_parameter< const Rcpp::IntegerVector& >::type column_variable(column_variableSEXP);
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type tau_matrix(tau_matrixSEXP);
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
