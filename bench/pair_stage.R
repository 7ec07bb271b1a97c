# The pair stage (latent_pairs(): the pooled estimator, the module's
# inversions, the boundary and weak tests) of an installed tavrek against
# another installed version, side by side on the same inputs (tau fixed):
# mixed data of a two-factor latent model, a third each continuous, binary
# and three-level ordinal, ordinal = "pooled". Each version runs in its own
# R process (the two cannot share one), the processes alternating round by
# round; the figure is the median of the rounds. Also the number of Phi2
# values per pair (bvn_upper calls in the kernel; pbivnorm points in the R
# solver).
#
#   Rscript bench/pair_stage.R --new-lib=DIR --base-lib=DIR [--rounds=3] [--threads=8]
#
# DIR: the R library holding each version (the base one without the kernel,
# latent_pairs() in R). Sizes (n, p): (1000, 20), (2000, 100), (500, 1000).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[1L]) else default
}

worker <- opt("worker", "")
if (nzchar(worker)) {
  # One timing in this process: --worker=inputs.rds, --threads, --out.
  ns <- asNamespace("tavrek")
  d <- readRDS(worker)
  threads <- as.integer(opt("threads", "1"))
  kernel <- exists("tk_pair_stage", envir = ns)
  run <- function() {
    a <- list(d$tau, d$cv, d$types, d$thresholds, d$n_obs, d$constant, "pooled")
    if (kernel) a$threads <- threads
    do.call(ns$latent_pairs, a)
  }
  invisible(run())  # warm-up
  seconds <- system.time(stage <- run())[["elapsed"]]
  n_solved <- length(unique(stage$terms$pair))
  if (kernel) {
    # The same terms through the kernel again, for its count of Phi2 values.
    t <- stage$terms
    ids <- unique(t$pair)
    args <- list(c(0L, cumsum(tabulate(t$pair)[ids])), t$kind == "bb", t$dj, t$dk, t$tau,
                 as.double(stage$pairs$n[ids]), t$pooled[match(ids, t$pair)],
                 stage$pairs$estimate[ids], 0.5, 0.95, ns$few_events)
    # Versions whose kernel takes the flag of the terms' own inversions.
    if (ns$tk_pair_stage$numParameters == 13L) args <- c(args, list(FALSE))
    fit <- do.call(.Call, c(list(ns$tk_pair_stage), args, list(1L)))
    phi2 <- fit$phi2_calls
  } else {
    phi2 <- 0
    count <- ns$pnorm2
    counted <- function(h, k, r) {
      phi2 <<- phi2 + max(length(h), length(k), length(r))
      count(h, k, r)
    }
    utils::assignInNamespace("pnorm2", counted, "tavrek")
    invisible(run())
  }
  saveRDS(list(seconds = seconds, phi2_per_pair = phi2 / n_solved), opt("out", ""))
  quit(save = "no")
}

new_lib <- opt("new-lib", NA)
base_lib <- opt("base-lib", NA)
if (is.na(new_lib) || is.na(base_lib)) stop("give --new-lib=DIR and --base-lib=DIR")
rounds <- as.integer(opt("rounds", "3"))
many <- as.integer(opt("threads", "8"))
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))

simulate <- function(n, p, seed = 1) {
  set.seed(seed)
  loadings <- matrix(stats::runif(p * 2, -0.7, 0.7), p)
  s <- loadings %*% t(loadings)
  diag(s) <- 1
  z <- matrix(stats::rnorm(n * p), n) %*% chol(s)
  x <- as.data.frame(z)
  third <- ceiling(p / 3)
  for (j in seq_len(p)) {
    x[[j]] <- if (j <= third) exp(z[, j]) else if (j <= 2 * third) as.integer(z[, j] > 0.5) else
      ordered(findInterval(z[, j], stats::qnorm(c(0.3, 0.75))) + 1L)
  }
  x
}

# The pair stage's inputs, made with the new version's own functions.
inputs_of <- function(x, file) {
  code <- sprintf('ns <- asNamespace("tavrek"); x <- readRDS("%s")
    types <- tavrek::latent_types(x)
    enc <- ns$encode_variables(as.list(x), types, ns$column_values(as.list(x)))
    tau <- ns$tau_a_pairwise(enc$X)
    saveRDS(list(tau = tau, cv = enc$column_variable, types = types, thresholds = enc$thresholds,
                 n_obs = matrix(nrow(x), ncol(x), ncol(x)),
                 constant = attr(tau, "constant_on_shared_rows")), "%s")', file, file)
  system2("Rscript", c("-e", shQuote(code)), env = paste0("R_LIBS=", new_lib))
}

time_in <- function(lib, file, threads) {
  out <- tempfile(fileext = ".rds")
  status <- system2("Rscript", c(shQuote(script), paste0("--worker=", file),
                                 paste0("--threads=", threads), paste0("--out=", out)),
                    env = paste0("R_LIBS=", lib))
  if (status != 0L) stop("the worker failed")
  readRDS(out)
}

cat(sprintf(paste("Pair stage (latent_pairs, ordinal = \"pooled\", tau fixed),",
                  "median of %d rounds; %d cores\n"), rounds, parallel::detectCores()))
cat(sprintf("%-12s %10s %12s %12s %9s %9s %14s %14s\n", "(n, p)", "base s", "new 1 th s",
            sprintf("new %d th s", many), "ratio 1", sprintf("ratio %d", many),
            "Phi2/pair base", "Phi2/pair new"))
for (size in list(c(1000, 20), c(2000, 100), c(500, 1000))) {
  file <- tempfile(fileext = ".rds")
  saveRDS(simulate(size[1], size[2]), file)
  inputs_of(readRDS(file), file)
  runs <- list(base = NULL, one = NULL, many = NULL)
  for (r in seq_len(rounds)) {
    runs$base <- c(runs$base, list(time_in(base_lib, file, 1L)))
    runs$one <- c(runs$one, list(time_in(new_lib, file, 1L)))
    runs$many <- c(runs$many, list(time_in(new_lib, file, many)))
  }
  med <- vapply(runs, function(x) stats::median(vapply(x, `[[`, 0, "seconds")), 0)
  cat(sprintf("%-12s %10.3f %12.3f %12.3f %8.1fx %8.1fx %14.1f %14.1f\n",
              sprintf("(%d, %d)", size[1], size[2]), med[["base"]], med[["one"]], med[["many"]],
              med[["base"]] / med[["one"]], med[["base"]] / med[["many"]],
              runs$base[[1]]$phi2_per_pair, runs$one[[1]]$phi2_per_pair))
}
