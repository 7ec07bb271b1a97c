# Speed of latent_cor() on data with zero-inflated columns against
# latentcor's "approx" and "original" methods (black boxes), side by side.
#
# Half the p columns are truncated (exp(Z) above a threshold at a zero share
# drawn from 10% to 90%, 0 below), the rest continuous, from a two-factor
# latent correlation matrix; types are declared on both sides and the
# nearest-matrix steps are off. tavrek runs with its default threads and on
# one; "original" is timed on a 20-column slice only (its truncated pairs
# take tens of milliseconds each) and reported per truncated-truncated
# pair, beside tavrek's own time per such pair. Run from this directory:
#
#   Rscript truncated_speed.R [--n=500] [--p=100] [--reps=3]

source("common.R")
n <- integer_option("n", 500L)
p <- integer_option("p", 100L)
reps <- integer_option("reps", 3L)
suppressPackageStartupMessages({
  library(tavrek)
  library(latentcor)
})

set.seed(20261220)
loadings <- matrix(stats::runif(2 * p, -1, 1), p, 2)
loadings <- loadings / sqrt(rowSums(loadings^2)) * sqrt(stats::runif(p, 0.2, 0.8))
truth <- tcrossprod(loadings)
diag(truth) <- 1
z <- matrix(stats::rnorm(n * p), n) %*% chol(truth)
x <- exp(z)
zero_inflated <- seq_len(p %/% 2)
for (j in zero_inflated) {
  x[, j] <- ifelse(z[, j] > stats::qnorm(stats::runif(1, 0.1, 0.9)), exp(z[, j]), 0)
}
colnames(x) <- sprintf("v%03d", seq_len(p))
types <- ifelse(seq_len(p) %in% zero_inflated, "truncated", "continuous")
lc_types <- ifelse(types == "truncated", "tru", "con")

fns <- list(
  tavrek = function() suppressWarnings(latent_cor(x, types = types, pd = FALSE)),
  tavrek_1_thread = function() withr::with_options(list(tavrek.threads = 1L),
    suppressWarnings(latent_cor(x, types = types, pd = FALSE))),
  approx = function() latentcor(x, types = lc_types, method = "approx", use.nearPD = FALSE,
                                showplot = FALSE)
)
t <- side_by_side(fns, reps)

# Per truncated-truncated pair: 20 truncated columns (190 such pairs).
slice <- x[, zero_inflated[seq_len(min(20L, length(zero_inflated)))]]
k <- ncol(slice)
per_pair <- side_by_side(list(
  tavrek = function() withr::with_options(list(tavrek.threads = 1L),
    suppressWarnings(latent_cor(slice, types = rep("truncated", k), pd = FALSE))),
  original = function() latentcor(slice, types = rep("tru", k), method = "original",
                                  use.nearPD = FALSE, showplot = FALSE)
), 1L) / choose(k, 2)

cat(sprintf("(n, p) = (%d, %d), %d truncated columns; median of %d rounds, seconds\n",
            n, p, length(zero_inflated), reps))
cat(sprintf("  tavrek %.3f (1 thread %.3f), latentcor approx %.3f: approx / tavrek %.1fx (1 thread %.1fx)\n",
            t[["tavrek"]], t[["tavrek_1_thread"]], t[["approx"]], t[["approx"]] / t[["tavrek"]],
            t[["approx"]] / t[["tavrek_1_thread"]]))
cat(sprintf("  per truncated-truncated pair (1 thread, whole call): tavrek %.1f us, original %.1f ms: %.0fx\n",
            1e6 * per_pair[["tavrek"]], 1e3 * per_pair[["original"]],
            per_pair[["original"]] / per_pair[["tavrek"]]))
