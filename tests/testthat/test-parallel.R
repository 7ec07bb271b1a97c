# The pair work in blocks: every layout of the tasks, sequential or on
# workers, gives the single call's results bit for bit.

test_that("the projective plane puts every two blocks on exactly one line", {
  for (q in c(2L, 3L, 5L, 7L)) {
    lines <- plane_lines(q)
    blocks <- q * q + q + 1L
    together <- matrix(0L, blocks, blocks)
    for (l in lines) together[l, l] <- together[l, l] + 1L
    expect_length(lines, blocks)
    expect_true(all(lengths(lines) == q + 1L), label = paste("q =", q))
    expect_true(all(together[upper.tri(together)] == 1L), label = paste("q =", q))
  }
})

# A small mixed data set with scattered missing values, a rare category and
# a variable without usable values, so that every status and the terms of
# pooled pairs take part.
parallel_fixture <- function() {
  set.seed(91)
  n <- 150
  z <- matrix(rnorm(n * 3), n) %*% chol(matrix(c(1, .5, .3, .5, 1, .4, .3, .4, 1), 3))
  x <- data.frame(c1 = z[, 1], c2 = exp(z[, 2]), b1 = as.numeric(z[, 3] > 0.3),
                  o1 = findInterval(z[, 1] + rnorm(n), c(-1, 0, 1.8)),
                  o2 = findInterval(z[, 2], c(-0.5, 0.5)), c3 = rnorm(n),
                  b2 = as.numeric(z[, 2] + rnorm(n) > 1), empty = NA_real_,
                  o3 = sample(1:4, n, TRUE), c4 = z[, 3] + rnorm(n))
  for (j in setdiff(names(x), "empty")) x[[j]][sample(n, 12)] <- NA
  x
}

pair_work_inputs <- function(x) {
  cols <- as.list(x)
  types <- resolve_types(cols, NULL)
  enc <- encode_variables(cols, types)
  list(columns = tau_columns(enc$X), column_variable = enc$column_variable, types = types,
       thresholds = enc$thresholds,
       n_obs = shared_rows(cols, !vapply(cols, anyNA, logical(1))))
}

test_that("every layout gives the single task's results, sequentially and on two workers", {
  skip_on_cran()
  x <- parallel_fixture()
  fit <- suppressWarnings(latent_cor(x, pd = FALSE))
  inp <- pair_work_inputs(x)
  dimnames(inp$n_obs) <- list(names(x), names(x))
  run <- function(q) {
    latent_pair_work(inp$columns, inp$column_variable, inp$types, inp$thresholds,
                     inp$n_obs, "pooled", q = q)
  }
  one <- run(1L)
  expect_identical(one$R, fit$R_pointwise)
  expect_identical(one$pairs, fit$pairs)
  expect_identical(unname(one$tau), unname(fit$tau))
  layouts <- c(2L, 3L, 5L)
  expect_identical(run(2L), one)
  oplan <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(oplan), add = TRUE)
  for (q in layouts) expect_identical(run(q), one, label = paste("q =", q))
})

test_that("small work and single-worker plans run as one task", {
  x <- parallel_fixture()
  inp <- pair_work_inputs(x)
  expect_identical(plane_order(inp$columns, length(inp$types)), 1L)
  big <- list(n = 1e5, kind = rep(c("many", "two"), c(200L, 200L)))
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(plane_order(big, 300L), 1L)
})
