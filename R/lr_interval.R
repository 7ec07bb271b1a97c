# Confidence limits of the pairs: Fisher's z interval from the standard
# errors, and for a pair of two binary/ordinal variables at the bound the
# one-sided likelihood-ratio interval of its K x L table
# (src/kernels/lr_interval.h).

# The status of the pairs of two binary/ordinal variables that get the
# likelihood-ratio interval: those at the bound (at +-0.9999), which keep
# their estimate, status and missing standard error; the interval is
# one-sided. "ok" pairs keep Fisher's interval, whatever their estimate:
# in the cells where many pairs were at the bound the profile covered 0.96
# to 0.98 of the "ok" pairs, Fisher's 0.93 to 0.97, since the "ok" tables
# there are those that fell short of the bound (bench/interval_rules_study.R,
# 1000 replications a cell on each of four seeds).
lr_statuses <- "boundary"

# The share of the interval's miss rate 1 - level that the chi-square
# cut-off of a pair at the bound keeps: its statistic is compared with
# qchisq(1 - bound_tail (1 - level), 1), the 0.97 quantile at level 0.95.
# At the bound the statistic at the truth rests on the one or two counts
# that the cells emptied by r = +-1 would hold; at the 0.95 quantile the
# one-sided intervals missed rho = 0.9 in a quarter to a half of the tables
# at the bound at n = 80, and those cells covered 0.92, at the 0.97
# quantile 0.93 to 0.95 (bench/interval_rules_study.R; the 0.975, 0.98 and
# 0.99 quantiles met fewer cells, the one-sided 0.90 quantile far fewer).
bound_tail <- 0.6

# The profile-likelihood limits (two columns) of the pairs `at` of a fit's
# inference plan at the chi-square cut-off q.
profile_limits <- function(plan, at, q) {
  # The variables of these pairs, and each pair's two among them.
  vars <- sort(unique(c(plan$var1[at], plan$var2[at])))
  .Call(tk_lr_interval$address, plan$X, as.integer(plan$first_col[vars]),
        as.integer(plan$width[vars]), match(plan$var1[at], vars), match(plan$var2[at], vars),
        q, as.integer(plan$threads))
}

# Lower and upper limits at `level` of the pairs `rows` of a fit's pairs,
# given their standard errors `se` and the fit's inference plan. Under
# ordinal = "average" every interval is Fisher's, centred on the averaging
# rule's estimate as its warning says: the profile would describe the
# table's likelihood, not that estimate.
pair_limits <- function(plan, pairs, se, level, rows = seq_len(nrow(pairs)),
                        ordinal = "pooled") {
  limits <- fisher_interval(pairs$estimate[rows], se, level)
  if (ordinal != "pooled") return(limits)
  lr <- plan$table_pair[rows] & pairs$status[rows] %in% lr_statuses &
    !is.na(pairs$estimate[rows])
  if (any(lr)) {
    ends <- profile_limits(plan, rows[lr], stats::qchisq(1 - bound_tail * (1 - level), 1))
    limits$lower[lr] <- ends[, 1L]
    limits$upper[lr] <- ends[, 2L]
  }
  limits
}
