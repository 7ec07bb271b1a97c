# The rules at the edges of the model (see "Diagnostics of the pairs" in
# ?latent_cor): the bound, its mirror images, rare levels, duplicated
# columns and the levels an ordinal variable may have.

# Two binary columns with the 2 x 2 counts n00, n01, n10, n11 (x first).
binary_table <- function(n00, n01, n10, n11) {
  data.frame(x = rep(c(0, 0, 1, 1), c(n00, n01, n10, n11)),
             y = rep(c(0, 1, 0, 1), c(n00, n01, n10, n11)))
}

pair_row <- function(d, ...) suppressWarnings(latent_cor(d, se = TRUE, ...))$pairs

test_that("a 2 x 2 table with an empty cell is at the bound, as are its mirrors, without an SE", {
  # The audit's set.seed(596) draw (n = 80, rho = 0.8, splits 70/30 and
  # 80/20) as its counts, then empty cells in each corner at other sizes;
  # the last has too little information even at -0.95 and is weak.
  cases <- list(c(64, 0, 7, 9), c(250, 100, 150, 0), c(0, 150, 250, 100), c(40, 25, 0, 15),
                c(300, 1, 0, 199), c(57, 11, 12, 0))
  want <- c(rep("boundary", 5L), "weak")
  for (i in seq_along(cases)) {
    cell <- cases[[i]]
    d <- do.call(binary_table, as.list(cell))
    mirrors <- list(d, transform(d, y = 1 - y), transform(d, x = 1 - x),
                    transform(d, x = 1 - x, y = 1 - y))
    rows <- lapply(mirrors, pair_row)
    status <- vapply(rows, function(p) as.character(p$status), "")
    expect_identical(status, rep(want[i], 4L), label = paste(cell, collapse = " "))
    expect_identical(abs(vapply(rows, `[[`, 0, "estimate")), rep(0.9999, 4L))
    expect_true(all(vapply(rows, function(p) is.na(p$se), NA)))
    # At the bound the interval is the one-sided likelihood-ratio one,
    # reaching the bound on the estimate's side; a weak pair has none.
    reach <- vapply(rows, function(p) if (p$estimate > 0) p$upper else p$lower, 0)
    if (want[i] == "boundary") {
      expect_identical(reach, sign(vapply(rows, `[[`, 0, "estimate")))
    } else {
      expect_true(all(is.na(reach)))
    }
  }
})

test_that("mirrored ordinal tables get the same status and mirrored estimates", {
  set.seed(2101)
  for (rho in c(0.9, 0.95, 0.99)) {
    z <- matrix(rnorm(300), 150) %*% chol(matrix(c(1, rho, rho, 1), 2))
    x <- findInterval(z[, 1], qnorm(c(0.4, 0.7, 0.9))) + 1
    y <- findInterval(z[, 2], qnorm(c(0.1, 0.25, 0.45, 0.7))) + 1
    types <- c("ordinal", "ordinal")
    a <- pair_row(data.frame(x = x, y = y), types = types)
    b <- pair_row(data.frame(x = x, y = 6 - y), types = types)
    expect_identical(as.character(a$status), as.character(b$status))
    expect_equal(a$estimate, -b$estimate, tolerance = 1e-6)
  }
})

test_that("an ordinal pair is at the bound only where its pooled objective is smallest there", {
  # A 4 x 5 table (n = 80) whose x > 2 and y > 4 columns split the rows alike
  # (27 of 80) and exactly: that term's steep bridge held the upper end,
  # while the other terms put the minimum inside (ML polychoric 0.953).
  counts <- matrix(c(4, 8, 9, 3, 0,
                     0, 3, 6, 20, 0,
                     0, 0, 0, 0, 16,
                     0, 0, 0, 0, 11), 4, byrow = TRUE)
  at <- which(counts > 0, arr.ind = TRUE)
  d <- data.frame(x = rep(at[, 1L], counts[at]), y = rep(at[, 2L], counts[at]))
  p <- pair_row(d, types = c("ordinal", "ordinal"))
  expect_identical(as.character(p$status), "ok")
  expect_gt(p$estimate, 0.85)
  expect_lt(p$estimate, 0.99)
  # A monotone table (every indicator pair with an empty cell) is at the bound.
  mono <- data.frame(x = rep(1:3, c(30, 30, 40)), y = rep(c(1, 2, 2, 3), c(30, 10, 20, 40)))
  expect_identical(as.character(pair_row(mono, types = c("ordinal", "ordinal"))$status), "boundary")
})

test_that("an ordinal-binary table is at the bound only when every indicator pair is", {
  # A draw of the study's cell n = 150, rho = 0.95 (4 levels against 80/20):
  # the row x = 4, y = 0 holds one observation, which the bound gives
  # probability 0, so the likelihood excludes r = 1 (ML polychoric 0.974);
  # without it every indicator pair has an empty cell and the table is at
  # the bound.
  table_of <- function(counts) {
    at <- which(counts > 0, arr.ind = TRUE)
    data.frame(x = rep(at[, 1L], counts[at]), y = rep(at[, 2L] - 1, counts[at]))
  }
  counts <- cbind(c(61, 50, 9, 1), c(0, 0, 13, 16))
  types <- c("ordinal", "binary")
  for (case in list(list(counts, "ok"), list(replace(counts, 4L, 0), "boundary"))) {
    d <- table_of(case[[1L]])
    a <- pair_row(d, types = types)
    b <- pair_row(transform(d, y = 1 - y), types = types)
    expect_identical(as.character(c(a$status, b$status)), rep(case[[2L]], 2L))
    expect_equal(a$estimate, -b$estimate, tolerance = 1e-12)
  }
  # The x > 1 and x > 2 columns against y are at their reach (no row with
  # x <= 2, y = 1); x > 3 is not. The terms at their reach keep a tenth of
  # the others' smallest weight: they pull the estimate above that of
  # x > 3 alone (a binary pair, the estimate had they been left out) towards
  # ML polychoric's 0.974 (polycor::polychor, ML = TRUE), without holding
  # it at the bound.
  inside <- pair_row(table_of(counts), types = types)
  d <- table_of(counts)
  alone <- pair_row(data.frame(x = as.numeric(d$x > 3), y = d$y))
  expect_identical(as.character(c(inside$status, alone$status)), c("ok", "ok"))
  expect_gt(inside$estimate, alone$estimate + 0.005)
  expect_lt(inside$estimate, 0.974)
  expect_lt(inside$upper, 0.9999)
})

test_that("a pair whose every term has a rare level is weak, without an SE", {
  set.seed(2102)
  n <- 1000
  z <- matrix(rnorm(2 * n), n) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
  rare <- as.numeric(z[, 1] > qnorm(1 - 10 / n))
  d <- data.frame(rare = rare, cont = z[, 2], common = as.numeric(z[, 2] > 0.5),
                  o = findInterval(z[, 2], c(-1, 0, 1)))
  p <- pair_row(d, types = c(o = "ordinal"))
  rare_pairs <- p$var1 == "rare"
  expect_identical(as.character(p$status[rare_pairs]), rep("weak", 3L))
  expect_true(all(is.na(p$se[rare_pairs])))
  expect_true(all(p$status[!rare_pairs] %in% c("ok", "boundary")))
  expect_true(all(!is.na(p$se[p$status == "ok"])))
})

test_that("duplicated columns are at the bound for every type, and vcov() works beside them", {
  set.seed(31)
  z <- matrix(rnorm(1000), 500) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
  dup <- function(v, type) {
    p <- pair_row(data.frame(a = v, b = v, y = z[, 2]), types = c(a = type, b = type))
    p[p$var1 == "a" & p$var2 == "b", ]
  }
  for (case in list(list(exp(z[, 1]), "continuous"), list(as.numeric(z[, 1] > 0), "binary"),
                    list(findInterval(z[, 1], c(-1, 0, 1)), "ordinal"))) {
    p <- dup(case[[1L]], case[[2L]])
    expect_identical(as.character(p$status), "boundary", label = case[[2L]])
    expect_identical(p$estimate, 0.9999)
    expect_true(is.na(p$se))
  }
  d <- data.frame(c = exp(z[, 1]), c2 = exp(z[, 1]), y = z[, 2])
  fit <- suppressWarnings(latent_cor(d, se = TRUE))
  V <- vcov(fit)
  expect_identical(dim(V), c(3L, 3L))
  expect_true(all(is.na(V[1L, ])))
  expect_equal(V[2L, 2L], fit$pairs$se[2L]^2)
})

test_that("an ordinal variable with more than 100 levels is refused by name", {
  set.seed(2103)
  d <- data.frame(a = rnorm(300), b = rnorm(300))
  err <- expect_error(latent_cor(d, types = c(b = "ordinal")), class = "tavrek_error")
  expect_identical(conditionMessage(err), paste0(
    "column 'b' is declared ordinal with 300 levels; an ordinal variable may have ",
    "at most 100 (declare it continuous)"))
  d$b <- round(d$b * 15)
  expect_lte(length(unique(d$b)), 100L)
  expect_s3_class(latent_cor(d, types = c(b = "ordinal")), "latent_cor")
})

test_that("ordinal = \"average\" with se = TRUE warns once that its intervals follow the average", {
  set.seed(2104)
  z <- matrix(rnorm(600), 200) %*% chol(matrix(0.6, 3, 3) + diag(0.4, 3))
  d <- data.frame(o1 = findInterval(z[, 1], c(-1, 0, 1)), o2 = findInterval(z[, 2], c(-0.5, 0.5)),
                  c = z[, 3])
  types <- c(o1 = "ordinal", o2 = "ordinal")
  seen <- with_warnings(latent_cor(d, types = types, ordinal = "average", se = TRUE))
  expect_identical(seen$warnings, paste0(
    "3 intervals are centred on the averaging rule's estimate (ordinal = \"average\"), ",
    "biased when a category is rare; ordinal = \"pooled\" gives intervals that cover"))
  expect_length(with_warnings(latent_cor(d, types = types, se = TRUE))$warnings, 0L)
  expect_length(with_warnings(latent_cor(d, types = types, ordinal = "average"))$warnings, 0L)
})
