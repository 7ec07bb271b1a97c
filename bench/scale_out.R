# Scale: missing values against complete data, workers against the
# sequential plan, the sequential plan against the previous release, and the
# peak R heap at a million rows.
#
# The baseline of the third figure is another installation of tavrek (the
# main branch before this work), named by the environment variable
# TAVREK_BASE_LIB (its library path); without it that row is skipped. The
# two versions run in separate R processes, interleaved round by round.
#
# The parallel figures take three rounds, each a sequential (or latentcor)
# run, then two runs under 8 freshly started workers: the first also loads
# tavrek in each of them, as a session's first call would; the second is
# every later call of a session that keeps its plan. The figure compares
# the medians of the later calls, and the row shows the first calls' too.
# The machine's load average, read before and after, is part of the
# figure: other processes share the cores.

bench_scale_out <- function(reps = 5L) {
  # 10% of the cells missing at random, scattered over every column.
  with_gaps <- function(x, seed) {
    set.seed(seed)
    x[sample(length(x), round(0.1 * length(x)))] <- NA
    x
  }
  for (np in list(c(2000L, 100L), c(10000L, 50L))) {
    sim <- sim_mixed(np[1L], np[2L], seed = 61L)
    gaps <- with_gaps(sim$x, 62L)
    secs <- side_by_side(
      list(complete = function() tavrek::latent_cor(sim$x),
           missing = function() suppressWarnings(tavrek::latent_cor(gaps))),
      reps = reps)
    ratio <- secs[["missing"]] / secs[["complete"]]
    add_row("7. scale", sprintf(
      "(n, p) = (%d, %d), mixed: time with 10%% of cells missing / time on the same data complete",
      np[1L], np[2L]), sprintf("%.2fx", ratio), "<= 1.5x", ratio <= 1.5)
  }

  for (np in list(c(500L, 1000L), c(1000L, 800L))) {
    sim <- sim_mixed(np[1L], np[2L], seed = 63L)
    fit <- function() suppressWarnings(tavrek::latent_cor(sim$x, pd = FALSE))
    r <- against_workers(fit, fit)
    ratio <- stats::median(r$base) / stats::median(r$par)
    add_row("7. scale", sprintf(paste(
      "(n, p) = (%d, %d), pd = FALSE: sequential %s s / plan(multisession, workers = 8) %s s",
      "(later calls; first calls %s s, %.1fx; medians of %d interleaved rounds; load average",
      "%.1f before, %.1f after; results identical: %s)"),
      np[1L], np[2L], r$base_text, r$par_text, r$first_text,
      stats::median(r$base) / stats::median(r$first), length(r$base), r$load[1L], r$load[2L],
      if (identical(r$base_value, r$par_value)) "yes" else "NO"),
      sprintf("%.2fx", ratio), ">= 5x", ratio >= 5)
  }

  # latentcor's approx method, the fastest incumbent, against 8 workers on
  # data it models (3-level ordinals), its nearest-matrix step off as ours.
  sim <- sim_mixed(500L, 1000L, seed = 65L, ord_levels = 3L)
  lc <- as_latentcor_data(sim)
  r <- against_workers(function() run_latentcor(lc, "approx"),
                       function() suppressWarnings(tavrek::latent_cor(sim$x, pd = FALSE)))
  ratio <- stats::median(r$base) / stats::median(r$par)
  add_row("7. scale", sprintf(paste(
    "(n, p) = (500, 1000), 3-level ordinals, no nearest-matrix step: latentcor approx %s s /",
    "latent_cor under plan(multisession, workers = 8) %s s (later calls; first calls %s s,",
    "%.1fx; medians of %d interleaved rounds; load average %.1f before, %.1f after)"),
    r$base_text, r$par_text, r$first_text, stats::median(r$base) / stats::median(r$first),
    length(r$base), r$load[1L], r$load[2L]),
    sprintf("%.2fx", ratio), ">= 5x", ratio >= 5)

  base_lib <- Sys.getenv("TAVREK_BASE_LIB")
  if (nzchar(base_lib)) {
    here <- dirname(system.file(package = "tavrek"))
    rounds <- vapply(seq_len(reps), function(i) {
      c(base = sequential_call_seconds(base_lib), new = sequential_call_seconds(here),
        average = sequential_call_seconds(here, "average"))
    }, numeric(3))
    ratio <- stats::median(rounds["new", ]) / stats::median(rounds["base", ])
    add_row("7. scale", sprintf(paste(
      "(n, p) = (1000, 20), sequential plan: time / time of the previous version (%s),",
      "medians of %d interleaved processes (%.1f ms / %.1f ms)"),
      base_lib, reps, 1e3 * stats::median(rounds["new", ]), 1e3 * stats::median(rounds["base", ])),
      sprintf("%.3f", ratio), "<= 1.05", ratio <= 1.05)
    # The previous version had only the averaging rule: the same estimator
    # on both sides.
    ratio <- stats::median(rounds["average", ]) / stats::median(rounds["base", ])
    add_row("7. scale", sprintf(paste(
      "the same with ordinal = \"average\", the previous version's estimator (%.1f ms / %.1f ms)"),
      1e3 * stats::median(rounds["average", ]), 1e3 * stats::median(rounds["base", ])),
      sprintf("%.3f", ratio))
  }

  sim <- sim_mixed(1e6L, 20L, seed = 65L)
  input <- as.numeric(utils::object.size(sim$x))
  peak <- peak_heap_bytes(function() tavrek::latent_cor(sim$x))
  add_row("7. scale", sprintf(paste(
    "n = 1e6, p = 20 (30 observed columns), complete: peak R heap (gc max used, full collection",
    "every 100 allocations) / input = %.0f MB / %.0f MB"), peak / 2^20, input / 2^20),
    sprintf("%.1fx", peak / input), "<= 5x", peak / input <= 5)
  invisible(NULL)
}

# Rounds of base() under the sequential plan, then par() twice under
# plan(multisession, workers = 8), the workers started before the timing
# (as a session that uses them would have them). Returns the seconds of
# each (first and later calls under workers apart), as text too, the last
# values and the load average before and after.
against_workers <- function(base, par, rounds = 3L) {
  load_before <- load_average()
  base_secs <- first_secs <- par_secs <- numeric(rounds)
  oplan <- future::plan(future::sequential)
  for (i in seq_len(rounds)) {
    future::plan(future::sequential)
    base_secs[i] <- timed(base_value <- base())
    future::plan(future::multisession, workers = 8L)
    invisible(future::value(future::future(NULL)))
    first_secs[i] <- timed(par())
    par_secs[i] <- timed(par_value <- par())
  }
  future::plan(oplan)
  text <- function(secs) paste(sprintf("%.1f", secs), collapse = ", ")
  list(base = base_secs, first = first_secs, par = par_secs, base_text = text(base_secs),
       first_text = text(first_secs), par_text = text(par_secs), base_value = base_value,
       par_value = par_value, load = c(load_before, load_average()))
}

load_average <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg", warn = FALSE), " ")[[1L]][1L])
}

timed <- function(expr) {
  t0 <- bench::hires_time()
  force(expr)
  as.numeric(bench::hires_time() - t0)
}
