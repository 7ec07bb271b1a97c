# The pair stage of latent_cor(): from the tau-a of the observed columns of
# a set of variables, their pairwise latent correlations and one row of
# diagnostics per pair. Each pair's estimate and status depend on that
# pair's own columns only, so the stage can run on any partition of the
# variables into blocks and give the same numbers.

# The rules of the pair stage that the R side reads or reports; the
# numerical ones of the pooled estimator (its tolerance, the cap on the
# weights, the variance floors) live in src/kernels/pair_rules.h.

# The search interval of every pair, the compiled module's: [-0.9999, 0.9999].
latent_bound <- 0.9999

# Status of a pair, in order of precedence:
#   "missing"        no estimate: a variable without a usable column, fewer
#                    than 2 shared rows, or tau not computed (use =
#                    "everything");
#   "uninformative"  no indicator term carries information on the shared
#                    rows (each has a column constant there): NA;
#   "weak"           the information-based standard error (at the estimate
#                    or at 0, the larger) exceeds weak_se, or every
#                    indicator term has a rare level (few_events): the data
#                    barely identify the pair;
#   "boundary"       every term's tau at its bridge's value at r = +1 (or
#                    every one at -1: a 2 x 2 table with an empty cell, an
#                    ordinal table in a monotone chain), or the pooled
#                    objective smaller at an end of [-latent_bound,
#                    latent_bound] than at any interior minimum, and
#                    still there with the terms at their reach
#                    down-weighted (pair_rules.h), or a
#                    continuous pair whose sine rule gives |r| >= latent_bound:
#                    the estimate is that bound;
#   "ok"             the rest.
pair_status_levels <- c("ok", "boundary", "weak", "uninformative", "missing")

# A standard error above 0.5 makes r_hat +- 2 se span the whole interval
# [-1, 1]: the data then say next to nothing about the correlation. Two
# independent binaries with 3 events each in 10^4 rows give about 2.5 at
# r = 0; a balanced pair of binaries in 30 rows about 0.3. Near r = +-1
# cells empty and the linearisation degenerates (slopes and variances
# vanish together), so the error is judged at the estimate drawn in to
# +-weak_at.
weak_se <- 0.5
weak_at <- 0.95

# A binary with 5, 10 and 20 expected events in 1000 rows (rho = 0.5)
# against a continuous variable had 95% intervals covering 0.77, 0.88 and
# 0.92 of the time, with SE / SD of 0.68 to 0.92 (bench/edges.R): the
# normal approximation fails before the information SE exceeds weak_se.
# Two binaries 70/30 and 80/20 at n = 80 (16 events, a share of 0.2)
# covered 0.96. A level is rare when it holds fewer than few_events[1]
# observations and a share below few_events[2]; a pair whose every
# indicator term has a rare level (its rarer column's rarer level) is
# "weak".
few_events <- c(30, 0.1)

# tau:             m x m tau-a of the observed columns (NA where not
#                  computed); only entries between different variables
#                  are read;
# column_variable: the variable (1 to p) of each column, nondecreasing
#                  (each variable's columns side by side, as encoded); a
#                  variable without a column is unusable and all its pairs
#                  missing;
# types, thresholds: per variable, as latent_cor_tau() takes them;
# n_obs:           p x p rows behind each pair's tau;
# constant:        m x m, TRUE where a column is constant on the rows the
#                  two columns share;
# ordinal:         "pooled" or "average";
# threads:         the number of threads of the compiled pair work.
#
# With "pooled", every pair with a binary-type column is solved by the
# pooled estimator (src/kernels/pooled.h) with tau in its V-statistic form:
# for binary pairs (a single term) this is the module's inversion with tau_V
# in place of tau_a. In the simulation it halved the estimates out of reach
# for two binaries 50/50 and 20/80 at rho = 0.9, n = 200 (29 of 100 against
# 62), with RMSE equal or lower in every cell. With "average" every such
# pair comes from the compiled module, on tau_a, and the pooled objective
# with equal weights only tells whether it is out of reach.
#
# Returns R (p x p, diagonal 1 for usable variables), pairs (one row per
# pair a < b) and terms (the indicator terms of the live pairs, with their
# weights and whether their pair was solved by the pooled equation, for the
# standard errors).
latent_pairs <- function(tau, column_variable, types, thresholds, n_obs, constant,
                         ordinal = "pooled", threads = resolve_threads()) {
  if (any(types == "truncated")) {
    return(latent_pairs_split(tau, column_variable, types, thresholds, n_obs, constant,
                              ordinal, threads))
  }
  p <- length(types)
  vars <- names(types)
  type <- unname(types)
  cv <- column_variable
  usable <- tabulate(cv, p) > 0L
  pair_at <- pair_positions(p)
  n_pairs <- nrow(pair_at)
  pair_id <- matrix(0L, p, p)
  pair_id[pair_at] <- seq_len(n_pairs)
  pair_id[pair_at[, 2:1, drop = FALSE]] <- seq_len(n_pairs)
  n <- n_obs[pair_at]
  pooled <- ordinal == "pooled" &
    (type[pair_at[, 1L]] != "continuous" | type[pair_at[, 2L]] != "continuous")

  cols <- pair_columns(tau, cv, type, thresholds, pair_id, constant)
  count <- function(sel) tabulate(cols$pair[sel], n_pairs)
  n_cols <- count(TRUE)
  n_flat <- count(cols$constant)
  status <- rep("ok", n_pairs)
  # A constant column leaves its tau at 0 whatever the relation. Pooling
  # drops such an indicator term and keeps the others; the module's rules
  # cannot, so there any constant column blanks the pair.
  status[n_flat == n_cols | (n_flat > 0L & !pooled)] <- "uninformative"
  status[!usable[pair_at[, 1L]] | !usable[pair_at[, 2L]] | n < 2L |
           count(is.na(cols$tau)) > 0L] <- "missing"
  live <- status == "ok"
  partial <- live & n_flat > 0L

  keep <- cols$kind != "cc" & live[cols$pair] & !cols$constant
  terms <- lapply(cols[c("pair", "col1", "col2", "kind", "dj", "dk", "tau")], `[`, keep)
  pool_rows <- pooled[terms$pair]
  # Pooled pairs take tau in its V-statistic form tau_a (n - 1) / n, the
  # form that matches thresholds estimated from proportions: with it a tau
  # between binary-type columns never lies beyond the bridge's value at
  # r = +-1 at the estimated thresholds (2 (p00 - pj pk) with p00 between
  # max(0, pj + pk - 1) and min(pj, pk)), nor one against a continuous
  # column (at most 2 p0 (1 - p0)).
  n_term <- n[terms$pair[pool_rows]]
  terms$tau[pool_rows] <- terms$tau[pool_rows] * (n_term - 1) / n_term

  estimate <- rep(NA_real_, n_pairs)
  by_module <- live & !pooled
  if (any(by_module)) {
    # The sine rule, the single inversions and (ordinal = "average") the
    # mean of an ordinal pair's inversions.
    at <- pair_at[by_module, , drop = FALSE]
    kept <- sort(unique(c(at)))
    in_kept <- which(cv %in% kept)
    r_module <- module_latent_cor(tau[in_kept, in_kept, drop = FALSE], match(cv[in_kept], kept),
                                  type[kept], thresholds[kept])
    estimate[by_module] <- r_module[cbind(match(at[, 1L], kept), match(at[, 2L], kept))]
    # Two continuous columns whose sine rule reaches the bound (a duplicate
    # column) are at the bound as binary and ordinal duplicates are.
    cc_end <- by_module & !is.na(estimate) & abs(estimate) >= latent_bound &
      type[pair_at[, 1L]] == "continuous" & type[pair_at[, 2L]] == "continuous"
    estimate[cc_end] <- sign(estimate[cc_end]) * latent_bound
    status[cc_end] <- "boundary"
  }
  terms$weight <- rep(1, length(pool_rows))
  terms$pooled <- pool_rows
  width <- tabulate(terms$pair, n_pairs)
  ids <- which(width > 0L)
  if (length(ids)) {
    # The kernel through its symbol's address: R CMD check takes a
    # NativeSymbolInfo of the second shared object for a call into another
    # package, its address for what it is.
    fit <- .Call(tk_pair_stage$address, c(0L, cumsum(width[ids])), terms$kind == "bb",
                 as.double(terms$dj), as.double(terms$dk), as.double(terms$tau),
                 as.double(n[ids]), pooled[ids], estimate[ids], weak_se, weak_at,
                 few_events, as.integer(threads))
    estimate[ids] <- fit$estimate
    status[ids[fit$side != 0L]] <- "boundary"
    status[ids[fit$weak]] <- "weak"
    terms$weight <- fit$weight
  }

  R <- pair_value_matrix(estimate, vars, ifelse(usable, 1, NA_real_))
  pairs <- pair_frame(vars, type, pair_at, n, estimate, factor(status, pair_status_levels))
  list(R = R, pairs = pairs, terms = plain_frame(terms),
       few = usable[pair_at[, 1L]] & usable[pair_at[, 2L]] & n < 2L, partial = partial)
}

# The compiled module's estimates of the variables of tau's columns, as
# latent_cor_tau() gives them for arguments the pair stage has already
# checked. Entries of tau that the pairs asked for are never NA; a missing
# value elsewhere (within a variable) is not read, but is kept from reaching
# the module as NaN.
module_latent_cor <- function(tau, column_variable, types, thresholds) {
  tau[is.na(tau)] <- 0
  .Call(`_tavrek_estimate_latent_correlation_cpp`, unname(tau), as.integer(column_variable),
        unname(as.character(types)), lapply(unname(thresholds), as.double))
}

# Minimises each pair's objective sum_t w_t (F_t(r) - tau_t)^2 on
# [-latent_bound, latent_bound] from 0, at the given weights, by the pooled
# estimator's solver: terms is a data frame (or a list of its columns) with
# pair (ids in 1 to n_pairs), kind ("bb" or "bc"), dj, dk (unused for "bc")
# and tau. Returns, per pair id, the estimate (NA for a pair without terms)
# and side (-1 or +1 at the bound, else 0).
solve_pooled <- function(terms, weights, n_pairs, threads = 1L) {
  o <- order(terms$pair)
  width <- tabulate(terms$pair, n_pairs)
  ids <- which(width > 0L)
  estimate <- rep(NA_real_, n_pairs)
  side <- integer(n_pairs)
  if (length(ids)) {
    fit <- .Call(tk_pooled_solve$address, c(0L, cumsum(width[ids])), (terms$kind == "bb")[o],
                 as.double(terms$dj)[o], as.double(terms$dk)[o], as.double(terms$tau)[o],
                 as.double(weights)[o], as.integer(threads))
    estimate[ids] <- fit$estimate
    side[ids] <- fit$side
  }
  list(estimate = estimate, side = side)
}

# The pairs table: the pairs at `at` (a, b) of the variables named `vars`
# of types `type`, their rows n, estimates and statuses (a factor).
pair_frame <- function(vars, type, at, n, estimate, status) {
  plain_frame(list(var1 = vars[at[, 1L]], var2 = vars[at[, 2L]],
                   type1 = type[at[, 1L]], type2 = type[at[, 2L]], n = as.integer(n),
                   estimate = estimate, status = status))
}

# The pairs (a, b), a < b, of p variables in the stage's order: by a, then b.
pair_positions <- function(p) {
  k <- max(p - 1L, 0L)
  cbind(row = rep.int(seq_len(k), rev(seq_len(k))),
        col = sequence(rev(seq_len(k)), from = seq_len(k) + 1L))
}

# The row of the pair (a, b), a < b, in pair_positions(p).
pair_positions_index <- function(a, b, p) {
  as.integer((a - 1) * p - (a - 1) * a / 2 + (b - a))
}

# The symmetric p x p matrix, named by vars, of a value per pair in
# pair_positions() order (`at`, when already at hand), with `diagonal` on
# its diagonal.
pair_value_matrix <- function(value, vars, diagonal, at = pair_positions(length(vars))) {
  p <- length(vars)
  out <- matrix(NA_real_, p, p, dimnames = list(vars, vars))
  out[at] <- value
  out[at[, 2:1, drop = FALSE]] <- value
  diag(out) <- diagonal
  out
}

# A data frame of the equally long columns in the named list `columns`, with
# automatic row names, as data.frame(columns, stringsAsFactors = FALSE)
# gives it without that function's checks and conversions.
plain_frame <- function(columns) {
  structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1L]])))
}

# Every pair of observed columns of two different variables, ordered by
# pair, then by the lower variable's column, then the upper's (the
# module's loop order), as a list of columns: the pair's id, the columns,
# the kind of bridge ("bb" two binary-type columns, "bc" one against a
# continuous column, "cc" two continuous columns), the binary-type columns'
# thresholds (dj; dk for "bb"), tau, and whether a column is constant on
# the rows they share. cv is nondecreasing: the column pairs then come out
# in their order without a search or a sort.
pair_columns <- function(tau, cv, types, thresholds, pair_id, constant) {
  m <- length(cv)
  binary_type <- unname(types[cv]) != "continuous"
  col_thr <- rep(NA_real_, m)
  col_thr[binary_type] <- unlist(thresholds[unique(cv[binary_type])], use.names = FALSE)
  width <- tabulate(cv, nrow(pair_id))
  first <- cumsum(width) - width + 1L
  at <- pair_positions(nrow(pair_id))
  count <- width[at[, 1L]] * width[at[, 2L]]
  within <- sequence(count) - 1L
  wide <- rep.int(width[at[, 2L]], count)
  j <- rep.int(first[at[, 1L]], count) + within %/% wide
  k <- rep.int(first[at[, 2L]], count) + within %% wide
  pair <- rep.int(pair_id[at], count)
  bj <- binary_type[j]
  bk <- binary_type[k]
  bb <- bj & bk
  kind <- rep("cc", length(j))
  kind[bj | bk] <- "bc"
  kind[bb] <- "bb"
  dj <- col_thr[k]
  dj[bj] <- col_thr[j[bj]]
  dk <- rep(NA_real_, length(j))
  dk[bb] <- col_thr[k[bb]]
  ends <- cbind(j, k)
  list(pair = pair, col1 = j, col2 = k, kind = kind, dj = dj, dk = dk,
       tau = tau[ends], constant = constant[ends])
}

# One warning, one short line, per kind of problem among the pairs (NA
# estimates, indicators left out, estimates at the bound, weak pairs): how
# many pairs, the first few named, and where to find them all.
warn_pairs <- function(pairs, few, partial) {
  named <- function(sel) {
    at <- which(sel)
    shown <- at[seq_len(min(length(at), 3L))]
    paste0(paste0("'", pairs$var1[shown], "'-'", pairs$var2[shown], "'", collapse = ", "),
           if (length(at) > 3L) ", ...")
  }
  say <- function(sel, one, many, what) {
    k <- sum(sel)
    if (k > 0L) {
      warn(k, if (k == 1L) one else many, " (", named(sel), ")", what, "; see fit$pairs")
    }
  }
  say(few, " pair shares fewer than 2 observed rows, its correlation NA",
      " pairs share fewer than 2 observed rows, their correlations NA", "")
  say(pairs$status == "uninformative",
      " pair has a variable constant on the rows it shares, its correlation NA",
      " pairs have a variable constant on the rows they share, their correlations NA", "")
  say(partial, " pair estimated without the ordinal indicators constant on the rows it shares",
      " pairs estimated without the ordinal indicators constant on the rows they share", "")
  say(pairs$status == "boundary",
      paste0(" pair at the bound of [-", latent_bound, ", ", latent_bound, "]"),
      paste0(" pairs at the bound of [-", latent_bound, ", ", latent_bound, "]"), "")
  say(pairs$status == "weak", " pair barely identified by the data",
      " pairs barely identified by the data",
      paste0(", standard error above ", weak_se, " or a level of fewer than ", few_events[1L],
             " rows, no interval"))
  invisible()
}
