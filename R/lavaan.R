# From a fit to factor analysis and structural equation models: lavaan's
# sample-moment inputs (the correlation matrix, the number of rows, and N
# times the asymptotic covariance of the correlations from the influence
# functions behind vcov()), and a call of lavaan with them.

#' Structural equation models and factor analysis on a latent correlation matrix
#'
#' `lavaan_moments()` turns a fit of [latent_cor()] made with `se = TRUE`
#' into the sample moments that lavaan's weighted least squares estimators
#' take: the correlation matrix (`sample.cov`), a number of rows
#' (`sample.nobs`), `NACOV`, N times the asymptotic covariance matrix of the
#' correlations, and the weight matrix `WLS.V`. `latent_sem()` fits a lavaan
#' model with them.
#'
#' @section Method:
#' Weighted least squares (Browne, 1984) fits a model to a vector of sample
#' statistics s, here the correlations below the diagonal, by minimising
#' \eqn{(s - \sigma(\theta))' W (s - \sigma(\theta))}{(s - sigma(theta))' W (s - sigma(theta))}.
#' Its standard errors and the scaled test statistics need \eqn{\Gamma},
#' the asymptotic covariance of \eqn{\sqrt{N} s}{sqrt(N) s}, which lavaan
#' takes as `NACOV`. Here \eqn{\Gamma} is N times [vcov.latent_cor()], the
#' covariance of the pairwise estimates from their influence functions, so
#' the standard errors are rank-based like the correlations: valid whatever
#' the continuous margins are (see [confint.latent_cor()] for the method and
#' its assumptions under missing values).
#'
#' The statistics are the correlations in lavaan's order for a correlation
#' structure: the lower triangle of the matrix column by column,
#' \eqn{r_{21}, r_{31}, \dots, r_{p1}, r_{32}, \dots}{r21, r31, ..., rp1, r32, ...},
#' without the diagonal, whose entries are 1 by construction (`NACOV` is
#' \eqn{p(p-1)/2}{p(p - 1)/2} square). lavaan reads them so with
#' `correlation = TRUE` and `ordered = FALSE` (the variables reach lavaan
#' as a correlation matrix, not as data); `latent_sem()` sets both. With
#' the diagonal weights (`weights = "diagonal"`, `estimator = "WLSMV"` or
#' `"DWLS"`) this is the estimator lavaan uses for polychoric correlations,
#' with tavrek's correlations and their covariance in place of the
#' polychoric ones; on ordinal data the loadings come within a few
#' hundredths of lavaan's `ordered = TRUE` fit.
#'
#' The variables enter in the order lavaan will use, that of the model
#' (`lavaan::lavNames(model)`), which `latent_sem()` takes care of; with
#' `lavaan_moments()` give that order in `variables`. Only variables of the
#' model may be given: lavaan does not subset `NACOV`.
#'
#' Covariates enter as variables of the matrix, with the joint correlations
#' (lavaan's `conditional.x = FALSE`, its default for this input; `TRUE`
#' needs raw data and is refused). With `fixed.x = TRUE`, lavaan's default,
#' their correlations among themselves are held at the estimates; on bfi
#' (agreeableness on gender, age and education) `fixed.x = FALSE` gave the
#' same estimates and standard errors to three decimals.
#'
#' @section The number of rows:
#' With the diagonal or full weights, `NACOV` = N `vcov()` and `WLS.V`
#' proportional to 1/N, the estimates, their standard errors and the
#' (scaled) test statistics do not depend on N: lavaan divides `NACOV` by
#' the same N. N enters only the fit indices that use it directly, such as
#' the RMSEA. With missing values the pairs rest on different numbers of
#' rows; `sample.nobs` is then by default the smallest number of rows behind
#' a pair of the variables (`fit$n_obs`), the conservative choice for those
#' indices. Give `nobs` to choose another.
#'
#' @section The matrix:
#' `NACOV` describes the pairwise estimates, `fit$R_pointwise`, which
#' `sample.cov` is unless that matrix (restricted to `variables`) is not
#' positive definite: then `sample.cov` is the adjusted `fit$R`, with a
#' warning, as lavaan needs a positive definite matrix. Every pair of the
#' variables needs a standard error: a pair at the bound (status
#' `"boundary"`) or without an estimate is refused.
#'
#' @section Factor analysis:
#' [psych::fa()] takes the matrix and the numbers of rows directly:
#' `psych::fa(r = fit$R, nfactors = 2, n.obs = min(fit$n_obs), np.obs = fit$n_obs)`
#' (`np.obs`, the pairwise counts, serves its test statistics under missing
#' values). Its standard errors, if asked for, are not those of a
#' rank-based matrix; `latent_sem()` gives those.
#'
#' @param fit A fit of [latent_cor()] made with `se = TRUE`.
#' @param variables The variables to pass, in the order of the model; all
#'   variables of `fit` by default.
#' @param nobs The number of rows to report as `sample.nobs`; by default the
#'   smallest pairwise count of the variables (see the section on the number
#'   of rows).
#' @param weights The weight matrix `WLS.V`: `"diagonal"` (the inverse of
#'   the diagonal of `NACOV`, for the estimators `"DWLS"` and `"WLSMV"`),
#'   `"full"` (the inverse of `NACOV`, for `"WLS"`) or `"identity"` (for
#'   `"ULS"` and `"ULSMV"`).
#' @param model A lavaan model syntax.
#' @param fun The lavaan function to call: `"cfa"`, `"sem"` or `"lavaan"`.
#' @param estimator lavaan's estimator; the weights follow from it.
#' @param ... Further arguments to lavaan (for example `std.lv = TRUE`).
#' @return `lavaan_moments()`: a list with `sample.cov` (the correlation
#'   matrix of `variables`), `sample.nobs`, `NACOV` (named `"a:b"` like
#'   `vcov()`) and `WLS.V`, to pass to lavaan with `correlation = TRUE` and
#'   `ordered = FALSE`. `latent_sem()`: the fitted lavaan object.
#' @references Browne, M. W. (1984). Asymptotically distribution-free methods
#'   for the analysis of covariance structures. *British Journal of
#'   Mathematical and Statistical Psychology*, 37(1), 62--83.
#' @seealso [confint.latent_cor()] for the standard errors of the pairs.
#' @examples
#' \donttest{
#' if (requireNamespace("psych", quietly = TRUE) &&
#'     requireNamespace("lavaan", quietly = TRUE)) {
#'   data(bfi, package = "psych")
#'   items <- bfi[, c(paste0("A", 1:5), paste0("C", 1:5))]
#'   fit <- latent_cor(items, se = TRUE)
#'   model <- "agree =~ A1 + A2 + A3 + A4 + A5
#'             consc =~ C1 + C2 + C3 + C4 + C5"
#'   sem <- latent_sem(fit, model, std.lv = TRUE)
#'   lavaan::parameterEstimates(sem)[1:10, ]
#'   # The same by hand
#'   moments <- lavaan_moments(fit, lavaan::lavNames(model))
#'   sem2 <- do.call(lavaan::cfa, c(list(model), moments,
#'                                  list(estimator = "WLSMV", correlation = TRUE,
#'                                       ordered = FALSE, std.lv = TRUE)))
#'   # Exploratory factor analysis of the same matrix
#'   psych::fa(r = fit$R, nfactors = 2, n.obs = min(fit$n_obs), np.obs = fit$n_obs)
#' }
#' }
#' @export
lavaan_moments <- function(fit, variables = NULL, nobs = NULL,
                           weights = c("diagonal", "full", "identity")) {
  if (!inherits(fit, "latent_cor")) abort("'fit' must be a fit of latent_cor()")
  check_inference_fit(fit, "lavaan_moments()")
  weight_options <- c("diagonal", "full", "identity")
  if (identical(weights, weight_options)) weights <- weight_options[1L]
  weights <- match_choice(weights, weight_options, "weights")
  vars <- rownames(fit$R)
  if (is.null(variables)) variables <- vars
  if (!is.character(variables) || length(variables) < 2L || anyNA(variables)) {
    abort("'variables' must name at least two variables of 'fit'")
  }
  unknown <- setdiff(variables, vars)
  if (length(unknown)) abort("'variables' names no variable of 'fit': ", quote_names(unknown))
  twice <- unique(variables[duplicated(variables)])
  if (length(twice)) abort("'variables' names a variable twice: ", quote_names(twice))

  at <- moment_pairs(fit$pairs, variables)
  missing_se <- is.na(fit$pairs$se[at])
  if (any(missing_se)) {
    q <- at[missing_se][1L]
    abort("the pair '", fit$pairs$var1[q], "'-'", fit$pairs$var2[q], "' (status \"",
          fit$pairs$status[q], "\") has no standard error, which lavaan_moments() ",
          "needs for every pair; leave one of its variables out")
  }
  counts <- fit$n_obs[variables, variables]
  if (is.null(nobs)) {
    nobs <- min(counts[lower.tri(counts)])
  } else if (!is.numeric(nobs) || length(nobs) != 1L || is.na(nobs) || nobs < 2) {
    abort("'nobs' must be a number of rows of at least 2")
  }

  S <- fit$R_pointwise[variables, variables]
  if (!positive_definite(S)) {
    warn("the pairwise estimates of 'variables' do not form a positive definite matrix; ",
         "'sample.cov' is the adjusted matrix, which 'NACOV' describes only approximately")
    S <- fit$R[variables, variables]
  }
  nacov <- nobs * stats::vcov(fit)[at, at, drop = FALSE]
  wls_v <- switch(weights,
                  diagonal = diag(1 / diag(nacov), nrow(nacov)),
                  full = solve(nacov),
                  identity = diag(nrow(nacov)))
  list(sample.cov = S, sample.nobs = nobs, NACOV = nacov, WLS.V = wls_v)
}

#' @rdname lavaan_moments
#' @export
latent_sem <- function(fit, model, fun = c("cfa", "sem", "lavaan"), estimator = "WLSMV", ...) {
  if (!requireNamespace("lavaan", quietly = TRUE)) {
    abort("latent_sem() needs the package lavaan; install it with install.packages(\"lavaan\")")
  }
  fun_options <- c("cfa", "sem", "lavaan")
  if (identical(fun, fun_options)) fun <- fun_options[1L]
  fun <- match_choice(fun, fun_options, "fun")
  if (!is.character(estimator) || length(estimator) != 1L || is.na(estimator)) {
    abort("'estimator' must be one of lavaan's estimators, such as \"WLSMV\"")
  }
  weights <- estimator_weights(estimator)
  if (isTRUE(list(...)$conditional.x)) {
    abort("latent_sem() fits the joint correlation matrix; 'conditional.x = TRUE' ",
          "needs raw data")
  }
  variables <- lavaan::lavNames(model, "ov")
  unknown <- setdiff(variables, rownames(fit$R))
  if (length(unknown)) abort("the model's variables are not all in 'fit': ", quote_names(unknown))
  moments <- lavaan_moments(fit, variables, weights = weights)
  args <- c(list(model = model), moments,
            list(estimator = estimator, correlation = TRUE, ordered = FALSE), list(...))
  do.call(getExportedValue("lavaan", fun), args)
}

# The weight matrix that goes with each of lavaan's least squares estimators.
estimator_weights <- function(estimator) {
  kind <- list(diagonal = c("DWLS", "WLSM", "WLSMV", "WLSMVS"), full = "WLS",
               identity = c("ULS", "ULSM", "ULSMV", "ULSMVS"))
  hit <- vapply(kind, function(k) toupper(estimator) %in% k, logical(1))
  if (!any(hit)) {
    abort("'estimator' must be a least squares estimator of lavaan (",
          paste0("\"", unlist(kind, use.names = FALSE), "\"", collapse = ", "),
          "), not \"", estimator, "\"")
  }
  names(kind)[hit]
}

# Rows of `pairs` for the correlations of `variables` in lavaan's order:
# the lower triangle column by column (r21, r31, ..., rp1, r32, ...), each
# pair found whichever of its variables `pairs` lists first.
moment_pairs <- function(pairs, variables) {
  low <- which(lower.tri(diag(length(variables))), arr.ind = TRUE)
  a <- variables[low[, "col"]]
  b <- variables[low[, "row"]]
  key <- paste(pairs$var1, pairs$var2, sep = "\r")
  at <- match(paste(a, b, sep = "\r"), key)
  swapped <- is.na(at)
  at[swapped] <- match(paste(b[swapped], a[swapped], sep = "\r"), key)
  at
}

# Whether a symmetric matrix is positive definite (a Cholesky factor exists).
positive_definite <- function(S) {
  !anyNA(S) && !inherits(try(chol(S), silent = TRUE), "try-error")
}
