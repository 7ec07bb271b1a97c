# A "weak" flag from the observed counts of the vanishing cells, studied
# post hoc on the package's fits: for each indicator term of a pair of two
# binary/ordinal variables (its 2 x 2 table, x beyond one threshold against
# y beyond one), the cell that r = +1 (or -1, by the estimate's sign) would
# empty: min(n10, n01) at +1, min(n11, n00) at -1 (the smaller of the two
# off-diagonal cells is the one of the rarer margin, so this is the cell
# the bound empties; a table and its mirror give the same count). Its
# intervals dip where that cell holds one or two counts (the Wald/Wilson
# dip, Brown, Cai and DasGupta 2001). Rules, for c in 1, 2, 3, applied to
# the pairs the package reports "ok":
#   all  every term's vanishing cell holds at most c counts;
#   wt   the terms whose vanishing cell holds at most c carry at least half
#        of the pair's weight (the pooled estimator's weights);
#   top  the term of largest weight has at most c counts there;
#   any  some term has at most c counts there (for comparison).
# Per cell: the share flagged (status not "ok", or flagged by the rule) and
# the coverage of the intervals left. Cells 1-33 are edges.R's (same data
# and seeds); 34-69 interior: the three table pairs at rho in {0, 0.3, 0.6,
# 0.8} and n in {80, 150, 500}. Run from this directory:
#
#   Rscript sparse_flag_study.R [--reps=500] [--cores=3] [--seed=2026] [--cells=1-69]
#
# What it found (500 replications, seeds 2026 and 9001): no rule meets more
# of the 33 edge cells than Fisher's z alone on both seeds while flagging
# little in the interior, so none was adopted. Edge cells met, Fisher / all
# with c = 1, 2, 3: 26 / 26, 28, 31 (seed 2026) and 30 / 27, 28, 28 (9001);
# interior cells met 36 / 35, 35, 34 and 34 / 34, 33, 31, with up to 18%,
# 39% and 61% of the interior pairs at n = 80, rho = 0.8 flagged. wt, top
# and any flag 75% to 100% of the ordinal pairs near the bound and up to
# 100% of interior ordinal-ordinal ones: the pooled weights favour the
# corner terms, whose vanishing cells are empty at any rho away from 0.
# Under Fisher's z the "ok" tables whose vanishing cells hold one or two
# counts over-cover (0.98 to 1.000 near the bound: the interval reaches
# the bound), and the misses come from those holding more counts than the
# truth gives (estimates pulled to 0); at rho = 0, n = 80 the same low
# counts under-cover (0.75 to 0.91). A flag on low counts thus removes the
# intervals that cover and keeps those that miss; the dip at one or two
# counts belongs to Wilson-type intervals (Brown, Cai and DasGupta 2001),
# not to Fisher's.

source("common.R")
args <- commandArgs(trailingOnly = TRUE)
reps <- integer_option("reps", 500L)
cores <- min(3L, integer_option("cores", 3L))
seed <- integer_option("seed", 2026L)
suppressPackageStartupMessages(library(tavrek))
started <- bench::hires_time()

source("edges_design.R")
cells <- with_interior(c(0, 0.3, 0.6, 0.8), c(80L, 150L, 500L))

limits <- 1:3
rules <- c("all", "wt", "top", "any")
rule_names <- as.vector(outer(rules, limits, paste, sep = "_"))

# The vanishing cell's count of every term (rows: x's thresholds, columns:
# y's) of table tab, at the side `sign`.
vanishing_counts <- function(tab, sign) {
  nx <- nrow(tab) - 1L
  ny <- ncol(tab) - 1L
  out <- matrix(NA_real_, nx, ny)
  for (a in seq_len(nx)) for (b in seq_len(ny)) {
    n11 <- sum(tab[-(1:a), -(1:b), drop = FALSE])
    n10 <- sum(tab[-(1:a), 1:b, drop = FALSE])
    n01 <- sum(tab[1:a, -(1:b), drop = FALSE])
    n00 <- sum(tab[1:a, 1:b, drop = FALSE])
    out[a, b] <- if (sign > 0) min(n10, n01) else min(n11, n00)
  }
  out
}

one_replication <- function(cell, rep_seed) {
  p <- draw_pair(cell, rep_seed)
  fit <- fitted_pair(p)
  out <- data.frame(estimate = NA_real_, status = "error", lower = NA_real_, upper = NA_real_,
                    most = NA_real_)
  flags <- as.data.frame(matrix(FALSE, 1L, length(rule_names), dimnames = list(NULL, rule_names)))
  if (is.null(fit)) return(cbind(out, flags))
  out$estimate <- fit$estimate
  out$status <- as.character(fit$status)
  out$lower <- fit$lower
  out$upper <- fit$upper
  if (out$status == "ok" && !("continuous" %in% p$types)) {
    w <- abs(pooled_weights(p))
    tab <- table(p$x, p$y)
    v <- vanishing_counts(tab, sign(fit$estimate))
    out$most <- max(v)
    top <- which.max(w)
    for (c in limits) {
      low <- v <= c
      flags[[paste0("all_", c)]] <- all(low)
      flags[[paste0("wt_", c)]] <- sum(w[low]) >= 0.5 * sum(w)
      flags[[paste0("top_", c)]] <- low[top]
      flags[[paste0("any_", c)]] <- any(low)
    }
  }
  cbind(out, flags)
}

# Flagged share and coverage of the intervals left when `extra` pairs are
# flagged too; met: coverage in [0.93, 0.97] or flagged >= 0.9.
figures <- function(d, rho, extra) {
  flagged <- d$status != "ok" | extra
  keep <- !flagged & !is.na(d$lower) & !is.na(d$upper)
  cov <- if (any(keep)) mean(d$lower[keep] <= rho & rho <= d$upper[keep]) else NA_real_
  share <- mean(flagged)
  c(flagged = share, coverage = cov,
    met = (!is.na(cov) && cov >= 0.93 && cov <= 0.97) || share >= 0.9)
}

rows <- list()
for (i in seq_len(nrow(cells))) {
  cell <- cells[i, ]
  d <- run_cell(cell, one_replication, seed, reps, cores)
  f <- figures(d, cell$rho, FALSE)
  r <- lapply(rule_names, function(nm) figures(d, cell$rho, d[[nm]]))
  names(r) <- rule_names
  label <- if (startsWith(cell$x, "rare")) {
    sprintf("%s ev vs %s", sub("rare", "", cell$x), if (cell$y == "cont") "cont" else "bin")
  } else sprintf("%s-%s", substr(kind_of(cell$x), 1, 3), substr(kind_of(cell$y), 1, 3))
  # The "ok" intervals by the largest vanishing-cell count among the
  # pair's terms (0, 1, 2, 3, 4 or more; "all" flags those up to c): how
  # many, and their coverage.
  ok <- d$status == "ok" & !is.na(d$most) & !is.na(d$lower)
  count <- factor(pmin(d$most[ok], 4), 0:4)
  hit <- d$lower[ok] <= cell$rho & cell$rho <= d$upper[ok]
  by_count <- rbind(n = as.vector(table(count)),
                    coverage = as.vector(tapply(hit, count, mean)))
  rows[[i]] <- list(cell = cell$id, pair = label, n = cell$n, rho = cell$rho, fisher = f, rules = r,
                    by_count = by_count)
  message(sprintf("cell %d done (%.0f s)", cell$id, bench::hires_time() - started))
}

cell_text <- function(x) {
  sprintf("%.2f / %s%s", x[["flagged"]], if (is.na(x[["coverage"]])) "NA" else sprintf("%.3f", x[["coverage"]]),
          if (x[["met"]] == 1) "" else " x")
}
header <- c("cell", "pair", "n", "rho", "Fisher", rule_names)
body <- t(vapply(rows, function(r) {
  c(r$cell, r$pair, r$n, format(r$rho), cell_text(r$fisher), vapply(r$rules, cell_text, ""))
}, character(length(header))))
cat(sprintf("\nCommand: `Rscript sparse_flag_study.R %s` (seed %d, %d cores, %.0f s)\n",
            paste(args, collapse = " "), seed, cores, bench::hires_time() - started))
cat("Each entry: flagged share / coverage of the intervals left; x: misses the figure.\n\n")
writeLines(apply(rbind(header, rep("---", length(header)), body), 1L,
                 function(r) paste0("| ", paste(r, collapse = " | "), " |")))
cat("\nThe \"ok\" intervals by the largest vanishing-cell count of the pair's terms:",
    "number / coverage, for counts 0, 1, 2, 3, 4 or more (cells with a continuous variable left out).\n\n")
counted <- Filter(function(r) !grepl("cont", r$pair), rows)
by_text <- t(vapply(counted, function(r) {
  b <- r$by_count
  c(r$cell, r$pair, r$n, format(r$rho),
    ifelse(b["n", ] > 0, sprintf("%d / %.3f", as.integer(b["n", ]), b["coverage", ]), "0"))
}, character(9)))
writeLines(apply(rbind(c("cell", "pair", "n", "rho", "0", "1", "2", "3", ">= 4"), rep("---", 9), by_text), 1L,
                 function(r) paste0("| ", paste(r, collapse = " | "), " |")))
edge <- vapply(rows, `[[`, 0, "cell") <= 33
met <- function(sel, get) sum(vapply(rows[sel], function(r) get(r)[["met"]], 0))
cat(sprintf("\nEdge cells met (of %d): Fisher %d; %s\n", sum(edge), met(edge, function(r) r$fisher),
            paste(sprintf("%s %d", rule_names, vapply(rule_names, function(nm) met(edge, function(r) r$rules[[nm]]), 0)),
                  collapse = ", ")))
if (any(!edge)) {
  cat(sprintf("Interior cells met (of %d): Fisher %d; %s\n", sum(!edge), met(!edge, function(r) r$fisher),
              paste(sprintf("%s %d", rule_names, vapply(rule_names, function(nm) met(!edge, function(r) r$rules[[nm]]), 0)),
                    collapse = ", ")))
}
