# Asymptotic standard errors and covariances of the pairwise latent
# correlations, from rank-based influence functions and the delta method.
#
# Every estimate r_hat of a pair of variables solves an equation in the
# tau_a of some pairs of observed columns and in the thresholds of the
# indicator columns involved. Each of those is a mean of per-row terms up to
# o_p(n^-1/2):
#   tau_a (a U-statistic, Hoeffding 1948): tau_hat - tau ~ (1/n) sum_i 2 (h_i - tau)
#     with h_i = (1/(n - 1)) sum_{i' != i} sign(x_i - x_i') sign(y_i - y_i');
#   a threshold delta = qnorm(p), p the proportion at or below the cut:
#     delta_hat - delta ~ (1/n) sum_i (1(x_i <= cut) - p) / dnorm(delta).
# The implicit-function theorem turns them into r_hat - r ~ sum_i psi_i, with
#   sine rule:      r = sin(pi tau / 2), dr = (pi / 2) cos(pi tau / 2) dtau;
#   one bridge:     F(r, delta) = tau, dr = (dtau - dF/ddelta . ddelta) / F'(r);
#   pooled terms:   sum_t w_t F_t'(r) (F_t(r) - tau_t) = 0 with the w_t held fixed,
#                   dr = sum_t w_t F_t' (dtau_t - dF_t/ddelta . ddelta) / sum_t w_t F_t'^2
#                   (the terms in F_t'' (F_t - tau_t) vanish at the solution under the model).
# Var(r_hat) ~ sum_i psi_i^2 and Cov(r_hat_ab, r_hat_cd) ~ sum_i psi_ab,i psi_cd,i.
#
# psi_i is the sum of each statistic's per-row term divided by that
# statistic's own number of rows: tau over the rows the pair shares,
# thresholds over the rows their variable observes. Outside those rows a term
# is 0. This is the linearisation of the estimator under pairwise deletion
# when rows are independent and the missingness is unrelated to the values
# (missing completely at random); with complete data every denominator is n
# and Var(r_hat) ~ (1/n^2) sum_i IF_i^2.

# ---------------------------------------------------------------------------
# Hoeffding projections of tau_a, as the sums
#   S_i = sum_{i'} sign(x_i - x_i') sign(y_i - y_i') = (n - 1) h_i,
# for all i at once in O(n log n).

# For each element of v, the number of elements of its group (those with the
# same values of every vector in `by`) below it and equal to it (itself
# included). One radix sort, or none when `o` already orders the elements
# by `by` and then v.
below_and_equal <- function(v, by = list(), o = NULL) {
  n <- length(v)
  if (is.null(o)) o <- do.call(order, c(by, list(v, method = "radix")))
  starts_group <- rep_len(TRUE, n)
  if (n > 1L) {
    starts_group[-1L] <- FALSE
    for (b in by) {
      sorted <- b[o]
      starts_group[-1L] <- starts_group[-1L] | sorted[-1L] != sorted[-n]
    }
  }
  sorted <- v[o]
  starts_value <- starts_group
  if (n > 1L) starts_value[-1L] <- starts_value[-1L] | sorted[-1L] != sorted[-n]
  at <- seq_len(n)
  value_run <- cumsum(starts_value)
  below <- equal <- numeric(n)
  below[o] <- cummax(at * starts_value) - cummax(at * starts_group)
  equal[o] <- tabulate(value_run)[value_run]
  list(below = below, equal = equal)
}

# Sequences of ranks laid side by side, each padded to `block` (a power of
# two, at least 8) with ranks above all others: returns, for each element,
# the number of earlier elements of its sequence with a smaller rank
# (strictly; equal ranks do not count).
#
# A bottom-up merge sort without the merging: at the level of runs of
# length w, every element of a right-hand run counts the elements of its
# left-hand sibling with a smaller rank. Runs up to 4 long are compared
# directly within tiles of 8. Above that, the elements sorted by (run pair,
# rank), right before left among equal ranks, put before each right element
# exactly the left elements of its pair that it counts, plus the left
# halves of the earlier pairs (w each): one stable radix sort of the run
# pairs' numbers over the elements in rank order per level.
earlier_smaller_counts <- function(rank, block) {
  len <- length(rank)
  tiles <- matrix(rank, 8L)
  small <- matrix(0L, 8L, ncol(tiles))
  for (b in 2:8) {
    small[b, ] <- colSums(tiles[seq_len(b - 1L), , drop = FALSE] < rep(tiles[b, ], each = b - 1L))
  }
  count <- as.vector(small)
  at <- order(rank, seq.int(len, 1L), method = "radix") - 1L
  k <- seq_len(len)
  lev <- 3L
  while (bitwShiftL(1L, lev) < block) {
    o <- at[order(bitwShiftR(at, lev + 1L), method = "radix")]
    right <- bitwAnd(bitwShiftR(o, lev), 1L)
    add <- right * (k - cumsum(right) - bitwShiftL(bitwShiftR(o, lev + 1L), lev))
    count[o + 1L] <- count[o + 1L] + add
    lev <- lev + 1L
  }
  count
}

# Sequences of at most this many elements (padded) go through
# earlier_smaller_counts() at once; more cost cache misses, not speed.
dominance_chunk <- 2^16

# S_i for many pairs of general columns (ties allowed) at once. x, y and
# group are of one length; group (1, 2, ...) says which pair each row
# belongs to, and rows of one pair are contiguous. With strict counts of
# the rows i' of the same pair,
#   S = 4 N(<,<) + G_y - 2 B_x - B_y + 2 N(<,=) - N(=,>) + N(=,<),
# where B are the counts below, G_y the count above in y, and N(s, t) the
# count with x' s x_i and y' t y_i. Only N(<,<) needs the dominance count:
# with rows ordered by x, ties by decreasing y, it is the number of earlier
# rows with a smaller y. (N(=,>) = E_x - N(=,<) - N(=,=) with E_x the rows
# tied in x, itself included.)
sign_product_sums_general <- function(x, y, group) {
  len <- tabulate(group)
  if (!length(x)) return(numeric(0))
  block <- as.integer(2^max(3, ceiling(log2(max(len)))))
  first <- cumsum(c(0L, len))
  y_rank <- integer(length(y))
  oy <- order(y, method = "radix")
  sorted <- y[oy]
  y_rank[oy] <- cumsum(c(TRUE, sorted[-1L] != sorted[-length(sorted)]))
  o <- order(group, x, y, decreasing = c(FALSE, FALSE, TRUE), method = "radix")
  place <- seq_along(o) - first[group[o]]          # 1-based place within its pair
  n_ll <- numeric(length(x))
  per_chunk <- max(1L, dominance_chunk %/% block)
  for (from in seq(1L, length(len), by = per_chunk)) {
    to <- min(length(len), from + per_chunk - 1L)
    rows <- (first[from] + 1L):first[to + 1L]
    padded <- rep.int(max(y_rank) + 1L, (to - from + 1L) * block)
    at <- (group[o[rows]] - from) * block + place[rows]
    padded[at] <- y_rank[o[rows]]
    n_ll[o[rows]] <- earlier_smaller_counts(padded, block)[at]
  }
  bx <- below_and_equal(x, list(group), o)
  by <- below_and_equal(y, list(group))
  s <- 4 * n_ll + (len[group] - by$below - by$equal) - 2 * bx$below - by$below
  # The terms of tied rows, when there are any (none for most continuous data).
  if (any(bx$equal > 1)) {
    same_x <- below_and_equal(y, list(group, x))   # N(=,<) and N(=,=)
    s <- s + 2 * same_x$below - bx$equal + same_x$equal
  }
  if (any(by$equal > 1)) s <- s + 2 * below_and_equal(x, list(group, y))$below   # N(<,=)
  s
}

# Cumulative sums down the columns of a matrix, with a leading row of 0:
# row k + 1 holds the sum of the first k rows. Exact for counts.
column_cumsums0 <- function(m) {
  n <- nrow(m)
  cs <- matrix(cumsum(m), n)
  if (ncol(m) > 1L) cs <- cs - rep(c(0, cs[n, -ncol(m)]), each = n)
  rbind(0, cs)
}

# S_i for each 0/1 column of u (NA allowed) against the column y (NA
# allowed), over the rows both observe; 0 on the other rows. Against a
# two-valued column the sum runs over the rows of the other group only:
#   u_i = 1: S_i = #{u' = 0, y' < y_i} - #{u' = 0, y' > y_i} = 2 B0 + E0 - n0,
#   u_i = 0: S_i = -(2 B1 + E1 - n1),
# with B and E the counts of that group below and equal to y_i: cumulative
# sums in y's order, read at the ends of y's tie groups. When y is 0/1 too
# this is the 2 x 2 table: S = n00, n11, -n01, -n10 in the cells (1, 1),
# (0, 0), (1, 0) and (0, 1).
sign_product_sums_two_valued <- function(u, y) {
  n <- nrow(u)
  out <- matrix(0, n, ncol(u))
  seen <- !is.na(y)
  if (!any(seen) || ncol(u) == 0L) return(out)
  u1 <- u[seen, , drop = FALSE]
  gap <- anyNA(u1)
  u0 <- 1 - u1
  if (gap) {
    miss <- is.na(u1)
    u1[miss] <- 0
    u0[miss] <- 0
  }
  ys <- y[seen]
  if (all(ys == 0 | ys == 1)) {
    v1 <- ys
    v0 <- 1 - ys
    n11 <- rep(colSums(u1 * v1), each = length(ys))
    n10 <- rep(colSums(u1 * v0), each = length(ys))
    n01 <- rep(colSums(u0 * v1), each = length(ys))
    n00 <- rep(colSums(u0 * v0), each = length(ys))
    out[seen, ] <- u1 * (v1 * n00 - v0 * n01) + u0 * (v0 * n11 - v1 * n10)
    return(out)
  }
  o <- order(ys, method = "radix")
  k <- length(o)
  sorted <- ys[o]
  u1 <- u1[o, , drop = FALSE]
  u0 <- u0[o, , drop = FALSE]
  starts <- c(TRUE, sorted[-1L] != sorted[-k])
  if (!gap && all(starts)) {
    # No ties and no gaps: with c1 the inclusive cumulative sum and i the
    # place in y's order, B1 = c1 - u1, B0 = i - 1 - B1, E = 0 across groups:
    # S = n1 - 2 c1 + u1 (2 i - k).
    c1 <- column_cumsums0(u1)[-1L, , drop = FALSE]
    n1 <- rep(c1[k, ], each = k)
    out[which(seen)[o], ] <- n1 - 2 * c1 + u1 * (2 * seq_len(k) - k)
    return(out)
  }
  c1 <- column_cumsums0(u1)
  c0 <- if (gap) column_cumsums0(u0) else (0:k) - c1
  if (all(starts)) {
    b1 <- c1[-(k + 1L), , drop = FALSE]
    b0 <- c0[-(k + 1L), , drop = FALSE]
    e1 <- u1
    e0 <- u0
  } else {
    run <- cumsum(starts)
    before <- which(starts)[run]               # row of c1 holding the sums below the tie group
    last <- c(which(starts)[-1L] - 1L, k)[run] + 1L
    b1 <- c1[before, , drop = FALSE]
    b0 <- c0[before, , drop = FALSE]
    e1 <- c1[last, , drop = FALSE] - b1
    e0 <- c0[last, , drop = FALSE] - b0
  }
  n1 <- rep(c1[k + 1L, ], each = k)
  n0 <- rep(c0[k + 1L, ], each = k)
  out[which(seen)[o], ] <- u1 * (2 * b0 + e0 - n0) - u0 * (2 * b1 + e1 - n1)
  out
}

# ---------------------------------------------------------------------------
# Threshold influence and the bridges' derivatives.

# Per-row influence of the thresholds of the 0/1 indicator columns u (NA
# allowed): a column is 1(X > cut), so 1(X <= cut) = 1 - u, and its
# threshold delta = qnorm(p_hat) moves by (1(x_i <= cut) - p_hat) / dnorm(delta).
# 0 on the rows where the variable is missing.
threshold_influence <- function(u, delta) {
  p_hat <- stats::pnorm(delta)
  out <- (1 - u - rep(p_hat, each = nrow(u))) / rep(stats::dnorm(delta), each = nrow(u))
  out[is.na(out)] <- 0
  out
}

# Standard bivariate normal density at (h, k) with correlation rho.
dbvnorm <- function(h, k, rho) {
  q <- 1 - rho^2
  exp(-(h^2 - 2 * rho * h * k + k^2) / (2 * q)) / (2 * pi * sqrt(q))
}

# d/dh of Phi2(h, k; rho) = dnorm(h) Phi((k - rho h) / sqrt(1 - rho^2)).
pbvnorm_dh <- function(h, k, rho) {
  stats::dnorm(h) * stats::pnorm((k - rho * h) / sqrt(1 - rho^2))
}

# dF/dr of the binary-continuous bridge F = 4 Phi2(delta, 0; r/sqrt(2)) - 2 Phi(delta).
influence_bc_slope <- function(r, delta) {
  4 * dbvnorm(delta, 0, r / sqrt(2)) / sqrt(2)
}

# dF/dr of the binary-binary bridge F = 2 Phi2(dj, dk; r) - 2 Phi(dj) Phi(dk).
influence_bb_slope <- function(r, dj, dk) {
  2 * dbvnorm(dj, dk, r)
}

# dF/ddelta of the binary-continuous bridge.
bridge_bc_dd <- function(r, delta) {
  4 * pbvnorm_dh(delta, 0, r / sqrt(2)) - 2 * stats::dnorm(delta)
}

# dF/ddj of the binary-binary bridge; dF/ddk is bridge_bb_ddj(r, dk, dj).
bridge_bb_ddj <- function(r, dj, dk) {
  2 * pbvnorm_dh(dj, dk, r) - 2 * stats::dnorm(dj) * stats::pnorm(dk)
}

# ---------------------------------------------------------------------------
# From the statistics' per-row terms to the pairs' linearisations.

# The linearisation coefficients of the terms behind the pairs' estimates.
# `terms` has one row per pair of observed columns that enters an estimate:
#   pair    the estimate it enters (an index into r),
#   col1, col2  the two observed columns,
#   kind    "sine" (two continuous columns), "bc" (col1 a binary-type
#           column, col2 continuous) or "bb" (two binary-type columns),
#   weight  its weight in the pooled equation (any positive value for a
#           pair with a single term),
# and `delta` the threshold of every observed column (NA for a continuous
# one). Adds
#   tau_coef  dr/dtau_t,
#   d1, d2    dr/ddelta of col1's and col2's threshold through this term
#             (0 for a continuous column).
# With F_t' = dF_t/dr at the estimate and D = sum_t w_t F_t'^2 over the
# pair's terms: dr/dtau_t = w_t F_t' / D and dr/ddelta = -(w_t F_t' / D) dF_t/ddelta.
term_coefficients <- function(terms, r, delta) {
  rt <- r[terms$pair]
  d1 <- delta[terms$col1]
  d2 <- delta[terms$col2]
  bc <- terms$kind == "bc"
  bb <- terms$kind == "bb"
  slope <- numeric(nrow(terms))
  slope[bc] <- influence_bc_slope(rt[bc], d1[bc])
  slope[bb] <- influence_bb_slope(rt[bb], d1[bb], d2[bb])
  denominator <- rowsum(terms$weight * slope^2, terms$pair, reorder = FALSE)
  share <- terms$weight * slope / denominator[match(terms$pair, unique(terms$pair))]
  sine <- terms$kind == "sine"
  share[sine] <- pi / 2 * sqrt(1 - rt[sine]^2)
  terms$tau_coef <- share
  terms$d1 <- 0
  terms$d2 <- 0
  terms$d1[bc] <- -share[bc] * bridge_bc_dd(rt[bc], d1[bc])
  terms$d1[bb] <- -share[bb] * bridge_bb_ddj(rt[bb], d1[bb], d2[bb])
  terms$d2[bb] <- -share[bb] * bridge_bb_ddj(rt[bb], d2[bb], d1[bb])
  terms
}

# S_i of every term (the columns of an n x T matrix), 0 on the rows the
# term's two columns do not share. Two continuous columns go through the
# dominance count, all pairs at once; the others through the rank counts of
# the binary-type column against the other one, grouped by that column.
term_sign_product_sums <- function(X, terms) {
  S <- matrix(0, nrow(X), nrow(terms))
  general <- which(terms$kind == "sine")
  if (length(general)) {
    rows <- lapply(general, function(t) {
      which(!is.na(X[, terms$col1[t]]) & !is.na(X[, terms$col2[t]]))
    })
    len <- lengths(rows)
    x <- unlist(Map(function(t, i) X[i, terms$col1[t]], general, rows), use.names = FALSE)
    y <- unlist(Map(function(t, i) X[i, terms$col2[t]], general, rows), use.names = FALSE)
    s <- sign_product_sums_general(x, y, rep.int(seq_along(general), len))
    S[cbind(unlist(rows, use.names = FALSE), rep.int(general, len))] <- s
  }
  # bc terms: col1 is the binary-type column; bb terms: either may be u.
  two <- which(terms$kind != "sine")
  for (g in split(two, terms$col2[two])) {
    S[, g] <- sign_product_sums_two_valued(X[, terms$col1[g], drop = FALSE], X[, terms$col2[g[1L]]])
  }
  S
}

# The n x P matrix psi of the pairs' linearisations, r_hat_q - r_q ~
# sum_i psi[i, q], for the P pairs that `terms` describes (with the
# coefficients of term_coefficients()). `n_var` is the number of rows behind
# each observed column's threshold (its variable's non-missing rows).
pair_influence <- function(X, terms, n_pairs, delta, n_var) {
  n <- nrow(X)
  S <- term_sign_product_sums(X, terms)
  shared <- !is.na(X[, terms$col1, drop = FALSE]) & !is.na(X[, terms$col2, drop = FALSE])
  m <- colSums(shared)
  tau <- colSums(S) / (m * (m - 1))
  # psi of tau_t: 2 (S_i / (m - 1) - tau_t) / m on the shared rows.
  tau_part <- (S / rep(m - 1, each = n) - rep(tau, each = n)) * shared
  tau_part <- tau_part * rep(2 * terms$tau_coef / m, each = n)
  # psi of the thresholds, summed over the terms of a pair that share a column.
  side <- data.frame(pair = c(terms$pair, terms$pair), col = c(terms$col1, terms$col2),
                     coef = c(terms$d1, terms$d2))
  side <- side[!is.na(delta[side$col]), , drop = FALSE]
  key <- paste(side$pair, side$col)
  first <- !duplicated(key)
  coef <- rowsum(side$coef, key, reorder = FALSE)[, 1L]
  side <- side[first, , drop = FALSE]
  side$coef <- coef
  u <- X[, side$col, drop = FALSE]
  threshold_part <- threshold_influence(u, delta[side$col]) *
    rep(side$coef / n_var[side$col], each = n)
  columns <- cbind(tau_part, threshold_part)
  to_pair <- Matrix::sparseMatrix(i = seq_len(ncol(columns)), j = c(terms$pair, side$pair),
                                  x = 1, dims = c(ncol(columns), n_pairs))
  as.matrix(columns %*% to_pair)
}

# Standard errors of the estimates from their linearisations.
pair_standard_errors <- function(psi) {
  sqrt(colSums(psi^2))
}

# Confidence limits on Fisher's z scale, atanh(r) +- z_(1+level)/2 se /
# (1 - r^2), mapped back with tanh: they stay inside (-1, 1) and follow the
# skewness of r near the bounds.
fisher_interval <- function(r, se, level) {
  half <- stats::qnorm((1 + level) / 2) * se / (1 - r^2)
  list(lower = tanh(atanh(r) - half), upper = tanh(atanh(r) + half))
}
