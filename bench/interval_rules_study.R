# Which table pairs take the profile-likelihood interval, and at what
# cut-off: the rules for the intervals of pairs of two binary/ordinal
# variables, on the cells of edges.R (same designs and seeds) and on
# interior cells (the three table pairs at rho in {0, 0.3, 0.6, 0.8},
# n in {150, 500}, numbered 34 to 57). Each replication fits once with the
# installed package (latent_cor(se = TRUE)) and keeps the estimate, status
# and standard error, and for a table pair at "ok" or "boundary" the
# package's profile-likelihood limits (its kernel, through fit$inference)
# at several cut-offs; every rule is then evaluated from these saved
# replications without fitting again. Run from this directory:
#
#   Rscript interval_rules_study.R --save=file.rds [--reps=1000] [--cores=4] [--seed=2026]
#                                  [--cells=1-57]
#   Rscript interval_rules_study.R --evaluate=a.rds,b.rds
#
# The first form simulates and saves; the second prints, for every rule,
# the cells that meet the figure (coverage of the reported 95% intervals in
# [0.93, 0.97], or the pair flagged in at least 90% of the replications)
# for each saved file and for all of them pooled, and the coverage of every
# cell under each rule. Pairs with a continuous variable keep Fisher's
# interval in every rule, and "weak" pairs keep no interval.
#
# Rules are named by the switch (P_c: the profile at the chi-square 0.95
# quantile for "ok" table pairs with abs(estimate) >= c, Fisher's below; U_c:
# the hull of the two there; P_Inf: Fisher's for every "ok" pair) and the
# cut-off of the "boundary" pairs' one-sided profile interval (bnd q970: the
# chi-square 0.97 quantile); "fisher" gives "boundary" pairs no interval.
#
# Outcome (1000 replications a cell; the rule chosen on seed 2026, then
# confirmed on the fresh seeds 7777 and 9001, and on 4242 with the rule in
# the package; edge cells met, of 33, seeds 2026 / 7777 / 9001 / 4242 / the
# four pooled; of the 24 interior cells the P_Inf and U rules and "fisher"
# met 24 on every seed, the P_0.7, P_0.8 and P_0.9 ones 22 or 23 on seeds
# 7777 and 4242):
#   P_0.7 bnd q950 (the rule before)   30 / 29 / 28 / 28 / 29
#   P_Inf bnd q950 (c = Inf)           30 / 28 / 28 / 30 / 30
#   P_0.8, P_0.9 bnd q950              29 / 26 / 29 / 28 / 29 and 29 / 26 / 25 / 29 / 27
#   P_Inf bnd q970 (chosen)            33 / 30 / 31 / 32 / 33
#   P_Inf bnd q975, q980, q990         32 / 29 / 31 / 32 / 32, 31 / 30 / 31 / 32 / 32,
#                                      30 / 30 / 29 / 32 / 30
#   U_0.9 bnd q970 (hull at >= 0.9)    32 / 29 / 32 / 32 / 32
#   P_0.7 all qt (t quantile squared)  30 / 30 / 30 / 29 / 31
#   fisher (no interval at the bound)  30 / 32 / 30 / 30 / 32
# Pooled, P_Inf bnd q970 covers 0.934 to 0.969 in the edge cells flagged
# in under 90% of the replications and 0.938 to 0.952 in the interior ones.

source("common.R")
source("edges_design.R")
args <- commandArgs(trailingOnly = TRUE)
reps <- integer_option("reps", 1000L)
cores <- min(4L, integer_option("cores", 4L))
seed <- integer_option("seed", 2026L)
save_to <- script_option("save", "")
evaluate <- script_option("evaluate", "")
suppressPackageStartupMessages(library(tavrek))

# The profile cut-offs kept: chi-square quantiles (one degree of freedom)
# at these levels, and the square of Student's t quantile at 0.975 with the
# table's residual degrees of freedom n - (K - 1) - (L - 1) - 1, the F(1,
# df) analogue of the chi-square one.
lr_levels <- c(0.90, 0.95, 0.96, 0.97, 0.975, 0.98, 0.99)
lr_names <- c(sprintf("q%g", 1000 * lr_levels), "qt")

# ---- Simulation -------------------------------------------------------------

one_replication <- function(cell, rep_seed) {
  p <- draw_pair(cell, rep_seed)
  fit <- tryCatch(suppressWarnings(latent_cor(p$d, types = p$types, pd = FALSE, se = TRUE)),
                  error = function(e) NULL)
  out <- data.frame(estimate = NA_real_, status = "error", se = NA_real_, lower = NA_real_,
                    upper = NA_real_, table_pair = !("continuous" %in% p$types),
                    levels = length(unique(p$x)) + length(unique(p$y)))
  for (nm in lr_names) out[paste0(nm, c("_lo", "_up"))] <- NA_real_
  if (is.null(fit)) return(out)
  pr <- fit$pairs
  out$estimate <- pr$estimate
  out$status <- as.character(pr$status)
  out$se <- pr$se
  out$lower <- pr$lower
  out$upper <- pr$upper
  if (out$table_pair && out$status %in% c("ok", "boundary")) {
    df <- nrow(p$d) - (out$levels - 2L) - 1L
    qs <- c(stats::qchisq(lr_levels, 1), stats::qt(0.975, df)^2)
    for (k in seq_along(qs)) {
      out[paste0(lr_names[k], c("_lo", "_up"))] <- as.list(tavrek:::profile_limits(fit$inference, 1L, qs[k])[1L, ])
    }
  }
  out
}

if (nzchar(save_to)) {
  started <- bench::hires_time()
  cells <- with_interior(c(0, 0.3, 0.6, 0.8), c(150L, 500L))
  saved <- list()
  for (i in seq_len(nrow(cells))) {
    cell <- cells[i, ]
    d <- run_cell(cell, one_replication, seed, reps, cores)
    saved[[i]] <- cbind(cell = cell$id, x = cell$x, y = cell$y, n = cell$n, rho = cell$rho, d)
    message(sprintf("cell %d done (%.0f s)", cell$id, bench::hires_time() - started))
  }
  out <- do.call(rbind, saved)
  attr(out, "seed") <- seed
  saveRDS(out, save_to)
  cat(sprintf("Command: `Rscript interval_rules_study.R %s` (%d replications a cell, %.0f s)\n",
              paste(args, collapse = " "), reps, bench::hires_time() - started))
}

# ---- Rules ------------------------------------------------------------------

# Fisher's limits at the normal quantile z (NA without a standard error).
fisher_at <- function(d, z) {
  half <- z * d$se / (1 - d$estimate^2)
  list(lower = tanh(atanh(d$estimate) - half), upper = tanh(atanh(d$estimate) + half))
}

# A rule's intervals: Fisher's for "ok" pairs below `from` in size (and for
# every pair with a continuous variable), the profile at cut-off `q_ok` for
# "ok" table pairs at or above it, the profile at `q_bnd` for "boundary"
# table pairs ("none": no interval); `join` = "union" takes the hull of Fisher's and the profile
# interval for the "ok" pairs on the profile. `fz` is Fisher's quantile.
rule <- function(from = 0.7, q_ok = "q950", q_bnd = "q950", join = "profile", fz = stats::qnorm(0.975)) {
  force(from); force(q_ok); force(q_bnd); force(join); force(fz)
  function(d) {
    f <- fisher_at(d, fz)
    lo <- ifelse(d$status == "ok", f$lower, NA_real_)
    up <- ifelse(d$status == "ok", f$upper, NA_real_)
    tp <- d$table_pair
    ok <- tp & d$status == "ok" & abs(d$estimate) >= from
    bnd <- tp & d$status == "boundary"
    pl <- d[[paste0(q_ok, "_lo")]]
    pu <- d[[paste0(q_ok, "_up")]]
    if (join == "union") {
      pl <- pmin(pl, lo)
      pu <- pmax(pu, up)
    }
    lo[ok] <- pl[ok]
    up[ok] <- pu[ok]
    if (q_bnd != "none") {
      lo[bnd] <- d[[paste0(q_bnd, "_lo")]][bnd]
      up[bnd] <- d[[paste0(q_bnd, "_up")]][bnd]
    }
    list(lower = lo, upper = up)
  }
}

# The switch `from` (LR for "ok" table pairs at or above it; Inf: for none)
# crossed with the join and the cut-off of the "boundary" pairs, and the
# cut-offs of the "ok" pairs at today's switch.
grid <- expand.grid(q_bnd = c("q950", "q970", "q975", "q980", "q990"), join = c("profile", "union"),
                    from = c(0.7, 0.8, 0.9, Inf), stringsAsFactors = FALSE)
grid <- grid[!(grid$join == "union" & grid$from == Inf), ]
rules <- c(
  list(fisher = rule(from = Inf, q_bnd = "none"), P_all = rule(from = 0, q_ok = "q950", q_bnd = "q950"),
       "P_0.7 bnd q900" = rule(q_ok = "q950", q_bnd = "q900")),
  setNames(lapply(seq_len(nrow(grid)), function(i) {
    rule(from = grid$from[i], q_ok = "q950", q_bnd = grid$q_bnd[i], join = grid$join[i])
  }), sprintf("%s_%g bnd %s", ifelse(grid$join == "union", "U", "P"), grid$from, grid$q_bnd)),
  setNames(lapply(c("qt", "q960", "q970"), function(q) rule(q_ok = q, q_bnd = q)),
           paste("P_0.7 all", c("qt", "q960", "q970")))
)

# Coverage of a rule's intervals in one cell (every replication that
# reports one), the shares missing on the side of the nearer bound / of 0,
# and whether the cell meets the figure.
cell_figures <- function(d, limits) {
  rho <- d$rho[1L]
  has <- !is.na(limits$lower) & !is.na(limits$upper)
  lo <- limits$lower[has]
  up <- limits$upper[has]
  flagged <- mean(d$status != "ok")
  cov <- if (any(has)) mean(lo <= rho & rho <= up) else NA_real_
  toward_bound <- if (rho >= 0) up < rho else lo > rho
  toward_zero <- if (rho >= 0) lo > rho else up < rho
  c(cov = cov, miss_bound = mean(toward_bound), miss_zero = mean(toward_zero), flagged = flagged,
    met = (!is.na(cov) && cov >= 0.93 && cov <= 0.97) || flagged >= 0.9)
}

figures_of <- function(d) {
  by_cell <- split(d, d$cell)
  lapply(rules, function(r) t(vapply(by_cell, function(dc) cell_figures(dc, r(dc)), numeric(5))))
}

if (nzchar(evaluate)) {
  files <- strsplit(evaluate, ",", fixed = TRUE)[[1L]]
  runs <- lapply(files, readRDS)
  names(runs) <- vapply(runs, function(r) paste("seed", attr(r, "seed")), "")
  runs[["pooled"]] <- do.call(rbind, runs)
  figs <- lapply(runs, figures_of)
  edge <- as.integer(names(split(runs[[1L]]$cell, runs[[1L]]$cell))) <= 33L
  # Largest distance of a coverage from 0.95 among edge cells flagged in
  # under 90% of the replications.
  gap <- function(f) max(abs(f[edge & f[, "flagged"] < 0.9, "cov"] - 0.95), na.rm = TRUE)
  tab <- do.call(rbind, lapply(names(rules), function(r) {
    cols <- unlist(lapply(names(figs), function(s) {
      f <- figs[[s]][[r]]
      setNames(sprintf("%d / %d", sum(f[edge, "met"]), sum(f[!edge, "met"])), s)
    }))
    data.frame(rule = r, t(cols), worst_gap = sprintf("%.3f", gap(figs[["pooled"]][[r]])),
               check.names = FALSE)
  }))
  cat("Cells meeting the figure, edge (of ", sum(edge), ") / interior (of ", sum(!edge), "):\n\n",
      sep = "")
  md_table <- function(tab) {
    writeLines(apply(rbind(names(tab), rep("---", ncol(tab)), as.matrix(format(tab))), 1L,
                     function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |")))
  }
  md_table(tab)
  for (s in names(figs)) {
    cat("\nCoverage by cell (", s, "); * misses the figure; flagged share in the last column:\n\n",
        sep = "")
    ids <- as.integer(rownames(figs[[s]][[1L]]))
    key <- unique(runs[[s]][c("cell", "x", "y", "n", "rho")])
    key <- key[match(ids, key$cell), ]
    cov <- vapply(figs[[s]], function(f) sprintf("%.3f%s", f[, "cov"], ifelse(f[, "met"] == 1, "", "*")),
                  character(length(ids)))
    md_table(data.frame(cell = ids, pair = paste(key$x, key$y), n = key$n, rho = key$rho,
                        matrix(cov, ncol = length(rules), dimnames = list(NULL, names(rules))),
                        flagged = round(figs[[s]][[1L]][, "flagged"], 3), check.names = FALSE))
  }
}

# The package's own intervals are the rule "P_Inf bnd q970" on the same
# replications (Fisher's for every "ok" pair, the profile at the 0.97
# quantile at the bound; "P_0.7 bnd q950" before): a check that the saved
# limits are the package's.
package_rule <- "P_Inf bnd q970"
if (nzchar(evaluate)) {
  today <- rules[[package_rule]](runs[["pooled"]])
  both <- !is.na(today$lower) | !is.na(runs[["pooled"]]$lower)
  cat(sprintf("\nLargest difference of '%s' (the package's rule) from its reported limits: %.2g\n", package_rule,
              max(abs(c(today$lower[both] - runs[["pooled"]]$lower[both],
                        today$upper[both] - runs[["pooled"]]$upper[both])))))
}
