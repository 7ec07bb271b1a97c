#' Latent Gaussian correlations of mixed continuous, binary and ordinal data
#'
#' Estimates the correlation matrix of the latent Gaussian variables behind
#' the columns of `x` under a Gaussian copula model, from Kendall's
#' \eqn{\tau_a} between the observed columns.
#'
#' @section The model:
#' Each variable j has a latent standard normal \eqn{Z_j}; the \eqn{Z_j} are
#' jointly Gaussian with correlation matrix \eqn{\Sigma}, which is estimated.
#' A continuous variable is an unknown increasing function of its
#' \eqn{Z_j}, so only its ranks matter (any margin, infinite values
#' included). A binary variable is \eqn{1(Z_j > \delta_j)}: its observed
#' column is the indicator of its upper level, and \eqn{\delta_j} is
#' `qnorm()` of the proportion at its lower level. An ordinal variable with
#' levels \eqn{l_1 < \dots < l_L} is observed through its \eqn{L - 1}
#' indicator columns \eqn{1(X > l_k)}, with thresholds
#' \eqn{\delta_k = \Phi^{-1}(P(X \le l_k))}. Thresholds come from each
#' variable's own non-missing values (within the complete rows when
#' `use = "complete.obs"`).
#'
#' The latent correlation of two continuous variables is
#' \eqn{\sin(\pi\tau_a/2)}{sin(pi tau_a / 2)}; for the other pairs it inverts the bridge
#' function that gives \eqn{\tau_a} as a function of the latent correlation
#' and the thresholds (see [latent_cor_tau()]), averaged over the indicator
#' columns of ordinal variables. The estimate is consistent whatever the
#' continuous margins are.
#'
#' @section Missing and degenerate data:
#' `use` has the meanings of [stats::cor()]: with `"everything"` a variable
#' with missing values gets `NA` correlations (its diagonal stays 1); with
#' `"all.obs"` missing values are an error; `"complete.obs"` uses the rows
#' without missing values; `"pairwise.complete.obs"` computes each
#' \eqn{\tau_a} from the rows where both variables are observed. `NaN`
#' counts as missing.
#'
#' A column with no non-missing value or with a single distinct value gets a
#' warning and `NA` in its whole row and column; a pair observed together in
#' fewer than 2 rows, or in which one variable takes a single value on the
#' rows the two share, gets a warning and `NA`. The rest of the matrix is
#' computed as usual.
#'
#' @section Positive definiteness:
#' Pairwise estimates need not form a positive semi-definite matrix. With
#' `pd = TRUE`, when the smallest eigenvalue of `R_pointwise` is below
#' \eqn{-10^{-8}}, `R` is the nearest correlation matrix in the Frobenius
#' norm and `adjusted` is `TRUE`. It is computed by the quadratically
#' convergent Newton method of Qi and Sun (2006), which takes a handful of
#' eigendecompositions where the alternating projections of
#' [Matrix::nearPD()] take tens to hundreds. Its eigenvalues are then floored
#' at \eqn{10^{-8}} times the largest and its diagonal rescaled to 1, so that
#' it is positive definite, as `nearPD()` does by default; the two agree to
#' about `nearPD()`'s convergence tolerance. The floor moves `R` slightly
#' away from the exact, singular, nearest correlation matrix (by about
#' \eqn{10^{-7}} in the Frobenius norm for a few variables, \eqn{10^{-4}}
#' for hundreds).
#' Variables whose correlations are all `NA` are left out of the check; when
#' other entries are `NA` the check is skipped with a warning.
#'
#' @param x A data frame, or a numeric or logical matrix. Columns may be
#'   numeric, logical, factors (ordered, or unordered with at most two
#'   levels that occur).
#' @param types `NULL` to detect the types with [latent_types()], or a
#'   character vector that overrides them, by position (one entry per
#'   column) or by name (any subset of the columns): `"continuous"`,
#'   `"binary"` or `"ordinal"`.
#' @param use How missing values are handled: `"pairwise.complete.obs"`
#'   (the default), `"complete.obs"`, `"all.obs"` or `"everything"`, as in
#'   [stats::cor()]; an unambiguous abbreviation is accepted.
#' @param pd If `TRUE`, a matrix that is not positive semi-definite is
#'   replaced by its nearest correlation matrix.
#' @return An object of class `"latent_cor"`, a list with
#'   \item{R}{the p x p latent correlation matrix, named by variable;}
#'   \item{R_pointwise}{the pairwise estimates before any adjustment;}
#'   \item{adjusted}{whether `R` differs from `R_pointwise` by the
#'     nearest-correlation adjustment;}
#'   \item{min_eigenvalue}{the smallest eigenvalue of `R_pointwise` as
#'     checked (`NA` when not checked);}
#'   \item{tau}{the \eqn{\tau_a} matrix of the observed columns, named
#'     `"x"` for a continuous or binary variable and `"x>l"` for the
#'     indicator \eqn{1(x > l)} of an ordinal one;}
#'   \item{column_variable}{the variable of each observed column;}
#'   \item{types}{the type of each variable;}
#'   \item{thresholds, levels}{per variable, the thresholds and the levels
#'     they separate (empty and `NULL` for a continuous variable);}
#'   \item{n_obs}{the p x p matrix of the number of rows that entered each
#'     pair's \eqn{\tau_a} (0 for the pairs that `use = "everything"` leaves
#'     `NA`);}
#'   \item{use}{the `use` that was applied.}
#'
#'   `as.matrix()` gives `R`, `print()` shows it rounded, `plot()` draws a
#'   heatmap.
#' @references Qi, H. and Sun, D. (2006). A quadratically convergent Newton
#'   method for computing the nearest correlation matrix. *SIAM Journal on
#'   Matrix Analysis and Applications*, 28(2), 360--385.
#' @seealso [latent_types()] for the type rules, [kendall_tau_a()] and
#'   [latent_cor_tau()] for the two steps.
#' @examples
#' fit <- latent_cor(mtcars)
#' fit
#' fit$types
#' round(fit$thresholds$cyl, 3)
#' # Force carb to be treated as continuous
#' latent_cor(mtcars[, c("mpg", "am", "carb")], types = c(carb = "continuous"))
#' @export
latent_cor <- function(x, types = NULL, use = "pairwise.complete.obs", pd = TRUE) {
  use <- match_use(use)
  if (!is.logical(pd) || length(pd) != 1L || is.na(pd)) abort("'pd' must be TRUE or FALSE")
  cols <- as_column_list(x)
  types <- resolve_types(cols, types)
  p <- length(cols)
  vars <- names(cols)
  observed <- matrix(vapply(cols, function(col) !is.na(col), logical(length(cols[[1L]]))),
                     ncol = p, dimnames = list(NULL, vars))
  complete <- colSums(!observed) == 0
  if (use == "all.obs" && !all(complete)) {
    abort("column '", vars[!complete][1L], "' of 'x' has missing values, ",
          "which use = \"all.obs\" does not allow")
  }
  if (use == "complete.obs" && !all(complete)) {
    keep <- rowSums(!observed) == 0
    if (!any(keep)) abort("'x' has no complete rows, which use = \"complete.obs\" needs")
    cols <- lapply(cols, `[`, keep)
    observed <- observed[keep, , drop = FALSE]
    complete[] <- TRUE
  }

  enc <- encode_variables(cols, types)
  for (v in which(enc$status == "empty")) {
    warn("column '", vars[v], "' has no non-missing values; its row and column are NA")
  }
  for (v in which(enc$status == "single")) {
    warn("column '", vars[v], "' has a single distinct value; its row and column are NA")
  }
  usable <- enc$status == "ok"

  n_obs <- if (all(complete)) {
    matrix(nrow(observed), p, p, dimnames = list(vars, vars))
  } else {
    crossprod(observed)
  }
  storage.mode(n_obs) <- "integer"
  cv <- enc$column_variable
  # Pairs of variables whose tau-a carries no information: set NA below.
  uninformative <- matrix(FALSE, p, p)
  if (use == "everything" && !all(complete)) {
    n_obs[!complete, ] <- 0L
    n_obs[, !complete] <- 0L
    tau <- matrix(NA_real_, ncol(enc$X), ncol(enc$X), dimnames = list(colnames(enc$X), colnames(enc$X)))
    full <- complete[cv]
    tau[full, full] <- tau_a_complete(enc$X[, full, drop = FALSE])
  } else {
    tau <- tau_a_pairwise(enc$X)
    usable_pairs <- outer(usable, usable) & upper.tri(n_obs)
    few <- n_obs < 2L & usable_pairs
    if (any(few)) {
      warn("fewer than 2 rows observe both variables of the pairs ", name_pairs(few, vars),
           "; their correlations are NA")
    }
    # A column constant on the rows a pair shares (an ordinal level, or one
    # of a binary variable's two values, absent from them) leaves its
    # tau-a at 0 whatever the relation; the bridge would turn that into a
    # latent correlation near 0.
    constant <- attr(tau, "constant_on_shared_rows")
    attr(tau, "constant_on_shared_rows") <- NULL
    hits <- which(constant, arr.ind = TRUE)
    uninformative[cbind(cv[hits[, 1L]], cv[hits[, 2L]])] <- TRUE
    uninformative <- (uninformative | t(uninformative)) & usable_pairs & !few
    if (any(uninformative)) {
      warn("on the rows that both variables of the pairs ", name_pairs(uninformative, vars),
           " observe, one of them takes a single value; their correlations are NA")
    }
  }

  tau_used <- tau
  if (any(uninformative)) tau_used[(uninformative | t(uninformative))[cv, cv]] <- NA_real_
  R_pointwise <- matrix(NA_real_, p, p, dimnames = list(vars, vars))
  kept <- which(usable)
  R_pointwise[kept, kept] <- latent_cor_tau(tau_used, match(cv, kept), unname(types[kept]),
                                            unname(enc$thresholds[kept]))
  fix <- if (pd) nearest_correlation(R_pointwise) else
    list(R = R_pointwise, adjusted = FALSE, min_eigenvalue = NA_real_)

  structure(list(R = fix$R,
                 R_pointwise = R_pointwise,
                 adjusted = fix$adjusted,
                 min_eigenvalue = fix$min_eigenvalue,
                 tau = tau,
                 column_variable = stats::setNames(vars[cv], colnames(enc$X)),
                 types = types,
                 thresholds = enc$thresholds,
                 levels = enc$levels,
                 n_obs = n_obs,
                 use = use),
            class = "latent_cor")
}

# 'a'-'b', 'a'-'c', ... for the TRUE entries of the logical p x p matrix pairs.
name_pairs <- function(pairs, vars) {
  at <- which(pairs, arr.ind = TRUE)
  paste0("'", vars[at[, 1L]], "'-'", vars[at[, 2L]], "'", collapse = ", ")
}

use_options <- c("everything", "all.obs", "complete.obs", "pairwise.complete.obs")

match_use <- function(use) {
  i <- if (is.character(use) && length(use) == 1L && !is.na(use)) pmatch(use, use_options) else NA
  if (is.na(i)) {
    abort("'use' must be one of ", paste0("\"", use_options, "\"", collapse = ", "))
  }
  use_options[i]
}
