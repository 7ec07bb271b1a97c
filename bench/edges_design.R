# The designs of the edges study (edges.R) and of the intervals studied on
# them (score_interval_study.R): the cells, one row each (x and y margins,
# rho, n, id), and how latent normals become observed values. A cell's id
# fixes its seeds, so the same cell gets the same data in both scripts.

# Category probabilities; "cont" is a continuous variable (its latent normal).
margins <- list(b30 = c(0.7, 0.3), b20 = c(0.8, 0.2), o4 = c(0.4, 0.3, 0.2, 0.1),
                o5 = c(0.1, 0.15, 0.2, 0.25, 0.3))
kind_of <- function(m) if (m == "cont") "continuous" else if (length(margins[[m]]) == 2L) "binary" else "ordinal"

# Binary-binary, ordinal-binary and ordinal-ordinal pairs at each (rho, n).
table_pairs <- function(rho, n) {
  merge(data.frame(x = c("b30", "o4", "o4"), y = c("b20", "b20", "o5")),
        expand.grid(rho = rho, n = n), by = NULL)
}
near_bound <- table_pairs(c(0.9, 0.95, -0.9), c(80L, 150L, 500L))
rare <- expand.grid(events = c(5L, 10L, 20L), y = c("cont", "b30"), stringsAsFactors = FALSE)
rare_cells <- data.frame(x = paste0("rare", rare$events), y = rare$y, rho = 0.5, n = 1000L)
for (e in unique(rare$events)) margins[[paste0("rare", e)]] <- c(1 - e / 1000, e / 1000)
cells <- rbind(near_bound, rare_cells)
cells$id <- seq_len(nrow(cells))

# The cells that --cells names ("1,4,9" or ranges "1-12,28"), all by default.
chosen_cells <- function(cells) {
  chosen <- script_option("cells", "")
  if (!nzchar(chosen)) return(cells)
  ids <- unlist(lapply(strsplit(chosen, ",", fixed = TRUE)[[1L]], function(s) {
    ends <- suppressWarnings(as.integer(strsplit(s, "-", fixed = TRUE)[[1L]]))
    if (length(ends) %in% 1:2 && !anyNA(ends)) seq(ends[1L], ends[length(ends)]) else NA_integer_
  }))
  if (anyNA(ids) || !all(ids %in% cells$id)) {
    stop("--cells must list cell numbers between 1 and ", max(cells$id), call. = FALSE)
  }
  cells[cells$id %in% ids, ]
}

# The chosen cells among the edges' and, numbered after them, interior
# cells: the three table pairs at each rho and n given.
with_interior <- function(rho, n) {
  interior <- table_pairs(rho, n)
  interior$id <- nrow(cells) + seq_len(nrow(interior))
  chosen_cells(rbind(cells, interior))
}

# Observed values of latent standard normals z through margin m: binaries 0/1,
# ordinals 1..k, continuous z itself; and the reversed variable.
observe <- function(z, m) {
  if (m == "cont") return(z)
  p <- margins[[m]]
  k <- findInterval(z, stats::qnorm(cumsum(p)[-length(p)]))
  if (length(p) == 2L) k else k + 1
}
reverse <- function(y, m) {
  if (m == "cont") -y else if (length(margins[[m]]) == 2L) 1 - y else length(margins[[m]]) + 1 - y
}

# The replications of a cell, one_replication(cell, seed) each (one row of a
# data frame), on `cores` forked processes; the seeds follow from --seed,
# the cell's id and the replication's number only.
run_cell <- function(cell, one_replication, seed, reps, cores) {
  seeds <- seed + 100000L * cell$id + seq_len(reps)
  runs <- parallel::mclapply(seeds, function(s) one_replication(cell, s),
                             mc.cores = cores, mc.set.seed = FALSE)
  failed <- vapply(runs, inherits, logical(1), "try-error")
  if (any(failed)) stop("replications failed: ", runs[[which(failed)[1L]]], call. = FALSE)
  do.call(rbind, runs)
}

# A replication's data: the latent pair drawn with the cell's rho, observed
# through its margins; x, y, the data frame and the declared types.
draw_pair <- function(cell, rep_seed) {
  set.seed(rep_seed)
  z <- MASS::mvrnorm(cell$n, c(0, 0), matrix(c(1, cell$rho, cell$rho, 1), 2))
  x <- observe(z[, 1], cell$x)
  y <- observe(z[, 2], cell$y)
  list(x = x, y = y, d = data.frame(x = x, y = y),
       types = c(x = kind_of(cell$x), y = kind_of(cell$y)))
}

# The pair's row of fit$pairs (pd = FALSE, se = TRUE), NULL on an error.
fitted_pair <- function(p) {
  tryCatch(suppressWarnings(latent_cor(p$d, types = p$types, pd = FALSE, se = TRUE)$pairs),
           error = function(e) NULL)
}

# The pooled fit's weights of a pair of two binary/ordinal variables, by
# x's threshold (rows) and y's (columns), from the package's own terms.
pooled_weights <- function(p) {
  data <- suppressWarnings(tavrek:::prepared_variables(p$d, p$types, "pairwise.complete.obs", 1L))
  tm <- suppressWarnings(tavrek:::pair_work(data, "pooled", terms = TRUE, 1L))$terms
  th <- data$enc$thresholds
  w <- matrix(0, length(th$x), length(th$y))
  w[cbind(match(tm$dj, th$x), match(tm$dk, th$y))] <- tm$weight
  w
}
