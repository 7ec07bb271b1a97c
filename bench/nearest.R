# The nearest correlation matrix at p = 800: latent_cor's step (Qi and Sun's
# Newton method) against Matrix::nearPD(corr = TRUE), which latent_cor used
# before, on the same indefinite matrix of pairwise estimates: those of
# sim_mixed(1000, 800) with pd = FALSE. Each is timed as latent_cor runs it
# (ours with its positive semi-definiteness check; nearPD with its defaults,
# its final eigenvalue floor included), side by side. Their results differ
# by about nearPD's own convergence tolerance (it stops on a relative change
# of 1e-7 in its iterate); the distance to nearPD run to conv.tol = 1e-10 is
# reported too.
bench_nearest <- function(n = 1000L, p = 800L, reps = 5L, seed = 42L) {
  sim <- sim_mixed(n, p, seed)
  G <- tavrek::latent_cor(sim$x, pd = FALSE)$R_pointwise
  ours <- function() tavrek:::nearest_correlation(G)
  theirs <- function(conv_tol = 1e-7) {
    Matrix::nearPD(G, corr = TRUE, base.matrix = TRUE, conv.tol = conv_tol, maxit = 1000L)
  }
  fit <- ours()
  stopifnot(fit$adjusted)
  near <- theirs()
  tight <- theirs(1e-10)
  secs <- side_by_side(list(ours = ours, nearPD = theirs), reps = reps)
  ratio <- secs[["nearPD"]] / secs[["ours"]]
  label <- sprintf("p = %d, pairwise estimates of sim_mixed(%d, %d) (smallest eigenvalue %.2f)",
                   p, n, p, fit$min_eigenvalue)
  add_row("9. nearest matrix", sprintf(
    "%s: time of Matrix::nearPD(corr = TRUE) (%d iterations, %.1f s) / Newton step (%.1f s)",
    label, near$iterations, secs[["nearPD"]], secs[["ours"]]),
    fmt_ratio(ratio), ">= 5x", ratio >= 5)
  frob <- function(a, b) norm(unname(as.matrix(a)) - unname(as.matrix(b)), "F")
  add_row("9. nearest matrix", sprintf(
    "same matrix: Frobenius distance to nearPD at its defaults; at conv.tol = 1e-10 (%d iterations): %.1e",
    tight$iterations, frob(fit$R, tight$mat)),
    sprintf("%.1e", frob(fit$R, near$mat)), "", NA)
  add_row("9. nearest matrix", sprintf(
    "same matrix: distance to the input, Newton step minus nearPD at 1e-10 (Newton %.8f, nearPD defaults %.8f)",
    frob(fit$R, G), frob(near$mat, G)), sprintf("%.1e", frob(fit$R, G) - frob(tight$mat, G)), "", NA)
  invisible(NULL)
}
