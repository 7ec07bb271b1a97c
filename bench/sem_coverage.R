# Coverage of the 95% intervals of a factor model fitted by lavaan to
# tavrek's latent correlations (latent_sem(): DWLS with NACOV = N vcov()),
# and its standard errors against the Monte-Carlo spread of the estimates.
#
#   make -C bench sem-coverage              (from the package root, after make install)
#   Rscript sem_coverage.R [--reps=1000] [--n=500] [--missing=0] [--cores=4] [--seed=2027]
#
# The data come from a known two-factor model (factor correlation 0.4,
# standardised loadings below) on latent normals, observed through
# monotone transforms for the continuous items (exp(), the cube, a chi-square
# quantile, a logistic) and cut into categories for the ordinal and binary
# ones (skewed cut points). --missing=0.1 removes each value with
# probability 0.1 (missing completely at random; pairwise deletion). Each
# replication draws its own seed (seed + r),
# so the figures do not depend on the number of cores; replications run in
# parallel over at most 4 cores (parallel::mclapply), each with one thread.

source("common.R")
reps <- integer_option("reps", 1000L)
n <- integer_option("n", 500L)
missing <- as.numeric(script_option("missing", "0"))
cores <- min(4L, integer_option("cores", 4L))
seed <- integer_option("seed", 2027L)
suppressPackageStartupMessages({
  library(tavrek)
  library(lavaan)
})

loadings <- c(c1 = 0.8, c2 = 0.7, o1 = 0.6, b1 = 0.5,
              c3 = 0.75, o2 = 0.65, o3 = 0.55, c4 = 0.7)
factor_of <- rep(1:2, each = 4)
phi <- 0.4
model <- "f1 =~ c1 + c2 + o1 + b1
          f2 =~ c3 + o2 + o3 + c4"
truth <- c(loadings, "f1~~f2" = phi)

simulate <- function(n) {
  f <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, phi, phi, 1), 2))
  z <- sweep(f[, factor_of], 2, loadings, `*`) +
    sweep(matrix(stats::rnorm(8 * n), n), 2, sqrt(1 - loadings^2), `*`)
  colnames(z) <- names(loadings)
  data.frame(c1 = exp(z[, "c1"]), c2 = z[, "c2"]^3,
             o1 = findInterval(z[, "o1"], c(-1.5, -0.5, 0.3, 1.2)),
             b1 = as.numeric(z[, "b1"] > 0.6),
             c3 = stats::qchisq(stats::pnorm(z[, "c3"]), df = 2),
             o2 = findInterval(z[, "o2"], c(-0.3, 0.5, 1.4)),
             o3 = findInterval(z[, "o3"], c(-1, 0.8)),
             c4 = stats::plogis(2 * z[, "c4"]))
}

one_replication <- function(r) {
  set.seed(seed + r)
  options(tavrek.threads = 1L)
  x <- simulate(n)
  if (missing > 0) x[] <- lapply(x, function(v) replace(v, stats::runif(n) < missing, NA))
  out <- tryCatch({
    fit <- latent_cor(x, se = TRUE)
    sem <- latent_sem(fit, model, std.lv = TRUE)
    if (!lavInspect(sem, "converged")) stop("no convergence")
    pe <- parameterEstimates(sem)
    key <- ifelse(pe$op == "=~", pe$rhs, paste0(pe$lhs, pe$op, pe$rhs))
    at <- match(names(truth), key)
    cbind(est = pe$est[at], se = pe$se[at])
  }, error = function(e) NULL)
  out
}

started <- Sys.time()
runs <- parallel::mclapply(seq_len(reps), one_replication, mc.cores = cores)
failed <- vapply(runs, is.null, logical(1))
est <- sapply(runs[!failed], function(m) m[, "est"])
se <- sapply(runs[!failed], function(m) m[, "se"])
rownames(est) <- rownames(se) <- names(truth)
# std.lv = TRUE leaves each factor's sign to lavaan's starting values; a
# flipped factor would show as a far-off mean estimate (checked below).
covered <- abs(est - truth) <= stats::qnorm(0.975) * se
table <- data.frame(parameter = names(truth), true = truth,
                    mean_est = rowMeans(est), bias = rowMeans(est) - truth,
                    coverage = rowMeans(covered), mean_se = rowMeans(se),
                    mc_sd = apply(est, 1, stats::sd), row.names = NULL)
table$se_over_sd <- table$mean_se / table$mc_sd
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

cat(sprintf("latent_sem() on a two-factor model: n = %d, missing %.2f, %d replications (%d failed), seed %d, %d cores, %.0f s\n",
            n, missing, reps, sum(failed), seed, cores, elapsed))
print(format(table, digits = 3), row.names = FALSE)
loads <- table$parameter %in% names(loadings)
cat(sprintf("loadings: coverage %.3f to %.3f (pooled %.3f); mean SE / MC SD %.2f to %.2f\n",
            min(table$coverage[loads]), max(table$coverage[loads]),
            mean(covered[loads, ]), min(table$se_over_sd[loads]), max(table$se_over_sd[loads])))
cat(sprintf("sign check: smallest mean loading estimate %.3f\n", min(table$mean_est[loads])))
