# Benchmark 8: the cost of the standard errors. latent_cor(se = TRUE)
# against se = FALSE on mixed data (half continuous on exp() margins, a
# quarter binary, a quarter 4-level ordinal), side by side; and vcov()'s
# time, which recomputes every pair's per-row terms.

bench_inference <- function(reps = 5L, n = 2000L, p = 40L, seed = 47L) {
  sim <- sim_mixed(n, p, seed, margins = "exp")
  fit <- tavrek::latent_cor(sim$x, se = TRUE)
  secs <- side_by_side(list(
    plain = function() tavrek::latent_cor(sim$x),
    se = function() tavrek::latent_cor(sim$x, se = TRUE),
    vcov = function() stats::vcov(fit)
  ), reps = reps)
  ratio <- secs[["se"]] / secs[["plain"]]
  add_row("8. inference", sprintf(
    "n = %d, p = %d mixed: time of latent_cor(se = TRUE) / se = FALSE (%.3f s / %.3f s)",
    n, p, secs[["se"]], secs[["plain"]]), fmt_ratio(ratio), "<= 4x", ratio <= 4)
  add_row("8. inference", sprintf(
    "n = %d, p = %d mixed: time of vcov() (%d x %d) / latent_cor(se = FALSE)",
    n, p, nrow(fit$pairs), nrow(fit$pairs)), fmt_ratio(secs[["vcov"]] / secs[["plain"]]))
  invisible(secs)
}
