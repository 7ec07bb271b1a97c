# Bridge functions of the latent Gaussian model on the R side, vectorised
# over every argument (the usual recycling), for the pooled estimator and
# its diagnostics. The compiled module has its own scalar bridges; these
# are the same functions of r and the thresholds.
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
# which gives the slopes in closed form.
#
# Phi2 is pbivnorm::pbivnorm, Genz's Fortran algorithm (the one lavaan
# uses for its polychoric correlations): vectorised in all three arguments
# and accurate to about 1e-15 absolute, far below tau's sampling error.

# Phi2(h, k; r), recycled to a common length (none if an argument is empty).
pnorm2 <- function(h, k, r) {
  n <- max(length(h), length(k), length(r))
  if (min(length(h), length(k), length(r)) == 0L) return(numeric(0))
  pbivnorm::pbivnorm(rep_len(h, n), rep_len(k, n), rep_len(r, n), recycle = FALSE)
}

# pnorm2() evaluating each distinct (h, k, r) once (all of equal length):
# for the terms' ends and the first round at r = 0, where every indicator
# against a continuous column repeats its values with each continuous
# partner. Identical arguments give identical values, so the result is
# pnorm2()'s bit for bit.
pnorm2_distinct <- function(h, k, r) {
  n <- length(h)
  hk <- match(h, h) + n * (match(k, k) - 1)
  key <- match(hk, hk) + n * (match(r, r) - 1)
  first <- which(match(key, key) == seq_len(n))
  if (length(first) == n) return(pnorm2(h, k, r))
  pnorm2(h[first], k[first], r[first])[match(key, key[first])]
}

# phi2(h, k; r), the standard bivariate normal density, for |r| < 1.
dnorm2 <- function(h, k, r) {
  s2 <- 1 - r * r
  exp(-(h * h - 2 * r * h * k + k * k) / (2 * s2)) / (2 * pi * sqrt(s2))
}

bridge_bc <- function(r, delta) {
  4 * pnorm2(delta, 0, r / sqrt(2)) - 2 * stats::pnorm(delta)
}

bridge_bb <- function(r, dj, dk) {
  2 * pnorm2(dj, dk, r) - 2 * stats::pnorm(dj) * stats::pnorm(dk)
}

bridge_bc_slope <- function(r, delta) {
  4 * dnorm2(delta, 0, r / sqrt(2)) / sqrt(2)
}

bridge_bb_slope <- function(r, dj, dk) {
  2 * dnorm2(dj, dk, r)
}

# Asymptotic variance (times n) of a term's tau residual
# e = tau_V - F(r; delta_hat), thresholds estimated from proportions, at the
# model's own cell probabilities for latent correlation r. Used for the
# inverse-variance weights of the pooled estimator and for its
# information-based standard error.
#
# Two binary-type columns: tau_V = 2(p00 - pj pk) in the cell proportions,
# so e = 2(p00 - Phi2(Phi^-1(pj), Phi^-1(pk); r)); with dPhi2/dpj =
# Phi((dk - r dj) / sqrt(1 - r^2)) =: A (and B likewise) its gradient over
# the cells (00, 01, 10, 11) is 2 (1 - A - B, -A, -B, 0), and the delta
# method gives sum_c p_c g_c^2 - (sum_c p_c g_c)^2.
residual_var_bb <- function(r, dj, dk, p00 = pnorm2(dj, dk, r)) {
  s <- sqrt(1 - r * r)
  pj <- stats::pnorm(dj)
  pk <- stats::pnorm(dk)
  a <- stats::pnorm((dk - r * dj) / s)
  b <- stats::pnorm((dj - r * dk) / s)
  g00 <- 2 * (1 - a - b)
  g01 <- -2 * a
  g10 <- -2 * b
  p01 <- pj - p00
  p10 <- pk - p00
  mean_g <- p00 * g00 + p01 * g01 + p10 * g10
  pmax(p00 * g00^2 + p01 * g01^2 + p10 * g10^2 - mean_g^2, 0)
}

# A binary-type column X = 1(Z1 > delta) and a continuous column, a
# monotone function of Z2. tau_a is a U-statistic whose projection is
#   h(1, z) = 2 Phi2(delta, z; r) - p0,
#   h(0, z) = -(2 (Phi(z) - Phi2(delta, z; r)) - (1 - p0)),   p0 = Phi(delta),
# so its influence is 2 (h - tau); the threshold's is 1(X = 0) - p0 times
# dF/dp0 = 4 Phi(-rho delta / sqrt(1 - rho^2)) - 2, rho = r / sqrt(2). The
# variance E[IF^2] integrates over Z2 by Gauss-Hermite quadrature, with
# P(X = 0 | Z2 = z) = Phi((delta - r z) / sqrt(1 - r^2)).
residual_var_bc <- function(r, delta) {
  n <- max(length(r), length(delta))
  if (min(length(r), length(delta)) == 0L) return(numeric(0))
  r <- rep_len(r, n)
  delta <- rep_len(delta, n)
  away <- which(r != 0)
  at <- bc_quadrature_points(r[away], delta[away])
  prob <- pnorm2(c(at$h, delta[away]), c(at$k, rep(0, length(away))),
                 c(at$r, r[away] / sqrt(2)))
  nodes <- seq_along(at$h)
  bridge <- numeric(n)
  bridge[away] <- prob[-nodes]
  residual_var_bc_given(r, delta, prob[nodes], bridge)
}

# residual_var_bc() from Phi2 values: joint at bc_quadrature_points() of
# the terms at r != 0, bridge each term's Phi2(delta, 0; r / sqrt(2)) (read
# only at r != 0).
residual_var_bc_given <- function(r, delta, joint, bridge) {
  v <- residual_var_bc_at_zero(delta)
  away <- which(r != 0)
  if (length(away)) {
    v[away] <- residual_var_bc_quadrature(r[away], delta[away], joint, bridge[away])
  }
  v
}

# At r = 0 the projection is +-(2 Phi(Z2) - 1) times the other level's
# share, and the variance (4/3) p0 (1 - p0) in closed form.
residual_var_bc_at_zero <- function(delta) {
  p <- stats::pnorm(delta)
  4 / 3 * p * (1 - p)
}

# An upper bound on residual_var_bc(r, delta) as computed: with
# q = max(p0, 1 - p0) and J = Phi2(delta, z; r) between 0 and p0, each
# influence value above is at most (2 + |dF/dp0|) q + 2 |tau| in absolute
# value, so the integrand is at most its square, and the rule's weights sum
# to at most 1 (a margin of 1e-6 covers rounding). |tau| is at most
# 2 p0 (1 - p0), the reach of any tau between a binary-type and a
# continuous column, so that the bound needs no Phi2.
residual_var_bc_bound <- function(r, delta) {
  p0 <- stats::pnorm(delta)
  rho <- r / sqrt(2)
  dfdp <- 4 * stats::pnorm(-rho * delta / sqrt(1 - rho * rho)) - 2
  most <- (2 + abs(dfdp)) * pmax(p0, 1 - p0) + 4 * p0 * (1 - p0)
  most * most * (1 + 1e-6)
}

# The arguments (h, k, r) of the Phi2 values Phi2(delta, z; r) at the
# quadrature's nodes z that residual_var_bc_quadrature() reads for terms at
# r != 0 with thresholds delta, node by node: given apart, so that they can
# join other Phi2 values in one call.
bc_quadrature_points <- function(r, delta) {
  z <- normal_quadrature$node
  m <- length(z)
  list(h = rep.int(delta, m), k = rep(z, each = length(r)), r = rep.int(r, m))
}

# joint: pnorm2() at bc_quadrature_points(r, delta); bridge: the bridge's
# Phi2(delta, 0; r / sqrt(2)) of each term.
residual_var_bc_quadrature <- function(r, delta, joint, bridge) {
  n <- length(r)
  q <- normal_quadrature
  m <- length(q$node)
  z <- rep(q$node, each = n)
  rr <- rep.int(r, m)
  dd <- rep.int(delta, m)
  # What depends on the term or the node alone is computed once and
  # repeated.
  p <- stats::pnorm(delta)
  p0 <- rep.int(p, m)
  tau <- rep.int(4 * bridge - 2 * p, m)
  rho <- r / sqrt(2)
  dfdp <- rep.int(4 * stats::pnorm(-rho * delta / sqrt(1 - rho * rho)) - 2, m)
  if_one <- 2 * (2 * joint - p0 - tau) - dfdp * (0 - p0)
  if_zero <- 2 * (-(2 * (rep(stats::pnorm(q$node), each = n) - joint) - (1 - p0)) - tau) -
    dfdp * (1 - p0)
  low <- stats::pnorm((dd - rr * z) / sqrt(1 - rr * rr))
  integrand <- low * if_zero^2 + (1 - low) * if_one^2
  drop(matrix(integrand, n, m) %*% q$weight)
}

# Gauss-Hermite rule for E[f(Z)], Z standard normal (Golub-Welsch: the
# eigenvalues of the Jacobi matrix of the probabilists' Hermite
# polynomials are the nodes; the squared first components the weights).
gauss_hermite_normal <- function(m) {
  off <- sqrt(seq_len(m - 1L))
  jacobi <- matrix(0, m, m)
  jacobi[cbind(seq_len(m - 1L), 2:m)] <- off
  jacobi[cbind(2:m, seq_len(m - 1L))] <- off
  e <- eigen(jacobi, symmetric = TRUE)
  list(node = e$values, weight = e$vectors[1L, ]^2)
}

# 24 nodes: the variances serve as weights and in a threshold test. Against
# 120 nodes their relative error is at most 1.2% for |r| <= 0.9 and 13% at
# |r| = 0.95 (thresholds -2.5 to 2.5), where Phi2(delta, z; r) turns
# steep in z.
# The four outermost nodes (|z| > 7, weights below 4e-13) are left out,
# a sixth of the bivariate normal evaluations: the integrand is at most
# 25 (each influence value is at most 2 (p0 + 1/2) + 2 p0 in absolute
# value, likewise with 1 - p0), so they move a variance by less than 2e-11.
normal_quadrature <- local({
  rule <- gauss_hermite_normal(24L)
  keep <- rule$weight > 1e-12
  list(node = rule$node[keep], weight = rule$weight[keep])
})

# Threshold derivatives, for the linearisations of R/influence.R. With
# dPhi2(h, k; rho)/dh = phi(h) Phi((k - rho h) / sqrt(1 - rho^2)):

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
