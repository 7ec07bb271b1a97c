#' Latent correlations from Kendall's tau of the observed columns
#'
#' The compiled estimator behind [latent_cor()], for users who already hold
#' the Kendall's \eqn{\tau_a} matrix of the observed columns and the
#' variables' thresholds. Each observed column belongs to one variable: a
#' continuous or binary variable has exactly one column, an ordinal variable
#' one indicator column \eqn{1(X > l_k)} per threshold, in the order of its
#' thresholds.
#'
#' For two continuous variables the latent correlation is
#' \eqn{\sin(\pi\tau/2)}{sin(pi tau / 2)}. For a pair with a binary or
#' ordinal variable it is the r in \[-0.9999, 0.9999\] whose bridge function
#' value is closest to \eqn{\tau}: for a binary-type column with threshold
#' \eqn{\delta} against a continuous column
#' \eqn{F(r) = 4\Phi_2(\delta, 0; r/\sqrt{2}) - 2\Phi(\delta)}{F(r) = 4 Phi2(delta, 0; r / sqrt(2)) - 2 Phi(delta)},
#' and for two binary-type columns
#' \eqn{F(r) = 2\Phi_2(\delta_j, \delta_k; r) - 2\Phi(\delta_j)\Phi(\delta_k)}{F(r) = 2 Phi2(delta_j, delta_k; r) - 2 Phi(delta_j) Phi(delta_k)},
#' where \eqn{\Phi_2(h, k; \rho)}{Phi2(h, k; rho)} is the standard bivariate
#' normal distribution function with correlation \eqn{\rho}{rho}. An ordinal variable's value is the mean
#' over its indicator columns (and over both variables' columns for two
#' ordinal variables).
#'
#' The arguments are checked before the computation. A missing value in
#' `tau` makes the latent correlation of the pair of variables it belongs to
#' `NA`; the other pairs, and the diagonal, are computed as usual. `tau`
#' must be symmetric, its missing values included: `NA` in one triangle only
#' is an error.
#'
#' @param tau The symmetric matrix of Kendall's \eqn{\tau_a} between the
#'   observed columns (its diagonal is not used), as [kendall_tau_a()] gives.
#' @param column_variable For each observed column, the number (1-based) of
#'   its variable in `types`.
#' @param types The type of each variable: `"continuous"`, `"binary"` or
#'   `"ordinal"`. Its names, if any, name the result.
#' @param thresholds A list with one numeric vector per variable: empty for
#'   a continuous variable, one value for a binary variable, and one value
#'   per observed column, in column order and increasing, for an ordinal
#'   variable. Values are on the standard normal scale: a column is 1 when
#'   its latent normal variable exceeds the threshold. The list is matched
#'   to `types` by position; if both are named, the names must agree.
#' @return The p x p matrix of latent correlations, p being the number of
#'   variables, named by `names(types)` (or else `names(thresholds)`).
#' @seealso [latent_cor()] for data; [kendall_tau_a()] for \eqn{\tau_a}.
#' @examples
#' # A continuous, a binary and a three-level ordinal variable
#' x <- mtcars[, c("mpg", "am", "gear")]
#' cols <- cbind(mpg = x$mpg, am = x$am, "gear>3" = x$gear > 3, "gear>4" = x$gear > 4)
#' tau <- kendall_tau_a(cols)
#' thresholds <- list(mpg = numeric(0), am = qnorm(mean(x$am == 0)),
#'                    gear = qnorm(cumsum(table(x$gear))[1:2] / nrow(x)))
#' latent_cor_tau(tau, column_variable = c(1, 2, 3, 3),
#'                types = c(mpg = "continuous", am = "binary", gear = "ordinal"),
#'                thresholds = thresholds)
#' @export
latent_cor_tau <- function(tau, column_variable, types, thresholds) {
  check_tau_inputs(tau, column_variable, types, thresholds)
  p <- length(types)
  nms <- names(types)
  if (is.null(nms)) nms <- names(thresholds)
  tau <- unname(tau)
  storage.mode(tau) <- "double"
  # A missing tau would reach the inversion as NaN and come back as its
  # start point, a number that looks like an estimate: compute the pair on
  # a placeholder and blank it afterwards.
  missing_tau <- is.na(tau)
  tau[missing_tau] <- 0
  r <- .Call(`_tavrek_estimate_latent_correlation_cpp`, tau,
             as.integer(column_variable), unname(as.character(types)),
             lapply(unname(thresholds), as.double))
  if (any(missing_tau)) {
    member <- matrix(0, length(column_variable), p)
    member[cbind(seq_along(column_variable), column_variable)] <- 1
    blank <- crossprod(member, missing_tau %*% member) > 0
    diag(blank) <- FALSE
    r[blank] <- NA_real_
  }
  dimnames(r) <- if (is.null(nms)) NULL else list(nms, nms)
  r
}

# Only the upper triangle of tau is read; a lower triangle that differs by
# more than rounding would be silently ignored.
symmetry_tolerance <- 1e-12

# Everything the estimator's data model rules out, refused with a message
# that names the argument, the variable or the column.
check_tau_inputs <- function(tau, column_variable, types, thresholds) {
  if (!is.matrix(tau) || !(is.numeric(tau) || is.logical(tau))) {
    abort("'tau' must be a numeric matrix, not ", describe_class(tau))
  }
  check_dim(tau, "tau")
  m <- nrow(tau)
  if (ncol(tau) != m) abort("'tau' must be square, not ", m, " x ", ncol(tau))
  if (!is.character(types)) abort("'types' must be a character vector, not ", describe_class(types))
  p <- length(types)
  label <- if (is.null(names(types))) as.character(seq_len(p)) else paste0("'", names(types), "'")
  bad <- is.na(types) | !(types %in% type_names)
  if (any(bad)) {
    abort("'types' has unknown type '", types[bad][1L], "' for variable ",
          label[bad][1L], "; use \"continuous\", \"binary\" or \"ordinal\"")
  }
  if (!is.numeric(column_variable) || !is.null(dim(column_variable))) {
    abort("'column_variable' must be a numeric vector, not ", describe_class(column_variable))
  }
  if (length(column_variable) != m) {
    abort("'column_variable' has ", length(column_variable), " entries but 'tau' has ",
          m, " columns")
  }
  out <- is.na(column_variable) | column_variable != round(column_variable) |
    column_variable < 1 | column_variable > p
  if (any(out)) {
    abort("'column_variable' must hold variable numbers 1 to ", p, "; column ",
          which(out)[1L], " has ", column_variable[out][1L])
  }
  if (!is.list(thresholds) || length(thresholds) != p) {
    abort("'thresholds' must be a list with one numeric vector per variable (", p, ")")
  }
  if (!is.null(names(types)) && !is.null(names(thresholds)) &&
      !identical(names(types), names(thresholds))) {
    abort("the names of 'thresholds' (", paste(names(thresholds), collapse = ", "),
          ") differ from those of 'types' (", paste(names(types), collapse = ", "),
          "); thresholds are matched to variables by position")
  }
  outside <- which(abs(tau) > 1 & upper.tri(tau), arr.ind = TRUE)
  if (nrow(outside)) {
    abort("'tau' has values outside [-1, 1], first tau[", outside[1L, 1L], ", ",
          outside[1L, 2L], "] = ", format(tau[outside[1L, , drop = FALSE]]))
  }
  # A missing value must be missing on both sides: the module reads the
  # upper triangle only, so an NA in the lower one alone would be ignored
  # for one variable order and not the other.
  asymmetric <- which(((is.na(tau) != is.na(t(tau))) |
                         (!is.na(tau) & abs(tau - t(tau)) > symmetry_tolerance)) &
                        upper.tri(tau), arr.ind = TRUE)
  if (nrow(asymmetric)) {
    i <- asymmetric[1L, 1L]
    j <- asymmetric[1L, 2L]
    abort("'tau' must be symmetric, but tau[", i, ", ", j, "] = ", format(tau[i, j]),
          " and tau[", j, ", ", i, "] = ", format(tau[j, i]))
  }
  width <- tabulate(column_variable, p)
  for (v in seq_len(p)) {
    th <- thresholds[[v]]
    if (!(is.null(th) || is.numeric(th)) || !is.null(dim(th))) {
      abort("'thresholds' of variable ", label[v], " must be a numeric vector, not ",
            describe_class(th))
    }
    need <- switch(types[[v]], continuous = 0L, binary = 1L, ordinal = width[v])
    if (types[[v]] != "ordinal" && width[v] != 1L) {
      abort(types[[v]], " variable ", label[v], " must have exactly one column in ",
            "'column_variable', not ", width[v])
    }
    if (types[[v]] == "ordinal" && width[v] == 0L) {
      abort("ordinal variable ", label[v], " has no column in 'column_variable'")
    }
    if (length(th) != need) {
      abort(types[[v]], " variable ", label[v], " needs ", need, " threshold",
            if (need == 1L) "" else "s", ", not ", length(th))
    }
    if (!all(is.finite(th))) {
      abort("thresholds of variable ", label[v], " must be finite")
    }
    if (types[[v]] == "ordinal" && is.unsorted(th, strictly = TRUE)) {
      abort("thresholds of ordinal variable ", label[v], " must be increasing, as its ",
            "levels are")
    }
  }
  invisible()
}
