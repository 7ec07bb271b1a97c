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
  # A 0/1 column against every kind of other column, with gaps in both.
  u <- cbind(rbinom(n, 1, 0.3), rbinom(n, 1, 0.6), rbinom(n, 1, 0.5))
  u[5:9, 1] <- NA
  others <- list(continuous = cont, tied = tied, binary = rbinom(n, 1, 0.4),
                 gaps = replace(tied, c(2, 40:44), NA), codes = codes)
  for (label in names(others)) {
    y <- others[[label]]
    got <- tavrek:::sign_product_sums_two_valued(u, y)
    for (j in seq_len(ncol(u))) {
      expect_identical(got[, j], brute_sign_sums(u[, j], y), label = paste(label, j))
    }
    # Without gaps in u and ties in y (the shortcut's case).
    full <- u[, 2:3]
    expect_identical(tavrek:::sign_product_sums_two_valued(full, cont)[, 2],
                     brute_sign_sums(full[, 2], cont))
  }
})

test_that("the bridges' derivatives agree with finite differences", {
  skip_if_not_installed("pbivnorm")
  phi2 <- function(h, k, rho) pbivnorm::pbivnorm(h, k, rho)
  bc <- function(r, d) 4 * phi2(d, 0, r / sqrt(2)) - 2 * pnorm(d)
  bb <- function(r, dj, dk) 2 * phi2(dj, dk, r) - 2 * pnorm(dj) * pnorm(dk)
  grid <- expand.grid(r = c(-0.95, -0.5, 0, 0.3, 0.9), d1 = c(-2, -0.4, 0, 1.3),
                      d2 = c(-1.1, 0.2, 2.2))
  h <- 1e-5
  with(grid, {
    # Observed errors about 1e-9; central differences of Phi2 carry about 1e-10 / h.
    expect_equal(tavrek:::bridge_bc_dd(r, d1), (bc(r, d1 + h) - bc(r, d1 - h)) / (2 * h),
                 tolerance = 1e-6)
    expect_equal(tavrek:::influence_bc_slope(r, d1), (bc(r + h, d1) - bc(r - h, d1)) / (2 * h),
                 tolerance = 1e-6)
    expect_equal(tavrek:::bridge_bb_ddj(r, d1, d2),
                 (bb(r, d1 + h, d2) - bb(r, d1 - h, d2)) / (2 * h), tolerance = 1e-6)
    expect_equal(tavrek:::bridge_bb_ddj(r, d2, d1),
                 (bb(r, d1, d2 + h) - bb(r, d1, d2 - h)) / (2 * h), tolerance = 1e-6)
    expect_equal(tavrek:::influence_bb_slope(r, d1, d2),
                 (bb(r + h, d1, d2) - bb(r - h, d1, d2)) / (2 * h), tolerance = 1e-6)
  })
})

test_that("Fisher-z limits stay inside (-1, 1) and are symmetric on the z scale", {
  r <- c(-0.99, 0, 0.5, 0.995)
  ci <- tavrek:::fisher_interval(r, c(0.05, 0.1, 0.05, 0.02), 0.9)
  expect_true(all(ci$lower > -1 & ci$upper < 1 & ci$lower < r & ci$upper > r))
  expect_equal(atanh(ci$upper) - atanh(r), atanh(r) - atanh(ci$lower))
})
