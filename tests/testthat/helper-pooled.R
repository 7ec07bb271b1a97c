# A slow R reference of the pair stage's compiled pooled estimator
# (src/kernels/pooled.h), written from its definition one pair at a time,
# with Phi2 from Plackett's identity by adaptive quadrature: an oracle for
# the kernel on data away from the degenerate cases (empty cells at the
# bound), where both follow the same rules.

# Phi2(h, k; r) = Phi(h) Phi(k) + int_0^r phi2(h, k; s) ds.
pnorm2_oracle <- function(h, k, r) {
  n <- max(length(h), length(k), length(r))
  mapply(function(h, k, r) {
    if (r == 0) return(pnorm(h) * pnorm(k))
    pnorm(h) * pnorm(k) + integrate(function(s) dnorm2_oracle(h, k, s), 0, r,
                                    rel.tol = 1e-13, abs.tol = 0, subdivisions = 1000L)$value
  }, rep_len(h, n), rep_len(k, n), rep_len(r, n))
}

dnorm2_oracle <- function(h, k, r) {
  s2 <- 1 - r * r
  exp(-(h * h - 2 * r * h * k + k * k) / (2 * s2)) / (2 * pi * sqrt(s2))
}

bridge_bc <- function(r, delta) 4 * pnorm2_oracle(delta, 0, r / sqrt(2)) - 2 * pnorm(delta)
bridge_bb <- function(r, dj, dk) 2 * pnorm2_oracle(dj, dk, r) - 2 * pnorm(dj) * pnorm(dk)

# A term (one row of latent_pairs()'s terms) as a function of r: its bridge
# and slope.
term_fun <- function(t) {
  if (t$kind == "bb") {
    list(f = function(r) bridge_bb(r, t$dj, t$dk),
         slope = function(r) 2 * dnorm2_oracle(t$dj, t$dk, r))
  } else {
    list(f = function(r) bridge_bc(r, t$dj),
         slope = function(r) 4 * dnorm2_oracle(t$dj, 0, r / sqrt(2)) / sqrt(2))
  }
}

# The asymptotic variance (times n) of a term's tau residual at r: the
# delta method over the 2 x 2 cells (bb); the Hoeffding projection of tau
# and the threshold's influence integrated over the continuous column by
# the Gauss-Hermite rule of the kernel (24 nodes, the 4 outermost left out).
residual_var_ref <- function(t, r) {
  if (t$kind == "bb") {
    p00 <- pnorm2_oracle(t$dj, t$dk, r)
    s <- sqrt(1 - r^2)
    a <- pnorm((t$dk - r * t$dj) / s)
    b <- pnorm((t$dj - r * t$dk) / s)
    p <- c(p00, pnorm(t$dj) - p00, pnorm(t$dk) - p00)
    g <- 2 * c(1 - a - b, -a, -b)
    return(max(sum(p * g^2) - sum(p * g)^2, 0))
  }
  p0 <- pnorm(t$dj)
  if (r == 0) return(4 / 3 * p0 * (1 - p0))
  m <- 24L
  jacobi <- matrix(0, m, m)
  jacobi[cbind(1:(m - 1), 2:m)] <- jacobi[cbind(2:m, 1:(m - 1))] <- sqrt(1:(m - 1))
  e <- eigen(jacobi, symmetric = TRUE)
  keep <- e$vectors[1, ]^2 > 1e-12
  z <- e$values[keep]
  w <- e$vectors[1, keep]^2
  tau <- bridge_bc(r, t$dj)
  rho <- r / sqrt(2)
  dfdp <- 4 * pnorm(-rho * t$dj / sqrt(1 - rho^2)) - 2
  joint <- pnorm2_oracle(t$dj, z, r)
  if_one <- 2 * (2 * joint - p0 - tau) + dfdp * p0
  if_zero <- 2 * (-(2 * (pnorm(z) - joint) - (1 - p0)) - tau) - dfdp * (1 - p0)
  low <- pnorm((t$dj - r * z) / sqrt(1 - r^2))
  sum(w * (low * if_zero^2 + (1 - low) * if_one^2))
}

# The minimiser of sum_t w_t (F_t(r) - tau_t)^2 on [-0.9999, 0.9999] from
# start: the end whose derivative points out of the interval, else Newton
# steps with the Gauss-Newton curvature inside a halving bracket to
# |step| < 2^-20, the root of the derivative there then found to 1e-15 by
# uniroot() (the kernel's full Newton steps reach it; Gauss-Newton steps
# alone stop up to 1e-7 short of it). Returns the estimate and side.
solve_ref <- function(fs, tau, w, start = 0) {
  bound <- 0.9999
  at <- function(r) {
    e <- vapply(fs, function(f) f$f(r), 0) - tau
    s <- vapply(fs, function(f) f$slope(r), 0)
    c(q = sum(w * e^2) / 2, g = sum(w * e * s), c = sum(w * s^2))
  }
  up <- at(bound)
  lo <- at(-bound)
  if (up[["g"]] < 0 && (lo[["g"]] <= 0 || up[["q"]] <= lo[["q"]])) {
    return(list(estimate = bound, side = 1L))
  }
  if (lo[["g"]] > 0) return(list(estimate = -bound, side = -1L))
  x <- if (abs(start) < bound) start else 0
  a <- -bound
  b <- bound
  for (i in 1:100) {
    d <- at(x)
    if (d[["g"]] < 0) a <- x
    if (d[["g"]] > 0) b <- x
    step <- x - d[["g"]] / d[["c"]]
    nxt <- if (is.finite(step) && step > a && step < b) step else (a + b) / 2
    done <- d[["g"]] == 0 || abs(nxt - x) < 2^-20 || b - a < 2^-20
    x <- nxt
    if (done) break
  }
  near <- c(max(x - 1e-5, a), min(x + 1e-5, b))
  g_near <- c(at(near[1])[["g"]], at(near[2])[["g"]])
  if (g_near[1] < 0 && g_near[2] > 0) {
    x <- stats::uniroot(function(r) at(r)[["g"]], near, f.lower = g_near[1], f.upper = g_near[2],
                        tol = 1e-15)$root
  }
  list(estimate = x, side = 0L)
}

# n times the covariance of the residuals tau_V - F(r; thresholds from the
# margins) of a grid of bb terms (a pair of binary/ordinal variables) at the
# model's K x L table for correlation r, by the delta method over its cells:
# G (diag(pi) - pi pi') G', each row of G a term's influence on every cell,
# that of the collapsed 2 x 2 cell the cell falls in. Also returns the
# thresholds and the table.
grid_cov_ref <- function(terms, r) {
  dx <- sort(unique(terms$dj))
  dy <- sort(unique(terms$dk))
  K <- length(dx) + 1L
  L <- length(dy) + 1L
  cum <- matrix(0, K + 1L, L + 1L)
  cum[K + 1L, -1L] <- c(pnorm(dy), 1)
  cum[-1L, L + 1L] <- c(pnorm(dx), 1)
  g <- expand.grid(a = seq_along(dx), b = seq_along(dy))
  cum[cbind(g$a + 1L, g$b + 1L)] <- pnorm2_oracle(dx[g$a], dy[g$b], r)
  P <- cum[-1L, -1L] - cum[-(K + 1L), -1L] - cum[-1L, -(L + 1L)] + cum[-(K + 1L), -(L + 1L)]
  s <- sqrt(1 - r^2)
  G <- t(vapply(seq_len(nrow(terms)), function(t) {
    i <- match(terms$dj[t], dx)
    j <- match(terms$dk[t], dy)
    a <- pnorm((dy[j] - r * dx[i]) / s)
    b <- pnorm((dx[i] - r * dy[j]) / s)
    m <- matrix(0, K, L)
    m[seq_len(i), seq_len(j)] <- 2 * (1 - a - b)
    m[seq_len(i), -seq_len(j)] <- -2 * a
    m[-seq_len(i), seq_len(j)] <- -2 * b
    c(m)
  }, numeric(K * L)))
  p <- c(P)
  mean_g <- G %*% p
  list(sigma = G %*% (p * t(G)) - mean_g %*% t(mean_g), dx = dx, dy = dy, table = P)
}

# The GLS step of a pooled pair of two ordinal variables whose first
# estimate r1 is at least 0.5 in size (pooled.h):
# W the inverse of grid_cov_ref() with its eigenvalues floored at 0.03 times
# the largest and at 1 / n, taken at r1 (the first estimate), then twice at
# the GLS estimate; each argmin of (F - tau)' W (F - tau) the root of its
# derivative F' W (F - tau) near the previous estimate (from `start`, the
# inverse-variance estimate), by uniroot() to 1e-15. Returns the estimate and
# the effective weights (W F')_t / F'_t, or NULL when a root leaves the
# interval.
gls_ref <- function(terms, n, r1, start) {
  fs <- lapply(seq_len(nrow(terms)), function(i) term_fun(terms[i, ]))
  gradient <- function(r, W) {
    e <- vapply(fs, function(f) f$f(r), 0) - terms$tau
    s <- vapply(fs, function(f) f$slope(r), 0)
    sum(s * (W %*% e))
  }
  at <- r1
  x <- start
  for (round in 1:3) {
    e <- eigen(grid_cov_ref(terms, at)$sigma, symmetric = TRUE)
    floor <- max(0.03 * e$values[1L], 1 / n)
    W <- e$vectors %*% (t(e$vectors) / pmax(e$values, floor))
    near <- c(max(x - 0.05, -0.9999), min(x + 0.05, 0.9999))
    g <- c(gradient(near[1], W), gradient(near[2], W))
    if (!(g[1] < 0 && g[2] > 0)) return(NULL)
    x <- stats::uniroot(gradient, near, W = W, f.lower = g[1], f.upper = g[2], tol = 1e-15)$root
    at <- x
  }
  s <- vapply(fs, function(f) f$slope(x), 0)
  list(estimate = x, weight = c(W %*% s) / s)
}

# One pair's estimate, status ("ok", "boundary" or "weak") and weights
# from its terms (rows of latent_pairs()'s terms, tau already in the form
# its rule takes), its rows n and, for a pair left to the module, the
# module's estimate.
pair_ref <- function(terms, n, pooled, module_estimate = NA) {
  fs <- lapply(seq_len(nrow(terms)), function(i) term_fun(terms[i, ]))
  w <- rep(1, nrow(terms))
  fit <- solve_ref(fs, terms$tau, w)
  v_known <- NULL
  if (pooled && nrow(terms) > 1L) {
    r0 <- fit$estimate
    v <- vapply(seq_len(nrow(terms)), function(i) residual_var_ref(terms[i, ], r0), 0)
    w <- 1 / pmax(v, 1e-6 * max(v))
    if (terms$kind[1] == "bb") w <- pmin(w, 3 * min(w))
    if (abs(r0) <= 0.95) v_known <- v
  }
  if (pooled) fit <- solve_ref(fs, terms$tau, w, start = fit$estimate)
  grid <- length(unique(terms$dj)) >= 2L && length(unique(terms$dk)) >= 2L
  if (pooled && all(terms$kind == "bb") && grid && fit$side == 0L && abs(r0) >= 0.5) {
    gls <- gls_ref(terms, n, r0, fit$estimate)
    if (!is.null(gls)) {
      fit$estimate <- gls$estimate
      w <- gls$weight
    }
  }
  estimate <- if (pooled || fit$side != 0L) fit$estimate else module_estimate
  se <- function(r, v) {
    s <- vapply(fs, function(f) f$slope(r), 0)
    1 / sqrt(n * sum(ifelse(v > 0, s^2 / v, 0)))
  }
  r <- min(max(estimate, -0.95), 0.95)
  var_at <- function(r) vapply(seq_len(nrow(terms)), function(i) residual_var_ref(terms[i, ], r), 0)
  v <- if (is.null(v_known)) var_at(r) else v_known
  v0 <- var_at(0)
  weak <- se(r, v) > 0.5 || se(0, v0) > 0.5
  list(estimate = estimate, status = if (weak) "weak" else if (fit$side != 0L) "boundary" else "ok",
       weight = w)
}

# Minimises each pair's objective sum_t w_t (F_t(r) - tau_t)^2 on
# [-latent_bound, latent_bound] from 0, at the given weights, by the pooled
# estimator's solver: terms is a data frame (or a list of its columns) with
# pair (ids in 1 to n_pairs), kind ("bb" or "bc"), dj, dk (unused for "bc")
# and tau. Returns, per pair id, the estimate (NA for a pair without terms)
# and side (-1 or +1 at the bound, else 0). The tests' handle on the
# kernel's pooled solver (tk_pooled_solve).
solve_pooled <- function(terms, weights, n_pairs, threads = 1L) {
  o <- order(terms$pair)
  width <- tabulate(terms$pair, n_pairs)
  ids <- which(width > 0L)
  estimate <- rep(NA_real_, n_pairs)
  side <- integer(n_pairs)
  if (length(ids)) {
    fit <- .Call(tavrek:::tk_pooled_solve$address, c(0L, cumsum(width[ids])), (terms$kind == "bb")[o],
                 as.double(terms$dj)[o], as.double(terms$dk)[o], as.double(terms$tau)[o],
                 as.double(weights)[o], as.integer(threads))
    estimate[ids] <- fit$estimate
    side[ids] <- fit$side
  }
  list(estimate = estimate, side = side)
}
