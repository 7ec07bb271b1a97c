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
# Phi2: F = coef Phi2(h, k; r / div) - offset, with, for "bb",
# h = dj, k = dk, coef 2 and div 1, and for "bc", h = dj, k = 0, coef 4
# and div sqrt(2); the slope is coef phi2(h, k; r / div) / div. offset is
# bridge_offset(). Every value comes out bit for bit as bridge_bb() and
# bridge_bc() give it (a division by 1 is exact).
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
       coef = c(4, 2)[bb + 1L], div = c(sqrt(2), 1)[bb + 1L])
}

# Bridge values and slopes of the rows `rows` of bridge_terms() `bt` (NULL:
# all), each at its own r; `distinct`: through pnorm2_distinct().
bridge_values <- function(bt, r, rows = NULL, distinct = FALSE) {
  if (!is.null(rows)) bt <- lapply(bt[c("h", "k", "coef", "div", "offset")], `[`, rows)
  rho <- r / bt$div
  prob <- if (distinct) pnorm2_distinct(bt$h, bt$k, rho) else pnorm2(bt$h, bt$k, rho)
  bridge_values_given(bt, rho, prob)
}

# The same from Phi2 at rho = r / div, prob.
bridge_values_given <- function(bt, rho, prob) {
  list(value = bt$coef * prob - bt$offset, slope = bridge_slope_given(bt, rho))
}

# The slopes of a bridge_shape() `bt` at rho = r / div: no Phi2 needed.
bridge_slope_given <- function(bt, rho) {
  bt$coef * dnorm2(bt$h, bt$k, rho) / bt$div
}

# Bridge values and slopes of the terms (a data frame or a list of its
# columns), each at its own r.
term_bridges <- function(terms, r) {
  bridge_values(bridge_terms(terms), r)
}

# The slopes alone: no Phi2 needed.
term_slopes <- function(terms, r) {
  bt <- bridge_shape(terms)
  bridge_slope_given(bt, r / bt$div)
}

# 2 Phi(dj) Phi(dk) for "bb" terms, 2 Phi(dj) for "bc" terms, in the
# order of evaluation of bridge_bb() and bridge_bc().
bridge_offset <- function(terms) {
  bb <- which(terms$kind == "bb")
  offset <- 2 * stats::pnorm(terms$dj)
  offset[bb] <- offset[bb] * stats::pnorm(terms$dk[bb])
  offset
}

# Per pair (sorted ids of the pairs of the rows given) from the bridge
# values b of those rows: the objective sum w e^2 / 2, its derivative
# sum w e F' and the Gauss-Newton curvature sum w F'^2, e = F - tau. Sums
# run over each pair's terms in their order.
derivative_sums <- function(b, tau, w, pair, value = TRUE) {
  e <- b$value - tau
  # The terms come sorted by pair: the groups are then in increasing order
  # without sorting them. The Newton rounds need no objective (value =
  # FALSE).
  we <- w * e
  sums <- rowsum(cbind(if (value) we * e / 2, we * b$slope, w * b$slope * b$slope),
                 pair, reorder = is.unsorted(pair))
  k <- ncol(sums)
  list(value = if (value) sums[, 1L], gradient = sums[, k - 1L], curvature = sums[, k])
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
#          the other interior pairs' estimates are left NA;
# at_start: optional bridge values and slopes of the terms at their pairs'
#          starting points (search_start()), for the first round;
# bt:      bridge_terms(terms), if already at hand.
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
                         side_only = FALSE, at_start = NULL, bt = bridge_terms(terms)) {
  estimate <- rep(NA_real_, n_pairs)
  side <- integer(n_pairs)
  iterations <- integer(n_pairs)
  pair <- terms$pair
  ids <- which(tabulate(pair, n_pairs) > 0L)
  if (!length(ids)) return(list(estimate = estimate, side = side, iterations = iterations))
  x <- search_start(start, n_pairs)
  if (is.null(ends)) {
    # The two ends and, unless only the sides are wanted, the first round
    # at the start in one evaluation.
    m <- length(pair)
    all <- seq_len(m)
    rounds <- if (side_only || !is.null(at_start)) 2L else 3L
    r <- c(rep(c(latent_bound, -latent_bound), each = m), if (rounds == 3L) x[pair])
    values <- bridge_values(bt, r, rep.int(all, rounds), distinct = TRUE)
    ends <- list(upper = value_rows(values, all), lower = value_rows(values, m + all))
    if (rounds == 3L) at_start <- value_rows(values, 2L * m + all)
  }
  # Both ends' sums at once, the lower end's under pair ids shifted by
  # n_pairs.
  sums <- derivative_sums(list(value = c(ends$upper$value, ends$lower$value),
                               slope = c(ends$upper$slope, ends$lower$slope)),
                          c(bt$tau, bt$tau), c(weights, weights), c(pair, pair + n_pairs))
  upper <- lapply(sums, `[`, seq_along(ids))
  lower <- lapply(sums, `[`, -seq_along(ids))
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
  in_search <- logical(n_pairs)
  iter <- 0L
  while (length(active) && iter < max_iter) {
    iter <- iter + 1L
    in_search[] <- FALSE
    in_search[active] <- TRUE
    rows <- which(in_search[pair])
    values <- if (iter == 1L && !is.null(at_start)) value_rows(at_start, rows) else
      bridge_values(bt, x[pair[rows]], rows)
    d <- derivative_sums(values, bt$tau[rows], weights[rows], pair[rows], value = FALSE)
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

# The starting point of each pair's search: `start` (one value per pair id)
# where it lies inside the interval, 0 elsewhere and without `start`.
search_start <- function(start, n_pairs) {
  x <- numeric(n_pairs)
  if (!is.null(start)) {
    ok <- !is.na(start) & abs(start) < latent_bound
    x[ok] <- start[ok]
  }
  x
}

# The rows i of bridge values and slopes.
value_rows <- function(values, i) {
  list(value = values$value[i], slope = values$slope[i])
}

# The rows i of the terms, a data frame or a list of equally long columns,
# as a list: the pair stage's hot path avoids the cost of data frames.
term_rows <- function(terms, i) {
  lapply(terms, `[`, i)
}

# Per element of v, the largest (f = max) or smallest (f = min) value of
# its group g. For groups in increasing order (the terms' order) one radix
# sort by group and value puts each group's extremes at its ends.
group_extreme <- function(v, g, f) {
  if (is.unsorted(g) || anyNA(v)) {
    by_group <- vapply(split(v, g), f, numeric(1))
    return(unname(by_group[match(g, as.integer(names(by_group)))]))
  }
  sorted <- v[order(g, v, method = "radix")]
  last <- which(c(g[-1L] != g[-length(g)], TRUE))
  size <- diff(c(0L, last))
  rep.int(if (identical(f, max)) sorted[last] else sorted[last - size + 1L], size)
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

# The terms' residual variances at r (one value per term), from one call of
# Phi2.
term_residual_var <- function(terms, r) {
  at <- residual_var_points(terms, r)
  residual_var_given(terms, r, pnorm2(at$h, at$k, at$r))
}

# The arguments (h, k, r) of the Phi2 values behind the terms' residual
# variances at r: first each term's bridge Phi2 (h, k; r / div) as
# bridge_terms() has it (the p00 of a "bb" term, the tau of a "bc" term),
# then the quadrature's for the "bc" terms at r != 0.
residual_var_points <- function(terms, r) {
  bb <- terms$kind == "bb"
  k <- terms$dk
  k[!bb] <- 0
  rho <- r
  rho[!bb] <- r[!bb] / sqrt(2)
  away <- which(!bb & r != 0)
  q <- bc_quadrature_points(r[away], terms$dj[away])
  list(h = c(terms$dj, q$h), k = c(k, q$k), r = c(rho, q$r))
}

# The residual variances from prob, pnorm2() at residual_var_points().
residual_var_given <- function(terms, r, prob) {
  n <- length(terms$pair)
  bridge <- prob[seq_len(n)]
  bb <- which(terms$kind == "bb")
  bc <- which(terms$kind != "bb")
  v <- numeric(n)
  v[bc] <- residual_var_bc_given(r[bc], terms$dj[bc], prob[-seq_len(n)], bridge[bc])
  v[bb] <- residual_var_bb(r[bb], terms$dj[bb], terms$dk[bb], p00 = bridge[bb])
  v
}

# The terms' residual variances at r = 0, where Phi2(h, k; 0) is
# Phi(h) Phi(k): no call of Phi2. (pbivnorm's value there can differ in the
# last bit, which only a test against a threshold reads.)
term_residual_var_at_zero <- function(terms) {
  bb <- terms$kind == "bb"
  v <- residual_var_bc_at_zero(terms$dj)
  dj <- terms$dj[bb]
  dk <- terms$dk[bb]
  v[bb] <- residual_var_bb(0, dj, dk, p00 = stats::pnorm(dj) * stats::pnorm(dk))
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
  info <- slope * slope / v
  info[which(!(v > 0))] <- 0
  total <- numeric(length(r))
  sums <- rowsum(info, terms$pair, reorder = is.unsorted(terms$pair))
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
  bt_all <- bridge_terms(terms)
  first <- solve_pooled(terms, equal, n_pairs, bt = bt_all)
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
  r_var <- r0
  r_var[is.na(r_var)] <- 0
  again <- unique(terms$pair[solved_again])
  rows <- which(terms$pair %in% again)
  every <- length(rows) == n_terms
  sub <- if (every) terms else term_rows(terms, rows)
  # One call of Phi2 for the residual variances at r0 and the weighted
  # solve's first round at its start x0 (r0 where inside the interval): a
  # weighted term's bridge Phi2 at r0 is its first-round Phi2 wherever x0
  # is r0.
  bt <- if (every) bt_all else lapply(bt_all, `[`, rows)
  x0 <- search_start(r0, n_pairs)
  rho0 <- x0[sub$pair] / bt$div
  on <- term_rows(terms, weighted)
  r_on <- r_var[on$pair]
  need <- residual_var_points(on, r_on)
  n_on <- length(on$pair)
  on_in_sub <- match(which(weighted), rows)
  apart <- which(r_on != x0[on$pair])
  quadrature <- n_on + seq_len(length(need$h) - n_on)
  prob <- pnorm2(c(bt$h, need$h[apart], need$h[quadrature]),
                 c(bt$k, need$k[apart], need$k[quadrature]),
                 c(rho0, need$r[apart], need$r[quadrature]))
  n_sub <- length(sub$pair)
  at_start <- bridge_values_given(bt, rho0, prob[seq_len(n_sub)])
  bridge_on <- prob[on_in_sub]
  bridge_on[apart] <- prob[n_sub + seq_along(apart)]
  variance <- rep(NA_real_, n_terms)
  variance[weighted] <- residual_var_given(on, r_on,
                                           c(bridge_on, prob[-seq_len(n_sub + length(apart))]))
  weights <- equal
  weights[weighted] <- pooled_weights(on, v = variance[weighted])
  capped <- weighted & is.finite(cap[terms$kind])
  if (any(capped)) {
    smallest <- group_extreme(weights[capped], terms$pair[capped], min)
    weights[capped] <- pmin(weights[capped], cap[terms$kind[capped]] * smallest)
  }
  second <- solve_pooled(sub, weights[rows], n_pairs, start = r0,
                         ends = if (every) ends else lapply(ends, value_rows, rows),
                         at_start = at_start, bt = bt)
  for (part in c("estimate", "side", "iterations")) first[[part]][again] <- second[[part]][again]
  first$first <- r0
  first$variance <- variance
  c(first, list(weights = weights))
}
