// The latent correlation estimator: from Kendall's tau between the observed
// columns, the p x p correlation matrix of the latent Gaussian variables.
#ifndef TAVREK_ESTIMATOR_H
#define TAVREK_ESTIMATOR_H

#include <Rcpp.h>

// tau_matrix:      Kendall's tau between all observed columns (column-major).
// column_variable: for each observed column, the 1-based number of its variable.
// types:           one type name per variable, "continuous", "binary" or
//                  "ordinal"; its length is the number of variables p.
// thresholds:      for each variable, its thresholds on the standard normal
//                  scale (the i-th belongs to the variable's i-th column).
// Returns the p x p matrix with 1 on the diagonal and no dimnames.
Rcpp::NumericMatrix estimate_latent_correlation_cpp(Rcpp::NumericMatrix tau_matrix,
                                                    Rcpp::IntegerVector column_variable,
                                                    Rcpp::CharacterVector types,
                                                    Rcpp::List thresholds);

// x coerced to the R vector type `target` when it is a logical, integer,
// double, complex or raw vector of another type; x itself otherwise, for the
// Rcpp conversion that follows to keep or refuse.
//
// R's vector coercion can end in an R error: its warnings (values outside the
// integer range, imaginary parts discarded) are errors under
// options(warn = 2), and the new vector may not be allocatable. A long jump
// from there would skip the destructors of the C++ frames above it, leaving
// their Rcpp objects in the preserve list and the RNG scope entered. Under
// Rcpp::unwindProtect the jump becomes a C++ exception, the frames unwind, and
// the .Call boundary resumes the jump. An ALTREP vector is expanded under the
// same protection, since Rcpp takes its data pointer. The result is
// unprotected: hold it in a Shield or an Rcpp object at once.
SEXP coerce_vector_protected(SEXP x, SEXPTYPE target);

#endif  // TAVREK_ESTIMATOR_H
