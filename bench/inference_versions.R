# The cost of the standard errors against another version of tavrek, one
# thread each: latent_cor(se = TRUE), se = FALSE and vcov() on the mixed data
# of benchmark 8 (sim_mixed(seed = 47, margins = "exp")) at (n, p) =
# (2000, 40) and (5000, 100), in interleaved fresh processes of a base
# library and of the installed tavrek. Each process times the fits `reps`
# times, interleaved, after one warm-up call, and reports medians; vcov(),
# which takes far longer at (5000, 100), once.
#
#   Rscript inference_versions.R --base=LIB [--rounds=3] [--reps=3]
#
# The part of the time that the standard errors add is se = TRUE less
# se = FALSE. Run from this directory.

source("common.R")
base_lib <- script_option("base", "")
rounds <- integer_option("rounds", 3L)
reps <- integer_option("reps", 3L)
if (!nzchar(base_lib)) stop("--base=LIB names the library of the version to compare with", call. = FALSE)

# Median seconds of se = FALSE, se = TRUE and vcov() at (n, p) in a fresh
# process on the tavrek of library `lib`, on one thread.
inference_seconds <- function(lib, n, p) {
  code <- paste0(
    ".libPaths(c('", lib, "', .libPaths())); suppressPackageStartupMessages(library(tavrek));",
    "options(tavrek.threads = 1L); source('common.R');",
    "sim <- sim_mixed(", n, "L, ", p, "L, seed = 47L, margins = 'exp');",
    "fit <- tavrek::latent_cor(sim$x, se = TRUE); invisible(tavrek::latent_cor(sim$x));",
    "secs <- side_by_side(list(plain = function() tavrek::latent_cor(sim$x),",
    "se = function() tavrek::latent_cor(sim$x, se = TRUE)), reps = ", reps, "L);",
    "t0 <- bench::hires_time(); invisible(stats::vcov(fit));",
    "cat(secs, bench::hires_time() - t0, '\\n')")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  stats::setNames(as.numeric(strsplit(trimws(out[length(out)]), " +")[[1L]]),
                  c("plain", "se", "vcov"))
}

here <- dirname(system.file(package = "tavrek"))
cat(machine_line(), "\n")
for (size in list(c(2000L, 40L), c(5000L, 100L))) {
  runs <- lapply(seq_len(rounds), function(i) {
    list(base = inference_seconds(base_lib, size[1L], size[2L]),
         new = inference_seconds(here, size[1L], size[2L]))
  })
  med <- lapply(c(base = "base", new = "new"), function(v) {
    apply(vapply(runs, function(r) r[[v]], numeric(3)), 1L, stats::median)
  })
  cat(sprintf("\n(n, p) = (%d, %d), one thread, medians of %d rounds:\n", size[1L], size[2L], rounds))
  for (v in names(med)) {
    s <- med[[v]]
    cat(sprintf("  %-4s se = FALSE %7.3f s, se = TRUE %7.3f s (ratio %.2fx), SE part %7.3f s, vcov() %7.3f s\n",
                v, s[["plain"]], s[["se"]], s[["se"]] / s[["plain"]], s[["se"]] - s[["plain"]],
                s[["vcov"]]))
  }
  cat(sprintf("  base / new: SE part %.1fx, vcov() %.1fx\n",
              (med$base[["se"]] - med$base[["plain"]]) / (med$new[["se"]] - med$new[["plain"]]),
              med$base[["vcov"]] / med$new[["vcov"]]))
}
