# Kendall's tau-a and latent_cor() against a base library (for instance the
# version before the kernels module, whose tau-a is pcaPP's merge-sort count
# behind rank sums in R), in interleaved fresh processes: each round runs
# every method once, each process times its call after a warm-up call
# (median of `--calls` timings), and the ratios are of the medians over the
# rounds.
#
#   Rscript kendall_speed.R --base=LIB [--rounds=3] [--calls=3] [--threads=8]
#                           [--part=tau,cor]
#
# tau: kendall_tau_a() on continuous columns with 10% of the cells missing,
#   at (n, p) = (2000, 100), (500, 1000), (5000, 200), (10000, 50), on 1 and
#   --threads threads against the base;
# cor: latent_cor() on sim_mixed() data (3-level ordinals) at (2000, 100)
#   and (500, 1000, pd = FALSE), on 1 thread and the default threads
#   (parallelly::availableCores()) against the base with its defaults.
# A base version without the `threads` argument runs without it. Run from
# this directory.

source("common.R")
base_lib <- script_option("base", "")
rounds <- integer_option("rounds", 3L)
calls <- integer_option("calls", 3L)
many <- integer_option("threads", 8L)
parts <- strsplit(script_option("part", "tau,cor"), ",", fixed = TRUE)[[1L]]
if (!nzchar(base_lib)) stop("--base=LIB names the library of the version to compare with", call. = FALSE)
here <- dirname(system.file(package = "tavrek"))

# Median seconds of `call` (an expression on the data `x` made by `data`) in
# a fresh process on the tavrek of library `lib`. `threads` NULL calls
# without the argument, "default" with the package's default.
child_seconds <- function(lib, data, call, threads) {
  arg <- if (is.null(threads)) "" else if (identical(threads, "default")) ", threads = NULL" else
    paste0(", threads = ", threads)
  code <- paste0(
    ".libPaths(c('", lib, "', .libPaths())); suppressPackageStartupMessages(library(tavrek));",
    "source('common.R'); ", data, ";",
    "f <- function() suppressWarnings(", sprintf(call, arg), "); invisible(f());",
    "t <- vapply(seq_len(", calls, "), function(i) { t0 <- bench::hires_time(); invisible(f());",
    "bench::hires_time() - t0 }, 0); cat(stats::median(t), '\\n')")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(out[length(out)])
}

# Interleaved rounds of the methods (a named list of child_seconds()
# arguments); the median seconds of each.
interleaved <- function(methods) {
  secs <- vapply(seq_len(rounds), function(i) {
    vapply(methods, function(m) do.call(child_seconds, m), numeric(1))
  }, numeric(length(methods)))
  apply(matrix(secs, length(methods)), 1L, stats::median)
}

cat(machine_line(), "\n")
cat(sprintf("cores: parallelly::availableCores() = %d; base library %s\n",
            parallelly::availableCores(), base_lib))

if ("tau" %in% parts) {
  cat("\nkendall_tau_a(), continuous columns, 10% NA: seconds and base / new\n")
  for (size in list(c(2000, 100), c(500, 1000), c(5000, 200), c(10000, 50))) {
    data <- sprintf(paste0("set.seed(1); x <- matrix(rnorm(%d * %d), %d);",
                           "x[sample(length(x), length(x) %%/%% 10)] <- NA"),
                    size[1], size[2], size[1])
    call <- "kendall_tau_a(x%s)"
    secs <- interleaved(list(
      base = list(lib = base_lib, data = data, call = call, threads = NULL),
      one = list(lib = here, data = data, call = call, threads = 1L),
      many = list(lib = here, data = data, call = call, threads = many)))
    cat(sprintf("(%5d, %4d): base %7.3f s | 1 thread %7.3f s (%5.1fx) | %d threads %7.3f s (%5.1fx) | %d threads / 1: %.1fx\n",
                size[1], size[2], secs[1], secs[2], secs[1] / secs[2], many, secs[3],
                secs[1] / secs[3], many, secs[2] / secs[3]))
  }
}

if ("cor" %in% parts) {
  cat("\nlatent_cor(), sim_mixed() with 3-level ordinals: seconds and base / new\n")
  for (size in list(c(2000, 100, 1), c(500, 1000, 0))) {
    data <- sprintf("x <- sim_mixed(%d, %d, seed = 1, ord_levels = 3)$x", size[1], size[2])
    call <- paste0("latent_cor(x", if (size[3] == 0) ", pd = FALSE", "%s)")
    secs <- interleaved(list(
      base = list(lib = base_lib, data = data, call = call, threads = NULL),
      one = list(lib = here, data = data, call = call, threads = 1L),
      default = list(lib = here, data = data, call = call, threads = "default")))
    cat(sprintf("(%4d, %4d%s): base %7.3f s | 1 thread %7.3f s (%5.1fx) | default threads %7.3f s (%5.1fx)\n",
                size[1], size[2], if (size[3] == 0) ", pd = FALSE" else "", secs[1], secs[2],
                secs[1] / secs[2], secs[3], secs[1] / secs[3]))
  }
}
