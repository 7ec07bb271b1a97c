# The module's contact surface: its routine table and the conversion of the
# four arguments at the .Call boundary.

tau2 <- matrix(c(1, 0.4, 0.4, 1), 2)

# R's own message for as.list() on an external pointer, in the session's
# language, for the cases where the routine passes it on.
as_list_error <- tryCatch(as.list(new("externalptr")), error = conditionMessage)

test_that("the module registers one .Call routine of 4 arguments and no dynamic lookup", {
  routines <- getDLLRegisteredRoutines("tavrek")
  expect_identical(names(routines$.Call), "_tavrek_estimate_latent_correlation_cpp")
  expect_identical(routines$.Call[[1]]$numParameters, 4L)
  for (kind in c(".C", ".Fortran", ".External")) {
    expect_length(routines[[kind]], 0L)
  }
  expect_false(getLoadedDLLs()[["tavrek"]][["dynamicLookup"]])
  # The estimator's own symbol is not reachable from R, only the table entry.
  # (R's message, translated in other locales, is not compared.)
  expect_error(getNativeSymbolInfo("estimate_latent_correlation_cpp", "tavrek"),
               class = "simpleError")
})

test_that("coercible arguments are accepted and give the result of their converted form", {
  # Two continuous variables: the sine rule on tau[1, 2].
  expected <- estimate_cpp(tau2, c(1L, 2L), c("continuous", "continuous"), list(0, 0))
  tau_unit <- matrix(c(1, 0.5, 0.5, 1), 2)
  unit <- estimate_cpp(tau_unit, c(1L, 2L), c("continuous", "continuous"), list(0, 0))
  cases <- list(
    list(label = "integer matrix tau", want = estimate_cpp(diag(2), 1:2, c("continuous", "continuous"), list(0, 0)),
         got = function() estimate_cpp(matrix(c(1L, 0L, 0L, 1L), 2), 1:2, c("continuous", "continuous"), list(0, 0))),
    list(label = "logical matrix tau", want = estimate_cpp(diag(2), 1:2, c("continuous", "continuous"), list(0, 0)),
         got = function() estimate_cpp(matrix(c(TRUE, FALSE, FALSE, TRUE), 2), 1:2, c("continuous", "continuous"), list(0, 0))),
    list(label = "complex matrix tau", want = unit,
         got = function() estimate_cpp(matrix(complex(real = c(1, 0.5, 0.5, 1)), 2), 1:2, c("continuous", "continuous"), list(0, 0))),
    list(label = "raw matrix tau", want = estimate_cpp(diag(2), 1:2, c("continuous", "continuous"), list(0, 0)),
         got = function() estimate_cpp(matrix(as.raw(c(1, 0, 0, 1)), 2), 1:2, c("continuous", "continuous"), list(0, 0))),
    list(label = "double column_variable", want = expected,
         got = function() estimate_cpp(tau2, c(1, 2), c("continuous", "continuous"), list(0, 0))),
    list(label = "logical column_variable", want = estimate_cpp(tau2, c(1L, 1L), c("continuous", "binary"), list(0, 0)),
         got = function() estimate_cpp(tau2, c(TRUE, TRUE), c("continuous", "binary"), list(0, 0))),
    list(label = "complex column_variable", want = expected,
         got = function() estimate_cpp(tau2, complex(real = 1:2), c("continuous", "continuous"), list(0, 0))),
    list(label = "raw column_variable", want = expected,
         got = function() estimate_cpp(tau2, as.raw(1:2), c("continuous", "continuous"), list(0, 0))),
    list(label = "factor column_variable gives its codes", want = expected,
         got = function() estimate_cpp(tau2, factor(c("x", "y")), c("continuous", "continuous"), list(0, 0))),
    list(label = "factor types give their labels", want = expected,
         got = function() estimate_cpp(tau2, 1:2, factor(c("continuous", "continuous")), list(0, 0))),
    list(label = "integer thresholds element", want = estimate_cpp(tau2, 1:2, c("binary", "continuous"), list(0, 0)),
         got = function() estimate_cpp(tau2, 1:2, c("binary", "continuous"), list(0L, 0L))),
    list(label = "numeric thresholds become a list of their elements",
         want = estimate_cpp(tau2, 1:2, c("binary", "binary"), list(0.3, -0.2)),
         got = function() estimate_cpp(tau2, 1:2, c("binary", "binary"), c(0.3, -0.2)))
  )
  for (case in cases) {
    expect_identical(case$got(), case$want, label = case$label)
  }
})

test_that("types given as other atomic vectors or a symbol become text", {
  # as.character(1) is "1", an unrecognised type name: 0 off the diagonal.
  expect_identical(estimate_cpp(tau2, 1:2, c(1, 2), list(0, 0)), diag(2))
  expect_identical(estimate_cpp(tau2, 1:2, c(TRUE, NA), list(0, 0)), diag(2))
  # A symbol is one type name, its own: p = 1.
  expect_identical(estimate_cpp(tau2, 1L, as.name("continuous"), NULL), matrix(1, 1, 1))
})

test_that("NULL thresholds become an empty list, read with bounds warnings", {
  seen <- with_warnings(estimate_cpp(tau2, 1:2, c("continuous", "continuous"), NULL))
  expect_identical(seen$value, estimate_cpp(tau2, 1:2, c("continuous", "continuous"), list(0, 0)))
  expect_identical(seen$warnings, c(out_of_bounds(0, 0), out_of_bounds(1, 0)))
})

test_that("a call or a symbol given as thresholds is converted as an object, never run", {
  # as.list(x) on the object itself: a call becomes the list of its parts,
  # whose elements (a symbol, then a call) are no threshold vectors.
  ran <- new.env()
  side_effect <- quote(assign("ran", TRUE, envir = ran))
  expect_error(
    estimate_cpp(tau2, 1:2, c("binary", "binary"), side_effect),
    class = "Rcpp::not_compatible",
    "Not compatible with requested type: [type=symbol; target=double].", fixed = TRUE
  )
  expect_false(exists("ran", envir = ran, inherits = FALSE))
  # p = 1 never reads thresholds: the conversion alone must not evaluate it.
  expect_identical(estimate_cpp(matrix(1), 1L, "binary", side_effect), matrix(1, 1, 1))
  expect_false(exists("ran", envir = ran, inherits = FALSE))
  # A symbol is not looked up: an unbound name is no error.
  expect_identical(estimate_cpp(matrix(1), 1L, "binary", as.name("no_such_variable_here")),
                   matrix(1, 1, 1))
})

test_that("each unacceptable argument is refused with its message and class", {
  two <- c("continuous", "continuous")
  cases <- list(
    list(args = list(tau2, 1:2, NULL, list()), class = "Rcpp::not_compatible",
         message = "Not compatible with STRSXP: [type=NULL]."),
    list(args = list(tau2, 1:2, list("continuous", "continuous"), list()), class = "Rcpp::not_compatible",
         message = "Not compatible with STRSXP: [type=list]."),
    list(args = list(tau2, 1:2, globalenv(), list()), class = "Rcpp::not_compatible",
         message = "Not compatible with STRSXP: [type=environment]."),
    list(args = list(tau2, list(1L, 2L), two, list()), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=list; target=integer]."),
    list(args = list(tau2, c("1", "2"), two, list()), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=integer]."),
    list(args = list(tau2, NULL, two, list()), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=NULL; target=integer]."),
    list(args = list(matrix(c("1", "0", "0", "1"), 2), 1:2, two, list()), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(NULL, 1:2, two, list()), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=NULL; target=double]."),
    list(args = list(c(1, 0.4, 0.4, 1), 1:2, two, list()), class = "Rcpp::not_a_matrix",
         message = "Not a matrix."),
    list(args = list(array(1, c(2, 2, 1)), 1:2, two, list()), class = "Rcpp::not_a_matrix",
         message = "Not a matrix.")
  )
  for (case in cases) {
    err <- expect_error(do.call(estimate_cpp, case$args), class = case$class)
    expect_identical(conditionMessage(err), case$message)
    expect_identical(class(err), c(case$class, "C++Error", "error", "condition"))
  }
})

test_that("an error of as.list on thresholds reaches the caller as R raised it", {
  err <- expect_error(estimate_cpp(tau2, 1:2, c("continuous", "continuous"), new("externalptr")),
                      class = "simpleError")
  expect_identical(conditionMessage(err), as_list_error)
  expect_false(inherits(err, "C++Error"))
})

test_that("with several unacceptable arguments the last one in argument order is reported", {
  bad_tau <- c(1, 0.4, 0.4, 1)          # not a matrix
  bad_cv <- list(1L, 2L)                # not integer-like
  bad_types <- NULL                     # not text
  bad_thresholds <- new("externalptr")  # as.list fails
  two <- c("continuous", "continuous")
  cases <- list(
    list(args = list(bad_tau, 1:2, bad_types, list()), message = "Not compatible with STRSXP: [type=NULL]."),
    list(args = list(bad_tau, bad_cv, two, list()),
         message = "Not compatible with requested type: [type=list; target=integer]."),
    list(args = list(bad_tau, bad_cv, bad_types, list()), message = "Not compatible with STRSXP: [type=NULL]."),
    list(args = list(bad_tau, bad_cv, bad_types, bad_thresholds), message = as_list_error),
    list(args = list(tau2, 1:2, bad_types, bad_thresholds), message = as_list_error)
  )
  for (case in cases) {
    err <- expect_error(do.call(estimate_cpp, case$args))
    expect_identical(conditionMessage(err), case$message)
  }
})

test_that("failed and warned-into-error calls leave no R object preserved", {
  # A coerced 300 x 300 tau is a new 720 kB double matrix on every call; were
  # it left in the preserve list, 100 calls would hold 72 MB.
  n <- 300L
  big_integer_tau <- matrix(0L, n, n)
  failing <- list(
    out_of_range_variable = function() estimate_cpp(big_integer_tau, c(1L, 3L), c("continuous", "binary"), list()),
    null_threshold = function() estimate_cpp(big_integer_tau, 1:2, c("continuous", "binary"), list(0, NULL)),
    warning_as_error = function() {
      old <- options(warn = 2)
      on.exit(options(old))
      estimate_cpp(big_integer_tau, 1:2, c("continuous", "binary"), list(0))
    }
  )
  for (name in names(failing)) {
    expect_error(failing[[name]](), label = name)
    before <- cells_in_use()
    for (i in 1:100) try(failing[[name]](), silent = TRUE)
    after <- cells_in_use()
    # Vcells are 8 bytes: one leaked matrix alone would be 90000 of them.
    expect_lt(after[["Vcells"]] - before[["Vcells"]], 20000, label = name)
    expect_lt(after[["Ncells"]] - before[["Ncells"]], 2000, label = name)
  }
})

test_that("a call draws no random numbers and leaves the RNG state as it was", {
  set.seed(20240101)
  seed <- .Random.seed
  estimate_cpp(tau2, 1:2, c("binary", "continuous"), list(0.1, 0))
  try(estimate_cpp(tau2, c(1L, 5L), c("binary", "continuous"), list(0.1, 0)), silent = TRUE)
  expect_identical(.Random.seed, seed)
})
