# Likelihood-ratio (profile-likelihood) intervals for the latent correlation
# of two binary/ordinal variables from their K x L table, an R prototype for
# lr_interval_study.R.
#
# Under the latent Gaussian (polychoric) model the table is multinomial with
# cells pi_ab(rho, a, b), the bivariate normal probabilities of the
# rectangles cut by the thresholds a (rows) and b (columns). The interval at
# level `level` is the set of rho whose likelihood-ratio statistic stays below
# the chi-square quantile with one degree of freedom,
#   { rho : 2 (l(rho_ML) - l_p(rho)) <= qchisq(level, 1) },
# inverted by root finding on each side of the maximum. It needs no standard
# error, follows the likelihood's asymmetry near +-1 and, when the maximum
# is at the bound (the cells that rho = +-1 empties hold no counts), is
# one-sided: [L, 1] or [-1, U]. Two versions of l_p:
#   "two_step": the thresholds fixed at their marginal estimates
#               qnorm(cumulative margins), a one-dimensional likelihood in
#               rho (Olsson 1979's two-step estimator);
#   "profile":  the thresholds maximised at each rho (the full profile
#               likelihood, which carries the thresholds' uncertainty).
# The bivariate normal at rho = +-1 is the degenerate one (pbivnorm returns
# Phi(min(a, b)) and max(0, Phi(a) + Phi(b) - 1) there), so the two-step
# likelihood is evaluated on the closed interval [-1, 1]; the profile, whose
# parameters are atanh(rho) and the thresholds, stops at +-(1 - lr_edge).

source("ordinal.R")

# How close to +-1 the profile goes (atanh needs |rho| < 1); the bivariate
# normal there equals the degenerate one to double precision.
lr_edge <- 1e-9
# Root-finding tolerance on the correlation scale.
lr_tol <- 1e-7
# Stands in for an infinite statistic (a count in a cell that the
# correlation empties), so that the root finder sees a finite sign change.
lr_huge <- 1e12

# The interval's end on one side of the maximum rho_hat: the bound itself
# when the statistic stays below q up to it, otherwise the root of
# stat(r) - q between rho_hat and the bound.
lr_end <- function(stat, q, rho_hat, bound) {
  at_bound <- min(stat(bound), lr_huge)
  if (at_bound <= q) return(sign(bound))
  f <- function(r) min(stat(r), lr_huge) - q
  range <- sort(c(rho_hat, bound))
  stats::uniroot(f, range, tol = lr_tol)$root
}

# The two-step interval: thresholds at the margins, the log-likelihood of
# rho alone maximised on [-1, 1].
lr_interval_two_step <- function(tab, level = 0.95) {
  nr <- nrow(tab)
  nc <- ncol(tab)
  n <- sum(tab)
  a <- stats::qnorm(cumsum(rowSums(tab))[-nr] / n)
  b <- stats::qnorm(cumsum(colSums(tab))[-nc] / n)
  keep <- tab > 0
  loglik <- function(r) sum(tab[keep] * log(pmax(polychoric_cells(r, a, b)$P[keep], 0)))
  inner <- stats::optimize(loglik, c(-1, 1), maximum = TRUE, tol = lr_tol)
  candidates <- c(inner$maximum, -1, 1)
  values <- c(inner$objective, loglik(-1), loglik(1))
  best <- which.max(values)
  rho_hat <- candidates[best]
  lmax <- values[best]
  stat <- function(r) 2 * (lmax - loglik(r))
  q <- stats::qchisq(level, 1)
  c(estimate = rho_hat, lower = lr_end(stat, q, rho_hat, -1), upper = lr_end(stat, q, rho_hat, 1))
}

# The full-profile interval: at each rho the thresholds that maximise the
# likelihood (BFGS from the joint maximum's thresholds, so that every
# evaluation starts from the same point and the result does not depend on
# the order of evaluations).
lr_interval_profile <- function(tab, level = 0.95) {
  obj <- polychoric_objective(tab)
  joint <- bfgs(obj$start, obj$fn, obj$gr)
  th_hat <- joint$par[-1L]
  edge <- 1 - lr_edge
  rho_hat <- max(-edge, min(edge, tanh(joint$par[1L])))
  profile <- function(r) {
    z <- atanh(max(-edge, min(edge, r)))
    -bfgs(th_hat, function(th) obj$fn(c(z, th)), function(th) obj$gr(c(z, th))[-1L])$value
  }
  lmax <- max(-joint$value, profile(rho_hat))
  stat <- function(r) 2 * (lmax - profile(r))
  q <- stats::qchisq(level, 1)
  lower <- lr_end(stat, q, rho_hat, -edge)
  upper <- lr_end(stat, q, rho_hat, edge)
  c(estimate = rho_hat, lower = if (lower <= -edge) -1 else lower,
    upper = if (upper >= edge) 1 else upper)
}

lr_interval <- function(tab, level = 0.95, method = c("two_step", "profile")) {
  method <- match.arg(method)
  tab <- unclass(tab)
  tab <- tab[rowSums(tab) > 0, colSums(tab) > 0, drop = FALSE]
  if (nrow(tab) < 2L || ncol(tab) < 2L) return(c(estimate = NA_real_, lower = NA_real_, upper = NA_real_))
  if (method == "two_step") lr_interval_two_step(tab, level) else lr_interval_profile(tab, level)
}
