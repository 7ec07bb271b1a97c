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
#                  two columns share; NULL: nowhere (complete data), for
#                  variables without a truncated one;
# ordinal:         "pooled" or "average";
# threads:         the number of threads of the compiled pair work;
# inversions:      whether the terms of the pairs the module solves carry
#                  their own inversions (the standard errors of the mean of
#                  the inversions, ordinal = "average", need them);
# scores:          with truncated variables, truncated_block_scores() of
#                  tau's columns (the tau of two truncated ones reads it);
# terms:           whether the terms are wanted (the standard errors need
#                  them): without, the result's terms are NULL, and at
#                  p = 1000 a million rows of them are not built.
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
# pair a < b), few and partial (per pair, the warnings' flags of pairs
# sharing fewer than 2 rows and of pairs without some indicators; NULL
# when no pair has it) and terms (the indicator terms of the live pairs,
# with their weights, whether their pair was solved by the pooled equation
# and, with inversions, r: their own inversions, NA where not taken; for
# the standard errors).
latent_pairs <- function(tau, column_variable, types, thresholds, n_obs, constant,
                         ordinal = "pooled", threads = resolve_threads(), inversions = FALSE,
                         scores = NULL, terms = TRUE) {
  want_terms <- terms
  if (any(types == "truncated")) {
    return(latent_pairs_split(tau, column_variable, types, thresholds, n_obs, constant,
                              ordinal, threads, inversions, scores))
  }
  p <- length(types)
  vars <- names(types)
  type <- unname(types)
  cv <- column_variable
  usable <- tabulate(cv, p) > 0L
  layout <- column_layout(cv, type, thresholds)
  # Statuses as their codes in pair_status_levels, the factor's codes.
  codes <- seq_along(pair_status_levels)
  continuous <- type == "continuous"
  n_pairs <- p * (p - 1) / 2
  # Under "average" the compiled module solves the live pairs with a
  # binary-type column (the single inversions and the mean of an ordinal
  # pair's inversions), which the stage keeps where the pair is inside the
  # bound: their statuses first (tk_pair_setup() in
  # src/kernels/pair_columns.cpp).
  module <- NULL
  if (ordinal == "average") {
    setup <- .Call(tk_pair_setup$address, tau, constant, layout$first, layout$width, n_obs,
                   continuous, FALSE, codes, latent_bound, stage_threads(threads, n_pairs))
    pair_at <- pair_positions(p)
    by_module <- setup$status == codes[1L] &
      !(continuous[pair_at[, 1L]] & continuous[pair_at[, 2L]])
    module <- rep(NA_real_, n_pairs)
    if (any(by_module)) {
      at <- pair_at[by_module, , drop = FALSE]
      kept <- sort(unique(c(at)))
      in_kept <- which(cv %in% kept)
      r_module <- module_latent_cor(tau[in_kept, in_kept, drop = FALSE],
                                    match(cv[in_kept], kept), type[kept], thresholds[kept])
      module[by_module] <- r_module[cbind(match(at[, 1L], kept), match(at[, 2L], kept))]
    }
  }
  # Per pair its rows n, its status, the flags of the warnings and its
  # estimate: the setup (a constant column leaves its tau at 0 whatever the
  # relation; pooling drops such an indicator term and keeps the others,
  # the module's rules cannot, so there any constant column blanks the
  # pair; two continuous variables by the sine rule), then the terms built
  # from the columns and solved, in one call. Pooled pairs take tau in its
  # V-statistic form tau_a (n - 1) / n, the form that matches thresholds
  # estimated from proportions: with it a tau between binary-type columns
  # never lies beyond the bridge's value at r = +-1 at the estimated
  # thresholds (2 (p00 - pj pk) with p00 between max(0, pj + pk - 1) and
  # min(pj, pk)), nor one against a continuous column (at most
  # 2 p0 (1 - p0)). The terms reach R only when wanted.
  fit <- .Call(tk_pair_stage_columns$address, tau, constant, layout$first, layout$width,
               layout$binary, layout$threshold, n_obs, continuous, ordinal == "pooled", codes,
               latent_bound, module, weak_se, weak_at, few_events, isTRUE(inversions),
               stage_threads(threads, n_pairs), want_terms)
  terms <- NULL
  if (want_terms) {
    # Which terms took the V form, as the standard errors' coefficients
    # follow. The mixed form is that of two truncated variables
    # (R/truncated.R) alone.
    terms <- fit$terms
    terms$kind <- c("bc", "bb")[1L + terms$bb]
    terms$v_form <- terms$pooled
    terms$mixed <- logical(length(terms$pair))
    terms <- plain_frame(terms[c("pair", "col1", "col2", "kind", "dj", "dk", "tau", "weight",
                                 "pooled", "v_form", "mixed", "r")])
  }
  R <- pair_value_matrix(fit$estimate, vars, ifelse(usable, 1, NA_real_))
  pairs <- pair_frame(vars, type, fit$n, fit$estimate,
                      structure(fit$status, levels = pair_status_levels, class = "factor"))
  list(R = R, pairs = pairs, terms = terms, few = fit$few, partial = fit$partial)
}

# A pair's solve takes some microseconds and starting a thread tens of
# them: each thread of the pair stage gets at least this many pairs, so that
# a small problem does not pay more for its threads than they save. Any
# number of threads gives the same results.
pairs_per_thread <- 64L

# The threads for the pair stage of n_pairs pairs, at most `threads`.
stage_threads <- function(threads, n_pairs) {
  as.integer(max(1L, min(threads, n_pairs %/% pairs_per_thread)))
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

# The pairs table: every pair (a, b), a < b, of the variables named `vars`
# of types `type`, in pair_positions() order, with their rows n, estimates
# and statuses (a factor).
pair_frame <- function(vars, type, n, estimate, status) {
  # The lower variable of the pairs repeats each variable once per higher
  # one, without the pairs' positions: at p = 1000 they and their copies
  # were 20 MB of R's heap a call.
  k <- max(length(vars) - 1L, 0L)
  times <- rev(seq_len(k))
  upper <- sequence(times, from = seq_len(k) + 1L)
  plain_frame(list(var1 = rep.int(vars[seq_len(k)], times), var2 = vars[upper],
                   type1 = rep.int(type[seq_len(k)], times), type2 = type[upper],
                   n = as.integer(n), estimate = estimate, status = status))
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

# The symmetric p x p matrix, named by vars, of a value per pair (double
# or character) in pair_positions() order, with `diagonal` on its
# diagonal.
pair_value_matrix <- function(value, vars, diagonal) {
  out <- .Call(tk_pair_matrix$address, value, length(vars), diagonal)
  dimnames(out) <- list(vars, vars)
  out
}

# A data frame of the equally long columns in the named list `columns`, with
# automatic row names, as data.frame(columns, stringsAsFactors = FALSE)
# gives it without that function's checks and conversions.
plain_frame <- function(columns) {
  structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1L]])))
}

# The columns of the variables, side by side as encoded (cv, the variable
# of each column, is nondecreasing): per variable its first column and its
# number of columns; per column whether it is of a binary type and its
# threshold (NA for a continuous one).
column_layout <- function(cv, types, thresholds) {
  binary <- unname(types[cv]) != "continuous"
  threshold <- rep(NA_real_, length(cv))
  threshold[binary] <- unlist(thresholds[unique(cv[binary])], use.names = FALSE)
  width <- tabulate(cv, length(types))
  list(first = as.integer(cumsum(width) - width + 1L), width = width, binary = binary,
       threshold = threshold)
}

# One warning, one short line, per kind of problem among the pairs (NA
# estimates, indicators left out, estimates at the bound, weak pairs): how
# many pairs, the first few named, and where to find them all. few and
# partial: per pair, logical, or NULL when no pair is flagged so.
warn_pairs <- function(pairs, few, partial) {
  # Each kind counted, and its first three pairs found, in place by
  # tk_first_at (few and partial by TRUE, the statuses by their codes):
  # at p = 1000 a per-pair vector of codes or of comparisons is 2 MB of
  # R's heap each. few = NULL: none.
  flagged <- function(x, value) {
    if (is.null(x)) return(list(count = 0L))
    .Call(tk_first_at$address, x, value, 3L)
  }
  has <- function(status) flagged(pairs$status, match(status, levels(pairs$status)))
  say <- function(sel, one, many, what) {
    k <- sel$count
    if (k > 0L) {
      shown <- sel$first
      named <- paste0(paste0("'", pairs$var1[shown], "'-'", pairs$var2[shown], "'",
                             collapse = ", "), if (k > 3L) ", ...")
      warn(k, if (k == 1L) one else many, " (", named, ")", what, "; see fit$pairs")
    }
  }
  say(flagged(few, TRUE), " pair shares fewer than 2 observed rows, its correlation NA",
      " pairs share fewer than 2 observed rows, their correlations NA", "")
  say(has("uninformative"),
      " pair has a variable constant on the rows it shares, its correlation NA",
      " pairs have a variable constant on the rows they share, their correlations NA", "")
  say(flagged(partial, TRUE),
      " pair estimated without the ordinal indicators constant on the rows it shares",
      " pairs estimated without the ordinal indicators constant on the rows they share", "")
  say(has("boundary"),
      paste0(" pair at the bound of [-", latent_bound, ", ", latent_bound, "]"),
      paste0(" pairs at the bound of [-", latent_bound, ", ", latent_bound, "]"), "")
  say(has("weak"), " pair barely identified by the data",
      " pairs barely identified by the data",
      paste0(", standard error above ", weak_se, " or a level of fewer than ", few_events[1L],
             " rows, no interval"))
  invisible()
}
