# Runs the benchmarks against the installed tavrek and prints one table.
#
#   Rscript run.R [--command=TEXT] [--core-command=TEXT] [--only=2,3,4,5,6,7,8,9,10] [--reps=N]
#
# --command is the command line printed above the table. --core-command runs
# the core's C++ floor benchmark (benchmark 1) first: its largest ratios join
# the table and its own table is printed below. --only runs a subset of the R
# benchmarks (numbered as in the table). Run from this directory.

source("common.R")
command <- script_option("command", "Rscript bench/run.R")
core_command <- script_option("core-command", "")
only <- as.integer(strsplit(script_option("only", "2,3,4,5,6,7,8,9,10"), ",", fixed = TRUE)[[1L]])
reps <- as.integer(script_option("reps", "5"))
if (anyNA(only) || !all(only %in% 2:10)) stop("--only takes numbers from 2 to 10", call. = FALSE)
if (is.na(reps) || reps < 5L) stop("--reps must be a whole number of at least 5", call. = FALSE)

suppressPackageStartupMessages(library(tavrek))
for (f in c("inversions.R", "incumbents.R", "kendall.R", "scaling.R", "ordinal.R",
            "scale_out.R", "inference.R", "nearest.R", "kernels.R")) {
  source(f)
}

steps <- list(`2` = bench_inversions, `3` = bench_incumbents,
              `4` = bench_kendall, `5` = bench_scaling, `6` = bench_ordinal,
              `7` = bench_scale_out, `8` = bench_inference, `9` = bench_nearest, `10` = bench_kernels)
started <- bench::hires_time()
core_lines <- if (nzchar(core_command)) run_core_bench(core_command) else character(0)
# The module's 1000 inversions take a few milliseconds, where the load of the
# machine shows most: benchmark 2 takes 11 repetitions at least.
reps_of <- function(s) if (s == "2") max(reps, 11L) else reps
for (s in as.character(only)) {
  t0 <- bench::hires_time()
  steps[[s]](reps = reps_of(s))
  message(sprintf("benchmark %s done in %.0f s", s, bench::hires_time() - t0))
}

print_table(command)
if (length(core_lines)) {
  cat("\nBenchmark 1, the core's C++ floor benchmark, in full:\n\n")
  writeLines(core_lines)
}
cat(sprintf(paste("\nMedians of %d interleaved repetitions (benchmark 2 and the growth in n of 4: %d);",
                  "total time %.0f s.\n"),
            reps, reps_of("2"), bench::hires_time() - started))
