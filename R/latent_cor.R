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
#' \eqn{\sin(\pi\tau_a/2)}{sin(pi tau_a / 2)}; for a pair of a binary and
#' a binary or continuous variable it inverts the bridge function that gives
#' \eqn{\tau_a} as a function of the latent correlation and the thresholds
#' (see [latent_cor_tau()]). The estimate is consistent whatever the
#' continuous margins are.
#'
#' @section Ordinal variables:
#' A pair with an ordinal variable is observed through several pairs of
#' columns (indicator against indicator, or indicator against the other,
#' binary or continuous, variable), each with its bridge function
#' \eqn{F_t(r)} and its \eqn{\tau_t}.
#'
#' `ordinal = "pooled"` (the default) combines them on the \eqn{\tau} scale:
#' the estimate is the r in \[-0.9999, 0.9999\] that minimises
#' \eqn{\sum_t w_t (F_t(r) - \tau_t)^2}{sum_t w_t (F_t(r) - tau_t)^2}. An
#' indicator whose bridge is nearly flat (two rare categories) then
#' contributes little. The weights are the inverse of the model's
#' asymptotic variance of each residual at a first, equally weighted,
#' estimate; between two indicators they are capped at 3 times the pair's
#' smallest weight (full weights let a term of two rare categories, whose
#' variance nearly vanishes and follows the noise of the first estimate,
#' take over the pair; the indicator terms of two ordinal variables are also
#' strongly dependent, which the weights leave out). Between two ordinal
#' variables of three or more levels, observed together on at least 100
#' rows, whose first estimate is at least 0.5 in size, where that
#' dependence is strongest, the second step takes the
#' full covariance instead (generalised least squares, Chamberlain 1984):
#' the r that minimises \eqn{(F(r) - \tau)' W (F(r) - \tau)}{(F(r) - tau)' W (F(r) - tau)},
#' W the inverse of the model's covariance of the residuals at the fitted
#' table, its eigenvalues floored at 0.03 times the largest and at 1/n,
#' taken at the first estimate and then twice at the new one. The taus and
#' the margins determine the table, so this is as efficient as the maximum
#' likelihood polychoric correlation in large samples; for a 4 x 5 pair at
#' n = 150, \eqn{\rho = 0.95}{rho = 0.95} it brought the RMSE from 1.06 to
#' 1.04 times that of ML (bench/edges.R). \eqn{\tau_t} is taken in its V-statistic form
#' \eqn{\tau_a (n-1)/n}{tau_a (n - 1) / n}, which matches thresholds
#' estimated from proportions: for two binary-type columns it then never
#' lies beyond the bridge's value at \eqn{r = \pm 1}{r = +-1}. The same form
#' is used for binary-binary and binary-continuous pairs, whose estimate is
#' the inversion of their single bridge.
#'
#' `ordinal = "average"` is the compiled module's rule: one inversion of
#' \eqn{\tau_a} per pair of columns, averaged on the correlation scale,
#' for binary pairs too: exactly [latent_cor_tau()] on `tau` and
#' `thresholds` of the result, except for pairs out of reach (below). It is kept for comparison and for results
#' that must match earlier ones. It is biased when a category is rare: the
#' inversion of a nearly flat bridge turns a tiny error in its \eqn{\tau}
#' into a large error, cut at \eqn{\pm 0.9999}{+-0.9999} on one side only.
#' The pooled rule is the default because it removes that bias (for two
#' three-level ordinals split 10/80/10 at \eqn{\rho = 0.7}{rho = 0.7} the
#' average's mean is about 0.8) and comes close to the efficiency of the
#' maximum likelihood polychoric correlation.
#' With `se = TRUE`, `"average"` gives its ordinal pairs the standard
#' errors of the averaging rule's estimate, and its intervals are centred
#' on that estimate, biased where a category is rare (an audit found
#' coverage of 0.22 to 0.47 for ordinal pairs at \eqn{\rho = 0.8}{rho = 0.8}):
#' such a call warns once, counting those intervals.
#'
#' @section Truncated variables:
#' A truncated (zero-inflated) variable is 0, its smallest value, when its
#' latent \eqn{Z_j \le \Delta_j}{Z_j <= Delta_j}, \eqn{\Delta_j} being
#' `qnorm()` of its share of rows at that value, and an unknown increasing
#' function of \eqn{Z_j} above (see [latent_types()] for the rule that
#' detects it). Its pairs with a continuous, binary or truncated variable
#' invert the bridge of Yoon, Carroll and Gaynanova (2020, Biometrika 107,
#' 609-625) for that kind of pair, computed deterministically in compiled
#' code (orthant probabilities of three or four normal variables as
#' one-dimensional integrals) and inverted to about \eqn{10^{-12}}{1e-12} in r
#' wherever the bridge is not flat;
#' its pairs with an ordinal variable are observed through the ordinal's
#' indicators, each a truncated-binary term. With `ordinal = "pooled"` a
#' term against a binary-type column (a binary variable or an ordinal's
#' indicator) takes \eqn{\tau}{tau} in its V-statistic form, like the
#' other pairs with a binary-type column, and one against a continuous
#' variable takes \eqn{\tau_a}{tau_a}, like two continuous variables: in
#' simulation (n = 100, \eqn{\rho}{rho} = 0.9 or -0.8) the V form pulled
#' those estimates towards 0 by about 0.005 and raised their RMSE by up to
#' 4%. Two truncated variables take a mixed form, each part of
#' \eqn{\tau}{tau} as the bridge has it at the sample's zero shares: the
#' pairs of rows with a zero in either variable over \eqn{n^2/2}{n^2 / 2}
#' (the V form, as for two binaries: on \eqn{\tau_a}{tau_a} two variables
#' with 90% zeros and no row nonzero in both lie beyond the bridge's
#' reach), and the \eqn{n_{11}}{n11} rows nonzero in both by their own
#' \eqn{\tau_a}{tau_a} times \eqn{(n_{11}/n)^2}{(n11 / n)^2} (the V form
#' there raised the RMSE at n = 100, \eqn{\rho}{rho} = 0.9 by up to 4.5%).
#' The terms of an ordinal
#' partner are pooled as for the other ordinal pairs, with the terms'
#' residual variances at r = 0 (in closed form) as weights. With
#' `ordinal = "average"` (whose compiled rule has no truncated type) they
#' use the same bridges on \eqn{\tau_a}{tau_a}, the indicators' inversions
#' averaged. The weak test takes the residual variances at r = 0 too.
#' Where few rows are nonzero a bridge levels off towards r = +-1 (all the
#' nonzero rows then fall on one side of the partner's threshold): such
#' pairs are flagged weak or at the bound. On such a plateau the values of
#' the bridge within \eqn{10^{-12}}{1e-12} (its numerical error) of
#' \eqn{\tau}{tau} cannot be told apart, and the estimate is the one nearest
#' 0; only a \eqn{\tau}{tau} beyond them, past the bridge's value at
#' \eqn{\pm 0.9999}{+-0.9999}, gives the bound. Their standard errors linearise
#' the same equations in \eqn{\tau}{tau} and in the thresholds
#' \eqn{\Delta_j}{Delta_j}, whose per-row influence is
#' \eqn{(1(x_{ij} = \min_j) - \hat\pi_{0j}) / \phi(\Delta_j)}{(1(x_ij = min_j) - pi0_j) / dnorm(Delta_j)};
#' the bridges' derivatives in \eqn{\Delta_j}{Delta_j} are normal densities
#' times orthant probabilities of one dimension less.
#'
#' @section Diagnostics of the pairs:
#' `pairs` has one row per pair of variables with a status, in this order of
#' precedence:
#' \describe{
#'   \item{`"missing"`}{no estimate (a column without usable values, fewer
#'     than 2 shared rows, or `use = "everything"` with missing values);}
#'   \item{`"uninformative"`}{no column pair carries information on the
#'     shared rows: `NA`;}
#'   \item{`"weak"`}{the data barely identify the pair: either the
#'     information-based standard error \eqn{1/\sqrt{n \sum_t F_t'(r)^2 / v_t}}{1 / sqrt(n sum_t F_t'(r)^2 / v_t)},
#'     with \eqn{v_t} the asymptotic variance of the term's residual, at the
#'     estimate (drawn in to \eqn{\pm 0.95}{+-0.95}) or at 0, whichever is
#'     larger, is above 0.5, so that the estimate plus or minus two standard
#'     errors spans \[-1, 1\] (for instance two binaries with a handful of
#'     events each); or every indicator term has a rare level: the rarer
#'     level of its rarer binary-type column holds fewer than 30 of the
#'     pair's rows and less than 10% of them. A weak pair keeps its
#'     estimate but gets no standard error and no interval (`NA`, and `NA`
#'     in [vcov()]): in simulation a binary with 5, 10 or 20 expected events
#'     in 1000 rows against a continuous variable (\eqn{\rho = 0.5}{rho = 0.5})
#'     had 95% intervals covering 0.77, 0.88 and 0.92 of the time, and
#'     the delta-method standard error of a weak estimate near the bound can
#'     be tiny (0.004) where the estimate is far from the truth;}
#'   \item{`"boundary"`}{the estimate is \eqn{\pm 0.9999}{+-0.9999} and has
#'     no standard error (a pair of two binary/ordinal variables gets its
#'     one-sided profile-likelihood interval, see [confint.latent_cor()]),
#'     when (a) every indicator term's \eqn{\tau} equals
#'     its bridge's value at \eqn{r = 1}, or every one at \eqn{r = -1}: a
#'     2 x 2 table with an empty cell, or an ordinal table whose cells form
#'     a monotone chain, where the likelihood too is largest at the bound
#'     and any interval would be degenerate; the test reads the counts
#'     (the \eqn{\tau} lie on a lattice of step \eqn{2/n^2}), not the
#'     bridge's last bits, so a table and its mirror image (one variable
#'     reversed) always get the same status; (b) the pooled objective is
#'     smaller at an end of \[-0.9999, 0.9999\] than at every interior
#'     local minimum: an end where the objective still decreases is only a
#'     local minimum (one term of equal thresholds and an empty cell has a
#'     steep bridge there) and loses to a lower one inside, which the
#'     estimator then returns, as maximum likelihood does; where the end
#'     still wins but some term is not at its reach, a cell that the bound
#'     gives probability 0 is observed and the likelihood excludes the
#'     bound, so the pair is solved again with the terms at their reach
#'     (which fit any \eqn{r} near the bound, but say that \eqn{r} is
#'     large) weighted at a tenth of the smallest weight of the others: at
#'     the bound only if the others put it there too. In the study
#'     (bench/edges.R, 500 replications a cell) ordinal pairs at the bound
#'     whose maximum likelihood estimate lay inside (-0.99, 0.99) numbered
#'     2 of 5166 in the twelve ordinal cells at \eqn{n \le 150}{n <= 150}
#'     (0 with the terms at their reach left out, 23 of 3122 in seven of
#'     the cells with them at full weight), and the RMSE of a 4-level
#'     ordinal against a 80/20 binary at n = 80, \eqn{\rho = 0.95}{rho = 0.95}
#'     was 1.05 times ML's (1.15 left out, 1.04 at full weight);
#'     or (c) two
#'     continuous columns whose sine rule gives \eqn{|r| \ge 0.9999}{|r| >= 0.9999}
#'     (a duplicated column), as for binary and ordinal duplicates;}
#'   \item{`"ok"`}{an ordinary estimate.}
#' }
#' An ordinal variable may have at most 100 levels (a pair of two such
#' variables has 99^2 indicator terms); a column declared ordinal with more
#' is refused by name.
#'
#' Each kind of problem (pairs at the bound, weak or `NA`) gets one warning
#' of one line that counts the pairs, names the first three and points to
#' `pairs`; `print()`, `summary()` and `plot()` mark the pairs at the bound
#' and the weak ones. A column taken as continuous whose ties pull its
#' correlations toward 0 gets a warning that suggests declaring it ordinal
#' (see the section on ties in [latent_types()]).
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
#' rows the two share, gets a warning and `NA`. When an ordinal level is
#' absent from the rows a pair shares, the indicator columns that are
#' constant there are left out of the pooled estimate, which comes from the
#' other indicators (with a warning); `ordinal = "average"` cannot leave a
#' column out, and gives `NA`. The rest of the matrix is computed as usual.
#'
#' @section Parallel and distributed runs:
#' The pair work (\eqn{\tau_a} between the observed columns and the
#' estimates of the pairs) runs in compiled code on `threads` threads, which
#' split the column pairs among them. Under a [future::plan()] with several
#' workers, large problems (the work estimated above about 0.1 s) are spread
#' over the workers instead, each running its own threads (one inside a
#' future's worker unless told otherwise): the variables are dealt into
#' blocks and each task (a line of a projective plane over the blocks: a
#' few blocks, so that every two blocks meet in exactly one task) computes
#' its \eqn{\tau_a} and pair estimates on a worker. The results are
#' identical bit for bit to the sequential run whatever the plan and the
#' number of threads: every \eqn{\tau_a} is an exact count, and every
#' pair's estimate depends on its own columns only. On one machine threads
#' are the cheaper way; future is the way beyond it.
#'
#' `future::plan(future::multisession, workers = 8)` uses 8 processes on
#' this machine; `future::plan(future::cluster, workers = c("host1",
#' "host2"))` uses R sessions started on other hosts over SSH (each host
#' needs R and tavrek installed); the `future.batchtools` package adds
#' schedulers such as Slurm or SGE (`future::plan(future.batchtools::batchtools_slurm)`).
#' tavrek never chooses the number of workers. Progress is reported through
#' progressr, one step per task: wrap the call in
#' `progressr::with_progress()` or set `progressr::handlers(global = TRUE)`
#' to see it; it is silent otherwise.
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
#'   numeric, logical, factors (ordered, unordered with at most two levels
#'   that occur, or unordered with numbers as levels) or labelled columns
#'   of survey files as haven reads them (see [latent_types()]).
#' @param types `NULL` to detect the types with [latent_types()], or a
#'   character vector that overrides them, by position (one entry per
#'   column) or by name (any subset of the columns): `"continuous"`,
#'   `"binary"`, `"ordinal"` or `"truncated"`.
#' @param use How missing values are handled: `"pairwise.complete.obs"`
#'   (the default), `"complete.obs"`, `"all.obs"` or `"everything"`, as in
#'   [stats::cor()]; an unambiguous abbreviation is accepted.
#' @param pd If `TRUE`, a matrix that is not positive semi-definite is
#'   replaced by its nearest correlation matrix.
#' @param ordinal How pairs with an ordinal variable are estimated:
#'   `"pooled"` (the default) or `"average"`; see the section on ordinal
#'   variables.
#' @param se If `TRUE`, also the asymptotic standard errors of the pairwise
#'   estimates and their 95% confidence intervals (see
#'   [confint.latent_cor()] for the method and its assumptions under
#'   missing values); the fit then supports [confint()] and [vcov()].
#' @param threads The number of threads of the compiled kernels: `NULL`
#'   takes the option `"tavrek.threads"`, else
#'   [parallelly::availableCores()], which follows the limits set for the R
#'   process and gives 1 inside a future's worker. The results are the same
#'   for every number of threads.
#' @return An object of class `"latent_cor"`, a list with
#'   \item{R}{the p x p latent correlation matrix, named by variable;}
#'   \item{R_pointwise}{the pairwise estimates before any adjustment;}
#'   \item{adjusted}{whether `R` differs from `R_pointwise` by the
#'     nearest-correlation adjustment;}
#'   \item{min_eigenvalue}{the smallest eigenvalue of `R_pointwise` as
#'     checked (`NA` when not checked);}
#'   \item{tau}{the \eqn{\tau_a} matrix of the observed columns, named
#'     `"x"` for a continuous, binary or truncated variable and `"x>l"` for the
#'     indicator \eqn{1(x > l)} of an ordinal one;}
#'   \item{column_variable}{the variable of each observed column;}
#'   \item{types}{the type of each variable;}
#'   \item{thresholds, levels}{per variable, the thresholds and the levels
#'     they separate (empty and `NULL` for a continuous variable; for a
#'     truncated one the threshold of its smallest value, levels `NULL`); the
#'     levels of a labelled column are named by its value labels;}
#'   \item{n_obs}{the p x p matrix of the number of rows that entered each
#'     pair's \eqn{\tau_a} (0 for the pairs that `use = "everything"` leaves
#'     `NA`);}
#'   \item{use}{the `use` that was applied;}
#'   \item{ordinal}{the `ordinal` rule that was applied;}
#'   \item{pairs}{a data frame with one row per pair of variables: `var1`,
#'     `var2`, their types `type1` and `type2`, `n` the rows behind the
#'     pair, `tau` (the \eqn{\tau_a} of the pair's two observed columns,
#'     `NA` when a variable has several: an ordinal's indicators), `estimate`
#'     (as in `R_pointwise`) and `status`, a factor with levels `"ok"`,
#'     `"boundary"`, `"weak"`, `"uninformative"` and `"missing"`; with
#'     `se = TRUE` also `se`, `lower` and `upper`, the standard error and
#'     the 95% confidence limits (`NA` for a weak pair, a pair without an
#'     estimate, and a pair at the bound unless both variables are
#'     binary/ordinal: then its one-sided profile-likelihood interval, see
#'     [confint.latent_cor()]);}
#'   \item{se}{with `se = TRUE` only: the p x p matrix of the standard
#'     errors of `R_pointwise` (0 on the diagonal, `NA` where a pair has
#'     none);}
#'   \item{inference}{with `se = TRUE` only: what [vcov()] and [confint()]
#'     need to recompute the pairs' linearisations (the observed columns,
#'     their ranks and the pairs' terms); not meant to be read.}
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
#' fit$pairs[fit$pairs$status != "ok", ]
#' # The module's averaging rule for the ordinal pairs
#' latent_cor(mtcars, ordinal = "average")$R["cyl", "gear"]
#' # Force carb to be treated as continuous
#' latent_cor(mtcars[, c("mpg", "am", "carb")], types = c(carb = "continuous"))
#' \donttest{
#' # Two R sessions on this machine, as a cluster of hosts would be given
#' oplan <- future::plan(future::cluster, workers = c("localhost", "localhost"))
#' fit2 <- latent_cor(mtcars)
#' future::plan(oplan)
#' identical(fit2$R, latent_cor(mtcars)$R)
#' }
#' @export
latent_cor <- function(x, types = NULL, use = "pairwise.complete.obs", pd = TRUE,
                       ordinal = c("pooled", "average"), se = FALSE, threads = NULL) {
  use <- match_choice(use, use_options, "use")
  if (identical(ordinal, ordinal_options)) ordinal <- ordinal_options[1L]
  ordinal <- match_choice(ordinal, ordinal_options, "ordinal")
  if (!is.logical(pd) || length(pd) != 1L || is.na(pd)) abort("'pd' must be TRUE or FALSE")
  if (!is.logical(se) || length(se) != 1L || is.na(se)) abort("'se' must be TRUE or FALSE")
  threads <- resolve_threads(threads)

  data <- prepared_variables(x, types, use, threads, matrix_for_se = se)
  # Standard errors need the encoded columns again; otherwise they go once
  # the pair work has them.
  work <- pair_work(data, ordinal, terms = se, threads)
  if (!se) data$enc$X <- data$enc$source <- NULL
  fix <- adjusted_matrix(work$R, pd)
  inference <- if (se) pair_inference(data, work, threads, ordinal)
  new_latent_cor(data, work, fix, inference, use, ordinal)
}

# Stage 1, the data: the columns of x as a list, their types, the rows that
# use keeps, the ties warning, then the encoded variables (indicator
# columns, thresholds, levels) and the rows each pair of variables shares.
# The matrix of the observed columns is built only where R reads it: for
# the standard errors (matrix_for_se), the truncated pairs' block scores,
# the tasks of a future plan and use = "everything"'s complete columns;
# otherwise the tau stage encodes each column on the thread that reads it
# (encode_variables()' source; at (5000, 200) the matrix was 11 MB of R's
# heap a call).
prepared_variables <- function(x, types, use, threads, matrix_for_se = TRUE) {
  cols <- as_column_list(x)
  level_labels <- attr(cols, "value_labels")
  values <- column_values(cols, threads)
  types <- resolve_types(cols, types, values)
  vars <- names(cols)
  complete <- stats::setNames(attr(values, "scan")$missing == 0L, vars)
  if (use == "all.obs" && !all(complete)) {
    abort("column '", vars[!complete][1L], "' of 'x' has missing values, ",
          "which use = \"all.obs\" does not allow")
  }
  if (use == "complete.obs" && !all(complete)) {
    keep <- complete_rows(cols)
    if (!any(keep)) abort("'x' has no complete rows, which use = \"complete.obs\" needs")
    cols <- subset_rows(cols, keep)
    values <- column_values(cols, threads)
    complete[] <- TRUE
  }
  types <- settle_truncated(cols, types)
  warn_ties(types, values)

  # use = "everything" leaves a variable with missing values out of the
  # tau stage: it reaches the pair stage without columns, its pairs
  # "missing", without counting shared rows.
  gaps <- use == "everything" && !all(complete)
  matrix <- matrix_for_se || gaps || any(types == "truncated") ||
    plane_order(types, n_rows(cols)) >= 2L
  enc <- encode_variables(cols, types, values, threads, matrix)
  warn_columns(vars[enc$status == "empty"], "no non-missing values")
  warn_columns(vars[enc$status == "single"], "a single distinct value")
  n_obs <- shared_rows(cols, threads)
  dimnames(n_obs) <- list(vars, vars)
  if (gaps) {
    n_obs[!complete, ] <- 0L
    n_obs[, !complete] <- 0L
  }
  cv <- enc$column_variable
  list(enc = enc, types = types, vars = vars, n_obs = n_obs, gaps = gaps,
       tau_cols = if (gaps) which(complete[cv]) else seq_along(cv),
       level_labels = level_labels, use = use)
}

# Stage 2, the pair work: Kendall's tau-a of the observed columns that
# enter it and the estimate and status of every pair, with the warnings
# about the pairs. Under a future plan with several workers, large problems
# are spread over them (R/parallel.R); otherwise the kernels' threads do
# the work here, from the matrix of observed columns or, without it, from
# the columns' source. tau comes back over all encoded columns (NA for
# those left out), and the terms' columns are numbered among them.
pair_work <- function(data, ordinal, terms, threads) {
  enc <- data$enc
  cv <- enc$column_variable
  tau_cols <- data$tau_cols
  x_tau <- if (is.null(enc$X)) {
    enc$source
  } else if (data$gaps) {
    enc$X[, tau_cols, drop = FALSE]
  } else {
    enc$X
  }
  work <- if (is.null(enc$X) || plane_order(data$types, nrow(x_tau)) < 2L) {
    tau_and_pairs(x_tau, cv[tau_cols], data$types, enc$thresholds, data$n_obs, ordinal, threads,
                  inversions = terms && ordinal == "average", terms = terms)
  } else {
    latent_pair_work(x_tau, cv[tau_cols], data$types, enc$thresholds, data$n_obs, ordinal,
                     terms = terms)
  }
  rm(x_tau)
  labels <- enc$labels
  m <- length(cv)
  # Without gaps the stage's matrices already span every column, and tau
  # from this process's tau stage is named (renaming it would copy it).
  if (data$gaps) {
    tau <- matrix(NA_real_, m, m)
    tau[tau_cols, tau_cols] <- work$tau
    work$tau <- tau
  }
  if (!identical(dimnames(work$tau), list(labels, labels))) dimnames(work$tau) <- list(labels, labels)
  if (terms) {
    work$terms$col1 <- tau_cols[work$terms$col1]
    work$terms$col2 <- tau_cols[work$terms$col2]
  }
  warn_pairs(work$pairs, if (data$use != "everything") work$few, work$partial)
  if (data$gaps) diag(work$R)[enc$status == "ok"] <- 1
  work
}

# Stage 3, the adjustment: the nearest correlation matrix when pd is TRUE
# and the pairwise estimates are not positive semi-definite.
adjusted_matrix <- function(R_pointwise, pd) {
  if (pd) return(nearest_correlation(R_pointwise))
  list(R = R_pointwise, adjusted = FALSE, min_eigenvalue = NA_real_)
}

# Stage 4, the inference: the standard errors of the pairwise estimates and
# their 95% intervals, and the plan that vcov() and confint() reuse.
pair_inference <- function(data, work, threads, ordinal) {
  stage <- list(pairs = work$pairs, terms = work$terms)
  plan <- inference_plan(data$enc, data$types, stage, threads)
  se <- plan_standard_errors(plan)
  limits <- pair_limits(plan, work$pairs, se, 0.95, ordinal = ordinal)
  list(plan = plan, se = se, lower = limits$lower, upper = limits$upper)
}

# Stage 5, the "latent_cor" object.
new_latent_cor <- function(data, work, fix, inference, use, ordinal) {
  enc <- data$enc
  vars <- data$vars
  pairs <- work$pairs
  if (!is.null(inference)) {
    pairs$se <- inference$se
    pairs$lower <- inference$lower
    pairs$upper <- inference$upper
    if (ordinal == "average") warn_average_intervals(pairs)
  }
  fit <- structure(list(R = fix$R,
                        R_pointwise = work$R,
                        adjusted = fix$adjusted,
                        min_eigenvalue = fix$min_eigenvalue,
                        tau = work$tau,
                        column_variable = stats::setNames(vars[enc$column_variable],
                                                          colnames(work$tau)),
                        types = data$types,
                        thresholds = enc$thresholds,
                        levels = label_levels(enc$levels, data$level_labels),
                        n_obs = data$n_obs,
                        use = use,
                        ordinal = ordinal,
                        pairs = pairs),
                   class = "latent_cor")
  # The pairs are in pair_positions() order.
  fit$pairs <- with_pair_tau(pairs, fit, all = TRUE)
  if (!is.null(inference)) {
    fit$se <- pair_value_matrix(pairs$se, rownames(work$R),
                                ifelse(is.na(diag(work$R)), NA_real_, 0))
    fit$inference <- inference$plan
  }
  fit
}

# Under ordinal = "average" the intervals of ordinal pairs are centred on
# the mean of the indicators' inversions, biased when a category is rare
# (coverage 0.22 to 0.47 for ordinal pairs at rho = 0.8 in an audit): one
# warning per call names how many such intervals the fit holds.
warn_average_intervals <- function(pairs) {
  k <- sum((pairs$type1 == "ordinal" | pairs$type2 == "ordinal") & !is.na(pairs$se))
  if (k > 0L) {
    warn(k, if (k == 1L) " interval is" else " intervals are",
         " centred on the averaging rule's estimate (ordinal = \"average\"), biased when a",
         " category is rare; ordinal = \"pooled\" gives intervals that cover")
  }
}

# The rows of a column list in which no column is missing.
complete_rows <- function(cols) {
  x <- attr(cols, "matrix", exact = TRUE)
  if (!is.null(x)) return(.rowSums(is.na(x), nrow(x), ncol(x)) == 0)
  keep <- rep(TRUE, length(cols[[1L]]))
  for (col in cols) keep <- keep & !is.na(col)
  keep
}

# The tau stage and the pair stage in this process: Kendall's tau-a of the
# observed columns x (their matrix, or encode_variables()' source of them
# for variables without a truncated one) on `threads` threads, then
# latent_pairs() on all the variables. `column_variable` gives each
# column's variable; `types`, `thresholds` and `n_obs` (p x p) describe the
# variables. Returns the tau-a matrix of the columns, their
# constant-on-shared-rows flags (NULL from the source on complete data:
# there they are all FALSE) and latent_pairs()'s R, pairs, terms (NULL
# without `terms`), few and partial.
tau_and_pairs <- function(x, column_variable, types, thresholds, n_obs, ordinal, threads,
                          inversions = FALSE, terms = TRUE) {
  truncated <- types[column_variable] == "truncated"
  block <- if (is.matrix(x)) tau_a_columns(x, threads) else source_tau_columns(x, threads)
  scores <- truncated_block_scores(x, truncated, block$tau, threads)
  stage <- latent_pairs(block$tau, column_variable, types, thresholds, n_obs, block$constant,
                        ordinal, threads, inversions, scores, terms)
  c(block, stage[c("R", "pairs", "terms", "few", "partial")])
}

use_options <- c("everything", "all.obs", "complete.obs", "pairwise.complete.obs")

ordinal_options <- c("pooled", "average")

# The one entry of options that value names, an unambiguous abbreviation
# accepted.
match_choice <- function(value, options, arg) {
  i <- if (is.character(value) && length(value) == 1L && !is.na(value)) pmatch(value, options) else NA
  if (is.na(i)) {
    abort("'", arg, "' must be one of ", paste0("\"", options, "\"", collapse = ", "))
  }
  options[i]
}
