# Coverage of latent_cor(se = TRUE)'s 95% intervals for pairs with a
# truncated variable, and the standard errors against the Monte-Carlo spread
# of the estimates, over the design of the truncated study
# (truncated_design.R) at n = 500 and 2000. Each cell draws --reps data sets,
# seeded with --seed plus its number; ordinal = "pooled", pd = FALSE, one
# thread per worker process. Run from this directory:
#
#   Rscript truncated_coverage.R [--reps=200] [--cores=3] [--seed=2026] [--out=truncated_coverage.rds]
#                                [--cells=1-200]
#
# --cells runs only the cells listed by number (ranges a-b, separated by
# commas), with the same seeds as in the whole study.
# Prints one row per cell: the share at 0, rho, n, the partner's kind, the
# replications with a standard error ("ok"), at the bound and weak; among
# the "ok" ones the coverage, its Monte-Carlo standard error, SE / SD
# (the root mean square of the standard errors over the standard deviation
# of the estimates) and the bias; then the cells that miss coverage in
# [0.93, 0.97] or SE / SD within 10%.

source("common.R")
source("truncated_design.R")
reps <- integer_option("reps", 200L)
cores <- integer_option("cores", 3L)
seed <- integer_option("seed", 2026L)
out_file <- script_option("out", "truncated_coverage.rds")
cells_option <- script_option("cells", "")
suppressPackageStartupMessages(library(tavrek))
options(tavrek.threads = 1L)

cells <- truncated_cells(c(500L, 2000L))
cell_ids <- parse_cells(cells_option, nrow(cells))
statuses <- c("ok", "boundary", "weak")

run_cell <- function(i) {
  cell <- cells[i, ]
  set.seed(seed + i)
  out <- matrix(NA_real_, reps, 4, dimnames = list(NULL, c("estimate", "se", "covers", "status")))
  for (r in seq_len(reps)) {
    draw <- truncated_draw(cell)
    fit <- suppressWarnings(latent_cor(draw$x, types = draw$types, pd = FALSE, se = TRUE))
    p <- fit$pairs
    out[r, ] <- c(p$estimate, p$se, p$lower <= cell$rho & cell$rho <= p$upper,
                  match(as.character(p$status), statuses))
  }
  out
}

results <- run_cells(cells, run_cell, cores, out_file, reps, seed, ids = cell_ids)
elapsed <- attr(results, "elapsed")
cells <- cells[cell_ids, ]

# The figures of cell i among its replications with a standard error.
cell_figures <- function(i) {
  est <- results[[i]]
  ok <- est[, "status"] == 1 & !is.na(est[, "se"])
  cover <- mean(est[ok, "covers"])
  data.frame(cell = cell_ids[i], kind = cells$kind[i], share = cells$share[i], rho = cells$rho[i], n = cells$n[i],
             ok = sum(ok), boundary = sum(est[, "status"] == 2, na.rm = TRUE),
             weak = sum(est[, "status"] == 3, na.rm = TRUE),
             coverage = cover, mc_se = sqrt(cover * (1 - cover) / sum(ok)),
             se_sd = sqrt(mean(est[ok, "se"]^2)) / stats::sd(est[ok, "estimate"]),
             bias = mean(est[ok, "estimate"]) - cells$rho[i])
}
table <- do.call(rbind, lapply(seq_len(nrow(cells)), cell_figures))
table$misses <- !(table$coverage >= 0.93 & table$coverage <= 0.97 & abs(table$se_sd - 1) <= 0.1)
options(width = 200)
cat(sprintf("truncated coverage: %d cells x %d replications, %.0f s on %d cores\n",
            nrow(cells), reps, elapsed, cores))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\ncoverage in [0.93, 0.97]: %d of %d cells; SE / SD within 10%%: %d of %d\n",
            sum(table$coverage >= 0.93 & table$coverage <= 0.97, na.rm = TRUE), nrow(table),
            sum(abs(table$se_sd - 1) <= 0.1, na.rm = TRUE), nrow(table)))
cat("coverage: ", paste(format(range(table$coverage, na.rm = TRUE), digits = 3), collapse = " to "),
    "; SE / SD: ", paste(format(range(table$se_sd, na.rm = TRUE), digits = 3), collapse = " to "),
    "\n", sep = "")
cat("\ncells that miss:\n")
print(format(table[table$misses %in% TRUE | is.na(table$misses), ], digits = 3), row.names = FALSE)
