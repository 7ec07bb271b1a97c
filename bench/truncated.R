# Simulation study of the truncated (zero-inflated) type: bias and RMSE of
# latent_cor()'s pairs with a truncated variable, against the same data
# declared continuous and against latentcor's "original" (exact, slow) and
# "approx" (interpolation) methods, run as black boxes.
#
# Design: a latent bivariate normal pair with correlation rho in -0.8, -0.3,
# 0, 0.5, 0.9; the first variable truncated, exp(Z1) above the threshold
# qnorm(share) and 0 below, share in 10%, 30%, 50%, 70%, 90%; the second
#   continuous  exp(Z2),
#   binary      1(Z2 > qnorm(0.3)),
#   truncated   truncated like the first, with the same share,
#   ordinal     4 levels cut at qnorm(0.2, 0.5, 0.8) (latentcor has no
#               4-level type: no comparator there);
# n in 100, 500, 2000, --reps replications a cell, each cell seeded with
# --seed plus its number. tavrek declares the types (ordinal = "pooled",
# pd = FALSE); "as continuous" declares the truncated variables continuous
# (an ordinal partner stays ordinal). Run from this directory:
#
#   Rscript truncated.R [--reps=200] [--cores=4] [--seed=2026] [--out=truncated.rds]
#                       [--cells=1-300]
#
# --cells runs only the cells listed by number (ranges a-b, separated by
# commas), with the same seeds as in the whole study.
# Prints one row per cell: the share, rho, n, kind, tavrek's bias and RMSE,
# the continuous reading's bias, latentcor's RMSEs, the RMSE ratios, the
# Monte Carlo standard error of tavrek's bias, and the numbers of
# replications at the bound or weak.

source("common.R")
reps <- integer_option("reps", 200L)
cores <- integer_option("cores", 4L)
seed <- integer_option("seed", 2026L)
out_file <- script_option("out", "truncated.rds")
cells_option <- script_option("cells", "")
suppressPackageStartupMessages({
  library(tavrek)
  library(latentcor)
})
# One thread per worker process: the cells run side by side.
options(tavrek.threads = 1L)

cells <- expand.grid(share = c(0.1, 0.3, 0.5, 0.7, 0.9), rho = c(-0.8, -0.3, 0, 0.5, 0.9),
                     n = c(100L, 500L, 2000L),
                     kind = c("continuous", "binary", "truncated", "ordinal"),
                     stringsAsFactors = FALSE)

# The cells' numbers from "a-b,c,...".
parse_cells <- function(text, n) {
  if (!nzchar(text)) return(seq_len(n))
  parts <- strsplit(strsplit(text, ",", fixed = TRUE)[[1]], "-", fixed = TRUE)
  ids <- unlist(lapply(parts, function(ab) {
    ab <- as.integer(ab)
    seq(ab[1], ab[length(ab)])
  }))
  stopifnot(!anyNA(ids), all(ids >= 1L & ids <= n))
  sort(unique(ids))
}
cell_ids <- parse_cells(cells_option, nrow(cells))

truncate_at <- function(z, share) ifelse(z > stats::qnorm(share), exp(z), 0)

partner <- function(kind, z, share) {
  switch(kind,
         continuous = exp(z),
         binary = as.numeric(z > stats::qnorm(0.3)),
         truncated = truncate_at(z, share),
         ordinal = findInterval(z, stats::qnorm(c(0.2, 0.5, 0.8))) + 1)
}

latentcor_types <- c(continuous = "con", binary = "bin", truncated = "tru")

# latentcor's estimate, NA when it fails (it refuses a column it sees as
# constant, for instance).
latentcor_r <- function(x, kind, method) {
  if (!kind %in% names(latentcor_types)) return(NA_real_)
  tryCatch(suppressWarnings(suppressMessages(
    latentcor::latentcor(x, types = c("tru", latentcor_types[[kind]]), method = method,
                         use.nearPD = FALSE, showplot = FALSE)$R[1, 2])),
    error = function(e) NA_real_)
}

run_cell <- function(i) {
  cell <- cells[i, ]
  set.seed(seed + i)
  out <- matrix(NA_real_, reps, 5,
                dimnames = list(NULL, c("tavrek", "continuous", "original", "approx", "status")))
  for (r in seq_len(reps)) {
    z1 <- stats::rnorm(cell$n)
    z2 <- cell$rho * z1 + sqrt(1 - cell$rho^2) * stats::rnorm(cell$n)
    x <- data.frame(x1 = truncate_at(z1, cell$share), x2 = partner(cell$kind, z2, cell$share))
    types <- c(x1 = "truncated", x2 = cell$kind)
    as_continuous <- c(x1 = "continuous",
                       x2 = if (cell$kind == "truncated") "continuous" else cell$kind)
    fit <- suppressWarnings(latent_cor(x, types = types, pd = FALSE))
    cont <- suppressWarnings(latent_cor(x, types = as_continuous, pd = FALSE))
    m <- as.matrix(x)
    out[r, ] <- c(fit$R_pointwise[1, 2], cont$R_pointwise[1, 2],
                  latentcor_r(m, cell$kind, "original"), latentcor_r(m, cell$kind, "approx"),
                  match(as.character(fit$pairs$status), c("ok", "boundary", "weak")))
  }
  out
}

started <- Sys.time()
results <- parallel::mclapply(cell_ids, run_cell, mc.cores = cores,
                              mc.preschedule = FALSE)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
cells <- cells[cell_ids, ]
saveRDS(list(cells = cells, cell_ids = cell_ids, results = results, reps = reps, seed = seed),
        out_file)

summarise <- function(i) {
  est <- results[[i]]
  rho <- cells$rho[i]
  err <- function(col) est[, col] - rho
  rmse <- function(col) sqrt(mean(err(col)^2, na.rm = TRUE))
  data.frame(cell = cell_ids[i], kind = cells$kind[i], share = cells$share[i], rho = rho, n = cells$n[i],
             bias = mean(err("tavrek"), na.rm = TRUE),
             mc_se = stats::sd(err("tavrek"), na.rm = TRUE) / sqrt(sum(!is.na(est[, "tavrek"]))),
             rmse = rmse("tavrek"),
             bias_cont = mean(err("continuous"), na.rm = TRUE),
             rmse_orig = rmse("original"), rmse_approx = rmse("approx"),
             ratio_orig = rmse("tavrek") / rmse("original"),
             ratio_approx = rmse("approx") / rmse("tavrek"),
             # approx worse than tavrek by more than twice the Monte Carlo
             # error of the difference of squared errors (paired).
             approx_worse = {
               d <- err("approx")^2 - err("tavrek")^2
               mean(d, na.rm = TRUE) > 2 * stats::sd(d, na.rm = TRUE) / sqrt(sum(!is.na(d)))
             },
             boundary = sum(est[, "status"] == 2, na.rm = TRUE),
             weak = sum(est[, "status"] == 3, na.rm = TRUE),
             lc_na = sum(is.na(est[, "original"])))
}
table <- do.call(rbind, lapply(seq_len(nrow(cells)), summarise))
options(width = 200)
cat(sprintf("truncated study: %d cells x %d replications, %.0f s on %d cores\n",
            nrow(cells), reps, elapsed, cores))
print(format(table, digits = 3), row.names = FALSE)
