# latent_cor_tau: the module's result, named, for valid input; a clear
# error before the call for input outside the module's data model; NA for
# pairs with a missing tau instead of the inversion's start point.

# Continuous, binary, ordinal with two indicator columns.
tau4 <- matrix(c(0.90, 0.20, -0.15, 0.10,
                 0.20, 0.25, 0.05, 0.08,
                 -0.15, 0.05, 0.30, 0.12,
                 0.10, 0.08, 0.12, 0.20), 4)
cv4 <- c(1, 2, 3, 3)
types3 <- c(w = "continuous", s = "binary", g = "ordinal")
thresholds3 <- list(numeric(0), 0.4, c(-0.5, 0.7))

test_that("valid input gives the module's matrix with the variables' names", {
  got <- latent_cor_tau(tau4, cv4, types3, thresholds3)
  want <- .Call("_tavrek_estimate_latent_correlation_cpp", tau4, as.integer(cv4),
                unname(types3), thresholds3, PACKAGE = "tavrek")
  expect_identical(unname(got), want)
  expect_identical(dimnames(got), list(names(types3), names(types3)))
  expect_identical(dimnames(latent_cor_tau(tau4, cv4, unname(types3),
                                           setNames(thresholds3, c("x", "y", "z")))),
                   list(c("x", "y", "z"), c("x", "y", "z")))
  expect_null(dimnames(latent_cor_tau(tau4, cv4, unname(types3), thresholds3)))
})

test_that("a missing tau blanks its pair of variables and nothing else", {
  full <- latent_cor_tau(tau4, cv4, types3, thresholds3)
  cases <- list(
    list(label = "continuous-binary", at = c(1, 2), blank = c("w", "s")),
    list(label = "one indicator of the ordinal", at = c(2, 4), blank = c("s", "g")),
    list(label = "diagonal, never read", at = c(3, 3), blank = NULL),
    list(label = "between an ordinal's own indicators", at = c(3, 4), blank = NULL)
  )
  for (case in cases) {
    tau <- tau4
    tau[case$at[1], case$at[2]] <- tau[case$at[2], case$at[1]] <- NA
    got <- latent_cor_tau(tau, cv4, types3, thresholds3)
    want <- full
    if (!is.null(case$blank)) want[case$blank[1], case$blank[2]] <- want[case$blank[2], case$blank[1]] <- NA
    expect_identical(got, want, label = case$label)
  }
})

test_that("input outside the data model is refused before the call", {
  good <- list(tau = tau4, column_variable = cv4, types = types3, thresholds = thresholds3)
  asym <- tau4
  asym[1, 2] <- 0.3
  # NA on one side only: the module would read the number above the diagonal.
  lower_na <- upper_na <- tau4
  lower_na[2, 1] <- NA
  upper_na[1, 3] <- NA
  cases <- list(
    list(change = list(tau = lower_na),
         msg = "'tau' must be symmetric, but tau[1, 2] = 0.2 and tau[2, 1] = NA"),
    list(change = list(tau = upper_na),
         msg = paste0("'tau' must be symmetric, but tau[1, 3] = NA and tau[3, 1] = ",
                      format(tau4[3, 1]))),
    list(change = list(tau = 1:4), msg = "'tau' must be a numeric matrix, not an object of class 'integer'"),
    list(change = list(tau = tau4[, 1:3]), msg = "'tau' must be square, not 4 x 3"),
    list(change = list(tau = asym), msg = "'tau' must be symmetric, but tau[1, 2] = 0.3 and tau[2, 1] = 0.2"),
    list(change = list(tau = tau4 * 6), msg = "'tau' has values outside [-1, 1], first tau[1, 2] = 1.2"),
    list(change = list(thresholds = setNames(thresholds3, c("s", "w", "g"))),
         msg = "the names of 'thresholds' (s, w, g) differ from those of 'types' (w, s, g); thresholds are matched to variables by position"),
    list(change = list(thresholds = list(numeric(0), 0.4, c(0.7, -0.5))),
         msg = "thresholds of ordinal variable 'g' must be increasing, as its levels are"),
    list(change = list(types = c("continuous", "binary", "Ordinal")),
         msg = "'types' has unknown type 'Ordinal' for variable 3; use \"continuous\", \"binary\" or \"ordinal\""),
    list(change = list(types = factor(types3)),
         msg = "'types' must be a character vector, not an object of class 'factor'"),
    list(change = list(column_variable = c(1, 2, 3)),
         msg = "'column_variable' has 3 entries but 'tau' has 4 columns"),
    list(change = list(column_variable = c(1, 2, 3, 4)),
         msg = "'column_variable' must hold variable numbers 1 to 3; column 4 has 4"),
    list(change = list(column_variable = c(0, 2, 3, 3)),
         msg = "'column_variable' must hold variable numbers 1 to 3; column 1 has 0"),
    list(change = list(column_variable = c(1, 2, NA, 3)),
         msg = "'column_variable' must hold variable numbers 1 to 3; column 3 has NA"),
    list(change = list(column_variable = c(1, 2.5, 3, 3)),
         msg = "'column_variable' must hold variable numbers 1 to 3; column 2 has 2.5"),
    list(change = list(column_variable = c("1", "2", "3", "3")),
         msg = "'column_variable' must be a numeric vector, not an object of class 'character'"),
    list(change = list(column_variable = c(1, 3, 3, 3)),
         msg = "binary variable 's' must have exactly one column in 'column_variable', not 0"),
    list(change = list(column_variable = c(1, 1, 3, 3), types = c(w = "continuous", s = "ordinal", g = "ordinal")),
         msg = "continuous variable 'w' must have exactly one column in 'column_variable', not 2"),
    list(change = list(types = c(types3, h = "ordinal"), thresholds = c(thresholds3, list(numeric(0)))),
         msg = "ordinal variable 'h' has no column in 'column_variable'"),
    list(change = list(thresholds = thresholds3[1:2]),
         msg = "'thresholds' must be a list with one numeric vector per variable (3)"),
    list(change = list(thresholds = c(0, 0.4, 0.7)),
         msg = "'thresholds' must be a list with one numeric vector per variable (3)"),
    list(change = list(thresholds = list(numeric(0), c(0.4, 0.5), c(-0.5, 0.7))),
         msg = "binary variable 's' needs 1 threshold, not 2"),
    list(change = list(thresholds = list(numeric(0), 0.4, 0.7)),
         msg = "ordinal variable 'g' needs 2 thresholds, not 1"),
    list(change = list(thresholds = list(0, 0.4, c(-0.5, 0.7))),
         msg = "continuous variable 'w' needs 0 thresholds, not 1"),
    list(change = list(thresholds = list(numeric(0), Inf, c(-0.5, 0.7))),
         msg = "thresholds of variable 's' must be finite"),
    list(change = list(thresholds = list(numeric(0), NA_real_, c(-0.5, 0.7))),
         msg = "thresholds of variable 's' must be finite"),
    list(change = list(thresholds = list(numeric(0), "0.4", c(-0.5, 0.7))),
         msg = "'thresholds' of variable 's' must be a numeric vector, not an object of class 'character'")
  )
  for (case in cases) {
    args <- good
    args[names(case$change)] <- case$change
    err <- expect_error(do.call(latent_cor_tau, args), class = "tavrek_error", info = case$msg)
    expect_identical(conditionMessage(err), case$msg)
  }
})

test_that("no variables give a 0 x 0 matrix and one variable the 1 x 1 matrix 1", {
  expect_identical(latent_cor_tau(matrix(numeric(0), 0, 0), integer(0), character(0), list()),
                   matrix(numeric(0), 0, 0))
  expect_identical(latent_cor_tau(matrix(0.5, 1, 1), 1, c(v = "binary"), list(0.2)),
                   matrix(1, 1, 1, dimnames = list("v", "v")))
})
