# Type detection by column kind, overrides by position and by name, and the
# columns and overrides that are refused.

test_that("each kind of column gets its type", {
  n <- 24
  cases <- data.frame(
    label = c("logical", "0/1 numbers", "two non-integer values", "two-level factor",
              "two-level ordered factor", "ordered factor with 4 levels",
              "integer storage, 3 values", "double storage, whole, 10 values",
              "whole numbers, 11 values", "non-whole numbers", "whole numbers and Inf",
              "unordered factor with 2 of 3 levels used", "ordered factor with 12 levels",
              "single value", "whole numbers, NA and NaN"),
    want = c("binary", "binary", "binary", "binary", "binary", "ordinal", "ordinal",
             "ordinal", "continuous", "continuous", "continuous", "binary", "ordinal",
             "continuous", "ordinal")
  )
  columns <- list(
    rep(c(TRUE, FALSE), n / 2),
    rep(0:1, n / 2),
    rep(c(0.25, 3.5), n / 2),
    factor(rep(c("no", "yes"), n / 2)),
    factor(rep(c("lo", "hi"), n / 2), levels = c("lo", "hi"), ordered = TRUE),
    factor(rep(c("a", "b", "c", "d"), n / 4), ordered = TRUE),
    rep(1:3, n / 3),
    as.double(rep(1:10, length.out = n)),
    as.double(rep(1:11, length.out = n)),
    seq(0.5, 12, length.out = n),
    c(Inf, rep(1:3, length.out = n - 1)),
    factor(rep(c("u", "v"), n / 2), levels = c("u", "v", "w")),
    factor(rep(1:12, 2), levels = 1:12, ordered = TRUE),
    rep(4, n),
    c(NA, NaN, rep(c(2, 4, 8), length.out = n - 2))
  )
  x <- as.data.frame(setNames(columns, cases$label), check.names = FALSE)
  got <- latent_types(x)
  expect_identical(names(got), cases$label)
  for (i in seq_len(nrow(cases))) {
    expect_identical(got[[i]], cases$want[i], label = cases$label[i])
  }
})

test_that("a column's many values count wherever they first appear", {
  # Distinct values are first looked for in the first 200 rows, then in all.
  n <- 300
  x <- data.frame(late = c(rep(1:5, 40), seq(0.5, 50, length.out = 100)),
                  early = rep(1:12, length.out = n), few = rep(c(2, 4, 8, 16), length.out = n))
  expect_identical(latent_types(x), c(late = "continuous", early = "continuous", few = "ordinal"))
  # A given type needs all the values.
  enc <- encode_variables(as.list(x), c(late = "continuous", early = "ordinal", few = "ordinal"))
  expect_identical(enc$levels$early, 1:12)
  expect_identical(enc$thresholds$early, qnorm((1:11) / 12))
  expect_error(latent_types(x, c(late = "binary")),
               paste0("column 'late' has 100 distinct values; a binary variable has at most 2: ",
                      "declare it \"ordinal\" or \"continuous\""),
               class = "tavrek_error", fixed = TRUE)
})

test_that("mtcars' columns get the types the README describes", {
  expect_identical(latent_types(mtcars),
                   c(mpg = "continuous", cyl = "ordinal", disp = "continuous",
                     hp = "continuous", drat = "continuous", wt = "continuous",
                     qsec = "continuous", vs = "binary", am = "binary",
                     gear = "ordinal", carb = "ordinal"))
})

test_that("a matrix without column names gets V1, V2, ... and a logical matrix is binary", {
  x <- cbind(c(1.5, 2, 3.25), c(0, 1, 1))
  expect_identical(latent_types(x), c(V1 = "continuous", V2 = "binary"))
  expect_identical(latent_types(matrix(c(TRUE, FALSE, TRUE), 3, dimnames = list(NULL, "f"))),
                   c(f = "binary"))
})

test_that("types override by position or by name", {
  x <- mtcars[, c("mpg", "cyl", "am")]
  expect_identical(latent_types(x, c("ordinal", "continuous", "ordinal")),
                   c(mpg = "ordinal", cyl = "continuous", am = "ordinal"))
  expect_identical(latent_types(x, c(cyl = "continuous")),
                   c(mpg = "continuous", cyl = "continuous", am = "binary"))
  expect_identical(latent_types(x, factor(c(am = "continuous"))),
                   c(mpg = "continuous", cyl = "ordinal", am = "continuous"))
})

test_that("unusable columns and bad overrides are errors that name them", {
  x <- data.frame(a = c(1.5, 2.5, 3.5), b = c(0, 1, 1))
  cases <- list(
    list(x = data.frame(a = 1:3, s = c("x", "y", "z")), types = NULL,
         msg = paste0("column 's' is character, whose order is unknown; for an ordinal ",
                      "variable give its levels in their order, as in factor(s, levels = ",
                      "c(...), ordered = TRUE), or use as.numeric() for a numeric one")),
    list(x = data.frame(f = factor(c("r", "g", "b"))), types = NULL,
         msg = paste0("column 'f' is an unordered factor with 3 levels; if its levels are ",
                      "ordered, give them in their order, as in factor(f, levels = c(...), ",
                      "ordered = TRUE), or split it into one 0/1 column per level; a labelled ",
                      "column of a survey file is taken as haven reads it, without ",
                      "haven::as_factor()")),
    list(x = data.frame(g = addNA(factor(c("lo", "hi", NA), c("lo", "hi"), ordered = TRUE))),
         types = NULL,
         msg = paste0("column 'g' has NA as a level (as addNA() gives); missing values are ",
                      "not a category: drop that level with factor(g, exclude = NA) so that ",
                      "those rows count as missing")),
    list(x = data.frame(d = as.Date("2024-01-01") + 0:2), types = NULL,
         msg = paste0("column 'd' is an object of class 'Date'; convert it to numeric ",
                      "(as.numeric(d)), logical or an ordered factor")),
    list(x = data.frame(z = complex(real = 1:3)), types = NULL,
         msg = paste0("column 'z' is an object of class 'complex'; convert it to numeric ",
                      "(as.numeric(z)), logical or an ordered factor")),
    list(x = local({
      d <- data.frame(a = 1:3)
      d$m <- matrix(1:6, 3)
      d
    }), types = NULL, msg = "column 'm' of 'x' is itself a matrix; give its columns as separate columns"),
    list(x = letters, types = NULL,
         msg = "'x' must be a data frame or a numeric or logical matrix, not an object of class 'character'"),
    list(x = data.frame(), types = NULL, msg = "'x' has no columns"),
    list(x = x[0, ], types = NULL, msg = "'x' has no rows"),
    list(x = cbind(a = 1:3, a = 3:1), types = NULL,
         msg = "column names of 'x' must be unique; repeated: 'a'"),
    list(x = x, types = "binary",
         msg = "'types' has 1 entry but 'x' has 2 columns; give one type per column, or name the entries"),
    list(x = x, types = c(a = "continuous", c = "binary", d = "binary"),
         msg = "'types' names columns not in 'x': 'c', 'd'"),
    list(x = x, types = c(b = "Binary"),
         msg = "'types' has unknown type 'Binary' for column 'b'; use \"continuous\", \"binary\", \"ordinal\" or \"truncated\""),
    list(x = x, types = c("continuous", NA),
         msg = "'types' has unknown type 'NA' for column 'b'; use \"continuous\", \"binary\", \"ordinal\" or \"truncated\""),
    list(x = x, types = c(a = "binary"),
         msg = paste0("column 'a' has 3 distinct values; a binary variable has at most 2: ",
                      "declare it \"ordinal\" or \"continuous\"")),
    list(x = x, types = c(a = "binary", b = "binary", a = "ordinal"),
         msg = "'types' names columns more than once: 'a'"),
    list(x = x, types = setNames(c("binary", "binary"), c("a", "")),
         msg = "'types' must name every entry or none"),
    list(x = x, types = 1:2, msg = "'types' must be a character vector, not an object of class 'integer'")
  )
  for (case in cases) {
    err <- expect_error(latent_types(case$x, case$types), class = "tavrek_error")
    expect_identical(conditionMessage(err), case$msg)
  }
})

# A labelled column as haven builds it, without haven: codes with value
# labels (and, for labelled_spss, user-defined missing values).
labelled_column <- function(codes, labels, na_values = NULL) {
  structure(codes, labels = labels, na_values = na_values,
            class = c(if (!is.null(na_values)) "haven_labelled_spss", "haven_labelled",
                      "vctrs_vctr", "double"))
}

test_that("labelled columns of survey files enter by their codes, their labels name the levels", {
  set.seed(11)
  z <- stats::rnorm(90)
  q1 <- findInterval(z, c(-1, 0, 1)) + 1
  q2 <- c(9, 9, findInterval(z[-(1:2)] + stats::rnorm(88), c(-0.5, 0.5)) + 1)
  y <- z + stats::rnorm(90)
  b <- as.numeric(z + stats::rnorm(90) > 0.3)
  x <- data.frame(y = y)
  x$q1 <- labelled_column(q1, c(Disagree = 1, Neutral = 2, Agree = 3, "Strongly agree" = 4))
  x$q2 <- labelled_column(q2, c(Low = 1, Mid = 2, High = 3, Refused = 9), na_values = 9)
  x$q3 <- labelled_column(b, c(No = 0, Yes = 1))
  plain <- data.frame(y = y, q1 = q1, q2 = ifelse(q2 == 9, NA, q2), q3 = b)
  fit <- latent_cor(x)
  expect_identical(fit$types, c(y = "continuous", q1 = "ordinal", q2 = "ordinal", q3 = "binary"))
  expect_identical(fit$R, latent_cor(plain)$R)
  # SPSS's user-defined missing value 9 is missing.
  expect_identical(fit$n_obs["q2", "q2"], 88L)
  expect_identical(fit$levels$q1, c(Disagree = 1, Neutral = 2, Agree = 3, "Strongly agree" = 4))
  expect_identical(fit$levels$q2, c(Low = 1, Mid = 2, High = 3))
  # Without value labels the levels are named by themselves.
  expect_identical(names(fit$levels$q3), c("No", "Yes"))
  expect_identical(grep("^Labelled", capture.output(summary(fit)), value = TRUE), paste0(
    "Labelled levels: q1 (Disagree < Neutral < Agree < Strongly agree), q2 (Low < Mid < High), ",
    "q3 (No < Yes)"))
  expect_identical(labelled_levels_line(setNames(rep(list(c(a = 1, b = 2)), 5), paste0("v", 1:5))),
                   "Labelled levels: v1 (a < b), v2 (a < b), v3 (a < b) and 2 more (fit$levels)")
  skip_if_not_installed("haven")
  real <- data.frame(y = y)
  real$q1 <- haven::labelled(q1, c(Disagree = 1, Neutral = 2, Agree = 3, "Strongly agree" = 4))
  real$q2 <- haven::labelled_spss(q2, c(Low = 1, Mid = 2, High = 3, Refused = 9), na_values = 9)
  real$q3 <- haven::labelled(b, c(No = 0, Yes = 1))
  expect_identical(latent_cor(real)$R, fit$R)
  expect_identical(latent_cor(real)$levels, fit$levels)
  # as_factor(levels = "values") gives an unordered factor of the codes.
  coded <- data.frame(y = y, q1 = haven::as_factor(real$q1, levels = "values"))
  expect_identical(latent_cor(coded)$R, latent_cor(plain[c("y", "q1")])$R)
})

test_that("an unordered factor whose levels are numbers is typed and ordered as those numbers", {
  codes <- c(10, 2, 1, 2, 10, 1, 30, 2, 1, 30)
  x <- data.frame(f = factor(codes, levels = c("1", "10", "2", "30")),
                  g = factor(rep(c("0.5", "1.5"), 5)),
                  y = c(3.2, 1.1, 0.4, 4.9, 2.7, 0.2, 1.5, 1.3, 2.2, 0.8))
  num <- data.frame(f = codes, g = rep(c(0.5, 1.5), 5), y = x$y)
  expect_identical(latent_types(x), c(f = "ordinal", g = "binary", y = "continuous"))
  expect_identical(latent_cor(x)$R, latent_cor(num)$R)
  expect_identical(latent_cor(x)$levels$f, c(1, 2, 10, 30))
})

test_that("a column taken as continuous with many ties is named once, with the types that fix it", {
  set.seed(5)
  n <- 400
  z <- stats::rnorm(n)
  # 11 values: detected as continuous.
  scale <- function(v) pmin(pmax(round(5 + 2 * v), 0), 10)
  x <- data.frame(s1 = scale(z), y = z + stats::rnorm(n), "s 2" = scale(stats::rnorm(n)),
                  zeros = c(rep(0, n / 2), stats::rnorm(n / 2)), check.names = FALSE)
  share <- function(v) {
    counts <- table(v)
    sum(counts * (counts - 1)) / (n * (n - 1))
  }
  # The estimate on a subsample is unbiased; small columns are counted whole.
  expect_identical(tie_share(x$s1), c(share = share(x$s1), distinct = length(unique(x$s1))))
  big <- rep(x$s1, 50)
  expect_lt(abs(tie_share(big)[["share"]] - share(x$s1)), 0.005)
  expect_identical(tie_share(x$y), c(share = 0, distinct = NA))
  seen <- with_warnings(latent_cor(x))
  pct <- round(100 * c(share(x$s1), share(x[["s 2"]])))
  expect_identical(seen$warnings, paste0(
    "2 columns taken as continuous have many tied values ('s1' ", pct[1], "%, 's 2' ", pct[2],
    "% of pairs of rows tied), which pull their correlations toward 0; declare them ordinal: ",
    "types = c(s1 = \"ordinal\", `s 2` = \"ordinal\")"))
  # Half zeros are as many ties, but 201 values are too many levels to suggest.
  expect_gt(share(x$zeros), tie_share_limit)
  fixed <- with_warnings(latent_cor(x, types = c(s1 = "ordinal", "s 2" = "ordinal")))
  expect_identical(fixed$warnings, character(0))
  one <- with_warnings(latent_cor(x[c("s1", "y")]))
  expect_identical(one$warnings, paste0(
    "1 column taken as continuous has many tied values ('s1' ", pct[1], "% of pairs of rows ",
    "tied), which pull its correlations toward 0; declare it ordinal: types = c(s1 = \"ordinal\")"))
})

test_that("a block of ties at the minimum of a many-valued column makes it truncated", {
  withr::local_seed(7)
  n <- 200
  spread <- stats::rexp(n - 40)
  cases <- list(
    list(label = "30% zeros, continuous above", col = c(rep(0, 60), stats::rexp(n - 60)),
         want = "truncated"),
    list(label = "counts with 45% zeros", col = c(rep(0L, 90), stats::rpois(n - 90, 8) + 1L),
         want = "truncated"),
    list(label = "10% at a detection limit", col = c(rep(-5, 20), stats::rnorm(n - 20)),
         want = "truncated"),
    list(label = "a few ties at the minimum", col = c(rep(min(spread), 6), spread, stats::rexp(34)),
         want = "continuous"),
    list(label = "9% at the minimum", col = c(rep(0, 18), stats::rexp(n - 18) + 1),
         want = "continuous"),
    list(label = "another value more common", col = c(rep(0, 30), rep(2, 40), stats::rexp(n - 70)),
         want = "continuous"),
    list(label = "40% zeros, 3 other values", col = c(rep(0, 80), rep(1:3, 40)), want = "ordinal")
  )
  x <- as.data.frame(setNames(lapply(cases, `[[`, "col"), vapply(cases, `[[`, "", "label")),
                     check.names = FALSE)
  got <- latent_types(x)
  for (case in cases) expect_identical(got[[case$label]], case$want, label = case$label)

  # The threshold is qnorm of the share at the minimum, missing values aside.
  col <- c(NA, rep(0, 60), stats::rexp(n - 60))
  enc <- encode_variables(list(z = col), c(z = "truncated"))
  expect_identical(enc$thresholds$z, stats::qnorm(60 / n))
  expect_identical(unname(enc$X[, 1]), col)
})

test_that("declared truncated columns must be numeric with more than two values", {
  x <- data.frame(f = factor(c("a", "b", "a", "b")), l = c(TRUE, FALSE, TRUE, TRUE),
                  two = c(0, 0, 3, 3), ok = c(0, 0, 1.5, 2))
  cases <- list(
    list(types = c(f = "truncated"), msg = "column 'f' is a factor; a truncated variable is numeric"),
    list(types = c(l = "truncated"), msg = "column 'l' is logical; a truncated variable is numeric"),
    list(types = c(two = "truncated"),
         msg = "column 'two' has 2 distinct values; a truncated variable has more above its smallest: declare it \"binary\"")
  )
  for (case in cases) {
    err <- expect_error(latent_types(x, case$types), class = "tavrek_error")
    expect_identical(conditionMessage(err), case$msg)
  }
  expect_identical(latent_types(x, c(ok = "truncated"))[["ok"]], "truncated")
})

test_that("a declared truncated column with one row at its minimum is read as continuous", {
  cols <- list(a = c(1, 2, 3, 4), b = c(0, 0, 2, 5), c = c(NA, 5, 6, 7))
  types <- c(a = "truncated", b = "truncated", c = "truncated")
  got <- with_warnings(tavrek:::settle_truncated(cols, types))
  expect_identical(got$value, c(a = "continuous", b = "truncated", c = "continuous"))
  expect_identical(got$warnings,
                   "2 columns 'a', 'c' declared truncated have a single row at their smallest value; read as continuous")
})

test_that("the compiled column scan agrees with plain R on every kind of column, on any threads", {
  set.seed(8)
  n <- 2500
  z <- stats::rnorm(n)
  with_na <- function(v, k) {
    v[sample(n, k)] <- NA
    v
  }
  # Columns of each storage mode, with NA and NaN, -0 beside 0, many and few
  # values, a block at the minimum (zero-inflated) and one that is not the
  # most common value; n above the ties' sample of 2000 rows.
  cols <- list(cont = with_na(z, 30), nan = replace(z, 1:5, NaN),
               zeros = pmax(0, z), spread = rep_len(1:12, n) + 0,
               scale = with_na(pmin(pmax(round(5 + 2 * z), 0), 10), 9),
               codes = with_na(as.integer(cut(z, c(-Inf, -1, 0, 1, Inf))), 7),
               signed = ifelse(z > 0, 0, -0) + (z > 1), flag = with_na(z > 0.5, 3),
               empty = rep(NA_real_, n), one = rep(2L, n))
  oracle <- function(col) {
    seen <- col[!is.na(col)]
    distinct <- unique(seen)
    counts <- tabulate(match(seen, distinct))
    low <- if (length(seen)) sum(seen == min(seen)) / length(seen) else 0
    at_min <- if (length(seen)) counts[match(min(seen), distinct)] else 0
    tie <- col[round(seq(1, n, length.out = 2000))]
    tie <- tie[!is.na(tie)]
    tc <- tabulate(match(tie, unique(tie)))
    tied <- anyDuplicated(tie[seq_len(min(length(tie), 200L))]) > 0
    list(values = if (length(distinct) <= 10L) sort(distinct) else NULL,
         missing = sum(is.na(col)), min_share = low,
         inflated = length(distinct) > 10L && low >= 0.1 && sum(counts == at_min) == 1L &&
           at_min == max(counts),
         tie_share = if (tied) sum(tc * (tc - 1)) / (length(tie) * (length(tie) - 1)) else 0,
         tie_distinct = if (tied) length(tc) else NA_real_)
  }
  for (threads in 1:2) {
    values <- column_values(cols, threads)
    scan <- attr(values, "scan")
    for (j in seq_along(cols)) {
      want <- oracle(cols[[j]])
      label <- paste(names(cols)[j], threads)
      expect_identical(if (many_values(values[[j]])) NULL else values[[j]], want$values,
                       label = label)
      for (what in c("missing", "min_share", "inflated", "tie_share", "tie_distinct")) {
        expect_equal(scan[[what]][j], want[[what]], label = paste(label, what))
      }
    }
  }
  types <- c(cont = "continuous", nan = "continuous", zeros = "truncated",
             spread = "continuous", scale = "ordinal", codes = "ordinal", signed = "binary",
             flag = "binary", empty = "continuous", one = "ordinal")
  enc <- encode_variables(cols, types)
  expect_identical(encode_variables(cols, types, column_values(cols), threads = 2L), enc)
  # Without the matrix: the same thresholds and levels, and the tau stage's
  # own encoding of each column gives the matrix's tau and flags (a
  # factor's codes mapped to its levels that occur included).
  cols$rated <- factor(with_na(cut(z, c(-Inf, -0.5, 0.5, Inf), c("lo", "mid", "hi")), 5),
                       c("none", "lo", "mid", "hi"), ordered = TRUE)
  types["rated"] <- "ordinal"
  enc <- encode_variables(cols, types)
  for (threads in 1:2) {
    lean <- encode_variables(cols, types, column_values(cols), threads, matrix = FALSE)
    expect_null(lean$X)
    expect_identical(lean[c("column_variable", "thresholds", "levels", "status", "labels")],
                     enc[c("column_variable", "thresholds", "levels", "status", "labels")])
    expect_true(lean$source$missing)
    expect_identical(source_tau_columns(lean$source, threads), tau_a_columns(enc$X, threads))
  }
  complete <- lapply(cols[c("spread", "scale", "signed", "one", "cont")], function(col) {
    col[is.na(col)] <- col[!is.na(col)][1L]
    col
  })
  # On complete data the flags, all FALSE, are left out.
  lean <- encode_variables(complete, types[names(complete)], matrix = FALSE)
  full <- tau_a_columns(encode_variables(complete, types[names(complete)])$X)
  expect_false(any(full$constant))
  expect_identical(source_tau_columns(lean$source), list(tau = full$tau, constant = NULL))
})

test_that("a matrix's columns are read in place as its columns in a list would be", {
  set.seed(12)
  n <- 150
  z <- matrix(stats::rnorm(n * 4), n)
  z[sample(length(z), 20)] <- NA
  mats <- list(double = cbind(z, round(z[, 1])),
               integer = matrix(sample(c(1:4, NA), n * 3, TRUE), n),
               logical = matrix(sample(c(TRUE, FALSE, NA), n * 3, TRUE), n))
  for (name in names(mats)) {
    x <- mats[[name]]
    rownames(x) <- paste0("r", seq_len(n))
    cols <- as_column_list(x)
    listed <- stats::setNames(lapply(seq_len(ncol(x)), function(j) unname(x[, j])),
                              paste0("V", seq_len(ncol(x))))
    expect_identical(names(cols), names(listed), label = name)
    values <- column_values(cols, 2L)
    expect_identical(values, column_values(listed), label = name)
    types <- resolve_types(cols, NULL, values)
    expect_identical(types, resolve_types(listed, NULL), label = name)
    enc <- encode_variables(listed, types)
    expect_identical(encode_variables(cols, types, values, 2L), enc, label = name)
    lean <- encode_variables(cols, types, values, 2L, matrix = FALSE)
    expect_identical(source_tau_columns(lean$source, 2L), tau_a_columns(enc$X), label = name)
    expect_identical(shared_rows(cols, 2L), shared_rows(listed), label = name)
    keep <- complete_rows(cols)
    expect_identical(keep, complete_rows(listed), label = name)
    expect_identical(column_values(subset_rows(cols, keep)), column_values(subset_rows(listed, keep)),
                     label = name)
  }
})
