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

# psi of pairs of one term each from the kernels: 2 c (S_i / (m - 1) - tau) / m
# on the m shared rows, so a count of S off by one moves psi by 2 c / (m (m - 1)).
one_term_influence <- function(cols, threads = 1L) {
  X <- do.call(cbind, unlist(lapply(cols, function(g) list(g$x, g$y)), recursive = FALSE))
  terms <- data.frame(pair = seq_along(cols), col1 = 2L * seq_along(cols) - 1L,
                      col2 = 2L * seq_along(cols), tau_coef = 1, d1 = 0, d2 = 0)
  tavrek:::pair_influence(X, rep(NA_real_, ncol(X)), terms, length(cols), threads = threads)
}

brute_one_term <- function(x, y) {
  s <- brute_sign_sums(x, y)
  shared <- !is.na(x) & !is.na(y)
  m <- sum(shared)
  ifelse(shared, 2 * (s / (m - 1) - sum(s) / (m * (m - 1))) / m, 0)
}

test_that("the projections of tau-a equal the pairwise sums, with ties, NAs and infinite values", {
  set.seed(21)
  n <- 70
  cont <- c(Inf, -Inf, rnorm(n - 2))
  tied <- round(rnorm(n), 1)
  codes <- sample(1:4, n, TRUE)
  bin <- rbinom(n, 1, 0.3)
  gappy <- replace(rnorm(n), c(2, 9, 40:44), NA)
  short <- c(rep(NA, n - 9), 1:9)
  cols <- list(untied = list(x = cont, y = rnorm(n)),
               tied = list(x = cont, y = tied),
               both_tied = list(x = tied, y = round(tied + rnorm(n))),
               codes = list(x = codes, y = cont),
               binary = list(x = bin, y = gappy),
               binary_codes = list(x = codes, y = bin),
               two_binary = list(x = bin, y = replace(rbinom(n, 1, 0.6), 5, NA)),
               gaps_both = list(x = gappy, y = replace(tied, c(1, 9, 60), NA)),
               reversed = list(x = short, y = rev(short)))
  got <- one_term_influence(cols)
  want <- vapply(cols, function(g) brute_one_term(g$x, g$y), numeric(n))
  expect_equal(got, unname(want), tolerance = 1e-13)
  # Pairs split across threads, each computed by one of them.
  expect_identical(one_term_influence(cols, threads = 2L), got)
})

test_that("the projections of two untied columns past 8192 rows equal the pairwise sums", {
  # Below 8192 rows the sweep counts ranks by groups of words, past it by
  # dyadic blocks of words.
  set.seed(25)
  x <- rnorm(8200)
  y <- x + rnorm(8200)
  got <- one_term_influence(list(list(x = x, y = y)))
  expect_equal(got[, 1], brute_one_term(x, y), tolerance = 1e-13)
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
  # c1 and c3 complete without ties, c2 tied with gaps.
  x <- data.frame(c1 = c(Inf, rnorm(n - 1)), c2 = round(rnorm(n), 1), c3 = rexp(n),
                  b = rbinom(n, 1, 0.4), o1 = sample(1:4, n, TRUE), o2 = sample(1:3, n, TRUE))
  complete <- x
  x$c2[c(3, 8)] <- NA
  x$o1[c(8, 20:23)] <- NA
  x$b[30] <- NA
  types <- c("continuous", "continuous", "continuous", "binary", "ordinal", "ordinal")
  pairs <- t(combn(6, 2))
  for (data in list(x, complete)) {
    enc <- tavrek:::encode_variables(as.list(data), types)
    delta <- unlist(lapply(enc$thresholds, function(d) if (length(d)) d else NA))
    cols <- split(seq_along(enc$column_variable), enc$column_variable)
    terms <- do.call(rbind, lapply(seq_len(nrow(pairs)), function(q) {
      both <- expand.grid(col1 = cols[[pairs[q, 1]]], col2 = cols[[pairs[q, 2]]])
      data.frame(pair = q, col1 = both$col1, col2 = both$col2)
    }))
    # Coefficients of no particular estimator; the identity holds for any.
    terms$tau_coef <- seq(0.5, 2, length.out = nrow(terms))
    terms$d1 <- ifelse(is.na(delta[terms$col1]), 0, cos(seq_len(nrow(terms))))
    terms$d2 <- ifelse(is.na(delta[terms$col2]), 0, sin(seq_len(nrow(terms))))
    got <- tavrek:::pair_influence(enc$X, delta, terms, nrow(pairs))
    want <- brute_pair_influence(enc$X, terms, delta, nrow(pairs))
    expect_equal(got, want, tolerance = 1e-12)
    # The standard errors from the same terms, without psi, on two threads.
    expect_equal(tavrek:::pair_influence(enc$X, delta, terms, nrow(pairs), se = TRUE, threads = 2L),
                 sqrt(colSums(want^2)), tolerance = 1e-12)
  }
})

# Phi2(h, k; r) by quadrature of phi(x) Phi((k - r x) / sqrt(1 - r^2)) up to h.
quadrature_pnorm2 <- function(h, k, r) {
  stats::integrate(function(x) dnorm(x) * pnorm((k - r * x) / sqrt(1 - r^2)), -Inf, h,
                   rel.tol = 1e-13, abs.tol = 0)$value
}

test_that("the bridges' derivatives in the coefficients agree with finite differences", {
  bc <- function(r, d) 4 * quadrature_pnorm2(d, 0, r / sqrt(2)) - 2 * pnorm(d)
  bb <- function(r, dj, dk) 2 * quadrature_pnorm2(dj, dk, r) - 2 * pnorm(dj) * pnorm(dk)
  grid <- expand.grid(r = c(-0.95, -0.5, 0, 0.3, 0.9), d1 = c(-2, -0.4, 0, 1.3),
                      d2 = c(-1.1, 0.2, 2.2))
  # One term per pair, weight 1: tau_coef = 1 / F', d = -tau_coef dF/ddelta.
  coef <- function(kind) {
    terms <- data.frame(pair = seq_len(nrow(grid)), col1 = 2L * seq_len(nrow(grid)) - 1L,
                        col2 = 2L * seq_len(nrow(grid)), kind = kind, weight = 1, r = grid$r,
                        average = FALSE, stringsAsFactors = FALSE)
    delta <- c(rbind(grid$d1, if (kind == "bb") grid$d2 else NA))
    tavrek:::term_coefficients(terms, delta, nrow(grid))
  }
  h <- 1e-5
  central <- function(f, i, at) (f(at + h, i) - f(at - h, i)) / (2 * h)
  g <- seq_len(nrow(grid))
  t_bc <- coef("bc")
  t_bb <- coef("bb")
  with(grid, {
    # Central differences carry the quadrature's error over h.
    expect_equal(1 / t_bc$tau_coef,
                 vapply(g, function(i) central(function(v, i) bc(v, d1[i]), i, r[i]), 0),
                 tolerance = 1e-6)
    expect_equal(-t_bc$d1 / t_bc$tau_coef,
                 vapply(g, function(i) central(function(v, i) bc(r[i], v), i, d1[i]), 0),
                 tolerance = 1e-6)
    expect_equal(1 / t_bb$tau_coef,
                 vapply(g, function(i) central(function(v, i) bb(v, d1[i], d2[i]), i, r[i]), 0),
                 tolerance = 1e-6)
    expect_equal(-t_bb$d1 / t_bb$tau_coef,
                 vapply(g, function(i) central(function(v, i) bb(r[i], v, d2[i]), i, d1[i]), 0),
                 tolerance = 1e-6)
    expect_equal(-t_bb$d2 / t_bb$tau_coef,
                 vapply(g, function(i) central(function(v, i) bb(r[i], d1[i], v), i, d2[i]), 0),
                 tolerance = 1e-6)
  })
})

test_that("the coefficients of the sine rule, of averaged inversions and at the bound", {
  terms <- data.frame(pair = c(1L, 2L, 2L, 3L), col1 = c(1L, 3L, 3L, 3L), col2 = c(2L, 1L, 2L, 1L),
                      kind = c("sine", "bc", "bc", "bc"), weight = 1,
                      r = c(0.6, 0.2, -0.3, 0.9999), average = c(FALSE, TRUE, TRUE, TRUE),
                      stringsAsFactors = FALSE)
  got <- tavrek:::term_coefficients(terms, c(NA, NA, 0.4), 3L)
  # The sine rule's dr/dtau = (pi / 2) cos(pi tau / 2) at tau = (2 / pi) asin(r).
  expect_equal(got$tau_coef[1], pi / 2 * cos(asin(0.6)))
  # The mean of two inversions, each 1 / F' of its own r; none at the bound.
  single <- tavrek:::term_coefficients(transform(terms, average = FALSE, pair = 1:4),
                                       c(NA, NA, 0.4), 4L)
  expect_equal(got$tau_coef[2:3], single$tau_coef[2:3] / 2)
  expect_equal(got$d1[2:3], single$d1[2:3] / 2)
  expect_identical(c(got$tau_coef[4], got$d1[4], got$d2), c(0, 0, rep(0, 4)))
})

test_that("vcov()'s cross-products equal crossprod() across blocks, panels and threads", {
  set.seed(24)
  # 131 columns: blocks of 64 and a ragged edge; 1100 rows: panels of 512 and a remainder.
  psi <- matrix(rnorm(1100 * 131), 1100)
  got <- .Call(tavrek:::tk_cross_products, psi, 1L)
  expect_equal(got, crossprod(psi), tolerance = 1e-13)
  expect_true(isSymmetric(got, tol = 0))
  expect_identical(.Call(tavrek:::tk_cross_products, psi, 2L), got)
})

test_that("Fisher-z limits stay inside (-1, 1) and are symmetric on the z scale", {
  r <- c(-0.99, 0, 0.5, 0.995)
  ci <- tavrek:::fisher_interval(r, c(0.05, 0.1, 0.05, 0.02), 0.9)
  expect_true(all(ci$lower > -1 & ci$upper < 1 & ci$lower < r & ci$upper > r))
  expect_equal(atanh(ci$upper) - atanh(r), atanh(r) - atanh(ci$lower))
})
