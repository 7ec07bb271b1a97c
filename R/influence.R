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
# two, at least 16) with ranks above all others: returns, for each element,
# the number of earlier elements of its sequence with a smaller rank
# (strictly; equal ranks do not count).
#
# A bottom-up merge sort without the merging. Order the elements by rank,
# equal ranks later place first, and let Q_w(e) be e's place in that order
# among the elements of its run of length w (aligned runs of places). For
# an element e of a right-hand run of length w, Q_2w(e) - Q_w(e) is the
# number of elements of its left-hand sibling with a smaller rank (an equal
# rank on the left comes later, its place being earlier), and the count is
# the sum of those differences over the levels where e is on the right.
# Q_16 and the counts within tiles of 16 come from tile_counts(); above
# that, one stable radix sort of the run pairs' numbers over the elements in
# rank order gives each level's order, where Q_2w is the place in it modulo
# 2w. Which places lie in right-hand runs and those places modulo 2w depend
# on the layout only: merge_layout().
#
# `at`, when given, is the 0-based places of the elements in increasing rank
# within each sequence (the sequences may follow one another: only the order
# within a run pair matters), equal ranks later place first; rank is then
# not needed.
earlier_smaller_counts <- function(rank, block, at = NULL,
                                   layout = merge_layout(block, length(at) %/% block)) {
  if (is.null(at)) at <- order(rank, seq.int(length(rank), 1L), method = "radix") - 1L
  len <- length(at)
  tiles <- tile_counts(at)
  # Counts in double precision (exact): R's integer arithmetic checks every
  # element for overflow and is the slower here.
  count <- as.double(tiles$count)
  before <- as.double(tiles$within)   # Q_w at the level below
  at1 <- at + 1L
  for (j in seq_along(layout$right)) {
    o <- at1[order(bitwShiftR(at, j + 4L), method = "radix")]
    now <- numeric(len)
    now[o] <- layout$within[[j]]
    count <- count + layout$right[[j]] * (now - before)
    before <- now
  }
  count
}

# earlier_smaller_counts()' layout of `sequences` blocks side by side, per
# merge level (runs of w = 16, 32, ... on the right): right, 1 at the places
# in a right-hand run and 0 elsewhere; within, the place k modulo 2w.
merge_layout <- function(block, sequences) {
  j <- seq_len(block) - 1L
  levels <- seq.int(4L, length.out = max(0L, round(log2(block)) - 4L))
  list(right = lapply(levels, function(lev) {
    rep.int(as.double(bitwAnd(bitwShiftR(j, lev), 1L)), sequences)
  }), within = lapply(levels, function(lev) {
    rep_len(as.double(seq_len(bitwShiftL(2L, lev)) - 1L), block * sequences)
  }))
}

# For each element of tiles of 16, the number of earlier elements of its
# tile with a smaller rank (count), and its place among its tile's elements
# in rank order (within, 0 to 15), from `at` (the elements' 0-based places
# in rank order, equal ranks later place first; whole tiles). Within its
# tile an element's rank becomes 0..15 (one stable sort of the tiles'
# numbers, equal ranks keeping later place first, so an earlier equal one
# ranks above), and a 16-bit mask per tile records the ranks seen so far:
# the count is the number of bits of the mask below the element's rank.
tile_counts <- function(at) {
  len <- length(at)
  by_tile <- at[order(bitwShiftR(at, 4L), method = "radix")] + 1L
  within <- integer(len)
  within[by_tile] <- rep_len(0:15, len)
  dim(within) <- c(16L, len %/% 16L)
  small <- matrix(0L, 16L, ncol(within))
  seen <- integer(ncol(within))
  for (b in 2:16) {
    seen <- bitwOr(seen, bitwShiftL(1L, within[b - 1L, ]))
    small[b, ] <- bit_counts16[bitwAnd(seen, bitwShiftL(1L, within[b, ]) - 1L) + 1L]
  }
  list(count = as.vector(small), within = as.vector(within))
}

# The number of bits set in 0, 1, ..., 2^16 - 1.
bit_counts16 <- local({
  counts <- 0L
  for (b in 1:16) counts <- c(counts, counts + 1L)
  counts
})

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
  block <- as.integer(2^max(4, ceiling(log2(max(len)))))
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

# ---------------------------------------------------------------------------
# Threshold influence (the bridges and their derivatives are in R/bridges.R).

# Influence of the thresholds of a variable with L levels, by level: the
# L x (L - 1) matrix of (1(level <= k) - p_k) / dnorm(delta_k) for the
# cut k between levels k and k + 1, delta_k = qnorm(p_k).
threshold_influence <- function(delta) {
  L <- length(delta) + 1L
  at_or_below <- outer(seq_len(L), seq_len(L - 1L), "<=")
  (at_or_below - rep(stats::pnorm(delta), each = L)) / rep(stats::dnorm(delta), each = L)
}

# ---------------------------------------------------------------------------
# From the statistics' per-row terms to the pairs' linearisations.

# The linearisation coefficients of the terms behind the pairs' estimates.
# `terms` has one row per pair of observed columns that enters an estimate:
#   pair        the estimate it enters,
#   col1, col2  the two observed columns,
#   kind        "sine" (two continuous columns), "bc" (col1 a binary-type
#               column, col2 continuous) or "bb" (two binary-type columns),
#   weight      its weight in the pooled equation (1 for a single term),
#   r           the correlation at which its bridge is linearised: the
#               pair's estimate, or the term's own inversion when
#   average     is TRUE: the estimate is the mean of the pair's inversions
#               (ordinal = "average"); an inversion at the bound does not
#               move and gets coefficient 0,
# and `delta` holds the threshold of every observed column (NA for a
# continuous one). Adds
#   tau_coef    dr/dtau_t,
#   d1, d2      dr/ddelta of col1's and col2's threshold through this term
#               (0 for a continuous column).
# With F_t' = dF_t/dr and D = sum_t w_t F_t'^2 over the pair's terms:
# dr/dtau_t = w_t F_t' / D, or 1 / (T F_t') for the mean of T inversions,
# and dr/ddelta = -(dr/dtau_t) dF_t/ddelta.
term_coefficients <- function(terms, delta) {
  rt <- terms$r
  d1 <- delta[terms$col1]
  d2 <- delta[terms$col2]
  bc <- terms$kind == "bc"
  bb <- terms$kind == "bb"
  slope <- numeric(nrow(terms))
  slope[bc] <- bridge_bc_slope(rt[bc], d1[bc])
  slope[bb] <- bridge_bb_slope(rt[bb], d1[bb], d2[bb])
  group <- factor(terms$pair)
  share <- terms$weight * slope / stats::ave(terms$weight * slope^2, group, FUN = sum)
  average <- terms$average
  if (any(average)) {
    count <- stats::ave(rep(1, nrow(terms)), group, FUN = sum)
    share[average] <- ifelse(abs(rt[average]) < latent_bound,
                             1 / (count[average] * slope[average]), 0)
  }
  sine <- terms$kind == "sine"
  share[sine] <- pi / 2 * sqrt(1 - rt[sine]^2)
  terms$tau_coef <- share
  terms$d1 <- terms$d2 <- numeric(nrow(terms))
  terms$d1[bc] <- -share[bc] * bridge_bc_dd(rt[bc], d1[bc])
  terms$d1[bb] <- -share[bb] * bridge_bb_ddj(rt[bb], d1[bb], d2[bb])
  terms$d2[bb] <- -share[bb] * bridge_bb_ddj(rt[bb], d2[bb], d1[bb])
  terms
}

# What the linearisations need of the data: the observed columns X and the
# variable of each (cv); per variable its columns, the rows it observes and,
# for a binary or ordinal one with L levels, its level on each row (1 + the
# number of its indicators that are 1; L + 1 where missing; level_offset:
# the same as K (level - 1), see cell_values()), the L x (L - 1) matrix of
# its indicators by level (above: 1(level > k)) and its thresholds'
# influence by level over its number of rows (also as one column per
# indicator, threshold_by_column); per continuous column its order and
# ranks (rank_runs()); and each column's place among its variable's
# columns. delta is the threshold of each column (NA for a continuous one).
influence_design <- function(X, cv, types, delta) {
  p <- length(types)
  cols <- split(seq_along(cv), factor(cv, seq_len(p)))
  seen <- vapply(cols, function(j) !is.na(X[, j[1L]]), logical(nrow(X)))
  seen <- matrix(seen, nrow(X), p)
  discrete <- types != "continuous"
  level <- lapply(seq_len(p), function(v) {
    if (!discrete[v]) return(NULL)
    level <- 1L + as.integer(rowSums(X[, cols[[v]], drop = FALSE]))
    level[is.na(level)] <- length(cols[[v]]) + 2L
    level
  })
  above <- lapply(seq_len(p), function(v) {
    L <- length(cols[[v]]) + 1L
    if (discrete[v]) outer(seq_len(L), seq_len(L - 1L), ">") * 1 else NULL
  })
  continuous_cols <- which(!discrete[cv])
  ranks <- vector("list", length(cv))
  ranks[continuous_cols] <- lapply(continuous_cols, function(j) rank_runs(X[, j]))
  n_var <- colSums(seen)
  by_level <- lapply(seq_len(p), function(v) {
    if (discrete[v]) threshold_influence(delta[cols[[v]]]) / n_var[v] else NULL
  })
  # The same per indicator column, its levels down the rows (0 below the
  # variable's own levels).
  by_column <- matrix(0, max(c(0L, lengths(cols)[discrete] + 1L)), length(cv))
  for (v in which(discrete)) by_column[seq_len(nrow(by_level[[v]])), cols[[v]]] <- by_level[[v]]
  # K (level - 1), K = 1 + the most levels with the missing one.
  offset <- lapply(level, function(l) if (is.null(l)) NULL else (nrow(by_column) + 1L) * (l - 1L))
  list(X = X, cv = cv, cols = cols, seen = seen, n_var = n_var,
       discrete = discrete, level = level, level_offset = offset, above = above, ranks = ranks,
       threshold_by_level = by_level, threshold_by_column = by_column,
       place = unlist(lapply(cols, seq_along))[order(unlist(cols))])
}

# A column's observed rows in increasing order (o) and, for each of them,
# the place before its tie group and the last place of it; without ties
# instead each row's rank (before and last NULL). complete: no value missing.
rank_runs <- function(y) {
  o <- which(!is.na(y))
  o <- o[order(y[o], method = "radix")]
  k <- length(o)
  sorted <- y[o]
  starts <- c(TRUE, sorted[-1L] != sorted[-k])
  complete <- k == length(y)
  if (all(starts)) {
    rank <- integer(length(y))
    rank[o] <- seq_len(k)
    return(list(o = o, rank = rank, complete = complete))
  }
  run <- cumsum(starts)
  list(o = o, before = which(starts)[run] - 1L, last = c(which(starts)[-1L] - 1L, k)[run],
       complete = complete)
}

# Cumulative sums down the columns of a matrix of counts (exact).
column_cumsums <- function(m) {
  cs <- matrix(cumsum(m), nrow(m))
  if (ncol(m) > 1L) cs <- cs - rep(c(0, cs[nrow(m), -ncol(m)]), each = nrow(m))
  cs
}

# The n x P matrix psi of the pairs' linearisations, r_hat_q - r_q ~
# sum_i psi[i, q], for the pairs (var1[q], var2[q]) whose terms (with the
# coefficients of term_coefficients()) are in `terms`.
#
# A term's tau part is 2 c_t (S_i / (m - 1) - tau_t) / m on the m rows its
# pair shares, and S_i is a function of few things:
# - two continuous columns: the dominance count of
#   sign_product_sums_general(), all such pairs at once;
# - a binary or ordinal variable against a continuous column y: for each
#   indicator, y's ranks within the indicator's two groups
#   (level_influence(), all indicators against one y at once);
# - two binary or ordinal variables: only the cell (level_a, level_b), from
#   the contingency table; S is n00, n11, -n01, -n10 in an indicator pair's
#   cells (1, 1), (0, 0), (1, 0), (0, 1).
# A threshold's part depends on its variable's level only.
pair_influence <- function(design, terms, var1, var2) {
  psi <- matrix(0, nrow(design$X), length(var1))
  for (part in influence_parts(design, terms, length(var1))) psi[, part$pairs] <- part$psi
  psi
}

# The same by kind of pair, as a list of parts: the pairs (indices among
# the n_pairs) and their columns of psi. Standard errors reduce each part
# on its own, without assembling the n x n_pairs matrix; with se = TRUE the
# sine-rule and indicator-continuous parts hold their standard errors (se)
# instead of psi.
influence_parts <- function(design, terms, n_pairs, se = FALSE) {
  kind <- terms$kind[match(seq_len(n_pairs), terms$pair)]
  parts <- list()
  sine <- which(kind == "sine")
  if (length(sine)) {
    parts$sine <- if (se) list(pairs = sine, se = sine_standard_errors(design, terms, sine)) else
      list(pairs = sine, psi = sine_influence(design, terms, sine))
  }
  bc <- which(kind == "bc")
  if (length(bc)) {
    t <- terms[terms$pair %in% bc, , drop = FALSE]
    t$pair <- match(t$pair, bc)
    parts$bc <- if (se) list(pairs = bc, se = level_standard_errors(design, t, length(bc))) else
      list(pairs = bc, psi = level_influence(design, t, length(bc)))
  }
  bb <- which(kind == "bb")
  if (length(bb)) {
    rows <- split(seq_len(nrow(terms)), factor(terms$pair, seq_len(n_pairs)))
    psi <- vapply(bb, function(q) {
      r <- rows[[q]]
      cell_influence(design, terms$col1[r], terms$col2[r], terms$tau_coef[r],
                     terms$d1[r], terms$d2[r])
    }, numeric(nrow(design$X)))
    parts$bb <- list(pairs = bb, psi = matrix(psi, nrow(design$X)))
  }
  parts
}

# psi of the sine-rule pairs `which`: 2 c (S_i / (m - 1) - tau) / m on
# the m shared rows.
sine_influence <- function(design, terms, which) {
  X <- design$X
  n <- nrow(X)
  t <- terms[match(which, terms$pair), ]
  out <- matrix(0, n, length(which))
  simple <- complete_untied(design, t$col1, t$col2)
  if (any(simple)) {
    at <- which(simple)
    out[, at] <- untied_sine_influence(sign_product_sums_untied(design, t$col1[at], t$col2[at]),
                                       t$tau_coef[at])
  }
  if (all(simple)) return(out)
  t <- t[!simple, , drop = FALSE]
  rows <- lapply(seq_len(nrow(t)), function(i) {
    which(!is.na(X[, t$col1[i]]) & !is.na(X[, t$col2[i]]))
  })
  len <- lengths(rows)
  x <- unlist(Map(function(j, i) X[i, j], t$col1, rows), use.names = FALSE)
  y <- unlist(Map(function(j, i) X[i, j], t$col2, rows), use.names = FALSE)
  group <- rep.int(seq_len(nrow(t)), len)
  s <- sign_product_sums_general(x, y, group)
  m <- len[group]
  tau <- rowsum(s, group, reorder = FALSE)[, 1L] / (len * (len - 1))
  out[cbind(unlist(rows, use.names = FALSE), which(!simple)[group])] <-
    2 * t$tau_coef[group] * (s / (m - 1) - tau[group]) / m
  out
}

# Standard errors of the sine-rule pairs `which`. Those of two complete
# untied columns are summed in x's order, without psi on the rows.
sine_standard_errors <- function(design, terms, which) {
  t <- terms[match(which, terms$pair), ]
  simple <- complete_untied(design, t$col1, t$col2)
  se <- numeric(length(which))
  if (any(simple)) {
    # A sum of squares over the rows does not depend on their order.
    se[simple] <- pair_standard_errors(untied_sine_influence(
      sign_sums_in_x_order(design, t$col1[simple], t$col2[simple]), t$tau_coef[simple]))
  }
  if (!all(simple)) se[!simple] <- pair_standard_errors(sine_influence(design, terms, which[!simple]))
  se
}

# Whether the columns col1[i] and col2[i] are both complete and untied.
complete_untied <- function(design, col1, col2) {
  untied <- vapply(design$ranks, function(r) !is.null(r) && r$complete && is.null(r$before),
                   logical(1))
  untied[col1] & untied[col2]
}

# psi of sine-rule pairs of complete columns from their S (n x pairs, rows
# in any order, the same for psi) and tau coefficients c:
# 2 c (S / (n - 1) - tau) / n.
untied_sine_influence <- function(s, tau_coef) {
  n <- nrow(s)
  tau <- colSums(s) / (n * (n - 1))
  (s / (n - 1) - rep(tau, each = n)) * rep(2 * tau_coef / n, each = n)
}

# S_i (n x length(col1)) for pairs of complete continuous columns without
# ties, on the rows.
sign_product_sums_untied <- function(design, col1, col2, chunk = dominance_chunk) {
  n <- nrow(design$X)
  out <- matrix(0, n, length(col1))
  x_order <- vapply(design$ranks[col1], `[[`, integer(n), "o")
  out[x_order + rep((seq_along(col1) - 1L) * n, each = n)] <-
    sign_sums_in_x_order(design, col1, col2, chunk)
  out
}

# The same, each pair's column in the order of its x (col1): with B the rows
# below in x and in y, S = 4 N(<,<) - 2 B_x - 2 B_y + n - 1, and N(<,<) the
# dominance count of y's ranks in x's order. The ranks being permutations,
# the rank order of that sequence is known without a sort: rank r sits at
# x's rank of the row with y's rank r. A sum over the rows (a standard
# error) can be taken in this order.
sign_sums_in_x_order <- function(design, col1, col2, chunk = dominance_chunk) {
  n <- nrow(design$X)
  block <- as.integer(2^max(4, ceiling(log2(n))))
  used <- unique(c(col1, col2))
  order_of <- vapply(design$ranks[used], `[[`, integer(n), "o")
  rank_of <- vapply(design$ranks[used], `[[`, integer(n), "rank")
  # Element offsets of each pair's columns in those matrices.
  x_at <- (match(col1, used) - 1L) * n
  y_at <- (match(col2, used) - 1L) * n
  out <- matrix(0, n, length(col1))
  per_chunk <- max(1L, chunk %/% block)
  rows <- seq_len(n)
  pad <- seq.int(block - 1L, length.out = block - n, by = -1L)   # padding, later place first
  for (from in seq(1L, length(col1), by = per_chunk)) {
    at <- from:min(length(col1), from + per_chunk - 1L)
    x_col <- rep(x_at[at], each = n)
    y_col <- rep(y_at[at], each = n)
    y_in_x <- rank_of[order_of[x_col + rows] + y_col]      # y's ranks in x's order
    # x's places (0-based) in y's order, then the padding, each pair in its block.
    by_rank <- rbind(matrix(rank_of[order_of[y_col + rows] + x_col] - 1L, n),
                     matrix(pad, block - n, length(at))) +
      rep((seq_along(at) - 1L) * block, each = block)
    # The layout of a full chunk serves every chunk but a shorter last one.
    if (length(at) < per_chunk || from == 1L) layout <- merge_layout(block, length(at))
    dim(by_rank) <- NULL
    below <- earlier_smaller_counts(NULL, block, by_rank, layout)
    dim(below) <- c(block, length(at))
    # In x's order B_x is the place and B_y the rank less 1.
    out[, at] <- 4L * below[rows, ] - 2L * (rows + y_in_x) + (n + 3L)
  }
  out
}

# The threshold part of a pair's psi from a discrete variable v, whose
# indicators carry the summed coefficients `coef` (0 for those not in the
# pair): a value per level, 0 where v is missing. coef may be a matrix, one
# column per pair.
threshold_part <- function(design, v, coef) {
  by_level <- rbind(design$threshold_by_level[[v]] %*% coef, 0)
  by_level[design$level[[v]], , drop = FALSE]
}

# psi of the pairs of a binary or ordinal variable and a continuous one
# (the columns of `t`, their terms: col1 the indicator, col2 continuous),
# one continuous column at a time against all the indicators it meets.
# Against an indicator u, over the rows both observe (Hoeffding's sum runs
# over the other group only):
#   u_i = 1: S_i = #{u' = 0, y' < y_i} - #{u' = 0, y' > y_i} = 2 B0 + E0 - n0,
#   u_i = 0: S_i = -(2 B1 + E1 - n1),
# with B and E the counts of that group below and tied with y_i: the ranks of
# y within u's two groups, from cumulative sums in y's order.
level_influence <- function(design, t, n_pairs) {
  X <- design$X
  psi <- matrix(0, nrow(X), n_pairs)
  for (terms_y in split(seq_len(nrow(t)), t$col2)) {
    runs <- design$ranks[[t$col2[terms_y[1L]]]]
    o <- runs$o
    k <- length(o)
    pairs <- t$pair[terms_y]
    at <- sort(unique(pairs))
    member <- outer(pairs, at, "==")
    if (is.null(runs$before)) {
      # Without ties, each pair's sum over its indicators depends on the
      # row's level only (below); NULL when a level is missing on y's rows.
      part <- untied_level_part(design, t, terms_y, o, at, member)
      if (!is.null(part)) {
        # Each pair meets one continuous column: its psi is still 0 here.
        psi[o, at] <- part
        next
      }
    }
    u1 <- X[o, t$col1[terms_y], drop = FALSE]
    gap <- anyNA(u1)
    u0 <- 1 - u1
    if (gap) {
      miss <- is.na(u1)
      u1[miss] <- 0
      u0[miss] <- 0
    }
    c1 <- column_cumsums(u1)
    c0 <- column_cumsums(u0)
    m1 <- c1[k, ]
    m0 <- c0[k, ]
    n1 <- rep(m1, each = k)
    n0 <- rep(m0, each = k)
    if (is.null(runs$before)) {
      # Below is the earlier rows, tied only the row itself.
      s <- u1 * (2 * c0 - u0 - n0) - u0 * (2 * c1 - u1 - n1)
    } else {
      c1 <- rbind(0, c1)
      c0 <- rbind(0, c0)
      s <- u1 * (c0[runs$before + 1L, , drop = FALSE] + c0[runs$last + 1L, , drop = FALSE] - n0) -
        u0 * (c1[runs$before + 1L, , drop = FALSE] + c1[runs$last + 1L, , drop = FALSE] - n1)
    }
    m <- m1 + m0
    tau <- colSums(s) / (m * (m - 1))
    scale <- 2 * t$tau_coef[terms_y] / m
    # Sum over each pair's indicators, scaled: 2 c (S / (m - 1) - tau 1(shared)) / m.
    psi[o, at] <- s %*% (member * (scale / (m - 1))) - (u1 + u0) %*% (member * (scale * tau))
  }
  # Thresholds: each indicator enters its pair once; all pairs of one
  # discrete variable at once.
  variable <- design$cv[t$col1]
  for (a in unique(variable)) {
    mine <- which(variable == a)
    pairs <- sort(unique(t$pair[mine]))
    coef <- matrix(0, length(design$cols[[a]]), length(pairs))
    coef[cbind(design$place[t$col1[mine]], match(t$pair[mine], pairs))] <- t$d1[mine]
    psi[, pairs] <- psi[, pairs] + threshold_part(design, a, coef)
  }
  psi
}

# Standard errors of the pairs of level_influence(). Against a complete
# untied continuous column they are summed in y's order.
level_standard_errors <- function(design, t, n_pairs) {
  se <- numeric(n_pairs)
  done <- logical(n_pairs)
  for (terms_y in split(seq_len(nrow(t)), t$col2)) {
    runs <- design$ranks[[t$col2[terms_y[1L]]]]
    if (!runs$complete || !is.null(runs$before)) next
    at <- sort(unique(t$pair[terms_y]))
    psi <- untied_level_part(design, t, terms_y, runs$o, at, outer(t$pair[terms_y], at, "=="),
                             thresholds = TRUE)
    if (is.null(psi)) next
    se[at] <- pair_standard_errors(psi)
    done[at] <- TRUE
  }
  if (all(done)) return(se)
  rest <- which(!done)
  t <- t[t$pair %in% rest, , drop = FALSE]
  t$pair <- match(t$pair, rest)
  se[rest] <- pair_standard_errors(level_influence(design, t, length(rest)))
  se
}

# The tau part of psi, in y's order, of the pairs `at` of discrete
# variables against one continuous column y without ties, whose order is o
# (k rows), from the terms `terms_y` of `t` (member: which term is whose).
# With c1 an indicator's inclusive cumulative sum and i the place in y's
# order, B1 = c1 - u1, B0 = i - 1 - B1 and nothing is tied across the
# groups, so S = n1 - 2 c1 + u1 (2 i - k). That is linear in u1 and its
# cumulative sums, so each pair's scaled sum over its indicators,
# U = sum_t w_t u1_t, is formed first: a value per level of its variable
# (indicator t is 1 above its place). The constant (n1 and tau) is the one
# that centres each column, as a U-statistic's projection is centred.
# NULL when one of the variables is missing on y's rows. With thresholds =
# TRUE the thresholds' parts are added: on a complete y, the pairs' whole psi.
untied_level_part <- function(design, t, terms_y, o, at, member, thresholds = FALSE) {
  k <- length(o)
  pairs <- t$pair[terms_y]
  variable <- design$cv[t$col1[terms_y]][match(at, pairs)]
  levels <- lengths(design$cols)[variable] + 1L
  gaps <- design$n_var[variable] < nrow(design$X)
  if (any(gaps) && !all(design$seen[o, variable[gaps]])) return(NULL)
  top <- max(levels)
  # Each row's level in y's order, as an index into a top x pairs table.
  index <- unlist(lapply(seq_along(variable), function(j) {
    design$level[[variable[j]]][o] + (j - 1L) * top
  }), use.names = FALSE)
  w <- 2 * t$tau_coef[terms_y] / (k * (k - 1))
  by_level <- (outer(seq_len(top), design$place[t$col1[terms_y]], ">") * rep(w, each = top)) %*%
    member
  U <- matrix(by_level[index], k)
  part <- (2 * seq_len(k) - k) * U - 2 * column_cumsums(U)
  centre <- colSums(part) / k
  if (!thresholds) return(part - rep(centre, each = k))
  # The thresholds' part by level, less the centre, in one gather.
  cols <- t$col1[terms_y]
  part + ((design$threshold_by_column[seq_len(top), cols, drop = FALSE] *
             rep(t$d1[terms_y], each = top)) %*% member - rep(centre, each = top))[index]
}

# One pair of binary or ordinal variables (col1 of its terms from the
# first, col2 from the second): its psi depends on the cell (level_a,
# level_b) only, a missing level being a level of its own. Returns the value
# of psi per cell and the rows per cell.
cell_values <- function(design, col1, col2, tau_coef, d1, d2) {
  a <- design$cv[col1[1L]]
  b <- design$cv[col2[1L]]
  La <- length(design$cols[[a]]) + 1L
  Lb <- length(design$cols[[b]]) + 1L
  # Cells numbered down columns of K rows, K above every variable's levels.
  K <- nrow(design$threshold_by_column) + 1L
  cell <- design$level[[a]] + design$level_offset[[b]]
  counts <- matrix(tabulate(cell, K * (Lb + 1L)), K)[seq_len(La + 1L), , drop = FALSE]
  N <- counts[seq_len(La), seq_len(Lb), drop = FALSE]
  m <- sum(N)
  at <- cbind(design$place[col1], design$place[col2])
  C <- D1 <- D2 <- matrix(0, La - 1L, Lb - 1L)
  C[at] <- tau_coef
  D1[at] <- d1
  D2[at] <- d2
  A <- design$above[[a]]
  B <- design$above[[b]]
  # Counts of each indicator pair's 2 x 2 table, over the shared rows, from
  # n11 and the margins (exact: counts).
  NB <- N %*% B
  n11 <- crossprod(A, NB)
  n10 <- as.vector(crossprod(A, rowSums(N))) - n11
  n01 <- rep(colSums(NB), each = La - 1L) - n11
  n00 <- m - n11 - n10 - n01
  tau <- 2 * (n11 * n00 - n10 * n01) / (m * (m - 1))
  S <- A %*% tcrossprod(C * n00, B) + (1 - A) %*% tcrossprod(C * n11, 1 - B) -
    A %*% tcrossprod(C * n01, 1 - B) - (1 - A) %*% tcrossprod(C * n10, B)
  value <- matrix(0, La + 1L, Lb + 1L)
  value[seq_len(La), seq_len(Lb)] <- 2 * (S / (m - 1) - sum(C * tau)) / m
  value <- value + c(design$threshold_by_level[[a]] %*% rowSums(D1), 0) +
    rep(c(design$threshold_by_level[[b]] %*% colSums(D2), 0), each = La + 1L)
  list(value = value, counts = counts)
}

# psi of one such pair, and its standard error without forming psi.
cell_influence <- function(design, col1, col2, tau_coef, d1, d2) {
  v <- cell_values(design, col1, col2, tau_coef, d1, d2)
  v$value[cbind(design$level[[design$cv[col1[1L]]]], design$level[[design$cv[col2[1L]]]])]
}

cell_standard_error <- function(design, col1, col2, tau_coef, d1, d2) {
  v <- cell_values(design, col1, col2, tau_coef, d1, d2)
  sqrt(sum(v$counts * v$value^2))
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
