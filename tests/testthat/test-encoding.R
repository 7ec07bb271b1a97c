# The observed columns and thresholds of binary and ordinal variables:
# indicators 1(X > l_k) of the upper levels, thresholds qnorm(P(X <= l_k))
# from the variable's own non-missing values.

test_that("binary and ordinal variables become indicators of their upper levels", {
  x <- list(
    num = c(7, 3, 7, NA, 3, 3),
    fac = factor(c("yes", "no", "no", "yes", "no", NA), levels = c("yes", "no")),
    lgl = c(TRUE, FALSE, FALSE, FALSE, NA, TRUE),
    ord = c(9, 2, 5, 5, NA, 2),
    ofac = factor(c("b", "d", "d", "b", "a", "b"), levels = c("a", "b", "c", "d"), ordered = TRUE),
    cont = factor(c("p", "q", "r", "p", "q", "r"), ordered = TRUE)
  )
  types <- c(num = "binary", fac = "binary", lgl = "binary", ord = "ordinal",
             ofac = "ordinal", cont = "continuous")
  enc <- encode_variables(x, types)
  want <- cbind(num = c(1, 0, 1, NA, 0, 0),
                fac = c(0, 1, 1, 0, 1, NA),
                lgl = c(1, 0, 0, 0, NA, 1),
                "ord>2" = c(1, 0, 1, 1, NA, 0),
                "ord>5" = c(1, 0, 0, 0, NA, 0),
                "ofac>a" = c(1, 1, 1, 1, 0, 1),
                "ofac>b" = c(0, 1, 1, 0, 0, 0),
                cont = c(1, 2, 3, 1, 2, 3))
  expect_identical(enc$X, want)
  expect_identical(enc$column_variable, c(1L, 2L, 3L, 4L, 4L, 5L, 5L, 6L))
  expect_identical(enc$thresholds,
                   list(num = qnorm(3 / 5), fac = qnorm(2 / 5), lgl = qnorm(3 / 5),
                        ord = qnorm(c(2 / 5, 4 / 5)), ofac = qnorm(c(1 / 6, 4 / 6)),
                        cont = numeric(0)))
  # The unused level "c" of ofac is not a level of the variable.
  expect_identical(enc$levels$ofac, c("a", "b", "d"))
  expect_identical(enc$levels$lgl, c(FALSE, TRUE))
  expect_null(enc$levels$cont)
  expect_identical(unname(enc$status), rep("ok", 6))
})

test_that("single-valued and empty variables get no observed column", {
  enc <- encode_variables(list(a = c(2, 2, NA), b = c(NA, NA, NA), c = c(1, 0, 1)),
                          c(a = "ordinal", b = "continuous", c = "binary"))
  expect_identical(enc$status, c(a = "single", b = "empty", c = "ok"))
  expect_identical(colnames(enc$X), "c")
  expect_identical(enc$column_variable, 3L)
})

test_that("levels are in increasing order whether a variable has few or many", {
  # Few distinct values are placed by counting, more than 16 by sorting.
  set.seed(23)
  many <- sample(c(-3.5, 0:18))
  x <- list(few = rep(c(2.5, -1, Inf, 0, -1, NA, 2.5, 0), 3), many = c(many, many[1:4]))
  enc <- encode_variables(x, c(few = "ordinal", many = "ordinal"))
  expect_identical(enc$levels$few, c(-1, 0, 2.5, Inf))
  expect_identical(enc$levels$many, sort(many))
  expect_identical(enc$thresholds$few, qnorm(c(6, 12, 18) / 21))
})

test_that("latent_cor(ordinal = \"average\") is latent_cor_tau on tau-a of the encoded columns", {
  set.seed(21)
  n <- 300
  z <- matrix(rnorm(n * 3), n) %*% chol(matrix(c(1, 0.5, -0.3, 0.5, 1, 0.2, -0.3, 0.2, 1), 3))
  x <- data.frame(w = exp(z[, 1]), g = cut(z[, 2], c(-Inf, -0.4, 0.3, Inf), labels = FALSE),
                  s = factor(ifelse(z[, 3] > 0.6, "yes", "no")))
  x$g[c(3, 50)] <- NA
  obs <- cbind(w = x$w, "g>1" = x$g > 1, "g>2" = x$g > 2, s = x$s == "yes")
  p_g <- cumsum(table(x$g)) / sum(!is.na(x$g))
  want <- latent_cor_tau(kendall_tau_a(obs), c(1, 2, 2, 3),
                         c(w = "continuous", g = "ordinal", s = "binary"),
                         list(numeric(0), qnorm(p_g[1:2]), qnorm(mean(x$s == "no"))))
  fit <- latent_cor(x, pd = FALSE, ordinal = "average")
  expect_identical(fit$R_pointwise, want)
  # The pooled default inverts the binary pair's bridge at tau_a (n - 1) / n
  # and pools the pairs with g.
  pooled <- latent_cor(x, pd = FALSE)
  tau_v <- kendall_tau_a(obs)[1, 4] * (n - 1) / n
  expect_equal(bridge_bc(pooled$R_pointwise["w", "s"], qnorm(mean(x$s == "no"))), tau_v,
               tolerance = 1e-6)
  expect_lt(max(abs(pooled$R_pointwise - want)), 0.05)
  expect_identical(fit$tau, kendall_tau_a(obs))
})

test_that("the sign follows the order of the levels", {
  set.seed(22)
  z <- rnorm(2000)
  up <- factor(ifelse(z > 0.3, "high", "low"), levels = c("low", "high"))
  down <- factor(up, levels = c("high", "low"))
  # Both are functions of z: every tau is at the bridges' reach.
  expect_warning(fit <- latent_cor(data.frame(z = z, up = up, down = down)),
                 class = "tavrek_warning")
  r <- fit$R_pointwise
  expect_gt(r["z", "up"], 0.95)
  expect_lt(r["z", "down"], -0.95)
  expect_lt(r["up", "down"], -0.95)
})
