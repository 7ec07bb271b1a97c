# The number of threads the compiled kernels use.
#
# `threads` as given, else the option "tavrek.threads", else
# parallelly::availableCores(), which follows the limits set for the R
# process (mc.cores, cgroups, a scheduler's allocation, R CMD check's
# _R_CHECK_LIMIT_CORES_) and gives 1 inside a future's worker: the user's
# future::plan() already spreads the work over the machine, and each worker
# running every core would oversubscribe it.
resolve_threads <- function(threads = NULL, arg = "threads") {
  if (is.null(threads)) threads <- getOption("tavrek.threads")
  if (is.null(threads)) {
    return(as.integer(max(1L, parallelly::availableCores())))
  }
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads < 1 || threads != trunc(threads)) {
    abort("'", arg, "' must be a whole number of at least 1")
  }
  as.integer(min(threads, .Machine$integer.max))
}
