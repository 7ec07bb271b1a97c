# Reads the memcheck logs in a directory (one per process, as valgrind's
# --log-file=DIR/NAME.%p.log writes them) and sorts each error record:
#
#   finding    an invalid read, write or free, a mismatched or overlapping
#              free/copy, or any record with a frame in the package's code (a
#              use of an uninitialised value, a definite leak): a frame in
#              tavrek.so or tavrek_kernels.so, or, where debug information names the source (run
#              valgrind with --fullpath-after=), in a file under SRC (default:
#              any directory tavrek/src/);
#   elsewhere  every other record: R's own blocks lost at exit and the like.
#
#   Rscript tests/fuzz/valgrind-report.R DIR [SRC]
#
# Prints a summary per log and each finding with its stack; the exit status
# is 1 when there is a finding or a traced process shows no ERROR SUMMARY (it
# died under valgrind). A child that R forks for system() stops being traced
# when it execs, so its log ends without a summary; such logs are known by a
# parent PID that is itself one of the traced processes.

args <- commandArgs(trailingOnly = TRUE)
if (!length(args) %in% 1:2 || !dir.exists(args[1L])) {
  stop("usage: Rscript valgrind-report.R DIR [SRC]", call. = FALSE)
}
src <- if (length(args) == 2L) normalizePath(args[2L]) else "/tavrek/src/"
in_package <- function(frame) {
  grepl("tavrek(_kernels)?\\.so", frame) | grepl(src, frame, fixed = TRUE)
}
logs <- list.files(args[1L], pattern = "\\.log$", full.names = TRUE)

# The first line of each kind of error record that memcheck writes.
error_header <- paste(c("^Invalid ", "^Mismatched free", "^Conditional jump", "^Use of uninitialised",
                        "^Syscall param", "^Source and destination overlap", "are definitely lost",
                        "^Argument '.*' of function", "^Jump to the invalid address",
                        "^Process terminating"), collapse = "|")
always_finding <- paste(c("^Invalid ", "^Mismatched free", "^Source and destination overlap",
                          "^Jump to the invalid address", "^Process terminating"), collapse = "|")

# The error records of one log: each a header line and its stack lines;
# records are separated by lines that carry only the process prefix.
records <- function(lines) {
  body <- sub("^==[0-9]+== ?", "", lines)
  blank <- !nzchar(trimws(body))
  group <- cumsum(blank)
  out <- split(body[!blank], group[!blank])
  Filter(function(r) grepl(error_header, r[1L]), out)
}

pid_of <- function(lines) sub("^==([0-9]+)==.*", "\\1", lines[1L])
parent_of <- function(lines) {
  sub(".*Parent PID: ([0-9]+).*", "\\1", grep("Parent PID:", lines, value = TRUE)[1L])
}
all_lines <- lapply(logs, readLines, warn = FALSE)
traced <- vapply(all_lines, pid_of, "")

n_findings <- 0L
for (k in seq_along(logs)) {
  log <- logs[k]
  lines <- all_lines[[k]]
  forked <- parent_of(lines) %in% traced
  recs <- records(lines)
  in_pkg <- vapply(recs, function(r) any(in_package(r)), NA)
  severe <- vapply(recs, function(r) grepl(always_finding, r[1L]), NA)
  finding <- in_pkg | severe
  summary <- grep("ERROR SUMMARY:", lines, value = TRUE)
  lost <- grep("definitely lost:", lines, value = TRUE)
  cat(sprintf("%s: %d records, %d findings, %d elsewhere; %s; %s\n", basename(log),
              length(recs), sum(finding), sum(!finding),
              if (length(lost)) trimws(sub("^==[0-9]+==", "", lost[1L])) else "no leak summary",
              if (length(summary)) trimws(sub("^==[0-9]+==", "", summary[1L])) else
                if (forked) "a forked child that exec'd" else
                  "NO ERROR SUMMARY: the process did not finish"))
  if (length(summary) == 0L && !forked) n_findings <- n_findings + 1L
  for (r in recs[finding]) {
    cat("  ", paste(utils::head(r, 14L), collapse = "\n   "), "\n", sep = "")
  }
  n_findings <- n_findings + sum(finding)
}
if (length(logs) == 0L) {
  cat("no valgrind logs in ", args[1L], "\n", sep = "")
  n_findings <- 1L
}
cat(sprintf("valgrind findings: %d\n", n_findings))
quit(save = "no", status = if (n_findings > 0L) 1L else 0L)
