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

# The oracle of the tau of two truncated columns, by O(n^2) pairs of the
# n rows both observe: the pairs with a row at a column's smallest value
# over n^2 / 2, and the tau-a of the n11 rows above both columns' smallest
# values (the both-nonzero block) times (n11 / n)^2.
mixed_tau <- function(x, y) {
  ok <- !is.na(x) & !is.na(y)
  x <- x[ok]
  y <- y[ok]
  n <- length(x)
  above <- x > min(x) & y > min(y)
  s <- sign(outer(x, x, "-")) * sign(outer(y, y, "-"))
  block <- outer(above, above)
  n11 <- sum(above)
  within <- if (n11 >= 2) sum(s * block) / (n11 * (n11 - 1)) else 0
  sum(s * !block) / n^2 + (n11 / n)^2 * within
}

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
  # tau in its V form against a binary-type column, tau_a against a
  # continuous one, the mixed form against a truncated one.
  mixed <- function(tau) mixed_tau(x$t1, x$t2)
  single <- list(
    list("t1", "t2", "truncated", d$t2, mixed), list("t1", "c", "continuous", 0, identity),
    list("t1", "b", "binary", d$b, v), list("c", "t3", "continuous", 0, identity)
  )
  for (case in single) {
    a <- case[[1]]
    b <- case[[2]]
    trunc <- if (fit$types[[a]] == "truncated") a else b
    other <- setdiff(c(a, b), trunc)
    form <- case[[5]]
    want <- truncated_latent_r(case[[3]], form(tau[trunc, other]), d[[trunc]], case[[4]])$r
    expect_equal(fit$R_pointwise[a, b], want, tolerance = 1e-13, label = paste(a, b))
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

test_that("two truncated variables take tau's mixed form, V outside their nonzero block", {
  # Small tables with ties above 0, complete (the block's counts from tau-a
  # and rank sums) or with missing values under pairwise deletion (counted
  # on the nonzero rows); the block's counts on 1 and 2 threads.
  withr::local_seed(23)
  draw <- function(n, rho, zeros, gaps) {
    Z <- latent_rows(n, 3, rho)
    x <- data.frame(a = round(truncate_at(Z[, 1], zeros[1]), 1),
                    b = round(truncate_at(Z[, 2], zeros[2]), 1) - 2,
                    c = round(truncate_at(Z[, 3], zeros[3]), 1))
    if (gaps) {
      x$a[sample(n, 4)] <- NA
      x$c[sample(n, 3)] <- NA
    }
    x
  }
  types <- c(a = "truncated", b = "truncated", c = "truncated")
  for (case in list(list(40, 0.8, c(0.3, 0.5, 0.2), TRUE), list(60, -0.4, c(0.6, 0.4, 0.7), TRUE),
                    list(80, 0.5, c(0.2, 0.6, 0.5), FALSE), list(70, -0.4, c(0.1, 0.3, 0.5), FALSE))) {
    x <- draw(case[[1]], case[[2]], case[[3]], case[[4]])
    fit <- latent_cor(x, types = types, pd = FALSE)
    d <- fit$thresholds
    m <- as.matrix(x)
    tau <- tavrek:::tau_a_columns(m)$tau
    scores <- tavrek:::truncated_block_scores(m, rep(TRUE, 3), tau, threads = 2L)
    expect_identical(scores, tavrek:::truncated_block_scores(m, rep(TRUE, 3), tau))
    for (ab in list(c("a", "b"), c("a", "c"), c("b", "c"))) {
      u <- x[[ab[1]]]
      v <- x[[ab[2]]]
      ok <- !is.na(u) & !is.na(v) & u > min(u, na.rm = TRUE) & v > min(v, na.rm = TRUE)
      brute <- sum(sign(outer(u[ok], u[ok], "-")) * sign(outer(v[ok], v[ok], "-"))) / 2
      at <- cbind(match(ab[1], names(x)), match(ab[2], names(x)))
      expect_identical(scores$score[at], brute)
      expect_identical(scores$rows[at], sum(ok))
      want <- truncated_latent_r("truncated", mixed_tau(u, v), d[[ab[1]]], d[[ab[2]]])$r
      expect_equal(fit$R_pointwise[ab[1], ab[2]], want, tolerance = 1e-13,
                   label = paste(ab, collapse = ":"))
    }
    # Under "average" every term takes tau_a.
    avg <- latent_cor(x, types = types, pd = FALSE, ordinal = "average")
    expect_identical(avg$R_pointwise["a", "b"],
                     truncated_latent_r("truncated", avg$tau["a", "b"], d$a, d$b)$r)
  }
  # Nonzero blocks that never meet: no block, so the V form, within the
  # bridge's reach; tau_a would lie beyond it.
  n <- 100
  z <- stats::rnorm(n)
  x <- data.frame(a = ifelse(z > stats::qnorm(0.9), exp(z), 0),
                  b = ifelse(z < stats::qnorm(0.1), exp(-z), 0))
  expect_warning(fit <- latent_cor(x, types = c(a = "truncated", b = "truncated"), pd = FALSE),
                 "1 pair barely identified by the data ('a'-'b')", fixed = TRUE,
                 class = "tavrek_warning")
  d <- fit$thresholds
  tau_v <- fit$tau["a", "b"] * (n - 1) / n
  expect_identical(fit$R_pointwise["a", "b"], truncated_latent_r("truncated", tau_v, d$a, d$b)$r)
  expect_identical(as.character(fit$pairs$status), "weak")
  expect_identical(truncated_latent_r("truncated", fit$tau["a", "b"], d$a, d$b)$side, -1L)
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
