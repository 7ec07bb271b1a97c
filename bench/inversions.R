# The exact pure-R route against the module, on the same 1000 inversions.
#
# One module call with 25 binary and 28 continuous variables makes exactly
# 1000 inversions: 25 * 28 = 700 binary-continuous and 25 * 24 / 2 = 300
# binary-binary (the 378 continuous pairs take the sine rule). The pure-R
# route solves each of them as users write it today: optimize() on the same
# squared residual, with pbivnorm::pbivnorm or mvtnorm::pmvnorm as the
# bivariate normal distribution function.

inversion_problem <- function(seed = 5L) {
  set.seed(seed)
  n_bin <- 25L
  n_cont <- 28L
  p <- n_bin + n_cont
  # Thresholds from a 5% to a 95% share at the lower level.
  delta <- stats::qnorm(seq(0.05, 0.95, length.out = n_bin))
  tau <- diag(p)
  phi2 <- function(h, k, r) pbivnorm::pbivnorm(h, k, r)
  for (a in seq_len(n_bin)) {
    for (b in seq_len(p)[-seq_len(a)]) {
      # tau as implied by a latent correlation spread over (-0.95, 0.95).
      r <- stats::runif(1L, -0.95, 0.95)
      tau[a, b] <- if (b <= n_bin) {
        2 * phi2(delta[a], delta[b], r) - 2 * pnorm(delta[a]) * pnorm(delta[b])
      } else {
        4 * phi2(delta[a], 0, r / sqrt(2)) - 2 * pnorm(delta[a])
      }
      tau[b, a] <- tau[a, b]
    }
  }
  cont <- n_bin + seq_len(n_cont)
  tau[cont, cont] <- stats::cor(matrix(stats::rnorm(100L * n_cont), 100L))
  thresholds <- c(as.list(delta), rep(list(numeric(0)), n_cont))
  types <- rep(c("binary", "continuous"), c(n_bin, n_cont))
  pairs <- which(upper.tri(tau) & row(tau) <= n_bin, arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  list(tau = tau, column_variable = seq_len(p), types = types,
       thresholds = thresholds, delta = delta, n_bin = n_bin, pairs = pairs)
}

module_inversions <- function(prob) {
  .Call("_tavrek_estimate_latent_correlation_cpp", prob$tau,
        prob$column_variable, prob$types, prob$thresholds, PACKAGE = "tavrek")
}

# The route users write: one optimize() per pair, the residual of the same
# bridge, the same interval and tolerance. `phi2(h, k, r)` is P(X <= h, Y <= k).
r_route_inversions <- function(prob, phi2) {
  tol <- .Machine$double.eps^0.25
  out <- numeric(nrow(prob$pairs))
  for (i in seq_len(nrow(prob$pairs))) {
    a <- prob$pairs[i, 1L]
    b <- prob$pairs[i, 2L]
    tau <- prob$tau[a, b]
    da <- prob$delta[a]
    f <- if (b <= prob$n_bin) {
      db <- prob$delta[b]
      function(r) (2 * phi2(da, db, r) - 2 * pnorm(da) * pnorm(db) - tau)^2
    } else {
      function(r) (4 * phi2(da, 0, r / sqrt(2)) - 2 * pnorm(da) - tau)^2
    }
    out[i] <- stats::optimize(f, c(-0.9999, 0.9999), tol = tol)$minimum
  }
  out
}

phi2_pbivnorm <- function(h, k, r) pbivnorm::pbivnorm(h, k, r)
phi2_mvtnorm <- function(h, k, r) {
  as.numeric(mvtnorm::pmvnorm(upper = c(h, k), corr = matrix(c(1, r, r, 1), 2L)))
}

bench_inversions <- function(reps = 5L) {
  prob <- inversion_problem()
  stopifnot(nrow(prob$pairs) == 1000L)
  module <- module_inversions(prob)[prob$pairs]
  via_pbivnorm <- r_route_inversions(prob, phi2_pbivnorm)
  via_mvtnorm <- r_route_inversions(prob, phi2_mvtnorm)
  secs <- side_by_side(
    list(module = function() module_inversions(prob),
         pbivnorm = function() r_route_inversions(prob, phi2_pbivnorm),
         mvtnorm = function() r_route_inversions(prob, phi2_mvtnorm)),
    reps = reps, inner = c(module = 20L))
  what <- "1000 inversions (700 bin-cont, 300 bin-bin)"
  ratio <- secs[["pbivnorm"]] / secs[["module"]]
  add_row("2. pure-R route", paste0(what, ": optimize() + pbivnorm / module, time"),
          fmt_ratio(ratio), ">= 100x", ratio >= 100)
  add_row("2. pure-R route", "optimize() + pbivnorm: largest absolute difference of the results",
          sprintf("%.2g", max(abs(via_pbivnorm - module))))
  ratio <- secs[["mvtnorm"]] / secs[["module"]]
  add_row("2. pure-R route", paste0(what, ": optimize() + mvtnorm / module, time"),
          fmt_ratio(ratio), ">= 100x", ratio >= 100)
  add_row("2. pure-R route", "optimize() + mvtnorm: largest absolute difference of the results",
          sprintf("%.2g", max(abs(via_mvtnorm - module))))
  invisible(secs)
}
