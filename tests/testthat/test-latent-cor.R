# latent_cor end to end: the use options against stats::cor, the warnings
# for degenerate columns and pairs, the nearest-correlation adjustment, and
# the argument checks.

# Continuous columns without ties, so that tau-a is stats::cor's Kendall
# tau-b and two continuous variables' latent correlation is sin(pi/2 tau).
continuous_with_gaps <- function() {
  set.seed(31)
  n <- 60
  z <- matrix(rnorm(n * 4), n) %*% chol(matrix(c(1, .6, .3, -.2, .6, 1, .1, .3,
                                                 .3, .1, 1, .4, -.2, .3, .4, 1), 4))
  x <- data.frame(a = z[, 1], b = exp(z[, 2]), c = z[, 3]^3, d = z[, 4])
  x$a[c(2, 9, 30)] <- NA
  x$c[c(9, 40:44)] <- NA
  x$d[50] <- NaN
  x
}

test_that("each use option gives what stats::cor gives for the same rows", {
  x <- continuous_with_gaps()
  for (use in c("everything", "complete.obs", "pairwise.complete.obs")) {
    fit <- latent_cor(x, use = use, pd = FALSE)
    want <- sin(pi / 2 * cor(x, use = use, method = "kendall"))
    expect_equal(fit$R_pointwise, want, tolerance = 1e-13, label = use)
    expect_identical(fit$use, use)
  }
  expect_error(cor(x, use = "all.obs"))
  err <- expect_error(latent_cor(x, use = "all.obs"), class = "tavrek_error")
  expect_identical(conditionMessage(err),
                   "column 'a' of 'x' has missing values, which use = \"all.obs\" does not allow")
  full <- x[complete.cases(x), ]
  expect_identical(latent_cor(full, use = "all.obs")$R, latent_cor(full, use = "everything")$R)
  expect_identical(latent_cor(x, use = "pairwise")$use, "pairwise.complete.obs")
})

test_that("the counts of observations follow the rows each pair used", {
  x <- continuous_with_gaps()
  observed <- !is.na(as.matrix(x))
  pairwise <- latent_cor(x)$n_obs
  expect_identical(pairwise, matrix(as.integer(crossprod(observed)), 4, 4,
                                    dimnames = list(names(x), names(x))))
  expect_true(all(latent_cor(x, use = "complete.obs")$n_obs == sum(complete.cases(x))))
  everything <- latent_cor(x, use = "everything")$n_obs
  expect_identical(everything["b", "b"], 60L)
  expect_identical(unname(everything["a", ]), c(0L, 0L, 0L, 0L))
})

test_that("complete.obs takes thresholds from the complete rows, pairwise from each variable", {
  x <- data.frame(b = c(0, 1, 1, 0, 1, 1, 0, 1), v = c(NA, NA, 3.5, 1, 2, 8, 6, 4),
                  o = c(1, 2, 3, 3, 2, 1, 1, NA))
  # Eight rows barely identify the binary's pairs: each call warns.
  expect_warning(pairwise <- latent_cor(x), class = "tavrek_warning")
  expect_identical(pairwise$thresholds$b, qnorm(3 / 8))
  expect_identical(pairwise$thresholds$o, qnorm(c(3 / 7, 5 / 7)))
  complete <- suppressWarnings(latent_cor(x, use = "complete.obs"))
  expect_identical(complete, suppressWarnings(latent_cor(x[complete.cases(x), ], use = "complete.obs")))
  expect_identical(complete$thresholds$b, qnorm(2 / 5))
})

test_that("infinite values are ranks and NaN is missing", {
  set.seed(32)
  x <- data.frame(a = rnorm(40), b = rbinom(40, 1, 0.4), c = sample(1:3, 40, TRUE))
  top <- which.max(x$a)
  inf <- x
  inf$a[top] <- Inf
  expect_identical(latent_cor(inf)$R, latent_cor(x)$R)
  with_nan <- with_na <- x
  with_nan$a[5] <- NaN
  with_na$a[5] <- NA
  expect_identical(latent_cor(with_nan), latent_cor(with_na))
})

test_that("degenerate columns and pairs warn, are NA, and leave the rest as it was", {
  set.seed(33)
  base <- data.frame(a = rnorm(30), b = rbinom(30, 1, 0.5), c = sample(1:4, 30, TRUE))
  sparse <- base
  sparse$a[1:20] <- NA
  sparse$b[22:30] <- NA
  # b is observed only where c is at its lowest level: tau-a of b and c is 0
  # on the rows they share, whatever their relation (gave a correlation of
  # about 0 without a word).
  flat <- base
  flat$b[flat$c != 1] <- NA
  cases <- list(
    list(label = "single value", x = cbind(base, k = 3), bad = "k",
         warnings = "column 'k' has a single distinct value; its row and column are NA"),
    list(label = "all missing", x = cbind(base, e = NA_real_), bad = "e",
         warnings = "column 'e' has no non-missing values; its row and column are NA"),
    list(label = "a pair observed together in one row", x = sparse, bad = character(0), pair = c("a", "b"),
         warnings = c("1 pair shares fewer than 2 observed rows, its correlation NA ('a'-'b'); see fit$pairs",
                      "some latent correlations are NA; the matrix was not checked for positive definiteness")),
    list(label = "a variable constant on the rows a pair shares", x = flat, bad = character(0), pair = c("b", "c"),
         warnings = c("1 pair has a variable constant on the rows it shares, its correlation NA ('b'-'c'); see fit$pairs",
                      "some latent correlations are NA; the matrix was not checked for positive definiteness"))
  )
  for (case in cases) {
    seen <- with_warnings(latent_cor(case$x))
    expect_identical(seen$warnings, case$warnings, label = case$label)
    fit <- seen$value
    for (v in case$bad) {
      expect_true(all(is.na(fit$R_pointwise[v, ])) && all(is.na(fit$R_pointwise[, v])),
                  label = case$label)
    }
    ok <- setdiff(names(base), case$bad)
    if (is.null(case$pair)) {
      expect_identical(fit$R_pointwise[ok, ok], latent_cor(base)$R_pointwise, label = case$label)
    } else {
      expect_true(is.na(fit$R_pointwise[case$pair[1], case$pair[2]]))
      expect_identical(sum(is.na(fit$R_pointwise)), 2L)
      expect_false(fit$adjusted)
    }
  }
})

test_that("a matrix that is not positive semi-definite is replaced by the nearest correlation matrix", {
  # Three pairs, each observed on its own rows, with correlations no
  # correlation matrix has: a ~ b, a ~ c, but b ~ -c.
  set.seed(34)
  m <- 300
  u <- rnorm(m)
  blank <- rep(NA_real_, m)
  x <- data.frame(a = c(u, u, blank), b = c(u + rnorm(m, sd = .2), blank, u),
                  c = c(blank, u + rnorm(m, sd = .2), -u + rnorm(m, sd = .2)))
  fit <- latent_cor(x)
  expect_true(fit$adjusted)
  expect_lt(fit$min_eigenvalue, -0.5)
  expect_equal(fit$min_eigenvalue, min(eigen(fit$R_pointwise)$values), tolerance = 1e-12)
  expect_identical(diag(fit$R), c(a = 1, b = 1, c = 1))
  expect_gt(min(eigen(fit$R)$values), -1e-10)
  skip_if_not_installed("Matrix")
  near <- as.matrix(Matrix::nearPD(fit$R_pointwise, corr = TRUE)$mat)
  expect_lt(norm(unname(fit$R) - near, "F"), 1e-6)
  expect_identical(dimnames(fit$R), dimnames(fit$R_pointwise))
  unadjusted <- latent_cor(x, pd = FALSE)
  expect_identical(unadjusted$R, fit$R_pointwise)
  expect_false(unadjusted$adjusted)
})

test_that("bad arguments of latent_cor are errors naming them", {
  x <- data.frame(a = c(1, NA, 3), b = c(NA, 1, NA))
  cases <- list(
    list(call = quote(latent_cor(x, use = "kendall")), msg = paste0(
      "'use' must be one of \"everything\", \"all.obs\", \"complete.obs\", \"pairwise.complete.obs\"")),
    list(call = quote(latent_cor(x, use = c("everything", "all.obs"))), msg = paste0(
      "'use' must be one of \"everything\", \"all.obs\", \"complete.obs\", \"pairwise.complete.obs\"")),
    list(call = quote(latent_cor(x, pd = NA)), msg = "'pd' must be TRUE or FALSE"),
    list(call = quote(latent_cor(x, pd = "yes")), msg = "'pd' must be TRUE or FALSE"),
    list(call = quote(latent_cor(x, threads = 0)), msg = "'threads' must be a whole number of at least 1"),
    list(call = quote(latent_cor(x, threads = 1.5)), msg = "'threads' must be a whole number of at least 1"),
    list(call = quote(latent_cor(x, use = "complete.obs")),
         msg = "'x' has no complete rows, which use = \"complete.obs\" needs")
  )
  for (case in cases) {
    err <- expect_error(eval(case$call), class = "tavrek_error")
    expect_identical(conditionMessage(err), case$msg)
  }
})

test_that("the pairs' warnings are one line per kind, singular or plural, three pairs named", {
  pairs <- data.frame(var1 = c("a", "a", "a", "b", "b", "c"), var2 = c("b", "c", "d", "c", "d", "d"),
                      status = factor(c("boundary", "boundary", "weak", "boundary", "boundary",
                                        "uninformative"), pair_status_levels))
  seen <- with_warnings(warn_pairs(pairs, few = c(TRUE, TRUE, rep(FALSE, 4)),
                                   partial = c(rep(FALSE, 4), TRUE, FALSE)))
  expect_identical(seen$warnings, c(
    "2 pairs share fewer than 2 observed rows, their correlations NA ('a'-'b', 'a'-'c'); see fit$pairs",
    "1 pair has a variable constant on the rows it shares, its correlation NA ('c'-'d'); see fit$pairs",
    "1 pair estimated without the ordinal indicators constant on the rows it shares ('b'-'d'); see fit$pairs",
    "4 pairs at the bound of [-0.9999, 0.9999] ('a'-'b', 'a'-'c', 'b'-'c', ...); see fit$pairs",
    "1 pair barely identified by the data ('a'-'d'), standard error above 0.5 or a level of fewer than 30 rows, no interval; see fit$pairs"))
  expect_identical(with_warnings(warn_pairs(pairs[0, ], logical(0), logical(0)))$warnings,
                   character(0))
  # few = NULL: no pair is flagged so; a count is written as a whole number
  # however large.
  many <- 100000L
  wide <- data.frame(var1 = rep("a", many), var2 = paste0("v", seq_len(many)),
                     status = factor(rep("boundary", many), pair_status_levels))
  expect_identical(with_warnings(warn_pairs(wide, NULL, logical(many)))$warnings,
                   "100000 pairs at the bound of [-0.9999, 0.9999] ('a'-'v1', 'a'-'v2', 'a'-'v3', ...); see fit$pairs")
})

test_that("columns without values or with a single value get one warning per kind", {
  x <- data.frame(a = c(1.5, 2, 3, 4), e1 = NA_real_, e2 = NA_real_, k1 = 1, k2 = 2, k3 = 3, k4 = 4)
  seen <- with_warnings(latent_cor(x))
  expect_identical(seen$warnings[1:2], c(
    "2 columns have no non-missing values ('e1', 'e2'); their rows and columns are NA",
    "4 columns have a single distinct value ('k1', 'k2', 'k3', ...); their rows and columns are NA"))
  expect_identical(capture.output(print(seen$value))[1],
                   "Latent correlations of 7 variables: 1 continuous, 0 binary, 0 ordinal, 6 unusable (no values, or a single value)")
})

test_that("use = \"everything\" leaves the pairs of incomplete variables missing, truncated ones too", {
  set.seed(31)
  z <- matrix(stats::rnorm(800), 200)
  x <- cbind(t = pmax(0, z[, 1]), c = z[, 2], c2 = z[, 2] + z[, 3], o = round(z[, 4]))
  for (gaps in list(colnames(x), c("t", "o"))) {
    y <- x
    for (g in gaps) y[sample(200, 3), g] <- NA
    fit <- suppressWarnings(latent_cor(y, types = c(t = "truncated"), use = "everything",
                                       pd = FALSE))
    gone <- colnames(y) %in% gaps
    bad <- gone[match(fit$pairs$var1, colnames(y))] | gone[match(fit$pairs$var2, colnames(y))]
    expect_identical(as.character(fit$pairs$status[bad]), rep("missing", sum(bad)))
    expect_false(any(fit$pairs$status[!bad] == "missing"))
    expect_true(all(is.na(fit$R[gone, ][, -which(gone)])))
  }
})
