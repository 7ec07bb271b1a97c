# Input decoding and matrix assembly: column grouping, type decoding, the
# result's shape, the sine rule, the conversion of threshold vectors and the
# bounds-checked reads.

half_pi <- 1.5707963267948966

# A non-symmetric tau whose every element is distinct: tau[r, c] = r / 10 + c / 100.
tau4 <- outer(1:4, 1:4, function(r, c) r / 10 + c / 100)

test_that("the result is a p x p double matrix with 1 on the diagonal and no dimnames", {
  tau <- tau4
  diag(tau) <- 0.5
  dimnames(tau) <- list(letters[1:4], letters[1:4])
  types <- c("continuous", "binary", "ordinal", "unknown")
  result <- estimate_cpp(tau, 1:4, types, list(0, 0.2, 0.3, numeric(0)))
  expect_identical(attributes(result), list(dim = c(4L, 4L)))
  expect_type(result, "double")
  expect_identical(diag(result), rep(1, 4))
  expect_identical(result, t(result))
})

test_that("p = 0 gives a 0 x 0 matrix and p = 1 the 1 x 1 matrix 1, without reading thresholds", {
  expect_silent(empty <- estimate_cpp(matrix(numeric(0), 0, 0), integer(0), character(0), list()))
  expect_identical(empty, matrix(numeric(0), 0, 0))
  for (thresholds in list(NULL, list(), list(NULL), list("not a number"))) {
    for (type in c("continuous", "binary", "ordinal", "other")) {
      expect_silent(one <- estimate_cpp(matrix(0.3, 1, 1), 1L, type, thresholds))
      expect_identical(one, matrix(1, 1, 1))
    }
  }
})

test_that("two continuous variables take the sine rule of tau, exactly", {
  for (tau in c(0.3, -0.7, 0.05, 1, 0, -1, NaN)) {
    result <- estimate_cpp(matrix(c(1, tau, tau, 1), 2), 1:2, c("continuous", "continuous"),
                           list(numeric(0), numeric(0)))
    expect_identical(result[1, 2], sin(tau * half_pi), label = paste("tau =", tau))
    expect_identical(result[2, 1], result[1, 2])
  }
  expect_identical(sin(1 * half_pi), 1)
})

test_that("the lower-index variable's column is the row of the tau element read", {
  both <- c("continuous", "continuous")
  forward <- estimate_cpp(tau4[1:2, 1:2], c(1L, 2L), both, list(0, 0))
  swapped <- estimate_cpp(tau4[1:2, 1:2], c(2L, 1L), both, list(0, 0))
  expect_identical(forward[1, 2], sin(tau4[1, 2] * half_pi))
  expect_identical(swapped[1, 2], sin(tau4[2, 1] * half_pi))
  expect_false(identical(forward, swapped))
})

test_that("only the first column of each continuous variable enters the sine rule", {
  result <- estimate_cpp(tau4, c(1L, 1L, 2L, 2L), c("continuous", "continuous"), list(0, 0))
  expect_identical(result[1, 2], sin(tau4[1, 3] * half_pi))
})

test_that("observed columns are grouped by variable in increasing order, wherever they lie", {
  # column_variable (2, 1, 2, 1): variable 1 owns columns 2 and 4, variable 2
  # columns 1 and 3; their first columns are 2 and 1.
  result <- estimate_cpp(tau4, c(2L, 1L, 2L, 1L), c("continuous", "continuous"), list(0, 0))
  expect_identical(result[1, 2], sin(tau4[2, 1] * half_pi))
  # Three variables interleaved: (3, 1, 2, 1) gives first columns 2, 3 and 1.
  result <- estimate_cpp(tau4, c(3L, 1L, 2L, 1L), rep("continuous", 3), list(0, 0, 0))
  expect_identical(result[1, 2], sin(tau4[2, 3] * half_pi))
  expect_identical(result[1, 3], sin(tau4[2, 1] * half_pi))
  expect_identical(result[2, 3], sin(tau4[3, 1] * half_pi))
})

test_that("type names match exactly and case-sensitively; others give 0 in their row and column", {
  unrecognised <- c("Continuous", "CONTINUOUS", "continuous ", " binary", "Ordinal", "",
                    "ordinal2", NA_character_)
  partners <- c("continuous", "binary", "ordinal")
  tau <- matrix(0.3, 3, 3)
  for (name in unrecognised) {
    for (partner in partners) {
      types <- c(partner, name, partner)
      result <- estimate_cpp(tau, 1:3, types, list(0.1, numeric(0), 0.1))
      expect_identical(result[2, ], c(0, 1, 0), label = paste(name, "against", partner))
      expect_identical(result[, 2], c(0, 1, 0), label = paste(name, "against", partner))
      expect_false(result[1, 3] == 0, label = paste(partner, "against", partner))
    }
  }
})

test_that("every threshold element is converted, for every pair, whatever the types", {
  # An unrecognised or continuous variable's element is still converted: NULL
  # is refused, an empty numeric vector accepted.
  cases <- data.frame(
    types = I(list(c("other", "continuous"), c("continuous", "continuous"), c("continuous", "binary"),
                   c("ordinal", "other"))),
    null_at = c(1L, 2L, 1L, 2L)
  )
  for (i in seq_len(nrow(cases))) {
    thresholds <- list(numeric(0), numeric(0))
    thresholds[cases$null_at[i]] <- list(NULL)
    err <- expect_error(estimate_cpp(diag(2), 1:2, cases$types[[i]], thresholds),
                        class = "Rcpp::not_compatible")
    expect_identical(conditionMessage(err), "Not compatible with requested type: [type=NULL; target=double].")
    expect_identical(class(err), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
  }
  expect_identical(estimate_cpp(diag(2), 1:2, c("other", "continuous"), list(numeric(0), numeric(0))), diag(2))
})

test_that("a threshold element that is not a vector of numbers is refused with its type", {
  cases <- list(
    list(element = "0.5", type = "character"),
    list(element = list(0.5), type = "list"),
    list(element = quote(x), type = "symbol"),
    list(element = sum, type = "builtin")
  )
  for (case in cases) {
    err <- expect_error(estimate_cpp(diag(2), 1:2, c("binary", "continuous"), list(case$element, 0)),
                        class = "Rcpp::not_compatible")
    expect_identical(conditionMessage(err),
                     sprintf("Not compatible with requested type: [type=%s; target=double].", case$type))
  }
})

test_that("a short thresholds list warns at every conversion of each missing element", {
  # Three continuous variables and no thresholds: element 0 is converted once,
  # element 1 twice (inner, then outer) and element 2 twice.
  seen <- with_warnings(estimate_cpp(diag(3), 1:3, rep("continuous", 3), list()))
  expect_identical(seen$warnings, out_of_bounds(c(0, 1, 2, 1, 2), 0))
  expect_identical(seen$value, diag(3))
  seen <- with_warnings(estimate_cpp(diag(3), 1:3, rep("continuous", 3), list(0)))
  expect_identical(seen$warnings, out_of_bounds(c(1, 2, 1, 2), 1))
})

test_that("a tau position at or past the matrix's length warns and reads as NaN", {
  # Only the flat position r + c * R is checked against the length: with a
  # 2 x 2 tau, the pair of columns 1 and 2 lies at position 2 (inside) but
  # columns 1 and 3 at 4 and columns 2 and 3 at 5 (outside).
  tau <- matrix(c(1, 0.2, 0.3, 1), 2)
  seen <- with_warnings(estimate_cpp(tau, 1:3, rep("continuous", 3), list(0, 0, 0)))
  expect_identical(seen$warnings, c(out_of_bounds(4, 4), out_of_bounds(5, 4)))
  expect_identical(seen$value[1, 2], sin(0.3 * half_pi))
  expect_true(is.nan(seen$value[1, 3]))
  expect_true(is.nan(seen$value[2, 3]))
  # A 1 x 3 tau: position 0 + 1 * 1 = 1 is element tau[1, 2], read although
  # it is not in row 2.
  wide <- matrix(c(1, 0.4, 0.6), 1, 3)
  seen <- with_warnings(estimate_cpp(wide, 1:2, c("continuous", "continuous"), list(0, 0)))
  expect_identical(seen$warnings, character(0))
  expect_identical(seen$value[1, 2], sin(0.4 * half_pi))
})

test_that("under options(warn = 2) an out-of-bounds read ends the call with R's converted error", {
  old <- options(warn = 2)
  on.exit(options(old))
  cases <- list(
    list(args = list(diag(2), 1:2, c("continuous", "continuous"), list()), index = 0, size = 0),
    list(args = list(diag(2), 1:2, c("binary", "continuous"), list(numeric(0), 0)), index = 0, size = 0),
    list(args = list(matrix(1, 1, 1), 1:2, c("continuous", "continuous"), list(0, 0)), index = 1, size = 1)
  )
  for (case in cases) {
    err <- expect_error(do.call(estimate_cpp, case$args))
    # R's prefix "(converted from warning)" is translated; Rcpp's text is not.
    expect_true(endsWith(conditionMessage(err), out_of_bounds(case$index, case$size)))
    expect_false(inherits(err, "C++Error"))
  }
})

test_that("a column_variable entry that names no variable ends the call, naming position and value", {
  cases <- data.frame(
    cv = I(list(c(1L, 3L), c(1L, 0L), c(-1L, 1L), c(2L, NA), c(1, 2.5e9), 1L, c(NA_integer_))),
    p = c(2L, 2L, 2L, 2L, 2L, 0L, 0L),
    message = c("column_variable[2] is 3, not a variable number in 1..2",
                "column_variable[2] is 0, not a variable number in 1..2",
                "column_variable[1] is -1, not a variable number in 1..2",
                "column_variable[2] is NA, not a variable number in 1..2",
                "column_variable[2] is NA, not a variable number in 1..2",
                "column_variable[1] is 1, but types is empty: there are no variables",
                "column_variable[1] is NA, but types is empty: there are no variables")
  )
  for (i in seq_len(nrow(cases))) {
    types <- rep("continuous", cases$p[i])
    err <- expect_error(suppressWarnings(estimate_cpp(diag(2), cases$cv[[i]], types, list(0, 0))),
                        class = "C++Error")
    expect_identical(conditionMessage(err), cases$message[i])
    # Rcpp names the class after the exception's demangled type, which
    # libc++ writes with its inline namespace (std::__1::out_of_range).
    expect_match(class(err)[1], "^std::(__[[:alnum:]_]+::)?out_of_range$")
    expect_identical(class(err)[-1], c("C++Error", "error", "condition"))
  }
})

test_that("a continuous variable without an observed column gives NaN in its pairs only", {
  # Variable 2 has no column; columns 1 and 2 belong to variables 1 and 3.
  result <- estimate_cpp(tau4[1:2, 1:2], c(1L, 3L), rep("continuous", 3), list(0, 0, 0))
  expect_true(is.nan(result[1, 2]))
  expect_true(is.nan(result[2, 3]))
  expect_identical(result[1, 3], sin(tau4[1, 2] * half_pi))
  expect_identical(diag(result), rep(1, 3))
})
