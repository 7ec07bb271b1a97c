# Fuzzes tavrek's three ways in: the .Call routine, latent_cor_tau() and
# latent_cor(), with generated argument sets drawn from a fixed seed.
#
# A call passes when it returns a matrix of the right shape or signals an R
# condition. Each batch of cases runs in a child R process, so that a crash,
# a hang or a protection-stack imbalance is caught and named by its case.
#
#   Rscript tests/fuzz/fuzz.R [--seed=S] [--cases=N] [--warn2=N] [--torture=N]
#                             [--batch=B] [--jobs=J] [--out=DIR] [--quick]
#                             [--targets=entry,tau,cor]
#   Rscript tests/fuzz/fuzz.R --replay=MODE:ID [--seed=S]
#
# MODE is plain, warn2 (options(warn = 2): every warning is an error) or
# torture (gctorture(TRUE) around each call). --quick runs a short subset for
# the memory checkers. The package is loaded from the library path R is given
# (R_LIBS). The exit status is non-zero on any crash, hang, stack imbalance,
# wrong shape or harness fault.

ENTRY <- "_tavrek_estimate_latent_correlation_cpp"

# Command line -----------------------------------------------------------------

parse_args <- function(args) {
  opts <- list(seed = 20240611L, cases = 6000L, warn2 = 1500L, torture = 48L,
               batch = 500L, jobs = 4L, out = "", quick = FALSE, child = FALSE,
               replay = "", mode = "plain", from = 1L, to = 0L, log = "",
               targets = "entry,tau,cor")
  for (a in args) {
    kv <- regmatches(a, regexec("^--([a-z0-9]+)(=(.*))?$", a))[[1L]]
    if (length(kv) == 0L || !kv[2L] %in% names(opts)) {
      stop("fuzz.R: unknown argument '", a, "'", call. = FALSE)
    }
    key <- kv[2L]
    value <- if (nzchar(kv[3L])) kv[4L] else "TRUE"
    opts[[key]] <- if (is.logical(opts[[key]])) as.logical(value) else
      if (is.integer(opts[[key]])) as.integer(value) else value
  }
  if (opts$quick) {
    opts$cases <- min(opts$cases, 400L)
    opts$warn2 <- min(opts$warn2, 150L)
    opts$torture <- min(opts$torture, 8L)
  }
  opts
}

targets <- function(opts) strsplit(opts$targets, ",", fixed = TRUE)[[1L]]

script_path <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  normalizePath(file[1L])
}

# Objects that R code can build and hand to any argument ------------------------

# lying_dim() and lies_about_dim() are shared with the package's reliability
# tests.
source(file.path(dirname(script_path()), "..", "testthat", "helper-reliability.R"))

# A wrapper ALTREP vector around x; with srt/no_na it may lie about x. R has
# no exported constructor for it, so it lives here, in the harness that CI
# runs, and not in the package's tests.
altrep_wrapper <- function(x, srt = 0L, no_na = 0L) {
  tryCatch(.Internal(wrap_meta(x, srt, no_na)), error = function(e) x)
}

define_fixtures <- function() {
  methods::setClass("FuzzS4", representation(x = "numeric"), where = globalenv())
  methods::setClass("FuzzNum", contains = "numeric", where = globalenv())
  methods::setClass("FuzzNoList", representation(x = "numeric"), where = globalenv())
  methods::setMethod("as.list", "FuzzNoList",
                     function(x, ...) stop("FuzzNoList refuses as.list"),
                     where = globalenv())
  # Methods found from the global environment, where the routine evaluates its
  # as.list() and as.character() coercions.
  g <- globalenv()
  g$as.list.fuzz_nolist <- function(x, ...) stop("fuzz_nolist refuses as.list")
  g$as.list.fuzz_warnlist <- function(x, ...) {
    warning("fuzz_warnlist warns in as.list")
    list(0.5, 0.5, 0.5)
  }
  g$as.list.fuzz_notalist <- function(x, ...) c(0.1, 0.2, 0.3)
  g$as.list.fuzz_biglist <- function(x, ...) rep(list(0.25), 1000L)
  g$as.character.fuzz_nochar <- function(x, ...) stop("fuzz_nochar refuses as.character")
  g$as.character.fuzz_longchar <- function(x, ...) rep("binary", 7L)
  g$as.character.fuzz_notchar <- function(x, ...) list("continuous")
  # Leaves the routine by a jump that is not an error: to the restart that
  # run_case() establishes around each call.
  g$as.character.fuzz_escape <- function(x, ...) invokeRestart("fuzz_escape")
  g$as.list.fuzz_escape <- function(x, ...) invokeRestart("fuzz_escape")
  invisible(NULL)
}

weird_pool <- function() {
  list(
    NULL, list(), list(1, "a", NULL), list(list(0.5)), pairlist(0.1, 0.2),
    factor(c("binary", "continuous")), factor(character(0)),
    ordered(c("lo", "hi", "lo")), character(0), "continuous", NA_character_,
    c("continuous", "binary", "ordinal"), "", c("ordinal", NA),
    complex(real = 1, imaginary = 2), complex(0), as.raw(c(1, 2, 255)), raw(0),
    TRUE, NA, logical(0), c(TRUE, FALSE, NA),
    1L, NA_integer_, integer(0), .Machine$integer.max, -.Machine$integer.max,
    1.5, NaN, Inf, -Inf, 1e308, -1e308, 5e-324, double(0), c(0.5, NA, -2),
    1:3, seq_len(5), 10:1, seq(2, 20, by = 2), as.character(1:3),
    sort(c(3, 1, 2)), altrep_wrapper(c(3, NA, 1), 1L, 1L),
    methods::new("FuzzS4", x = 1), methods::new("FuzzNum", c(0.1, 0.2)),
    methods::new("FuzzNoList", x = 2),
    new.env(), globalenv(), emptyenv(), as.symbol("continuous"), quote(x),
    function(x) x, sum, quote(a + b), expression(1, 2),
    matrix("a", 2, 2), matrix(TRUE, 2, 2), matrix(1 + 1i, 2, 2),
    matrix(as.raw(1), 2, 2), matrix(1L, 2, 2), matrix(0.5, 1, 3),
    matrix(numeric(0), 0, 0), matrix(numeric(0), 0, 5),
    array(0.5, c(2, 2, 2)), data.frame(a = 1:2, b = c("x", "y")),
    as.Date("2020-01-01") + 0:2, structure(list(), class = "fuzz_nolist"),
    structure(1:2, class = "fuzz_nochar"), structure(1, class = "fuzz_longchar"),
    structure(list(1), class = "fuzz_warnlist"),
    structure(list(1), class = "fuzz_notalist"),
    structure(list(1), class = "fuzz_biglist"),
    structure(2L, class = "fuzz_notchar"), structure(3L, class = "fuzz_escape"),
    structure(list(), class = "fuzz_escape"),
    lying_dim(matrix(0.5, 2, 2), c(-3L, 2L)),
    lying_dim(matrix(0.5, 2, 2), c(NA_integer_, 5L)),
    lying_dim(matrix(0.5, 2, 2), c(1000L, 1000L)),
    lying_dim(matrix(0.5, 2, 2), c(2L, 2L, 1L)),
    lying_dim(matrix(0.5, 2, 2), c(2.5, 2)),
    lying_dim(matrix(0.5, 2, 2), c("2", "2"))
  )
}

# Case generation ----------------------------------------------------------------

TYPE_NAMES <- c("continuous", "binary", "ordinal", "Continuous", "", NA, "poisson")
TYPE_WEIGHTS <- c(4, 4, 4, 0.3, 0.2, 0.2, 0.3)

pick <- function(x, prob = NULL) x[[sample.int(length(x), 1L, prob = prob)]]
chance <- function(p) stats::runif(1L) < p

# A problem: types, one column per variable (0-3 for ordinal ones), a
# symmetric tau matrix over the columns and thresholds per variable. A clean
# one keeps to the three type names and gives each variable its columns and
# exactly its thresholds, as latent_cor_tau() asks.
gen_problem <- function(small, clean) {
  p <- if (small) pick(0:4) else pick(c(0:6, 10L), prob = c(1, 2, 4, 4, 3, 2, 2, 1))
  types <- if (clean) sample(TYPE_NAMES[1:3], p, replace = TRUE) else
    sample(TYPE_NAMES, p, replace = TRUE, prob = TYPE_WEIGHTS)
  ordinal <- !is.na(types) & types == "ordinal"
  ncols <- ifelse(ordinal, sample(0:3, p, TRUE, prob = c(!clean, 3, 3, 3)), 1L)
  if (!clean && p > 0L && chance(0.05)) ncols[sample.int(p, 1L)] <- 0L
  column_variable <- rep(seq_len(p), ncols)
  if (chance(0.2)) column_variable <- sample(column_variable)
  m <- length(column_variable)
  tau <- matrix(stats::runif(m * m, -0.6, 0.6), m, m)
  tau[lower.tri(tau)] <- t(tau)[lower.tri(tau)]
  diag(tau) <- 1
  n_thresholds <- if (clean) ifelse(types == "continuous", 0L, ncols) else pmax(ncols, 1L)
  thresholds <- lapply(n_thresholds, stats::rnorm)
  list(tau = tau, column_variable = column_variable, types = types,
       thresholds = thresholds)
}

bad_numbers <- c(NA, NaN, Inf, -Inf, 5, -3, 1e300, -1e300, 1 + 1e-15, -1 - 1e-15)

mutate_tau <- function(tau, pool) {
  m <- nrow(tau)
  switch(pick(1:12),
    { if (length(tau)) tau[sample.int(length(tau), 1L)] <- pick(bad_numbers); tau },
    { tau[] <- pick(bad_numbers); tau },
    if (m > 0L) tau[-m, -m, drop = FALSE] else tau,            # short
    if (m > 0L) tau[, -m, drop = FALSE] else tau,              # not square
    as.vector(tau),                                            # no dim
    { storage.mode(tau) <- pick(c("integer", "logical", "complex", "character")); tau },
    { d <- dim(tau); tau <- altrep_wrapper(as.vector(tau)); dim(tau) <- d; tau },
    if (length(tau)) lying_dim(tau, pick(list(c(-1L, m), c(NA_integer_, m),
                                              c(m + 7L, m + 7L), c(1L, 1L),
                                              c(.Machine$integer.max, 2L),
                                              c(0L, 0L)))) else tau,
    matrix(0.5, 1, 1),
    t(tau),
    { storage.mode(tau) <- "raw"; tau },
    pick(pool))
}

mutate_column_variable <- function(cv, p, pool) {
  n <- length(cv)
  pos <- if (n > 0L) sample.int(n, 1L) else 1L
  switch(pick(1:13),
    { cv[pos] <- pick(list(0L, -1L, p + 1L, NA_integer_, .Machine$integer.max,
                           -.Machine$integer.max)); cv },
    as.numeric(cv) + pick(c(0, 0.7, -0.3)),                     # doubles, truncated
    { cv <- as.numeric(cv); cv[pos] <- pick(c(1e10, -1e10, NaN, Inf)); cv },
    cv[-pos],                                                   # one short
    c(cv, pick(list(1L, p, p + 1L))),                           # one long
    integer(0),
    seq_len(n),                                                 # compact ALTREP
    rev(cv),
    altrep_wrapper(as.integer(sort(cv)), 1L, 1L),
    factor(cv),
    as.character(cv),
    as.logical(cv),
    pick(pool))
}

mutate_types <- function(types, pool) {
  p <- length(types)
  switch(pick(1:11),
    factor(types),
    if (p > 0L) as.symbol(if (is.na(types[1L])) "NA" else types[1L]) else as.symbol("x"),
    as.list(types),
    c(types, "continuous"),                                     # longer than the columns
    if (p > 0L) types[-p] else types,
    as.character(seq_len(p)),                                   # deferred string ALTREP
    toupper(types),
    seq_len(p),
    { t2 <- types; t2[t2 == "ordinal"] <- "binary"; t2 },
    rep("ordinal", p),
    pick(pool))
}

mutate_thresholds <- function(thr, pool) {
  p <- length(thr)
  pos <- if (p > 0L) sample.int(p, 1L) else 1L
  switch(pick(1:13),
    { thr[pos] <- list(pick(pool)); thr },
    { if (p > 0L) thr[[pos]] <- pick(list(numeric(0), NA_real_, NaN, Inf, -Inf,
                                           1e308, -1e308, c(1e300, -1e300, 0),
                                           1:3, TRUE, 1 + 0i, as.raw(2), "0.5",
                                           list(0.5), NULL)); thr },
    thr[-pos],                                                  # short list
    list(),
    NULL,
    unlist(thr),                                                # a plain vector
    { thr[] <- lapply(thr, function(v) v * 1e6); thr },
    { thr[] <- lapply(thr, function(v) -abs(v) * 40); thr },
    { thr[] <- lapply(thr, function(v) v[1L]); thr },           # one value each
    list2env(stats::setNames(thr, paste0("v", seq_along(thr)))),
    structure(thr, class = "fuzz_nolist"),
    as.pairlist(thr),
    pick(pool))
}

gen_entry_args <- function(pool, small, clean) {
  pr <- gen_problem(small, clean)
  n_mut <- if (clean) pick(0:2, prob = c(3, 2, 1)) else pick(0:4, prob = c(1, 4, 3, 2, 1))
  slots <- c("tau", "column_variable", "types", "thresholds")
  for (k in seq_len(n_mut)) {
    slot <- pick(slots)
    # R's own functions may read past the end of an object whose dim lies,
    # so such an argument goes to the call as it is.
    if (lies_about_dim(pr[[slot]])) next
    # A mutation that R refuses for the object at hand (say, dim<- on an
    # environment from the pool) leaves the argument as it was.
    refused <- FALSE
    mutated <- tryCatch(suppressWarnings(switch(slot,
      tau = mutate_tau(pr$tau, pool),
      column_variable = mutate_column_variable(pr$column_variable,
                                               length(pr$types), pool),
      types = mutate_types(pr$types, pool),
      thresholds = mutate_thresholds(pr$thresholds, pool))),
      error = function(e) refused <<- TRUE)
    if (!refused) pr[slot] <- list(mutated)
  }
  pr
}

# Data frames and matrices for latent_cor(): every column type, NA, constant
# columns, zero and one rows.
gen_data <- function(pool, small) {
  n <- pick(c(0L, 1L, 2L, 5L, 20L, 60L), prob = c(1, 1, 2, 4, 6, 2))
  k <- if (small) pick(1:3) else pick(0:6, prob = c(1, 2, 4, 4, 3, 2, 1))
  col <- function() {
    switch(pick(1:12),
      stats::rnorm(n),
      sample.int(5L, n, TRUE),
      factor(sample(c("a", "b"), n, TRUE)),
      factor(sample(c("lo", "mid", "hi"), n, TRUE), c("lo", "mid", "hi"), ordered = TRUE),
      sample(c(TRUE, FALSE), n, TRUE),
      sample(c("x", "y", "z"), n, TRUE),
      rep(pick(list(1, 0L, "a", TRUE)), n),                     # constant
      { v <- stats::rnorm(n); v[sample.int(max(n, 1L), min(n, 2L))] <- NA; v },
      { v <- stats::rnorm(n); if (n) v[1L] <- pick(c(Inf, -Inf, NaN)); v },
      complex(real = stats::rnorm(n)),
      as.Date("2020-01-01") + seq_len(n),
      stats::rnorm(n) * 1e300)
  }
  cols <- stats::setNames(lapply(seq_len(k), function(i) col()), sprintf("v%d", seq_len(k)))
  x <- switch(pick(1:4, prob = c(6, 2, 1, 1)),
    as.data.frame(cols, stringsAsFactors = FALSE),
    if (k) matrix(stats::rnorm(n * k), n, k) else matrix(numeric(0), n, 0),
    if (k) matrix(sample(0:1, n * k, TRUE), n, k) else matrix(integer(0), n, 0),
    pick(pool))
  types <- if (chance(0.6)) NULL else
    pick(list(sample(TYPE_NAMES, max(k, 1L), TRUE, TYPE_WEIGHTS),
              sample(c("continuous", "binary", "ordinal"), k + 1L, TRUE),
              pick(pool)))
  use <- if (chance(0.6)) "pairwise.complete.obs" else if (chance(0.7))
    pick(list("complete.obs", "everything", "all.obs", "pairwise")) else
    pick(list("complete.obs", "everything", "all.obs", "na.or.complete", "pairwise",
              NA_character_, 1L, character(0), c("complete.obs", "everything"), NULL))
  pd <- if (chance(0.9)) pick(list(TRUE, FALSE)) else
    pick(list(NA, "yes", 1L, c(TRUE, FALSE), NULL, logical(0)))
  # The standard errors' kernels (and vcov()'s) on one or two threads.
  se <- if (chance(0.9)) chance(0.5) else pick(list(NA, "yes", 1L, NULL))
  threads <- if (chance(0.8)) pick(list(NULL, 1L, 2L)) else pick(list(0L, NA, 1.5, "2"))
  list(x = x, types = types, use = use, pd = pd, se = se, threads = threads)
}

# The case with number `id` in `mode`: the same seed and id always give the
# same case. Torture cases stay small; the unusual huge ones run only in plain
# and warn2 modes.
make_case <- function(seed, id, mode, pool, targets) {
  suppressWarnings(make_case_quietly(seed, id, mode, pool, targets))
}

make_case_quietly <- function(seed, id, mode, pool, targets) {
  set.seed(seed + id)
  small <- identical(mode, "torture")
  if (!small && id <= length(SPECIAL_CASES)) return(SPECIAL_CASES[[id]]())
  weights <- if (small) c(entry = 6, tau = 3, cor = 1) else c(entry = 6, tau = 3, cor = 2)
  target <- pick(names(weights), prob = weights * (names(weights) %in% targets))
  if (target == "cor") return(list(target = target, args = gen_data(pool, small)))
  a <- gen_entry_args(pool, small, clean = target == "tau" && chance(0.4))
  if (target == "tau") {
    a <- list(tau = a$tau, column_variable = a$column_variable, types = a$types,
              thresholds = a$thresholds)
  }
  list(target = target, args = a)
}

entry_case <- function(tau, column_variable, types, thresholds) {
  list(target = "entry", args = list(tau = tau, column_variable = column_variable,
                                     types = types, thresholds = thresholds))
}

# Fixed cases run first in every non-torture mode: sizes no random draw
# reaches, built without materialising them.
SPECIAL_CASES <- list(
  # 2^31 type names: the count of variables does not fit a 32-bit int.
  function() entry_case(diag(1), 1L, as.character(1:2^31), list(0)),
  # 2^32 + 2 type names: taken as a 32-bit int the count is 2.
  function() entry_case(diag(2), 1:2, as.character(1:(2^32 + 2)), list(0, 0)),
  # 2^20 variables: the p x p result (8 TiB) cannot be allocated.
  function() entry_case(matrix(0, 0, 0), integer(0), as.character(seq_len(2^20)), list()),
  function() entry_case(diag(2), 1:2, c("continuous", "continuous"),
                        rep(list(0), 2^16)),
  function() entry_case(matrix(0.1, 120, 120), rep(1:2, 60),
                        c("ordinal", "ordinal"),
                        list(stats::rnorm(60), stats::rnorm(60))),
  function() entry_case(lying_dim(diag(2), c(NA_integer_, 2L)), 1:2,
                        c("continuous", "continuous"), list(0, 0)),
  function() entry_case(lying_dim(diag(2), c(-2L, 2L)), 1:2,
                        c("binary", "ordinal"), list(0, 0)),
  function() entry_case(lying_dim(diag(2), c(.Machine$integer.max, 2L)), 1:2,
                        c("continuous", "binary"), list(0, 0)),
  function() entry_case(diag(2), c(1L, 2L), c("continuous", "continuous"),
                        structure(list(0), class = "fuzz_nolist"))
)

# Running one call --------------------------------------------------------------

expected_p <- function(types) {
  if (is.character(types)) return(length(types))
  if (is.symbol(types)) return(1L)
  if (!typeof(types) %in% c("logical", "integer", "double", "complex", "raw")) {
    return(NA_integer_)
  }
  chars <- tryCatch(eval(call("as.character", types), globalenv()),
                    error = function(e) NULL)
  if (is.character(chars)) length(chars) else NA_integer_
}

# "" when value is an acceptable result of the call, else what is wrong: the
# entry and latent_cor_tau() give the p x p double matrix of the variables
# in types; latent_cor() gives a "latent_cor" list whose R and R_pointwise
# are p x p, one row per column of x, and with se = TRUE a P x P vcov().
check_result <- function(target, args, value) {
  if (target == "cor") {
    if (!inherits(value, "latent_cor")) return("not a latent_cor object")
    p <- NCOL(args$x)
    for (part in c("R", "R_pointwise")) {
      m <- value[[part]]
      if (!is.matrix(m) || !is.double(m) || !identical(dim(m), c(p, p))) {
        return(sprintf("%s is not a %d x %d double matrix", part, p, p))
      }
    }
    if (!is.null(value$inference) && !identical(value$vcov_dim, rep(nrow(value$pairs), 2L))) {
      return("vcov() is not P x P")
    }
    return("")
  }
  if (!is.matrix(value) || !is.double(value)) return("not a double matrix")
  p <- expected_p(args$types)
  if (is.na(p)) return("returned although its types cannot be converted")
  if (!identical(dim(value), c(p, p))) {
    return(sprintf("%d x %d, expected %d x %d", nrow(value), ncol(value), p, p))
  }
  if (target == "entry" && !identical(names(attributes(value)), "dim")) {
    return("attributes other than dim")
  }
  ""
}

invoke <- function(target, args) {
  switch(target,
    entry = .Call(ENTRY, args$tau, args$column_variable, args$types,
                  args$thresholds, PACKAGE = "tavrek"),
    tau = tavrek::latent_cor_tau(args$tau, args$column_variable, args$types,
                                 args$thresholds),
    cor = {
      fit <- do.call(tavrek::latent_cor, args, quote = TRUE)
      if (!is.null(fit$inference)) {
        # Checked by check_result(): an error here would pass as a condition.
        fit$vcov_dim <- dim(stats::vcov(fit))
        stats::confint(fit, level = 0.9)
      }
      fit
    })
}

one_line <- function(x) {
  x <- gsub("[\t\r\n]+", " ", paste(x, collapse = " "))
  x <- gsub("0x[0-9a-f]+", "0x#", x)
  x <- gsub("[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?", "#", x)
  substr(x, 1L, 110L)
}

# Runs one case and returns its outcome: "ok", "error" or "bad", the class of
# the error, the message, and the warnings seen on the way.
run_case <- function(case, mode) {
  warnings <- character(0)
  outcome <- c(kind = "ok", class = "", message = "")
  on_warning <- function(w) {
    warnings <<- c(warnings, paste0(class(w)[1L], "\t", one_line(conditionMessage(w))))
    invokeRestart("muffleWarning")
  }
  escaped <- function() {
    gctorture(FALSE)
    outcome[c("kind", "class")] <<- c("error", "restart fuzz_escape")
    NULL
  }
  # Under warn = 2 the handler lets each warning go on to become an error.
  value <- tryCatch(
    withCallingHandlers(withRestarts({
      if (mode == "warn2") options(warn = 2L)
      if (mode == "torture") gctorture(TRUE)
      invoke(case$target, case$args)
    }, fuzz_escape = escaped),
    warning = if (mode == "warn2") function(w) NULL else on_warning),
    error = function(e) {
      gctorture(FALSE)
      outcome[["kind"]] <<- "error"
      outcome[["class"]] <<- class(e)[1L]
      outcome[["message"]] <<- one_line(conditionMessage(e))
      NULL
    },
    interrupt = function(e) {
      outcome[["kind"]] <<- "error"
      outcome[["class"]] <<- "interrupt"
      NULL
    })
  gctorture(FALSE)
  if (mode == "warn2") options(warn = 0L)
  if (outcome[["kind"]] == "ok") {
    problem <- check_result(case$target, case$args, value)
    if (nzchar(problem)) outcome[c("kind", "message")] <- c("bad", problem)
  }
  list(outcome = outcome, warnings = warnings)
}

# Child: one batch of cases ------------------------------------------------------

load_targets <- function(opts) {
  suppressPackageStartupMessages(library(tavrek))
  fns <- c(tau = "latent_cor_tau", cor = "latent_cor")
  absent <- fns[names(fns) %in% targets(opts) & !fns %in% getNamespaceExports("tavrek")]
  if (length(absent)) {
    stop("tavrek has no ", paste(absent, collapse = ", "),
         "; leave its target out with --targets", call. = FALSE)
  }
}

run_child <- function(opts) {
  load_targets(opts)
  define_fixtures()
  pool <- weird_pool()
  log <- file(opts$log, open = "a")
  emit <- function(...) {
    writeLines(paste(..., sep = "\t"), log)
    flush(log)
  }
  for (id in seq.int(opts$from, opts$to)) {
    case <- make_case(opts$seed, id, opts$mode, pool, targets(opts))
    emit("START", id)
    r <- run_case(case, opts$mode)
    for (w in r$warnings) emit("WARN", id, case$target, w)
    o <- r$outcome
    emit("END", id, case$target, o[["kind"]], o[["class"]], o[["message"]])
  }
  close(log)
}

# Replay: one case, in this process, with its arguments shown -------------------

replay <- function(opts) {
  replay_case <- strsplit(opts$replay, ":", fixed = TRUE)[[1L]]
  mode <- replay_case[1L]
  id <- as.integer(replay_case[2L])
  load_targets(opts)
  define_fixtures()
  case <- make_case(opts$seed, id, mode, weird_pool(), targets(opts))
  cat(sprintf("case %s:%d, seed %d, target %s\n", mode, id, opts$seed, case$target))
  for (nm in names(case$args)) {
    cat(nm, ": ", sep = "")
    # str() itself refuses some objects whose dim lies.
    tryCatch(utils::str(case$args[[nm]], vec.len = 3L, list.len = 12L),
             error = function(e) cat(typeof(case$args[[nm]]), "with dim",
                                     deparse(attr(case$args[[nm]], "dim")), "\n"))
  }
  if (mode == "warn2") options(warn = 2L)
  if (mode == "torture") gctorture(TRUE)
  value <- invoke(case$target, case$args)
  gctorture(FALSE)
  print(value)
}

# Parent: batches in child processes, then the summary ---------------------------

CHILD_TIMEOUT <- c(plain = 600, warn2 = 600, torture = 1800)

run_batch <- function(opts, mode, from, to, dir) {
  crashes <- list()
  tag <- sprintf("%s-%05d", mode, from)
  log <- file.path(dir, paste0(tag, ".log"))
  err <- file.path(dir, paste0(tag, ".stderr"))
  start <- from
  while (start <= to) {
    seen <- if (file.exists(log)) length(readLines(log, warn = FALSE)) else 0L
    args <- c(as.character(CHILD_TIMEOUT[[mode]]), file.path(R.home("bin"), "Rscript"),
              "--vanilla", script_path(), "--child", paste0("--mode=", mode),
              paste0("--seed=", opts$seed), paste0("--from=", start),
              paste0("--targets=", opts$targets),
              paste0("--to=", to), paste0("--log=", log))
    status <- system2("timeout", args, stdout = err, stderr = err,
                      env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
    # system2 truncates the output file on every start; keep each round's.
    file.append(paste0(err, ".all"), err)
    lines <- if (file.exists(log)) readLines(log, warn = FALSE) else character(0)
    lines <- lines[seq_along(lines) > seen]
    field2 <- function(tag) {
      as.integer(vapply(strsplit(grep(paste0("^", tag, "\t"), lines, value = TRUE), "\t"),
                        `[`, "", 2L))
    }
    open <- setdiff(field2("START"), field2("END"))
    if (status == 0L && length(open) == 0L) break
    what <- if (status == 124L) "hang (timed out)" else sprintf("exit status %d", status)
    err_lines <- readLines(err, warn = FALSE)
    key <- grep("segfault|address|cause|ERROR|Error|runtime error|Sanitizer|imbalance",
                err_lines, value = TRUE)
    tail_err <- substr(c(utils::head(key, 4L), utils::tail(err_lines, 2L)), 1L, 160L)
    if (length(open) == 0L) {
      # The child failed outside any call: a fault of the harness or of
      # loading the package. The rest of the batch is not run.
      done <- field2("END")
      id <- if (length(done)) max(done) + 1L else start
      crashes[[length(crashes) + 1L]] <- list(mode = mode, id = id, stderr = tail_err,
                                              what = paste(what, "outside a call"))
      break
    }
    crashes[[length(crashes) + 1L]] <- list(mode = mode, id = max(open), what = what,
                                            stderr = tail_err)
    start <- max(open) + 1L
  }
  list(log = log, stderr = paste0(err, ".all"), crashes = crashes)
}

read_log <- function(path) {
  lines <- if (file.exists(path)) readLines(path, warn = FALSE) else character(0)
  fields <- strsplit(lines, "\t", fixed = TRUE)
  kind <- vapply(fields, `[`, "", 1L)
  pad <- function(f, n) c(f, rep("", n - length(f)))[seq_len(n)]
  ends <- do.call(rbind, c(list(matrix(character(0), 0, 6)),
                           lapply(fields[kind == "END"], pad, 6L)))
  warns <- do.call(rbind, c(list(matrix(character(0), 0, 5)),
                            lapply(fields[kind == "WARN"], pad, 5L)))
  list(ends = ends, warns = warns)
}

tabulate_lines <- function(keys, indent = "  ") {
  if (length(keys) == 0L) return(invisible())
  tab <- sort(table(keys), decreasing = TRUE)
  for (k in names(tab)) cat(sprintf("%s%7d  %s\n", indent, tab[[k]], k))
}

run_parent <- function(opts) {
  dir <- if (nzchar(opts$out)) opts$out else file.path(tempdir(), "fuzz")
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  unlink(list.files(dir, full.names = TRUE))
  plan <- list(plain = opts$cases, warn2 = opts$warn2, torture = opts$torture)
  batches <- list()
  for (mode in names(plan)) {
    n <- plan[[mode]]
    size <- if (mode == "torture") max(1L, ceiling(n / opts$jobs)) else opts$batch
    starts <- seq.int(1L, by = size, length.out = ceiling(n / size))
    for (s in starts[starts <= n]) {
      batches[[length(batches) + 1L]] <- list(mode = mode, from = s,
                                              to = min(n, s + size - 1L))
    }
  }
  t0 <- proc.time()[["elapsed"]]
  results <- parallel::mclapply(batches, function(b) run_batch(opts, b$mode, b$from, b$to, dir),
                                mc.cores = opts$jobs, mc.preschedule = FALSE)
  elapsed <- proc.time()[["elapsed"]] - t0

  ends <- list()
  warns <- list()
  crashes <- list()
  imbalance <- character(0)
  for (i in seq_along(results)) {
    r <- results[[i]]
    mode <- batches[[i]]$mode
    lg <- read_log(r$log)
    ends[[i]] <- cbind(rep(mode, nrow(lg$ends)), lg$ends)
    warns[[i]] <- cbind(rep(mode, nrow(lg$warns)), lg$warns)
    crashes <- c(crashes, r$crashes)
    err <- if (file.exists(r$stderr)) readLines(r$stderr, warn = FALSE) else character(0)
    imbalance <- c(imbalance, grep("stack imbalance|unprotected|C stack usage",
                                   err, value = TRUE))
  }
  ends <- do.call(rbind, ends)
  warns <- do.call(rbind, warns)
  # columns: mode, END, id, target, kind, class, message
  bad <- ends[ends[, 5L] == "bad", , drop = FALSE]

  cat(sprintf("tavrek fuzz: seed %d, %d batches in child processes, %.1f s\n",
              opts$seed, length(batches), elapsed))
  cat(sprintf("calls made: %d\n", nrow(ends)))
  tabulate_lines(paste0(ends[, 1L], " ", ends[, 4L]), "  mode/target ")
  cat("outcomes by condition class (mode, target, kind, class):\n")
  tabulate_lines(paste(ends[, 1L], ends[, 4L], ends[, 5L], ends[, 6L]))
  cat("warnings by class (target, class):\n")
  tabulate_lines(paste(warns[, 4L], warns[, 5L]))
  cat("distinct error messages (target, class: message):\n")
  errs <- ends[ends[, 5L] == "error", , drop = FALSE]
  tabulate_lines(paste0(errs[, 4L], " ", errs[, 6L], ": ", errs[, 7L]))
  cat("distinct warning messages:\n")
  tabulate_lines(paste0(warns[, 4L], " ", warns[, 5L], ": ", warns[, 6L]))
  cat(sprintf("wrong results: %d\n", nrow(bad)))
  for (k in seq_len(min(nrow(bad), 20L))) {
    cat(sprintf("  %s:%s %s: %s\n", bad[k, 1L], bad[k, 3L], bad[k, 4L], bad[k, 7L]))
  }
  cat(sprintf("stack imbalance / unprotected messages: %d\n", length(imbalance)))
  for (m in utils::head(unique(imbalance), 10L)) cat("  ", m, "\n")
  cat(sprintf("crashes: %d\n", length(crashes)))
  for (c in crashes) {
    cat(sprintf("  case %s:%d (%s); replay: Rscript tests/fuzz/fuzz.R --replay=%s:%d --seed=%d --targets=%s\n",
                c$mode, c$id, c$what, c$mode, c$id, opts$seed, opts$targets))
    for (l in c$stderr) cat("    | ", l, "\n", sep = "")
  }
  cat(sprintf("logs: %s\n", dir))
  planned <- sum(unlist(plan))
  missing <- planned - nrow(ends) - length(crashes)
  if (missing > 0L) cat(sprintf("calls not made: %d of %d planned\n", missing, planned))
  failed <- length(crashes) + nrow(bad) + length(imbalance) + max(missing, 0L)
  quit(save = "no", status = if (failed > 0L) 1L else 0L)
}

opts <- parse_args(commandArgs(trailingOnly = TRUE))
if (opts$child) {
  run_child(opts)
} else if (nzchar(opts$replay)) {
  replay(opts)
} else {
  run_parent(opts)
}
