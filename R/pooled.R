# The pooled tau-scale estimator of a pair of variables observed through
# several binary-type columns (the indicators of ordinal variables):
#
#   r_hat = argmin over r in [-0.9999, 0.9999] of  sum_t w_t (F_t(r) - tau_t)^2,
#
# the sum over the pair's indicator terms t, F_t the binary-binary bridge at
# the two columns' thresholds (or the binary-continuous bridge against a
# continuous variable). Errors are combined on the scale where the noise
# is: a term with a nearly flat bridge contributes little, instead of
# contributing a wildly uncertain inversion to an average on the
# correlation scale (the compiled module's rule for ordinal pairs).
#
# Weights, where used (terms against a continuous column, see
# pooled_estimate), are the inverse asymptotic variances of the terms' tau
# residuals at a first, equally weighted estimate: a two-step weighted
# least squares (minimum distance) estimator in the sense of Chamberlain
# (1984), with the terms' covariances left out so that it stays one
# scalar problem per pair.
#
# Every pair is solved on its own: the iterations of one pair use only its
# own terms and stop on its own test, so a pair's result is bit for bit the
# same whichever other pairs share the call.

# The search interval of the compiled module's inversions, and the
# tolerance in r to which the pooled problem is solved (the module's own is
# 2^-13).
latent_bound <- 0.9999
pooled_tolerance <- 2^-20

# The terms (a data frame or a list with pair, kind, dj, dk, tau) in the
# form in which their bridges are evaluated, both kinds in one call of
# Phi2: F = coef Phi2(h, k; scale r) - offset, with, for "bb",
# h = dj, k = dk, coef 2 and scale 1, and for "bc", h = dj, k = 0, coef 4
# and scale 1 / sqrt(2). offset is bridge_offset(). Every value comes out
# bit for bit as bridge_bb() and bridge_bc() give it.
bridge_terms <- function(terms) {
  bt <- bridge_shape(terms)
  bt$offset <- bridge_offset(terms)
  bt
}

# The same without the offsets (which cost a Phi each): enough for slopes.
bridge_shape <- function(terms) {
  bb <- terms$kind == "bb"
  k <- terms$dk
  k[!bb] <- 0
  list(pair = terms$pair, tau = terms$tau, bb = bb, h = terms$dj, k = k,
       coef = ifelse(bb, 2, 4))
}

# The correlation at which Phi2 is taken (r, or r / sqrt(2) for "bc") and
# the bridge's slope, for the rows `rows` of a bridge_shape() `bt`, each at
# its own r.
bridge_slope_at <- function(bt, r, rows = seq_along(bt$pair)) {
  bc <- !bt$bb[rows]
  rho <- r
  rho[bc] <- r[bc] / sqrt(2)
  slope <- bt$coef[rows] * dnorm2(bt$h[rows], bt$k[rows], rho)
  slope[bc] <- slope[bc] / sqrt(2)
  list(rho = rho, slope = slope)
}

# Bridge values and slopes of the rows `rows` of bridge_terms() `bt`, each
# at its own r.
bridge_values <- function(bt, r, rows = seq_along(bt$pair)) {
  s <- bridge_slope_at(bt, r, rows)
  list(value = bt$coef[rows] * pnorm2(bt$h[rows], bt$k[rows], s$rho) - bt$offset[rows],
       slope = s$slope)
}

# Bridge values and slopes of the terms (a data frame or a list of its
# columns), each at its own r.
term_bridges <- function(terms, r) {
  bridge_values(bridge_terms(terms), r)
}

# The slopes alone: no Phi2 needed.
term_slopes <- function(terms, r) {
  bridge_slope_at(bridge_shape(terms), r)$slope
}

# 2 Phi(dj) Phi(dk) for "bb" terms, 2 Phi(dj) for "bc" terms, in the
# order of evaluation of bridge_bb() and bridge_bc().
bridge_offset <- function(terms) {
  bb <- terms$kind == "bb"
  ifelse(bb, 2 * stats::pnorm(terms$dj) * stats::pnorm(ifelse(bb, terms$dk, 0)),
         2 * stats::pnorm(terms$dj))
}

# Per pair (sorted ids of the pairs of the rows given) from the bridge
# values b of those rows: the objective sum w e^2 / 2, its derivative
# sum w e F' and the Gauss-Newton curvature sum w F'^2, e = F - tau. Sums
# run over each pair's terms in their order.
derivative_sums <- function(b, tau, w, pair) {
  e <- b$value - tau
  sums <- rowsum(cbind(w * e * e / 2, w * e * b$slope, w * b$slope * b$slope),
                 pair, reorder = TRUE)
  list(value = sums[, 1L], gradient = sums[, 2L], curvature = sums[, 3L])
}

# The same for the rows `rows` of the terms (a data frame or a list of its
# columns) at r (one value per pair id).
pooled_derivatives <- function(terms, weights, rows, pairs, r) {
  bt <- bridge_terms(terms)
  derivative_sums(bridge_values(bt, r[bt$pair[rows]], rows), bt$tau[rows], weights[rows],
                  bt$pair[rows])
}

# Minimises each pair's objective on [-bound, bound].
#
# terms:   data frame (or list of its columns) with pair (integer id), kind
#          ("bb" or "bc"), dj, dk (the thresholds; dk unused for "bc"), tau;
# weights: one per term;
# start:   optional starting value per pair id (NA for none);
# ends:    optional bridge values and slopes of the terms at the two ends
#          (`ends` of an earlier call on the same terms): they do not
#          depend on the weights;
# side_only: TRUE when only `side` is wanted: the search then runs only for
#          the pairs whose derivative vanishes at an end (see below), and
#          the other interior pairs' estimates are left NA.
#
# A pair whose objective is smallest at an end of the interval is out of
# the bridges' reach there: its estimate is that end, side = -1 or +1.
# The others are solved by Newton steps on the derivative with the
# Gauss-Newton curvature, kept inside a bracket that halves when a step
# leaves it, so each converges to a sign change of the derivative from -
# to +, a local minimum (the only one in the cases we checked); it is
# then compared with the two ends.
#
# Returns, per pair id, the estimate, side (-1, 0, +1) and iterations, and
# the terms' `ends`.
solve_pooled <- function(terms, weights, n_pairs, start = NULL,
                         tol = pooled_tolerance, max_iter = 100L, ends = NULL,
                         side_only = FALSE) {
  estimate <- rep(NA_real_, n_pairs)
  side <- integer(n_pairs)
  iterations <- integer(n_pairs)
  pair <- terms$pair
  ids <- which(tabulate(pair, n_pairs) > 0L)
  if (!length(ids)) return(list(estimate = estimate, side = side, iterations = iterations))
  bt <- bridge_terms(terms)
  if (is.null(ends)) {
    ends <- list(upper = bridge_values(bt, rep(latent_bound, length(pair))),
                 lower = bridge_values(bt, rep(-latent_bound, length(pair))))
  }
  upper <- derivative_sums(ends$upper, bt$tau, weights, pair)
  lower <- derivative_sums(ends$lower, bt$tau, weights, pair)
  at_upper <- upper$gradient < 0
  at_lower <- lower$gradient > 0
  # Decreasing towards both ends: the lower objective decides.
  both <- at_upper & at_lower
  at_upper[both] <- upper$value[both] <= lower$value[both]
  at_lower[both] <- !at_upper[both]
  estimate[ids[at_upper]] <- latent_bound
  side[ids[at_upper]] <- 1L
  estimate[ids[at_lower]] <- -latent_bound
  side[ids[at_lower]] <- -1L

  flat_end <- lower$gradient == 0 | upper$gradient == 0
  active <- ids[!at_upper & !at_lower & (flat_end | !side_only)]
  a <- rep(-latent_bound, n_pairs)  # end where the derivative is negative
  b <- rep(latent_bound, n_pairs)   # end where it is positive
  x <- numeric(n_pairs)
  if (!is.null(start)) {
    ok <- !is.na(start) & abs(start) < latent_bound
    x[ok] <- start[ok]
  }
  in_search <- logical(n_pairs)
  iter <- 0L
  while (length(active) && iter < max_iter) {
    iter <- iter + 1L
    in_search[] <- FALSE
    in_search[active] <- TRUE
    rows <- which(in_search[pair])
    d <- derivative_sums(bridge_values(bt, x[pair[rows]], rows), bt$tau[rows], weights[rows],
                         pair[rows])
    xa <- x[active]
    g <- d$gradient
    a[active[g < 0]] <- xa[g < 0]
    b[active[g > 0]] <- xa[g > 0]
    aa <- a[active]
    ba <- b[active]
    step <- xa - g / d$curvature
    inside <- is.finite(step) & step > aa & step < ba
    nxt <- (aa + ba) / 2
    nxt[inside] <- step[inside]
    done <- g == 0 | abs(nxt - xa) < tol | ba - aa < tol
    nxt[g == 0] <- xa[g == 0]
    x[active] <- nxt
    iterations[active] <- iter
    active <- active[!done]
  }
  # Where the bridges flatten out (slopes below the smallest double) the
  # derivative is 0 on a stretch by an end; a tau beyond reach there stops
  # the search on the plateau. The end wins whenever its objective is no
  # larger than the point found.
  # With the derivative strictly negative at the lower end and positive at
  # the upper one, neither end is a local minimum and the check is not
  # needed.
  interior <- !at_upper & !at_lower
  if (!side_only) estimate[ids[interior]] <- x[ids[interior]]
  interior <- interior & flat_end
  inner <- ids[interior]
  if (length(inner)) {
    rows <- which(pair %in% inner)
    q <- derivative_sums(bridge_values(bt, x[pair[rows]], rows), bt$tau[rows], weights[rows],
                         pair[rows])$value
    q_upper <- upper$value[interior]
    q_lower <- lower$value[interior]
    to_upper <- q_upper <= q & q_upper <= q_lower
    to_lower <- !to_upper & q_lower <= q
    x[inner[to_upper]] <- latent_bound
    side[inner[to_upper]] <- 1L
    x[inner[to_lower]] <- -latent_bound
    side[inner[to_lower]] <- -1L
    estimate[inner] <- x[inner]
  }
  list(estimate = estimate, side = side, iterations = iterations, ends = ends)
}

# The rows i of the terms, a data frame or a list of equally long columns,
# as a list: the pair stage's hot path avoids the cost of data frames.
term_rows <- function(terms, i) {
  lapply(terms, `[`, i)
}

# Per element of v, the largest (f = max) or smallest (f = min) value of
# its group g.
group_extreme <- function(v, g, f) {
  by_group <- vapply(split(v, g), f, numeric(1))
  unname(by_group[match(g, as.integer(names(by_group)))])
}

# Inverse-variance weights of the terms at the latent correlation r of
# their pairs (one value per pair id). The variances are those of the
# terms' tau residuals under the model (residual_var_bb, residual_var_bc);
# each is floored at 1e-6 of the largest in its pair, so that a term whose
# residual variance vanishes at r (a cell probability of 0) cannot take
# the whole pair.
pooled_weights <- function(terms, r, v = term_residual_var(terms, r[terms$pair])) {
  top <- group_extreme(v, terms$pair, max)
  1 / pmax(v, 1e-6 * top, .Machine$double.xmin)
}

term_residual_var <- function(terms, r) {
  bb <- terms$kind == "bb"
  v <- numeric(length(r))
  v[bb] <- residual_var_bb(r[bb], terms$dj[bb], terms$dk[bb])
  v[!bb] <- residual_var_bc(r[!bb], terms$dj[!bb])
  v
}

# Information-based standard error of each pair's latent correlation at r
# (one value per pair id) with n rows: 1 / sqrt(n sum_t F_t'^2 / v_t) (v
# the terms' residual variances at r, unless given), the
# error the pair would have if its terms were independent (they are
# positively dependent, so this understates it). Inf where no term's
# bridge moves at r.
pooled_info_se <- function(terms, r, n, v = term_residual_var(terms, r[terms$pair])) {
  slope <- term_slopes(terms, r[terms$pair])
  # A term whose residual variance vanishes at r sits where the
  # asymptotics break down (an empty cell); it is left out.
  info <- ifelse(v > 0, slope * slope / v, 0)
  total <- numeric(length(r))
  sums <- rowsum(info, terms$pair, reorder = TRUE)
  total[as.integer(rownames(sums))] <- sums[, 1L]
  1 / sqrt(n * total)
}

# Whether each pair's information-based standard error at r (one value
# per pair id) with n rows exceeds `limit`, as pooled_info_se() with the
# terms' residual variances v would say; v may be NA where not yet known.
# Unknown variances of "bc" terms are first replaced by an upper bound
# (residual_var_bc_bound()), which can only raise the standard error: the
# quadrature is run only for the pairs that the bound leaves above the
# limit. Needs |r| <= weak_at, where every "bc" variance is positive, so
# that no term drops out of the exact sum.
info_se_above <- function(terms, r, n, v, limit) {
  unknown <- is.na(v)
  bc <- unknown & terms$kind != "bb"
  bb <- unknown & !bc
  rt <- r[terms$pair]
  v[bb] <- term_residual_var(term_rows(terms, bb), rt[bb])
  v[bc] <- residual_var_bc_bound(rt[bc], terms$dj[bc])
  above <- pooled_info_se(terms, r, n, v = v) > limit
  redo <- bc & above[terms$pair]
  if (any(redo)) {
    v[redo] <- residual_var_bc(rt[redo], terms$dj[redo])
    above <- pooled_info_se(terms, r, n, v = v) > limit
  }
  above
}

# The pooled estimate of every pair that has terms: equal weights first,
# then, for the terms whose kind is in `weigh`, inverse-variance weights at
# that estimate. A pair's terms are all of one kind (indicators against
# indicators, or against one continuous column).
#
# Terms against a continuous column take the inverse-variance weights as
# they are; in a simulation (bench/ordinal_decisions.R) they lowered the
# RMSE of ordinal-continuous pairs in every cell. Between indicators
# ("bb" terms) the weights are capped at `cap` times the pair's smallest:
# full weights raised the RMSE for two 3-level ordinals split 10/80/10 to
# 1.20 times ML polychoric's (1.05 with equal weights), since a term of
# two rare categories has a residual variance near 0 that follows the
# noise of the first estimate, and the terms' dependence is left out;
# equal weights lose 10-14% to ML for 5- and 7-level pairs at |rho| >= 0.8.
# The study on branch i9study found a cap of 3 within 1.07 of ML on the
# worst of those cells, and bfi within 0.0075 (mean) of ML polychoric.
#
# The weighted solve starts from the first estimate and reuses the bridges
# at the two ends, which do not depend on the weights.
#
# Returns the estimate, side and iterations per pair id, the first-step
# estimate `first`, and per term the weights and the residual variances
# behind them (NA for unweighted terms).
pooled_estimate <- function(terms, n_pairs, weigh = c("bb", "bc"), cap = c(bb = 3, bc = Inf)) {
  n_terms <- length(terms$pair)
  equal <- rep(1, n_terms)
  first <- solve_pooled(terms, equal, n_pairs)
  ends <- first$ends
  first$ends <- NULL
  solved_again <- terms$kind %in% weigh
  if (!any(solved_again)) {
    return(c(first, list(first = first$estimate, weights = equal,
                         variance = rep(NA_real_, n_terms))))
  }
  # A pair of a single term (a binary-type variable against a binary or
  # continuous one) has the same minimiser whatever the term's weight: it
  # keeps weight 1 and needs no residual variance. It is still solved
  # again from its first estimate, which refines it where the first search
  # stopped on its tolerance on a flat bridge (by up to 1e-6 near r = +-1).
  single <- tabulate(terms$pair, n_pairs)[terms$pair] == 1L
  weighted <- solved_again & !single
  r0 <- first$estimate
  weights <- equal
  variance <- rep(NA_real_, n_terms)
  on <- term_rows(terms, weighted)
  variance[weighted] <- term_residual_var(on, ifelse(is.na(r0), 0, r0)[on$pair])
  weights[weighted] <- pooled_weights(on, v = variance[weighted])
  capped <- weighted & is.finite(cap[terms$kind])
  if (any(capped)) {
    smallest <- group_extreme(weights[capped], terms$pair[capped], min)
    weights[capped] <- pmin(weights[capped], cap[terms$kind[capped]] * smallest)
  }
  again <- unique(terms$pair[solved_again])
  rows <- terms$pair %in% again
  second <- solve_pooled(term_rows(terms, rows), weights[rows], n_pairs, start = r0,
                         ends = lapply(ends, term_rows, rows))
  for (part in c("estimate", "side", "iterations")) first[[part]][again] <- second[[part]][again]
  first$first <- r0
  first$variance <- variance
  c(first, list(weights = weights))
}
