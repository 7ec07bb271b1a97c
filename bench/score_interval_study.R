# The score-type interval of bench/score_interval.R against today's Fisher z
# interval, on the cells of edges.R (same designs and seeds) and on interior
# cells (binary/ordinal pairs at rho in {0, 0.3, 0.6}, n in {150, 500}).
# Intervals only where the package reports one (status "ok"); pairs with a
# continuous variable keep Fisher's. Run from this directory:
#
#   Rscript score_interval_study.R [--reps=500] [--cores=3] [--seed=2026] [--cells=1-33,34-51]

source("common.R")
source("score_interval.R")
args <- commandArgs(trailingOnly = TRUE)
reps <- integer_option("reps", 500L)
cores <- min(3L, integer_option("cores", 3L))
seed <- integer_option("seed", 2026L)
suppressPackageStartupMessages(library(tavrek))
started <- bench::hires_time()

source("edges_design.R")
# Interior cells beside the edges study's 33: the three table pairs at
# rho in {0, 0.3, 0.6}, n in {150, 500}, numbered 34 to 51.
cells <- with_interior(c(0, 0.3, 0.6), c(150L, 500L))

# The fit's estimate, status and Fisher interval, and for a pair of two
# binary/ordinal variables with status "ok" the score intervals from its
# table and the pooled fit's weights.
one_replication <- function(cell, rep_seed) {
  p <- draw_pair(cell, rep_seed)
  fit <- fitted_pair(p)
  out <- data.frame(estimate = NA_real_, status = "error", lower = NA_real_, upper = NA_real_,
                    s_lower = NA_real_, s_upper = NA_real_, f_lower = NA_real_, f_upper = NA_real_)
  if (is.null(fit)) return(out)
  out$estimate <- fit$estimate
  out$status <- as.character(fit$status)
  out$lower <- fit$lower
  out$upper <- fit$upper
  out[c("s_lower", "s_upper", "f_lower", "f_upper")] <- c(fit$lower, fit$upper, fit$lower, fit$upper)
  if (out$status == "ok" && !("continuous" %in% p$types)) {
    tab <- table(p$x, p$y)
    w <- pooled_weights(p)
    out[c("s_lower", "s_upper")] <- score_interval(tab, w, fit$estimate, variant = "score")
    out[c("f_lower", "f_upper")] <- score_interval(tab, w, fit$estimate, variant = "fisher")
  }
  out
}

coverage_of <- function(lo, up, rho, flagged) {
  has <- !is.na(lo) & !is.na(up)
  cov <- if (any(has)) mean(lo[has] <= rho & rho <= up[has]) else NA_real_
  short <- if (any(has)) mean(if (rho >= 0) up[has] < rho else lo[has] > rho) else NA_real_
  met <- (!is.na(cov) && cov >= 0.93 && cov <= 0.97) || flagged >= 0.9
  list(cov = cov, short = short, met = met, width = if (any(has)) mean(up[has] - lo[has]) else NA_real_)
}

rows <- list()
for (i in seq_len(nrow(cells))) {
  cell <- cells[i, ]
  d <- run_cell(cell, one_replication, seed, reps, cores)
  flagged <- mean(d$status != "ok")
  f <- coverage_of(d$lower, d$upper, cell$rho, flagged)
  s <- coverage_of(d$s_lower, d$s_upper, cell$rho, flagged)
  v <- coverage_of(d$f_lower, d$f_upper, cell$rho, flagged)
  label <- if (startsWith(cell$x, "rare")) {
    sprintf("%s ev vs %s", sub("rare", "", cell$x), if (cell$y == "cont") "cont" else "bin")
  } else sprintf("%s-%s", substr(kind_of(cell$x), 1, 3), substr(kind_of(cell$y), 1, 3))
  rows[[i]] <- data.frame(cell = cell$id, pair = label, n = cell$n, rho = cell$rho,
                          flagged = round(flagged, 2),
                          fisher = round(f$cov, 3), f_short = round(f$short, 3), f_met = f$met,
                          score = round(s$cov, 3), s_short = round(s$short, 3), s_met = s$met,
                          zscore = round(v$cov, 3), z_short = round(v$short, 3), z_met = v$met,
                          w_f = round(f$width, 3), w_s = round(s$width, 3), w_z = round(v$width, 3))
  message(sprintf("cell %d done (%.0f s)", cell$id, bench::hires_time() - started))
}
tab <- do.call(rbind, rows)
cat(sprintf("\nCommand: `Rscript score_interval_study.R %s` (seed %d, %d cores, %.0f s)\n\n",
            paste(args, collapse = " "), seed, cores, bench::hires_time() - started))
writeLines(apply(rbind(names(tab), rep("---", ncol(tab)), as.matrix(format(tab))), 1L,
                 function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |")))
edge <- tab$cell <= 33L
cat(sprintf("\nEdge cells met: Fisher %d, score %d, score on z scale %d of %d\n",
            sum(tab$f_met[edge]), sum(tab$s_met[edge]), sum(tab$z_met[edge]), sum(edge)))
