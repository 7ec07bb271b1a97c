# The nearest correlation matrix (Qi and Sun's Newton method): agreement
# with Matrix::nearPD, the properties of a correlation matrix, and the
# projection's optimality.

# Input matrices, each not positive semi-definite.
nearest_cases <- function() {
  # Two variables each close to a third but far from each other.
  small <- matrix(c(1, 0.9, 0.9, 0, 0,
                    0.9, 1, 0.9, 0, 0,
                    0.9, 0.9, 1, -0.9, 0,
                    0, 0, -0.9, 1, 0.5,
                    0, 0, 0, 0.5, 1), 5)
  # Pairwise estimates from three blocks of rows, each observing two of a,
  # b, c, that no correlation matrix fits (a ~ b, a ~ c, b ~ -c), beside a
  # binary and a continuous variable observed on every row, and a variable
  # never observed: its NA row and column stay.
  set.seed(11)
  n <- 40
  u <- rnorm(3 * n)
  noisy <- function(v) v + rnorm(length(v), sd = 0.3)
  blank <- rep(NA_real_, n)
  first <- 1:n
  second <- n + 1:n
  third <- 2 * n + 1:n
  x <- data.frame(a = c(noisy(u[first]), noisy(u[second]), blank),
                  b = c(noisy(u[first]), blank, noisy(u[third])),
                  c = c(blank, noisy(u[second]), -noisy(u[third])),
                  d = as.numeric(noisy(u) > 0), e = noisy(rnorm(3 * n)), empty = NA_real_)
  x$e[c(3, 50, 100)] <- NA
  pairwise <- suppressWarnings(latent_cor(x, pd = FALSE))$R_pointwise
  # A rank-2 correlation matrix with small symmetric noise: the nearest
  # correlation matrix has many eigenvalues at (or floored near) zero.
  loadings <- cbind(seq(-0.9, 0.9, length.out = 8), rep(c(0.3, -0.3), 4))
  loadings <- loadings / sqrt(rowSums(loadings^2))
  near_singular <- tcrossprod(loadings)
  noise <- matrix(rnorm(64, sd = 1e-3), 8)
  near_singular <- near_singular + (noise + t(noise)) / 2
  diag(near_singular) <- 1
  list(small = small, pairwise = pairwise, near_singular = near_singular)
}

test_that("the nearest correlation matrix agrees with nearPD and is a correlation matrix", {
  for (label in names(nearest_cases())) {
    G <- nearest_cases()[[label]]
    fit <- nearest_correlation(G)
    defined <- which(rowSums(!is.na(G)) > 1L)
    expect_true(fit$adjusted, label = label)
    # From the full decomposition the Newton method starts from, so equal to
    # the values-only one up to rounding.
    expect_equal(fit$min_eigenvalue, min(eigen(G[defined, defined], only.values = TRUE)$values),
                 tolerance = 1e-12, label = label)
    expect_lt(fit$min_eigenvalue, -psd_tolerance)
    # Variables with no estimate keep their NA row and column.
    expect_identical(is.na(fit$R), is.na(G) & !(row(G) %in% defined & col(G) %in% defined),
                     label = label)
    X <- fit$R[defined, defined]
    Gd <- G[defined, defined]
    expect_identical(X, t(X), label = label)
    expect_identical(unname(diag(X)), rep(1, length(defined)), label = label)
    expect_gt(min(eigen(X, only.values = TRUE)$values), 0, label = label)
    # nearPD stops on a relative change of conv.tol in its iterate, 1e-7 by
    # default. Observed distances at the default: small 2.3e-8, pairwise
    # 1.4e-8, near_singular 3.5e-7; at conv.tol = 1e-12: 2.8e-11, 1.6e-13,
    # 3.5e-12.
    skip_if_not_installed("Matrix")
    for (conv_tol in c(1e-7, 1e-12)) {
      near <- as.matrix(Matrix::nearPD(Gd, corr = TRUE, conv.tol = conv_tol, maxit = 1000)$mat)
      expect_lt(norm(X - near, "F"), 1e-6, label = paste(label, conv_tol))
    }
  }
})

test_that("the nearest correlation matrix is the projection: optimal and a fixed point", {
  set.seed(5)
  for (label in names(nearest_cases())) {
    G <- nearest_cases()[[label]]
    defined <- which(rowSums(!is.na(G)) > 1L)
    G <- G[defined, defined]
    X <- nearest_correlation(G)$R
    # X is the projection of G onto the convex set of correlation matrices
    # exactly when <G - X, C - X> <= 0 for every correlation matrix C. Try
    # the identity, random correlation matrices of every rank (below -0.003
    # on these cases) and nearPD's answer at a tight tolerance, which is
    # within 1e-11 of X, so that a matrix off the projection by more than
    # about 1e-5 gives a positive product (observed: below 2e-17).
    p <- nrow(G)
    others <- c(list(diag(p)), lapply(c(1, 2, p), function(k) {
      f <- matrix(rnorm(p * k), p, k)
      stats::cov2cor(tcrossprod(f) + diag(1e-12, p))
    }))
    if (requireNamespace("Matrix", quietly = TRUE)) {
      others <- c(others, list(as.matrix(Matrix::nearPD(G, corr = TRUE, conv.tol = 1e-12,
                                                         maxit = 1000)$mat)))
    }
    for (C in others) expect_lt(sum((G - X) * (C - X)), 1e-10, label = label)
    # Projecting it again leaves it where it is (observed: below 3e-15).
    expect_false(nearest_correlation(X)$adjusted, label = label)
    expect_lt(norm(nearest_correlation_newton(X) - X, "F"), 1e-12, label = label)
  }
})

test_that("a positive semi-definite matrix is left as it is", {
  # Singular (rank 1, eigenvalues 4 and three at about 1e-16 of either sign)
  # and the identity: neither is adjusted.
  for (R in list(matrix(1, 4, 4), diag(3))) {
    fit <- nearest_correlation(R)
    expect_identical(fit$R, R)
    expect_false(fit$adjusted)
    expect_gt(fit$min_eigenvalue, -psd_tolerance)
  }
})

test_that("a Newton iteration that does not converge says so", {
  G <- nearest_cases()$small
  expect_warning(nearest_correlation_newton(G, max_iter = 1L),
                 "^the nearest correlation matrix did not converge: after 1 Newton steps the diagonal is off by ",
                 class = "tavrek_warning")
})
