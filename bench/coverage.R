# Coverage of latent_cor(se = TRUE)'s 95% intervals, its standard errors
# against the Monte-Carlo spread of the estimates, and, for the
# ordinal-ordinal pair, against ML polychoric's (polycor::polychor with
# ML = TRUE, std.err = TRUE; the efficient estimator for that pair).
#
#   make -C bench coverage                  (from the package root, after make install)
#   Rscript coverage.R [--reps=500] [--polychor-reps=100] [--cores=4] [--seed=2026]
#
# One data set per replication holds every pair type: latent Gaussian
# variables with equal correlations rho, two continuous (exp() margins), two
# binary and two ordinal (4 and 3 levels) variables, so each replication
# gives 1 continuous-continuous, 4 binary-continuous, 1 binary-binary,
# 4 ordinal-continuous, 4 ordinal-binary and 1 ordinal-ordinal pair. Cells:
# n in {500, 2000} x rho in {0, 0.5, 0.8}. Replications run in parallel over
# at most 4 cores (parallel::mclapply).

source("common.R")
reps <- integer_option("reps", 500L)
polychor_reps <- integer_option("polychor-reps", 100L)
cores <- min(4L, integer_option("cores", 4L))
seed <- integer_option("seed", 2026L)
suppressPackageStartupMessages(library(tavrek))

variables <- c("c1", "c2", "b1", "b2", "o1", "o2")
kind_of <- c(c1 = "cont", c2 = "cont", b1 = "bin", b2 = "bin", o1 = "ord", o2 = "ord")
# Cut points on the latent scale: binaries at 30% and 65% below, ordinals
# with 16/34/26/24% and 34/48/18%.
cuts <- list(b1 = qnorm(0.3), b2 = qnorm(0.65), o1 = c(-1, 0, 0.7), o2 = c(-0.4, 0.9))
pair_type <- function(a, b) {
  order <- c(ord = 1, bin = 2, cont = 3)
  k <- kind_of[c(a, b)]
  k <- k[order(order[k])]
  paste(k, collapse = "-")
}
type_levels <- c("cont-cont", "bin-cont", "bin-bin", "ord-cont", "ord-bin", "ord-ord")

simulate <- function(n, rho) {
  S <- matrix(rho, 6, 6)
  diag(S) <- 1
  z <- matrix(stats::rnorm(n * 6), n) %*% chol(S)
  x <- data.frame(c1 = exp(z[, 1]), c2 = exp(z[, 2]),
                  b1 = as.numeric(z[, 3] > cuts$b1), b2 = as.numeric(z[, 4] > cuts$b2),
                  o1 = findInterval(z[, 5], cuts$o1) + 1, o2 = findInterval(z[, 6], cuts$o2) + 1)
  x
}

one_replication <- function(n, rho, rep_seed, with_polychor) {
  set.seed(rep_seed)
  x <- simulate(n, rho)
  fit <- suppressWarnings(latent_cor(x, types = c("continuous", "continuous", "binary",
                                                  "binary", "ordinal", "ordinal"),
                                     pd = FALSE, se = TRUE))
  out <- fit$pairs[, c("var1", "var2", "estimate", "se", "lower", "upper", "status")]
  out$polychor_se <- NA_real_
  if (with_polychor) {
    pc <- polycor::polychor(x$o1, x$o2, ML = TRUE, std.err = TRUE)
    out$polychor_se[out$var1 == "o1" & out$var2 == "o2"] <- sqrt(pc$var[1L, 1L])
  }
  out
}

cells <- expand.grid(rho = c(0, 0.5, 0.8), n = c(500L, 2000L))
started <- Sys.time()
results <- list()
for (i in seq_len(nrow(cells))) {
  n <- cells$n[i]
  rho <- cells$rho[i]
  seeds <- seed + 100000L * i + seq_len(reps)
  runs <- parallel::mclapply(seq_len(reps), function(r) {
    one_replication(n, rho, seeds[r], r <= polychor_reps)
  }, mc.cores = cores, mc.set.seed = FALSE)
  failed <- vapply(runs, inherits, logical(1), "try-error")
  if (any(failed)) stop("replications failed: ", runs[[which(failed)[1L]]], call. = FALSE)
  cell <- do.call(rbind, runs)
  cell$n <- n
  cell$rho <- rho
  cell$rep <- rep(seq_len(reps), each = nrow(runs[[1L]]))
  results[[i]] <- cell
  message(sprintf("n = %d, rho = %.1f done (%.0f s so far)", n, rho,
                  as.numeric(Sys.time() - started, units = "secs")))
}
all <- do.call(rbind, results)
all$type <- factor(mapply(pair_type, all$var1, all$var2), type_levels)
all$covered <- all$lower <= all$rho & all$rho <= all$upper

# Per cell and pair type: coverage over every interval given, the share of
# pairs without one (boundary), and mean SE / Monte-Carlo SD of the
# estimates, computed per pair and then averaged over the pairs of the type.
summarise <- function(d) {
  by_pair <- split(d, paste(d$var1, d$var2))
  ratio <- vapply(by_pair, function(p) mean(p$se, na.rm = TRUE) / stats::sd(p$estimate), 0)
  poly <- d[!is.na(d$polychor_se) & !is.na(d$se), ]
  data.frame(intervals = sum(!is.na(d$covered)),
             coverage = mean(d$covered, na.rm = TRUE),
             no_interval = mean(is.na(d$se)),
             se_over_sd = mean(ratio),
             se_over_polychor = if (nrow(poly)) mean(poly$se) / mean(poly$polychor_se) else NA_real_)
}
keys <- unique(all[, c("n", "rho", "type")])
keys <- keys[order(keys$n, keys$rho, keys$type), ]
table <- do.call(rbind, lapply(seq_len(nrow(keys)), function(k) {
  d <- all[all$n == keys$n[k] & all$rho == keys$rho[k] & all$type == keys$type[k], ]
  cbind(keys[k, ], summarise(d))
}))

mc_error <- sqrt(0.95 * 0.05 / min(table$intervals))
cat(sprintf("\nCommand: `make -C bench coverage` (reps = %d per cell, polychor on the first %d, seed %d, %d cores)\n",
            reps, polychor_reps, seed, cores))
cat(sprintf("tavrek %s, polycor %s, %s; %.0f s\n\n", as.character(utils::packageVersion("tavrek")),
            as.character(utils::packageVersion("polycor")), R.version.string,
            as.numeric(Sys.time() - started, units = "secs")))
cat("| n | rho | pair type | intervals | coverage of 95% | no interval | mean SE / MC SD | mean SE / polychor SE |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (k in seq_len(nrow(table))) {
  r <- table[k, ]
  cat(sprintf("| %d | %.1f | %s | %d | %.3f | %.3f | %.3f | %s |\n", r$n, r$rho, r$type, r$intervals,
              r$coverage, r$no_interval, r$se_over_sd,
              if (is.na(r$se_over_polychor)) "" else sprintf("%.3f", r$se_over_polychor)))
}
in_range <- table$coverage >= 0.93 & table$coverage <= 0.97
big <- table$n == 2000L
cat(sprintf(paste0("\nCoverage in [0.93, 0.97]: %d of %d cells (Monte-Carlo SE of a coverage <= %.3f).\n",
                   "Mean SE within 10%% of the MC SD at n = 2000: %d of %d cells.\n",
                   "Ordinal-ordinal SE within 15%% of polychor's: %d of %d cells.\n"),
            sum(in_range), nrow(table), mc_error,
            sum(abs(table$se_over_sd[big] - 1) <= 0.10), sum(big),
            sum(abs(table$se_over_polychor - 1) <= 0.15, na.rm = TRUE),
            sum(!is.na(table$se_over_polychor))))
