# The compiled kernels: the whole call on one thread against the previous
# release, against latentcor's "approx" method, and on the machine's cores;
# the cost of the standard errors, of missing values and of the nearest
# matrix; the peak R heap at a million rows; a microbiome-sized table.
#
# The previous release is another installation of tavrek, named by the
# environment variable TAVREK_BASE_LIB (its library path); without it those
# rows are skipped. Every timing runs in a fresh R process (the data are
# simulated there, one warm-up call, then the timed calls), and the
# processes of the methods compared alternate round by round, so that drift
# of the machine's speed hits them alike. A figure is the median over the
# rounds of the ratio within each round.

# The R code that runs `call` (R code over `sim`, made by `data`) on the
# tavrek of `lib` (NULL: the installed one): `inner` timed calls after one
# warm-up, printing their median seconds. With `barrier` (a file path) the
# process writes `barrier`.ready after its warm-up and starts timing only
# once `barrier` exists, so that processes started together time their
# calls at the same moment.
timing_code <- function(lib, data, call, inner = 1L, barrier = NULL) {
  paste0(
    if (!is.null(lib)) paste0(".libPaths(c('", lib, "', .libPaths()));"),
    "suppressPackageStartupMessages(library(tavrek)); source('common.R');",
    "sim <- ", data, "; f <- function() suppressWarnings(", call, ");",
    "invisible(f());",
    if (!is.null(barrier)) paste0(
      "file.create('", barrier, ".ready');",
      "while (!file.exists('", barrier, "')) Sys.sleep(0.01);"),
    "t <- vapply(seq_len(", inner, "), function(i) {",
    "t0 <- bench::hires_time(); invisible(f()); bench::hires_time() - t0 }, 0);",
    "cat(stats::median(t), '\\n')")
}

# Median seconds of `call` in a fresh process (timing_code()).
process_seconds <- function(lib, data, call, inner = 1L) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote(timing_code(lib, data, call, inner))), stdout = TRUE)
  as.numeric(out[length(out)])
}

# The mean over `workers` fresh processes, started together and timing
# their calls at the same moment (a start barrier after every warm-up), of
# each one's median seconds of `call`: the same job run side by side as
# independent processes, which share nothing but the machine (its cores,
# caches, memory bandwidth and clock). workers * t(one process alone) /
# this is the throughput the machine gives that job at `workers` workers,
# the ceiling of any threaded speed-up of it.
concurrent_seconds <- function(lib, data, call, workers, inner = 1L) {
  barrier <- tempfile("barrier")
  outs <- paste0(barrier, "-", seq_len(workers), ".out")
  for (w in seq_len(workers)) {
    system2(file.path(R.home("bin"), "Rscript"),
            c("-e", shQuote(timing_code(lib, data, call, inner, paste0(barrier, "-", w)))),
            stdout = outs[w], wait = FALSE)
  }
  ready <- paste0(barrier, "-", seq_len(workers), ".ready")
  # A process that failed never gets ready or never prints its seconds.
  wait_for <- function(done, what) {
    started <- Sys.time()
    while (!done()) {
      if (difftime(Sys.time(), started, units = "secs") > 1800) stop("no ", what, " after 30 min")
      Sys.sleep(0.02)
    }
  }
  wait_for(function() all(file.exists(ready)), "start")
  for (w in seq_len(workers)) file.create(paste0(barrier, "-", w))
  last_value <- function(out) {
    line <- if (file.exists(out)) readLines(out, warn = FALSE) else character(0)
    if (length(line) == 0L) return(NA_real_)
    suppressWarnings(as.numeric(line[length(line)]))
  }
  wait_for(function() !anyNA(vapply(outs, last_value, 0)), "seconds")
  secs <- vapply(outs, last_value, 0)
  unlink(c(outs, ready, paste0(barrier, "-", seq_len(workers))))
  mean(secs)
}

# Seconds of each named candidate (a list of lib, data, call and, for
# concurrent_seconds(), workers) over `rounds` alternating rounds: a
# rounds x candidates matrix.
alternating_seconds <- function(candidates, rounds, inner = 1L) {
  secs <- matrix(NA_real_, rounds, length(candidates),
                 dimnames = list(NULL, names(candidates)))
  for (i in seq_len(rounds)) {
    for (m in names(candidates)) {
      cand <- candidates[[m]]
      secs[i, m] <- if (is.null(cand$workers)) {
        process_seconds(cand$lib, cand$data, cand$call, inner)
      } else {
        concurrent_seconds(cand$lib, cand$data, cand$call, cand$workers, inner)
      }
    }
  }
  secs
}

median_ratio <- function(secs, a, b) stats::median(secs[, a] / secs[, b])

sim_code <- function(n, p, seed, ord_levels = 4L, na = 0) {
  base <- sprintf("sim_mixed(%dL, %dL, seed = %dL, ord_levels = %dL)", n, p, seed, ord_levels)
  if (na == 0) return(base)
  sprintf(paste0("local({ s <- %s; set.seed(%dL); ",
                 "s$x[sample(length(s$x), round(%g * length(s$x)))] <- NA; s })"),
          base, seed + 1L, na)
}

bench_kernels <- function(reps = 5L) {
  base_lib <- Sys.getenv("TAVREK_BASE_LIB")
  cores <- parallelly::availableCores()
  rounds <- max(3L, reps %/% 2L)
  lc <- requireNamespace("latentcor", quietly = TRUE)
  # latentcor takes 3-level ordinals as its ternary type, coded 0, 1, 2.
  latentcor_call <- paste0(
    "latentcor::latentcor({x <- sim$x; x[, sim$ord] <- x[, sim$ord] - 1; x}, ",
    "types = unname(c(continuous = 'con', binary = 'bin', ordinal = 'ter')[sim$types]), ",
    "method = 'approx', use.nearPD = FALSE)")

  sizes <- list(c(1000L, 20L), c(2000L, 100L), c(5000L, 200L), c(500L, 1000L))
  for (np in sizes) {
    n <- np[1L]
    p <- np[2L]
    large <- p >= 1000L
    pd <- if (large) "FALSE" else "TRUE"
    data <- sim_code(n, p, 70L, ord_levels = 3L)
    inner <- if (n * p <= 20000L) 10L else 1L
    cands <- list(
      one = list(lib = NULL, data = data,
                 call = sprintf("latent_cor(sim$x, pd = %s, threads = 1)", pd)),
      default = list(lib = NULL, data = data, call = sprintf("latent_cor(sim$x, pd = %s)", pd)))
    if (nzchar(base_lib)) {
      cands$base <- list(lib = base_lib, data = data,
                         call = sprintf("latent_cor(sim$x, pd = %s)", pd))
    }
    if (lc && p > 20L) {
      cands$one_nopd <- list(lib = NULL, data = data,
                             call = "latent_cor(sim$x, pd = FALSE, threads = 1)")
      cands$default_nopd <- list(lib = NULL, data = data, call = "latent_cor(sim$x, pd = FALSE)")
      cands$latentcor <- list(lib = NULL, data = data, call = latentcor_call)
    } else if (lc) {
      cands$default_nopd <- list(lib = NULL, data = data, call = "latent_cor(sim$x, pd = FALSE)")
      cands$latentcor <- list(lib = NULL, data = data, call = latentcor_call)
    }
    secs <- alternating_seconds(cands, rounds, inner)
    label <- sprintf("(n, p) = (%d, %d)", n, p)
    target_base <- if (p == 20L) 1.5 else 2.5
    if (nzchar(base_lib)) {
      r <- median_ratio(secs, "base", "one")
      add_row("10. kernels", sprintf("%s: previous release %.3f s / one thread %.3f s", label,
                                     stats::median(secs[, "base"]), stats::median(secs[, "one"])),
              fmt_ratio(r), sprintf(">= %gx", target_base), r >= target_base)
    }
    if ("one_nopd" %in% names(cands)) {
      r <- median_ratio(secs, "latentcor", "one_nopd")
      add_row("10. kernels", sprintf("%s, pd = FALSE: latentcor approx %.3f s / one thread %.3f s",
                                     label, stats::median(secs[, "latentcor"]),
                                     stats::median(secs[, "one_nopd"])),
              fmt_ratio(r), ">= 5x", r >= 5)
    }
    if ("default_nopd" %in% names(cands)) {
      r <- median_ratio(secs, "latentcor", "default_nopd")
      target <- if (p == 20L) 2 else 20
      add_row("10. kernels", sprintf(
        "%s, pd = FALSE: latentcor approx %.3f s / default threads (%d cores) %.3f s",
        label, stats::median(secs[, "latentcor"]), cores, stats::median(secs[, "default_nopd"])),
        fmt_ratio(r), sprintf(">= %gx", target), r >= target)
    }
  }

  # Threads: 8 against 1, and beside it the machine's ceiling for the same
  # work: the one-thread call run as 8 independent processes at once
  # against one alone. Their throughput ratio bounds what 8 threads can
  # give (cores shared with other work, their clock, caches and memory
  # bandwidth); ours is also reported as a share of it.
  for (np in list(c(500L, 1000L), c(5000L, 200L))) {
    data <- sim_code(np[1L], np[2L], 71L)
    one_call <- "latent_cor(sim$x, pd = FALSE, threads = 1)"
    secs <- alternating_seconds(list(
      one = list(lib = NULL, data = data, call = one_call),
      eight = list(lib = NULL, data = data, call = "latent_cor(sim$x, pd = FALSE, threads = 8)"),
      side_by_side = list(lib = NULL, data = data, call = one_call, workers = 8L)),
      rounds, inner = 3L)
    label <- sprintf("(n, p) = (%d, %d), pd = FALSE", np[1L], np[2L])
    r <- median_ratio(secs, "one", "eight")
    # The machine's load when the rounds ended: other work on its cores
    # lowers both ratios.
    load <- if (file.exists("/proc/loadavg")) {
      paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")
    } else {
      "unknown"
    }
    add_row("10. kernels", sprintf("%s: 1 thread %.3f s / 8 threads %.3f s (%d cores, load %s)",
                                   label, stats::median(secs[, "one"]),
                                   stats::median(secs[, "eight"]), cores, load),
            fmt_ratio(r), ">= 6x", r >= 6)
    ceiling <- stats::median(8 * secs[, "one"] / secs[, "side_by_side"])
    add_row("10. kernels", sprintf(paste(
      "%s: the machine's ceiling for this work at 8 workers, 8 x one alone %.3f s /",
      "8 one-thread processes side by side %.3f s each"), label, stats::median(secs[, "one"]),
      stats::median(secs[, "side_by_side"])), fmt_ratio(ceiling))
    add_row("10. kernels", sprintf("%s: 8 threads' speed-up as a share of that ceiling", label),
            sprintf("%.0f%%", 100 * stats::median(secs[, "side_by_side"] / (8 * secs[, "eight"]))))
  }

  # The nearest matrix's share of the default call at (500, 1000).
  data <- sim_code(500L, 1000L, 72L)
  secs <- alternating_seconds(list(
    pd = list(lib = NULL, data = data, call = "latent_cor(sim$x)"),
    nopd = list(lib = NULL, data = data, call = "latent_cor(sim$x, pd = FALSE)")), rounds)
  share <- 1 - stats::median(secs[, "nopd"] / secs[, "pd"])
  add_row("10. kernels", sprintf(paste(
    "(n, p) = (500, 1000), default threads (%d cores): the nearest matrix's share of the call",
    "(%.2f s with it, %.2f s without; BLAS %s)"), cores, stats::median(secs[, "pd"]),
    stats::median(secs[, "nopd"]), basename(utils::sessionInfo()$BLAS)),
    sprintf("%.0f%%", 100 * share))

  # Standard errors on one thread.
  for (np in list(c(2000L, 40L), c(5000L, 100L))) {
    data <- sim_code(np[1L], np[2L], 73L)
    secs <- alternating_seconds(list(
      plain = list(lib = NULL, data = data, call = "latent_cor(sim$x, threads = 1)"),
      se = list(lib = NULL, data = data, call = "latent_cor(sim$x, se = TRUE, threads = 1)")),
      rounds, inner = 3L)
    r <- median_ratio(secs, "se", "plain")
    add_row("10. kernels", sprintf("(n, p) = (%d, %d), one thread: se = TRUE %.3f s / se = FALSE %.3f s",
                                   np[1L], np[2L], stats::median(secs[, "se"]),
                                   stats::median(secs[, "plain"])),
            sprintf("%.2fx", r), "<= 2x", r <= 2)
  }

  # 10% of the cells missing, scattered.
  for (np in list(c(2000L, 100L), c(10000L, 50L))) {
    secs <- alternating_seconds(list(
      complete = list(lib = NULL, data = sim_code(np[1L], np[2L], 74L), call = "latent_cor(sim$x)"),
      gaps = list(lib = NULL, data = sim_code(np[1L], np[2L], 74L, na = 0.1),
                  call = "latent_cor(sim$x)")), rounds, inner = 3L)
    r <- median_ratio(secs, "gaps", "complete")
    add_row("10. kernels", sprintf(
      "(n, p) = (%d, %d): 10%% of cells missing %.3f s / complete %.3f s (default threads)",
      np[1L], np[2L], stats::median(secs[, "gaps"]), stats::median(secs[, "complete"])),
      sprintf("%.2fx", r), "<= 1.3x", r <= 1.3)
  }

  # Peak R heap at n = 10^6, p = 20, against the input's size.
  sim <- sim_mixed(1e6L, 20L, seed = 75L)
  peak <- peak_heap_bytes(function() tavrek::latent_cor(sim$x, pd = FALSE))
  r <- peak / as.numeric(utils::object.size(sim$x))
  add_row("10. kernels", sprintf("n = 10^6, p = 20: peak R heap %.0f MB / input %.0f MB",
                                 peak / 2^20, as.numeric(utils::object.size(sim$x)) / 2^20),
          sprintf("%.1fx", r), "<= 3x", r <= 3)
  rm(sim)

  # A microbiome-sized table: 6500 x 500, half the columns zero-inflated
  # (a mass at 0, the rest lognormal), all declared continuous.
  data <- paste0("local({ set.seed(76L); z <- matrix(stats::rnorm(6500 * 500), 6500, 500);",
                 "x <- exp(z); cut <- stats::qnorm(stats::runif(250, 0.3, 0.8));",
                 "for (j in 1:250) x[z[, j] < cut[j], j] <- 0;",
                 "list(x = x, types = rep('continuous', 500)) })")
  secs <- alternating_seconds(list(
    default = list(lib = NULL, data = data,
                   call = "latent_cor(sim$x, types = sim$types, pd = FALSE)")), rounds)
  t <- stats::median(secs[, "default"])
  add_row("10. kernels", sprintf(paste(
    "6500 x 500, half zero-inflated (declared continuous), pd = FALSE, default threads",
    "(%d cores): seconds"), cores), sprintf("%.2f s", t), "<= 5 s", t <= 5)
}
