# print(), as.matrix() and plot() of a "latent_cor" object.

fit3 <- latent_cor(mtcars[, c("wt", "vs", "gear")])

test_that("print shows a line of type counts, which matrix, and the rounded matrix, and returns x", {
  expect_false(fit3$adjusted)
  out <- capture.output(value <- withVisible(print(fit3)))
  expect_identical(out[1], "Latent correlations of 3 variables: 1 continuous, 1 binary, 1 ordinal")
  expect_identical(out[2], "Shown: the pairwise estimates (positive semi-definite, no adjustment needed)")
  expect_identical(out[-(1:2)], capture.output(print(round(fit3$R, 3))))
  expect_identical(value, list(value = fit3, visible = FALSE))
  expect_identical(capture.output(print(fit3, digits = 1))[-(1:2)],
                   capture.output(print(round(fit3$R, 1))))
  unchecked <- suppressWarnings(latent_cor(mtcars[, c("wt", "vs", "gear")], pd = FALSE))
  expect_identical(capture.output(print(unchecked))[2],
                   "Shown: the pairwise estimates (not checked for positive definiteness)")
})

test_that("print says when the matrix was adjusted", {
  # am and gear are separated in mtcars: their pair is at the bound.
  expect_warning(fit <- latent_cor(mtcars), class = "tavrek_warning")
  expect_true(fit$adjusted)
  out <- capture.output(print(fit))
  expect_identical(out[1], "Latent correlations of 11 variables: 6 continuous, 2 binary, 3 ordinal")
  expect_identical(out[2:3], c("Shown: R, adjusted to the nearest correlation matrix",
                               paste0("(the pairwise estimates, fit$R_pointwise, have smallest ",
                                      "eigenvalue ", format(fit$min_eigenvalue, digits = 3), ")")))
  one <- latent_cor(data.frame(z = c(1.5, 2, 3)))
  expect_identical(capture.output(print(one))[1],
                   "Latent correlations of 1 variable: 1 continuous, 0 binary, 0 ordinal")
})

test_that("as.matrix gives R", {
  expect_identical(as.matrix(fit3), fit3$R)
  expect_identical(dimnames(as.matrix(fit3)), list(c("wt", "vs", "gear"), c("wt", "vs", "gear")))
})

test_that("plot draws the heatmap to a device, with or without NA cells, and returns x", {
  x <- mtcars[, c("mpg", "cyl", "am", "vs")]
  x$vs <- 0
  fit_na <- suppressWarnings(latent_cor(x))
  for (case in list(list(fit = fit3, values = NULL), list(fit = fit_na, values = FALSE))) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 400, height = 400)
    value <- withVisible(plot(case$fit, values = case$values))
    grDevices::dev.off()
    expect_identical(value, list(value = case$fit, visible = FALSE))
    expect_gt(file.size(file), 1000)
    unlink(file)
  }
})

test_that("as.data.frame gives one row per pair, var1 before var2, from the fit's matrices", {
  tab <- as.data.frame(fit3)
  expect_identical(names(tab), c("var1", "var2", "type1", "type2", "n", "tau", "estimate", "status"))
  expect_identical(tab$var1, c("wt", "wt", "vs"))
  expect_identical(tab$var2, c("vs", "gear", "gear"))
  expect_identical(tab$type1, c("continuous", "continuous", "binary"))
  expect_identical(tab$type2, c("binary", "ordinal", "ordinal"))
  expect_identical(tab$n, rep(32L, 3))
  expect_identical(tab$estimate, fit3$R_pointwise[cbind(c(1, 1, 2), c(2, 3, 3))])
  # An ordinal variable has one tau per indicator column: none for the pair.
  expect_identical(tab$tau, c(fit3$tau["wt", "vs"], NA, NA))
  expect_identical(tab$status, rep("ok", 3))
})

test_that("the long table carries the fit's statuses as text, NA estimates missing or uninformative", {
  x <- data.frame(a = c(1.2, 2.3, 3.1, 4.8, 5.5, 6.1),
                  d = c(0, 0, 0, 1, 1, 1),
                  k = c(1, 1, 1, 1, 1, 1),       # a single value
                  f = c(0, 1, 0, NA, NA, NA),
                  g = c(NA, NA, NA, 3.5, 1, 2),  # no row shared with f
                  u = c(0, 0, 0, 1, NA, NA))     # 0 on rows 1-3, the rows f is observed on
  fit <- suppressWarnings(latent_cor(x, pd = FALSE))
  tab <- as.data.frame(fit)
  expect_identical(tab$status, as.character(fit$pairs$status))
  status <- stats::setNames(tab$status, paste(tab$var1, tab$var2))
  expect_identical(status[["a k"]], "missing")
  expect_identical(status[["f g"]], "missing")
  expect_identical(status[["f u"]], "uninformative")
  expect_identical(is.na(tab$estimate), tab$status %in% c("missing", "uninformative"))
})

test_that("summary counts types, rows and flagged pairs, and prints the pairs, flagged first", {
  x <- mtcars[, c("mpg", "cyl", "am", "vs")]
  x$vs <- 0
  fit <- suppressWarnings(latent_cor(x, pd = FALSE))
  s <- summary(fit)
  expect_s3_class(s, "summary.latent_cor")
  expect_identical(s$flagged, 3L)
  expect_identical(c(s$statuses), c(ok = 3L, missing = 3L))
  expect_identical(s$n_rows, c(32L, 32L))
  expect_false(s$checked)
  expect_identical(s$min_eigenvalue,
                   min(eigen(fit$R_pointwise[1:3, 1:3], symmetric = TRUE, only.values = TRUE)$values))
  out <- capture.output(value <- withVisible(print(s)))
  expect_identical(value$visible, FALSE)
  expect_identical(out[1:5], c(
    "Latent correlations of 4 variables: 1 continuous, 1 binary, 1 ordinal, 1 unusable (no values, or a single value)",
    "Rows behind each pair: 32 (use = \"pairwise.complete.obs\")",
    "Pairs: 6, flagged: 3 (3 missing)",
    paste0("Smallest eigenvalue of the pairwise estimates: ", format(s$min_eigenvalue, digits = 3)),
    "Adjustment: none (not checked: pd = FALSE, or NA estimates)"))
  expect_match(out[8], "^ +mpg +vs .* missing$")
  expect_match(out[13], "^ +cyl +am .* ok$")
  adjusted <- capture.output(summary(suppressWarnings(latent_cor(mtcars))))
  expect_identical(adjusted[5], "Adjustment: R is the nearest correlation matrix to the pairwise estimates")
  many <- capture.output(print(summary(suppressWarnings(latent_cor(mtcars))), max_pairs = 4))
  expect_identical(many[length(many)], "... and 51 more pairs (as.data.frame() gives them all)")
})

test_that("a fit's own pairs table, with standard errors, is the long table and the summary's", {
  fit <- fit3
  own <- as.data.frame(fit3)[, c("var1", "var2", "type1", "type2", "n", "estimate", "status")]
  own$status[2] <- "weak"
  own$se <- c(0.1, 0.2, 0.3)
  own$lower <- own$estimate - 0.2
  own$upper <- own$estimate + 0.2
  fit$pairs <- own
  tab <- as.data.frame(fit)
  expect_identical(names(tab), c("var1", "var2", "type1", "type2", "n", "tau", "estimate",
                                 "status", "se", "lower", "upper"))
  expect_identical(tab$status, c("ok", "weak", "ok"))
  expect_identical(tab$se, own$se)
  expect_identical(tab$tau, as.data.frame(fit3)$tau)
  out <- capture.output(summary(fit))
  expect_identical(out[3], "Pairs: 3, flagged: 1 (1 weak)")
  expect_match(out[7], "var1 +var2 +type1 +type2 +n +estimate +se +lower +upper +status")
  expect_match(out[8], "^ +wt +gear .* 0.2 .* weak$")
})

test_that("plot orders the variables by hclust on request and refuses other orders", {
  R <- matrix(c(1, 0.1, 0.9, 0.1, 1, 0.2, 0.9, 0.2, 1), 3,
              dimnames = list(c("a", "b", "c"), c("a", "b", "c")))
  ord <- variable_order(R, "hclust")
  expect_identical(sort(ord), 1:3)
  expect_identical(abs(diff(match(c(1L, 3L), ord))), 1L)  # a and c side by side
  expect_identical(variable_order(R, "none"), 1:3)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 400, height = 400)
  value <- withVisible(plot(fit3, order = "hclust"))
  err <- expect_error(plot(fit3, order = "alphabetical"), class = "tavrek_error")
  grDevices::dev.off()
  unlink(file)
  expect_identical(value$visible, FALSE)
  expect_identical(conditionMessage(err), "'order' must be \"none\" or \"hclust\"")
})

test_that("each pair's tau comes from its columns' positions, whatever their labels", {
  # Level 3 of the ordinal a occurs only where b is missing: use =
  # "complete.obs" leaves a with the single indicator column "a>1".
  x <- data.frame(a = c(1, 2, 1, 3, 2, 1, 2, 3, 1, 2, 2, 1),
                  b = c(1.2, 3.1, 2.2, NA, 4.4, 0.3, 2.8, NA, 6.1, 3.5, 5.2, 0.9),
                  c = c(0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0))
  fit <- suppressWarnings(latent_cor(x, use = "complete.obs"))
  expect_identical(colnames(fit$tau), c("a>1", "b", "c"))
  keep <- !is.na(x$b)
  ref <- kendall_tau_a(cbind(x$a[keep] > 1, x$b[keep], x$c[keep]))
  tab <- as.data.frame(fit)
  expect_identical(tab$tau, ref[cbind(c(1, 1, 2), c(2, 3, 3))])
  expect_identical(fit$pairs$tau, tab$tau)
  expect_identical(summary(fit)$pairs$tau, tab$tau)
  expect_match(capture.output(summary(fit))[3], "^Pairs: 3")

  # A continuous column named like the indicator of the ordinal beside it.
  set.seed(3)
  d <- data.frame(a = rep(1:3, 20), check.names = FALSE)
  d[["a>1"]] <- stats::rnorm(60) - d$a
  d$z <- stats::rnorm(60)
  fit <- latent_cor(d)
  expect_identical(colnames(fit$tau), c("a>1", "a>2", "a>1", "z"))
  tab <- as.data.frame(fit)
  expect_identical(tab$tau, c(NA, NA, kendall_tau_a(cbind(d[["a>1"]], d$z))[1, 2]))
  expect_identical(names(fit$pairs), c("var1", "var2", "type1", "type2", "n", "tau",
                                       "estimate", "status"))
})

test_that("print, summary and plot mark the pairs at the bound and the weak ones", {
  set.seed(44)
  n <- 1000
  x <- data.frame(y = stats::rnorm(n), a = numeric(n), b = numeric(n))
  x$a[sample(n, 3)] <- 1
  x$b[sample(n, 3)] <- 1
  x$copy <- x$y > 0.5
  x$y2 <- x$y + stats::rnorm(n)
  fit <- suppressWarnings(latent_cor(x))
  expect_identical(as.character(fit$pairs$status)[fit$pairs$var1 == "a" & fit$pairs$var2 == "b"],
                   "weak")
  expect_identical(as.character(fit$pairs$status)[fit$pairs$var1 == "y" & fit$pairs$var2 == "copy"],
                   "boundary")
  expect_snapshot(print(fit))
  expect_snapshot(print(summary(fit), max_pairs = 4))
  out <- capture.output(summary(fit))
  # The bound is shown as itself, not rounded to 1.000.
  expect_match(grep("^ +y +copy", out, value = TRUE), " 0.9999\\* boundary$")
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 400, height = 400)
  value <- withVisible(plot(fit))
  grDevices::dev.off()
  unlink(file)
  expect_identical(value$visible, FALSE)
  expect_identical(plot_marks_legend(c("ok", "weak")),
                   "dashed frame: weak, barely identified by the data (see fit$pairs)")
})

test_that("a large fit prints its first max_vars variables and names the rest", {
  set.seed(8)
  x <- as.data.frame(matrix(stats::rnorm(40 * 300), 40))
  fit <- latent_cor(x, pd = FALSE)
  out <- withr::with_options(list(width = 80), capture.output(print(fit)))
  expect_lte(length(out), 50L)
  expect_identical(out[1], "Latent correlations of 300 variables: 300 continuous, 0 binary, 0 ordinal")
  rest <- grep("^\\.\\.\\. and 280 more variables: V21, V22, ", out)
  expect_length(rest, 1L)
  expect_match(out[length(out)], "V[0-9]+, \\.\\.\\. \\(as.matrix\\(\\) gives them all\\)$")
  expect_true(all(nchar(out[rest:length(out)]) <= 80))
  small <- capture.output(print(fit, max_vars = 3))
  expect_identical(small[3:6], capture.output(print(round(fit$R[1:3, 1:3], 3))))
  expect_match(small[7], "^\\.\\.\\. and 297 more variables: V4, V5, ")
  expect_identical(more_variables_line("z"), "... and 1 more variable: z (as.matrix() gives them all)")
  for (bad in list(0, NA, "5", 1:2)) {
    err <- expect_error(print(fit, max_vars = bad), class = "tavrek_error")
    expect_identical(conditionMessage(err), "'max_vars' must be a number of at least 1")
  }
})
