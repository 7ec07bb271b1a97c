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
#' ranked once; a pair only restricts that order to the rows it shares,
#' and for a two-valued column corrects its rank sums over the rows the
#' other column misses, so scattered missing values cost little more than
#' complete data. Infinite values are ordinary, extreme observations. A pair
#' with fewer than 2 common rows gets `NA`.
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
#                   (with missing values, n + 1 rows: see below);
#   lower           likewise for the lower value (only with missing values;
#                   otherwise it is 1 - upper);
#   rank            n x (many-valued columns): mid-ranks among the column's
#                   observed values, NA where missing;
#   observed        (with missing values) the n x m logical matrix of
#                   observed cells, the missing rows of each two-valued
#                   column, and for each many-valued column
#   order, group    its observed rows in increasing order of value, and the
#                   tie group of each (NULL when it has no ties).
# A column's order restricted to any subset of rows is still sorted, so a
# pair needs no sorting of its own beyond the merge-sort count. Each matrix
# is filled column by column: nothing of the size of x is held twice.
tau_columns <- function(x) {
  n <- nrow(x)
  m <- ncol(x)
  complete <- !anyNA(x)
  count <- integer(m)
  zeros <- ones <- numeric(m)
  for (j in seq_len(m)) {
    v <- x[, j]
    count[j] <- n - sum(is.na(v))
    zeros[j] <- sum(v == 0, na.rm = TRUE)
    ones[j] <- sum(v == 1, na.rm = TRUE)
    collect_garbage(n)
  }
  # 0/1 columns, as every indicator column is, need no sorting.
  binary <- zeros + ones == count & zeros > 0 & ones > 0
  kind <- ifelse(binary, "two", "many")
  ties <- zeros * (zeros - 1) / 2 + ones * (ones - 1) / 2
  other <- which(!binary)
  # With missing values every matrix has an extra row n + 1 of zeros (NA in
  # rank), the start of each gather along a column's order.
  # There upper and lower are integer: their cumulative sums, which R takes
  # in long double for doubles, are some three times faster.
  rows <- if (complete) n else n + 1L
  upper <- matrix(if (complete) 0 else 0L, rows, sum(binary))
  lower <- if (complete) NULL else matrix(0L, rows, sum(binary))
  rank <- matrix(NA_real_, rows, length(other))
  order_of <- group_of <- vector("list", length(other))
  for (i in seq_along(which(binary))) {
    v <- x[, which(binary)[i]]
    if (!complete) {
      lower[seq_len(n), i] <- as.integer(!is.na(v) & v == 0)
      v <- as.integer(!is.na(v) & v == 1)
    }
    upper[seq_len(n), i] <- v
    collect_garbage(n)
  }
  extra_upper <- extra_lower <- list()
  for (i in seq_along(other)) {
    j <- other[i]
    r <- tie_ranks(x[, j], with_order = !complete)
    ties[j] <- r$ties
    if (r$distinct < 2L) {
      kind[j] <- "none"
    } else if (r$distinct == 2L) {
      kind[j] <- "two"
      extra_upper[[as.character(j)]] <- if (complete) r$upper else c(as.integer(r$upper), 0L)
      extra_lower[[as.character(j)]] <- if (complete) r$lower else c(as.integer(r$lower), 0L)
    } else {
      rank[seq_len(n), i] <- r$mid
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
    if (!complete) lower <- cbind(lower, do.call(cbind, unname(extra_lower)))
  } else {
    two_other <- integer(0)
  }
  index <- integer(m)
  index[c(which(binary), two_other)] <- seq_len(ncol(upper))
  index[other[many]] <- seq_len(sum(many))
  out <- list(n = n, m = m, complete = complete, kind = kind, index = index,
              count = count, ties = ties, upper = upper, lower = lower, rank = rank)
  if (!complete) {
    out$observed <- !is.na(x)
    out$missing <- lapply(seq_len(ncol(upper)), function(i) which(upper[-rows, i] + lower[-rows, i] == 0))
    out$order <- order_of
    out$group <- group_of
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
# two-valued vector the 0/1 indicators of its upper and lower value (0 where
# missing); with `with_order`, the observed positions in increasing order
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
  if (length(first) == 2L) {
    missing <- is.na(v)
    out$upper <- as.double(!missing & v == sorted[count])
    out$lower <- as.double(!missing & v == sorted[1L])
  }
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
    obs <- cols$observed
    if (length(na)) {
      shared[na, ] <- crossprod(obs[, a[na], drop = FALSE], obs[, b, drop = FALSE])
      constant[na, ] <- TRUE
    }
    if (length(nb)) {
      shared[, nb] <- crossprod(obs[, a, drop = FALSE], obs[, b[nb], drop = FALSE])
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
# on the rows both observe, from their 2 x 2 tables: upper and lower are 0
# where a column is missing, so each product counts only the shared rows.
# All four cells come from one product of the columns' upper and lower
# parts side by side (within one block, ib NULL, a symmetric one): one
# conversion to double and one BLAS call instead of three or four, which
# cost about a fifth more.
concordance_two_two_missing <- function(cols, ia, ib = NULL) {
  k <- length(ia)
  both_a <- cbind(columns_of(cols$upper, ia), columns_of(cols$lower, ia)) + 0
  if (is.null(ib)) {
    cells <- crossprod(both_a)
    kb <- k
  } else {
    kb <- length(ib)
    cells <- crossprod(both_a, cbind(columns_of(cols$upper, ib), columns_of(cols$lower, ib)) + 0)
  }
  one_a <- seq_len(k)
  one_b <- seq_len(kb)
  n11 <- cells[one_a, one_b, drop = FALSE]
  n10 <- cells[one_a, kb + one_b, drop = FALSE]
  n01 <- cells[k + one_a, one_b, drop = FALSE]
  n00 <- cells[k + one_a, kb + one_b, drop = FALSE]
  list(s = n11 * n00 - n10 * n01,
       constant = n11 + n10 == 0 | n01 + n00 == 0 | n11 + n01 == 0 | n10 + n00 == 0,
       shared = n11 + n10 + n01 + n00)
}

# Cells per chunk of two-valued columns gathered along one many-valued
# column's order: bounds the temporary matrices at large n.
gather_cells <- 2^20

# C - D, on the rows both observe, between the two-valued columns ia and
# each many-valued column rb, from rank sums as on complete data: with R the
# mid-ranks of b among the shared rows S, n1 and n0 the 1-rows and 0-rows of
# a in S, C - D = 2 sum_{a = 1} R - n1(n1 + 1) - n1 n0.
#
# For b without ties R is b's rank among its own observed rows minus the
# number of a's missing rows below it, so sum_{a = 1} R is one product for
# all pairs, less a correction that visits only a's missing rows l:
#   sum over l of #(a = 1 above l along b's order),
# read off one cumulative count of a's 1-rows along b's order (the count at
# l itself, a being missing there). The gather starts at the all-zero row
# n + 1, where a's missing rows that b misses too are sent: they count 0.
# For b with ties the sums run over b's tie groups instead:
#   C - D = sum_g P_g (Q_<g - Q_>g) = 2 sum_g P_g cumQ_g - sum_g P_g Q_g - n1 n0,
# P and Q the counts of a's 1-rows and 0-rows in group g, cumQ inclusive.
# Cumulative sums run over a chunk's columns laid end to end, each column's
# off by the totals before it; all whole numbers below 2^53 (a chunk has at
# most gather_cells cells), so exact. b is constant on the shared rows when
# they meet at most one of its tie groups.
concordance_two_many_missing <- function(cols, ia, rb) {
  n <- cols$n
  s <- shared <- matrix(0, length(ia), length(rb))
  constant <- matrix(FALSE, length(ia), length(rb))
  untied <- which(vapply(cols$group[rb], is.null, logical(1)))
  if (length(untied)) {
    ranks <- cols$rank[, rb[untied], drop = FALSE]
    ranks[is.na(ranks)] <- 0
    rank_sums <- crossprod(columns_of(cols$upper, ia), ranks)
  }
  width <- max(1L, gather_cells %/% (n + 1L))
  chunks <- lapply(split(seq_along(ia), (seq_along(ia) - 1L) %/% width), function(chunk) {
    gaps <- cols$missing[ia[chunk]]
    count <- lengths(gaps)
    list(at = chunk, rows = unlist(gaps, use.names = FALSE), count = count,
         offset = rep.int(seq_along(chunk) - 1L, count))
  })
  for (j in seq_along(rb)) {
    ord <- cols$order[[rb[j]]]
    group <- cols$group[[rb[j]]]
    n_b <- length(ord)
    if (is.null(group)) {
      # Row of each row of x in the gather below: 1 (the zero row) where b
      # is missing.
      slot <- rep(1L, n)
      slot[ord] <- seq_len(n_b) + 1L
    }
    for (ch in chunks) {
      chunk <- ch$at
      if (is.null(group)) {
        cum <- cumsum(cols$upper[c(n + 1L, ord), ia[chunk], drop = FALSE])
        ends <- as.double(cum[(n_b + 1L) * seq_along(chunk)])
        before <- c(0, ends[-length(ends)])
        n1 <- ends - before
        at <- slot[ch$rows]
        below <- group_sums(cum[ch$offset * (n_b + 1L) + at], ch$count) - before * ch$count
        lost <- ch$count - group_sums(at == 1L, ch$count)
        n_s <- n_b - lost
        n0 <- n_s - n1
        s[chunk, j] <- 2 * (rank_sums[chunk, match(j, untied)] - (lost * n1 - below)) -
          n1 * (n1 + 1) - n1 * n0
        met <- n_s
      } else {
        # In double: products of group counts overflow 32-bit integers.
        p <- rowsum(cols$upper[ord, ia[chunk], drop = FALSE], group, reorder = FALSE) + 0
        q <- rowsum(cols$lower[ord, ia[chunk], drop = FALSE], group, reorder = FALSE) + 0
        cum <- cumsum(q)
        ends <- cum[nrow(q) * seq_along(chunk)]
        before <- c(0, ends[-length(ends)])
        n0 <- ends - before
        n1 <- colSums(p)
        s[chunk, j] <- 2 * (colSums(p * cum) - before * n1) - colSums(p * q) - n1 * n0
        n_s <- n1 + n0
        met <- colSums(p + q > 0)
      }
      constant[chunk, j] <- n1 == 0 | n0 == 0 | met < 2
      shared[chunk, j] <- n_s
      collect_garbage(n)
    }
  }
  list(s = s, constant = constant, shared = shared)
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
# data.
concordance_many_many_missing <- function(cols, a, b, within) {
  s <- shared <- matrix(0, length(a), length(b))
  constant <- matrix(FALSE, length(a), length(b))
  obs <- cols$observed
  for (i in seq_along(a)) {
    ra <- cols$index[a[i]]
    ord_a <- cols$order[[ra]]
    rank_a <- cols$rank[, ra]
    for (j in seq_along(b)) {
      if (within && j <= i) next
      rb <- cols$index[b[j]]
      rows <- ord_a[obs[ord_a, b[j]]]
      k <- length(rows)
      shared[i, j] <- k
      if (k < 2L) {
        constant[i, j] <- TRUE
        next
      }
      pairs <- k * (k - 1) / 2
      va <- rank_a[rows]
      vb <- cols$rank[rows, rb]
      ties_a <- if (cols$ties[a[i]] > 0) tied_pairs_sorted(va) else 0
      ties_b <- if (cols$ties[b[j]] > 0) {
        ord_b <- cols$order[[rb]]
        tied_pairs_sorted(cols$rank[ord_b[obs[ord_b, a[i]]], rb])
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
