# latent_cor()'s pair work, Kendall's tau-a between the observed columns and
# the estimates of the pairs of variables, in blocks of variables run under
# the user's future::plan().
#
# The variables are dealt, in their order, into blocks of about equal
# numbers of observed columns. Each block with itself, and each pair of
# blocks, is one task: its tau-a (between the block's columns, or across the
# two blocks) and then the pair stage on the block, or on the union of the
# two blocks with the variables in their global order. Every tau-a entry is
# an exact count, and every pair's estimate depends only on its own tau-a
# entries and thresholds, read in the same orientation (the lower-numbered
# variable's column supplies the row); so the results are identical bit for
# bit whatever the plan and the layout. The union costs the estimates of the
# within-block pairs a second time (they are discarded); the tau-a work,
# most of the total, is done once.
#
# Small problems run as one block in the calling process, without touching
# future, and so does every problem under a plan with a single worker (the
# default sequential plan): nothing is paid for what is not used.

# Work, in estimated seconds, below which the pair work runs as one block:
# starting futures costs some tens of milliseconds per worker.
parallel_min_seconds <- 0.1

# Tasks per worker: enough for the blocks to even out, few enough that each
# task's fixed costs stay small.
tasks_per_worker <- 4L

# Kendall's tau-a between the observed columns summarised in `columns` (a
# tau_columns() summary) and the pair estimates of their variables.
# `column_variable` numbers each column's variable (1 ... k, in increasing
# order of first column); `types` and `thresholds` describe the k variables.
# `blocks` forces the number of blocks (NULL: chosen from the work and the
# plan). Returns the tau-a matrix of the columns, its logical matrix
# "constant" (see tau_a_block()), and the k x k matrix of estimates.
latent_pair_work <- function(columns, column_variable, types, thresholds, blocks = NULL) {
  k <- length(types)
  if (is.null(blocks)) blocks <- pair_block_count(columns, k)
  layout <- variable_blocks(column_variable, k, blocks)
  tasks <- pair_tasks(layout)
  data <- list(columns = columns, column_variable = column_variable, types = types,
               thresholds = thresholds)
  results <- if (length(tasks) == 1L) {
    list(pair_block(data, tasks[[1L]]))
  } else {
    run_pair_tasks(tasks, data)
  }
  m <- length(column_variable)
  tau <- matrix(NA_real_, m, m)
  constant <- matrix(FALSE, m, m)
  estimate <- matrix(NA_real_, k, k)
  for (r in results) {
    tau[r$rows, r$cols] <- r$tau
    tau[r$cols, r$rows] <- t(r$tau)
    constant[r$rows, r$cols] <- r$constant
    constant[r$cols, r$rows] <- t(r$constant)
    estimate[r$vars1, r$vars2] <- r$estimate
    estimate[r$vars2, r$vars1] <- t(r$estimate)
  }
  list(tau = tau, constant = constant, estimate = estimate)
}

# One task: the variables vars1 with themselves (vars2 NULL), or vars1
# against vars2 (all of vars1 before all of vars2). Returns the tau-a block
# of their columns, its constant flags and the estimates of their pairs,
# with the columns (rows, cols) and variables they belong at.
pair_block <- function(data, task) {
  cv <- data$column_variable
  rows <- which(cv %in% task$vars1)
  cross <- !is.null(task$vars2)
  cols <- if (cross) which(cv %in% task$vars2) else rows
  block <- tau_a_block(data$columns, rows, if (cross) cols)
  union_vars <- c(task$vars1, task$vars2)
  union_cols <- c(rows, if (cross) cols)
  if (cross) {
    # The within-block pairs of the union are left NA here: their
    # estimates come from the blocks' own tasks.
    tau <- matrix(NA_real_, length(union_cols), length(union_cols))
    constant <- matrix(FALSE, length(union_cols), length(union_cols))
    i <- seq_along(rows)
    j <- length(rows) + seq_along(cols)
    tau[i, j] <- block$tau
    tau[j, i] <- t(block$tau)
    constant[i, j] <- block$constant
    constant[j, i] <- t(block$constant)
  } else {
    tau <- block$tau
    constant <- block$constant
  }
  estimate <- pair_estimates(tau, constant, match(cv[union_cols], union_vars),
                             data$types[union_vars], data$thresholds[union_vars])
  v1 <- seq_along(task$vars1)
  v2 <- if (cross) length(task$vars1) + seq_along(task$vars2) else v1
  list(rows = rows, cols = cols, tau = block$tau, constant = block$constant,
       vars1 = task$vars1, vars2 = if (cross) task$vars2 else task$vars1,
       estimate = estimate[v1, v2, drop = FALSE])
}

# The pair stage on a set of variables: their latent correlations from the
# tau-a of their columns. A pair in which a column is constant on the rows
# the two variables share carries no information: its tau-a is 0 whatever
# the relation, and the bridge would turn that into a correlation near 0;
# it is left NA.
pair_estimates <- function(tau, constant, column_variable, types, thresholds) {
  k <- length(types)
  hits <- which(constant, arr.ind = TRUE)
  if (nrow(hits)) {
    flat <- matrix(FALSE, k, k)
    flat[cbind(column_variable[hits[, 1L]], column_variable[hits[, 2L]])] <- TRUE
    diag(flat) <- FALSE
    tau[(flat | t(flat))[column_variable, column_variable]] <- NA_real_
  }
  latent_cor_tau(tau, column_variable, unname(types), unname(thresholds))
}

# Runs the tasks under the current plan, in one future per worker, each
# future a list of tasks of about equal estimated work, and reports one
# progress step per task (silent unless the user has set a progressr
# handler). No random numbers are drawn; the compiled module's entry only
# saves and restores R's generator state (which creates .Random.seed in a
# fresh worker), so future's check for undeclared use is off.
run_pair_tasks <- function(tasks, data) {
  workers <- max(1L, as.integer(future::nbrOfWorkers()))
  chunks <- balanced_chunks(vapply(tasks, `[[`, numeric(1), "work"), workers)
  progress <- progressr::progressor(steps = length(tasks))
  out <- future.apply::future_lapply(
    lapply(chunks, function(i) tasks[i]), run_pair_chunk, data = data, progress = progress,
    future.scheduling = Inf, future.packages = "tavrek", future.seed = NULL)
  unlist(out, recursive = FALSE)
}

run_pair_chunk <- function(chunk, data, progress) {
  lapply(chunk, function(task) {
    out <- pair_block(data, task)
    progress()
    out
  })
}

# Indices of `work` dealt into at most `bins` groups of about equal sums:
# the largest first, each to the group with the least so far.
balanced_chunks <- function(work, bins) {
  bins <- min(bins, length(work))
  load <- numeric(bins)
  chunk <- integer(length(work))
  for (i in order(work, decreasing = TRUE)) {
    b <- which.min(load)
    chunk[i] <- b
    load[b] <- load[b] + work[i]
  }
  unname(split(seq_along(work), factor(chunk, seq_len(bins))))
}

# The number of blocks: 1 when the work is small or the plan has one
# worker; otherwise enough for tasks_per_worker tasks per worker, and no
# more than there are variables.
pair_block_count <- function(columns, k) {
  if (k < 2L || pair_work_seconds(columns) < parallel_min_seconds) return(1L)
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) workers <- 2L * tasks_per_worker
  if (workers <= 1L) return(1L)
  wanted <- tasks_per_worker * workers
  blocks <- ceiling((sqrt(8 * wanted + 1) - 1) / 2)
  as.integer(min(blocks, k))
}

# Rough seconds of the pair work, measured on one core: Knight's count,
# about 85 ns per row and pair of many-valued columns, dominates; the
# products behind the two-valued columns' pairs, and one inversion of the
# pair stage (a few microseconds) per pair of columns with a two-valued one,
# come next.
pair_work_seconds <- function(columns) {
  n <- columns$n
  many <- sum(columns$kind == "many")
  two <- sum(columns$kind == "two")
  n * (many^2 / 2 * 8.5e-8 + two * (many + two / 2) * 2e-9) + two * (many + two / 2) * 3e-6
}

# The k variables in their order, dealt into `blocks` runs of about equal
# numbers of observed columns (at least one variable each).
variable_blocks <- function(column_variable, k, blocks) {
  blocks <- max(1L, min(as.integer(blocks), k))
  if (blocks == 1L) return(list(seq_len(k)))
  width <- tabulate(column_variable, k)
  cut <- pmin(pmax(ceiling(cumsum(width) / sum(width) * blocks), 1L), blocks)
  # Each run gets at least one variable: a monotone relabelling of the cut.
  cut <- cumsum(c(1L, diff(cut) > 0))
  unname(split(seq_len(k), cut))
}

# Every block with itself and every pair of blocks, with the work of each
# (column pairs, the cross tasks' within-block estimates counted too).
pair_tasks <- function(layout) {
  tasks <- list()
  for (i in seq_along(layout)) for (j in i:length(layout)) {
    a <- length(layout[[i]])
    tasks[[length(tasks) + 1L]] <- if (i == j) {
      list(vars1 = layout[[i]], vars2 = NULL, work = a^2 / 2)
    } else {
      b <- length(layout[[j]])
      list(vars1 = layout[[i]], vars2 = layout[[j]], work = a * b + (a + b)^2 / 8)
    }
  }
  tasks
}
