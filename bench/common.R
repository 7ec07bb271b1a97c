# Shared pieces of the benchmarks: side-by-side timing, the simulated data
# sets, and the table that every benchmark adds its figures to.

# Times each function of `fns` `reps` times, interleaved (round i runs every
# method once), so that drift of the machine's speed hits all methods alike.
# `inner` names the methods that are too fast to time in one run: each
# measurement runs those that many times and divides. Returns the median
# seconds per run, by method.
side_by_side <- function(fns, reps, inner = NULL) {
  stopifnot(is.list(fns), !is.null(names(fns)), reps >= 1L)
  times <- matrix(NA_real_, reps, length(fns), dimnames = list(NULL, names(fns)))
  k <- setNames(rep(1L, length(fns)), names(fns))
  k[names(inner)] <- as.integer(inner)
  for (i in seq_len(reps)) {
    for (m in names(fns)) {
      f <- fns[[m]]
      gc(FALSE)
      t0 <- bench::hires_time()
      for (j in seq_len(k[[m]])) f()
      times[i, m] <- (bench::hires_time() - t0) / k[[m]]
    }
  }
  apply(times, 2L, stats::median)
}

# Peak growth of R's heap while `f()` runs, in bytes: gc()'s "max used"
# after the call minus "used" before it, for cons cells (56 bytes each on
# 64-bit builds) and vector cells (8 bytes). "max used" counts garbage that
# awaits collection too, and R collects only when its heap reaches a trigger
# that grows with the session (some 60 MB here), so a full collection is
# forced every `gc_step` allocations (gctorture2): garbage then counts for at
# most that many allocations, and the figure approaches the live peak from
# above. Memory that compiled code takes with malloc/new outside R's heap is
# not seen.
peak_heap_bytes <- function(f, gc_step = 100L) {
  before <- gc(reset = TRUE)
  gctorture2(step = gc_step)
  on.exit(gctorture2(step = 0L))
  f()
  gctorture2(step = 0L)
  after <- gc()
  cell_bytes <- c(Ncells = 56, Vcells = 8)
  sum((after[, "max used"] - before[, "used"]) * cell_bytes[rownames(after)])
}

# A latent Gaussian sample with a known correlation matrix, cut into the
# variable kinds of a mixed data set: the first half continuous, the next
# quarter binary (each at its own threshold), the rest ordinal with
# `ord_levels` levels (4 by default; 3 fits latentcor's ternary type).
# The correlation matrix is that of a two-factor model, with correlations of
# both signs up to about 0.8 in absolute value. `margins = "exp"` replaces
# the continuous columns by exp() of themselves: the latent correlations stay
# the same, Pearson's correlation of the observed columns does not.
sim_mixed <- function(n, p, seed, margins = c("normal", "exp"), ord_levels = 4L) {
  margins <- match.arg(margins)
  set.seed(seed)
  n_cont <- p %/% 2
  n_bin <- p %/% 4
  loadings <- matrix(stats::runif(2 * p, -1, 1), p, 2)
  loadings <- loadings / sqrt(rowSums(loadings^2)) * sqrt(stats::runif(p, 0.2, 0.8))
  truth <- tcrossprod(loadings)
  diag(truth) <- 1
  z <- matrix(stats::rnorm(n * p), n, p) %*% chol(truth)
  cont <- seq_len(n_cont)
  bin <- n_cont + seq_len(n_bin)
  ord <- setdiff(seq_len(p), c(cont, bin))
  x <- z
  for (j in bin) x[, j] <- as.numeric(z[, j] > stats::qnorm(stats::runif(1, 0.2, 0.8)))
  for (j in ord) {
    cuts <- sort(stats::qnorm(stats::runif(ord_levels - 1L, 0.1, 0.9)))
    x[, j] <- findInterval(z[, j], cuts) + 1
  }
  if (margins == "exp") x[, cont] <- exp(x[, cont])
  names <- sprintf("v%03d", seq_len(p))
  colnames(x) <- names
  dimnames(truth) <- list(names, names)
  types <- rep(c("continuous", "binary", "ordinal"), c(n_cont, n_bin, length(ord)))
  list(x = x, truth = truth, types = types, cont = cont, bin = bin, ord = ord)
}

# Root mean square error of the off-diagonal entries of `estimate` against
# the matrix `truth`.
rmse_offdiag <- function(estimate, truth) {
  estimate <- unname(as.matrix(estimate))
  truth <- unname(truth)
  up <- upper.tri(truth)
  sqrt(mean((estimate[up] - truth[up])^2))
}

# The table of figures. Each benchmark adds rows; `met` is TRUE, FALSE or NA
# (a figure reported without a target).
bench_rows <- new.env()
bench_rows$rows <- list()

add_row <- function(benchmark, figure, value, target = "", met = NA) {
  bench_rows$rows[[length(bench_rows$rows) + 1L]] <-
    data.frame(benchmark = benchmark, figure = figure, value = value,
               target = target, met = if (is.na(met)) "" else if (met) "yes" else "NO",
               stringsAsFactors = FALSE)
  invisible(NULL)
}

fmt_ratio <- function(x) sprintf("%.1fx", x)

machine_line <- function() {
  cpu <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)
  cpu <- if (length(cpu)) trimws(sub("^[^:]*:", "", cpu[[1L]])) else "unknown CPU"
  sprintf("%s, nproc %s, %s, BLAS %s, tavrek %s", cpu,
          trimws(system2("nproc", stdout = TRUE)), R.version.string,
          basename(utils::sessionInfo()$BLAS),
          as.character(utils::packageVersion("tavrek")))
}

print_table <- function(command) {
  rows <- do.call(rbind, bench_rows$rows)
  header <- c("benchmark", "figure", "value", "target", "met")
  cells <- rbind(header, rep("---", 5L), as.matrix(rows[, header]))
  lines <- apply(cells, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  pkgs <- c("pcaPP", "pbivnorm", "mvtnorm", "polycor", "psych", "Matrix", "latentcor")
  versions <- vapply(pkgs, function(p) {
    if (requireNamespace(p, quietly = TRUE)) as.character(utils::packageVersion(p)) else "not installed"
  }, "")
  cat("\n", sprintf("Command: `%s`", command), "\n\n",
      sprintf("Machine: %s", machine_line()), "\n\n",
      sprintf("Packages: %s", paste(pkgs, versions, collapse = ", ")), "\n\n", sep = "")
  writeLines(lines)
  invisible(rows)
}

# Runs the core's C++ floor benchmark and adds its largest ratios to the
# table; returns its output lines. Its last line reads
# "largest ratio: binary-continuous X, binary-binary Y (target <= T)".
run_core_bench <- function(command) {
  out <- suppressWarnings(system(command, intern = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L) {
    writeLines(out)
    stop("the core benchmark failed: ", command, call. = FALSE)
  }
  pattern <- "^largest ratio: binary-continuous ([0-9.]+), binary-binary ([0-9.]+) \\(target <= ([0-9.]+)\\)$"
  hit <- regmatches(out, regexec(pattern, out))
  hit <- Filter(length, hit)
  if (length(hit) != 1L) {
    writeLines(out)
    stop("the core benchmark printed no line \"largest ratio: ...\"", call. = FALSE)
  }
  v <- as.numeric(hit[[1L]][2:4])
  what <- "time per inversion / (evaluations x time per bvn_upper), largest over tau and thresholds"
  add_row("1. core floor", paste("binary-continuous:", what), sprintf("%.3f", v[1L]),
          sprintf("<= %g", v[3L]), v[1L] <= v[3L])
  add_row("1. core floor", paste("binary-binary:", what), sprintf("%.3f", v[2L]),
          sprintf("<= %g", v[3L]), v[2L] <= v[3L])
  out
}

# The value of a script's option --name=value (the last one given), or
# `default`; integer_option() as an integer.
script_option <- function(name, default, args = commandArgs(trailingOnly = TRUE)) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[[length(hit)]]) else default
}

integer_option <- function(name, default, args = commandArgs(trailingOnly = TRUE)) {
  as.integer(script_option(name, default, args))
}

# Median seconds of latent_cor() at (n, p) = (1000, 20) (sim_mixed(seed =
# 64), defaults) in a fresh process on the tavrek of library `lib`: 15
# timings of 10 calls after 20 warm-up calls. `ordinal` names the rule
# where that version has the argument (a version without it has only the
# averaging rule); NULL keeps the default. Run from bench/.
sequential_call_seconds <- function(lib, ordinal = NULL) {
  call <- if (is.null(ordinal)) "latent_cor(sim$x)" else paste0(
    "if ('ordinal' %in% names(formals(latent_cor))) latent_cor(sim$x, ordinal = '", ordinal,
    "') else latent_cor(sim$x)")
  code <- paste0(
    ".libPaths(c('", lib, "', .libPaths())); suppressPackageStartupMessages(library(tavrek));",
    "source('common.R'); sim <- sim_mixed(1000L, 20L, seed = 64L);",
    "f <- function() ", call, ";",
    "for (i in 1:20) invisible(f());",
    "t <- vapply(1:15, function(i) { t0 <- bench::hires_time();",
    "for (j in 1:10) invisible(f()); (bench::hires_time() - t0) / 10 }, 0);",
    "cat(stats::median(t), '\\n')")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(out[length(out)])
}
