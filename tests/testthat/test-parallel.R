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
# pooled pairs take part. `gappy` names the columns that get missing values.
parallel_fixture <- function(gappy = NULL) {
  set.seed(91)
  n <- 150
  z <- matrix(rnorm(n * 3), n) %*% chol(matrix(c(1, .5, .3, .5, 1, .4, .3, .4, 1), 3))
  x <- data.frame(c1 = z[, 1], c2 = exp(z[, 2]), b1 = as.numeric(z[, 3] > 0.3),
                  o1 = findInterval(z[, 1] + rnorm(n), c(-1, 0, 1.8)),
                  o2 = findInterval(z[, 2], c(-0.5, 0.5)), c3 = rnorm(n),
                  b2 = as.numeric(z[, 2] + rnorm(n) > 1), empty = NA_real_,
                  o3 = sample(1:4, n, TRUE), c4 = z[, 3] + rnorm(n))
  if (is.null(gappy)) gappy <- setdiff(names(x), "empty")
  for (j in gappy) x[[j]][sample(n, 12)] <- NA
  x
}

pair_work_inputs <- function(x) {
  cols <- as.list(x)
  types <- resolve_types(cols, NULL)
  enc <- encode_variables(cols, types)
  list(x = enc$X, column_variable = enc$column_variable,
       types = types, thresholds = enc$thresholds, n_obs = shared_rows(cols))
}

test_that("every layout gives the single task's results, sequentially and on two workers", {
  skip_on_cran()
  # Missing values in every column, and in three only: then some tasks see
  # only complete columns, which their own summaries treat as complete data.
  fixtures <- list(scattered = parallel_fixture(), some = parallel_fixture(c("c2", "o1", "b2")))
  runs <- lapply(fixtures, function(x) {
    inp <- pair_work_inputs(x)
    dimnames(inp$n_obs) <- list(names(x), names(x))
    function(q, terms = TRUE, threads = 1L) {
      if (q < 2L) {
        return(tau_and_pairs(inp$x, inp$column_variable, inp$types, inp$thresholds,
                             inp$n_obs, "pooled", threads))
      }
      latent_pair_work(inp$x, inp$column_variable, inp$types, inp$thresholds,
                       inp$n_obs, "pooled", q = q, terms = terms)
    }
  })
  ones <- lapply(runs, function(run) run(1L))
  for (name in names(fixtures)) {
    fit <- suppressWarnings(latent_cor(fixtures[[name]], pd = FALSE))
    expect_identical(ones[[name]]$R, fit$R_pointwise, label = name)
    expect_identical(ones[[name]]$pairs, fit$pairs[names(fit$pairs) != "tau"], label = name)
    expect_identical(unname(ones[[name]]$tau), unname(fit$tau), label = name)
    expect_identical(runs[[name]](1L, threads = 2L), ones[[name]], label = paste(name, "2 threads"))
    expect_identical(runs[[name]](2L), ones[[name]], label = paste(name, "q = 2, sequential"))
  }
  oplan <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(oplan), add = TRUE)
  for (name in names(fixtures)) for (q in c(2L, 3L, 5L)) {
    expect_identical(runs[[name]](q), ones[[name]], label = paste(name, "q =", q))
  }
  # Without the terms (no standard errors) nothing else changes.
  for (name in names(fixtures)) {
    without <- runs[[name]](3L, terms = FALSE)
    expect_null(without$terms)
    expect_identical(without[names(without) != "terms"],
                     ones[[name]][names(ones[[name]]) != "terms"], label = name)
  }
})

test_that("small work and single-worker plans run as one task", {
  x <- parallel_fixture()
  inp <- pair_work_inputs(x)
  expect_identical(plane_order(inp$types, nrow(inp$x)), 1L)
  big <- rep(c("continuous", "binary"), c(200L, 100L))
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(plane_order(big, 1e5), 1L)
})

test_that("a layout of several tasks reports one progress step per task", {
  x <- parallel_fixture()
  inp <- pair_work_inputs(x)
  dimnames(inp$n_obs) <- list(names(x), names(x))
  tasks <- plane_tasks(variable_blocks(inp$types, 13L), 3L,
                       inp$types, nrow(inp$x))
  # Handlers are off outside interactive sessions unless enabled.
  withr::local_options(progressr.enable = TRUE)
  seen <- 0
  count <- progressr::make_progression_handler("count", reporter = list(
    update = function(config, state, progression, ...) seen <<- state$step))
  progressr::with_progress(
    latent_pair_work(inp$x, inp$column_variable, inp$types, inp$thresholds, inp$n_obs,
                     "pooled", q = 3L),
    handlers = count)
  expect_gt(length(tasks), 1L)
  expect_equal(seen, length(tasks))
})

test_that("pairs with truncated variables get the single task's results on workers", {
  skip_on_cran()
  # Two truncated variables, whose pairs read the block counts of each
  # task's own columns. The single call lists the terms of the pairs with a
  # truncated variable after the others; the tasks' terms come by pair.
  x <- parallel_fixture()[c("c1", "b1", "o1", "c3")]
  withr::local_seed(92)
  n <- nrow(x)
  x$t1 <- ifelse(x$c1 > -0.2 | is.na(x$c1), exp(stats::rnorm(n) + x$c1), 0)
  x$t2 <- ifelse(x$c3 + stats::rnorm(n) > 0.3, exp(stats::rnorm(n)), 0)
  x$t2[sample(n, 9)] <- NA
  inp <- pair_work_inputs(x)
  expect_identical(sum(inp$types == "truncated"), 2L)
  one <- tau_and_pairs(inp$x, inp$column_variable, inp$types, inp$thresholds, inp$n_obs,
                       "pooled", 1L)
  by_pair <- function(terms) {
    terms <- terms[order(terms$pair, terms$col1, terms$col2), ]
    rownames(terms) <- NULL
    terms
  }
  run <- function(q) {
    got <- latent_pair_work(inp$x, inp$column_variable, inp$types, inp$thresholds,
                            inp$n_obs, "pooled", q = q)
    for (part in c("R", "pairs", "tau")) {
      expect_identical(got[[part]], one[[part]], label = paste(part, "q =", q))
    }
    expect_identical(by_pair(got$terms), by_pair(one$terms), label = paste("terms q =", q))
  }
  run(2L)
  oplan <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(oplan), add = TRUE)
  run(3L)
})
