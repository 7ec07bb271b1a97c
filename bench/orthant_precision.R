# A spot check of the kernels' trivariate orthant probability (the
# truncated-binary bridge's, src/kernels/mvn.h) against a one-dimensional
# quadrature in 80-bit arithmetic (Rmpfr), which needs the MPFR library and
# so is not part of the test suite (which checks against mvtnorm to 1e-9).
#
#   cd bench && Rscript orthant_precision.R

suppressPackageStartupMessages(library(tavrek))
s2 <- sqrt(1 / 2)
# Y = (Y1, Y2, Y3) with corr(Y1, Y2) = 1/sqrt(2) and r times these
# coefficients across: the orthant P(Y > b) of a truncated (Y1, Y2) and a
# binary Y3.
f <- list(within = c(s2, 0), cross = matrix(c(1, s2), 2), b = function(d1, d2) c(d1, 0, d2))
orthant <- function(f, b, r) {
  out <- .Call(tavrek:::tk_orthant$address, as.double(b), as.double(f$within),
               as.double(f$cross), as.double(r))
  list(value = out[[1]], slope = out[[2]])
}

bits <- 80
one <- Rmpfr::mpfr(1, bits)
pi_ <- Rmpfr::Const("pi", bits)
dens <- function(h, k, rho) {
  exp(-(h * h - 2 * rho * h * k + k * k) / (2 * (1 - rho * rho))) / (2 * pi_ * sqrt(1 - rho * rho))
}
# Y_k > b_k given Y_i = b_i, Y_2 = b_2; rho = corr(Y_i, Y_2), rki and rk2
# the correlations of Y_k with them.
cond <- function(bk, bi, b2, rho, rki, rk2) {
  det <- 1 - rho * rho
  mu <- ((rki - rho * rk2) * bi + (rk2 - rho * rki) * b2) / det
  v <- 1 - (rki * rki - 2 * rho * rki * rk2 + rk2 * rk2) / det
  Rmpfr::pnorm((mu - bk) / sqrt(v))
}
b <- f$b(0.8, -0.3)
c01 <- f$within[1] * one
bm <- b * one
upper2 <- Rmpfr::pnorm(-bm[1]) * Rmpfr::pnorm(-bm[2]) + Rmpfr::integrateR(function(theta) {
  exp(-(bm[1]^2 - 2 * bm[1] * bm[2] * sin(theta) + bm[2]^2) / (2 * cos(theta)^2)) / (2 * pi_)
}, 0 * one, asin(c01), rel.tol = 1e-16)$value
g <- function(theta) {
  t <- sin(theta)
  p1 <- f$cross[1, 1] * t
  p2 <- f$cross[2, 1] * t
  (f$cross[1, 1] * dens(bm[1], bm[3], p1) * cond(bm[2], bm[1], bm[3], p1, c01, p2) +
     f$cross[2, 1] * dens(bm[2], bm[3], p2) * cond(bm[1], bm[2], bm[3], p2, c01, p1)) * cos(theta)
}
for (r in c(-0.6, 0.9)) {
  exact <- upper2 * Rmpfr::pnorm(-bm[3]) + Rmpfr::integrateR(g, 0 * one, asin(r * one), rel.tol = 1e-16)$value
  err <- abs(orthant(f, b, r)$value - as.numeric(exact))
  cat(sprintf("r = %4.1f: |kernel - 80-bit quadrature| = %.1e (target <= 1e-12)\n", r, err))
}
