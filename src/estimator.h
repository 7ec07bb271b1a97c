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

#endif  // TAVREK_ESTIMATOR_H
