#' Kendall's tau-a between the columns of a matrix
#'
#' Computes Kendall's \eqn{\tau_a = (C - D) / (n(n-1)/2)} for every pair of
#' columns, where C and D count the concordant and discordant pairs of
#' observations and tied pairs count as neither. This is the \eqn{\tau} that
#' the latent Gaussian model's bridge functions describe; unlike
#' \eqn{\tau_b} it is not rescaled for ties, so the diagonal is below 1 for
#' a column with ties.
#'
#' Each column is sorted once; each pair of columns is then one sweep in
#' compiled code: a Fenwick-tree count of the earlier rows below and above
#' each row, in O(n log n) as Knight's (1966) merge-sort count, or, when a
#' column has two distinct values (a 0/1 indicator), the Mann-Whitney rank
#' sum or a count along the other column's order in O(n), or the 2 x 2 table
#' of two such columns. Every count of
#' concordant minus discordant pairs is an exact 64-bit integer, so the
#' result is the same for every number of threads. The column pairs are
#' split among `threads` threads.
#'
#' Missing values (`NA`, `NaN`) are handled by pairwise deletion: each pair
#' uses the rows where both columns are observed. Infinite values are
#' ordinary, extreme observations. A pair with fewer than 2 common rows gets
#' `NA`.
#'
#' @param x A numeric or logical matrix, or a data frame of numeric or
#'   logical columns.
#' @param threads The number of threads: `NULL` takes the option
#'   `"tavrek.threads"`, else [parallelly::availableCores()] (1 inside a
#'   future's worker).
#' @return The symmetric matrix of \eqn{\tau_a}, with the column names of `x`.
#' @seealso [latent_cor()], which uses this for the observed columns.
#' @examples
#' kendall_tau_a(mtcars[, c("mpg", "cyl", "am")])
#' # Without ties tau-a equals stats::cor's tau-b
#' x <- cbind(a = c(1, 3, 2, 5, 4), b = c(2, 1, 4, 3, 5))
#' all.equal(kendall_tau_a(x), cor(x, method = "kendall"))
#' @export
kendall_tau_a <- function(x, threads = NULL) {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.null(oldClass(col)) && (is.numeric(col) || is.logical(col)),
                 logical(1))
    if (!all(ok)) {
      abort("column '", names(x)[which(!ok)[1L]], "' of 'x' is not numeric or logical")
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    abort("'x' must be a numeric or logical matrix or data frame, not ", describe_class(x))
  }
  check_dim(x, "x")
  storage.mode(x) <- "double"
  tau <- tau_a_pairwise(x, resolve_threads(threads))
  attr(tau, "constant_on_shared_rows") <- NULL
  tau
}

# Kendall's tau-a between the columns of the double matrix x, pairwise
# complete, on `threads` threads, with the attribute
# "constant_on_shared_rows": the logical matrix of the pairs of which one
# column takes a single value on the rows they share (fewer than 2 such rows
# included); FALSE on the diagonal, and everywhere when x has no missing
# value (a constant column is then the whole column's business).
tau_a_pairwise <- function(x, threads = 1L) {
  out <- tau_a_columns(x, threads)
  tau <- out$tau
  attr(tau, "constant_on_shared_rows") <- out$constant
  tau
}

# The same as a list of the matrices tau (named by x's columns) and
# constant (unnamed).
tau_a_columns <- function(x, threads = 1L) {
  out <- .Call(tk_kendall_tau_a$address, x, threads)
  # Named while nothing else refers to it: naming it once it is shared
  # copies it (18 MB at 1500 columns).
  dimnames(out[[1L]]) <- list(colnames(x), colnames(x))
  list(tau = out[[1L]], constant = out[[2L]])
}

# tau_a_columns() of the observed columns that encode_variables() left to
# the tau stage (its `source`): each column is encoded by the thread that
# summarises it, and the columns never stand side by side in a matrix of
# R's heap; constant is NULL unless some value is missing.
source_tau_columns <- function(source, threads = 1L) {
  out <- .Call(tk_kendall_tau_encoded$address, source$cols, source$first, source$width,
               source$copy, source$keys, length(source$labels), source$missing, threads)
  dimnames(out[[1L]]) <- list(source$labels, source$labels)
  list(tau = out[[1L]], constant = out[[2L]])
}

# The integer p x p matrix of the numbers of rows in which both vectors of
# each pair of the list `cols` (logical, numeric, factors or character, of
# one length; or as_column_list()'s columns of a matrix) are observed; the
# diagonal: each one's own.
shared_rows <- function(cols, threads = 1L) {
  .Call(tk_shared_rows$address, kernel_columns(cols), threads)
}
