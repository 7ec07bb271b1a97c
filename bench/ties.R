# How much ties in a column taken as continuous pull its latent correlations
# toward 0, and which measure of the ties tells when to declare the column
# ordinal instead. Kendall's tau-a counts a tied pair of rows as neither
# concordant nor discordant, so the sine rule on a column with a share t of
# tied pairs sees roughly tau * sqrt(1 - t) and returns a smaller
# correlation; declared ordinal, the column's levels get thresholds and the
# bridges account for the ties.
#
# Designs: a latent bivariate normal pair (rho in 0.3, 0.6, 0.9); the first
# variable observed on a whole-number 0-10 scale (round(5 + s Z), cut at 0
# and 10, s from 1 to 3: 7 to 11 values used, the common survey scale) or
# on k equally likely categories (k = 12 to 50); the second continuous
# (exp(Z), a skewed margin) or on the same kind of scale. Each replication
# estimates the pair twice: the first column declared continuous (the sine
# rule or the continuous bridges) and declared ordinal. Run from this
# directory:
#
#   Rscript ties.R [--reps=200] [--cores=4] [--seed=2026] [--n=2000]
#
# Every cell has its own seed (--seed plus the cell's number).

source("common.R")
reps <- integer_option("reps", 200L)
cores <- integer_option("cores", 4L)
seed <- integer_option("seed", 2026L)
n <- integer_option("n", 2000L)
suppressPackageStartupMessages(library(tavrek))

# The share of pairs of rows tied on x: sum over values of c (c - 1) over
# n (n - 1).
tie_share <- function(x) {
  counts <- tabulate(match(x, unique(x)))
  sum(counts * (counts - 1)) / (length(x) * (length(x) - 1))
}

scales <- c(list(
  "0-10, s = 1" = function(z) pmin(pmax(round(5 + 1 * z), 0), 10),
  "0-10, s = 1.5" = function(z) pmin(pmax(round(5 + 1.5 * z), 0), 10),
  "0-10, s = 2" = function(z) pmin(pmax(round(5 + 2 * z), 0), 10),
  "0-10, s = 3" = function(z) pmin(pmax(round(5 + 3 * z), 0), 10)),
  lapply(stats::setNames(c(12, 16, 20, 30, 50), paste0("k = ", c(12, 16, 20, 30, 50))),
         function(k) function(z) findInterval(z, stats::qnorm(seq_len(k - 1) / k))))

cells <- expand.grid(scale = names(scales), other = c("continuous", "same scale"),
                     rho = c(0.3, 0.6, 0.9), stringsAsFactors = FALSE)

run_cell <- function(i) {
  cell <- cells[i, ]
  set.seed(seed + i)
  f <- scales[[cell$scale]]
  out <- matrix(NA_real_, reps, 4, dimnames = list(NULL, c("share", "distinct", "sine", "ordinal")))
  for (r in seq_len(reps)) {
    z1 <- stats::rnorm(n)
    z2 <- cell$rho * z1 + sqrt(1 - cell$rho^2) * stats::rnorm(n)
    x <- f(z1)
    y <- if (cell$other == "continuous") exp(z2) else f(z2)
    d <- data.frame(x = x, y = y)
    as_cont <- c(x = "continuous", y = "continuous")
    as_ord <- c(x = "ordinal", y = if (cell$other == "continuous") "continuous" else "ordinal")
    out[r, ] <- c(tie_share(x), length(unique(x)),
                  suppressWarnings(latent_cor(d, types = as_cont)$R[1, 2]),
                  suppressWarnings(latent_cor(d, types = as_ord)$R[1, 2]))
  }
  data.frame(scale = cell$scale, other = cell$other, rho = cell$rho,
             share = mean(out[, "share"]), distinct = mean(out[, "distinct"]),
             bias_continuous = mean(out[, "sine"]) - cell$rho,
             bias_ordinal = mean(out[, "ordinal"]) - cell$rho,
             rmse_continuous = sqrt(mean((out[, "sine"] - cell$rho)^2)),
             rmse_ordinal = sqrt(mean((out[, "ordinal"] - cell$rho)^2)),
             stringsAsFactors = FALSE)
}

started <- bench::hires_time()
res <- do.call(rbind, parallel::mclapply(seq_len(nrow(cells)), run_cell, mc.cores = cores))
res <- res[order(res$other, res$rho, -res$share), ]
num <- c("share", "bias_continuous", "bias_ordinal", "rmse_continuous", "rmse_ordinal")
res[num] <- lapply(res[num], round, 4)
res$distinct <- round(res$distinct, 1)
cat(sprintf("n = %d, %d replications a cell, seed %d\n\n", n, reps, seed))
print(res, row.names = FALSE)

# The attenuation against the share of tied pairs, pooled over the cells with
# a continuous partner: the bias of the continuous declaration over rho, the
# share at which it passes 0.01 at rho = 0.6.
cont <- res[res$other == "continuous", ]
cat("\nShare of tied pairs at which the continuous declaration's bias passes -0.01 (rho = 0.6):\n")
at6 <- cont[cont$rho == 0.6, ]
at6 <- at6[order(at6$share), ]
print(at6[, c("scale", "share", "distinct", "bias_continuous", "bias_ordinal")], row.names = FALSE)
cat(sprintf("\n%.1f s\n", bench::hires_time() - started))
