# Reliability of the .Call routine: no object that R code can build crashes
# the session, and no failing call leaves anything of its own behind.

test_that("a tau_matrix whose dim lies about its length is read within bounds", {
  # gave *** caught segfault ***: a negative or NA row count made negative
  # flat positions, read before the start of the vector.
  cases <- list(
    list(dim = c(NA_integer_, 2L), types = c("continuous", "continuous"),
         warning = "subscript out of bounds (index -2147483648 < 0)"),
    list(dim = c(-2L, 2L), types = c("binary", "ordinal"),
         warning = "subscript out of bounds (index -2 < 0)"),
    list(dim = c(.Machine$integer.max, 2L), types = c("continuous", "binary"),
         warning = out_of_bounds(.Machine$integer.max, 4L)),
    list(dim = c(1000L, 1000L), types = c("ordinal", "continuous"),
         warning = out_of_bounds(1000L, 4L))
  )
  for (case in cases) {
    tau <- lying_dim(diag(2), case$dim)
    got <- with_warnings(estimate_cpp(tau, 1:2, case$types, list(0, 0)))
    label <- paste(case$dim, collapse = " x ")
    expect_identical(dim(got$value), c(2L, 2L), label = label)
    expect_identical(diag(got$value), c(1, 1), label = label)
    expect_identical(got$warnings, case$warning, label = label)
  }
})

test_that("an as.list or as.character method that returns another type is refused", {
  # gave "VECTOR_ELT() can only be applied to a 'list', not a 'double'" from
  # inside the estimator, a long jump past its C++ destructors.
  local_global_method("as.list.tavrek_not_a_list", function(x, ...) c(0.1, 0.2))
  local_global_method("as.character.tavrek_not_character", function(x, ...) list("binary"))
  expect_error(estimate_cpp(diag(2), 1:2, c("binary", "binary"),
                            structure(1, class = "tavrek_not_a_list")),
               "Not compatible with requested type: [type=double; target=list].",
               fixed = TRUE, class = "Rcpp::not_compatible")
  expect_error(estimate_cpp(diag(2), 1:2, structure(1:2, class = "tavrek_not_character"),
                            list(0, 0)),
               "Not compatible with STRSXP: [type=list].",
               fixed = TRUE, class = "Rcpp::not_compatible")
})

# Failing calls of every kind, each with arguments that the call coerces into
# new, large R objects: were they kept in Rcpp's preserve list, or a C++ frame
# skipped by a long jump, the cells in use would grow by thousands per call.
# `message` is the text of conditions that Rcpp or the module writes (the
# same on every platform); NULL where the text is R's (translated) or the C++
# standard library's (libstdc++ and libc++ word it differently), whose class
# alone is checked, and for a warning turned into an error under warn = 2,
# that the error carries the warning's own message. `alloc` marks the calls that fail because an allocation is refused.
failing_calls <- function() {
  coerced_thresholds <- function() seq(0, 1, length.out = 1e4)  # as.list() makes a new list
  coerced_tau <- function() matrix(0L, 60L, 60L)                # coerced to a new double matrix
  compact_tau <- function() {
    tau <- 1:2^45                                               # a compact double sequence
    dim(tau) <- c(2^23, 2^22)
    tau
  }
  list(
    list(label = "a conversion error", warn2 = FALSE, reps = 100L, alloc = FALSE,
         class = "Rcpp::not_compatible", message = "Not compatible with STRSXP: [type=list].",
         call = function() estimate_cpp(diag(2), 1:2, list("binary"), coerced_thresholds())),
    list(label = "not a matrix", warn2 = FALSE, reps = 100L, alloc = FALSE,
         class = "Rcpp::not_a_matrix", message = "Not a matrix.",
         call = function() estimate_cpp(1:4, 1:2, c("binary", "binary"), coerced_thresholds())),
    list(label = "an error in an as.list method", warn2 = FALSE, reps = 100L, alloc = FALSE,
         class = "simpleError", message = "tavrek_no_list refuses as.list",
         call = function() estimate_cpp(diag(2), 1:2, c("binary", "binary"),
                                        structure(1, class = "tavrek_no_list"))),
    list(label = "an as.list method that returns a vector", warn2 = FALSE, reps = 100L,
         alloc = FALSE, class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=double; target=list].",
         call = function() estimate_cpp(coerced_tau(), 1:60, rep("binary", 60),
                                        structure(1, class = "tavrek_not_a_list"))),
    list(label = "a variable number outside 1..p", warn2 = FALSE, reps = 100L, alloc = FALSE,
         class = "C++Error",
         message = "column_variable[2] is 9, not a variable number in 1..2",
         call = function() estimate_cpp(coerced_tau(), c(1L, 9L), c("binary", "binary"),
                                        coerced_thresholds())),
    list(label = "a bounds warning under warn = 2", warn2 = TRUE, reps = 100L, alloc = FALSE,
         class = "simpleError",
         message = NULL,
         call = function() estimate_cpp(coerced_tau(), 1:3, rep("binary", 3), list(0))),
    list(label = "an integer-range coercion warning under warn = 2", warn2 = TRUE, reps = 100L,
         alloc = FALSE, class = "simpleError", message = NULL,
         call = function() estimate_cpp(diag(2), c(1, 1e10), c("binary", "binary"),
                                        coerced_thresholds())),
    list(label = "a complex threshold under warn = 2", warn2 = TRUE, reps = 100L, alloc = FALSE,
         class = "simpleError", message = NULL,
         call = function() estimate_cpp(coerced_tau(), 1:3, rep("binary", 3),
                                        list(0.5 + 1i, 0, 0))),
    # The allocations below are refused under the vector heap limit that
    # run_failing() sets, whatever the address space and overcommit policy.
    list(label = "a p x p result too large to allocate", warn2 = FALSE, reps = 20L, alloc = TRUE,
         class = "simpleError", message = NULL,
         call = function() estimate_cpp(matrix(0, 0, 0), integer(0), rep("poisson", 2^23),
                                        list())),
    # Compact sequences (ALTREP) are expanded when their data are first
    # taken; these are too long to expand. Gave a long jump past the C++
    # destructors, which kept the converted thresholds.
    list(label = "a compact-sequence tau too long to expand", warn2 = FALSE, reps = 20L,
         alloc = TRUE, class = "simpleError", message = NULL,
         call = function() estimate_cpp(compact_tau(), 1:2, c("binary", "binary"),
                                        coerced_thresholds())),
    list(label = "a compact-sequence threshold too long to expand", warn2 = FALSE, reps = 20L,
         alloc = TRUE, class = "simpleError", message = NULL,
         call = function() estimate_cpp(coerced_tau(), 1:2, c("binary", "binary"),
                                        list(seq(0, 1, length.out = 1e4), 1:2^45))),
    # A std::length_error, whose class name and text depend on the C++
    # standard library.
    list(label = "2^31 type names", warn2 = FALSE, reps = 100L, alloc = FALSE,
         class = "C++Error", message = NULL,
         call = function() estimate_cpp(diag(1), 1L, as.character(1:2^31), coerced_thresholds()))
  )
}

# The vector heap R may use during an allocation-failure case: what is in
# use now and 256 MB more.
heap_limit_mb <- function() {
  gc()[2L, 2L] + 256
}

run_failing <- function(case) {
  if (case$warn2) withr::local_options(warn = 2L)
  if (case$alloc) {
    old <- mem.maxVSize(heap_limit_mb())
    on.exit(mem.maxVSize(old), add = TRUE)
  }
  tryCatch(case$call(), error = identity)
}

# The growth of the cells in use over `reps` failing calls, and what the calls
# wrote to the message stream.
measure_failing <- function(case, reps) {
  before <- cells_in_use()
  messages <- utils::capture.output(type = "message",
                                    for (i in seq_len(reps)) run_failing(case))
  list(growth = cells_in_use() - before, messages = messages)
}

local_failing_methods <- function(frame = parent.frame()) {
  local_global_method("as.list.tavrek_no_list",
                      function(x, ...) stop("tavrek_no_list refuses as.list"), frame)
  local_global_method("as.list.tavrek_not_a_list",
                      function(x, ...) seq(0, 1, length.out = 1e4), frame)
}

# The first warning the call raises when warnings stay warnings.
first_warning <- function(case) {
  tryCatch({
    case$call()
    NULL
  }, warning = identity, error = function(e) NULL)
}

expect_failed_as <- function(err, case) {
  expect_s3_class(err, case$class)
  expect_s3_class(err, "error")
  if (!is.null(case$message)) {
    expect_identical(conditionMessage(err), case$message, label = case$label)
  }
  if (case$warn2) {
    # R's words, compared with R's own: the error is that warning, converted.
    w <- first_warning(case)
    expect_s3_class(w, "warning")
    expect_true(endsWith(conditionMessage(err), conditionMessage(w)), label = case$label)
  }
}

test_that("each failing call fails cleanly with its condition's class", {
  local_failing_methods()
  for (case in failing_calls()) {
    expect_failed_as(run_failing(case), case)
  }
})

test_that("failing calls keep no object of theirs and leave the protection stack balanced", {
  # Hundreds of calls with full collections: CI runs them (NOT_CRAN=true).
  skip_on_cran()
  local_failing_methods()
  cases <- failing_calls()
  # A short round first, so that what R and Rcpp set up once (compiled
  # closures and loops, symbols, looked-up routines, method caches) is not
  # counted as growth.
  for (case in cases) measure_failing(case, 3L)
  for (case in cases) {
    m <- measure_failing(case, case$reps)
    expect_lt(m$growth[["Ncells"]], 50, label = paste(case$label, "Ncells growth"))
    expect_lt(m$growth[["Vcells"]], 50, label = paste(case$label, "Vcells growth"))
    expect_false(any(grepl("stack imbalance|unprotected", m$messages)), label = case$label)
  }
})

test_that("latent_cor_tau, latent_cor and kendall_tau_a refuse a matrix whose dim lies about its length", {
  # gave "missing value where TRUE/FALSE needed" and "negative length vectors
  # are not allowed" from inside the argument checks.
  cases <- list(
    list(dim = c(NA_integer_, 2L), shown = "NA x 2"),
    list(dim = c(-2L, -2L), shown = "-2 x -2"),
    list(dim = c(3L, 3L), shown = "3 x 3")
  )
  for (case in cases) {
    m <- lying_dim(diag(2), case$dim)
    expect_error(latent_cor_tau(m, 1:2, c("continuous", "continuous"),
                                list(numeric(0), numeric(0))),
                 paste0("'tau' has dimensions ", case$shown, " that do not match its length 4"),
                 fixed = TRUE, class = "tavrek_error")
    for (f in list(latent_cor, kendall_tau_a)) {
      expect_error(f(m),
                   paste0("'x' has dimensions ", case$shown, " that do not match its length 4"),
                   fixed = TRUE, class = "tavrek_error")
    }
  }
})

test_that("the kernels stay within bounds on two threads for every degenerate shape", {
  # Shapes at the edges of the kernels' arrays: no rows or columns, a single
  # row, bit sets of exactly one word and of one word and a row, all-missing
  # and constant columns, and more threads than column pairs.
  set.seed(41)
  shapes <- list(
    list(label = "0 x 3", x = matrix(0, 0, 3), tau = matrix(NA_real_, 3, 3)),
    list(label = "4 x 0", x = matrix(0, 4, 0), tau = matrix(0, 0, 0)),
    list(label = "1 x 2", x = matrix(c(1, 2), 1), tau = matrix(NA_real_, 2, 2)),
    list(label = "2 x 1", x = matrix(c(1, 2), 2), tau = matrix(1, 1, 1)),
    list(label = "all NA and constant", x = cbind(NA, c(3, 3, 3), c(1, NaN, 2)),
         tau = matrix(c(NA, NA, NA, NA, 0, 0, NA, 0, 1), 3, 3))
  )
  for (n in c(64L, 65L)) {
    x <- cbind(rnorm(n), rbinom(n, 1, 0.5), rbinom(n, 1, 0.5), round(rnorm(n)))
    x[n, ] <- NA
    shapes[[length(shapes) + 1L]] <- list(label = paste(n, "rows"), x = x,
                                          tau = tau_a_pairwise(x, 1L))
  }
  for (shape in shapes) {
    got <- tau_a_pairwise(shape$x, 2L)
    expect_identical(unname(got[, ]), unname(shape$tau[, ]), label = shape$label)
    want <- unname(crossprod(!is.na(shape$x)))
    storage.mode(want) <- "integer"
    expect_identical(shared_rows(as.data.frame(shape$x), 2L), want, label = shape$label)
  }
})

test_that("a seeded fuzz of latent_cor() keeps the rules of the pairs and vcov()'s shape", {
  # Random mixed data frames with the edge cases of the pair rules (rare
  # levels, duplicated and mirrored columns, missing values) under random
  # use, ordinal, pd and se; at most 60 cases, stopping after 20 s.
  set.seed(2105)
  started <- proc.time()[["elapsed"]]
  column <- function(z, n) {
    switch(sample(6L, 1L),
           z + stats::rnorm(n, sd = stats::runif(1, 0, 1)),
           as.numeric(z > stats::qnorm(stats::runif(1, 0.5, 0.995))),
           findInterval(z, sort(stats::qnorm(stats::runif(sample(2:5, 1L))))),
           -z,
           exp(z),
           round(z * 4))
  }
  for (case in seq_len(60L)) {
    if (proc.time()[["elapsed"]] - started > 20) break
    n <- sample(c(30L, 80L, 300L), 1L)
    p <- sample(2:5, 1L)
    z <- stats::rnorm(n)
    d <- as.data.frame(lapply(seq_len(p), function(j) column(z + stats::rnorm(n, sd = 0.3), n)))
    names(d) <- paste0("v", seq_len(p))
    if (stats::runif(1) < 0.3) d[[1L]][sample(n, 3L)] <- NA
    se <- stats::runif(1) < 0.6
    args <- list(d, use = sample(c("pairwise.complete.obs", "complete.obs"), 1L),
                 ordinal = sample(c("pooled", "average"), 1L), pd = stats::runif(1) < 0.5, se = se)
    fit <- tryCatch(suppressWarnings(do.call(latent_cor, args)), tavrek_error = function(e) NULL)
    if (is.null(fit)) next
    pairs <- fit$pairs
    label <- paste("case", case)
    expect_true(isSymmetric(unname(fit$R_pointwise)), label = label)
    bound <- pairs$status == "boundary"
    expect_true(all(abs(pairs$estimate[bound]) == 0.9999), label = label)
    if (se) {
      expect_true(all(is.na(pairs$se[pairs$status != "ok"])), label = label)
      ok <- pairs$status == "ok" & !is.na(pairs$estimate)
      expect_true(all(is.finite(pairs$se[ok]) & pairs$se[ok] > 0), label = label)
      expect_identical(dim(vcov(fit)), rep(nrow(pairs), 2L), label = label)
    }
  }
})
