# Slopes and threshold derivatives of the bridge functions on the R side,
# vectorised over every argument (the usual recycling), for the
# linearisations of the standard errors (R/influence.R). The bridges
# themselves, their Phi2 values and the pooled estimator are compiled
# (src/kernels/term_bridges.h).
#
# A binary-type column is 1(Z > delta) for a latent standard normal Z: the
# column of a binary variable or one indicator of an ordinal one. With
# Phi2(h, k; rho) = P(Z1 <= h, Z2 <= k) the bivariate normal distribution
# function, Kendall's tau of
#   a binary-type and a continuous column is
#     F(r; delta)      = 4 Phi2(delta, 0; r / sqrt(2)) - 2 Phi(delta),
#   two binary-type columns is
#     F(r; dj, dk)     = 2 Phi2(dj, dk; r) - 2 Phi(dj) Phi(dk).
# By Plackett's identity dPhi2/drho = phi2, the bivariate normal density,
# and dPhi2(h, k; rho)/dh = phi(h) Phi((k - rho h) / sqrt(1 - rho^2)): the
# derivatives need no Phi2.

# phi2(h, k; r), the standard bivariate normal density, for |r| < 1.
dnorm2 <- function(h, k, r) {
  s2 <- 1 - r * r
  exp(-(h * h - 2 * r * h * k + k * k) / (2 * s2)) / (2 * pi * sqrt(s2))
}

bridge_bc_slope <- function(r, delta) {
  4 * dnorm2(delta, 0, r / sqrt(2)) / sqrt(2)
}

bridge_bb_slope <- function(r, dj, dk) {
  2 * dnorm2(dj, dk, r)
}

# d/dh of Phi2(h, k; r).
pnorm2_dh <- function(h, k, r) {
  stats::dnorm(h) * stats::pnorm((k - r * h) / sqrt(1 - r * r))
}

# dF/ddelta of the binary-continuous bridge.
bridge_bc_dd <- function(r, delta) {
  4 * pnorm2_dh(delta, 0, r / sqrt(2)) - 2 * stats::dnorm(delta)
}

# dF/ddj of the binary-binary bridge; dF/ddk is bridge_bb_ddj(r, dk, dj).
bridge_bb_ddj <- function(r, dj, dk) {
  2 * pnorm2_dh(dj, dk, r) - 2 * stats::dnorm(dj) * stats::pnorm(dk)
}
