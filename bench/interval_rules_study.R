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
lr_levels <- c(0.90, 0.95, 0.96, 0.97)
lr_names <- c(sprintf("q%02.0f", 100 * lr_levels), "qt")

# ---- Simulation -------------------------------------------------------------

# The package's profile-likelihood limits of pair 1 of a fit at cut-off q.
profile_limits <- function(plan, q) {
  vars <- c(plan$var1[1L], plan$var2[1L])
  .Call(tavrek:::tk_lr_interval$address, plan$X, as.integer(plan$first_col[vars]),
        as.integer(plan$width[vars]), 1L, 2L, q, 1L)[1L, ]
}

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
      out[paste0(lr_names[k], c("_lo", "_up"))] <- as.list(profile_limits(fit$inference, qs[k]))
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
rule <- function(from = 0.7, q_ok = "q95", q_bnd = "q95", join = "profile", fz = stats::qnorm(0.975)) {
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

rules <- c(
  list(fisher = rule(from = Inf, q_bnd = "none")),
  setNames(lapply(c(0, 0.7, 0.8, 0.85, 0.9, Inf), function(c) rule(from = c)),
           c("P_all", "P_0.7 (today)", "P_0.8", "P_0.85", "P_0.9", "P_bnd_only")),
  list(
    "P_0.7 qt" = rule(q_ok = "qt"),
    "P_0.7 q96" = rule(q_ok = "q96"),
    "P_0.7 q97" = rule(q_ok = "q97"),
    "P_0.7 bnd q90" = rule(q_bnd = "q90"),
    "P_bnd_only q90" = rule(from = Inf, q_bnd = "q90"),
    "U_0.7" = rule(join = "union"),
    "U_0" = rule(from = 0, join = "union"),
    "U_0.7 bnd q90" = rule(join = "union", q_bnd = "q90"),
    "U_0.8" = rule(from = 0.8, join = "union"),
    "U_0.9" = rule(from = 0.9, join = "union")
  )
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

# The package's own intervals are the rule "P_0.7 (today)" on the same
# replications: a check that the saved limits are the package's.
if (nzchar(evaluate)) {
  today <- rules[["P_0.7 (today)"]](runs[["pooled"]])
  both <- !is.na(today$lower) | !is.na(runs[["pooled"]]$lower)
  cat(sprintf("\nLargest difference of 'P_0.7 (today)' from the package's reported limits: %.2g\n",
              max(abs(c(today$lower[both] - runs[["pooled"]]$lower[both],
                        today$upper[both] - runs[["pooled"]]$upper[both])))))
}
