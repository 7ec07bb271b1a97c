# The cost of the GLS step of the pooled pairs of binary/ordinal variables:
# latent_cor(pd = FALSE, threads = 1) at (n, p) = (500, 1000) (sim_mixed:
# 250 binaries and 250 4-level ordinals), on the tavrek of the library
# TAVREK_BEFORE_LIB (before the step) against the installed one, each timing
# in a fresh process, the two alternating round by round. Run from this
# directory:
#
#   TAVREK_BEFORE_LIB=<library> Rscript gls_speed.R [--rounds=7] [--inner=3]

source("common.R")
rounds <- integer_option("rounds", 7L)
inner <- integer_option("inner", 3L)
before <- Sys.getenv("TAVREK_BEFORE_LIB")
if (!nzchar(before)) stop("set TAVREK_BEFORE_LIB to the library of the tavrek to compare with", call. = FALSE)

seconds <- function(lib) {
  code <- paste0(
    if (!is.null(lib)) paste0(".libPaths(c('", lib, "', .libPaths()));"),
    "suppressPackageStartupMessages(library(tavrek)); source('common.R');",
    "sim <- sim_mixed(500L, 1000L, seed = 1L); f <- function() suppressWarnings(",
    "latent_cor(sim$x, pd = FALSE, threads = 1));",
    "invisible(f()); t <- vapply(seq_len(", inner, "), function(i) {",
    "t0 <- bench::hires_time(); invisible(f()); bench::hires_time() - t0 }, 0);",
    "cat(stats::median(t), '\\n')")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(out[length(out)])
}
secs <- t(vapply(seq_len(rounds), function(i) c(before = seconds(before), after = seconds(NULL)),
                 numeric(2)))
print(secs)
cat(sprintf("\n(500, 1000), pd = FALSE, one thread: before %.3f s, after %.3f s, after / before %.3f (median of the rounds' ratios; range %.3f to %.3f)\n",
            stats::median(secs[, "before"]), stats::median(secs[, "after"]),
            stats::median(secs[, "after"] / secs[, "before"]),
            min(secs[, "after"] / secs[, "before"]), max(secs[, "after"] / secs[, "before"])))
