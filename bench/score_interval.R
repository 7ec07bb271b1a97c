# A score-type (Wilson-like) 95% interval for the latent correlation of two
# binary/ordinal variables, by inverting the pooled estimator's estimating
# equation with its variance taken under the hypothesis (Wilson 1927), an R
# prototype for bench/score_interval_study.R.
#
# The pair's K x L table p (proportions) determines everything the pooled
# estimator reads: the thresholds cx, cy (qnorm of the cumulative margins)
# and each indicator term's tau in its V form, tau_t = 2 (P00 - Pj Pk) for
# the cut (j, k). For a candidate r,
#   pi(r)  the cells of two standard normals cut at cx, cy, correlation r;
#   S(r)   = sum_t a_t (tau_t - F_t(r)), F_t(r) = 2 (Phi2(cx_j, cy_k; r) -
#            Phi(cx_j) Phi(cy_k)), a_t = w_t F_t'(r), w_t the fit's weights;
#   V(r)   the multinomial delta-method variance of S at pi(r): gradient
#            g_ab = 2 sum_t a_t [1(a <= j, b <= k) - 1(a <= j) A_t - 1(b <= k) B_t],
#            A_t = Phi((cy_k - r cx_j) / s), B_t = Phi((cx_j - r cy_k) / s),
#            s = sqrt(1 - r^2) (tau_t's gradient and the thresholds' through
#            dF_t / dcx_j = 2 phi(cx_j) (A_t - Phi(cy_k))), and
#            V = (sum pi g^2 - (sum pi g)^2) / n.
# Since pi(r) has the observed margins, F_t(r) is tau_t under pi(r) and the
# a_t's own dependence on the table drops out of the gradient. The interval
# is {r : S(r)^2 <= z^2 V(r)}; S / sqrt(V) is invariant to a common scale
# of the a_t, which are taken relative to the largest (log densities) so
# that they do not underflow near +-1.
#
# The "fisher" variant: |atanh(r_hat) - atanh(r)| <= z se(r) / (1 - r^2),
# se(r) = sqrt(V(r)) / sum_t a_t F_t'(r), the estimator's SE under the
# hypothesis.

# Outcome (500 replications a cell, seeds 2026 and 9001): the interval
# corrects Fisher's over-coverage where few pairs are flagged (ordinal-binary
# at n = 150, rho = 0.95 and at n = 500, rho = -0.9; ordinal-ordinal at n = 80,
# rho = -0.9) but ends nearer 0 on the bound's side, so it under-covers the
# cells where a quarter or more of the tables are at the bound: the "ok"
# ones are those whose vanishing cell holds 1 or 2 counts, where a
# Wilson-type interval is known to dip below its level (Brown, Cai and
# DasGupta 2001). It met the figure in 28 of 33 cells at seed 2026 (Fisher
# 26) and 22 of 27 table cells at seed 9001 (Fisher 24): not adopted.

suppressPackageStartupMessages(library(pbivnorm))

# log of the bivariate standard normal density at (h, k), correlation r.
log_dnorm2 <- function(h, k, r) {
  s2 <- 1 - r^2
  -log(2 * pi) - 0.5 * log(s2) - (h^2 - 2 * r * h * k + k^2) / (2 * s2)
}

# The statistic T(r) = S(r) / sqrt(V(r)) and se(r) for the candidate r.
# tab: K x L counts; w: (K - 1) x (L - 1) weights of the cuts (0 where a
# term is left out).
score_parts <- function(r, tab, w) {
  n <- sum(tab)
  K <- nrow(tab)
  L <- ncol(tab)
  p <- tab / n
  px <- cumsum(rowSums(p))[-K]
  py <- cumsum(colSums(p))[-L]
  cx <- stats::qnorm(px)
  cy <- stats::qnorm(py)
  P00 <- apply(apply(p, 2L, cumsum), 1L, cumsum)  # P00[k, j]: y <= k, x <= j
  P00 <- t(P00)[-K, -L, drop = FALSE]
  jj <- as.vector(row(w))
  kk <- as.vector(col(w))
  use <- as.vector(w) > 0
  jj <- jj[use]
  kk <- kk[use]
  wt <- as.vector(w)[use]
  h <- cx[jj]
  k <- cy[kk]
  tau_hat <- 2 * (P00[cbind(jj, kk)] - px[jj] * py[kk])
  s <- sqrt(1 - r^2)
  Phi2 <- pbivnorm::pbivnorm(h, k, rep(r, length(h)))
  Fr <- 2 * (Phi2 - px[jj] * py[kk])
  ld <- log_dnorm2(h, k, r)
  slope_rel <- exp(ld - max(ld))  # F_t'(r) / max F_t'
  a <- wt * slope_rel
  S <- sum(a * (tau_hat - Fr))
  # cells of pi(r) from the grid of Phi2 at all cuts (with the borders).
  gx <- c(-Inf, cx, Inf)
  gy <- c(-Inf, cy, Inf)
  G <- matrix(0, K + 1L, L + 1L)
  G[K + 1L, L + 1L] <- 1
  G[K + 1L, 2:L] <- py
  G[2:K, L + 1L] <- px
  if (K > 1L && L > 1L) {
    inner <- expand.grid(j = seq_len(K - 1L), k = seq_len(L - 1L))
    G[cbind(inner$j + 1L, inner$k + 1L)] <- pbivnorm::pbivnorm(cx[inner$j], cy[inner$k],
                                                                rep(r, nrow(inner)))
  }
  cells <- G[-1L, -1L] - G[-(K + 1L), -1L] - G[-1L, -(L + 1L)] + G[-(K + 1L), -(L + 1L)]
  cells <- pmax(cells, 0)
  A <- stats::pnorm((k - r * h) / s)
  B <- stats::pnorm((h - r * k) / s)
  g <- matrix(0, K, L)
  ra <- row(g)
  cb <- col(g)
  for (t in seq_along(a)) {
    g <- g + 2 * a[t] * ((ra <= jj[t] & cb <= kk[t]) - (ra <= jj[t]) * A[t] - (cb <= kk[t]) * B[t])
  }
  V <- (sum(cells * g^2) - sum(cells * g)^2) / n
  # sum_t a_t F_t'(r), on the same relative scale as a: F_t' = 2 phi2.
  slope_abs <- 2 * exp(ld)
  info <- sum(a * slope_abs)
  list(T = S / sqrt(V), se = sqrt(V) / info, S = S, V = V)
}

# The interval's ends: from r_hat towards each bound, the first r where the
# criterion crosses (a grid on Fisher's z scale, then uniroot); the bound
# itself (+-1) when it never does. crit(r) > 0 outside the interval.
invert_criterion <- function(crit, r_hat, z_max = atanh(1 - 1e-10), steps = 40L) {
  zh <- atanh(r_hat)
  end_on <- function(direction) {
    target <- direction * z_max
    grid <- zh + (target - zh) * (seq_len(steps) / steps)^1.5
    prev <- zh
    for (zg in grid) {
      v <- crit(tanh(zg))
      if (is.finite(v) && v > 0) {
        # Bisection on the sign of the criterion between the last point
        # inside and the first outside (a non-finite value counts as inside).
        inside <- prev
        outside <- zg
        for (it in 1:50) {
          mid <- (inside + outside) / 2
          vm <- crit(tanh(mid))
          if (is.finite(vm) && vm > 0) outside <- mid else inside <- mid
        }
        return(tanh((inside + outside) / 2))
      }
      prev <- zg
    }
    direction * 1
  }
  c(lower = end_on(-1), upper = end_on(1))
}

score_interval <- function(tab, w, r_hat, level = 0.95, variant = c("score", "fisher")) {
  variant <- match.arg(variant)
  z <- stats::qnorm((1 + level) / 2)
  crit <- switch(variant,
    score = function(r) score_parts(r, tab, w)$T^2 - z^2,
    fisher = function(r) {
      e <- score_parts(r, tab, w)
      abs(atanh(r_hat) - atanh(r)) - z * e$se / (1 - r^2)
    })
  invert_criterion(crit, r_hat)
}
