# latent_cor()'s pair work: Kendall's tau-a between the observed columns and
# the pair stage (latent_pairs()) on sets of variables, run under the user's
# future::plan().
#
# The variables are dealt, in their order, into B = q^2 + q + 1 blocks of
# about equal numbers of observed columns, q a prime, and the blocks are
# taken as the points of the projective plane of order q: its B lines have
# q + 1 points each and every two points lie on exactly one line. One task
# is one line: the tau-a of the union of its blocks and the pair stage on
# that union, the variables in their global order. A pair of variables in
# two different blocks is thus computed by exactly one task; a pair within
# one block by each of the q + 1 tasks whose line holds the block, and
# taken from one of them. The work repeated is about 1/q of the whole,
# where pairs of blocks would repeat it all once (Hirschfeld 1998,
# "Projective Geometries over Finite Fields", for the plane).
#
# Every tau-a entry is an exact count, and every pair's estimate and status
# depend only on its own columns' tau-a, thresholds and counts, read in the
# same orientation (the lower-numbered variable's column supplies the row);
# so the results are identical bit for bit whatever the plan and layout.
#
# Small problems run as one task in the calling process, without touching
# future, and so does every problem under a plan with one worker (the
# default sequential plan): nothing is paid for what is not used.

# Work, in estimated seconds, below which the pair work runs as one task:
# starting futures costs some tens of milliseconds per worker.
parallel_min_seconds <- 0.1

# Lines per worker wanted at least: enough for the tasks to even out.
tasks_per_worker <- 4L

# Kendall's tau-a between the observed columns summarised in `columns` (a
# tau_columns() summary) and the pair stage on all p variables.
# `column_variable` gives each summarised column's variable (1 ... p, in
# increasing order); a variable without a column is unusable. `types`,
# `thresholds` and `n_obs` (p x p) describe the variables, `ordinal` is
# latent_cor()'s. `q` forces the plane's order (1: a single task; NULL:
# chosen from the work and the plan). Returns the tau-a matrix of the
# columns, the flags of the column pairs of which one column is constant on
# the rows they share, and latent_pairs()'s R, pairs, terms (columns
# numbered as in `columns`), few and partial, as one call of latent_pairs() on everything
# would give them.
latent_pair_work <- function(columns, column_variable, types, thresholds, n_obs,
                             ordinal = "pooled", q = NULL) {
  p <- length(types)
  if (is.null(q)) q <- plane_order(columns, p)
  data <- list(columns = columns, column_variable = column_variable, types = types,
               thresholds = thresholds, n_obs = n_obs, ordinal = ordinal)
  if (q < 2L) {
    task <- list(vars = seq_len(p), own_within = seq_len(p))
    return(pair_task(data, task, everything = TRUE))
  }
  tasks <- plane_tasks(variable_blocks(column_variable, p, q * q + q + 1L), q, types, columns$n)
  assemble_pair_work(run_pair_tasks(tasks, data), data)
}

# One task: tau-a between the columns of the variables task$vars and the
# pair stage on them. It keeps the pairs of variables in different blocks
# (task$block gives each variable's block) and those within the blocks it
# owns (task$own). With everything = TRUE (a single task) the stage's output
# is returned as it is.
pair_task <- function(data, task, everything = FALSE) {
  cv <- data$column_variable
  vars <- task$vars
  cols <- which(cv %in% vars)
  block <- tau_a_block(data$columns, cols)
  stage <- latent_pairs(block$tau, match(cv[cols], vars), data$types[vars],
                        data$thresholds[vars], data$n_obs[vars, vars, drop = FALSE],
                        block$constant, data$ordinal)
  if (everything) {
    return(c(list(tau = block$tau, constant = block$constant),
             stage[c("R", "pairs", "terms", "few", "partial")]))
  }
  # The stage's pairs, a < b in the task's order.
  at <- which(upper.tri(diag(length(vars))), arr.ind = TRUE)
  at <- at[order(at[, 1L], at[, 2L]), , drop = FALSE]
  same <- task$block[at[, 1L]] == task$block[at[, 2L]]
  keep <- !same | task$block[at[, 1L]] %in% task$own
  terms <- stage$terms[keep[stage$terms$pair], , drop = FALSE]
  list(vars = vars, cols = cols, tau = block$tau, constant = block$constant,
       col_block = task$block[match(cv[cols], vars)],
       own = task$own,
       pair1 = vars[at[keep, 1L]], pair2 = vars[at[keep, 2L]],
       pairs = stage$pairs[keep, , drop = FALSE],
       few = stage$few[keep], partial = stage$partial[keep],
       terms = terms, term_pair = match(terms$pair, which(keep)))
}

# The tasks' pieces put together in the order of a single call of
# latent_pairs(): R, pairs and few/partial by pair (a, b) in the variables'
# order, terms by pair and then by columns.
assemble_pair_work <- function(results, data) {
  p <- length(data$types)
  vars <- names(data$types)
  m <- length(data$column_variable)
  tau <- matrix(NA_real_, m, m)
  constant <- matrix(FALSE, m, m)
  pair_id <- matrix(0L, p, p)
  pair_id[upper.tri(pair_id)] <- NA_integer_
  at <- which(upper.tri(diag(p)), arr.ind = TRUE)
  at <- at[order(at[, 1L], at[, 2L]), , drop = FALSE]
  pair_id[at] <- seq_len(nrow(at))
  pieces <- vector("list", length(results))
  term_pieces <- vector("list", length(results))
  for (i in seq_along(results)) {
    r <- results[[i]]
    # tau: entries between different blocks, and within the blocks the task owns.
    mine <- outer(r$col_block, r$col_block, "!=") | r$col_block %in% r$own
    cur <- tau[r$cols, r$cols]
    cur[mine] <- r$tau[mine]
    tau[r$cols, r$cols] <- cur
    flags <- constant[r$cols, r$cols]
    flags[mine] <- r$constant[mine]
    constant[r$cols, r$cols] <- flags
    id <- pair_id[cbind(r$pair1, r$pair2)]
    pieces[[i]] <- list(id = id, pairs = r$pairs, few = r$few, partial = r$partial)
    t <- r$terms
    t$pair <- id[r$term_pair]
    t$col1 <- r$cols[t$col1]
    t$col2 <- r$cols[t$col2]
    term_pieces[[i]] <- t
  }
  id <- unlist(lapply(pieces, `[[`, "id"))
  o <- order(id)
  pairs <- bind_rows(lapply(pieces, `[[`, "pairs"), o)
  terms <- bind_rows(term_pieces)
  terms <- bind_rows(list(terms), order(terms$pair, terms$col1, terms$col2))
  R <- matrix(NA_real_, p, p, dimnames = list(vars, vars))
  R[at] <- pairs$estimate
  R[at[, 2:1, drop = FALSE]] <- pairs$estimate
  diag(R)[tabulate(data$column_variable, p) > 0L] <- 1
  list(tau = tau, constant = constant, R = R, pairs = pairs, terms = terms,
       few = unlist(lapply(pieces, `[[`, "few"))[o],
       partial = unlist(lapply(pieces, `[[`, "partial"))[o])
}

# The rows of data frames with the same columns, one after the other, in
# the order `o` (all of them when NULL), as data.frame() would build them:
# rbind() on data frames costs seconds at a few hundred thousand rows.
bind_rows <- function(frames, o = NULL) {
  first <- frames[[1L]]
  out <- lapply(names(first), function(name) {
    parts <- lapply(frames, `[[`, name)
    if (is.factor(first[[name]])) {
      codes <- unlist(lapply(parts, as.integer), use.names = FALSE)
      if (!is.null(o)) codes <- codes[o]
      return(structure(codes, levels = levels(first[[name]]), class = class(first[[name]])))
    }
    value <- unlist(parts, use.names = FALSE)
    if (is.null(value)) value <- first[[name]][0L]
    if (is.null(o)) value else value[o]
  })
  structure(out, names = names(first), row.names = c(NA_integer_, -length(out[[1L]])),
            class = "data.frame")
}

# Runs the tasks under the current plan, in two futures per worker (the
# second round evens out what the estimates miss), each future a list of
# tasks of about equal estimated work, and reports one
# progress step per task (silent unless the user has set a progressr
# handler). No random numbers are drawn; the compiled module's entry only
# saves and restores R's generator state (which creates .Random.seed in a
# fresh worker), so future's check for undeclared use is off.
run_pair_tasks <- function(tasks, data) {
  workers <- max(1L, as.integer(future::nbrOfWorkers()))
  chunks <- balanced_chunks(vapply(tasks, `[[`, numeric(1), "work"), 2L * workers)
  progress <- progressr::progressor(steps = length(tasks))
  out <- future.apply::future_lapply(
    lapply(chunks, function(i) tasks[i]), run_pair_chunk, data = data, progress = progress,
    future.scheduling = Inf, future.packages = "tavrek", future.seed = NULL)
  unlist(out, recursive = FALSE)
}

run_pair_chunk <- function(chunk, data, progress) {
  lapply(chunk, function(task) {
    out <- pair_task(data, task)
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

# The order q of the plane: 1 (one task) when the work is small or the plan
# has one worker; otherwise the smallest prime whose q^2 + q + 1 lines give
# every worker tasks_per_worker tasks.
plane_order <- function(columns, p) {
  if (p < 3L || pair_work_seconds(columns) < parallel_min_seconds) return(1L)
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) workers <- 2L * tasks_per_worker
  if (workers <= 1L) return(1L)
  q <- 2L
  while (q * q + q + 1L < tasks_per_worker * workers || !is_prime(q)) q <- q + 1L
  q
}

is_prime <- function(q) q >= 2L && all(q %% seq_len(max(1L, floor(sqrt(q))))[-1L] != 0L)

# Rough seconds of the pair work on one core, as measured here: Knight's
# count, about 85 ns per row and pair of many-valued columns; the products
# behind the two-valued columns' pairs, about 2 ns per row and pair; an
# inversion or a pooled fit's share, a few microseconds per pair of columns
# with a two-valued one.
pair_work_seconds <- function(columns) {
  n <- columns$n
  many <- sum(columns$kind == "many")
  two <- sum(columns$kind == "two")
  n * (many^2 / 2 * 8.5e-8 + two * (many + two / 2) * 2e-9) + two * (many + two / 2) * 3e-6
}

# Rough seconds of the pair work of a set of variables of the given types
# at n rows: Knight's count for two continuous variables, a pooled fit (some
# 0.3 ms in R) for a pair with an ordinal one, an inversion for the rest.
set_work_seconds <- function(types, n) {
  k <- table(factor(types, c("continuous", "binary", "ordinal")))
  cc <- k[[1L]] * (k[[1L]] - 1) / 2
  ordinal <- k[[3L]] * (k[[3L]] - 1) / 2 + k[[3L]] * (k[[1L]] + k[[2L]])
  rest <- k[[2L]] * (k[[2L]] - 1) / 2 + k[[2L]] * k[[1L]]
  cc * n * 8.5e-8 + ordinal * 3e-4 + rest * 3e-6
}

# The block (1 ... blocks) of each of the p variables: runs in the
# variables' order of about equal numbers of observed columns.
variable_blocks <- function(column_variable, p, blocks) {
  width <- tabulate(column_variable, p)
  total <- max(1L, sum(width))
  # Each variable's block from the middle of its columns' span.
  middle <- cumsum(width) - width / 2
  pmin(pmax(ceiling(middle / total * blocks), 1L), blocks)
}

# The lines of the projective plane of order q (q prime) over the points
# 1 ... q^2 + q + 1: the affine point (x, y) is x q + y + 1, the point at
# infinity of slope s is q^2 + s + 1, that of the vertical lines q^2 + q + 1.
plane_lines <- function(q) {
  x <- 0:(q - 1L)
  lines <- list()
  for (s in x) for (c in x) lines[[length(lines) + 1L]] <- c(x * q + (s * x + c) %% q + 1L, q * q + s + 1L)
  for (c in x) lines[[length(lines) + 1L]] <- c(c * q + x + 1L, q * q + q + 1L)
  lines[[length(lines) + 1L]] <- q * q + 0:q + 1L
  lapply(lines, sort)
}

# The tasks of a layout: for each line of the plane, the variables of its
# blocks in their order, each variable's block, and the blocks whose within
# pairs the task owns (each block owned by one of its lines, spread so that
# no line owns much more than another). Lines without a pair of variables to
# keep are dropped. `work` is the task's estimated seconds.
plane_tasks <- function(block, q, types, n) {
  lines <- plane_lines(q)
  size <- tabulate(block, q * q + q + 1L)
  owner <- integer(length(size))
  owned <- numeric(length(lines))
  for (b in order(size, decreasing = TRUE)) {
    on <- which(vapply(lines, function(l) b %in% l, logical(1)))
    pick <- on[which.min(owned[on])]
    owner[b] <- pick
    owned[pick] <- owned[pick] + size[b]^2 / 2
  }
  tasks <- list()
  for (i in seq_along(lines)) {
    vars <- which(block %in% lines[[i]])
    own <- which(owner == i)
    across <- sum(size[lines[[i]]])^2 - sum(size[lines[[i]]]^2)
    # A line that owns a block fills that block's own tau-a (its columns'
    # diagonal included) even when it keeps no pair.
    if (across == 0 && !any(size[own] > 0L)) next
    tasks[[length(tasks) + 1L]] <- list(vars = vars, block = block[vars], own = own,
                                        work = set_work_seconds(types[vars], n))
  }
  tasks
}
