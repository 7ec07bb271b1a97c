# What the weak test and the intervals of pairs with a truncated variable
# do where the bridge levels off (70% and 90% zeros), and whether a
# different weak rule or interval would bring the coverage of the 95%
# intervals into [0.93, 0.97] with SE / Monte-Carlo SD within 10% there.
# Each replication of the cells of truncated_coverage.R (same seeds; by
# default those with at least 70% zeros, --cells a-b,c for others, --n for
# other sizes) records the estimate, its delta-method standard error
# (computed for "weak" pairs too, whose estimates do not change) and the
# same without the thresholds' influence, the
# status, the information standard errors of the weak test at r = 0 and at
# the estimate drawn in to +-weak_at (with the residual variances at r = 0,
# as the package takes them), the sample's thresholds, tau as the estimate
# inverts it, and two 95% intervals: the package's, on Fisher's z scale,
# and one on the scale of the (pooled) bridge, G^-1(G(r) +- z SE G'(r)),
# which follows the bridge's flattening instead of linearising it at the
# estimate. Run from this directory:
#
#   Rscript truncated_weak_study.R [--reps=1000] [--cores=3] [--seed=2026] [--n=500,2000]
#                                  [--cells=...] [--out=truncated_weak_study.rds]
#   Rscript truncated_weak_study.R --from=truncated_weak_study.rds
#
# (--from reads the replications saved by an earlier run.) Prints, per
# cell with a weak replication under any rule or missing the figures, the
# Monte-Carlo SD of the estimates of every replication within the bound,
# and among the "ok" ones the coverage (both intervals) and SE / SD; then,
# for each rule, the coverage and SE / SD among the replications it leaves
# "ok", the cells that miss and those that meet under the current rule and
# stop meeting, and the replications it flags weak beyond today's; and,
# under today's rule, the figures with the standard error's second-order
# (curvature) term added, where the bridge is far from linear. The
# rules (`weak_rules` below), each flagging a replication weak when
#   current  as the package does;
#   zero     only the information standard error at r = 0 exceeds weak_se;
#   reach_z  as today, or the information standard error exceeds weak_se at
#            an end of the range the data leave plausible: tau moved by
#            +-z standard errors at r = 0 (the pooled weights' 1 / sum w)
#            and inverted, drawn in to +-weak_at; z = 1 and 1.96;
#   reach_se as today, or the tau-scale interval (the delta-method SE)
#            reaches +-0.9999: the data do not exclude the bridge's flat end.

source("common.R")
source("truncated_design.R")
reps <- integer_option("reps", 1000L)
cores <- integer_option("cores", 3L)
seed <- integer_option("seed", 2026L)
out_file <- script_option("out", "truncated_weak_study.rds")
from_file <- script_option("from", "")
cells_option <- script_option("cells", "")
sizes <- as.integer(strsplit(script_option("n", "500,2000"), ",", fixed = TRUE)[[1]])
suppressPackageStartupMessages(library(tavrek))
options(tavrek.threads = 1L)
# Standard errors for "weak" pairs too (their estimates do not change).
utils::assignInNamespace("inference_statuses", c("ok", "weak"), "tavrek")
bound <- 0.9999
weak_at <- 0.95
z <- stats::qnorm(0.975)

cells <- truncated_cells(sizes)
cell_ids <- if (nzchar(cells_option)) parse_cells(cells_option, nrow(cells)) else
  which(cells$share >= 0.7)

# The thresholds of a draw's pair: the truncated variable's, and its
# partner's (0 for a continuous one, the indicators' for an ordinal one).
draw_thresholds <- function(draw, kind) {
  y <- draw$x$x2
  d2 <- switch(kind,
               continuous = 0,
               ordinal = stats::qnorm(cumsum(table(factor(y, 1:4)))[1:3] / length(y)),
               stats::qnorm(mean(y == min(y))))
  c(d1 = stats::qnorm(mean(draw$x$x1 == 0)), d2a = d2[1], d2b = d2[2], d2c = d2[3])
}

# The standard error without the thresholds' influence (tau's alone).
tau_only_se <- function(fit) {
  plan <- fit$inference
  if (!nrow(plan$terms)) return(NA_real_)
  plan$terms$d1 <- plan$terms$d2 <- 0
  tavrek:::pair_influence(plan$X, plan$delta, plan$terms, length(plan$var1), se = TRUE,
                          threads = 1L)
}

columns <- c("estimate", "se", "status", "lower", "upper", "d1", "d2a", "d2b", "d2c",
             "se_tau_only")
statuses <- c("ok", "boundary", "weak")

run_cell <- function(i) {
  cell <- cells[i, ]
  set.seed(seed + i)
  out <- matrix(NA_real_, reps, length(columns), dimnames = list(NULL, columns))
  for (r in seq_len(reps)) {
    draw <- truncated_draw(cell)
    # A draw at n = 100 and 90% zeros can leave one value above 0: no pair.
    fit <- tryCatch(suppressWarnings(latent_cor(draw$x, types = draw$types, pd = FALSE, se = TRUE)),
                    tavrek_error = function(e) NULL)
    if (is.null(fit)) next
    p <- fit$pairs
    out[r, ] <- c(p$estimate, p$se, match(as.character(p$status), statuses), p$lower, p$upper,
                  draw_thresholds(draw, cell$kind), tau_only_se(fit))
  }
  out
}

if (nzchar(from_file)) {
  saved <- readRDS(from_file)
  results <- saved$results
  cells <- saved$cells
  cell_ids <- saved$cell_ids
  cat(sprintf("%d cells x %d replications from %s\n", length(cell_ids), saved$reps, from_file))
} else {
  results <- run_cells(cells, run_cell, cores, out_file, reps, seed, ids = cell_ids)
  cat(sprintf("%d cells x %d replications, %.0f s on %d cores\n", length(cell_ids), reps,
              attr(results, "elapsed"), cores))
  cells <- cells[cell_ids, ]
}

# The terms of the replications of a cell (rows of e) as matrices, a row
# per replication and a column per term.
cell_terms <- function(kind, e) {
  partner <- if (kind == "ordinal") "binary" else kind
  d2 <- e[, if (kind == "ordinal") c("d2a", "d2b", "d2c") else "d2a", drop = FALSE]
  d1 <- matrix(e[, "d1"], nrow(e), ncol(d2))
  v0 <- matrix(tavrek:::truncated_variance_at_zero(partner, d1, d2), nrow(e))
  list(partner = partner, d1 = e[, "d1"], d2 = d2, v0 = v0, w = 1 / v0)
}
pooled_value <- function(tm, r) {
  total <- 0
  for (k in seq_len(ncol(tm$d2))) {
    total <- total + tm$w[, k] * tavrek:::truncated_bridge(tm$partner, r, tm$d1, tm$d2[, k])$value
  }
  total / rowSums(tm$w)
}
# G^-1 by bisection to 2^-40 (a bridge of one term by the package's
# inversion); NA for an NA target.
pooled_inverse <- function(tm, target) {
  if (ncol(tm$d2) == 1L) return(tavrek:::truncated_latent_r(tm$partner, target, tm$d1, tm$d2[, 1L])$r)
  known <- !is.na(target)
  target[!known] <- 0
  lo <- rep(-bound, length(target))
  hi <- rep(bound, length(target))
  for (it in 1:40) {
    mid <- (lo + hi) / 2
    up <- pooled_value(tm, mid) < target
    lo[up] <- mid[up]
    hi[!up] <- mid[!up]
  }
  out <- (lo + hi) / 2
  out[target <= pooled_value(tm, -bound + 0 * target)] <- -bound
  out[target >= pooled_value(tm, bound + 0 * target)] <- bound
  out[!known] <- NA_real_
  out
}
information_se <- function(tm, r, n) {
  total <- 0
  for (k in seq_len(ncol(tm$d2))) {
    slope <- tavrek:::truncated_bridge(tm$partner, r, tm$d1, tm$d2[, k], value = FALSE)$slope
    total <- total + slope^2 / tm$v0[, k]
  }
  1 / sqrt(n * total)
}
# The columns the rules read, from a cell's replications (rows of e): tau
# as the estimate inverts it, G(r), the weak test's information standard
# errors at 0 and at the estimate drawn in to +-weak_at, and the
# tau-scale interval G^-1(G(r) +- z SE G'(r)).
augment <- function(e, cell) {
  tm <- cell_terms(cell$kind, e)
  r <- e[, "estimate"]
  tau <- pooled_value(tm, pmin(pmax(r, -bound), bound))
  shift <- z * e[, "se"] * pooled_slope(tm, r)
  cbind(e, tau = tau, info_zero = information_se(tm, rep(0, nrow(e)), cell$n),
        info_at = information_se(tm, pmin(pmax(r, -weak_at), weak_at), cell$n),
        tau_lower = pooled_inverse(tm, tau - shift), tau_upper = pooled_inverse(tm, tau + shift))
}
reach_rule <- function(zr) {
  function(e, cell) {
    tm <- cell_terms(cell$kind, e)
    shift <- zr / sqrt(cell$n * rowSums(tm$w))
    ends <- cbind(pooled_inverse(tm, e[, "tau"] - shift), pooled_inverse(tm, e[, "tau"] + shift))
    se_ends <- apply(pmin(pmax(ends, -weak_at), weak_at), 2L, information_se, tm = tm, n = cell$n)
    e[, "status"] == 3 | (e[, "status"] == 1 & apply(se_ends, 1L, max) > 0.5)
  }
}
# Each rule: the replications (rows of e, none at the bound) it flags weak.
weak_rules <- list(
  current = function(e, cell) e[, "status"] == 3,
  zero = function(e, cell) e[, "info_zero"] > 0.5,
  reach_1 = reach_rule(1),
  reach_1.96 = reach_rule(z),
  reach_se = function(e, cell) {
    e[, "status"] == 3 | (!is.na(e[, "tau_upper"]) &
                            (e[, "tau_upper"] >= bound | e[, "tau_lower"] <= -bound))
  })

# The delta-method SE with the second-order term of r = G^-1(t): with
# s = SE G'(r) the standard error of t, var r = s^2 / G'^2 + (G'' s^2)^2 / (2 G'^6),
# G'' by a central difference of G'.
pooled_slope <- function(tm, r) {
  total <- 0
  for (k in seq_len(ncol(tm$d2))) {
    total <- total + tm$w[, k] *
      tavrek:::truncated_bridge(tm$partner, r, tm$d1, tm$d2[, k], value = FALSE)$slope
  }
  total / rowSums(tm$w)
}
curvature_se <- function(e, cell) {
  tm <- cell_terms(cell$kind, e)
  h <- 1e-4
  r <- pmin(pmax(e[, "estimate"], -bound + h), bound - h)
  g1 <- pooled_slope(tm, r)
  g2 <- (pooled_slope(tm, r + h) - pooled_slope(tm, r - h)) / (2 * h)
  s <- e[, "se"] * g1
  sqrt(e[, "se"]^2 + (g2 * s^2)^2 / (2 * g1^6))
}

meets <- function(coverage, se_sd) coverage >= 0.93 & coverage <= 0.97 & abs(se_sd - 1) <= 0.1
cell_table <- function(i) {
  cell <- cells[i, ]
  e <- results[[i]]
  if (!is.matrix(e)) return(NULL)
  e <- e[!is.na(e[, "status"]) & e[, "status"] != 2, , drop = FALSE]  # drawn, within the bound
  e <- augment(e[, intersect(columns, colnames(e)), drop = FALSE], cell)
  covers <- function(ok, lo = "lower", hi = "upper") mean(e[ok, lo] <= cell$rho & cell$rho <= e[ok, hi])
  se_sd <- function(ok) sqrt(mean(e[ok, "se"]^2)) / stats::sd(e[ok, "estimate"])
  row <- data.frame(cell = cell_ids[i], kind = cell$kind, share = cell$share, rho = cell$rho,
                    n = cell$n, sd_all = stats::sd(e[, "estimate"]))
  ok <- e[, "status"] == 1 & !is.na(e[, "se"])
  se2 <- if (any(ok)) curvature_se(e[ok, , drop = FALSE], cell) else numeric(0)
  half <- z * se2 / (1 - e[ok, "estimate"]^2)
  z_hat <- atanh(e[ok, "estimate"])
  row$tau_only.se_sd <- if ("se_tau_only" %in% colnames(e)) {
    sqrt(mean(e[ok, "se_tau_only"]^2)) / stats::sd(e[ok, "estimate"])
  } else NA_real_
  row$curvature.cover <- mean(tanh(z_hat - half) <= cell$rho & cell$rho <= tanh(z_hat + half))
  row$curvature.se_sd <- sqrt(mean(se2^2)) / stats::sd(e[ok, "estimate"])
  for (rule in names(weak_rules)) {
    ok <- !weak_rules[[rule]](e, cell) & !is.na(e[, "se"])
    row[[paste0(rule, ".weak")]] <- sum(!ok)
    row[[paste0(rule, ".sd")]] <- stats::sd(e[ok, "estimate"])
    row[[paste0(rule, ".se")]] <- sqrt(mean(e[ok, "se"]^2))
    row[[paste0(rule, ".cover")]] <- covers(ok)
    row[[paste0(rule, ".cover_tau")]] <- covers(ok, "tau_lower", "tau_upper")
    row[[paste0(rule, ".se_sd")]] <- se_sd(ok)
  }
  row
}
table <- do.call(rbind, lapply(seq_along(results), cell_table))
options(width = 200)
weak_cols <- grep("\\.weak$", names(table))
shown <- rowSums(table[weak_cols]) > 0 |
  !(meets(table$current.cover, table$current.se_sd) %in% TRUE)
cat("\ncells with a weak replication under some rule or missing today (rules' weak counts):\n")
print(format(table[shown, c("cell", "kind", "share", "rho", "n", "sd_all", names(table)[weak_cols])],
             digits = 3), row.names = FALSE)
cat("\ntoday: SD of the estimates among all / \"ok\", RMS SE among \"ok\", coverage (Fisher z, tau scale):\n")
cat("(tau_only.se_sd: SE / SD with the SE's threshold influence left out)\n")
print(format(table[shown, c("cell", "sd_all", "current.sd", "current.se", "current.cover",
                            "current.cover_tau", "current.se_sd", "tau_only.se_sd")], digits = 3),
      row.names = FALSE)
today <- meets(table$current.cover, table$current.se_sd) %in% TRUE
curved <- meets(table$curvature.cover, table$curvature.se_sd) %in% TRUE
cat(sprintf("\ntoday's rule, the SE with its curvature term: meet %d of %d cells; meeting today and not with it: %s\n",
            sum(curved), nrow(table), paste(table$cell[today & !curved], collapse = ", ")))
print(format(table[shown | (today & !curved), c("cell", "kind", "share", "rho", "n", "current.cover",
                                               "current.se_sd", "curvature.cover", "curvature.se_sd")],
             digits = 3), row.names = FALSE)
for (rule in names(weak_rules)) {
  col <- function(what) table[[paste0(rule, ".", what)]]
  met <- meets(col("cover"), col("se_sd")) %in% TRUE
  met_tau <- meets(col("cover_tau"), col("se_sd")) %in% TRUE
  cat(sprintf("\n%s: meet %d of %d cells (tau-scale intervals %d, not: %s); meeting today and not under it: %s; weak beyond today: %d replications in %d cells\n",
              rule, sum(met), nrow(table), sum(met_tau),
              paste(table$cell[today & !met_tau], collapse = ", "),
              paste(table$cell[today & !met], collapse = ", "),
              sum(pmax(col("weak") - table$current.weak, 0)), sum(col("weak") != table$current.weak)))
  changed <- col("weak") != table$current.weak | !met
  if (rule != "current" && any(changed[shown])) {
    print(format(table[shown & changed, c("cell", "kind", "share", "rho", "n",
                                           paste0(rule, c(".weak", ".cover", ".cover_tau", ".se_sd")))],
                 digits = 3), row.names = FALSE)
  }
}
