# The mixed-type pair rules: which tau elements and thresholds each of the
# eight combinations passes to the core's inversions, and how the inversions
# over an ordinal variable's indicator columns are averaged. Every expected
# value is built from single inversions obtained through the same routine, so
# that these tests fix the composition, not the core's numbers.

# One Binary-Continuous inversion, latent_r_binary_continuous(tau, delta).
binary_continuous <- function(tau, delta) {
  estimate_cpp(matrix(c(1, tau, tau, 1), 2), 1:2, c("binary", "continuous"),
               list(delta, numeric(0)))[1, 2]
}

# One Binary-Binary inversion, latent_r_binary_binary(tau, delta_j, delta_k).
binary_binary <- function(tau, delta_j, delta_k) {
  estimate_cpp(matrix(c(1, tau, tau, 1), 2), 1:2, c("binary", "binary"),
               list(delta_j, delta_k))[1, 2]
}

# Terms added in the order given, from +0.0, then divided once.
mean_in_order <- function(terms) Reduce(`+`, terms, 0) / length(terms)

# A non-symmetric tau over six observed columns, every element distinct.
tau6 <- outer(1:6, 1:6, function(r, c) (r - c) / 20 + (r + 2 * c) / 100)

test_that("the three combinations without an ordinal variable are single inversions", {
  cv <- c(1L, 2L)
  cases <- list(
    list(types = c("continuous", "binary"), thr = list(numeric(0), 0.4),
         want = binary_continuous(tau6[1, 2], 0.4)),
    list(types = c("binary", "continuous"), thr = list(-0.3, numeric(0)),
         want = binary_continuous(tau6[1, 2], -0.3)),
    list(types = c("binary", "binary"), thr = list(-0.3, 0.4),
         want = binary_binary(tau6[1, 2], -0.3, 0.4))
  )
  for (case in cases) {
    result <- estimate_cpp(tau6[1:2, 1:2], cv, case$types, case$thr)
    expect_identical(result[1, 2], case$want, label = paste(case$types, collapse = "-"))
    expect_identical(result[2, 1], case$want)
  }
})

test_that("tau is read at row = the lower-index variable's column: renumbering reads the transpose", {
  # Variables numbered the other way round: column 1 now belongs to variable 2.
  cases <- list(
    list(types = c("binary", "continuous"), thr = list(0.4, numeric(0)),
         want = binary_continuous(tau6[2, 1], 0.4)),
    list(types = c("continuous", "binary"), thr = list(numeric(0), -0.3),
         want = binary_continuous(tau6[2, 1], -0.3)),
    list(types = c("binary", "binary"), thr = list(0.4, -0.3),
         want = binary_binary(tau6[2, 1], 0.4, -0.3))
  )
  for (case in cases) {
    result <- estimate_cpp(tau6[1:2, 1:2], c(2L, 1L), case$types, case$thr)
    expect_identical(result[1, 2], case$want, label = paste(case$types, collapse = "-"))
  }
  expect_false(identical(binary_continuous(tau6[2, 1], 0.4), binary_continuous(tau6[1, 2], 0.4)))
})

test_that("Binary-Binary passes the lower-index variable's threshold as delta_j", {
  # The bridge is symmetric in its thresholds, so only the inversion's last
  # bits can tell the two orders apart; they do for this tau and these
  # thresholds with glibc's libm, and may not with another: then the order
  # is not observable and there is nothing to test.
  tau <- -0.233
  low <- -0.94
  high <- 0.98
  skip_if(identical(binary_binary(tau, low, high), binary_binary(tau, high, low)),
          "the two threshold orders give the same bits with this libm")
  sym <- matrix(c(1, tau, tau, 1), 2)
  forward <- estimate_cpp(sym, 1:2, c("binary", "binary"), list(low, high))
  swapped <- estimate_cpp(sym, c(2L, 1L), c("binary", "binary"), list(high, low))
  expect_identical(forward[1, 2], binary_binary(tau, low, high))
  expect_identical(swapped[1, 2], binary_binary(tau, high, low))
})

test_that("an ordinal variable against a continuous or binary one is the mean over its columns", {
  # Ordinal columns 1, 2, 3 (thresholds -0.5, 0.1, 0.7); the other variable's
  # first column 4 (threshold 0.3 when binary); its second column 5 and second
  # threshold 9 never enter.
  ord_thr <- c(-0.5, 0.1, 0.7)
  cases <- list(
    list(types = c("ordinal", "continuous"), cv = c(1L, 1L, 1L, 2L, 2L),
         thr = list(ord_thr, c(0.3, 9)),
         terms = lapply(1:3, function(j) binary_continuous(tau6[j, 4], ord_thr[j]))),
    list(types = c("continuous", "ordinal"), cv = c(2L, 2L, 2L, 1L, 1L),
         thr = list(c(0.3, 9), ord_thr),
         terms = lapply(1:3, function(k) binary_continuous(tau6[4, k], ord_thr[k]))),
    list(types = c("ordinal", "binary"), cv = c(1L, 1L, 1L, 2L, 2L),
         thr = list(ord_thr, c(0.3, 9)),
         terms = lapply(1:3, function(j) binary_binary(tau6[j, 4], ord_thr[j], 0.3))),
    list(types = c("binary", "ordinal"), cv = c(2L, 2L, 2L, 1L, 1L),
         thr = list(c(0.3, 9), ord_thr),
         terms = lapply(1:3, function(k) binary_binary(tau6[4, k], 0.3, ord_thr[k])))
  )
  for (case in cases) {
    result <- estimate_cpp(tau6[1:5, 1:5], case$cv, case$types, case$thr)
    expect_identical(result[1, 2], mean_in_order(case$terms), label = paste(case$types, collapse = "-"))
    expect_identical(result[2, 1], result[1, 2])
  }
})

test_that("an ordinal variable with two columns against a continuous one is (v1 + v2) / 2", {
  result <- estimate_cpp(tau6[1:3, 1:3], c(1L, 2L, 2L), c("continuous", "ordinal"), list(numeric(0), c(-0.2, 0.6)))
  v1 <- binary_continuous(tau6[1, 2], -0.2)
  v2 <- binary_continuous(tau6[1, 3], 0.6)
  expect_identical(result[1, 2], (v1 + v2) / 2)
})

test_that("Ordinal-Ordinal sums its n(a) * n(b) terms with j outer and k inner, then divides once", {
  # a: columns 1, 2; b: columns 3, 4, 5; extra thresholds are ignored.
  thr_a <- c(-0.4, 0.5, 2)
  thr_b <- c(-0.8, 0.0, 0.9, 3)
  result <- estimate_cpp(tau6[1:5, 1:5], c(1L, 1L, 2L, 2L, 2L), c("ordinal", "ordinal"), list(thr_a, thr_b))
  jk <- expand.grid(k = 1:3, j = 1:2)[, c("j", "k")]  # k varies fastest
  terms <- Map(function(j, k) binary_binary(tau6[j, 2 + k], thr_a[j], thr_b[k]), jk$j, jk$k)
  expect_identical(result[1, 2], mean_in_order(terms))
  expect_identical(result[1, 2], (((((terms[[1]] + terms[[2]]) + terms[[3]]) + terms[[4]]) + terms[[5]]) + terms[[6]]) / 6)
})

test_that("an ordinal's i-th threshold goes with its i-th column when its columns are interleaved", {
  # column_variable (2, 1, 2, 1): the ordinal variable 1 owns columns 2 and 4,
  # the continuous variable 2 columns 1 and 3, of which column 1 enters.
  result <- estimate_cpp(tau6[1:4, 1:4], c(2L, 1L, 2L, 1L), c("ordinal", "continuous"), list(c(-0.3, 0.8), numeric(0)))
  expect_identical(result[1, 2], (binary_continuous(tau6[2, 1], -0.3) + binary_continuous(tau6[4, 1], 0.8)) / 2)
})

test_that("an ordinal variable with one column equals a binary variable with that column and threshold", {
  tau <- tau6[1:4, 1:4]
  cv <- c(1L, 2L, 3L, 3L)
  thr <- list(numeric(0), 0.35, c(-0.2, 0.4))
  for (third in c("continuous", "binary", "ordinal")) {
    as_ordinal <- estimate_cpp(tau, cv, c("continuous", "ordinal", third), thr)
    as_binary <- estimate_cpp(tau, cv, c("continuous", "binary", third), thr)
    expect_identical(as_ordinal, as_binary, label = paste("against", third))
  }
})

test_that("only the first column and the first threshold of a binary variable enter its pairs", {
  tau <- tau6[1:3, 1:3]
  two_columns <- estimate_cpp(tau, c(1L, 2L, 2L), c("continuous", "binary"), list(numeric(0), c(0.2, 5)))
  expect_identical(two_columns[1, 2], binary_continuous(tau6[1, 2], 0.2))
})

test_that("a variable without an observed column gives NaN in its pairs, silently", {
  # Variable 2 has no column. Its pairs with recognised types are NaN; with an
  # unrecognised one 0; the pair of variables 1 and 3 is untouched.
  tau <- tau6[1:3, 1:3]
  cv <- c(1L, 3L, 3L)
  for (empty in c("ordinal", "binary", "continuous")) {
    for (other in c("continuous", "binary", "ordinal")) {
      types <- c(other, empty, "ordinal")
      thr <- list(0.1, numeric(0), c(0.2, -0.2))
      expect_silent(result <- estimate_cpp(tau, cv, types, thr))
      expect_true(is.nan(result[1, 2]), label = paste(other, "against", empty))
      expect_true(is.nan(result[2, 3]), label = paste(empty, "against ordinal"))
      expect_identical(result[1, 3], estimate_cpp(tau, c(1L, 2L, 2L), c(other, "ordinal"), thr[c(1, 3)])[1, 2])
      result <- estimate_cpp(tau, cv, c("other", empty, "ordinal"), thr)
      expect_identical(result[1, 2], 0)
    }
  }
})

test_that("results lie strictly inside (-0.9999, 0.9999) and their sign follows tau", {
  combos <- list(c("continuous", "binary"), c("binary", "continuous"), c("binary", "binary"),
                 c("continuous", "ordinal"), c("ordinal", "continuous"), c("binary", "ordinal"),
                 c("ordinal", "binary"), c("ordinal", "ordinal"))
  thr <- list(c(0.2, -0.3), c(-0.1, 0.4))
  for (tau in c(-0.3, 0.3)) {
    for (types in combos) {
      value <- estimate_cpp(matrix(tau, 4, 4), c(1L, 1L, 2L, 2L), types, thr)[1, 2]
      label <- paste(paste(types, collapse = "-"), "at tau", tau)
      expect_gt(value, -0.9999, label = label)
      expect_lt(value, 0.9999, label = label)
      expect_identical(sign(value), sign(tau), label = label)
    }
  }
})

test_that("bounds warnings come per term, b's threshold first, then a's, then tau", {
  # Binary a (column 1, no threshold) against ordinal b (columns 2, 3, one
  # threshold) with a 1 x 1 tau: term k reads T(b)[k], T(a)[0], then the
  # position 0 + (k + 1) * 1.
  seen <- with_warnings(estimate_cpp(matrix(0.2, 1, 1), c(1L, 2L, 2L), c("binary", "ordinal"), list(numeric(0), 0.5)))
  expect_identical(seen$warnings, c(out_of_bounds(0, 0), out_of_bounds(1, 1),
                                    out_of_bounds(1, 1), out_of_bounds(0, 0), out_of_bounds(2, 1)))
})

test_that("a binary variable without thresholds warns once per term of its pair", {
  for (n in 1:4) {
    tau <- diag(n + 1)
    seen <- with_warnings(estimate_cpp(tau, c(1L, rep(2L, n)), c("binary", "ordinal"),
                                       list(numeric(0), seq_len(n) / 10)))
    expect_identical(seen$warnings, rep(out_of_bounds(0, 0), n), label = paste(n, "columns"))
  }
})

test_that("short threshold vectors and short tau matrices warn in each combination", {
  # Each case: types, thresholds and a tau, and the warnings expected.
  cases <- list(
    list(types = c("ordinal", "continuous"), cv = c(1L, 1L, 1L, 2L), thr = list(c(0.1, 0.2), numeric(0)),
         tau = diag(4), warnings = out_of_bounds(2, 2)),
    list(types = c("continuous", "ordinal"), cv = c(1L, 2L, 2L), thr = list(numeric(0), 0.1),
         tau = diag(3), warnings = out_of_bounds(1, 1)),
    list(types = c("ordinal", "ordinal"), cv = c(1L, 1L, 2L), thr = list(0.1, numeric(0)),
         tau = diag(3), warnings = c(out_of_bounds(0, 0), out_of_bounds(0, 0), out_of_bounds(1, 1))),
    list(types = c("continuous", "binary"), cv = 1:2, thr = list(numeric(0), 0.1),
         tau = matrix(0.2, 1, 1), warnings = out_of_bounds(1, 1)),
    list(types = c("ordinal", "binary"), cv = c(1L, 1L, 2L), thr = list(c(0.1, 0.2), 0.3),
         tau = matrix(0.2, 2, 1), warnings = out_of_bounds(c(4, 5), 2))
  )
  for (case in cases) {
    seen <- with_warnings(estimate_cpp(case$tau, case$cv, case$types, case$thr))
    expect_identical(seen$warnings, case$warnings, label = paste(case$types, collapse = "-"))
  }
})
