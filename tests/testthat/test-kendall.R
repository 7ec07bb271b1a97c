# Kendall's tau-a: the 2 x 2 tables of two-valued columns, their rank sums
# and sweeps along another column's order, the Fenwick sweeps of the others
# (over an untied column's bit set or a tied one's ranks), pairwise
# deletion, against an O(n^2) count.

# (concordant - discordant) / (n(n - 1)/2) over the rows both columns
# observe, counted pair by pair by `score` (of the shared values a and b).
brute_tau_a <- function(x, score = loop_score) {
  m <- ncol(x)
  out <- matrix(NA_real_, m, m, dimnames = list(colnames(x), colnames(x)))
  for (i in seq_len(m)) for (j in seq_len(m)) {
    ok <- !is.na(x[, i]) & !is.na(x[, j])
    n <- sum(ok)
    if (n >= 2L) out[i, j] <- score(x[ok, i], x[ok, j]) / (n * (n - 1) / 2)
  }
  out
}

# C - D by a loop over the pairs of rows.
loop_score <- function(a, b) {
  n <- length(a)
  s <- 0
  for (k in seq_len(n - 1L)) for (l in (k + 1L):n) {
    # Comparisons rather than sign(a[k] - a[l]), which is NaN for Inf - Inf.
    s <- s + ((a[k] > a[l]) - (a[k] < a[l])) * ((b[k] > b[l]) - (b[k] < b[l]))
  }
  s
}

# C - D from the n x n sign matrices, for a few hundred rows.
outer_score <- function(a, b) {
  sum((outer(a, a, ">") - outer(a, a, "<")) * (outer(b, b, ">") - outer(b, b, "<"))) / 2
}

# Whether one of two columns takes a single value on the rows both observe
# (fewer than 2 such rows included), for every pair; FALSE on the diagonal,
# and everywhere on complete data, where a constant column is the whole
# column's business.
brute_constant <- function(x) {
  m <- ncol(x)
  out <- matrix(FALSE, m, m)
  if (!anyNA(x)) return(out)
  for (i in seq_len(m)) for (j in seq_len(m)[-i]) {
    ok <- !is.na(x[, i]) & !is.na(x[, j])
    out[i, j] <- length(unique(x[ok, i])) < 2L || length(unique(x[ok, j])) < 2L
  }
  out
}

# Columns of every kind the kernel tells apart: continuous, heavily tied,
# 0/1, two-valued but not 0/1, ordinal codes, constant, infinite values.
mixed_columns <- function(n) {
  cbind(cont = rnorm(n),
        tied = round(rnorm(n), 1),
        bin = rbinom(n, 1, 0.3),
        two = sample(c(-2.5, 7), n, TRUE),
        ord = sample(1:4, n, TRUE),
        const = 5,
        inf = c(Inf, -Inf, Inf, rnorm(n - 3)))
}

test_that("tau-a equals the pairwise count exactly, with ties, NAs and infinite values", {
  set.seed(11)
  cases <- list(
    list(label = "no missing values", x = mixed_columns(60)),
    list(label = "scattered NAs", x = local({
      x <- mixed_columns(60)
      x[sample(length(x), 70)] <- NA
      x
    })),
    list(label = "NaN and shared NA patterns", x = local({
      x <- mixed_columns(45)
      x[1:5, c("cont", "bin", "ord")] <- NaN
      x[40:45, c("tied", "two")] <- NA
      x
    })),
    list(label = "a column with a single observation", x = local({
      x <- mixed_columns(30)
      x[-7, "two"] <- NA
      x
    })),
    # An ordinal variable's indicator columns, two 0/1 columns and a
    # two-valued one missing the same rows: one missing-value pattern; and a
    # complete 0/1 column among columns with gaps.
    list(label = "two-valued columns sharing their missing rows", x = local({
      x <- mixed_columns(50)
      gaps <- sample(50, 12)
      ord <- x[, "ord"]
      x <- cbind(x, "ord>1" = ord > 1, "ord>2" = ord > 2, "ord>3" = ord > 3,
                 bin2 = rbinom(50, 1, 0.5))
      x[gaps, c("ord>1", "ord>2", "ord>3", "bin", "bin2", "two")] <- NA
      x[sample(length(x), 60)] <- NA
      cbind(x, full = rbinom(50, 1, 0.5))
    })),
    list(label = "an all-NA column and pairs sharing 0, 1 or 2 rows",
         x = cbind(a = c(1, 2, NA, NA, NA, 3), b = c(NA, NA, 1, 0, 1, NA),
                   c = c(1, NA, 0, NA, NA, 1), d = c(NA, 4, 5, NA, 6, 7),
                   e = c(0, 1, NA, 1, NA, NA), f = c(NA, NA, NA, 2, 2, NA), g = NA))
  )
  for (case in cases) {
    got <- kendall_tau_a(case$x)
    want <- brute_tau_a(case$x)
    expect_identical(is.na(got), is.na(want), label = case$label)
    expect_true(all(got == want, na.rm = TRUE), label = case$label)
    expect_identical(got, t(got), label = case$label)
    expect_identical(attr(tau_a_pairwise(case$x * 1), "constant_on_shared_rows"),
                     brute_constant(case$x), label = case$label)
  }
})

test_that("tau-a is exact over several words of rows, for every route of the sweeps", {
  set.seed(16)
  n <- 700
  # Columns of 8 distinct values (-0 and 0 tie) and of 9, either side of
  # the counting sort's limit.
  x <- cbind(mixed_columns(n), few = sample(c(1.5, 2, 9), n, TRUE), cont2 = rexp(n),
             eight = sample(c(-0, 0, 1:7), n, TRUE), nine = sample(1:9, n, TRUE))
  # Missing rows: scattered in the untied cont2, and in the 0/1 column bin
  # only where the untied cont is missing too, so that bin observes every
  # row cont does (the rank-sum route with missing values) but not the
  # reverse (the sweep along the order).
  x[sample(n, 90), "cont2"] <- NA
  gone <- sample(n, 60)
  x[gone, "cont"] <- NA
  x[gone[1:30], "bin"] <- NA
  for (case in list(list(label = "complete", x = mixed_columns(n)),
                    list(label = "missing rows", x = x))) {
    got <- kendall_tau_a(case$x)
    want <- brute_tau_a(case$x, outer_score)
    expect_identical(is.na(got), is.na(want), label = case$label)
    expect_true(all(got == want, na.rm = TRUE), label = case$label)
  }
})

test_that("two threads give one thread's results, and shared rows are counted exactly", {
  set.seed(15)
  # Rows across several words of the kernels' bit sets, and more columns
  # than threads of every kind.
  x <- cbind(mixed_columns(150), mixed_columns(150))
  x[sample(length(x), 400)] <- NA
  x[, 3] <- NA
  expect_identical(tau_a_pairwise(x, 2L), tau_a_pairwise(x, 1L))
  expect_identical(kendall_tau_a(x, threads = 2), kendall_tau_a(x, threads = 1))
  observed <- !is.na(x)
  want <- crossprod(observed)
  storage.mode(want) <- "integer"
  cols <- list(as.data.frame(x), as.data.frame(ifelse(observed, "a", NA_character_)),
               as.data.frame(ifelse(observed, 1L, NA_integer_)),
               as.data.frame(ifelse(observed, TRUE, NA)))
  for (frame in cols) {
    for (threads in 1:2) expect_identical(shared_rows(frame, threads), unname(want))
  }
  expect_identical(shared_rows(list(1:3, c(1, 2, 3))), matrix(3L, 2, 2))
})

test_that("without ties tau-a is stats::cor's Kendall tau, and a data frame gives the same", {
  set.seed(12)
  x <- data.frame(a = rnorm(80), b = rexp(80), c = runif(80))
  x$b <- x$b + x$a
  expect_equal(kendall_tau_a(x), cor(x, method = "kendall"), tolerance = 1e-14)
  expect_identical(kendall_tau_a(x), kendall_tau_a(as.matrix(x)))
})

test_that("logical columns count as 0/1 and a constant column has tau-a 0", {
  x <- cbind(l = c(TRUE, FALSE, TRUE, TRUE, FALSE), v = c(3, 1, 2, 5, 4), k = 1)
  tau <- kendall_tau_a(x)
  expect_identical(tau, brute_tau_a(x * 1))
  expect_identical(unname(tau["k", ]), c(0, 0, 0))
  expect_identical(kendall_tau_a(data.frame(l = x[, "l"] == 1, v = x[, "v"])),
                   tau[c("l", "v"), c("l", "v")])
})

# C - D of two discrete columns from their contingency table: each cell
# times the cells above-right of it (concordant) minus those above-left
# (discordant). Independent of ranks and sorting, exact at any n.
table_tau_a <- function(a, b) {
  tab <- unclass(table(a, b))
  ni <- nrow(tab)
  nj <- ncol(tab)
  # up[i, j] = sum of tab[k, l] over k >= i, l >= j; down over k >= i, l <= j.
  suffix_rows <- apply(tab, 2, function(v) rev(cumsum(rev(v))))
  up <- t(apply(suffix_rows, 1, function(v) rev(cumsum(rev(v)))))
  down <- t(apply(suffix_rows, 1, cumsum))
  pad <- function(m, i, j) if (i > nrow(m) || j < 1 || j > ncol(m)) 0 else m[i, j]
  s <- 0
  for (i in seq_len(ni)) for (j in seq_len(nj)) {
    if (tab[i, j] == 0) next
    s <- s + tab[i, j] * (pad(up, i + 1, j + 1) - pad(down, i + 1, j - 1))
  }
  n <- length(a)
  s / (n * (n - 1) / 2)
}

test_that("tau-a is exact at large n, against a count from the contingency table", {
  set.seed(13)
  n <- 2e5
  z <- rnorm(n)
  x <- cbind(a = round(z, 1), b = round(z + rnorm(n)), c = rbinom(n, 1, 0.4),
             d = as.numeric(z > 0.5))
  tau <- kendall_tau_a(x)
  for (pair in list(c("a", "b"), c("a", "c"), c("b", "d"), c("c", "d"))) {
    expect_identical(tau[pair[1], pair[2]], table_tau_a(x[, pair[1]], x[, pair[2]]),
                     label = paste(pair, collapse = "-"))
  }
})

test_that("bad input to kendall_tau_a is refused with a message naming it", {
  cases <- list(
    list(x = letters, msg = "'x' must be a numeric or logical matrix or data frame, not an object of class 'character'"),
    list(x = data.frame(a = 1:3, f = factor(c("u", "v", "u"))),
         msg = "column 'f' of 'x' is not numeric or logical"),
    list(x = matrix(c("1", "2"), 1), msg = "'x' must be a numeric or logical matrix or data frame, not an object of class 'matrix/array'"),
    list(x = diag(2), threads = NA, msg = "'threads' must be a whole number of at least 1"),
    list(x = diag(2), threads = c(1, 2), msg = "'threads' must be a whole number of at least 1")
  )
  for (case in cases) {
    err <- expect_error(kendall_tau_a(case$x, threads = case$threads), class = "tavrek_error")
    expect_identical(conditionMessage(err), case$msg)
  }
})

test_that("tau-a with missing values is exact at large n, against independent counts", {
  set.seed(14)
  n <- 2e5
  z <- rnorm(n)
  x <- cbind(a = z + rnorm(n), b = round(z + rnorm(n)), c = rbinom(n, 1, 0.4),
             d = as.numeric(z > 0.5), e = round(z, 1))
  x[sample(length(x), length(x) / 10)] <- NA
  tau <- kendall_tau_a(x)
  shared <- function(pair) x[!is.na(x[, pair[1]]) & !is.na(x[, pair[2]]), pair]
  # a has no ties: its pairs with 0/1 columns take the rank-sum route with a
  # correction over the missing rows, checked against base rank()'s
  # Mann-Whitney count (sums of whole numbers here, so exact; the running
  # sums of that route overflowed 32-bit integers at this n).
  for (bin in c("c", "d")) {
    s <- shared(c("a", bin))
    up <- s[, 2] == 1
    n1 <- as.numeric(sum(up))
    n0 <- as.numeric(sum(!up))
    k <- nrow(s)
    cd <- 2 * (sum(rank(s[, 1])[up]) - n1 * (n1 + 1) / 2) - n1 * n0
    expect_identical(tau["a", bin], cd / (k * (k - 1) / 2), label = paste0("a-", bin))
  }
  # b and e have ties: the tie-group route (its products of group counts
  # overflowed 32-bit integers), and the 2 x 2 counts.
  for (pair in list(c("b", "c"), c("b", "d"), c("c", "e"), c("c", "d"), c("b", "e"))) {
    s <- shared(pair)
    expect_identical(tau[pair[1], pair[2]], table_tau_a(s[, 1], s[, 2]),
                     label = paste(pair, collapse = "-"))
  }
})
