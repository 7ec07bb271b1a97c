# Standard errors, confidence intervals and the covariance of the pairwise
# estimates: the pairs' terms, their linearisations in blocks (R/influence.R),
# and the methods users reach for.

# Statuses whose estimates get a standard error (when not at the bound: an
# estimate there does not move with the data to first order). A "weak" pair
# gets none: its information SE is above weak_se or a rare level breaks the
# normal approximation, and the delta-method SE of its estimate could be
# small (0.004 for estimates near 0.99 of a 1% binary against a 30% one,
# whose intervals missed the truth, 0.5).
inference_statuses <- "ok"

# What the standard errors (and vcov()) of a fit need: the observed columns
# X with their thresholds delta, and the terms of the pairs with a standard
# error, with their coefficients. `stage` is latent_pairs()'s result, whose
# terms (every pair of observed columns that entered an estimate other than
# the sine rule's, with its weight and, under ordinal = "average", its own
# inversion) the standard errors take as they are; `threads` the number of
# threads of the per-row terms.
inference_plan <- function(enc, types, stage, threads = 1L) {
  pairs <- stage$pairs
  vars <- names(types)
  var1 <- match(pairs$var1, vars)
  var2 <- match(pairs$var2, vars)
  with_se <- pairs$status %in% inference_statuses & !is.na(pairs$estimate) &
    abs(pairs$estimate) < latent_bound
  cv <- enc$column_variable
  delta <- rep(NA_real_, length(cv))
  for (v in unique(cv[types[cv] != "continuous"])) delta[cv == v] <- enc$thresholds[[v]]
  terms <- stage$terms[with_se[stage$terms$pair],
                       c("pair", "col1", "col2", "kind", "weight", "pooled", "v_form", "mixed",
                         "r"),
                       drop = FALSE]
  # A "bc" term with its binary-type column first (the pair stage orders a
  # term's columns by position).
  swap <- terms$kind == "bc" & is.na(delta[terms$col1])
  terms[swap, c("col1", "col2")] <- terms[swap, c("col2", "col1")]
  # Two continuous variables: one column each, the sine rule.
  sine <- which(with_se & types[var1] == "continuous" & types[var2] == "continuous")
  first_col <- match(seq_along(types), cv)
  terms <- rbind(terms, plain_frame(list(pair = sine, col1 = first_col[var1[sine]],
                                         col2 = first_col[var2[sine]],
                                         kind = rep("sine", length(sine)),
                                         weight = rep(1, length(sine)),
                                         pooled = rep(FALSE, length(sine)),
                                         v_form = rep(FALSE, length(sine)),
                                         mixed = rep(FALSE, length(sine)),
                                         r = rep(NA_real_, length(sine)))))
  # The pooled equation's weights are held fixed; the others count 1.
  terms$weight[!terms$pooled] <- 1
  on_pooled <- terms$pooled
  pooled <- logical(nrow(pairs))
  pooled[terms$pair[on_pooled]] <- TRUE
  has_ordinal <- types[var1] == "ordinal" | types[var2] == "ordinal"
  # Under ordinal = "average" an ordinal pair's estimate is the mean of its
  # terms' own inversions, which the pair stage gives.
  terms$average <- has_ordinal[terms$pair] & !pooled[terms$pair]
  terms$r[!terms$average] <- pairs$estimate[terms$pair[!terms$average]]
  terms <- term_coefficients(terms, delta, nrow(pairs))
  # The terms whose estimates took tau in its V-statistic form
  # tau_a (n - 1) / n, as the pair stage marked them. Those of two truncated
  # columns (mixed) took tau_a (n - 1) / n + 2 S11 / (n^2 (n11 - 1)), S11
  # the Kendall sum of their n11 rows nonzero in both
  # (truncated_pair_estimates()), whose per-row terms the kernel adds with
  # coefficient block_coef = dr/dtau.
  n <- pairs$n[terms$pair]
  v_form <- terms$v_form
  terms$block_coef <- ifelse(terms$mixed, terms$tau_coef, 0)
  terms$tau_coef[v_form] <- terms$tau_coef[v_form] * ((n - 1) / n)[v_form]
  # The indicator columns of each variable, for the likelihood-ratio
  # intervals of the pairs of two binary/ordinal variables (R/lr_interval.R).
  categorical <- types %in% c("binary", "ordinal")
  list(X = threshold_columns(enc$X, types[cv] == "truncated"), delta = delta,
       terms = terms[c("pair", "col1", "col2", "kind", "tau_coef", "d1", "d2", "block_coef")],
       var1 = var1, var2 = var2, with_se = with_se, threads = threads,
       first_col = first_col, width = tabulate(cv, length(types)),
       table_pair = unname(categorical[var1] & categorical[var2]))
}

# X with each truncated column (`truncated`, a logical per column) read by
# its ranks, its smallest value as 0: the per-row terms read a threshold's
# influence at x = 0, and the ranks keep the column's order and ties.
threshold_columns <- function(X, truncated) {
  for (j in which(truncated)) X[, j] <- match(X[, j], sort(unique(X[, j]))) - 1
  X
}

# The standard errors of a fit's pairs (NA for those without one).
plan_standard_errors <- function(plan) {
  se <- pair_influence(plan$X, plan$delta, plan$terms, length(plan$var1), se = TRUE,
                       threads = plan$threads)
  se[!plan$with_se | !is.finite(se)] <- NA_real_
  se
}

# "a:b" for each pair; when a ":" in the variables' names makes two of these
# alike (columns "a:b", "c" and "a", "b:c"), "`a:b`:`c`" for every pair.
pair_names <- function(pairs) {
  plain <- paste(pairs$var1, pairs$var2, sep = ":")
  if (!anyDuplicated(plain)) return(plain)
  paste0("`", pairs$var1, "`:`", pairs$var2, "`")
}

#' Confidence intervals and covariance of latent correlations
#'
#' With `se = TRUE`, [latent_cor()] also gives the asymptotic standard
#' errors of its pairwise estimates, rank-based like the estimates
#' themselves: valid whatever the continuous margins are. `confint()` gives
#' intervals for the pairs, `vcov()` the covariance matrix of all pairwise
#' estimates.
#'
#' @section Method:
#' Kendall's \eqn{\tau_a} is a U-statistic and each threshold
#' \eqn{\delta = \Phi^{-1}(\hat p)}{delta = qnorm(p_hat)} a smooth function of a
#' proportion, so each is, to first order, a mean of per-row terms: for
#' \eqn{\tau_a}, \eqn{2(h_i - \tau)} with Hoeffding's projection
#' \eqn{h_i = \frac{1}{n-1}\sum_{i' \ne i} \mathrm{sign}(x_i - x_{i'})\,\mathrm{sign}(y_i - y_{i'})}{h_i = sum over i' != i of sign(x_i - x_i') sign(y_i - y_i') / (n - 1)},
#' computed for all rows in \eqn{O(n \log n)} per pair; for a threshold,
#' \eqn{(1(x_i \le \mathrm{cut}) - \hat p) / \phi(\delta)}{(1(x_i <= cut) - p_hat) / dnorm(delta)},
#' the cut of a truncated variable being its smallest value.
#' Each estimate solves an equation in these (the sine rule, a bridge
#' \eqn{F(r, \delta) = \tau}, or the pooled \eqn{\tau}-scale equation of
#' ordinal pairs with its weights held fixed; for a truncated variable the
#' bridges of "Truncated variables" in [latent_cor()], whose derivatives in
#' the thresholds are normal densities times orthant probabilities of one
#' dimension less), and the implicit-function
#' theorem gives its per-row terms \eqn{\psi_i} through the bridges'
#' derivatives. The variance is \eqn{\sum_i \psi_i^2}{sum psi_i^2} (with complete
#' data \eqn{n^{-2}\sum_i IF_i^2}{sum IF_i^2 / n^2}) and the covariance of two
#' estimates \eqn{\sum_i \psi_{ab,i}\psi_{cd,i}}{sum psi_ab,i psi_cd,i}.
#'
#' Under `ordinal = "average"` an ordinal pair's estimate is the mean of its
#' indicator pairs' inversions, and its standard error the same expansion of
#' that mean. An inversion of a nearly flat bridge (two rare categories) is
#' far from linear in \eqn{\tau} at moderate n, and there the standard error
#' understates the spread: 0.81 times the bootstrap's for a 4- by 3-level
#' pair at n = 300, where the pooled rule's was 0.91 to 1.04 for every pair.
#'
#' Intervals are computed on Fisher's z scale, \eqn{\tanh(\mathrm{atanh}(\hat r) \pm z\,\mathrm{se}/(1 - \hat r^2))}{tanh(atanh(r) +- z se / (1 - r^2))},
#' so they stay inside (-1, 1), except for a pair of two binary/ordinal
#' variables (under `ordinal = "pooled"`) at the bound (status
#' `"boundary"`): it gets the one-sided profile-likelihood
#' (likelihood-ratio) interval of its K x L table, \eqn{[L, 1]}{[L, 1]} or
#' \eqn{[-1, U]}{[-1, U]}, the correlations \eqn{r}{r} with
#' \eqn{2(\max l_p - l_p(r)) \le \chi^2_{1}(1 - 0.6(1 - \mathrm{level}))}{2 (max l_p - l_p(r)) <= qchisq(1 - 0.6 (1 - level), 1)}
#' (the 0.97 quantile at level 0.95), \eqn{l_p(r)}{l_p(r)} the multinomial
#' log-likelihood of the polychoric model (Olsson 1979) maximised over
#' both variables' thresholds at fixed \eqn{r}{r} (the table of the rows
#' both variables share). It needs no standard error; the pair keeps its
#' estimate, its status and no standard error (`NA` in [vcov()]). A
#' `"weak"` pair (barely identified, or with a rare level: see
#' "Diagnostics of the pairs" in [latent_cor()]), a pair at the bound
#' with a continuous variable or one without an estimate gets `NA` and no
#' interval, and its rows and columns of [vcov()] are `NA`.
#'
#' Why (bench/interval_rules_study.R: binary, ordinal-binary and
#' ordinal-ordinal pairs at \eqn{\rho \in \{0.9, 0.95, -0.9\}}{rho in {0.9, 0.95, -0.9}},
#' n = 80 to 500, rare binaries, and interior cells at
#' \eqn{\rho}{rho} from 0 to 0.8; 1000 replications a cell on each of
#' three seeds): near the bound in small samples a fifth to a half of
#' such pairs are at the bound, and giving them no interval leaves the
#' cell's intervals to the tables that fell short of it. With the
#' one-sided interval at the chi-square 0.95 quantile the tables at the
#' bound missed \eqn{\rho = 0.9}{rho = 0.9} in a quarter to a half of the
#' replications at n = 80 (the statistic at the truth rests on the one or
#' two counts that the cells emptied by \eqn{r = \pm 1}{r = +-1} would
#' hold), and those cells covered 0.92; at the 0.97 quantile 0.93 to
#' 0.95. Among the pairs not at the bound Fisher's interval covered
#' closer to the level than the profile one where many pairs were at the
#' bound: 0.93 to 0.97 of the "ok" pairs against the profile's 0.96 to
#' 0.98. Fisher's interval for every pair not at the bound with the
#' one-sided profile at the 0.97 quantile met a coverage between 0.93 and
#' 0.97 (or the cell flagged in 90% of the replications) in 33, 30, 31
#' and 32 of the 33 cells on four seeds (chosen on the first), and in all
#' 33 with the 4000 replications pooled, against 30, 29, 28 and 28 (29
#' pooled) for the profile interval at 0.95 for the pairs at the bound
#' and those "ok" with an estimate of at least 0.7 in size; the interior
#' cells covered 0.938 to 0.952 (pooled). With the thresholds held at their marginal estimates
#' (Olsson's two-step likelihood) the profile intervals under-covered,
#' 0.88 to 0.94 for ordinal-ordinal pairs, since they ignore the
#' thresholds' uncertainty. Other intervals fared worse near the bound:
#' one on the \eqn{\tau}{tau} scale mapped through the bridges, a
#' score-type one from the pooled estimating equation, one on a
#' variance-stabilising scale built from the model's spread of the
#' estimate, scales between Fisher's and r's own, the hull of Fisher's
#' and the profile interval, and the profile with Student's t quantile
#' squared as its cut-off.
#'
#' @section Missing values:
#' Under pairwise deletion each \eqn{\tau_a} uses the rows its pair shares
#' and each threshold its variable's own non-missing rows; a row's term in
#' \eqn{\psi_i} is each statistic's per-row term over that statistic's own
#' number of rows, and 0 on rows it does not use. This is the first-order
#' expansion of the estimator when the rows are independent and the values
#' are missing completely at random (whether a value is missing is
#' unrelated to any value); it is not valid when missingness depends on the
#' data.
#'
#' @section Memory:
#' `latent_cor(se = TRUE)` computes each pair's standard error from its
#' per-row terms without keeping them (a vector of n values per thread),
#' and keeps, for `vcov()` and `confint()` at other levels, the observed
#' columns (the size of the encoded data), not the per-row terms. `vcov()`
#' recomputes the per-row terms of all pairs at once: an n x P matrix
#' (8 n P bytes, P = p(p - 1)/2) beside its P x P result, and their
#' cross-products, about n P^2 / 2 multiply-adds, on the fit's `threads`.
#'
#' @references Olsson, U. (1979). Maximum likelihood estimation of the
#'   polychoric correlation coefficient. *Psychometrika*, 44(4), 443-460.
#'
#'   Venzon, D. J. and Moolgavkar, S. H. (1988). A method for computing
#'   profile-likelihood-based confidence intervals. *Journal of the Royal
#'   Statistical Society, Series C (Applied Statistics)*, 37(1), 87-94.
#'
#' @param object A fit of [latent_cor()] made with `se = TRUE`.
#' @param parm Pairs to report, by name (`"a:b"`, as in `vcov()`) or by row
#'   of `object$pairs`; all pairs by default. When a ":" in the variables'
#'   names would make two names alike, every name is backquoted:
#'   `` "`a:b`:`c`" ``.
#' @param level The confidence level.
#' @param ... Not used.
#' @return `confint()`: a data frame with columns `var1`, `var2`,
#'   `estimate`, `lower`, `upper`, one row per pair, its row names the rows
#'   of `object$pairs`. `vcov()`: the P x P covariance matrix of the pairwise
#'   estimates, named as `parm` names the pairs, in the order of
#'   `object$pairs`, `NA` in the rows and columns of pairs without a
#'   standard error.
#' @examples
#' fit <- latent_cor(mtcars[, c("mpg", "wt", "am", "gear")], se = TRUE)
#' fit$pairs
#' confint(fit, level = 0.9)
#' round(vcov(fit), 4)
#' @name latent_cor-inference
NULL

check_inference_fit <- function(object, what) {
  if (is.null(object$inference)) {
    abort(what, " needs a fit made with latent_cor(..., se = TRUE)")
  }
}

#' @rdname latent_cor-inference
#' @export
confint.latent_cor <- function(object, parm, level = 0.95, ...) {
  check_inference_fit(object, "confint()")
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    abort("'level' must be a number between 0 and 1")
  }
  pairs <- object$pairs
  rows <- seq_len(nrow(pairs))
  if (!missing(parm)) {
    rows <- if (is.character(parm)) match(parm, pair_names(pairs)) else parm
    bad <- is.na(rows) | !(rows %in% seq_len(nrow(pairs)))
    if (any(bad)) abort("'parm' names no pair: ", quote_names(parm[bad][1L]))
  }
  limits <- pair_limits(object$inference, pairs, pairs$se[rows], level, rows, object$ordinal)
  data.frame(var1 = pairs$var1[rows], var2 = pairs$var2[rows],
             estimate = pairs$estimate[rows], lower = limits$lower, upper = limits$upper,
             row.names = rows, stringsAsFactors = FALSE)
}

#' @rdname latent_cor-inference
#' @export
vcov.latent_cor <- function(object, ...) {
  check_inference_fit(object, "vcov()")
  plan <- object$inference
  psi <- pair_influence(plan$X, plan$delta, plan$terms, length(plan$var1),
                        threads = plan$threads)
  V <- .Call(tk_cross_products$address, psi, as.integer(plan$threads))
  V[!plan$with_se, ] <- NA_real_
  V[, !plan$with_se] <- NA_real_
  dimnames(V) <- list(pair_names(object$pairs), pair_names(object$pairs))
  V
}
