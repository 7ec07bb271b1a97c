# The pooled estimator for pairs with an ordinal variable, the bound for
# taus out of the bridges' reach, and the per-pair diagnostics.

cut_at <- function(z, props) findInterval(z, qnorm(cumsum(props)[-length(props)])) + 1L

latent_pair <- function(n, rho, seed) {
  set.seed(seed)
  z1 <- rnorm(n)
  cbind(z1, rho * z1 + sqrt(1 - rho^2) * rnorm(n))
}

test_that("bridges are the closed forms at zero thresholds and their slopes the derivatives", {
  r <- c(-0.95, -0.3, 0, 0.4, 0.9)
  expect_equal(bridge_bc(r, 0), 2 / pi * asin(r / sqrt(2)), tolerance = 1e-12)
  expect_equal(bridge_bb(r, 0, 0), asin(r) / pi, tolerance = 1e-12)
  h <- 1e-5
  cases <- list(
    list(f = function(r) bridge_bc(r, -0.7), slope = function(r) bridge_bc_slope(r, -0.7)),
    list(f = function(r) bridge_bb(r, 1.2, -0.4), slope = function(r) bridge_bb_slope(r, 1.2, -0.4))
  )
  for (case in cases) {
    expect_equal(case$slope(r), (case$f(r + h) - case$f(r - h)) / (2 * h), tolerance = 1e-6)
  }
})

test_that("Phi2 evaluated once per distinct argument is Phi2 on every element", {
  # Repeats, and arguments that share h and k but not r, or h and r but not k.
  h <- c(0.3, 0.3, -1, 0.3, -1, 2, 0.3)
  k <- c(0, 0, 0.5, 0, 0.5, 0, 0.5)
  r <- c(0.5, 0.5, 0.5, -0.2, 0.5, 0.5, 0.5)
  expect_identical(pnorm2_distinct(h, k, r), pnorm2(h, k, r))
})

test_that("the extremes of each group are those of split(), in sorted and unsorted order", {
  v <- c(3, 1, 2, 5, 5, -1, 0.5)
  g <- c(1L, 1L, 1L, 2L, 2L, 4L, 4L)
  expect_identical(group_extreme(v, g, max), c(3, 3, 3, 5, 5, 0.5, 0.5))
  expect_identical(group_extreme(v, g, min), c(1, 1, 1, 5, 5, -1, -1))
  expect_identical(group_extreme(rev(v), rev(g), max), rev(c(3, 3, 3, 5, 5, 0.5, 0.5)))
})

test_that("the residual variances match the spread of simulated tau residuals", {
  set.seed(41)
  n <- 2000
  rho <- 0.5
  one <- function() {
    z <- latent_pair(n, rho, sample.int(1e6, 1))
    x <- z[, 1] > 0.8
    y <- z[, 2] > -0.3
    tau <- kendall_tau_a(cbind(x, y, z[, 2]))
    c(bb = tau[1, 2] * (n - 1) / n - bridge_bb(rho, qnorm(mean(!x)), qnorm(mean(!y))),
      bc = tau[1, 3] * (n - 1) / n - bridge_bc(rho, qnorm(mean(!x))))
  }
  e <- replicate(400, one())
  model <- c(residual_var_bb(rho, 0.8, -0.3), residual_var_bc(rho, 0.8)) / n
  # 400 replications: the variance's relative sampling error is about 7%.
  expect_equal(apply(e, 1, var), model, tolerance = 0.25, ignore_attr = TRUE)
})

test_that("the bound on a residual variance is never below the variance", {
  grid <- expand.grid(r = seq(-0.95, 0.95, by = 0.05), delta = seq(-3.5, 3.5, by = 0.25))
  v <- residual_var_bc(grid$r, grid$delta)
  expect_true(all(residual_var_bc_bound(grid$r, grid$delta) >= v))
})

test_that("the weak test decides as the exact standard error does, on both sides of the limit", {
  # Terms of three pairs: one "bc" term; three "bc" terms; two "bb" terms.
  terms <- list(pair = c(1L, 2L, 2L, 2L, 3L, 3L), kind = c("bc", "bc", "bc", "bc", "bb", "bb"),
                dj = c(1.5, -0.5, 0.3, 1.1, 0.2, -1.4), dk = c(NA, NA, NA, NA, 0.6, 0.9))
  r <- c(0.6, -0.3, 0.8)
  v <- term_residual_var(terms, r[terms$pair])
  exact_se <- pooled_info_se(terms, r, 1, v = v)
  # At n the exact standard error is 0.5 (1 + 0.01) or 0.5 (1 - 0.01); the
  # bound alone would put both "bc" pairs above the limit at these n.
  for (f in c(-0.01, 0.01)) {
    n <- (exact_se / (0.5 * (1 + f)))^2
    expect_identical(info_se_above(terms, r, n, rep(NA_real_, 6), 0.5), rep(f > 0, 3))
    known <- c(NA, v[2:3], NA, v[5:6])
    expect_identical(info_se_above(terms, r, n, known, 0.5), rep(f > 0, 3))
  }
  # Far above the limit's n, the bound decides without the variances.
  expect_identical(info_se_above(terms, r, 1e6 * max(exact_se)^2, rep(NA_real_, 6), 0.5),
                   rep(FALSE, 3))
})

test_that("the search for the side alone gives the full solve's sides", {
  # Per pair: within reach, beyond the upper end, beyond the lower end.
  terms <- list(pair = c(1L, 1L, 2L, 3L, 3L), kind = c("bb", "bb", "bc", "bc", "bc"),
                dj = c(0.3, -0.2, 1.8, 0.4, -0.6), dk = c(0.5, 1.0, NA, NA, NA))
  reach <- bridge_bc(latent_bound, 1.8)
  terms$tau <- c(0.1, 0.05, reach + 0.01, -0.45, -0.5)
  full <- solve_pooled(terms, rep(1, 5), 3L)
  expect_identical(full$side, c(0L, 1L, -1L))
  expect_identical(solve_pooled(terms, rep(1, 5), 3L, side_only = TRUE)$side, full$side)
})

test_that("the pooled solution is the grid minimum of its objective", {
  ks <- list(c(.1, .8, .1), c(.05, .15, .3, .35, .15))
  for (seed in 1:3) for (props in ks) {
    z <- latent_pair(400, 0.6, seed)
    x <- data.frame(a = ordered(cut_at(z[, 1], props)), b = ordered(cut_at(z[, 2], props)),
                    c = exp(0.8 * z[, 2] + 0.6 * rnorm(400)))
    fit <- latent_cor(x)
    cols <- tau_a_pairwise(encode_variables(as.list(x), fit$types)$X)
    stage <- latent_pairs(cols, c(1L, rep(1L, length(props) - 2L), rep(2L, length(props) - 1L), 3L),
                          fit$types, fit$thresholds, fit$n_obs,
                          attr(cols, "constant_on_shared_rows"))
    grid <- seq(-0.9999, 0.9999, length.out = 4001)
    for (pair in 1:2) {
      terms <- stage$terms[stage$terms$pair == pair, ]
      at <- terms[rep(seq_len(nrow(terms)), length(grid)), ]
      r <- rep(grid, each = nrow(terms))
      q <- rowsum(at$weight * (term_bridges(at, r)$value - at$tau)^2,
                  rep(seq_along(grid), each = nrow(terms)))[, 1]
      # One local minimum on the grid, and the solution within a grid step
      # of it.
      expect_identical(sum(diff(sign(diff(q))) == 2), 1L)
      expect_lt(abs(stage$pairs$estimate[pair] - grid[which.min(q)]), 2 * diff(grid[1:2]))
    }
  }
})

test_that("an ordinal pair with extreme categories recovers rho (the average missed it)", {
  z <- latent_pair(5000, 0.7, 42)
  x <- data.frame(a = ordered(cut_at(z[, 1], c(.1, .8, .1))), b = ordered(cut_at(z[, 2], c(.1, .8, .1))),
                  s = (z[, 2] + rnorm(5000)) / sqrt(2) > 1.2)
  fit <- latent_cor(x)
  expect_lt(abs(fit$R["a", "b"] - 0.7), 0.03)
  expect_lt(abs(fit$R["a", "s"] - 0.7 / sqrt(2)), 0.03)
  expect_identical(as.character(fit$pairs$status), rep("ok", 3))
  expect_gt(abs(latent_cor(x, ordinal = "average")$R["a", "b"] - 0.7), 0.03)
})

test_that("ordinal = \"average\" is latent_cor_tau() on the stored tau, bit for bit, within reach", {
  set.seed(43)
  n <- 300
  z <- matrix(rnorm(n * 4), n) %*% chol(matrix(c(1, .5, -.3, .6, .5, 1, .2, .4, -.3, .2, 1, -.2,
                                                  .6, .4, -.2, 1), 4))
  x <- data.frame(w = exp(z[, 1]), g = ordered(cut_at(z[, 2], c(.2, .5, .3))),
                  s = z[, 3] > 0.6, h = ordered(cut_at(z[, 4], c(.1, .1, .6, .2))))
  x$copy <- x$s
  fit <- suppressWarnings(latent_cor(x, ordinal = "average", pd = FALSE))
  module <- latent_cor_tau(fit$tau, match(fit$column_variable, names(fit$types)),
                           fit$types, fit$thresholds)
  # Within reach: every pair with an estimate off the bound ("ok" or "weak").
  within <- !is.na(fit$pairs$estimate) & abs(fit$pairs$estimate) != 0.9999
  expect_true(sum(within) >= 9L)
  at <- cbind(match(fit$pairs$var1, names(x)), match(fit$pairs$var2, names(x)))
  expect_identical(fit$R_pointwise[at[within, ]], module[at[within, ]])
  expect_identical(fit$pairs$estimate[within], module[at[within, ]])
  # The copy of s is beyond reach: the bound, not the module's plateau point.
  expect_identical(fit$R_pointwise["s", "copy"], 0.9999)
  expect_lt(module["s", "copy"], 0.9999)
})

test_that("two rare independent binaries are flagged and at the bound, never an interior value", {
  set.seed(44)
  n <- 1e4
  for (ordinal in c("pooled", "average")) {
    for (rep in 1:3) {
      x <- data.frame(a = numeric(n), b = numeric(n))
      x$a[sample(n, 3)] <- 1
      x$b[sample(n, 3)] <- 1
      seen <- with_warnings(latent_cor(x, ordinal = ordinal))
      r <- seen$value$R_pointwise["a", "b"]
      expect_true(is.na(r) || abs(r) == 0.9999)
      expect_identical(as.character(seen$value$pairs$status), "weak")
      expect_identical(seen$warnings, paste0("1 pair barely identified by the data ('a'-'b'), ",
                                             "standard error above 0.5; see fit$pairs"))
    }
  }
})

test_that("a category of count 1 against a rare binary is weak", {
  set.seed(45)
  n <- 1000
  x <- data.frame(one = numeric(n), rare = numeric(n))
  x$one[7] <- 1
  x$rare[sample(n, 5)] <- 1
  # An ordinal variable whose two upper levels hold 2 rows and 1 row.
  x$ord <- ordered(c(rep(1, n - 3), 2, 2, 3)[sample(n)])
  fit <- suppressWarnings(latent_cor(x))
  expect_identical(as.character(fit$pairs$status), rep("weak", 3))
  expect_true(all(abs(fit$pairs$estimate) == 0.9999))
})

test_that("a duplicated column has latent correlation at least 0.999 with its copy, every type", {
  set.seed(46)
  n <- 500
  z <- rnorm(n)
  cases <- list(continuous = exp(z), binary = z > 0.4,
                ordinal = ordered(cut_at(z, c(.1, .3, .4, .2))),
                ordinal_extreme = ordered(cut_at(z, c(.02, .96, .02))))
  for (type in names(cases)) for (ordinal in c("pooled", "average")) {
    x <- data.frame(v = cases[[type]], copy = cases[[type]])
    fit <- suppressWarnings(latent_cor(x, ordinal = ordinal))
    expect_gte(fit$R["v", "copy"], 0.999, label = paste(type, ordinal))
  }
})

test_that("an ordinal level absent from a pair's rows leaves the pair to its other indicators", {
  set.seed(47)
  z <- latent_pair(600, 0.6, 47)
  x <- data.frame(g = ordered(cut_at(z[, 1], c(.3, .3, .4))), w = z[, 2])
  # w is observed only where g is not at its top level: the indicator g>2
  # is constant on the rows the pair shares.
  x$w[x$g == 3] <- NA
  seen <- with_warnings(latent_cor(x))
  expect_identical(seen$warnings, paste0(
    "1 pair estimated without the ordinal indicators constant on the rows it shares ",
    "('g'-'w'); see fit$pairs"))
  shared <- !is.na(x$w)
  alone <- latent_cor(data.frame(g = x$g[shared] > 1, w = x$w[shared]))$R["g", "w"]
  r <- seen$value$R_pointwise["g", "w"]
  expect_false(is.na(r))
  # Only g>1 carries information; its threshold comes from all of g's rows.
  expect_lt(abs(r - 0.6), 0.15)
  expect_identical(as.character(seen$value$pairs$status), "ok")
  # The average of the module's inversions cannot leave a column out.
  avg <- with_warnings(latent_cor(x, ordinal = "average"))
  expect_true(is.na(avg$value$R_pointwise["g", "w"]))
  expect_identical(as.character(avg$value$pairs$status), "uninformative")
  expect_true(is.finite(alone))
})

test_that("a pair's estimate does not depend on the other variables of the call", {
  set.seed(48)
  n <- 400
  z <- matrix(rnorm(n * 5), n) %*% chol(0.5 * diag(5) + 0.5)
  x <- data.frame(a = ordered(cut_at(z[, 1], c(.1, .8, .1))), b = exp(z[, 2]), c = z[, 3] > 1,
                  d = ordered(cut_at(z[, 4], c(.2, .2, .2, .4))), e = ordered(cut_at(z[, 5], c(.5, .5))))
  full <- latent_cor(x, pd = FALSE)
  # Blocks keep the variables' order (a pair's two variables in the same
  # roles).
  for (keep in list(c("a", "d"), c("b", "d", "e"), c("a", "c"))) {
    part <- latent_cor(x[keep], pd = FALSE)
    expect_identical(part$R_pointwise, full$R_pointwise[keep, keep], label = paste(keep, collapse = ""))
  }
})

test_that("the pairs table has one row per pair with its type, rows, estimate and status", {
  fit <- suppressWarnings(latent_cor(mtcars[, c("mpg", "am", "gear", "vs")]))
  expect_identical(names(fit$pairs), c("var1", "var2", "type1", "type2", "n", "tau", "estimate",
                                       "status"))
  expect_identical(nrow(fit$pairs), 6L)
  expect_identical(fit$pairs$estimate, fit$R_pointwise[cbind(fit$pairs$var1, fit$pairs$var2)])
  expect_identical(levels(fit$pairs$status), c("ok", "boundary", "weak", "uninformative", "missing"))
  expect_identical(fit$pairs$n, rep(32L, 6))
})

test_that("'ordinal' is checked", {
  err <- expect_error(latent_cor(mtcars[, 1:3], ordinal = "median"), class = "tavrek_error")
  expect_identical(conditionMessage(err), "'ordinal' must be one of \"pooled\", \"average\"")
  expect_identical(latent_cor(mtcars[, c(1, 3, 4)], ordinal = "av")$ordinal, "average")
})

test_that("one warning per kind of problem counts and names its pairs, and use = \"everything\" only blanks", {
  set.seed(49)
  n <- 2000
  z <- rnorm(n)
  x <- data.frame(g = ordered(cut_at(z, c(.3, .4, .3))), a = numeric(n), b = numeric(n))
  x$copy <- as.integer(x$g) > 1
  x$a[sample(n, 2)] <- 1
  x$b[sample(n, 2)] <- 1
  seen <- with_warnings(latent_cor(x[c("g", "copy", "a", "b")]))
  status <- setNames(as.character(seen$value$pairs$status),
                     paste(seen$value$pairs$var1, seen$value$pairs$var2))
  expect_identical(status[["g copy"]], "boundary")
  expect_identical(status[["a b"]], "weak")
  expect_identical(seen$warnings, c(
    "3 pairs at the bound of [-0.9999, 0.9999] ('g'-'copy', 'copy'-'a', 'copy'-'b'); see fit$pairs",
    "1 pair barely identified by the data ('a'-'b'), standard error above 0.5; see fit$pairs"))
  # use = "everything": a variable with a missing value has NA pairs,
  # status "missing", and no warning about shared rows.
  y <- x[c("g", "copy")]
  y$w <- z + rnorm(n)
  y$g[5] <- NA
  seen <- with_warnings(latent_cor(y, use = "everything"))
  expect_identical(as.character(seen$value$pairs$status), c("missing", "missing", "ok"))
  expect_identical(seen$value$R_pointwise[["g", "g"]], 1)
  expect_false(any(grepl("fewer than 2 observed rows", seen$warnings)))
})
