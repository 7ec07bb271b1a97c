# The nearest correlation matrix in the Frobenius norm, by the quadratically
# convergent Newton method of
#
#   H. Qi and D. Sun (2006). A quadratically convergent Newton method for
#   computing the nearest correlation matrix. SIAM Journal on Matrix
#   Analysis and Applications 28(2), 360-385.
#
# The problem min ||X - G||_F / 2 over X positive semi-definite with unit
# diagonal has the unconstrained, convex, once differentiable dual
#
#   theta(y) = ||(G + diag(y))_+||_F^2 / 2 - sum(y),
#
# where A_+ is the projection of the symmetric A onto the positive
# semi-definite cone (its negative eigenvalues set to 0). The gradient
# F(y) = diag((G + diag(y))_+) - 1 is strongly semismooth; its root y* gives
# the answer X* = (G + diag(y*))_+. Each Newton step solves V d = -F(y) for an
# element V of the generalised Jacobian of F by conjugate gradients
# preconditioned with V's diagonal, then backtracks on theta (Armijo), as in
# the paper's Newton-CG algorithm. For this problem every such V is positive
# definite at the solution (the constraints are nondegenerate), which gives
# the quadratic rate: a handful of eigendecompositions where alternating
# projections take tens to hundreds.

# Eigenvalues of a correlation matrix computed from exact pairwise
# estimates sit at or above about 1e-15 of noise when it is positive
# semi-definite; anything below this is a real violation.
psd_tolerance <- 1e-8

# Stops when ||diag(X) - 1||_2 is below this times sqrt(p), some 1e-9 per
# diagonal entry: X is then within about that distance of the exact nearest
# correlation matrix, and rescaling its diagonal to 1 moves it by no more.
# The eigendecompositions' own rounding puts a floor near 1e-12 per entry.
newton_tolerance <- 1e-9

# The result's eigenvalues are floored at this fraction of the largest, then
# its diagonal is rescaled to 1, so that it is positive definite (the exact
# projection of an indefinite matrix is singular) and solve() and chol() work
# on it, as they did on Matrix::nearPD()'s result, which applies the same
# kind of floor by default (posd.tol = 1e-8). The price is a small move away
# from the exact projection, growing with the number of eigenvalues floored
# and the largest one: 4e-8 to 2e-7 (Frobenius) on the tests' 5 x 5 and
# 8 x 8 cases, 2.4e-4 on bench/nearest.R's p = 800 matrix (266 floored,
# largest 214), where the distance to the input grows by 3.4e-5 in 5.05.
eigen_floor <- 1e-8

# R, or its nearest correlation matrix when R is not positive
# semi-definite. Variables whose off-diagonal entries are all NA are left
# out; any other NA leaves the matrix as it is, with a warning.
#
# A Cholesky factorisation, some 1/25 of an eigendecomposition's cost at
# p = 1000, sorts the matrices first. One it accepts is positive definite
# and only needs its smallest eigenvalue for the record. One it refuses
# goes straight to the full decomposition that the Newton method starts
# from (at y = 0 when the diagonal is 1), which also gives the smallest
# eigenvalue; the values-only decomposition that would otherwise precede it
# is saved. A refused matrix with no eigenvalue below -psd_tolerance (a
# semi-definite one) is left as it is, as before.
nearest_correlation <- function(R) {
  out <- list(R = R, adjusted = FALSE, min_eigenvalue = NA_real_)
  defined <- which(rowSums(!is.na(R)) > 1L)
  block <- R[defined, defined, drop = FALSE]
  if (length(defined) < 2L) return(out)
  if (anyNA(block)) {
    warn("some latent correlations are NA; the matrix was not checked for positive ",
         "definiteness")
    return(out)
  }
  if (cholesky_accepts(block)) {
    out$min_eigenvalue <- min(eigen(block, symmetric = TRUE, only.values = TRUE)$values)
    return(out)
  }
  G <- (block + t(block)) / 2
  start <- dual_state(G, y = 1 - diag(G))
  out$min_eigenvalue <- min(start$values)
  if (out$min_eigenvalue < -psd_tolerance) {
    near <- nearest_correlation_newton(G, start = start)
    dimnames(near) <- dimnames(block)
    out$R[defined, defined] <- near
    out$adjusted <- TRUE
  }
  out
}

cholesky_accepts <- function(A) {
  !inherits(tryCatch(chol(A), error = function(e) e), "error")
}

# The nearest correlation matrix to the symmetric matrix G (unit diagonal
# not required), floored and with its diagonal set to exactly 1. `start` is
# the dual state at y = 1 - diag(G) when the caller has it already.
nearest_correlation_newton <- function(G, tol = newton_tolerance, max_iter = 100L,
                                       start = NULL) {
  G <- (G + t(G)) / 2
  p <- nrow(G)
  tol <- tol * sqrt(p)
  state <- if (is.null(start)) dual_state(G, y = 1 - diag(G)) else start
  for (iter in seq_len(max_iter)) {
    norm_F <- sqrt(sum(state$F^2))
    if (norm_F <= tol) break
    # A relative residual of min(0.1, ||F||) keeps the rate quadratic and
    # the early steps cheap; the small shift keeps the system definite away
    # from the solution, where V may be singular.
    d <- newton_direction(state, rhs = -state$F, shift = 1e-8 * min(1, norm_F),
                          rel_tol = min(0.1, norm_F))
    state <- armijo_step(G, state, d)
  }
  if (sqrt(sum(state$F^2)) > tol) {
    warn("the nearest correlation matrix did not converge: after ", max_iter,
         " Newton steps the diagonal is off by ", format(sqrt(sum(state$F^2)), digits = 3),
         " (Euclidean norm)")
  }
  floored_correlation(state)
}

# Everything a Newton step needs at the dual point y: the eigendecomposition
# of G + diag(y) (eigenvalues decreasing), the dual objective and gradient.
dual_state <- function(G, y) {
  A <- G
  diag(A) <- diag(A) + y
  e <- eigen(A, symmetric = TRUE)
  pos <- pmax(e$values, 0)
  r <- sum(pos > 0)
  P1 <- e$vectors[, seq_len(r), drop = FALSE]
  list(y = y, values = e$values, vectors = e$vectors, r = r,
       theta = sum(pos^2) / 2 - sum(y),
       F = rowSums(P1^2 * rep(pos[seq_len(r)], each = nrow(A))) - 1)
}

# The backtracking line search of the paper: the largest step rho^m with
# theta(y + rho^m d) <= theta(y) + sigma rho^m F'd. Close to the solution
# the decrease F'd is below the rounding error of theta (a sum of squared
# eigenvalues), so the test says nothing; there the full Newton step is
# taken when it reduces ||F||, as it does in the quadratic phase.
armijo_step <- function(G, state, d, rho = 0.5, sigma = 1e-4, max_halvings = 30L) {
  slope <- sum(state$F * d)
  lost_in_rounding <- -slope <= 64 * .Machine$double.eps * max(1, abs(state$theta))
  step <- 1
  for (m in 0:max_halvings) {
    trial <- dual_state(G, state$y + step * d)
    if (trial$theta <= state$theta + sigma * step * slope) return(trial)
    if (m == 0L && lost_in_rounding && sum(trial$F^2) < sum(state$F^2)) return(trial)
    step <- step * rho
  }
  trial
}

# The element of the generalised Jacobian of F at the state, as the operator
# h -> V h = diag(P (Omega o (P' diag(h) P)) P'), with P the eigenvectors and
# Omega_ij = 1 for two positive eigenvalues, lambda_i / (lambda_i - lambda_j)
# for lambda_i > 0 >= lambda_j, 0 for two non-positive ones (Qi and Sun's
# choice of V). Omega is only non-trivial off the positive block, so
# V h costs O(p^2 k) with k the smaller of the numbers of positive and
# non-positive eigenvalues: from the positive side directly, or from the
# other side through V h = h - diag(P ((1 - Omega) o ...) P'), since
# Omega = 1 everywhere would give V = I.
jacobian_operator <- function(state) {
  p <- length(state$values)
  r <- state$r
  lambda <- state$values
  P <- state$vectors
  pos <- seq_len(r)
  neg <- setdiff(seq_len(p), pos)
  nu <- if (r > 0L && r < p) outer(lambda[pos], lambda[neg], function(a, b) a / (a - b)) else
    matrix(0, r, p - r)
  from_positive <- r <= p - r
  # Weights of the chosen side's rows against every column of P' diag(h) P,
  # off-diagonal blocks counted twice for their transposed copies.
  if (from_positive) {
    side <- pos
    weights <- cbind(matrix(1, r, r), 2 * nu)
  } else {
    side <- neg
    weights <- cbind(2 * t(1 - nu), matrix(1, p - r, p - r))
  }
  PS <- P[, side, drop = FALSE]
  # Held transposed: with the reference BLAS, t(A) %*% B runs about twice as
  # fast as crossprod(A, B) here.
  tPS <- t(PS)
  Q <- P^2
  part <- rowSums((Q[, side, drop = FALSE] %*% weights) * Q)
  diagonal <- if (from_positive) part else 1 - part
  list(apply = function(h) {
    part <- rowSums((PS %*% (weights * (tPS %*% (h * P)))) * P)
    if (from_positive) part else h - part
  }, diagonal = diagonal)
}

# Solves (V + shift I) d = rhs by conjugate gradients preconditioned with
# V's diagonal, to a residual of rel_tol ||rhs||.
newton_direction <- function(state, rhs, shift, rel_tol, max_iter = 200L) {
  V <- jacobian_operator(state)
  precond <- pmax(V$diagonal, 1e-8) + shift
  d <- numeric(length(rhs))
  res <- rhs
  z <- res / precond
  dir <- z
  rz <- sum(res * z)
  target <- rel_tol * sqrt(sum(rhs^2))
  for (k in seq_len(max_iter)) {
    Vdir <- V$apply(dir) + shift * dir
    a <- rz / sum(dir * Vdir)
    d <- d + a * dir
    res <- res - a * Vdir
    if (sqrt(sum(res^2)) <= target) break
    z <- res / precond
    rz_next <- sum(res * z)
    dir <- z + (rz_next / rz) * dir
    rz <- rz_next
  }
  d
}

# X = (G + diag(y))_+ from the state, eigenvalues floored at eigen_floor
# times the largest, then scaled to unit diagonal (a congruence, so it stays
# positive definite).
floored_correlation <- function(state) {
  lambda <- pmax(state$values, eigen_floor * max(state$values))
  X <- tcrossprod(state$vectors * rep(sqrt(lambda), each = nrow(state$vectors)))
  s <- 1 / sqrt(diag(X))
  X <- X * outer(s, s)
  diag(X) <- 1
  (X + t(X)) / 2
}
