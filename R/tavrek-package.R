#' tavrek: latent Gaussian correlations for mixed data
#'
#' Estimates the correlation matrix of the latent Gaussian variables behind
#' continuous, binary and ordinal columns from Kendall's tau.
#'
#' @keywords internal
#' @useDynLib tavrek, .registration = TRUE
#' @useDynLib tavrek_kernels, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
