# The estimator recovers a known latent correlation matrix from data cut and
# transformed from it: wrong signs, thresholds taken from the wrong tail or
# indicators of the wrong level would show as errors far above the sampling
# error.

test_that("latent_cor recovers the latent correlations of mixed data within 0.03", {
  set.seed(20240601)
  n <- 50000
  # A two-factor correlation matrix with strong entries of both signs.
  loadings <- rbind(c(0.8, 0.3), c(0.7, -0.4), c(-0.6, 0.5), c(0.5, 0.6),
                    c(-0.7, 0.2), c(0.6, -0.5), c(0.3, 0.8), c(-0.5, -0.6))
  sigma <- loadings %*% t(loadings)
  diag(sigma) <- 1
  z <- matrix(rnorm(n * nrow(sigma)), n) %*% chol(sigma)
  cut4 <- function(v, cuts) findInterval(v, cuts) + 1L
  x <- data.frame(
    exp_margin = exp(z[, 1]),
    cubed = z[, 2]^3,
    normal = z[, 3],
    binary_low = as.integer(z[, 4] > -0.8),
    binary_high = as.integer(z[, 5] > 1.1),
    ordinal_codes = cut4(z[, 6], c(-1.0, 0.2, 0.9)),
    ordinal_spaced = c(10, 20, 35, 50)[cut4(z[, 7], c(-0.5, 0.5, 1.5))],
    ordinal_factor = factor(c("low", "mid", "high", "top")[cut4(z[, 8], c(-1.2, -0.3, 0.6))],
                            levels = c("low", "mid", "high", "top"), ordered = TRUE)
  )
  fit <- latent_cor(x)
  expect_identical(unname(fit$types), rep(c("continuous", "binary", "ordinal"), c(3, 2, 3)))
  # The thresholds estimate the cut points.
  expect_lt(abs(fit$thresholds$binary_low + 0.8), 0.02)
  expect_lt(max(abs(fit$thresholds$ordinal_spaced - c(-0.5, 0.5, 1.5))), 0.02)
  error <- abs(fit$R_pointwise - sigma)
  expect_lt(max(error), 0.03)  # largest error seen: 0.0157
  expect_false(fit$adjusted)
})
