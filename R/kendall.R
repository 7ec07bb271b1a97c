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
#' uses the rows where both columns are observed. Each column is sorted and
#' ranked once; a pair only restricts that order to the rows it shares.
#' Two-valued columns that miss the same rows (such as the indicator columns
#' of one ordinal variable) share one correction of the other column's ranks
#' for those rows, and their rank sums still come from matrix products, so
#' scattered missing values cost little more than complete data. Infinite
#' values are ordinary, extreme observations. A pair with fewer than 2 common
#' rows gets `NA`.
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
# complete: the within block of tau_a_columns() over all columns, with its
# "constant_on_shared_rows" attribute.
tau_a_pairwise <- function(x) {
  block <- tau_a_block(tau_columns(x), seq_len(ncol(x)))
  tau <- block$tau
  dimnames(tau) <- list(colnames(x), colnames(x))
  attr(tau, "constant_on_shared_rows") <- block$constant
  tau
}

# What tau-a needs of each column of the double matrix x, computed once for
# every pair it enters. A column is "none" (at most one distinct observed
# value), "two" (two distinct values) or "many". Fields:
#   n, m, complete  rows and columns of x, and whether no value is missing;
#   kind, index     each column's kind and its position among its kind's;
#   count, ties     observed values per column and tied pairs among them,
#                   sum t(t - 1)/2 over the tie groups;
#   upper           n x (two-valued columns): 1 at the upper value, else 0
#                   (0 where missing);
#   rank            n x (many-valued columns): mid-ranks among the column's
#                   observed values, NA where missing;
# and with missing values
#   pattern         each column's missing-value pattern: columns that miss
#                   the same rows (all indicator columns of one ordinal
#                   variable, all complete columns) share one;
#   missing         the missing rows of each pattern;
#   shared          patterns x patterns: the rows both observe;
#   upper_missed    (two-valued columns) x patterns: the 1-rows of each
#                   two-valued column among each pattern's missing rows;
#   order, group    for each many-valued column, its observed rows in
#                   increasing order of value, and the tie group of each
#                   (NULL when it has no ties).
# A column's order restricted to any subset of rows is still sorted, so a
# pair needs no sorting of its own beyond the merge-sort count. Each matrix
# is filled column by column: nothing of the size of x is held twice.
tau_columns <- function(x) {
  n <- nrow(x)
  m <- ncol(x)
  complete <- !anyNA(x)
  count <- rep(n, m)
  zeros <- ones <- numeric(m)
  patterns <- if (!complete) missing_patterns()
  pattern <- integer(m)
  for (j in seq_len(m)) {
    v <- x[, j]
    if (!complete) {
      gaps <- which(is.na(v))
      count[j] <- n - length(gaps)
      pattern[j] <- patterns$add(gaps)
    }
    zeros[j] <- sum(v == 0, na.rm = TRUE)
    ones[j] <- sum(v == 1, na.rm = TRUE)
    collect_garbage(n)
  }
  # 0/1 columns, as every indicator column is, need no sorting.
  binary <- zeros + ones == count & zeros > 0 & ones > 0
  kind <- ifelse(binary, "two", "many")
  ties <- zeros * (zeros - 1) / 2 + ones * (ones - 1) / 2
  other <- which(!binary)
  upper <- matrix(0, n, sum(binary))
  rank <- matrix(NA_real_, n, length(other))
  order_of <- group_of <- vector("list", length(other))
  for (i in seq_along(which(binary))) {
    j <- which(binary)[i]
    v <- x[, j]
    if (!complete) v[patterns$rows()[[pattern[j]]]] <- 0
    upper[, i] <- v
    collect_garbage(n)
  }
  extra_upper <- list()
  for (i in seq_along(other)) {
    j <- other[i]
    r <- tie_ranks(x[, j], with_order = !complete)
    ties[j] <- r$ties
    if (r$distinct < 2L) {
      kind[j] <- "none"
    } else if (r$distinct == 2L) {
      kind[j] <- "two"
      extra_upper[[as.character(j)]] <- r$upper
    } else {
      rank[, i] <- r$mid
      if (!complete) {
        order_of[i] <- list(r$order)
        group_of[i] <- list(r$group)
      }
    }
    rm(r)
    collect_garbage(n)
  }
  many <- kind[other] == "many"
  if (!all(many)) {
    # Two-valued columns other than 0/1, and constant ones: rare, so the
    # copies here cost little.
    rank <- rank[, many, drop = FALSE]
    order_of <- order_of[many]
    group_of <- group_of[many]
    two_other <- as.integer(names(extra_upper))
    upper <- cbind(upper, do.call(cbind, unname(extra_upper)))
  } else {
    two_other <- integer(0)
  }
  index <- integer(m)
  index[c(which(binary), two_other)] <- seq_len(ncol(upper))
  index[other[many]] <- seq_len(sum(many))
  out <- list(n = n, m = m, complete = complete, kind = kind, index = index,
              count = count, ties = ties, upper = upper, rank = rank)
  if (!complete) {
    out$pattern <- pattern
    out$pattern_upper <- pattern[c(which(binary), two_other)]
    out$pattern_rank <- pattern[other[many]]
    out$missing <- patterns$rows()
    out$shared <- shared_counts(out$missing, n)
    out$upper_ones <- colSums(upper)
    out$upper_missed <- missed_ones(upper, out$missing)
    out$order <- order_of
    out$group <- group_of
  }
  out
}

# A registry of missing-value patterns: add(rows) gives the number of the
# pattern of the sorted missing rows `rows`, a new one if no earlier column
# missed exactly these; rows() lists each pattern's rows. Columns are
# looked up by their count and sum of rows, and a match is confirmed with
# identical() (two patterns with the same key but other rows stay apart,
# which costs speed only).
missing_patterns <- function() {
  keys <- new.env(hash = TRUE, parent = emptyenv())
  rows <- list()
  add <- function(gaps) {
    key <- paste(length(gaps), sum(as.double(gaps)))
    known <- keys[[key]]
    if (!is.null(known) && identical(rows[[known]], gaps)) return(known)
    rows[[length(rows) + 1L]] <<- gaps
    keys[[key]] <- length(rows)
    length(rows)
  }
  list(add = add, rows = function() rows)
}

# The matrix of the numbers of rows of 1 ... n outside both of two lists of
# missing rows (each sorted), for every pair of the lists (the diagonal:
# outside each): n - |a| - |b| + |a and b|. With scattered gaps the rows
# both miss are counted from the missing cells sorted by row, each paired
# with the later cells of its row (of later lists): sum over the rows of
# k(k - 1)/2 pairs, k the lists missing the row, in pieces of at most about
# `cells`. Where most cells are missing those pairs approach n times the
# lists squared, and a product of observed indicators, about 40 times
# cheaper per term, is taken instead (observed_products()). Whole numbers
# in double.
shared_counts <- function(missing, n, cells = gather_cells) {
  k <- length(missing)
  size <- lengths(missing, use.names = FALSE)
  rows <- unlist(missing, use.names = FALSE)
  per_row <- tabulate(rows, n)
  if (sum(per_row * (per_row - 1) / 2) > n * k * k / 40) {
    return(observed_products(missing, n, cells))
  }
  both <- numeric(k * k)
  if (length(rows)) {
    # A stable sort: within a row the cells stay in the lists' order.
    by_row <- order(rows, method = "radix")
    owner <- rep.int(seq_len(k), size)[by_row]
    rows <- rows[by_row]
    later <- (cumsum(per_row)[rows]) - seq_along(rows)
    piece <- (cumsum(as.double(later)) - 1) %/% cells
    last <- c(which(diff(piece) != 0), length(rows))
    for (i in seq_along(last)) {
      at <- (if (i == 1L) 1L else last[i - 1L] + 1L):last[i]
      partner <- owner[sequence(later[at], from = at + 1L)]
      both <- both + tabulate(rep.int(owner[at], later[at]) + k * (partner - 1L), k * k)
    }
  }
  both <- matrix(both, k, k)
  both <- both + t(both)
  diag(both) <- size
  n - outer(size, size, "+") + both
}

# The same counts as crossprod() of the n x (lists) indicators of observed
# rows, built from the sorted lists in pieces of rows of at most about
# `cells` cells.
observed_products <- function(missing, n, cells = gather_cells) {
  k <- length(missing)
  counts <- matrix(0, k, k)
  step <- max(1L, cells %/% max(1L, k))
  for (start in seq.int(1L, n, by = step)) {
    end <- min(n, start + step - 1L)
    observed <- matrix(1, end - start + 1L, k)
    for (j in seq_len(k)) {
      at <- findInterval(c(start - 1L, end), missing[[j]])
      if (at[2L] > at[1L]) observed[missing[[j]][(at[1L] + 1L):at[2L]] - start + 1L, j] <- 0
    }
    counts <- counts + crossprod(observed)
  }
  counts
}

# (Columns of the 0/1 matrix u) x (lists of rows): the 1-rows of each
# column among each list's rows, gathered in pieces of at most gather_cells
# cells.
missed_ones <- function(u, missing) {
  out <- matrix(0, ncol(u), length(missing))
  piece <- max(1L, gather_cells %/% max(1L, ncol(u)))
  for (h in which(lengths(missing) > 0L)) {
    rows <- missing[[h]]
    for (start in seq.int(1L, length(rows), by = piece)) {
      at <- rows[start:min(length(rows), start + piece - 1L)]
      out[, h] <- out[, h] + colSums(u[at, , drop = FALSE])
    }
  }
  out
}

# From this many rows on, the loops over columns and over pairs of columns
# collect their garbage as they go: each step leaves temporaries of several
# times n doubles (sorting, gathering, pcaPP's copies of its arguments), and
# R would let a hundred steps' worth pile up before collecting, several
# times the data. A young-generation collection costs far less than a step.
collect_rows <- 2^17

collect_garbage <- function(n) {
  if (n >= collect_rows) invisible(gc(verbose = FALSE, full = FALSE))
}

# Mid-ranks of a vector among its non-missing values (NA where missing),
# its number of distinct values and of tied pairs sum t(t - 1)/2; for a
# two-valued vector the 0/1 indicator of its upper value (0 where missing);
# with `with_order`, the observed positions in increasing order
# of value and, when there are ties, the tie group of each. One radix sort;
# the rest is linear (base rank() sorts by comparisons and is several times
# slower).
tie_ranks <- function(v, with_order = FALSE) {
  n <- length(v)
  o <- order(v, method = "radix", na.last = NA)
  count <- length(o)
  sorted <- v[o]
  first <- if (count) which(c(TRUE, diff(sorted) != 0)) else integer(0)
  mid <- rep(NA_real_, n)
  out <- list(distinct = length(first), ties = 0)
  if (length(first) == count) {
    # No ties, the usual continuous column: the ranks are the positions.
    mid[o] <- seq_len(count)
  } else {
    size <- diff(c(first, count + 1L))
    mid[o] <- rep.int(first + (size - 1) / 2, size)
    out$ties <- sum(size * (size - 1) / 2)
    if (with_order) out$group <- rep.int(seq_along(size), size)
  }
  out$mid <- mid
  if (length(first) == 2L) out$upper <- as.double(!is.na(v) & v == sorted[count])
  if (with_order) out$order <- o
  out
}

# Kendall's tau-a between the columns a of a tau_columns() summary and the
# columns b (the block of a with itself when b is NULL, diagonal included),
# each pair on the rows where both are observed. Returns the tau block and
# the logical block "constant": one of the two columns takes a single value
# on the rows they share (always FALSE on complete data and on the diagonal).
# A pair sharing fewer than 2 rows gets NA. Every entry is an exact count of
# concordant minus discordant pairs over the exact number of pairs, so the
# result does not depend on which other columns are in a or b.
tau_a_block <- function(cols, a, b = NULL) {
  within <- is.null(b)
  if (within) b <- a
  s <- matrix(0, length(a), length(b))
  constant <- matrix(FALSE, length(a), length(b))
  if (!length(a) || !length(b)) return(list(tau = s, constant = constant))
  a2 <- which(cols$kind[a] == "two")
  b2 <- which(cols$kind[b] == "two")
  am <- which(cols$kind[a] == "many")
  bm <- which(cols$kind[b] == "many")
  ia2 <- cols$index[a[a2]]
  ib2 <- cols$index[b[b2]]
  if (cols$complete) {
    shared <- matrix(cols$n, length(a), length(b))
    if (length(a2) && length(b2)) {
      s[a2, b2] <- concordance_two_two(columns_of(cols$upper, ia2),
                                       if (!within) columns_of(cols$upper, ib2), cols$n)
    }
    if (length(a2) && length(bm)) {
      s[a2, bm] <- concordance_two_many(columns_of(cols$upper, ia2),
                                        columns_of(cols$rank, cols$index[b[bm]]), cols$n)
    }
    if (length(am) && length(b2)) {
      # Within one block the transpose is the other half; no second product.
      s[am, b2] <- if (within) t(s[b2, am]) else
        t(concordance_two_many(columns_of(cols$upper, ib2),
                               columns_of(cols$rank, cols$index[a[am]]), cols$n))
    }
    if (length(am) && length(bm)) s[am, bm] <- concordance_many_many(cols, a[am], b[bm], within)
  } else {
    # Each path counts the rows its pairs share; columns with at most one
    # observed value are constant on every subset and need only that count.
    shared <- matrix(0, length(a), length(b))
    take <- function(rows, cols_at, hit, transpose = FALSE) {
      tr <- if (transpose) t else identity
      s[rows, cols_at] <<- tr(hit$s)
      constant[rows, cols_at] <<- tr(hit$constant)
      shared[rows, cols_at] <<- tr(hit$shared)
    }
    if (length(a2) && length(b2)) {
      take(a2, b2, concordance_two_two_missing(cols, ia2, if (!within) ib2))
    }
    if (length(a2) && length(bm)) {
      take(a2, bm, concordance_two_many_missing(cols, ia2, cols$index[b[bm]]))
    }
    if (length(am) && length(b2)) {
      if (within) {
        take(am, b2, list(s = s[b2, am], constant = constant[b2, am], shared = shared[b2, am]),
             transpose = TRUE)
      } else {
        take(am, b2, concordance_two_many_missing(cols, ib2, cols$index[a[am]]), transpose = TRUE)
      }
    }
    if (length(am) && length(bm)) {
      take(am, bm, concordance_many_many_missing(cols, a[am], b[bm], within))
    }
    na <- which(cols$kind[a] == "none")
    nb <- which(cols$kind[b] == "none")
    pa <- cols$pattern[a]
    pb <- cols$pattern[b]
    if (length(na)) {
      shared[na, ] <- cols$shared[pa[na], pb, drop = FALSE]
      constant[na, ] <- TRUE
    }
    if (length(nb)) {
      shared[, nb] <- cols$shared[pa, pb[nb], drop = FALSE]
      constant[, nb] <- TRUE
    }
  }
  if (within) diag(shared) <- cols$count[a]
  pairs <- shared * (shared - 1) / 2
  if (within) {
    diag(s) <- cols$count[a] * (cols$count[a] - 1) / 2 - cols$ties[a]
    diag(constant) <- FALSE
  }
  tau <- s / pairs
  tau[shared < 2] <- NA_real_
  list(tau = tau, constant = constant)
}

# The columns j of the matrix m, without a copy when j is all of them in
# order (the single block of a sequential run, where copies of the data
# would double the heap at large n).
columns_of <- function(m, j) {
  if (length(j) == ncol(m) && all(j == seq_len(ncol(m)))) m else m[, j, drop = FALSE]
}

# C - D between two sets of 0/1 columns of the same complete rows, from
# the counts of their 2 x 2 tables: n11 n00 - n10 n01. Counts are whole
# numbers below 2^53, so every step is exact. v NULL: u with itself.
concordance_two_two <- function(u, v, n) {
  n11 <- if (is.null(v)) crossprod(u) else crossprod(u, v)
  n1u <- colSums(u)
  n1v <- if (is.null(v)) n1u else colSums(v)
  n10 <- n1u - n11
  n01 <- rep(n1v, each = length(n1u)) - n11
  n11 * (n - n10 - n01 - n11) - n10 * n01
}

# C - D between 0/1 columns u and columns of mid-ranks r of the same
# complete rows, from rank sums: with n1 rows at 1 and n0 at 0, the 1-rows'
# sum of r is U + n1(n1 + 1)/2, where U counts the (1, 0) pairs ordered as r
# is, ties as 1/2; and C - D = 2U - n1 n0. The sums are of half-integers
# below 2^53, so the product is exact.
concordance_two_many <- function(u, r, n) {
  n1 <- colSums(u)
  2 * crossprod(u, r) - n1 * (n1 + 1) - n1 * (n - n1)
}

# C - D between the many-valued columns a and b of a complete summary, by
# Knight's merge sort (pcaPP::cor.fk): its tau_b = (C - D) /
# sqrt((pairs - ties_a)(pairs - ties_b)), and C - D is an integer, so
# rounding removes the rounding error of the round trip.
concordance_many_many <- function(cols, a, b, within) {
  n <- cols$n
  pairs <- n * (n - 1) / 2
  ra <- cols$index[a]
  rb <- cols$index[b]
  if (within && n < collect_rows) {
    taub <- pcaPP::cor.fk(columns_of(cols$rank, ra))
  } else {
    # Pair by pair, each column sorted once; within one block the lower
    # triangle is the upper one's mirror.
    taub <- matrix(if (within) 1 else 0, length(a), length(b))
    for (i in seq_along(a)) {
      o <- order(cols$rank[, ra[i]], method = "radix")
      sorted <- cols$rank[o, ra[i]]
      for (j in seq_along(b)) {
        if (within && j <= i) next
        taub[i, j] <- pcaPP::cor.fk(sorted, cols$rank[o, rb[j]])
        collect_garbage(n)
      }
    }
    if (within) taub[lower.tri(taub)] <- t(taub)[lower.tri(taub)]
  }
  round(taub * sqrt(outer(pairs - cols$ties[a], pairs - cols$ties[b])))
}

# C - D and the constant flags between the two-valued columns ia and ib,
# on the rows both observe, from their 2 x 2 tables. upper is 0 where a
# column is missing, so n11 is one product over all rows, as on complete
# data; a's 1-rows among the rows b observes are a's 1-rows less those
# among b's missing rows (upper_missed), which gives n10 and n01, and the
# rows both observe (shared, by pattern) give n00. Every count is a whole
# number, so the cells are those of the shared rows' table exactly.
concordance_two_two_missing <- function(cols, ia, ib = NULL) {
  u <- columns_of(cols$upper, ia)
  n11 <- if (is.null(ib)) crossprod(u) else crossprod(u, columns_of(cols$upper, ib))
  if (is.null(ib)) ib <- ia
  pa <- cols$pattern_upper[ia]
  pb <- cols$pattern_upper[ib]
  n10 <- cols$upper_ones[ia] - cols$upper_missed[ia, pb, drop = FALSE] - n11
  n01 <- t(cols$upper_ones[ib] - cols$upper_missed[ib, pa, drop = FALSE]) - n11
  shared <- cols$shared[pa, pb, drop = FALSE]
  n00 <- shared - n11 - n10 - n01
  list(s = n11 * n00 - n10 * n01,
       constant = n11 + n10 == 0 | n01 + n00 == 0 | n11 + n01 == 0 | n10 + n00 == 0,
       shared = shared)
}

# Cells per piece of the temporaries of the missing-value paths (many-valued
# columns laid side by side, pairs of missing cells, gathered rows): bounds
# them at large n.
gather_cells <- 2^20

# C - D, on the rows both observe, between the two-valued columns ia and
# each many-valued column rb, from rank sums as on complete data: with R the
# mid-ranks of b among the shared rows S, n1 and n0 the 1-rows and 0-rows of
# a in S, C - D = 2 sum_{a = 1} R - n1(n1 + 1) - n1 n0 (the Mann-Whitney
# count, ties as 1/2).
#
# All two-valued columns of one missing-value pattern g (the indicators of
# one ordinal variable) share S for a given b, and so share R, which is b's
# mid-rank among its own observed rows corrected for the rows "lost" to g
# (g misses them, b does not): for a row in tie group t of b,
#   R = mid-rank - L_t + l_t / 2,
# l_t the lost rows in group t and L_t those in groups up to t. So per
# pattern and b one vector of length n, and the sums for all of g's columns
# are one product, as on complete data. l comes from tabulating g's missing
# rows by the first place of their tie group along b's order (without ties,
# the rank), L from its cumulative sum. The chunk's columns of b are laid
# end to end, each with two slots in front: one that restarts the
# cumulative sum (minus the lost rows of the column before) and one, never
# counted, that the rows b misses read (R = 0 there, where a's 1-rows are
# not shared). Everything is a whole number or a half below 2^53, so exact.
# b is constant on S when S meets at most one of its tie groups. A chunk of
# b's columns has at most `cells` cells (or one column).
concordance_two_many_missing <- function(cols, ia, rb, cells = gather_cells) {
  n <- cols$n
  s <- matrix(0, length(ia), length(rb))
  pa <- cols$pattern_upper[ia]
  n1 <- cols$upper_ones[ia] - cols$upper_missed[ia, cols$pattern_rank[rb], drop = FALSE]
  shared <- cols$shared[pa, cols$pattern_rank[rb], drop = FALSE]
  met <- shared
  by_pattern <- split(seq_along(ia), pa)
  width <- max(1L, cells %/% n)
  for (chunk in split(seq_along(rb), (seq_along(rb) - 1L) %/% width)) {
    lay <- rank_slots(cols, rb[chunk])
    for (rows in by_pattern) {
      gaps <- cols$missing[[pa[rows[1L]]]]
      # Without gaps nothing is lost: S is b's observed rows, all its groups.
      r <- lay$rank
      if (length(gaps)) {
        lost <- tabulate(lay$slot[gaps, , drop = FALSE], length(lay$size))
        kept <- length(gaps) - lost[lay$void]
        lost[lay$void] <- 0L
        lost[lay$restart] <- -c(0L, kept[-length(kept)])
        r <- r - cumsum(lost)[lay$slot]
        if (lay$tied) {
          r <- r + lost[lay$slot] / 2
          met[rows, chunk] <- rep(lay$groups - group_sums(lay$size > 0L & lost == lay$size, lay$width),
                                  each = length(rows))
        }
      }
      s[rows, chunk] <- crossprod(columns_of(cols$upper, ia[rows]), r)
      collect_garbage(n)
    }
  }
  n0 <- shared - n1
  list(s = 2 * s - n1 * (n1 + 1) - n1 * n0, constant = n1 == 0 | n0 == 0 | met < 2,
       shared = shared)
}

# The many-valued columns rb of a summary laid end to end for
# concordance_two_many_missing(): per column two slots (restart, void) and
# then one per place along its order. slot (n x columns) is the slot of each
# row, the first place of its tie group (void where missing); size the rows
# at each slot; rank the mid-ranks, 0 where missing; groups the tie groups
# per column; width the slots per column; tied whether any column has ties.
rank_slots <- function(cols, rb) {
  n <- cols$n
  observed <- lengths(cols$order[rb])
  width <- observed + 2L
  before <- cumsum(width) - width
  slot <- matrix(0L, n, length(rb))
  size <- integer(sum(width))
  groups <- integer(length(rb))
  for (j in seq_along(rb)) {
    ord <- cols$order[[rb[j]]]
    group <- cols$group[[rb[j]]]
    first <- if (is.null(group)) seq_along(ord) else which(c(TRUE, diff(group) != 0L))
    column <- rep.int(before[j] + 2L, n)
    column[ord] <- before[j] + 2L + if (is.null(group)) first else first[group]
    slot[, j] <- column
    size[before[j] + 2L + first] <- diff(c(first, length(ord) + 1L))
    groups[j] <- length(first)
  }
  rank <- cols$rank[, rb, drop = FALSE]
  rank[is.na(rank)] <- 0
  list(slot = slot, size = size, rank = rank, groups = groups, width = width,
       restart = before + 1L, void = before + 2L,
       tied = !all(vapply(cols$group[rb], is.null, logical(1))))
}

# Sums of x over consecutive groups of the given sizes, in double (exact for
# whole numbers below 2^53; an integer sum would overflow).
group_sums <- function(x, sizes) {
  ends <- cumsum(sizes)
  total <- c(0, cumsum(as.double(x)))
  total[ends + 1L] - total[c(0L, ends[-length(ends)]) + 1L]
}

# C - D and the constant flags, on the rows both observe, between the
# many-valued columns a and b (global numbers). a's order restricted to the
# shared rows is sorted, so its tie count there is linear; so is b's, along
# b's own order. The count itself is Knight's merge sort, as on complete
# data. It reads only the order and the ties of a, whose values along a's
# order are therefore given as their places (or tie groups): integers in
# increasing order, which pcaPP::cor.fk()'s own sort takes far faster than
# doubles (a call at n = 2000: about 70 against 105 microseconds), to the
# same count. A column's observed rows are those where its rank is not NA.
concordance_many_many_missing <- function(cols, a, b, within) {
  s <- shared <- matrix(0, length(a), length(b))
  constant <- matrix(FALSE, length(a), length(b))
  for (i in seq_along(a)) {
    ra <- cols$index[a[i]]
    ord_a <- cols$order[[ra]]
    rank_a <- cols$rank[, ra]
    group_a <- cols$group[[ra]]
    for (j in seq_along(b)) {
      if (within && j <= i) next
      rb <- cols$index[b[j]]
      vb <- cols$rank[ord_a, rb]
      both <- !is.na(vb)
      vb <- vb[both]
      k <- length(vb)
      shared[i, j] <- k
      if (k < 2L) {
        constant[i, j] <- TRUE
        next
      }
      pairs <- k * (k - 1) / 2
      va <- if (is.null(group_a)) seq_len(k) else group_a[both]
      ties_a <- if (is.null(group_a)) 0 else tied_pairs_sorted(va)
      ties_b <- if (cols$ties[b[j]] > 0) {
        ord_b <- cols$order[[rb]]
        tied_pairs_sorted(cols$rank[ord_b[!is.na(rank_a[ord_b])], rb])
      } else 0
      if (ties_a == pairs || ties_b == pairs) {
        constant[i, j] <- TRUE
        next
      }
      s[i, j] <- round(pcaPP::cor.fk(va, vb) * sqrt((pairs - ties_a) * (pairs - ties_b)))
      collect_garbage(cols$n)
    }
  }
  if (within) {
    low <- lower.tri(s)
    s[low] <- t(s)[low]
    constant[low] <- t(constant)[low]
    shared[low] <- t(shared)[low]
  }
  list(s = s, constant = constant, shared = shared)
}

# Tied pairs sum t(t - 1)/2 of a sorted vector, from its runs.
tied_pairs_sorted <- function(v) {
  k <- length(v)
  size <- diff(c(0L, which(v[-1L] != v[-k]), k))
  sum(size * (size - 1) / 2)
}
