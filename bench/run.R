# Runs the benchmarks against the installed tavrek and prints one table.
#
#   Rscript run.R [--command=TEXT] [--core-command=TEXT] [--only=2,3,4,5] [--reps=N]
#
# --command is the command line printed above the table. --core-command runs
# the core's C++ floor benchmark (benchmark 1) first: its largest ratios join
# the table and its own table is printed below. --only runs a subset of the R
# benchmarks (numbered as in the table). Run from this directory.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[[length(hit)]]) else default
}
command <- opt("command", "Rscript bench/run.R")
core_command <- opt("core-command", "")
only <- as.integer(strsplit(opt("only", "2,3,4,5"), ",", fixed = TRUE)[[1L]])
reps <- as.integer(opt("reps", "5"))
if (anyNA(only) || !all(only %in% 2:5)) stop("--only takes numbers from 2 to 5", call. = FALSE)
if (is.na(reps) || reps < 5L) stop("--reps must be a whole number of at least 5", call. = FALSE)

suppressPackageStartupMessages(library(tavrek))
for (f in c("common.R", "inversions.R", "incumbents.R", "kendall.R", "scaling.R")) source(f)

steps <- list(`2` = bench_inversions, `3` = bench_incumbents,
              `4` = bench_kendall, `5` = bench_scaling)
started <- bench::hires_time()
core_lines <- if (nzchar(core_command)) run_core_bench(core_command) else character(0)
for (s in as.character(only)) {
  t0 <- bench::hires_time()
  steps[[s]](reps = reps)
  message(sprintf("benchmark %s done in %.0f s", s, bench::hires_time() - t0))
}

print_table(command)
if (length(core_lines)) {
  cat("\nBenchmark 1, the core's C++ floor benchmark, in full:\n\n")
  writeLines(core_lines)
}
cat(sprintf("\nMedians of %d interleaved repetitions; total time %.0f s.\n",
            reps, bench::hires_time() - started))
