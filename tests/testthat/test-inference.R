# Standard errors, confidence intervals and vcov() of latent_cor(): the
# linearisation against leave-one-out changes, the standard errors against
# a bootstrap, and the methods' contracts.

# A latent Gaussian sample with every kind of variable: exp() and cubed
# continuous margins, a binary, a four- and a three-level ordinal.
mixed_sample <- function(n, seed, rho = 0.5) {
  set.seed(seed)
  S <- matrix(rho, 5, 5)
  diag(S) <- 1
  z <- matrix(rnorm(n * 5), n) %*% chol(S)
  data.frame(c1 = exp(z[, 1]), c2 = z[, 2]^3, b = as.numeric(z[, 3] > 0.3),
             o4 = findInterval(z[, 4], c(-0.8, 0, 0.9)), o3 = findInterval(z[, 5], c(-0.3, 1)))
}

# psi of every pair of a fit made with se = TRUE.
fit_influence <- function(fit) {
  plan <- fit$inference
  tavrek:::pair_influence(plan$X, plan$delta, plan$terms, length(plan$var1))
}

test_that("the linearisation follows the leave-one-out changes of every kind of pair", {
  skip_on_cran()
  x <- mixed_sample(150, 41)
  x$c2[c(3, 50:55)] <- NA
  x$o4[c(7, 60:64)] <- NA
  x$b[90] <- NA
  # (Not ordinal = "average": its inversions of flat bridges are far from
  # linear at this n; the pooled equation is what the expansion is for.)
  fit <- latent_cor(x, se = TRUE)
  psi <- fit_influence(fit)
  r <- fit$pairs$estimate
  loo <- t(vapply(seq_len(nrow(x)), function(i) {
    r - latent_cor(x[-i, ], pd = FALSE)$pairs$estimate
  }, r))
  for (q in seq_along(r)) {
    label <- paste(fit$pairs$var1[q], fit$pairs$var2[q])
    # Observed: largest difference 0.03 to 0.11 of sd(psi), 0.17 for the two
    # ordinals (their capped weights move with the data, which the expansion
    # holds fixed); correlation above 0.996.
    expect_lt(max(abs(psi[, q] - loo[, q])) / sd(psi[, q]), 0.2, label = label)
    expect_gt(cor(psi[, q], loo[, q]), 0.995, label = label)
  }
})

test_that("the standard errors agree with a bootstrap of the same estimator within 15%", {
  skip_on_cran()
  x <- mixed_sample(300, 42)
  fit <- latent_cor(x, se = TRUE)
  set.seed(43)
  boot <- replicate(200, latent_cor(x[sample(nrow(x), replace = TRUE), ], pd = FALSE)$pairs$estimate)
  ratio <- fit$pairs$se / apply(boot, 1L, sd)
  # Observed ratios 0.91 to 1.04.
  expect_true(all(abs(ratio - 1) < 0.15), label = paste(round(ratio, 3), collapse = " "))
})

test_that("the standard errors are vcov()'s diagonal on every route", {
  # Standard errors reduce each pair's psi without keeping it; vcov() forms psi.
  base <- mixed_sample(120, 45)
  gaps <- base
  gaps$c2[c(4, 30:33)] <- NA
  gaps$o4[c(9, 70)] <- NA
  tied <- base
  tied$c1 <- round(tied$c1, 1)
  cases <- list(complete = list(x = base), gaps = list(x = gaps), ties = list(x = tied),
                average = list(x = base, ordinal = "average"))
  for (name in names(cases)) {
    fit <- do.call(latent_cor, c(cases[[name]], list(se = TRUE)))
    se <- fit$pairs$se
    expect_true(all(!is.na(se)), label = name)
    expect_equal(sqrt(diag(vcov(fit))), se, ignore_attr = TRUE, tolerance = 1e-12, label = name)
  }
})

test_that("se = TRUE adds standard errors and intervals, NA at the bound", {
  x <- mixed_sample(200, 44)
  # A binary that copies the sign of c1 puts its pair with c1 at the bound.
  x$edge <- as.numeric(x$c1 > 1)
  expect_warning(fit <- latent_cor(x, se = TRUE), class = "tavrek_warning")
  pairs <- fit$pairs
  edge <- pairs$status == "boundary"
  expect_true(any(edge))
  expect_true(all(is.na(pairs$se[edge]) & is.na(pairs$lower[edge]) & is.na(pairs$upper[edge])))
  ok <- pairs$status == "ok"
  expect_true(all(pairs$se[ok] > 0 & pairs$lower[ok] < pairs$estimate[ok] &
                    pairs$upper[ok] > pairs$estimate[ok]))
  expect_identical(unname(fit$se[cbind(pairs$var1, pairs$var2)]), pairs$se)
  expect_identical(unname(diag(fit$se)), rep(0, ncol(x)))
  # confint() at 95% is the pairs table's interval; vcov()'s diagonal the squared errors.
  ci <- confint(fit)
  expect_identical(names(ci), c("var1", "var2", "estimate", "lower", "upper"))
  expect_identical(ci$lower, pairs$lower)
  expect_identical(confint(fit, "c1:b", level = 0.9), confint(fit, 2L, level = 0.9))
  expect_lt(confint(fit, "c1:b", level = 0.9)$upper, ci$upper[2L])
  V <- vcov(fit)
  expect_identical(dimnames(V)[[1L]], paste(pairs$var1, pairs$var2, sep = ":"))
  expect_equal(sqrt(diag(V))[!edge], pairs$se[!edge], ignore_attr = TRUE, tolerance = 1e-12)
  expect_true(all(is.na(V[edge, ])))
  # Without se = TRUE nothing is added.
  plain <- suppressWarnings(latent_cor(x))
  expect_null(plain$se)
  expect_false(any(c("se", "lower", "upper") %in% names(plain$pairs)))
  expect_identical(plain$R, fit$R)
})

test_that("a weak pair gets its large standard error, or NA when it sits at the bound", {
  set.seed(46)
  n <- 1e4
  rare <- function() replace(numeric(n), sample(n, 3), 1)
  x <- data.frame(a = rare(), b = rare(), c = rnorm(n))
  expect_warning(fit <- latent_cor(x, se = TRUE), class = "tavrek_warning")
  pairs <- fit$pairs
  expect_identical(as.character(pairs$status[1L]), "weak")
  expect_identical(abs(pairs$estimate[1L]), 0.9999)
  expect_true(is.na(pairs$se[1L]) && is.na(pairs$lower[1L]))
  # A rare binary against a continuous variable: identified, but barely.
  expect_gt(pairs$se[2L], 0.1)
})

test_that("without an estimable pair se = TRUE gives NA, and one variable no pairs", {
  x <- mixed_sample(80, 47)
  x$c1[3] <- NA
  fit <- suppressWarnings(latent_cor(x[, c("c1", "o4")], use = "everything", se = TRUE))
  expect_true(is.na(fit$pairs$se) && is.na(confint(fit)$lower))
  expect_true(is.na(vcov(fit)))
  one <- latent_cor(x[, "c2", drop = FALSE], se = TRUE)
  expect_identical(dim(vcov(one)), c(0L, 0L))
  expect_identical(nrow(confint(one)), 0L)
})

test_that("the inference methods refuse what they cannot answer, by name", {
  fit <- latent_cor(mixed_sample(50, 45))
  cases <- list(
    list(call = quote(confint(fit)),
         message = "confint() needs a fit made with latent_cor(..., se = TRUE)"),
    list(call = quote(vcov(fit)),
         message = "vcov() needs a fit made with latent_cor(..., se = TRUE)"),
    list(call = quote(latent_cor(mixed_sample(50, 45), se = NA)),
         message = "'se' must be TRUE or FALSE"),
    list(call = quote(confint(latent_cor(mixed_sample(50, 45), se = TRUE), level = 95)),
         message = "'level' must be a number between 0 and 1"),
    list(call = quote(confint(latent_cor(mixed_sample(50, 45), se = TRUE), "c1:zz")),
         message = "'parm' names no pair: 'c1:zz'"))
  for (case in cases) {
    err <- expect_error(eval(case$call), class = "tavrek_error")
    expect_identical(conditionMessage(err), case$message)
  }
})

test_that("confint() keeps the pairs' rows and names tell every pair apart, ':' in names or not", {
  set.seed(21)
  n <- 200
  z <- stats::rnorm(n)
  x <- data.frame(z + stats::rnorm(n), z + stats::rnorm(n), stats::rnorm(n),
                  z + stats::rnorm(n) > 0)
  names(x) <- c("a:b", "c", "a", "b:c")
  fit <- latent_cor(x, se = TRUE)
  V <- vcov(fit)
  # Plain "a:b:c" would name both 'a:b'-'c' and 'a'-'b:c'.
  expect_identical(rownames(V), paste0("`", fit$pairs$var1, "`:`", fit$pairs$var2, "`"))
  expect_false(anyDuplicated(rownames(V)) > 0L)
  for (q in seq_len(nrow(fit$pairs))) {
    ci <- confint(fit, rownames(V)[q])
    expect_identical(c(ci$var1, ci$var2), c(fit$pairs$var1[q], fit$pairs$var2[q]))
  }
  picked <- confint(fit, c(5L, 2L))
  expect_identical(rownames(picked), c("5", "2"))
  expect_identical(picked$var2, fit$pairs$var2[c(5L, 2L)])
  expect_identical(rownames(confint(fit, "`a`:`b:c`")), "6")
  expect_identical(rownames(confint(latent_cor(mtcars[, c("mpg", "wt", "qsec")], se = TRUE),
                                    "wt:qsec")), "3")
})
