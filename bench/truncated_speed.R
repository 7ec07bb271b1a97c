# Speed of latent_cor() on data with zero-inflated columns against
# latentcor's "approx" and "original" methods (black boxes), side by side.
#
# Half the p columns are truncated (exp(Z) above a threshold at a zero share
# drawn from 10% to 90%, 0 below), the rest continuous, from a two-factor
# latent correlation matrix; types are declared on both sides and the
# nearest-matrix steps are off. tavrek runs with its default threads and on
# one; "original" is timed on 20-column slices only (its truncated pairs
# take tens of milliseconds each), below. Run from this directory:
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

# latentcor original, too slow for the whole call, is timed once on three
# 20-column slices of the same data: 20 truncated columns (190
# truncated-truncated pairs), 20 continuous ones (190 continuous pairs), and
# 10 of each (45 + 45 of those and 100 truncated-continuous pairs). Their
# times give its cost per pair of each kind, and the whole call's time is
# estimated as those costs times the whole call's numbers of pairs of each
# kind. tavrek's time per truncated-truncated pair is its whole call on the
# first slice, on one thread, over 190.
k <- min(20L, length(zero_inflated), p - length(zero_inflated))
half <- k %/% 2L
cont_cols <- setdiff(seq_len(p), zero_inflated)
slices <- list(tt = zero_inflated[seq_len(k)], cc = cont_cols[seq_len(k)],
               tc = c(zero_inflated[seq_len(half)], cont_cols[seq_len(half)]))
original_time <- function(cols) {
  side_by_side(list(original = function() {
    latentcor(x[, cols], types = lc_types[cols], method = "original", use.nearPD = FALSE,
              showplot = FALSE)
  }), 1L)[["original"]]
}
t_slice <- vapply(slices, original_time, numeric(1))
per_tt <- t_slice[["tt"]] / choose(k, 2)
per_cc <- t_slice[["cc"]] / choose(k, 2)
per_tc <- (t_slice[["tc"]] - choose(half, 2) * (per_tt + per_cc)) / half^2
m_t <- length(zero_inflated)
m_c <- p - m_t
original_whole <- choose(m_t, 2) * per_tt + m_t * m_c * per_tc + choose(m_c, 2) * per_cc
tavrek_tt <- side_by_side(list(tavrek = function() withr::with_options(list(tavrek.threads = 1L),
  suppressWarnings(latent_cor(x[, slices$tt], types = types[slices$tt], pd = FALSE)))),
  reps)[["tavrek"]] / choose(k, 2)

cat(sprintf("(n, p) = (%d, %d), %d truncated columns; median of %d rounds, seconds\n",
            n, p, m_t, reps))
cat(sprintf("  tavrek %.3f (1 thread %.3f), latentcor approx %.3f: approx / tavrek %.1fx (1 thread %.1fx)\n",
            t[["tavrek"]], t[["tavrek_1_thread"]], t[["approx"]], t[["approx"]] / t[["tavrek"]],
            t[["approx"]] / t[["tavrek_1_thread"]]))
cat(sprintf("  latentcor original, estimated from 20-column slices: %.1f s (per pair: %.2f ms truncated-truncated, %.2f ms truncated-continuous, %.3f ms continuous): original / tavrek %.0fx (1 thread %.0fx)\n",
            original_whole, 1e3 * per_tt, 1e3 * per_tc, 1e3 * per_cc,
            original_whole / t[["tavrek"]], original_whole / t[["tavrek_1_thread"]]))
cat(sprintf("  per truncated-truncated pair (1 thread, whole call on %d truncated columns): tavrek %.1f us, original %.1f ms: %.0fx\n",
            k, 1e6 * tavrek_tt, 1e3 * per_tt, per_tt / tavrek_tt))
