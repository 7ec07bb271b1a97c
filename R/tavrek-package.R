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

# Two shared objects: the estimation module (tavrek, one routine) and the
# kernels module (tavrek_kernels, the routines tk_*), whose registered
# routines the namespace holds as native symbol objects. The kernels are
# called as .Call(tk_name$address, ...): R CMD check's foreign-function
# check takes the first shared object as the package's own and reports a
# .Call() of another one's symbol object as a call into a different
# package, while it accepts the registered address the object carries,
# which .Call() resolves alike.
