#' Kendall's tau-a between the columns of a matrix
#'
#' Computes Kendall's \eqn{\tau_a = (C - D) / (n(n-1)/2)} for every pair of
#' columns, where C and D count the concordant and discordant pairs of
#' observations and tied pairs count as neither. This is the \eqn{\tau} that
#' the latent Gaussian model's bridge functions describe; unlike
#' \eqn{\tau_b} it is not rescaled for ties, so the diagonal is below 1 for
#' a column with ties.
#'
#' Each pair of columns takes O(n log n) time and no n x n object is formed.
#' A column with two distinct values is handled through rank sums: with U the
#' Mann-Whitney statistic of the other column's mid-ranks between its upper
#' and lower level, \eqn{C - D = 2U - n_1 n_0}, and all such pairs come from
#' one matrix product. Other pairs use Knight's merge-sort algorithm
#' ([pcaPP::cor.fk()]), whose \eqn{\tau_b} is turned back into
#' \eqn{C - D} with the tie counts of the two columns.
#'
#' Missing values (`NA`, `NaN`) are handled by pairwise deletion: each pair
#' uses the rows where both columns are observed. Columns with the same
#' pattern of missing values are processed together. Infinite values are
#' ordinary, extreme observations. A pair with fewer than 2 common rows gets
#' `NA`.
#'
#' @param x A numeric or logical matrix, or a data frame of numeric or
#'   logical columns.
#' @return The symmetric matrix of \eqn{\tau_a}, with the column names of `x`.
#' @seealso [latent_cor()], which uses this for the observed columns.
#' @examples
#' kendall_tau_a(mtcars[, c("mpg", "cyl", "am")])
#' # Without ties tau-a equals stats::cor's tau-b
#' x <- cbind(a = c(1, 3, 2, 5, 4), b = c(2, 1, 4, 3, 5))
#' all.equal(kendall_tau_a(x), cor(x, method = "kendall"))
#' @export
kendall_tau_a <- function(x) {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.null(oldClass(col)) && (is.numeric(col) || is.logical(col)),
                 logical(1))
    if (!all(ok)) {
      abort("column '", names(x)[which(!ok)[1L]], "' of 'x' is not numeric or logical")
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    abort("'x' must be a numeric or logical matrix or data frame, not ", describe_class(x))
  }
  check_dim(x, "x")
  storage.mode(x) <- "double"
  tau <- tau_a_pairwise(x)
  attr(tau, "constant_on_shared_rows") <- NULL
  tau
}

# Kendall's tau-a between the columns of the double matrix x, pairwise
# complete. Columns are grouped by their pattern of missing values; each
# group's own block is computed on the group's rows at once, and each pair
# of groups on the rows that both observe.
#
# The attribute "constant_on_shared_rows" marks the pairs in which one column
# takes a single value on the rows the two share: their tau-a is 0, but it
# says nothing about how the two are related.
tau_a_pairwise <- function(x) {
  m <- ncol(x)
  tau <- matrix(NA_real_, m, m, dimnames = list(colnames(x), colnames(x)))
  constant <- matrix(FALSE, m, m)
  attr(tau, "constant_on_shared_rows") <- constant
  if (m == 0L) return(tau)
  gaps <- is.na(x)
  missing_rows <- rep(list(integer(0)), m)
  for (j in which(colSums(gaps) > 0)) missing_rows[[j]] <- which(gaps[, j])
  rm(gaps)
  patterns <- unique(missing_rows)
  group <- match(missing_rows, patterns)
  members <- split(seq_len(m), factor(group, seq_along(patterns)))
  if (length(patterns) == 1L && length(patterns[[1L]]) == 0L) {
    tau[] <- tau_a_complete(x)
    return(tau)
  }
  single_valued <- function(rows, cols) {
    vapply(cols, function(j) length(unique(x[rows, j])) < 2L, logical(1))
  }
  for (g in seq_along(members)) {
    cg <- members[[g]]
    own <- if (length(patterns[[g]])) -patterns[[g]] else seq_len(nrow(x))
    tau[cg, cg] <- tau_a_complete(x[own, cg, drop = FALSE])
    for (h in seq_len(g - 1L)) {
      ch <- members[[h]]
      both <- setdiff(seq_len(nrow(x)), c(patterns[[g]], patterns[[h]]))
      block <- tau_a_complete(x[both, cg, drop = FALSE], x[both, ch, drop = FALSE])
      tau[cg, ch] <- block
      tau[ch, cg] <- t(block)
      flat <- outer(single_valued(both, cg), single_valued(both, ch), `|`)
      constant[cg, ch] <- flat
      constant[ch, cg] <- t(flat)
    }
  }
  attr(tau, "constant_on_shared_rows") <- constant
  tau
}

# What tau-a needs of each column of a matrix without missing values: its
# mid-ranks, the number of tied pairs sum t(t - 1)/2 over its tie groups,
# the number of distinct values, and for the two-valued columns the 0/1
# indicator of the upper value.
rank_summary <- function(x) {
  n <- nrow(x)
  m <- ncol(x)
  midrank <- matrix(0, n, m)
  ties <- numeric(m)
  distinct <- integer(m)
  upper <- vector("list", m)
  for (j in seq_len(m)) {
    ranks <- tie_ranks(x[, j])
    midrank[, j] <- ranks$mid
    ties[j] <- sum(ranks$size * (ranks$size - 1) / 2)
    distinct[j] <- length(ranks$size)
    if (distinct[j] == 2L) upper[[j]] <- as.double(ranks$mid > ranks$size[1L])
  }
  two <- which(distinct == 2L)
  list(n = n, midrank = midrank, ties = ties, distinct = distinct,
       two = two, upper = matrix(as.double(unlist(upper[two])), n, length(two)))
}

# Mid-ranks of a vector without missing values, and the sizes of its tie
# groups in increasing order of value. One radix sort; the rest is linear
# (base rank() sorts by comparisons and is several times slower).
tie_ranks <- function(v) {
  n <- length(v)
  ones <- sum(v == 1)
  if (sum(v == 0) + ones == n && ones > 0L && ones < n) {
    # A 0/1 column, as every indicator column is: its two tie groups
    # directly, without sorting.
    zeros <- n - ones
    # Mid-ranks (zeros + 1)/2 and zeros + (ones + 1)/2, n/2 apart; all
    # half-integers, so exact.
    return(list(mid = (zeros + 1) / 2 + v * (n / 2), size = c(zeros, ones)))
  }
  o <- order(v, method = "radix")
  sorted <- v[o]
  first <- which(c(TRUE, sorted[-1L] != sorted[-n]))
  size <- diff(c(first, n + 1L))
  mid <- numeric(n)
  mid[o] <- rep.int(first + (size - 1) / 2, size)
  list(mid = mid, size = size)
}

# C - D between the two-valued columns of summary a and every column of
# summary b, from rank sums: with n1 rows at the upper value and n0 at the
# lower, the upper rows' sum of b's mid-ranks is U + n1(n1 + 1)/2, where U
# counts the (upper, lower) pairs ordered as the values are, ties as 1/2;
# and C - D = 2U - n1 n0. The sums are of half-integers below 2^53, so the
# product is exact.
concordance_two_valued <- function(a, b) {
  n1 <- colSums(a$upper)
  n0 <- a$n - n1
  2 * crossprod(a$upper, b$midrank) - n1 * (n1 + 1) - n1 * n0
}

# Kendall's tau-a between the columns of x (y NULL) or between the columns
# of x and those of y, all without missing values and with the same rows.
tau_a_complete <- function(x, y = NULL) {
  n <- nrow(x)
  a <- rank_summary(x)
  b <- if (is.null(y)) a else rank_summary(y)
  s <- matrix(0, ncol(x), ncol(b$midrank))
  if (n < 2L) return(s + NA_real_)
  pairs <- n * (n - 1) / 2
  many_a <- which(a$distinct > 2L)
  many_b <- which(b$distinct > 2L)
  if (length(a$two)) {
    s_two <- concordance_two_valued(a, b)
    s[a$two, ] <- s_two
    # Within one matrix the transpose is the other half; no second product.
    if (is.null(y)) s[, a$two] <- t(s_two)
  }
  if (!is.null(y) && length(b$two)) s[, b$two] <- t(concordance_two_valued(b, a))
  if (length(many_a) && length(many_b)) {
    # tau_b = (C - D) / sqrt((pairs - ties_x)(pairs - ties_y)); C - D is an
    # integer, so rounding removes the rounding error of the round trip.
    if (is.null(y)) {
      taub <- pcaPP::cor.fk(a$midrank[, many_a, drop = FALSE])
    } else {
      taub <- matrix(0, length(many_a), length(many_b))
      for (i in seq_along(many_a)) for (j in seq_along(many_b)) {
        taub[i, j] <- pcaPP::cor.fk(a$midrank[, many_a[i]], b$midrank[, many_b[j]])
      }
    }
    scale <- sqrt(outer(pairs - a$ties[many_a], pairs - b$ties[many_b]))
    s[many_a, many_b] <- round(taub * scale)
  }
  if (is.null(y)) diag(s) <- pairs - a$ties
  s / pairs
}
