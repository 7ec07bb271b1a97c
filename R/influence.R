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

# The per-row terms are computed by the kernels (src/kernels/influence.cpp):
# S_i for all rows of a pair of columns in O(m log K) from the columns sorted
# once each (a count over the K distinct values of one of them, by dyadic
# blocks), a pair of indicator-only variables by the cells of its columns'
# joint table, a thread per pair.

# Term kinds as the kernels number them; "tc", "tb" and "tt" are a truncated
# column (col1) against a continuous, a binary-type and a truncated one.
term_kind_codes <- c(sine = 0L, bc = 1L, bb = 2L, tc = 3L, tb = 4L, tt = 5L)

# The partner kind of the truncated bridge behind a term of kind tc, tb or tt.
truncated_term_partner <- c(tc = "continuous", tb = "binary", tt = "truncated")

# The linearisation coefficients of the terms behind the pairs' estimates.
# `terms` has one row per pair of observed columns that enters an estimate:
#   pair        the estimate it enters (1 to n_pairs),
#   col1, col2  the two observed columns,
#   kind        "sine" (two continuous columns), "bc" (col1 a binary-type
#               column, col2 continuous), "bb" (two binary-type columns), or
#               with col1 a truncated column "tc", "tb", "tt" (col2
#               continuous, binary-type, truncated),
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
# (pi / 2) sqrt(1 - r^2) for the sine rule, and dr/ddelta = -(dr/dtau_t)
# dF_t/ddelta (the bridges' derivatives: src/kernels/bridge_terms.h, and
# src/kernels/truncated_terms.h for the truncated ones).
term_coefficients <- function(terms, delta, n_pairs) {
  coef <- .Call(tk_term_coefficients$address, unname(term_kind_codes[terms$kind]),
                as.integer(terms$pair), as.double(terms$weight), as.double(terms$r),
                as.logical(terms$average), as.double(delta[terms$col1]),
                as.double(delta[terms$col2]), as.integer(n_pairs), latent_bound)
  terms$tau_coef <- coef$tau_coef
  terms$d1 <- coef$d1
  terms$d2 <- coef$d2
  terms
}

# The linearisations of the pairs 1 to n_pairs whose terms, with the
# coefficients of term_coefficients(), are in `terms`: the n x n_pairs
# matrix psi, r_hat_q - r_q ~ sum_i psi[i, q], or with se = TRUE only each
# pair's standard error sqrt(sum_i psi[i, q]^2) (NA for a pair without
# terms), which needs no more than a row-length vector per thread. X holds
# the observed columns (NA where missing; binary-type columns 0/1), delta
# each column's threshold (NA for a continuous one). psi is the sum over
# the pair's terms t of 2 c_t (S_i / (m_t - 1) - tau_t) / m_t on the m_t
# rows t's columns share, and of each indicator's threshold influence
# (1(x_i = 0) - p) / dnorm(delta) / n_j on its n_j observed rows times its
# coefficient; a term with block_coef b (two truncated columns, whose tau
# takes the Kendall sum of their rows nonzero in both apart:
# inference_plan()) adds b times the per-row terms of that part of its tau
# (src/kernels/influence.cpp, add_block_part()).
pair_influence <- function(X, delta, terms, n_pairs, se = FALSE, threads = 1L) {
  if (!is.double(X)) storage.mode(X) <- "double"
  block <- if (is.null(terms$block_coef)) numeric(length(terms$pair)) else terms$block_coef
  .Call(tk_pair_influence$address, X, as.double(delta), as.integer(terms$pair),
        as.integer(terms$col1), as.integer(terms$col2), as.double(terms$tau_coef),
        as.double(terms$d1), as.double(terms$d2), as.double(block), as.integer(n_pairs),
        isTRUE(se), as.integer(threads))
}

# Confidence limits on Fisher's z scale, atanh(r) +- z_(1+level)/2 se /
# (1 - r^2), mapped back with tanh: they stay inside (-1, 1) and follow the
# skewness of r near the bounds.
fisher_interval <- function(r, se, level) {
  half <- stats::qnorm((1 + level) / 2) * se / (1 - r^2)
  list(lower = tanh(atanh(r) - half), upper = tanh(atanh(r) + half))
}
