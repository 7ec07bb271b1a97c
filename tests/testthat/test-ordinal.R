# The pooled estimator for pairs with an ordinal variable, the bound for
# taus out of the bridges' reach, and the per-pair diagnostics.

cut_at <- function(z, props) findInterval(z, qnorm(cumsum(props)[-length(props)])) + 1L

latent_pair <- function(n, rho, seed) {
  set.seed(seed)
  z1 <- rnorm(n)
  cbind(z1, rho * z1 + sqrt(1 - rho^2) * rnorm(n))
}

test_that("the reference bridges are the closed forms at zero thresholds and their slopes the derivatives", {
  r <- c(-0.95, -0.3, 0, 0.4, 0.9)
  expect_equal(bridge_bc(r, 0), 2 / pi * asin(r / sqrt(2)), tolerance = 1e-12)
  expect_equal(bridge_bb(r, 0, 0), asin(r) / pi, tolerance = 1e-12)
  h <- 1e-5
  cases <- list(term_fun(list(kind = "bc", dj = -0.7)),
                term_fun(list(kind = "bb", dj = 1.2, dk = -0.4)))
  for (case in cases) {
    expect_equal(case$slope(r), (case$f(r + h) - case$f(r - h)) / (2 * h), tolerance = 1e-6)
  }
})

test_that("the reference residual variances match the spread of simulated tau residuals", {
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
  model <- c(residual_var_ref(list(kind = "bb", dj = 0.8, dk = -0.3), rho),
             residual_var_ref(list(kind = "bc", dj = 0.8), rho)) / n
  # 400 replications: the variance's relative sampling error is about 7%.
  expect_equal(apply(e, 1, var), model, tolerance = 0.25, ignore_attr = TRUE)
})

# The pair stage's kernel on terms given directly: per pair its rows n, rule
# (pooled or not) and module estimate.
pair_kernel <- function(terms, n, pooled, module = rep(NA_real_, length(n)), threads = 1L) {
  first <- c(0L, cumsum(tabulate(terms$pair, length(n))))
  .Call(tk_pair_stage, first, terms$kind == "bb", terms$dj, terms$dk, terms$tau, as.double(n),
        pooled, module, 0.5, 0.95, c(0, 0), FALSE, threads, TRUE)
}

test_that("the weak test decides as the exact standard error does, on both sides of the limit", {
  # Terms of three pairs left to the module at the estimates r (tau 0,
  # within reach): one "bc"
  # term; three "bc" terms; two "bb" terms. The kernel first bounds the
  # variances of "bc" terms at r, then computes them where the bound leaves
  # the pair above the limit.
  terms <- data.frame(pair = c(1L, 2L, 2L, 2L, 3L, 3L), kind = c("bc", "bc", "bc", "bc", "bb", "bb"),
                      dj = c(2.2, -1.9, 1.7, 2.1, 1.6, -1.4), dk = c(NA, NA, NA, NA, -1.5, 1.3),
                      tau = 0)
  r <- c(0.6, -0.3, 0.6)
  # The standard error for n = 1 at r and at 0; the larger decides (at 0
  # for these "bc" pairs, at r for the "bb" pair).
  se_at <- function(p, at) {
    t <- terms[terms$pair == p, ]
    v <- vapply(seq_len(nrow(t)), function(i) residual_var_ref(t[i, ], at), 0)
    s <- vapply(seq_len(nrow(t)), function(i) term_fun(t[i, ])$slope(at), 0)
    1 / sqrt(sum(s^2 / v))
  }
  exact_se <- vapply(1:3, function(p) max(se_at(p, r[p]), se_at(p, 0)), 0)
  for (f in c(-0.01, 0.01)) {
    n <- (exact_se / (0.5 * (1 + f)))^2
    fit <- pair_kernel(terms, n, rep(FALSE, 3), r)
    expect_identical(fit$weak, rep(f > 0, 3))
    expect_identical(fit$estimate, r)
  }
})

test_that("the solver's sides: within reach, beyond the upper end, beyond the lower end", {
  terms <- list(pair = c(1L, 1L, 2L, 3L, 3L), kind = c("bb", "bb", "bc", "bc", "bc"),
                dj = c(0.3, -0.2, 1.8, 0.4, -0.6), dk = c(0.5, 1.0, NA, NA, NA))
  reach <- bridge_bc(latent_bound, 1.8)
  terms$tau <- c(0.1, 0.05, reach + 0.01, -0.45, -0.5)
  fit <- solve_pooled(terms, rep(1, 5), 3L)
  expect_identical(fit$side, c(0L, 1L, -1L))
  expect_identical(fit$estimate[2:3], c(latent_bound, -latent_bound))
  want <- solve_ref(lapply(1:2, function(i) term_fun(lapply(terms, `[`, i))), terms$tau[1:2], c(1, 1))
  expect_equal(fit$estimate[1], want$estimate, tolerance = 1e-12)
  # A pair without terms has no estimate.
  expect_identical(solve_pooled(lapply(terms, `[`, 3), 1, 2L)$estimate, c(NA, latent_bound))
})

test_that("the pooled solution is the grid minimum of its objective", {
  ks <- list(c(.1, .8, .1), c(.05, .15, .3, .35, .15))
  for (seed in 1:2) for (props in ks) {
    z <- latent_pair(400, 0.6, seed)
    x <- data.frame(a = ordered(cut_at(z[, 1], props)), b = ordered(cut_at(z[, 2], props)),
                    c = exp(0.8 * z[, 2] + 0.6 * rnorm(400)))
    fit <- latent_cor(x)
    cols <- tau_a_pairwise(encode_variables(as.list(x), fit$types)$X)
    stage <- latent_pairs(cols, c(1L, rep(1L, length(props) - 2L), rep(2L, length(props) - 1L), 3L),
                          fit$types, fit$thresholds, fit$n_obs,
                          attr(cols, "constant_on_shared_rows"), threads = 1L)
    grid <- seq(-0.9999, 0.9999, length.out = 201)
    for (pair in 1:2) {
      terms <- stage$terms[stage$terms$pair == pair, ]
      fs <- lapply(seq_len(nrow(terms)), function(i) term_fun(terms[i, ]))
      q <- function(r) sum(terms$weight * (vapply(fs, function(f) f$f(r), 0) - terms$tau)^2)
      on_grid <- vapply(grid, q, 0)
      # One local minimum on the grid, the solution within a grid step of
      # it and no worse than any grid point.
      expect_identical(sum(diff(sign(diff(on_grid))) == 2), 1L)
      expect_lt(abs(stage$pairs$estimate[pair] - grid[which.min(on_grid)]), diff(grid[1:2]))
      expect_lte(q(stage$pairs$estimate[pair]), min(on_grid))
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
                                             "standard error above 0.5 or a level of fewer than 30 rows, no interval; see fit$pairs"))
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
  # copy against a rare binary (2 events in 2000 rows) has an empty cell:
  # at the bound, and too weakly identified there for an estimate.
  expect_identical(status[["copy a"]], "weak")
  # g against a rare binary: every indicator term has the rare level.
  expect_identical(status[["g a"]], "weak")
  expect_identical(seen$warnings, c(
    "1 pair at the bound of [-0.9999, 0.9999] ('g'-'copy'); see fit$pairs",
    "5 pairs barely identified by the data ('g'-'a', 'g'-'b', 'copy'-'a', ...), standard error above 0.5 or a level of fewer than 30 rows, no interval; see fit$pairs"))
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
