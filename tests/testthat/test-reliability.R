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
