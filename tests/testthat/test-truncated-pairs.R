# Pairs with a truncated variable in latent_cor(): how each kind of pair is
# composed from the bridges, its statuses, and the fit around it.

truncated_latent_r <- tavrek:::truncated_latent_r
truncated_pooled <- tavrek:::truncated_pooled

# n rows of latent normals with correlation rho between every two columns;
# zeros: the truncated columns' shares at 0.
latent_rows <- function(n, p, rho) {
  S <- matrix(rho, p, p)
  diag(S) <- 1
  matrix(stats::rnorm(n * p), n) %*% chol(S)
}
truncate_at <- function(z, zero) ifelse(z > stats::qnorm(zero), exp(z), 0)

mixed_data <- function(n, rho) {
  Z <- latent_rows(n, 6, rho)
  data.frame(t1 = truncate_at(Z[, 1], 0.4), t2 = truncate_at(Z[, 2], 0.7), c = Z[, 3],
             b = as.numeric(Z[, 4] > 0.3),
             o = cut(Z[, 5], c(-Inf, -0.8, 0, 0.9, Inf), labels = FALSE),
             t3 = truncate_at(Z[, 6], 0.2))
}

test_that("each pair with a truncated variable inverts its bridge or pools its terms", {
  withr::local_seed(11)
  x <- mixed_data(400, 0.5)
  fit <- latent_cor(x)
  expect_identical(unname(fit$types), c("truncated", "truncated", "continuous", "binary",
                                        "ordinal", "truncated"))
  n <- 400
  v <- function(tau) tau * (n - 1) / n
  d <- fit$thresholds
  expect_identical(d$t1, stats::qnorm(mean(x$t1 == 0)))
  tau <- fit$tau
  # tau in its V form against a binary-type or truncated column, tau_a
  # against a continuous one.
  single <- list(
    list("t1", "t2", "truncated", d$t2, v), list("t1", "c", "continuous", 0, identity),
    list("t1", "b", "binary", d$b, v), list("c", "t3", "continuous", 0, identity)
  )
  for (case in single) {
    a <- case[[1]]
    b <- case[[2]]
    trunc <- if (fit$types[[a]] == "truncated") a else b
    other <- setdiff(c(a, b), trunc)
    form <- case[[5]]
    want <- truncated_latent_r(case[[3]], form(tau[trunc, other]), d[[trunc]], case[[4]])$r
    expect_identical(fit$R_pointwise[a, b], want, label = paste(a, b))
  }
  # Against an ordinal: one truncated-binary term per indicator, weighted by
  # the inverse of their residual variances at r = 0.
  ind <- paste0("o>", 1:3)
  taus <- v(tau["t1", ind])
  w <- 1 / tavrek:::truncated_variance_at_zero("binary", d$t1, d$o)
  pooled <- truncated_pooled(c(0L, 3L), "binary", d$t1, d$o, taus, w)$estimate
  expect_identical(fit$R_pointwise["t1", "o"], pooled)
  avg <- latent_cor(x, ordinal = "average")
  expect_equal(avg$R_pointwise["t1", "o"],
               mean(truncated_latent_r("binary", tau["t1", ind], d$t1, d$o)$r), tolerance = 1e-15)
  expect_identical(avg$R_pointwise["t1", "c"],
                   truncated_latent_r("continuous", tau["t1", "c"], d$t1)$r)
  # The other pairs are those of the same data without the truncated columns.
  rest <- latent_cor(x[c("c", "b", "o")])
  expect_identical(fit$R_pointwise[c("c", "b", "o"), c("c", "b", "o")], rest$R_pointwise)
  expect_identical(fit$pairs$status, factor(rep("ok", 15), tavrek:::pair_status_levels))
})

test_that("declaring the truncated type removes the tie block's attenuation", {
  withr::local_seed(5)
  x <- mixed_data(3000, 0.6)[c("t1", "t2", "c")]
  truncated <- latent_cor(x)$R_pointwise
  continuous <- latent_cor(x, types = c(t1 = "continuous", t2 = "continuous"))$R_pointwise
  off <- upper.tri(truncated)
  expect_lt(max(abs(truncated[off] - 0.6)), 0.04)
  expect_true(all(continuous[off] < truncated[off] - 0.03))
})

test_that("pairs out of reach, weak or with constant indicators get their status", {
  withr::local_seed(3)
  n <- 300
  z <- stats::rnorm(n)
  x <- data.frame(t = truncate_at(z, 0.5), c = -z + stats::rnorm(n, sd = 1e-3))
  fit <- suppressWarnings(latent_cor(x))
  # tau of t against -t and a small noise: beyond the bridge's reach.
  expect_identical(as.character(fit$pairs$status), "boundary")
  expect_identical(fit$R_pointwise["t", "c"], -0.9999)
  # Three nonzero rows each in 24: the bridges are nearly flat, the standard
  # error at 0 about 0.58.
  rare <- data.frame(a = sample(c(rep(0, 21), 1:3)), b = sample(c(rep(0, 21), 4:6)))
  fit <- suppressWarnings(latent_cor(rare, types = c("truncated", "truncated")))
  expect_identical(as.character(fit$pairs$status), "weak")

  # An ordinal level absent where the truncated column is observed: pooled
  # leaves its indicator out, average gives NA.
  o <- rep(1:3, length.out = n)
  t <- truncate_at(stats::rnorm(n), 0.3)
  t[o == 3] <- NA
  y <- data.frame(t = t, o = o)
  pooled <- with_warnings(latent_cor(y))
  expect_identical(as.character(pooled$value$pairs$status), "ok")
  expect_true(any(grepl("estimated without the ordinal indicators", pooled$warnings)))
  avg <- suppressWarnings(latent_cor(y, ordinal = "average"))
  expect_identical(as.character(avg$pairs$status), "uninformative")
  expect_identical(avg$R_pointwise["t", "o"], NA_real_)
})

test_that("printing counts truncated variables, and their pairs have standard errors", {
  withr::local_seed(2)
  x <- mixed_data(200, 0.3)[c("t1", "c", "b")]
  fit <- latent_cor(x)
  expect_output(print(fit), "Latent correlations of 3 variables: 1 continuous, 1 binary, 0 ordinal, 1 truncated",
                fixed = TRUE)
  expect_output(print(latent_cor(x[c("c", "b")])),
                "Latent correlations of 2 variables: 1 continuous, 1 binary, 0 ordinal", fixed = TRUE)
  got <- with_warnings(latent_cor(x, se = TRUE))
  expect_identical(got$warnings, character(0))
  pairs <- got$value$pairs
  expect_true(all(is.finite(pairs$se) & pairs$se > 0))
  expect_true(all(pairs$lower < pairs$estimate & pairs$estimate < pairs$upper))
})

test_that("pairs with a truncated variable are the same on one and on two threads", {
  withr::local_seed(9)
  x <- mixed_data(300, 0.4)
  one <- withr::with_options(list(tavrek.threads = 1L), latent_cor(x))
  two <- withr::with_options(list(tavrek.threads = 2L), latent_cor(x))
  expect_identical(one$R_pointwise, two$R_pointwise)
})

test_that("the residual variance at r = 0 is that of tau-a's projection", {
  # E[s(X)^2] with s(x) = E sign(x - X'), by quadrature over the latent normal.
  moment <- function(p) {
    d <- stats::qnorm(p)
    s <- function(z) ifelse(z <= d, -(1 - p), 2 * stats::pnorm(z) - 1)
    stats::integrate(function(z) s(z)^2 * stats::dnorm(z), -Inf, d)$value +
      stats::integrate(function(z) s(z)^2 * stats::dnorm(z), d, Inf)$value
  }
  for (p in c(0.1, 0.5, 0.85)) {
    expect_equal(tavrek:::sign_moment("truncated", stats::qnorm(p)), moment(p), tolerance = 1e-8)
  }
  expect_equal(tavrek:::truncated_variance_at_zero("binary", 0.2, -0.4),
               4 * moment(stats::pnorm(0.2)) * stats::pnorm(-0.4) * stats::pnorm(0.4))
})
