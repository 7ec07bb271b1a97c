# The design of the truncated studies (truncated.R, truncated_coverage.R): a
# latent bivariate normal pair with correlation rho in -0.8, -0.3, 0, 0.5,
# 0.9; the first variable truncated, exp(Z1) above the threshold
# qnorm(share) and 0 below, share in 10%, 30%, 50%, 70%, 90%; the second
#   continuous  exp(Z2),
#   binary      1(Z2 > qnorm(0.3)),
#   truncated   truncated like the first, with the same share,
#   ordinal     4 levels cut at qnorm(0.2, 0.5, 0.8).

truncated_cells <- function(n) {
  expand.grid(share = c(0.1, 0.3, 0.5, 0.7, 0.9), rho = c(-0.8, -0.3, 0, 0.5, 0.9), n = n,
              kind = c("continuous", "binary", "truncated", "ordinal"),
              stringsAsFactors = FALSE)
}

truncate_at <- function(z, share) ifelse(z > stats::qnorm(share), exp(z), 0)

partner <- function(kind, z, share) {
  switch(kind,
         continuous = exp(z),
         binary = as.numeric(z > stats::qnorm(0.3)),
         truncated = truncate_at(z, share),
         ordinal = findInterval(z, stats::qnorm(c(0.2, 0.5, 0.8))) + 1)
}

# One draw of a cell: the data frame (x1, x2) and its declared types.
truncated_draw <- function(cell) {
  z1 <- stats::rnorm(cell$n)
  z2 <- cell$rho * z1 + sqrt(1 - cell$rho^2) * stats::rnorm(cell$n)
  list(x = data.frame(x1 = truncate_at(z1, cell$share), x2 = partner(cell$kind, z2, cell$share)),
       types = c(x1 = "truncated", x2 = cell$kind))
}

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
# Runs run_cell(i) for the cells numbered ids (every cell by default) on
# `cores` processes and saves those cells, their numbers and results to
# out_file; the results, with the seconds taken as their attribute "elapsed".
run_cells <- function(cells, run_cell, cores, out_file, reps, seed, ids = seq_len(nrow(cells))) {
  started <- Sys.time()
  results <- parallel::mclapply(ids, run_cell, mc.cores = cores, mc.preschedule = FALSE)
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  saveRDS(list(cells = cells[ids, ], cell_ids = ids, results = results, reps = reps,
               seed = seed), out_file)
  structure(results, elapsed = elapsed)
}
