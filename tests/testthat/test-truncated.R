# The bridges of truncated variables (src/kernels/truncated.h) and the
# orthant probabilities behind them (src/kernels/mvn.h).

s2 <- sqrt(1 / 2)
truncated_bridge <- tavrek:::truncated_bridge
truncated_latent_r <- tavrek:::truncated_latent_r
truncated_partners <- tavrek:::truncated_partners

# The orthant families of the bridges, and one of other correlations: a
# family is list(within = c(R01, R23), cross = 2 x (N - 2) coefficients of
# r across the blocks) and the orthant's lower limits follow from (d1, d2).
families <- list(
  continuous = list(within = c(s2, 0), cross = matrix(c(s2, 1), 2), b = function(d1, d2) c(d1, 0, 0)),
  binary_first = list(within = c(s2, 0), cross = matrix(c(1, s2), 2), b = function(d1, d2) c(d1, 0, d2)),
  binary_second = list(within = c(s2, 0), cross = matrix(c(0, -s2), 2), b = function(d1, d2) c(d1, 0, d2)),
  truncated_first = list(within = c(s2, s2), cross = matrix(c(1, s2, s2, 1), 2),
                         b = function(d1, d2) c(d1, 0, d2, 0)),
  truncated_second = list(within = c(s2, s2), cross = matrix(c(0, -s2, -s2, -1), 2),
                          b = function(d1, d2) c(d1, 0, d2, 0)),
  other4 = list(within = c(0.4, -0.3), cross = matrix(c(0.5, -0.2, 0.3, 0.1), 2),
                b = function(d1, d2) c(d1, -0.7, d2, 0.2))
)

family_corr <- function(f, r) {
  n <- 2L + ncol(f$cross)
  R <- diag(n)
  R[1, 2] <- f$within[1]
  if (n == 4L) R[3, 4] <- f$within[2]
  R[1:2, 3:n] <- r * f$cross
  R[lower.tri(R)] <- t(R)[lower.tri(R)]
  R
}

orthant <- function(f, b, r) {
  out <- .Call(tavrek:::tk_orthant$address, as.double(b), as.double(f$within), as.double(f$cross),
               as.double(r))
  list(value = out[[1]], slope = out[[2]])
}

# P(Y > b) by Miwa's algorithm (mvtnorm), about 1e-13 from exact away from
# singular matrices.
miwa <- function(f, b, r) {
  vapply(r, function(x) {
    mvtnorm::pmvnorm(lower = b, upper = rep(Inf, length(b)), corr = family_corr(f, x),
                     algorithm = mvtnorm::Miwa(steps = 4096))[1]
  }, numeric(1))
}

thresholds <- list(c(-2.5, 1.5), c(-1, -1), c(0.3, 0.31), c(0, 0), c(1.2, -0.4), c(2.5, 2.5))
grid_r <- c(-0.999, -0.9, -0.5, -0.1, 0.2, 0.6, 0.95, 0.999)

test_that("orthant probabilities of the families match Miwa's algorithm to 1e-9", {
  skip_if_not_installed("mvtnorm")
  for (name in names(families)) {
    f <- families[[name]]
    for (d in thresholds) {
      b <- f$b(d[1], d[2])
      r <- if (name == "other4") grid_r[abs(grid_r) < 0.99] else grid_r
      got <- orthant(f, b, r)$value
      expect_lt(max(abs(got - miwa(f, b, r))), 1e-9,
                label = sprintf("%s at thresholds (%g, %g)", name, d[1], d[2]))
    }
  }
})

test_that("the slope in r is the derivative of the orthant probability", {
  h <- 1e-5
  r <- c(-0.95, -0.4, 0, 0.35, 0.9)
  for (name in names(families)) {
    f <- families[[name]]
    b <- f$b(0.4, -0.8)
    numeric_slope <- (orthant(f, b, r + h)$value - orthant(f, b, r - h)$value) / (2 * h)
    expect_equal(orthant(f, b, r)$slope, numeric_slope, tolerance = 1e-7, label = name)
  }
})

# P(Y1 <= h, Y2 <= k) for a standard bivariate normal pair of correlation rho.
lower2 <- function(h, k, rho) {
  mvtnorm::pmvnorm(upper = c(h, k), corr = matrix(c(1, rho, rho, 1), 2),
                   algorithm = mvtnorm::TVPACK(abseps = 1e-15))[1]
}

# dU/dr of a family by Plackett's identity, at the points t: an oracle in R
# (the conditional laws by solve(), the bivariate probabilities by
# mvtnorm's TVPACK, Genz's bivariate method).
slope_oracle <- function(f, b, t) {
  n <- length(b)
  vapply(t, function(x) {
    R <- family_corr(f, x)
    total <- 0
    for (i in 1:2) for (j in 3:n) {
      rest <- setdiff(seq_len(n), c(i, j))
      w <- R[rest, c(i, j), drop = FALSE] %*% solve(R[c(i, j), c(i, j)])
      mu <- drop(w %*% b[c(i, j)])
      C <- R[rest, rest, drop = FALSE] - w %*% R[c(i, j), rest, drop = FALSE]
      sd <- sqrt(diag(C))
      z <- (mu - b[rest]) / sd  # Y_rest > b_rest is -Y_rest < -b_rest
      cond <- if (length(rest) == 1L) stats::pnorm(z) else lower2(z[1], z[2], C[1, 2] / prod(sd))
      rho <- R[i, j]
      dens <- exp(-(b[i]^2 - 2 * rho * b[i] * b[j] + b[j]^2) / (2 * (1 - rho^2))) / (2 * pi * sqrt(1 - rho^2))
      total <- total + f$cross[i, j - 2] * dens * cond
    }
    total
  }, numeric(1))
}

# U(b; R(r)) from the oracle's slope by R's adaptive quadrature in asin(t).
orthant_oracle <- function(f, b, r) {
  upper2 <- function(h, k, rho) lower2(-h, -k, rho)
  at_zero <- upper2(b[1], b[2], f$within[1]) *
    if (length(b) == 3L) stats::pnorm(-b[3]) else upper2(b[3], b[4], f$within[2])
  g <- function(theta) slope_oracle(f, b, sin(theta)) * cos(theta)
  at_zero + stats::integrate(g, 0, asin(r), rel.tol = 1e-13, abs.tol = 1e-15,
                             subdivisions = 1000L)$value
}

test_that("near singular matrices (r = +-0.9999) the orthants match an adaptive quadrature", {
  skip_if_not_installed("mvtnorm")
  for (name in names(families)[1:5]) {
    f <- families[[name]]
    for (d in thresholds[c(2, 3, 4, 6)]) {
      b <- f$b(d[1], d[2])
      for (r in c(-0.9999, 0.9999)) {
        expect_lt(abs(orthant(f, b, r)$value - orthant_oracle(f, b, r)), 1e-9,
                  label = sprintf("%s at (%g, %g), r = %g", name, d[1], d[2], r))
      }
    }
  }
})

# Kendall's tau-a of the model, estimated from n independent pairs of draws:
# a truncated X1 (0 at or below d1, exp(Z1) above) against a partner of the
# given kind (continuous Z2^3, binary 1(Z2 > d2), truncated at d2). Its
# standard error is at most 1 / sqrt(n).
simulated_tau <- function(partner, rho, d1, d2, n) {
  draw <- function() {
    z1 <- stats::rnorm(n)
    z2 <- rho * z1 + sqrt(1 - rho^2) * stats::rnorm(n)
    x2 <- switch(partner, continuous = z2^3, binary = as.numeric(z2 > d2),
                 truncated = ifelse(z2 > d2, z2 + 10, 0))
    list(x1 = ifelse(z1 > d1, exp(z1), 0), x2 = x2)
  }
  a <- draw()
  b <- draw()
  mean(sign(a$x1 - b$x1) * sign(a$x2 - b$x2))
}

test_that("the bridges give the tau-a of simulated truncated data", {
  withr::local_seed(20261220)
  cases <- data.frame(
    partner = rep(c("continuous", "binary", "truncated"), each = 3),
    rho = c(-0.8, 0.3, 0.9, -0.5, 0.6, 0.95, -0.8, 0.5, 0.9),
    d1 = c(0.5, -1, 1.3, 0, 1, -0.5, 0.5, -1, 1.3),
    d2 = c(0, 0, 0, 0.8, -1.2, 0.3, -0.3, 1, 1.3)
  )
  n <- 5e5
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    got <- truncated_bridge(case$partner, case$rho, case$d1, case$d2)$value
    expect_lt(abs(got - simulated_tau(case$partner, case$rho, case$d1, case$d2, n)), 4 / sqrt(n),
              label = sprintf("%s, rho = %g, d = (%g, %g)", case$partner, case$rho, case$d1, case$d2))
  }
})

test_that("without zeros the bridges are those of untruncated variables", {
  r <- c(-0.95, -0.5, 0, 0.3, 0.9)
  none <- -9  # Phi(-9) ~ 1e-19: no zeros
  expect_equal(truncated_bridge("continuous", r, none)$value, 2 * asin(r) / pi, tolerance = 1e-12)
  skip_if_not_installed("mvtnorm")
  binary_continuous <- 4 * vapply(r / sqrt(2), function(rho) lower2(0.4, 0, rho), 0) -
    2 * stats::pnorm(0.4)
  expect_equal(truncated_bridge("binary", r, none, 0.4)$value, binary_continuous, tolerance = 1e-12)
  expect_equal(truncated_bridge("truncated", r, none, 0.4)$value,
               truncated_bridge("continuous", r, 0.4)$value, tolerance = 1e-12)
})

test_that("the bridges have the symmetries of the model", {
  r <- c(-0.9, -0.4, 0.2, 0.7, 0.99)
  # Reversing the partner's sign turns r and tau around; a binary partner's
  # threshold changes sign with it.
  expect_equal(truncated_bridge("continuous", -r, 0.6)$value,
               -truncated_bridge("continuous", r, 0.6)$value, tolerance = 1e-13)
  expect_equal(truncated_bridge("binary", -r, 0.6, 0.5)$value,
               -truncated_bridge("binary", r, 0.6, -0.5)$value, tolerance = 1e-13)
  expect_equal(truncated_bridge("truncated", r, 0.6, -0.5)$value,
               truncated_bridge("truncated", r, -0.5, 0.6)$value, tolerance = 1e-13)
  expect_identical(truncated_bridge(truncated_partners, 0, 0.6, -0.5)$value, c(0, 0, 0))
})

test_that("the bridges' slopes are their derivatives and positive", {
  h <- 1e-5
  r <- c(-0.99, -0.5, 0, 0.4, 0.95)
  for (partner in truncated_partners) {
    at <- truncated_bridge(partner, r, 1.1, -0.2)
    numeric_slope <- (truncated_bridge(partner, r + h, 1.1, -0.2)$value -
                        truncated_bridge(partner, r - h, 1.1, -0.2)$value) / (2 * h)
    expect_equal(at$slope, numeric_slope, tolerance = 1e-7, label = partner)
    expect_true(all(at$slope > 0), label = partner)
    slope_only <- truncated_bridge(partner, r, 1.1, -0.2, value = FALSE)
    expect_identical(slope_only, list(value = rep(NA_real_, length(r)), slope = at$slope))
  }
})

test_that("inversion returns r from its bridge, the bound beyond reach and NaN for NaN", {
  grid <- expand.grid(partner = truncated_partners, r = c(-0.99, -0.6, -0.05, 0.3, 0.8, 0.995),
                      d1 = c(-1.5, 0, 1.8), d2 = c(-0.7, 1.2), stringsAsFactors = FALSE)
  at <- truncated_bridge(grid$partner, grid$r, grid$d1, grid$d2)
  back <- truncated_latent_r(grid$partner, at$value, grid$d1, grid$d2)
  # Where few rows are nonzero a bridge levels off towards r = +-1 (both
  # partners' nonzero rows then all lie on one side): r is identified only
  # where the slope is not negligible, tau everywhere.
  # (On a plateau the root is the point nearest 0 within 1e-12 of tau.)
  expect_lt(max(abs(truncated_bridge(grid$partner, back$r, grid$d1, grid$d2)$value - at$value)),
            1.01e-12)
  steep <- at$slope > 1e-3
  expect_gt(sum(steep), 0.8 * nrow(grid))
  expect_lt(max(abs(back$r - grid$r)[steep]), 1e-11)
  expect_identical(back$side[steep], integer(sum(steep)))
  # The weak test's slopes come with the inversion: at 0, and at r drawn in
  # to +-0.95 (there read off the interpolant of the slope).
  slope_of <- function(r) truncated_bridge(grid$partner, r, grid$d1, grid$d2, value = FALSE)$slope
  expect_identical(back$slope_zero, slope_of(0))
  expect_lt(max(abs(back$slope_at - slope_of(pmin(pmax(back$r, -0.95), 0.95)))), 1e-12)

  # What each pair reaches depends on both thresholds.
  ends <- truncated_bridge("truncated", c(-0.9999, 0.9999, -0.9999, 0.9999), c(0, 0, 1.5, 1.5),
                           c(1, 1, -0.5, -0.5))$value
  out <- truncated_latent_r("truncated", ends + c(-1e-3, 1e-3, -1e-3, 1e-3), c(0, 0, 1.5, 1.5),
                            c(1, 1, -0.5, -0.5))
  expect_identical(out$r, c(-0.9999, 0.9999, -0.9999, 0.9999))
  expect_identical(out$side, c(-1L, 1L, -1L, 1L))
  inside <- truncated_latent_r("truncated", ends[1:2] + c(1e-3, -1e-3), 0, 1)
  expect_identical(inside$side, c(0L, 0L))
  expect_true(all(abs(inside$r) < 0.9999))

  # A tau at the reach of a bridge that levels off (no nonzero row below the
  # binary's threshold): not the bound, nor any point of the plateau, but
  # its first point from 0 that is within 1e-12 of tau.
  flat <- function(r) truncated_bridge("binary", r, 1.04, -1.28)$value
  reach <- flat(0.9999)
  got <- truncated_latent_r("binary", reach, 1.04, -1.28)
  expect_identical(got$side, 0L)
  expect_lt(got$r, 0.99)
  expect_lt(abs(flat(got$r) - (reach - 1e-12)), 1e-14)
  expect_lt(flat(got$r - 1e-3), reach - 1e-12)

  na <- truncated_latent_r(c("binary", "truncated"), c(NaN, 0.1), c(0, NaN), 0.5)
  expect_identical(na$r, c(NaN, NaN))
  expect_identical(na$side, c(0L, 0L))
})

test_that("bridges and inversions are the same on one and on two threads", {
  grid <- expand.grid(partner = truncated_partners, tau = seq(-0.5, 0.5, by = 0.1),
                      d1 = c(-1, 0.5), stringsAsFactors = FALSE)
  one <- truncated_latent_r(grid$partner, grid$tau, grid$d1, 0.2, threads = 1L)
  expect_identical(truncated_latent_r(grid$partner, grid$tau, grid$d1, 0.2, threads = 2L), one)
  expect_identical(truncated_bridge(grid$partner, one$r, grid$d1, 0.2, threads = 2L),
                   truncated_bridge(grid$partner, one$r, grid$d1, 0.2, threads = 1L))
})

test_that("the pooled estimate finds an interior minimum where the bridges level off at an end", {
  # Against indicators of low thresholds, a truncated variable with 90%
  # zeros has bridges whose slopes vanish at r = 0.9999: the derivative of
  # the objective is 0 there, which does not make that end the minimum.
  pooled <- tavrek:::truncated_pooled
  d1 <- stats::qnorm(0.9)
  d2 <- stats::qnorm(c(0.1, 0.15, 0.2))
  expect_identical(truncated_bridge("binary", 0.9999, d1, d2)$slope, c(0, 0, 0))
  tau <- truncated_bridge("binary", 0.5, d1, d2)$value
  fit <- pooled(c(0L, 3L), "binary", d1, d2, tau, c(1, 2, 3))
  expect_identical(fit$side, 0L)
  expect_lt(abs(fit$estimate - 0.5), 1e-9)
  # Beyond reach on the plateau the end wins.
  fit <- pooled(c(0L, 3L), "binary", d1, d2, truncated_bridge("binary", 0.9999, d1, d2)$value + 0.01,
                c(1, 2, 3))
  expect_identical(fit, list(estimate = 0.9999, side = 1L))
})
