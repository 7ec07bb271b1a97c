# Installs the R packages that building, testing (and, with the argument
# "bench", benchmarking) tavrek needs, when they are missing. Idempotent.
#
# Debian's prebuilt r-cran-* packages are used where this runs as root on a
# machine with apt-get; whatever that leaves missing comes from the
# repository R is configured with.

groups <- commandArgs(trailingOnly = TRUE)
pkgs <- c(Rcpp = "1.0.10", Matrix = "0.0", pcaPP = "0.0", testthat = "3.0.0",
          roxygen2 = "0.0", pbivnorm = "0.0", mvtnorm = "0.0", future = "0.0",
          future.apply = "0.0", progressr = "0.0", parallelly = "0.0")
if ("bench" %in% groups) {
  pkgs <- c(pkgs, polycor = "0.0", psych = "0.0", bench = "0.0")
}

is_missing <- function(p) {
  !requireNamespace(p, quietly = TRUE) ||
    utils::packageVersion(p) < package_version(pkgs[[p]])
}
missing <- Filter(is_missing, names(pkgs))
if (length(missing) == 0L) quit(save = "no")

as_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
if (as_root && nzchar(Sys.which("apt-get"))) {
  debs <- paste0("r-cran-", tolower(missing))
  apt <- function(...) system2("apt-get", c(...), env = "DEBIAN_FRONTEND=noninteractive")
  if (apt("install", "-y", "-q", debs) != 0L) {
    apt("update", "-q")
    # One name apt does not know fails the whole call; take them one by one.
    for (d in debs) apt("install", "-y", "-q", d)
  }
  missing <- Filter(is_missing, missing)
}
if (length(missing) > 0L) {
  lib <- .libPaths()[1L]
  install.packages(missing, lib = lib)
}
still <- Filter(is_missing, missing)
if (length(still) > 0L) {
  stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
