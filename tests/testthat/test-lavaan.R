# lavaan_moments() and latent_sem(): lavaan's inputs in lavaan's order, the
# loadings against lavaan's own polychoric fit, and the coverage of the
# loadings' intervals on data from a known factor model.

# A one-factor sample: two continuous items with skewed margins, a
# four-level ordinal and a binary item.
one_factor_sample <- function(n, loadings = c(0.8, 0.7, 0.6, 0.5)) {
  z <- outer(stats::rnorm(n), loadings) +
    sweep(matrix(stats::rnorm(4 * n), n), 2, sqrt(1 - loadings^2), `*`)
  data.frame(c1 = exp(z[, 1]), c2 = z[, 2]^3, o = findInterval(z[, 3], c(-1, 0.2, 1)),
             b = as.numeric(z[, 4] > 0.5))
}

test_that("lavaan_moments() gives the matrix, N vcov() in lavaan's order and the weights", {
  set.seed(11)
  x <- one_factor_sample(200)
  x$c2[1:15] <- NA
  x$o[10:30] <- NA
  fit <- latent_cor(x, se = TRUE)
  vars <- c("o", "c1", "b", "c2")
  # lavaan's order: the lower triangle column by column, (2,1), (3,1),
  # (4,1), (3,2), (4,2), (4,3); vcov() names each pair in the order of x.
  pairs <- c("c1:o", "o:b", "c2:o", "c1:b", "c1:c2", "c2:b")
  shared <- min(crossprod(!is.na(as.matrix(x[vars]))))
  for (weights in c("diagonal", "full", "identity")) {
    m <- lavaan_moments(fit, vars, weights = weights)
    expect_equal(m$sample.nobs, shared)
    expect_identical(m$sample.cov, fit$R_pointwise[vars, vars])
    expect_identical(rownames(m$NACOV), pairs)
    expect_equal(m$NACOV, m$sample.nobs * vcov(fit)[pairs, pairs])
    expected_w <- switch(weights, diagonal = diag(1 / diag(m$NACOV)), full = solve(m$NACOV),
                         identity = diag(6))
    expect_equal(m$WLS.V, expected_w, ignore_attr = TRUE, label = weights)
  }
  expect_identical(lavaan_moments(fit, vars, nobs = 500)$NACOV, 500 * vcov(fit)[pairs, pairs])
  expect_identical(rownames(lavaan_moments(fit)$sample.cov), names(x))
})

test_that("lavaan_moments() hands lavaan the adjusted matrix when the pairwise one is not positive definite", {
  # Three pairs on three disjoint sets of rows: a and b, b and c close to
  # +1, a and c close to -1, which no correlation matrix allows.
  set.seed(5)
  z <- rnorm(180)
  e <- rnorm(180, sd = 0.3)
  x <- data.frame(a = NA_real_, b = NA_real_, c = NA_real_)[rep(1, 180), ]
  r1 <- 1:60
  r2 <- 61:120
  r3 <- 121:180
  x$a[r1] <- z[r1]
  x$b[r1] <- z[r1] + e[r1]
  x$b[r2] <- z[r2]
  x$c[r2] <- z[r2] + e[r2]
  x$a[r3] <- z[r3]
  x$c[r3] <- -z[r3] + e[r3]
  fit <- suppressWarnings(latent_cor(x, se = TRUE))
  expect_true(fit$adjusted)
  expect_warning(m <- lavaan_moments(fit),
                 paste0("the pairwise estimates of 'variables' do not form a positive definite ",
                        "matrix; 'sample.cov' is the adjusted matrix, which 'NACOV' describes ",
                        "only approximately"),
                 fixed = TRUE, class = "tavrek_warning")
  expect_identical(m$sample.cov, fit$R)
  expect_identical(m$sample.nobs, 60L)
  # A positive definite part of it goes as it is.
  expect_identical(lavaan_moments(fit, c("a", "b"))$sample.cov, fit$R_pointwise[1:2, 1:2])
})

test_that("lavaan_moments() and latent_sem() refuse what lavaan cannot use", {
  set.seed(12)
  x <- one_factor_sample(100)
  fit <- latent_cor(x, se = TRUE)
  # (Its warning about the bound is not what is tested here.)
  twin <- suppressWarnings(latent_cor(cbind(x, b2 = x$b), se = TRUE))
  cases <- list(
    list(quote(lavaan_moments(latent_cor(x))),
         "lavaan_moments() needs a fit made with latent_cor(..., se = TRUE)"),
    list(quote(lavaan_moments(x)), "'fit' must be a fit of latent_cor()"),
    list(quote(lavaan_moments(fit, c("c1", "zz"))), "'variables' names no variable of 'fit': 'zz'"),
    list(quote(lavaan_moments(fit, c("c1", "o", "c1"))), "'variables' names a variable twice: 'c1'"),
    list(quote(lavaan_moments(fit, "c1")), "'variables' must name at least two variables of 'fit'"),
    list(quote(lavaan_moments(fit, nobs = 0)), "'nobs' must be a number of rows of at least 2"),
    list(quote(lavaan_moments(fit, weights = "ml")),
         "'weights' must be one of \"diagonal\", \"full\", \"identity\""),
    list(quote(lavaan_moments(twin)),
         paste0("the pair 'b'-'b2' (status \"boundary\") has no standard error, which ",
                "lavaan_moments() needs for every pair; leave one of its variables out")))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tavrek_error")
  }
  skip_if_not_installed("lavaan")
  sem_cases <- list(
    list(quote(latent_sem(fit, "f =~ c1 + c2 + o", estimator = "ML")),
         paste0("'estimator' must be a least squares estimator of lavaan (\"DWLS\", ",
                "\"WLSM\", \"WLSMV\", \"WLSMVS\", \"WLS\", \"ULS\", \"ULSM\", \"ULSMV\", ",
                "\"ULSMVS\"), not \"ML\"")),
    list(quote(latent_sem(fit, "f =~ c1 + c2 + o + z1 + z2")),
         "the model's variables are not all in 'fit': 'z1', 'z2'"),
    list(quote(latent_sem(fit, "f =~ c1 + c2 + o", conditional.x = TRUE)),
         "latent_sem() fits the joint correlation matrix; 'conditional.x = TRUE' needs raw data"),
    list(quote(latent_sem(fit, "f =~ c1 + c2 + o", fun = "growth")),
         "'fun' must be one of \"cfa\", \"sem\", \"lavaan\""))
  for (case in sem_cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tavrek_error")
  }
})

test_that("loadings from tavrek's matrix come close to lavaan's polychoric fit on bfi", {
  skip_on_cran()
  skip_if_not_installed("lavaan")
  skip_if_not_installed("psych")
  data("bfi", package = "psych", envir = environment())
  items <- stats::na.omit(bfi[, paste0("A", 1:5)])
  model <- "f =~ A1 + A2 + A3 + A4 + A5"
  poly <- lavaan::cfa(model, data = items, ordered = TRUE, std.lv = TRUE)
  fit <- latent_cor(items, se = TRUE)
  sem <- latent_sem(fit, model, std.lv = TRUE)
  loads <- function(f) {
    pe <- lavaan::parameterEstimates(f)
    pe[pe$op == "=~", c("est", "se")]
  }
  ours <- loads(sem)
  theirs <- loads(poly)
  # Observed: largest difference 0.020 (A1); standard errors 1.18 to 1.41
  # times the polychoric ones (the rank-based matrix is less efficient on
  # six-level items; bench/sem_bfi.R: 0.89 to 0.97 times a bootstrap's
  # spread, the polychoric ones 0.70 to 0.87). A fault in NACOV's scale or
  # order would move them far out of this range.
  expect_lt(max(abs(ours$est - theirs$est)), 0.05)
  expect_true(all(ours$se / theirs$se > 1 & ours$se / theirs$se < 1.6))
  # latent_sem() is lavaan_moments() handed to lavaan with its options.
  by_hand <- do.call(lavaan::cfa, c(list(model), lavaan_moments(fit, paste0("A", 1:5)),
                                    list(estimator = "WLSMV", correlation = TRUE,
                                         ordered = FALSE, std.lv = TRUE)))
  expect_equal(loads(by_hand), ours)
})

test_that("the loadings' 95% intervals cover on non-normal and ordinal data", {
  skip_on_cran()
  skip_if_not_installed("lavaan")
  set.seed(2027)
  truth <- c(c1 = 0.8, c2 = 0.7, o = 0.6, b = 0.5)
  model <- "f =~ c1 + c2 + o + b"
  reps <- 100
  est <- se <- matrix(NA_real_, reps, 4, dimnames = list(NULL, names(truth)))
  for (r in seq_len(reps)) {
    fit <- latent_cor(one_factor_sample(300, truth), se = TRUE)
    pe <- lavaan::parameterEstimates(latent_sem(fit, model, std.lv = TRUE))
    pe <- pe[pe$op == "=~", ]
    est[r, pe$rhs] <- pe$est
    se[r, pe$rhs] <- pe$se
  }
  covered <- abs(sweep(est, 2, truth)) <= stats::qnorm(0.975) * se
  # Observed with this seed: pooled coverage 0.96, SE / SD 1.03 to 1.12
  # (bench/sem_coverage.R: 0.93 to 0.96 per loading over 1000 data sets).
  # The 400 intervals come from 100 data sets, four each; the bounds leave
  # room for that dependence.
  expect_gt(mean(covered), 0.91)
  expect_lt(mean(covered), 0.985)
  ratio <- colMeans(se) / apply(est, 2, stats::sd)
  expect_true(all(ratio > 0.8 & ratio < 1.25), label = paste(round(ratio, 2), collapse = " "))
})
