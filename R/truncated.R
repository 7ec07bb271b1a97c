# The bridges of truncated (zero-inflated) variables, computed in the
# kernels module (src/kernels/truncated.h): Kendall's tau-a implied at
# latent correlation r between a truncated variable with threshold d1 and a
# continuous, a binary-type (threshold d2) or a truncated (threshold d2)
# partner, its slope in r, and the inversion of an observed tau.

truncated_partners <- c("continuous", "binary", "truncated")

# The partner kinds as the kernels' integer codes, recycled to length n.
truncated_partner_code <- function(partner, n) {
  code <- match(partner, truncated_partners)
  if (anyNA(code)) abort("unknown partner kind '", partner[is.na(code)][1L], "'")
  rep_len(code, n)
}

# list(value, slope) of the bridges at r, |r| < 1, recycled over every
# argument; value = FALSE leaves the values (path integrals) NA.
truncated_bridge <- function(partner, r, d1, d2 = 0, threads = 1L, value = TRUE) {
  n <- max(length(partner), length(r), length(d1), length(d2))
  out <- .Call(tk_truncated_bridge$address, truncated_partner_code(partner, n),
               rep_len(as.double(r), n), rep_len(as.double(d1), n),
               rep_len(as.double(d2), n), isTRUE(value), as.integer(threads))
  names(out) <- c("value", "slope")
  out
}

# list(r, side, slope_zero, slope_at): the latent correlations in
# [-bound, bound] whose bridges give tau; side is -1 or +1 where tau is at or
# beyond the bridge's value at that end (r is then the end), else 0; the
# bridges' slopes at 0 and at r drawn in to +-slope_limit (at 0 for a NaN r).
truncated_latent_r <- function(partner, tau, d1, d2 = 0, bound = latent_bound,
                               threads = 1L, slope_limit = weak_at) {
  n <- max(length(partner), length(tau), length(d1), length(d2))
  out <- .Call(tk_truncated_invert$address, truncated_partner_code(partner, n),
               rep_len(as.double(tau), n), rep_len(as.double(d1), n),
               rep_len(as.double(d2), n), as.double(bound), as.double(slope_limit),
               as.integer(threads))
  names(out) <- c("r", "side", "slope_zero", "slope_at")
  out
}

# The pooled estimates (or the sides) of pairs observed through several
# terms: first, the terms' offsets by pair (length: pairs + 1); the rest per
# term. list(estimate, side).
truncated_pooled <- function(first, partner, d1, d2, tau, weights, bound = latent_bound,
                             threads = 1L) {
  n <- length(tau)
  out <- .Call(tk_truncated_pooled$address, as.integer(first),
               truncated_partner_code(partner, n), rep_len(as.double(d1), n),
               rep_len(as.double(d2), n), as.double(tau), rep_len(as.double(weights), n),
               as.double(bound), as.integer(threads))
  names(out) <- c("estimate", "side")
  out
}

# What the tau of two truncated columns needs beyond tau-a: list(cols,
# score, rows) with cols the positions of the truncated columns among those
# of x (an n x m double matrix, `truncated` a logical per column, tau its
# m x m tau-a), score the matrix of C - D between every two of them over
# the rows where both are observed and above their smallest values, rows
# the numbers of those rows (src/kernels/truncated_block.h); NULL without
# truncated columns.
truncated_block_scores <- function(x, truncated, tau, threads = 1L) {
  cols <- which(truncated)
  if (!length(cols)) return(NULL)
  out <- .Call(tk_truncated_block_scores$address, x[, cols, drop = FALSE],
               tau[cols, cols, drop = FALSE], as.integer(threads))
  list(cols = cols, score = out[[1L]], rows = out[[2L]])
}

# E[s(X)^2] for s(x) = E sign(x - X'), X' an independent copy of X: 1/3 for
# a continuous variable, p (1 - p) for a binary-type one with p = Phi(d) at
# its lower level, and for a truncated one with p = Phi(d) zeros
#   p (1 - p)^2 + int_p^1 (2 u - 1)^2 du = p (1 - p)^2 + (1 - (2 p - 1)^3) / 6.
sign_moment <- function(kind, d) {
  p <- stats::pnorm(d)
  kind <- rep_len(kind, length(p))
  ifelse(kind == "continuous", 1 / 3,
         ifelse(kind == "binary", p * (1 - p), p * (1 - p)^2 + (1 - (2 * p - 1)^3) / 6))
}

# The asymptotic variance (times n) of a term's tau residual at r = 0: tau-a's
# projection is then s1(x1) s2(x2), and the thresholds' influence vanishes
# (every bridge is 0 at r = 0 whatever the thresholds), so it is
# 4 E[s1^2] E[s2^2].
truncated_variance_at_zero <- function(partner, d1, d2) {
  4 * sign_moment("truncated", d1) * sign_moment(partner, d2)
}

# latent_pairs() for a set of variables with truncated ones: the pairs
# without a truncated variable from latent_pairs() on the other variables,
# those with one from truncated_pair_estimates(); the same result,
# assembled in the pairs' order, with the terms of both.
latent_pairs_split <- function(tau, column_variable, types, thresholds, n_obs, constant,
                               ordinal = "pooled", threads = resolve_threads(),
                               inversions = FALSE, scores = NULL) {
  type <- unname(types)
  cv <- column_variable
  p <- length(type)
  pair_at <- pair_positions(p)
  n_pairs <- nrow(pair_at)
  estimate <- rep(NA_real_, n_pairs)
  status <- rep("ok", n_pairs)
  few <- partial <- rep(FALSE, n_pairs)
  terms <- NULL
  rest <- which(type != "truncated")
  if (length(rest) >= 2L) {
    rest_cols <- which(cv %in% rest)
    sub <- latent_pairs(tau[rest_cols, rest_cols, drop = FALSE], match(cv[rest_cols], rest),
                        types[rest], thresholds[rest], n_obs[rest, rest, drop = FALSE],
                        constant[rest_cols, rest_cols, drop = FALSE], ordinal, threads,
                        inversions)
    sub_at <- pair_positions(length(rest))
    at <- pair_positions_index(rest[sub_at[, 1L]], rest[sub_at[, 2L]], p)
    estimate[at] <- sub$pairs$estimate
    status[at] <- as.character(sub$pairs$status)
    if (!is.null(sub$few)) few[at] <- sub$few
    if (!is.null(sub$partial)) partial[at] <- sub$partial
    terms <- sub$terms
    terms$pair <- at[terms$pair]
    terms$col1 <- rest_cols[terms$col1]
    terms$col2 <- rest_cols[terms$col2]
  }
  with_truncated <- which(type[pair_at[, 1L]] == "truncated" | type[pair_at[, 2L]] == "truncated")
  fit <- truncated_pair_estimates(tau, cv, type, thresholds, n_obs, constant, ordinal,
                                  pair_at[with_truncated, , drop = FALSE], threads, scores)
  estimate[with_truncated] <- fit$estimate
  status[with_truncated] <- fit$status
  few[with_truncated] <- fit$few
  partial[with_truncated] <- fit$partial
  fit$terms$pair <- with_truncated[fit$terms$pair]
  terms <- rbind(terms[names(fit$terms)], fit$terms)
  vars <- names(types)
  list(R = pair_value_matrix(estimate, vars, ifelse(tabulate(cv, p) > 0L, 1, NA_real_)),
       pairs = pair_frame(vars, type, n_obs[pair_at], estimate,
                          factor(status, pair_status_levels)),
       terms = terms, few = if (any(few)) few, partial = if (any(partial)) partial)
}

# The pairs at `at` (rows (a, b)), each with a truncated variable: their
# estimates, statuses and flags as latent_pairs() makes them. The truncated
# variable (the first when both are) is observed through its one column,
# its partner through its own (an ordinal through its indicators), and each
# pair of columns is a term: a truncated-continuous, -binary or -truncated
# bridge (an indicator is a binary-type column).
#
# With ordinal = "pooled", a term against a binary-type column (a binary
# variable, an ordinal's indicator) takes tau in its V form
# tau_a (n - 1) / n, which matches thresholds estimated from proportions as
# for the other pairs with a binary-type column. A term against a
# continuous column takes tau_a, as two continuous columns do: the V form's
# shrinkage by (n - 1) / n pulled those estimates towards 0 by about
# tau F^-1'(tau) / n, and at n = 100 with rho = 0.9 or -0.8 made their RMSE
# up to 1.04 times that of the same bridge on tau_a; on tau_a it is the
# same in every cell.
#
# Two truncated columns take a mixed form. By the rows' zero patterns (00,
# 01 for x = 0 < y, 10, 11 for both nonzero) the Kendall sum over the pairs
# of rows is
#   S = (n00 n11 - n01 n10) + (S(01, 11) + S(10, 11)) + S11,
# and the bridge (the same sum over independent draws) splits alike:
#   F = 2 (P00 P11 - P01 P10) + T_mix + P11^2 tau_w,
# T_mix = -2 P01 P11 (2 theta_y - 1) - 2 P10 P11 (2 theta_x - 1), theta_y the
# chance that y of an 01 row exceeds that of an 11 row, tau_w the Kendall
# tau within the block of rows nonzero in both. At thresholds estimated from
# the zero shares the bridge's margins are the sample's shares p1, p2: its
# first part is 2 (P00 - p1 p2), which the sample's
# 2 (n00 n11 - n01 n10) / n^2 = 2 (p00 - p1 p2) matches exactly where
# P00 = p00 (the V form, as for two binaries), and there P01 = p1 - P00,
# P10 and P11 are the sample's p01, p10 and p11 too. So each part is taken
# as the sample's shares' product times an unbiased estimate of its
# concordance: for the pairs with a zero row two-sample proportions
# (S(01, 11) = -n01 n11 (2 theta_y_hat - 1) exactly), over n^2 / 2 in all,
# and for the block (n11 / n)^2 times its own tau-a, S11 / (n11 (n11 - 1) / 2):
#   tau = 2 (S - S11) / n^2 + (n11 / n)^2 S11 / (n11 (n11 - 1) / 2)
#       = tau_a (n - 1) / n + 2 S11 / (n^2 (n11 - 1))    (n11 >= 2; else the V form).
# At a table ordered as at r = -1 or +1 (the nonzero values ordered by the
# zero pattern, the block concordant or discordant throughout) every part
# is a product of counts and tau is the bridge's value at that end exactly:
# such tables stay within reach, as under the V form. A table whose nonzero
# blocks never meet (n11 = 0; 90% zeros, rho = -0.8) keeps the V form: on
# tau_a it lies beyond the reach by n / (n - 1), and every replication of
# bench/truncated.R there went to the bound. The V form in the block
# shrank it by (n11 - 1) / n11 and pulled the estimates at n = 100,
# rho = 0.9 towards 0 (RMSE 1.02 to 1.045 times latentcor original's).
#
# A pair of one term is the inversion of its bridge, one with an ordinal
# partner the pooled estimate over the indicators with the inverse
# variances of the terms' residuals at r = 0 as weights (in closed form, truncated_variance_at_zero()), its
# constant indicators left out. With "average", tau_a, and the mean of the
# indicators' inversions, a constant indicator making the pair
# uninformative, as the module's rule does. The weak test takes the
# information-based standard error with the variances at r = 0, at the
# estimate drawn in to +-weak_at and at 0.
truncated_pair_estimates <- function(tau, cv, type, thresholds, n_obs, constant, ordinal, at,
                                     threads, scores = NULL) {
  n_pairs <- nrow(at)
  out <- list(estimate = rep(NA_real_, n_pairs), status = rep("ok", n_pairs),
              few = rep(FALSE, n_pairs), partial = rep(FALSE, n_pairs),
              terms = plain_frame(list(pair = integer(0), col1 = integer(0),
                                       col2 = integer(0), kind = character(0),
                                       dj = numeric(0), dk = numeric(0), tau = numeric(0),
                                       weight = numeric(0), pooled = logical(0),
                                       v_form = logical(0), mixed = logical(0),
                                       r = numeric(0))))
  if (n_pairs == 0L) return(out)
  first_truncated <- type[at[, 1L]] == "truncated"
  tv <- ifelse(first_truncated, at[, 1L], at[, 2L])  # the truncated variable
  qv <- ifelse(first_truncated, at[, 2L], at[, 1L])  # its partner
  n <- n_obs[at]
  width <- tabulate(cv, length(type))
  first_col <- cumsum(width) - width + 1L
  usable <- width[tv] > 0L & width[qv] > 0L
  count <- ifelse(usable, width[qv], 0L)
  pair <- rep.int(seq_len(n_pairs), count)
  ct <- first_col[tv][pair]
  cq <- first_col[qv][pair] + sequence(count) - 1L
  partner <- type[qv][pair]
  partner[partner == "ordinal"] <- "binary"
  # Each column's threshold: an indicator's own, a truncated column's at its
  # minimum, 0 (unused) for a continuous one. cv is nondecreasing, so the
  # variables' thresholds in order fill their columns.
  col_thr <- numeric(length(cv))
  with_thr <- width > 0L & lengths(thresholds) == width
  col_thr[cv %in% which(with_thr)] <- unlist(thresholds[with_thr], use.names = FALSE)
  d1 <- col_thr[ct]
  d2 <- col_thr[cq]
  tau_t <- tau[cbind(ct, cq)]
  flat <- constant[cbind(ct, cq)]
  n_terms <- tabulate(pair, n_pairs)
  n_flat <- tabulate(pair[flat], n_pairs)
  pooled <- ordinal == "pooled"
  out$status[n_flat == n_terms | (n_flat > 0L & !pooled)] <- "uninformative"
  out$status[!usable | n < 2L | tabulate(pair[is.na(tau_t)], n_pairs) > 0L] <- "missing"
  out$few <- usable & n < 2L
  live <- out$status == "ok"
  out$partial <- live & n_flat > 0L
  keep <- live[pair] & !flat
  if (!any(keep)) return(out)
  pair <- pair[keep]
  partner <- partner[keep]
  d1 <- d1[keep]
  d2 <- d2[keep]
  tau_t <- tau_t[keep]
  v_form <- pooled & partner != "continuous"
  n_term <- n[pair[v_form]]
  tau_t[v_form] <- tau_t[v_form] * (n_term - 1) / n_term
  # Two truncated columns: the block's part at its own normalisation.
  mixed <- pooled & partner == "truncated"
  if (any(mixed)) {
    if (is.null(scores)) abort("the pairs of two truncated variables need their block scores")
    at_block <- cbind(match(ct[keep][mixed], scores$cols), match(cq[keep][mixed], scores$cols))
    n11 <- scores$rows[at_block]
    n_term <- n[pair[mixed]]
    tau_t[mixed] <- tau_t[mixed] +
      ifelse(n11 >= 2L, 2 * scores$score[at_block] / (n_term^2 * (n11 - 1)), 0)
  }
  v0 <- truncated_variance_at_zero(partner, d1, d2)
  # The terms as the standard errors read them: the truncated column first,
  # the pooled equation's weights (held fixed there), tau in the form used.
  out$terms <- plain_frame(list(pair = pair, col1 = ct[keep], col2 = cq[keep],
                                kind = unname(c(continuous = "tc", binary = "tb",
                                                truncated = "tt")[partner]),
                                dj = d1, dk = d2, tau = tau_t,
                                weight = if (pooled) 1 / v0 else rep(1, length(pair)),
                                pooled = rep(pooled, length(pair)), v_form = v_form,
                                mixed = mixed, r = rep(NA_real_, length(pair))))
  single <- tabulate(pair, n_pairs) == 1L
  one <- single[pair]
  side <- integer(n_pairs)
  # The slopes of the weak test, at the estimate drawn in to +-weak_at and
  # at 0; a pair of one term has them from its inversion.
  slope_at <- slope_zero <- numeric(length(pair))
  if (any(one)) {
    inv <- truncated_latent_r(partner[one], tau_t[one], d1[one], d2[one], threads = threads)
    out$estimate[pair[one]] <- inv$r
    side[pair[one]] <- inv$side
    slope_at[one] <- inv$slope_at
    slope_zero[one] <- inv$slope_zero
  }
  many <- !one
  if (any(many)) {
    ids <- pair[many]
    first <- c(0L, cumsum(tabulate(match(ids, unique(ids)))))
    weights <- if (pooled) 1 / v0[many] else rep(1, sum(many))
    fit <- truncated_pooled(first, partner[many], d1[many], d2[many], tau_t[many], weights,
                            threads = threads)
    pooled_pairs <- unique(ids)
    side[pooled_pairs] <- fit$side
    out$estimate[pooled_pairs] <- if (pooled) fit$estimate else {
      inv <- truncated_latent_r(partner[many], tau_t[many], d1[many], d2[many],
                                threads = threads)
      # The terms' own inversions, whose mean the estimate is.
      out$terms$r[many] <- inv$r
      as.vector(tapply(inv$r, factor(ids, pooled_pairs), mean))
    }
  }
  out$estimate[side != 0L] <- side[side != 0L] * latent_bound
  out$status[side != 0L] <- "boundary"
  if (any(many)) {
    r_at <- out$estimate[pair[many]]
    r_at[is.na(r_at)] <- 0
    r_at <- pmin(pmax(r_at, -weak_at), weak_at)
    slope <- function(r) {
      truncated_bridge(partner[many], r, d1[many], d2[many], threads = threads,
                       value = FALSE)$slope
    }
    slope_at[many] <- slope(r_at)
    slope_zero[many] <- slope(rep(0, sum(many)))
  }
  # The weak test: 1 / sqrt(n sum_t F_t'(r)^2 / v_t) at r and at 0.
  info <- function(slope) tabulate_sum(pair, slope^2 / v0, n_pairs) * n
  weak <- pmin(info(slope_at), info(slope_zero)) < 1 / weak_se^2
  out$status[live & weak] <- "weak"
  out
}

# Per-group sums of x over groups g in 1 to n (0 where a group is absent).
tabulate_sum <- function(g, x, n) {
  s <- numeric(n)
  if (length(g)) {
    sums <- rowsum(x, g, reorder = TRUE)
    s[as.integer(rownames(sums))] <- sums[, 1L]
  }
  s
}
