# Installs the R packages that a group of make targets needs, when they are
# missing or older than required. Idempotent: a second run installs nothing.
#
#   Rscript tools/install-deps.R [runtime] [test] [document] [bench]
#   Rscript tools/install-deps.R --library
#   Rscript tools/install-deps.R --have [runtime] [test] [document] [bench]
#
#   runtime   what installing tavrek and running it (`make demo`) needs: the
#             packages in DESCRIPTION's Imports and LinkingTo, and the ones
#             listed below that the package's features load
#   test      what `make test`, `make build` and `make check` add: every
#             package in DESCRIPTION's Suggests (the tests and vignettes use
#             them, and R CMD check --as-cran wants them all installed) and
#             the ones the core's reference checks compare with
#   document  roxygen2, for `make document` only
#   bench     the packages `make bench` runs side by side (bench/ is not part
#             of the built package: the ones used there only are not in
#             DESCRIPTION)
#
# With no argument the runtime group is installed. --library prints the
# library they go to (below); --have tells by its exit status whether the
# groups' packages are all there. Neither installs anything.
#
# Where: the first library on .libPaths() when it is writable, otherwise the
# user's personal library (R_LIBS_USER), created if need be, as
# install.packages() offers to do in an interactive session.
# How: as root on a machine with apt-get, Debian's prebuilt r-cran-*
# packages first; whatever that leaves missing comes from the repository R is
# configured with (getOption("repos")), several packages compiled at once
# (getOption("Ncpus"), else up to 4 cores).
# fs (under testthat) compiles against libuv: where libuv's headers are not
# installed, USE_BUNDLED_LIBUV=1 is set so that fs builds the copy of libuv
# it ships (that build needs cmake).

groups <- list(
  runtime = c(Rcpp = "1.0.10", future = "0.0", progressr = "0.0", parallelly = "0.0"),
  # tests/core/reference.R compares the core's bivariate normal with these.
  test = c(testthat = "3.0.0", withr = "0.0", mvtnorm = "0.0", pbivnorm = "0.0"),
  document = c(roxygen2 = "0.0"),
  # latentcor is only run as a comparator in bench/. Debian has no build of
  # it, and on R 4.2 the CRAN sources of some of its dependencies do not
  # install (seriation; under fMultivar, MatrixModels wants Matrix >= 1.6;
  # under heatmaply's plotly, curl wants libcurl's headers), so those are
  # named here for apt to take Debian's builds, with their own dependencies,
  # before latentcor itself comes from CRAN.
  bench = c(polycor = "0.0", psych = "0.0", bench = "0.0", pcaPP = "0.0",
            pbivnorm = "0.0", mvtnorm = "0.0", Matrix = "0.0", seriation = "0.0",
            fMultivar = "0.0", heatmaply = "0.0", latentcor = "0.0")
)

say <- function(...) cat("install-deps: ", ..., "\n", sep = "")
fail <- function(...) {
  cat("install-deps: ", ..., "\n", sep = "", file = stderr())
  quit(save = "no", status = 1L)
}

# The packages of some of DESCRIPTION's fields, as name = minimum version
# ("0.0" when none is given), without the packages that come with R.
described <- function(fields, path = "DESCRIPTION") {
  if (!file.exists(path)) return(character(0))
  fields <- read.dcf(path, fields = fields)
  entries <- trimws(unlist(strsplit(stats::na.omit(fields[1L, ]), ",")))
  entries <- entries[nzchar(entries)]
  name <- sub("[[:space:]]*\\(.*$", "", entries)
  version <- ifelse(grepl(">=", entries),
                    sub("^.*>=[[:space:]]*([^)[:space:]]+).*$", "\\1", entries), "0.0")
  base <- rownames(utils::installed.packages(priority = "base"))
  keep <- !name %in% base
  stats::setNames(version[keep], name[keep])
}

# name = minimum version over the requested groups, the highest minimum
# where a package is named twice.
requested <- function(which) {
  unknown <- setdiff(which, names(groups))
  if (length(unknown) > 0L) {
    fail("unknown group '", unknown[1L], "'; the groups are ",
         paste(names(groups), collapse = ", "))
  }
  want <- unlist(unname(groups[which]))
  if ("runtime" %in% which) want <- c(described(c("Imports", "LinkingTo")), want)
  if ("test" %in% which) want <- c(described("Suggests"), want)
  pkgs <- unique(names(want))
  stats::setNames(vapply(pkgs, function(p) {
    as.character(max(package_version(want[names(want) == p])))
  }, ""), pkgs)
}

# TRUE when package p is absent from every library R searches, or older
# than `minimum`. Looks at the files only, so that a package installed a
# moment ago by this script is seen.
is_missing <- function(p, minimum) {
  path <- find.package(p, quiet = TRUE)
  if (length(path) == 0L) return(TRUE)
  version <- utils::packageDescription(basename(path[1L]), lib.loc = dirname(path[1L]),
                                       fields = "Version")
  package_version(version) < package_version(minimum)
}

missing_of <- function(want) {
  names(want)[vapply(names(want), function(p) is_missing(p, want[[p]]), NA)]
}

# The library to install into: the first one R searches when writable, else
# the personal library, created and put first on .libPaths().
writable_library <- function() {
  first <- .libPaths()[1L]
  if (file.access(first, 2L) == 0L) return(first)
  user <- strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep, fixed = TRUE)[[1L]]
  user <- path.expand(user[nzchar(user)][1L])
  if (is.na(user)) {
    fail("the library ", first, " is not writable and R_LIBS_USER is not set; ",
         "set R_LIBS_USER to a directory of yours")
  }
  if (!dir.exists(user)) {
    say(first, " is not writable: creating the personal library ", user)
    if (!dir.create(user, recursive = TRUE)) fail("could not create ", user)
  }
  .libPaths(c(user, .libPaths()))
  user
}

# Debian's r-cran-* packages through apt-get, as root only. Names apt does
# not know are skipped: the repository supplies them afterwards.
install_with_apt <- function(pkgs) {
  apt <- function(...) {
    system2("apt-get", c(...), env = "DEBIAN_FRONTEND=noninteractive")
  }
  debs <- paste0("r-cran-", tolower(pkgs))
  known <- function(d) {
    length(suppressWarnings(system2("apt-cache", c("show", "--no-all-versions", d),
                                    stdout = TRUE, stderr = FALSE))) > 0L
  }
  available <- Filter(known, debs)
  if (length(available) < length(debs)) {
    say("refreshing apt's package lists (apt-get update)")
    apt("update", "-q")
    available <- Filter(known, debs)
  }
  if (length(available) == 0L) return(invisible())
  say("running as root: installing Debian's packages with apt-get install: ",
      paste(available, collapse = " "))
  if (apt("install", "-y", "-q", "--no-install-recommends", available) != 0L) {
    say("apt-get could not install them all; the repository will supply what is missing")
  }
}

# TRUE when a C compiler finds libuv's header uv.h, as fs's configure looks
# for it: through pkg-config, else on the compiler's default paths.
have_libuv_headers <- function() {
  if (nzchar(Sys.which("pkg-config")) &&
      system2("pkg-config", c("--exists", "libuv")) == 0L) {
    return(TRUE)
  }
  r <- file.path(R.home("bin"), "R")
  cc <- system2(r, c("CMD", "config", "CC"), stdout = TRUE)
  cppflags <- system2(r, c("CMD", "config", "CPPFLAGS"), stdout = TRUE)
  probe <- tempfile(fileext = ".c")
  on.exit(unlink(probe))
  writeLines("#include <uv.h>", probe)
  command <- paste(cc, paste(cppflags, collapse = " "), "-E", shQuote(probe))
  suppressWarnings(system(paste(command, ">/dev/null 2>&1"))) == 0L
}

# TRUE when installing pkgs would install fs, i.e. fs is among them or their
# dependencies; TRUE too when the repository's index cannot be read, so that
# the caller acts as if it did.
builds_fs <- function(pkgs, repos) {
  db <- tryCatch(utils::available.packages(repos = repos), error = function(e) NULL)
  if (is.null(db) || nrow(db) == 0L) return(TRUE)
  deps <- tools::package_dependencies(pkgs, db = db, recursive = TRUE)
  "fs" %in% c(pkgs, unlist(deps))
}

# fs, a dependency of testthat, is compiled against the system's libuv, whose
# headers (Debian's libuv1-dev) a fresh machine often lacks; fs's configure
# then builds the libuv it bundles when USE_BUNDLED_LIBUV is set. A value the
# user has set is kept.
bundle_libuv_if_needed <- function(pkgs, repos) {
  if (nzchar(Sys.getenv("USE_BUNDLED_LIBUV")) || !is_missing("fs", "0.0")) return(invisible())
  if (!builds_fs(pkgs, repos) || have_libuv_headers()) return(invisible())
  say("libuv's headers (uv.h) were not found: setting USE_BUNDLED_LIBUV=1 so that fs ",
      "builds the libuv it ships", if (!nzchar(Sys.which("cmake"))) " (this needs cmake, which is not on the PATH)")
  Sys.setenv(USE_BUNDLED_LIBUV = "1")
}

# The configured repository; "@CRAN@" is R's placeholder for "not chosen".
configured_repos <- function() {
  repos <- getOption("repos")
  if (length(repos) == 0L || any(repos == "@CRAN@")) {
    fail("no package repository is set (getOption(\"repos\") has \"@CRAN@\"). ",
         "Choose a CRAN mirror, for instance with ",
         "options(repos = c(CRAN = \"<the mirror's address>\")) in your ~/.Rprofile, ",
         "or chooseCRANmirror() in an interactive session, then run this again")
  }
  repos
}

which <- commandArgs(trailingOnly = TRUE)
# --library prints the library that packages go to (created if need be), for
# `make install`; its messages go to stderr so that stdout holds the path alone.
if (identical(which, "--library")) {
  say <- function(...) cat("install-deps: ", ..., "\n", sep = "", file = stderr())
  cat(writable_library(), "\n", sep = "")
  quit(save = "no")
}
# --have [groups]: installs nothing; the exit status says whether every
# package of the groups is there (0) or not (1).
have_only <- identical(which[1L], "--have")
if (have_only) which <- which[-1L]
if (length(which) == 0L) which <- "runtime"
want <- requested(which)
missing <- missing_of(want)
if (have_only) quit(save = "no", status = if (length(missing) > 0L) 1L else 0L)
if (length(missing) == 0L) quit(save = "no")
say("missing for ", paste(which, collapse = " + "), ": ", paste(missing, collapse = ", "))

as_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
if (as_root && nzchar(Sys.which("apt-get"))) {
  install_with_apt(missing)
  missing <- missing_of(want[missing])
}
if (length(missing) > 0L) {
  repos <- configured_repos()
  lib <- writable_library()
  ncpus <- getOption("Ncpus", min(4L, parallel::detectCores(), na.rm = TRUE))
  bundle_libuv_if_needed(missing, repos)
  say("installing from ", paste(repos, collapse = ", "), " into ", lib,
      " (with their dependencies, ", ncpus, " at a time): ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib, repos = repos, Ncpus = ncpus)
}
still <- missing_of(want[missing])
if (length(still) > 0L) {
  fail("could not install ", paste(still, collapse = ", "),
       "; the messages above say why (often a system library that a package needs)")
}
say("done")
