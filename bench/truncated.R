# Simulation study of the truncated (zero-inflated) type: bias and RMSE of
# latent_cor()'s pairs with a truncated variable, against the same data
# declared continuous and against latentcor's "original" (exact, slow) and
# "approx" (interpolation) methods, run as black boxes.
#
# Design (truncated_design.R): a latent bivariate normal pair with
# correlation rho, the first variable truncated with share 10% to 90% at 0,
# the second continuous, binary, truncated or a 4-level ordinal (latentcor
# has no 4-level type: no comparator there); n in 100, 500, 2000, --reps
# replications a cell, each cell seeded with --seed plus its number. tavrek declares the types (ordinal = "pooled",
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
source("truncated_design.R")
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

cells <- truncated_cells(c(100L, 500L, 2000L))

cell_ids <- parse_cells(cells_option, nrow(cells))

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
    draw <- truncated_draw(cell)
    x <- draw$x
    types <- draw$types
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

results <- run_cells(cells, run_cell, cores, out_file, reps, seed, ids = cell_ids)
elapsed <- attr(results, "elapsed")
cells <- cells[cell_ids, ]

summarise <- function(i) {
  est <- results[[i]]
  rho <- cells$rho[i]
  err <- function(col) est[, col] - rho
  rmse <- function(col) sqrt(mean(err(col)^2, na.rm = TRUE))
  data.frame(cell = cell_ids[i], kind = cells$kind[i], share = cells$share[i], rho = rho,
             n = cells$n[i],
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
