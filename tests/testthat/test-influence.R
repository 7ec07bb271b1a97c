# The pieces of the standard errors: Hoeffding projections of tau-a against
# the O(n^2) sum, the bridges' derivatives against finite differences, and
# the pairs' linearisations against leave-one-out changes of the estimates.

# S_i = sum_i' sign(x_i - x_i') sign(y_i - y_i') over the rows both observe,
# pair by pair; 0 on the other rows.
brute_sign_sums <- function(x, y) {
  ok <- which(!is.na(x) & !is.na(y))
  s <- numeric(length(x))
  for (i in ok) {
    # Comparisons rather than sign(a - b), which is NaN for Inf - Inf.
    s[i] <- sum(((x[i] > x[ok]) - (x[i] < x[ok])) * ((y[i] > y[ok]) - (y[i] < y[ok])))
  }
  s
}

test_that("the projections of tau-a equal the pairwise sums, with ties, NAs and infinite values", {
  set.seed(21)
  n <- 70
  cont <- c(Inf, -Inf, rnorm(n - 2))
  tied <- round(rnorm(n), 1)
  codes <- sample(1:4, n, TRUE)
  # Two continuous columns: several pairs of different lengths in one call.
  general <- list(list(x = cont, y = tied), list(x = tied, y = round(tied + rnorm(n))),
                  list(x = codes[1:33], y = cont[1:33]), list(x = 1:9, y = 9:1))
  got <- tavrek:::sign_product_sums_general(
    unlist(lapply(general, `[[`, "x")), unlist(lapply(general, `[[`, "y")),
    rep(seq_along(general), lengths(lapply(general, `[[`, "x"))))
  want <- unlist(lapply(general, function(g) brute_sign_sums(g$x, g$y)))
  expect_identical(got, want)
})

test_that("the shortcut for complete untied columns gives the pairwise sums in chunks of any size", {
  set.seed(23)
  n <- 40
  x <- matrix(rnorm(n * 4), n, 4)
  x[, 2] <- x[, 1] + x[, 2]
  types <- rep("continuous", 4)
  enc <- tavrek:::encode_variables(as.list(as.data.frame(x)), types)
  design <- tavrek:::influence_design(enc$X, enc$column_variable, types, rep(NA_real_, 4))
  pairs <- t(combn(4, 2))
  want <- vapply(seq_len(nrow(pairs)), function(q) brute_sign_sums(x[, pairs[q, 1]], x[, pairs[q, 2]]),
                 numeric(n))
  # Rows padded to 64: chunks of 1, 2 and 4 pairs (2 pairs made a matrix index of two
  # columns, read as (row, column) pairs).
  for (chunk in c(64, 128, 256)) {
    expect_identical(tavrek:::sign_product_sums_untied(design, pairs[, 1], pairs[, 2], chunk), want)
  }
})

# The pairs' psi term by term from the O(n^2) sums: for each term,
# 2 c (S_i / (m - 1) - tau) / m on the m shared rows, plus each indicator's
# threshold influence (1(x_i <= cut) - p) / dnorm(delta) / n_var times its
# coefficient.
brute_pair_influence <- function(X, terms, delta, n_pairs) {
  psi <- matrix(0, nrow(X), n_pairs)
  n_var <- colSums(!is.na(X))
  for (t in seq_len(nrow(terms))) {
    x <- X[, terms$col1[t]]
    y <- X[, terms$col2[t]]
    s <- brute_sign_sums(x, y)
    shared <- !is.na(x) & !is.na(y)
    m <- sum(shared)
    tau <- sum(s) / (m * (m - 1))
    psi[, terms$pair[t]] <- psi[, terms$pair[t]] +
      ifelse(shared, 2 * terms$tau_coef[t] * (s / (m - 1) - tau) / m, 0)
    for (side in 1:2) {
      j <- if (side == 1) terms$col1[t] else terms$col2[t]
      d <- if (side == 1) terms$d1[t] else terms$d2[t]
      if (is.na(delta[j])) next
      influence <- (1 - X[, j] - pnorm(delta[j])) / dnorm(delta[j]) / n_var[j]
      psi[, terms$pair[t]] <- psi[, terms$pair[t]] + ifelse(is.na(influence), 0, d * influence)
    }
  }
  psi
}

test_that("the pairs' linearisations equal the term-by-term sums of every kind of pair", {
  set.seed(22)
  n <- 60
  # c1 and c3 complete without ties (the shortcut of the dominance count), c2 tied with gaps.
  x <- data.frame(c1 = c(Inf, rnorm(n - 1)), c2 = round(rnorm(n), 1), c3 = rexp(n),
                  b = rbinom(n, 1, 0.4), o1 = sample(1:4, n, TRUE), o2 = sample(1:3, n, TRUE))
  complete <- x
  x$c2[c(3, 8)] <- NA
  x$o1[c(8, 20:23)] <- NA
  x$b[30] <- NA
  types <- c("continuous", "continuous", "continuous", "binary", "ordinal", "ordinal")
  pairs <- t(combn(6, 2))
  # Without gaps, the discrete variables against c1 and c3 take the shortcut
  # of untied columns too.
  for (data in list(x, complete)) {
    enc <- tavrek:::encode_variables(as.list(data), types)
    delta <- unlist(lapply(enc$thresholds, function(d) if (length(d)) d else NA))
    terms <- tavrek:::inference_terms(enc$column_variable, types, pairs[, 1], pairs[, 2])
    # Coefficients of no particular estimator; the identity holds for any.
    terms$tau_coef <- seq(0.5, 2, length.out = nrow(terms))
    terms$d1 <- ifelse(is.na(delta[terms$col1]), 0, cos(seq_len(nrow(terms))))
    terms$d2 <- ifelse(is.na(delta[terms$col2]), 0, sin(seq_len(nrow(terms))))
    design <- tavrek:::influence_design(enc$X, enc$column_variable, types, delta)
    got <- tavrek:::pair_influence(design, terms, pairs[, 1], pairs[, 2])
    want <- brute_pair_influence(enc$X, terms, delta, nrow(pairs))
    expect_equal(got, want, tolerance = 1e-12)
  }
})

test_that("the bridges' derivatives agree with finite differences", {
  # The bridges of the reference in helper-pooled.R.
  bc <- bridge_bc
  bb <- bridge_bb
  grid <- expand.grid(r = c(-0.95, -0.5, 0, 0.3, 0.9), d1 = c(-2, -0.4, 0, 1.3),
                      d2 = c(-1.1, 0.2, 2.2))
  h <- 1e-5
  with(grid, {
    # Observed errors about 1e-9; central differences of Phi2 carry about 1e-10 / h.
    expect_equal(tavrek:::bridge_bc_dd(r, d1), (bc(r, d1 + h) - bc(r, d1 - h)) / (2 * h),
                 tolerance = 1e-6)
    expect_equal(tavrek:::bridge_bc_slope(r, d1), (bc(r + h, d1) - bc(r - h, d1)) / (2 * h),
                 tolerance = 1e-6)
    expect_equal(tavrek:::bridge_bb_ddj(r, d1, d2),
                 (bb(r, d1 + h, d2) - bb(r, d1 - h, d2)) / (2 * h), tolerance = 1e-6)
    expect_equal(tavrek:::bridge_bb_ddj(r, d2, d1),
                 (bb(r, d1, d2 + h) - bb(r, d1, d2 - h)) / (2 * h), tolerance = 1e-6)
    expect_equal(tavrek:::bridge_bb_slope(r, d1, d2),
                 (bb(r + h, d1, d2) - bb(r - h, d1, d2)) / (2 * h), tolerance = 1e-6)
  })
})

test_that("Fisher-z limits stay inside (-1, 1) and are symmetric on the z scale", {
  r <- c(-0.99, 0, 0.5, 0.995)
  ci <- tavrek:::fisher_interval(r, c(0.05, 0.1, 0.05, 0.02), 0.9)
  expect_true(all(ci$lower > -1 & ci$upper < 1 & ci$lower < r & ci$upper > r))
  expect_equal(atanh(ci$upper) - atanh(r), atanh(r) - atanh(ci$lower))
})
