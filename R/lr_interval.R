# Confidence limits of the pairs: Fisher's z interval from the standard
# errors, and for a pair of two binary/ordinal variables the
# likelihood-ratio interval of its K x L table (src/kernels/lr_interval.h).

# The pairs of two binary/ordinal variables that get the likelihood-ratio
# interval: those of these statuses whose estimate is at least lr_from in
# size ("boundary" ones are at +-0.9999). A "boundary" pair keeps its
# estimate, status and missing standard error; its interval is one-sided.
# Below lr_from Fisher's interval covers as well (bench/lr_interval_study.R:
# the interior cells at rho up to 0.8 met the figure alike), at a small part
# of the cost (1 to 2 milliseconds a pair for the profile). At 0.8 the
# switch cost coverage in the cells at rho = 0.9, n <= 150 (0.918 to 0.937
# against 0.932 to 0.941 at 0.7 or with every pair on the profile, two
# seeds pooled).
lr_statuses <- c("ok", "boundary")
lr_from <- 0.7

# Lower and upper limits at `level` of the pairs `rows` of a fit's pairs,
# given their standard errors `se` and the fit's inference plan. Under
# ordinal = "average" every interval is Fisher's, centred on the averaging
# rule's estimate as its warning says: the profile would describe the
# table's likelihood, not that estimate.
pair_limits <- function(plan, pairs, se, level, rows = seq_len(nrow(pairs)),
                        ordinal = "pooled") {
  limits <- fisher_interval(pairs$estimate[rows], se, level)
  if (ordinal != "pooled") return(limits)
  est <- pairs$estimate[rows]
  lr <- plan$table_pair[rows] & pairs$status[rows] %in% lr_statuses & !is.na(est) &
    abs(est) >= lr_from
  if (any(lr)) {
    at <- rows[lr]
    # The variables of these pairs, and each pair's two among them.
    vars <- sort(unique(c(plan$var1[at], plan$var2[at])))
    ends <- .Call(tk_lr_interval$address, plan$X, as.integer(plan$first_col[vars]),
                  as.integer(plan$width[vars]), match(plan$var1[at], vars),
                  match(plan$var2[at], vars), stats::qchisq(level, 1), as.integer(plan$threads))
    limits$lower[lr] <- ends[, 1L]
    limits$upper[lr] <- ends[, 2L]
  }
  limits
}
