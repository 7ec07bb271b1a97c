# Likelihood-ratio intervals (bench/lr_interval.R) against today's Fisher z
# interval, on the cells of edges.R (same designs and seeds) and on interior
# cells (the three table pairs at rho in {0, 0.3, 0.6, 0.8}, n in {150, 500},
# numbered 34 to 57). Pairs with a continuous variable keep Fisher's. Run
# from this directory:
#
#   Rscript lr_interval_study.R [--reps=500] [--cores=3] [--seed=2026] [--cells=1-57]
#                               [--methods=two_step,profile] [--save=file.rds]
#
# Variants (coverage counts every replication that reports an interval,
# whatever its status; "flagged" is the share with status not "ok"):
#   fisher     today's intervals (status "ok" only);
#   T_ok       the two-step LR interval for "ok" table pairs;
#   T_bnd      the same, and the one-sided LR interval for "boundary" ones;
#   P_ok/P_bnd the same with the full profile likelihood;
#   T_bnd_c, P_bnd_c  LR only where |estimate| >= c (and at "boundary"),
#              Fisher's below, for c = 0.7 and 0.8.
# "weak" pairs keep no interval in every variant.
#
# Outcome (500 replications a cell, seeds 2026 and 9001; edge cells met /
# interior cells met): fisher 26 / 22 and 29 / 22; T_ok 17 / 17 and 20 / 19
# (the two-step interval ignores the thresholds' uncertainty: 0.88 to 0.94
# for ordinal-ordinal pairs); P_ok 26 / 22 and 29 / 22; P_bnd 29 / 22 and
# 30 / 22; P_bnd_0.7 29 / 22 and 30 / 22; P_bnd_0.8 30 / 22 and 28 / 22.
# Pooled over both seeds (1000 a cell): fisher 28 of 33, P_bnd and
# P_bnd_0.7 30, P_bnd_0.8 28 (the switch at 0.8 under-covers the cells at
# rho = 0.9, n <= 150); the largest distance of a coverage from 0.95 among
# cells flagged below 90%: fisher 0.042, P_bnd_0.7 0.027. The package took
# P_bnd_0.7 (R/lr_interval.R); interval_rules_study.R, at 1000 replications
# on three seeds, later replaced it by Fisher's for every "ok" pair and the
# one-sided profile at the 0.97 quantile at the bound.

source("common.R")
source("lr_interval.R")
args <- commandArgs(trailingOnly = TRUE)
reps <- integer_option("reps", 500L)
cores <- min(3L, integer_option("cores", 3L))
seed <- integer_option("seed", 2026L)
methods <- strsplit(script_option("methods", "two_step,profile"), ",", fixed = TRUE)[[1L]]
save_to <- script_option("save", "")
suppressPackageStartupMessages(library(tavrek))
started <- bench::hires_time()

source("edges_design.R")
cells <- with_interior(c(0, 0.3, 0.6, 0.8), c(150L, 500L))

# The fit's estimate, status and Fisher interval, and for a pair of two
# binary/ordinal variables at "ok" or "boundary" the LR intervals of its table.
one_replication <- function(cell, rep_seed) {
  p <- draw_pair(cell, rep_seed)
  fit <- fitted_pair(p)
  out <- data.frame(estimate = NA_real_, status = "error", lower = NA_real_, upper = NA_real_,
                    t_lower = NA_real_, t_upper = NA_real_, p_lower = NA_real_, p_upper = NA_real_,
                    table_pair = !("continuous" %in% p$types))
  if (is.null(fit)) return(out)
  out$estimate <- fit$estimate
  out$status <- as.character(fit$status)
  out$lower <- fit$lower
  out$upper <- fit$upper
  if (out$table_pair && out$status %in% c("ok", "boundary")) {
    tab <- table(p$x, p$y)
    if ("two_step" %in% methods) out[c("t_lower", "t_upper")] <- lr_interval(tab, method = "two_step")[-1L]
    if ("profile" %in% methods) out[c("p_lower", "p_upper")] <- lr_interval(tab, method = "profile")[-1L]
  }
  out
}

# A variant's intervals: the LR ones (columns prefix_lower/upper) where
# `use` holds, Fisher's elsewhere.
variant <- function(d, prefix, use) {
  lo <- d$lower
  up <- d$upper
  lo[use] <- d[[paste0(prefix, "_lower")]][use]
  up[use] <- d[[paste0(prefix, "_upper")]][use]
  list(lower = lo, upper = up)
}
variants_of <- function(d) {
  tp <- d$table_pair
  ok <- tp & d$status == "ok"
  bnd <- tp & d$status == "boundary"
  big <- function(c) !is.na(d$estimate) & abs(d$estimate) >= c
  out <- list(fisher = list(lower = d$lower, upper = d$upper))
  for (m in intersect(c("two_step", "profile"), methods)) {
    pre <- if (m == "two_step") "t" else "p"
    key <- toupper(pre)
    out[[paste0(key, "_ok")]] <- variant(d, pre, ok)
    out[[paste0(key, "_bnd")]] <- variant(d, pre, ok | bnd)
    for (c in c(0.7, 0.8)) out[[sprintf("%s_bnd_%g", key, c)]] <- variant(d, pre, (ok & big(c)) | bnd)
  }
  out
}

coverage_of <- function(v, rho, flagged) {
  has <- !is.na(v$lower) & !is.na(v$upper)
  cov <- if (any(has)) mean(v$lower[has] <= rho & rho <= v$upper[has]) else NA_real_
  list(cov = cov, met = (!is.na(cov) && cov >= 0.93 && cov <= 0.97) || flagged >= 0.9,
       width = if (any(has)) mean(v$upper[has] - v$lower[has]) else NA_real_)
}

rows <- list()
saved <- list()
for (i in seq_len(nrow(cells))) {
  cell <- cells[i, ]
  d <- run_cell(cell, one_replication, seed, reps, cores)
  saved[[i]] <- cbind(cell = cell$id, d)
  flagged <- mean(d$status != "ok")
  vs <- lapply(variants_of(d), coverage_of, rho = cell$rho, flagged = flagged)
  label <- if (startsWith(cell$x, "rare")) {
    sprintf("%s ev vs %s", sub("rare", "", cell$x), if (cell$y == "cont") "cont" else "bin")
  } else sprintf("%s-%s", substr(kind_of(cell$x), 1, 3), substr(kind_of(cell$y), 1, 3))
  # LR intervals of "ok" pairs that leave out the package's estimate.
  ok <- d$table_pair & d$status == "ok"
  outside <- function(pre) {
    lo <- d[[paste0(pre, "_lower")]][ok]
    up <- d[[paste0(pre, "_upper")]][ok]
    e <- d$estimate[ok]
    sum(!is.na(lo) & (e < lo | e > up))
  }
  row <- data.frame(cell = cell$id, pair = label, n = cell$n, rho = cell$rho,
                    flagged = round(flagged, 2), bnd = round(mean(d$status == "boundary"), 2))
  for (v in names(vs)) {
    row[[v]] <- sprintf("%.3f%s", vs[[v]]$cov, if (vs[[v]]$met) "" else "*")
  }
  row$w_fisher <- round(vs$fisher$width, 3)
  if ("T_ok" %in% names(vs)) row$w_T <- round(vs$T_ok$width, 3)
  if ("P_ok" %in% names(vs)) row$w_P <- round(vs$P_ok$width, 3)
  row$est_out <- paste(c(if ("two_step" %in% methods) outside("t"), if ("profile" %in% methods) outside("p")),
                       collapse = "/")
  rows[[i]] <- list(row = row, met = vapply(vs, `[[`, logical(1), "met"))
  message(sprintf("cell %d done (%.0f s)", cell$id, bench::hires_time() - started))
}
if (nzchar(save_to)) saveRDS(do.call(rbind, saved), save_to)
tab <- do.call(rbind, lapply(rows, `[[`, "row"))
cat(sprintf("\nCommand: `Rscript lr_interval_study.R %s` (seed %d, %d cores, %.0f s)\n",
            paste(args, collapse = " "), seed, cores, bench::hires_time() - started))
cat("Coverage of the 95% intervals; * marks a cell that misses the figure (coverage in [0.93, 0.97] or flagged >= 0.9).\n",
    "est_out: 'ok' pairs whose LR interval leaves out the package's estimate (two-step/profile).\n\n", sep = "")
writeLines(apply(rbind(names(tab), rep("---", ncol(tab)), as.matrix(format(tab))), 1L,
                 function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |")))
met <- do.call(rbind, lapply(rows, `[[`, "met"))
edge <- tab$cell <= 33L
cat("\nCells met, edges (of ", sum(edge), ") and interior (of ", sum(!edge), "):\n", sep = "")
for (v in colnames(met)) cat(sprintf("  %-10s %2d  %2d\n", v, sum(met[edge, v]), sum(met[!edge, v])))
