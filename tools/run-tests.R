# Runs the C++ tests of the numerical core and the package's testthat suite
# against the installed package, and ends with one line
# "N passed, N failed" that adds up both.

core <- system2("make", c("-s", "-C", "tests/core", "check"), stdout = TRUE, stderr = TRUE)
writeLines(core)
core_status <- attr(core, "status")
counts <- regmatches(core, regexec("^([0-9]+) passed, ([0-9]+) failed$", core))
counts <- Filter(length, counts)
if (length(counts) == 0L) {
  core_passed <- 0L
  core_failed <- 1L
  message("the core's C++ tests did not report their counts")
} else {
  last <- counts[[length(counts)]]
  core_passed <- as.integer(last[2L])
  core_failed <- as.integer(last[3L])
  if (!is.null(core_status) && core_status != 0L && core_failed == 0L) core_failed <- 1L
}

library(testthat)
results <- as.data.frame(test_dir("tests/testthat", package = "tavrek",
                                  load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
r_failed <- sum(results$failed) + sum(results$error)
r_passed <- sum(results$passed)
r_skipped <- sum(results$skipped)

passed <- core_passed + r_passed
failed <- core_failed + r_failed
cat(sprintf("core: %d passed, %d failed; R: %d passed, %d failed, %d skipped\n",
            core_passed, core_failed, r_passed, r_failed, r_skipped))
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(save = "no", status = if (failed > 0L) 1L else 0L)
