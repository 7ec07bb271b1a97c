# Growth of latent_cor in the number of variables at n = 1000, and its peak
# memory against what it must hold anyway: the input, the p x p estimate and
# the tau matrix of the observed columns.
#
# Timed twice: as users call it (pd = TRUE, which runs Matrix::nearPD, cubic
# in p, whenever the pairwise estimates are not positive semi-definite) and
# with pd = FALSE, the pairwise estimator alone.

bench_scaling <- function(ps = c(100L, 200L, 400L), n = 1000L, reps = 5L, seed = 43L) {
  sims <- lapply(ps, function(p) sim_mixed(n, p, seed))
  fits <- lapply(sims, function(sim) tavrek::latent_cor(sim$x))
  default <- lapply(sims, function(sim) function() tavrek::latent_cor(sim$x))
  pairwise <- lapply(sims, function(sim) function() tavrek::latent_cor(sim$x, pd = FALSE))
  names(default) <- paste0("pd", ps)
  names(pairwise) <- paste0("nopd", ps)
  secs <- side_by_side(c(default, pairwise), reps = reps)
  for (i in seq_along(ps)[-1L]) {
    adjusted <- c(fits[[i - 1L]]$adjusted, fits[[i]]$adjusted)
    add_row("5. scaling in p", sprintf(
      "n = %d: time at p = %d / time at p = %d, pd = TRUE (nearPD ran: %s)",
      n, ps[i], ps[i - 1L], paste(ifelse(adjusted, "yes", "no"), collapse = ", ")),
      sprintf("%.2f", secs[[i]] / secs[[i - 1L]]), "about 4 (quadratic)")
    add_row("5. scaling in p", sprintf(
      "n = %d: time at p = %d / time at p = %d, pd = FALSE", n, ps[i], ps[i - 1L]),
      sprintf("%.2f", secs[[length(ps) + i]] / secs[[length(ps) + i - 1L]]),
      "about 4 (quadratic)")
  }
  for (i in seq_along(ps)) {
    sim <- sims[[i]]
    peak <- peak_heap_bytes(function() tavrek::latent_cor(sim$x))
    floor_bytes <- as.numeric(utils::object.size(sim$x)) +
      8 * ps[i]^2 + 8 * length(fits[[i]]$tau)
    add_row("5. scaling in p", sprintf(paste(
      "n = %d, p = %d (%d observed columns), pd = TRUE: peak R heap (gc max used, full collection every 100 allocations)",
      "/ (input + p x p + tau) = %.1f MB / %.1f MB"),
      n, ps[i], ncol(fits[[i]]$tau), peak / 2^20, floor_bytes / 2^20),
      sprintf("%.1f", peak / floor_bytes), "a small multiple")
  }
  invisible(secs)
}
