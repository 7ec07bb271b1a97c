# Benchmark 8: the cost of the standard errors. latent_cor(se = TRUE)
# against se = FALSE on mixed data (half continuous on exp() margins, a
# quarter binary, a quarter 4-level ordinal), side by side on one thread, at
# (n, p) = (2000, 40) and (5000, 100); and vcov()'s time, which recomputes
# every pair's per-row terms and their cross-products (timed once at the
# larger size, where it takes far longer than the fits).
# inference_versions.R sets the same figures beside another version.

bench_inference <- function(reps = 5L, sizes = list(c(2000L, 40L), c(5000L, 100L)),
                            seed = 47L) {
  old <- options(tavrek.threads = 1L)
  on.exit(options(old))
  secs <- NULL
  for (size in sizes) {
    n <- size[1L]
    p <- size[2L]
    sim <- sim_mixed(n, p, seed, margins = "exp")
    fit <- tavrek::latent_cor(sim$x, se = TRUE)
    secs <- side_by_side(list(
      plain = function() tavrek::latent_cor(sim$x),
      se = function() tavrek::latent_cor(sim$x, se = TRUE)
    ), reps = reps)
    t0 <- bench::hires_time()
    invisible(stats::vcov(fit))
    secs[["vcov"]] <- bench::hires_time() - t0
    ratio <- secs[["se"]] / secs[["plain"]]
    add_row("8. inference", sprintf(
      "n = %d, p = %d mixed, one thread: time of latent_cor(se = TRUE) / se = FALSE (%.3f s / %.3f s)",
      n, p, secs[["se"]], secs[["plain"]]), fmt_ratio(ratio), "<= 2x", ratio <= 2)
    add_row("8. inference", sprintf(
      "n = %d, p = %d mixed, one thread: time of vcov() (%d x %d) / latent_cor(se = FALSE)",
      n, p, nrow(fit$pairs), nrow(fit$pairs)), fmt_ratio(secs[["vcov"]] / secs[["plain"]]))
  }
  invisible(secs)
}
