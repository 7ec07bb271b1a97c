# Runs the C++ tests of the numerical core and the package's testthat suite
# against the installed package, and ends with one line
# "N passed, N failed" that adds up both. `make test` sets NOT_CRAN=true, so
# that the costly reliability loops behind skip_on_cran() run here.

core <- system2("make", c("-s", "-C", "tests/core", "check"), stdout = TRUE, stderr = TRUE)
core_status <- attr(core, "status")
# The core prints a count for its C++ tests, one for its reference checks
# in R, and their sum last; the sum alone is shown, with its parts.
count_pattern <- "^(.*: )?([0-9]+) passed, ([0-9]+) failed$"
is_count <- grepl(count_pattern, core)
writeLines(core[!is_count])
counts <- regmatches(core, regexec(count_pattern, core))[is_count]
if (length(counts) == 0L) {
  core_passed <- 0L
  core_failed <- 1L
  message("the core's C++ tests did not report their counts")
} else {
  last <- counts[[length(counts)]]
  core_passed <- as.integer(last[3L])
  core_failed <- as.integer(last[4L])
  if (!is.null(core_status) && core_status != 0L && core_failed == 0L) core_failed <- 1L
}
parts <- vapply(counts[-length(counts)], function(m) {
  paste0(sub(": $", "", m[2L]), " ", as.integer(m[3L]) + as.integer(m[4L]))
}, "")
cat(sprintf("core: %d passed, %d failed%s\n", core_passed, core_failed,
            if (length(parts)) paste0(" (", paste(parts, collapse = ", "), ")") else ""))

library(testthat)
results <- as.data.frame(test_dir("tests/testthat", package = "tavrek",
                                  load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
r_failed <- sum(results$failed) + sum(results$error)
r_passed <- sum(results$passed)
r_skipped <- sum(results$skipped)

passed <- core_passed + r_passed
failed <- core_failed + r_failed
cat(sprintf("R: %d passed, %d failed, %d skipped\n", r_passed, r_failed, r_skipped))
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(save = "no", status = if (failed > 0L) 1L else 0L)
