# Full-covariance (GLS) weights for the pooled estimator of a pair of
# binary/ordinal variables, prototyped in R against the installed tavrek.
#
# The pooled estimator's second step weighs each indicator term by the
# inverse asymptotic variance of its tau residual, the terms' covariances
# left out. For two discrete variables the (K - 1)(L - 1) V-form taus and the
# margins are a one-to-one function of the K x L table, so Chamberlain's
# (1984) minimum distance with the full covariance of the residuals,
# W = Sigma(r1)^-1 at the first (equal-weight) estimate r1, is as efficient
# as ML polychoric asymptotically. Here each replication is fitted today's
# way (the installed pair stage) and by GLS from the same r1; the pairs
# that the pair stage puts at the bound or solves "within reach" keep
# today's estimate. Run from this directory:
#
#   Rscript gls_study.R [--part=edges|interior] [--reps=500] [--cores=3] [--seed=2026] [--cells=1,2]
#                       [--save=file.rds] [--today]
#
# --part=edges: the ordinal-ordinal and ordinal-binary cells of edges.R, with
# its seeds; interior: ordinal pairs at rho in {0, 0.3, 0.6, 0.8}, n in {150,
# 500}. ML is polychoric_ml() of ordinal.R (the likelihood of
# polycor::polychor(ML = TRUE)). "today" is the installed tavrek's estimate:
# run on the release before the GLS step, it compares the variants with the
# inverse-variance weights; on a release with the step, "today" is the step.

source("common.R")
source("ordinal.R")
args <- commandArgs(trailingOnly = TRUE)
reps <- integer_option("reps", 500L)
cores <- min(3L, integer_option("cores", 3L))
seed <- integer_option("seed", 2026L)
part <- script_option("part", "edges")
suppressPackageStartupMessages(library(tavrek))
started <- bench::hires_time()
bound <- 0.9999

margins <- list(b20 = c(0.8, 0.2), o4 = c(0.4, 0.3, 0.2, 0.1), o5 = c(0.1, 0.15, 0.2, 0.25, 0.3),
                b3 = rep(1, 3) / 3, e3 = c(10, 80, 10) / 100, b5 = rep(1, 5) / 5,
                e5 = c(5, 15, 30, 35, 15) / 100, bin50 = c(0.5, 0.5), bin10 = c(0.9, 0.1))

if (part == "edges") {
  # edges.R's cells and numbers (its merge() order), the ordinal ones.
  near <- merge(data.frame(x = c("b30", "o4", "o4"), y = c("b20", "b20", "o5")),
                expand.grid(rho = c(0.9, 0.95, -0.9), n = c(80L, 150L, 500L)), by = NULL)
  near$id <- seq_len(nrow(near))
  cells <- near[near$x != "b30", ]
} else {
  pairs <- data.frame(x = c("o4", "b3", "e3", "e5", "b5", "e3", "o4", "e5"),
                      y = c("o5", "b5", "e3", "e5", "bin50", "bin10", "b20", "bin10"))
  cells <- merge(pairs, expand.grid(rho = c(0, 0.3, 0.6, 0.8), n = c(150L, 500L)), by = NULL)
  cells$id <- 100L + seq_len(nrow(cells))
}
chosen <- script_option("cells", "")
if (nzchar(chosen)) cells <- cells[cells$id %in% as.integer(strsplit(chosen, ",")[[1L]]), ]

observe <- function(z, m) {
  p <- margins[[m]]
  findInterval(z, stats::qnorm(cumsum(p)[-length(p)])) + 1L
}

# ---- The pair's terms, as the pair stage takes them ----------------------

# Thresholds qnorm(P(X <= level)) of the observed levels, the V-form tau
# 2 (p11 p00 - p10 p01) of every pair of indicators 1(x > i), 1(y > j), in
# the stage's order (x's indicator, then y's).
pair_terms <- function(x, y) {
  lx <- sort(unique(x))
  ly <- sort(unique(y))
  tab <- table(factor(x, lx), factor(y, ly))
  P <- unclass(tab) / sum(tab)
  dx <- stats::qnorm(cumsum(rowSums(P))[-length(lx)])
  dy <- stats::qnorm(cumsum(colSums(P))[-length(ly)])
  ij <- expand.grid(j = seq_along(dy), i = seq_along(dx))
  tau <- mapply(function(i, j) {
    p00 <- sum(P[seq_len(i), seq_len(j)])
    p01 <- sum(P[seq_len(i), -seq_len(j)])
    p10 <- sum(P[-seq_len(i), seq_len(j)])
    p11 <- 1 - p00 - p01 - p10
    2 * (p11 * p00 - p10 * p01)
  }, ij$i, ij$j)
  list(i = ij$i, j = ij$j, dj = dx[ij$i], dk = dy[ij$j], tau = tau, dx = dx, dy = dy, n = sum(tab),
       table = tab)
}

# The installed pair stage on one pair: estimate, side, weights.
stage <- function(tm) {
  nt <- length(tm$tau)
  .Call(tavrek:::tk_pair_stage$address, c(0L, nt), rep(TRUE, nt), tm$dj, tm$dk, tm$tau,
        as.double(tm$n), TRUE, NA_real_, 0.5, 0.95, c(30, 0.1), FALSE, 1L)
}
solve_w <- function(tm, w) {
  nt <- length(tm$tau)
  .Call(tavrek:::tk_pooled_solve$address, c(0L, nt), rep(TRUE, nt), tm$dj, tm$dk, tm$tau,
        as.double(w), 1L)
}
phi2 <- function(h, k, r) {
  .Call(tavrek:::tk_phi2_shared$address, as.double(h), as.double(k), rep(as.double(r), length(h)))$direct
}
dnorm2 <- function(h, k, r) {
  s2 <- 1 - r * r
  exp(-(h * h - 2 * r * h * k + k * k) / (2 * s2)) / (2 * pi * sqrt(s2))
}
bridges <- function(tm, r) 2 * phi2(tm$dj, tm$dk, r) - 2 * pnorm(tm$dj) * pnorm(tm$dk)
slopes <- function(tm, r) 2 * dnorm2(tm$dj, tm$dk, r)

# ---- pi(r) and Sigma(r) ---------------------------------------------------

# The model's K x L cell probabilities at correlation r, the thresholds dx, dy.
model_table <- function(dx, dy, r) {
  K <- length(dx) + 1L
  L <- length(dy) + 1L
  C <- matrix(0, K + 1L, L + 1L)
  C[K + 1L, 2:(L + 1L)] <- c(pnorm(dy), 1)
  C[2:(K + 1L), L + 1L] <- c(pnorm(dx), 1)
  g <- expand.grid(a = seq_along(dx), b = seq_along(dy))
  C[cbind(g$a + 1L, g$b + 1L)] <- phi2(dx[g$a], dy[g$b], r)
  C[-1L, -1L] - C[-(K + 1L), -1L] - C[-1L, -(L + 1L)] + C[-(K + 1L), -(L + 1L)]
}

# n times the covariance of the residuals tau_V - F(r; thresholds from the
# margins) at the model table pi(r): the delta method on the K x L cells.
# Term t's residual has, per cell, the influence of the collapsed 2 x 2 cell
# it falls in (g00 = 2 (1 - a - b), g01 = -2 a, g10 = -2 b, g11 = 0, the form
# of residual_var_bb()).
residual_cov <- function(tm, r, floor = 0) {
  P <- model_table(tm$dx, tm$dy, r)
  if (floor > 0) {
    P <- pmax(P, floor)
    P <- P / sum(P)
  }
  K <- nrow(P)
  L <- ncol(P)
  s <- sqrt(1 - r^2)
  G <- t(mapply(function(i, j, dj, dk) {
    a <- pnorm((dk - r * dj) / s)
    b <- pnorm((dj - r * dk) / s)
    g <- matrix(0, K, L)
    g[seq_len(i), seq_len(j)] <- 2 * (1 - a - b)
    g[seq_len(i), -seq_len(j)] <- -2 * a
    g[-seq_len(i), seq_len(j)] <- -2 * b
    c(g)
  }, tm$i, tm$j, tm$dj, tm$dk))
  p <- c(P)
  m <- G %*% p
  G %*% (p * t(G)) - m %*% t(m)
}

# The diagonal weights as the package takes them (inverse variances, floored,
# capped at 3 times the smallest).
diagonal_weights <- function(v) {
  w <- 1 / pmax(v, 1e-6 * max(v))
  pmin(w, 3 * min(w))
}

# ---- The GLS fit ----------------------------------------------------------

# argmin (F(r) - tau)' W (F(r) - tau) on [-bound, bound]: the objective on a
# grid even in atanh(r), the best point refined by Newton steps on its
# derivative (Gauss-Newton curvature). NA when the minimum lies at an end.
gls_solve <- function(tm, W) {
  q <- function(r) {
    e <- bridges(tm, r) - tm$tau
    sum(e * (W %*% e))
  }
  zs <- seq(-atanh(bound), atanh(bound), length.out = 201L)
  qs <- vapply(tanh(zs), q, 0)
  best <- which.min(qs)
  if (best == 1L || best == length(zs)) return(NA_real_)
  r <- tanh(zs[best])
  for (it in 1:50) {
    e <- bridges(tm, r) - tm$tau
    f1 <- slopes(tm, r)
    step <- sum(f1 * (W %*% e)) / sum(f1 * (W %*% f1))
    r <- min(max(r - step, -bound), bound)
    if (abs(step) < 1e-12) break
  }
  if (abs(r) >= bound) NA_real_ else r
}

# How W is taken from Sigma (the variants under study): "plain" its inverse
# unless ill-conditioned (reciprocal condition number below rcond_min, then
# the diagonal weights); "cells" Sigma from the model table with every
# cell's probability floored at c / n; "eigen" the eigenvalues floored at c
# times the largest and (fn) at fn / n, the order of the residuals' variance
# (times n) in the directions of cells the model nearly empties, where the
# delta method's vanishes; "iterate": W taken at the first estimate, then
# again at the GLS estimate, for that many solves; "rule": only for two
# variables of at least three levels each whose first estimate is at least
# 0.5 in size. Variants tried beside these: cell floors 0.1 to 2, eigenvalue
# floors 0.01 to 0.1 of the largest, fn 0.5 and 2, shrinkage towards the
# diagonal, two rounds instead of three.
rcond_min <- 1e-10
variants <- list(plain = list(kind = "plain"),
                 cells0.5 = list(kind = "cells", c = 0.5),
                 eigen03 = list(kind = "eigen", c = 0.03),
                 n1 = list(kind = "eigen", c = 0.03, fn = 1),
                 it_n1 = list(kind = "eigen", c = 0.03, fn = 1, iterate = 3),
                 rule = list(kind = "eigen", c = 0.03, fn = 1, iterate = 3, rule = TRUE))
# --today: no variants, the installed tavrek's estimates only (to compare
# two installations, run by run).
if ("--today" %in% args) variants <- list()

weight_matrix <- function(tm, r, v) {
  S <- if (v$kind == "cells") residual_cov(tm, r, floor = v$c / tm$n) else residual_cov(tm, r)
  if (v$kind == "eigen") {
    e <- eigen(S, symmetric = TRUE)
    lo <- max(v$c * e$values[1L], if (is.null(v[["fn"]])) 0 else v[["fn"]] / tm$n)
    return(e$vectors %*% (t(e$vectors) / pmax(e$values, lo)))
  }
  if (v$kind == "shrink") S <- (1 - v$c) * S + v$c * diag(diag(S))
  rc <- rcond(S)
  if (!is.finite(rc) || rc < rcond_min) return(NULL)
  solve(S)
}

one_pair <- function(x, y) {
  tm <- pair_terms(x, y)
  st <- stage(tm)
  nt <- length(tm$tau)
  est <- setNames(rep(st$estimate, length(variants)), names(variants))
  used <- setNames(rep(0, length(variants)), if (length(variants)) paste0("used_", names(variants)))
  out <- c(today = st$estimate, side = st$side, gls_diag = NA_real_, weight_err = NA_real_)
  if (nt < 2L || st$side != 0L) return(c(out, est, used))
  r1 <- solve_w(tm, rep(1, nt))
  if (r1$side != 0L) return(c(out, est, used))
  # today's second step without "within reach": the inverse-variance solve.
  S <- residual_cov(tm, r1$estimate)
  w_diag <- diagonal_weights(diag(S))
  second <- solve_w(tm, w_diag)
  out[["weight_err"]] <- max(abs(w_diag / st$weight - 1))
  out[["gls_diag"]] <- second$estimate
  # Pairs solved within reach (the second solve at the bound) keep today's.
  if (second$side != 0L || out[["weight_err"]] > 1e-6) return(c(out, est, used))
  for (k in names(variants)) {
    v <- variants[[k]]
    # The rule the package takes: two variables of at least 3 levels each,
    # the first estimate at least 0.5 in size.
    if (isTRUE(v$rule) && (length(tm$dx) < 2L || length(tm$dy) < 2L || abs(r1$estimate) < 0.5)) next
    r_gls <- r1$estimate
    for (round in seq_len(if (is.null(v$iterate)) 1L else v$iterate)) {
      W <- weight_matrix(tm, r_gls, v)
      if (is.null(W)) break
      r_gls <- gls_solve(tm, W)
      if (is.na(r_gls)) break
    }
    if (is.null(W) || is.na(r_gls)) next
    est[[k]] <- r_gls
    used[[paste0("used_", k)]] <- 1
  }
  c(out, est, used)
}

one_replication <- function(cell, rep_seed) {
  set.seed(rep_seed)
  z <- MASS::mvrnorm(cell$n, c(0, 0), matrix(c(1, cell$rho, cell$rho, 1), 2))
  x <- observe(z[, 1], cell$x)
  y <- observe(z[, 2], cell$y)
  out <- one_pair(x, y)
  ml <- tryCatch(polychoric_ml(x, y), error = function(e) NA_real_)
  c(out, ml = ml)
}

run_cell <- function(cell) {
  seeds <- seed + 100000L * cell$id + seq_len(reps)
  runs <- parallel::mclapply(seeds, function(s) one_replication(cell, s), mc.cores = cores,
                             mc.set.seed = FALSE)
  bad <- vapply(runs, inherits, logical(1), "try-error")
  if (any(bad)) stop(runs[[which(bad)[1L]]])
  as.data.frame(do.call(rbind, runs))
}

rmse <- function(e, rho) sqrt(mean((e - rho)^2))
rows <- list()
raw <- list()
for (k in seq_len(nrow(cells))) {
  cell <- cells[k, ]
  d <- run_cell(cell)
  raw[[k]] <- d
  ok <- is.finite(d$ml) & is.finite(d$today)
  r_ml <- rmse(d$ml[ok], cell$rho)
  row <- data.frame(cell = cell$id, pair = paste0(cell$x, "-", cell$y), n = cell$n,
                    rho = cell$rho, at_bound = mean(d$side != 0),
                    today_ml = rmse(d$today[ok], cell$rho) / r_ml)
  for (v in names(variants)) row[[paste0(v, "_ml")]] <- rmse(d[[v]][ok], cell$rho) / r_ml
  row$bias_today <- mean(d$today[ok]) - cell$rho
  for (v in names(variants)) row[[paste0("bias_", v)]] <- mean(d[[v]][ok]) - cell$rho
  row$bias_ml <- mean(d$ml[ok]) - cell$rho
  for (v in names(variants)) row[[paste0("used_", v)]] <- mean(d[[paste0("used_", v)]])
  # The R inverse-variance fit against the pair stage's, on the pairs the
  # stage solves inside without the rule for the terms at their reach.
  plain <- d$side == 0 & !is.na(d$weight_err) & d$weight_err <= 1e-6
  row$diag_err <- max(c(0, abs(d$gls_diag - d$today)[plain]), na.rm = TRUE)
  row$weight_err <- max(c(0, d$weight_err[d$weight_err <= 1e-6]), na.rm = TRUE)
  rows[[k]] <- row
  message(sprintf("cell %d done (%.0f s)", cell$id, bench::hires_time() - started))
}
res <- do.call(rbind, rows)
save_to <- script_option("save", "")
if (nzchar(save_to)) saveRDS(list(cells = cells, summary = res, replications = raw), save_to)
cat(sprintf("\nCommand: `Rscript gls_study.R %s` (%d reps, %.0f s)\n\n", paste(args, collapse = " "),
            reps, bench::hires_time() - started))
# RMSE / ML polychoric's today, and each variant's RMSE / today's.
ratios <- res[c("cell", "pair", "n", "rho", "at_bound")]
ratios$today_ml <- res$today_ml
for (v in names(variants)) ratios[[v]] <- res[[paste0(v, "_ml")]] / res$today_ml
print(ratios, digits = 3, row.names = FALSE)
cat("\nThe largest RMSE / today's of each variant:\n")
print(vapply(names(variants), function(v) max(ratios[[v]]), 0), digits = 3)
cat("\nBias:\n")
print(res[c("cell", "pair", "n", "rho", "bias_today", if (length(variants)) paste0("bias_", names(variants)), "bias_ml")],
      digits = 2, row.names = FALSE)
cat(sprintf("\nLargest gap between the R inverse-variance fit and the pair stage's: estimate %.1e, weights (relative) %.1e\n",
            max(res$diag_err), max(res$weight_err)))
