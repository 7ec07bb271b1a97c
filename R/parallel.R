# latent_cor()'s pair work spread over the workers of the user's
# future::plan(): Kendall's tau-a between the observed columns and the pair
# stage (latent_pairs()) on sets of variables. On one machine the kernels'
# threads do this work in the calling process (tau_and_pairs()); future is
# the way beyond one machine, each worker running its own threads.
#
# The variables are dealt, type by type, into B = q^2 + q + 1 blocks with
# about equal numbers of each type (variable_blocks()), q a prime, and the blocks are
# taken as the points of the projective plane of order q: its B lines have
# q + 1 points each and every two points lie on exactly one line. One task
# is one line: the tau-a of the union of its blocks and the pair stage on
# that union, the variables in their global order. A pair of variables in
# two different blocks is thus computed by exactly one task; a pair within
# one block by each of the q + 1 tasks whose line holds the block, and
# taken from one of them; the other q tasks leave that block's pairs out of
# their pair stage, and repeat only its columns' tau-a, about 1/q of the
# tau work, where pairs of blocks would repeat it all once (Hirschfeld
# 1998, "Projective Geometries over Finite Fields", for the plane).
#
# The calling process is the one serial part: it cuts each task's columns
# out of the encoded matrix, launches the task and takes its output in, for
# every task. So a task travels as a slice of the columns and comes back as
# plain vectors in the whole problem's numbering, written into place as it
# arrives.
#
# Every tau-a entry is an exact count, and every pair's estimate and status
# depend only on its own columns' tau-a, thresholds and counts, read in the
# same orientation (the lower-numbered variable's column supplies the row);
# so the results are identical bit for bit whatever the plan and layout.
#
# Small problems, and every problem under a plan with one worker (the
# default sequential plan), run in the calling process through
# tau_and_pairs(), without touching this machinery: plane_order() is 1.

# Work, in estimated seconds, below which the pair work runs as one task:
# starting futures costs some tens of milliseconds per worker.
parallel_min_seconds <- 0.1

# Lines per worker wanted at least: enough for the tasks to even out, few
# enough that each task's launch and return cost little. Under 8 workers at
# (n, p) = (500, 1000) and (1000, 800) the plane of order 5 (31 lines, from
# 3 per worker) ran as fast as that of order 7 (57 lines, from 4): fewer
# launches make up for the larger share of repeated tau-a (1/5 against 1/7).
tasks_per_worker <- 3L

# Kendall's tau-a between the observed columns of the matrix `x` and the
# pair stage on all p variables, as tasks of the projective plane of order
# q (q >= 2; NULL: chosen from the work and the plan) under the current
# future plan: each task computes the tau-a of its own slice of x (each
# count is exact, so a task's tau-a entries are those of the whole), and a
# slice of x is what travels to a worker. `column_variable` gives each
# column's variable (1 ... p, in increasing order); a variable without a
# column is unusable. `types`, `thresholds` and `n_obs` (p x p) describe
# the variables, `ordinal` is latent_cor()'s. Returns what tau_and_pairs()
# returns for the whole problem, bit for bit. Only the standard errors read
# the terms: with terms = FALSE, tasks do not send them back (at p = 1000
# they are millions of rows) and the result's terms are NULL.
latent_pair_work <- function(x, column_variable, types, thresholds, n_obs,
                             ordinal = "pooled", q = NULL, terms = TRUE) {
  p <- length(types)
  if (is.null(q)) q <- plane_order(types, nrow(x))
  data <- list(column_variable = column_variable, types = types,
               thresholds = thresholds, ordinal = ordinal, terms = terms, labels = colnames(x))
  tasks <- plane_tasks(variable_blocks(types, q * q + q + 1L), q, types, nrow(x))
  # Each task carries its own rows and columns of n_obs, not the p x p whole.
  for (i in seq_along(tasks)) {
    tasks[[i]]$n_obs <- n_obs[tasks[[i]]$vars, tasks[[i]]$vars, drop = FALSE]
  }
  work <- pair_work_collector(data, n_obs[pair_positions(p)])
  run_pair_tasks(tasks, data, x, work$add, work$prepare)
  work$result()
}

# One task: tau-a between the columns of the variables task$vars (task$x)
# and the pair stage on them, on the threads the worker's own
# resolve_threads() gives (1 inside a future's worker, unless told
# otherwise). It keeps the pairs of variables in different blocks
# (task$block gives each variable's block) and those within the blocks it
# owns (task$own); the pairs within the other blocks reach the stage with
# tau NA, so that it spends nothing on them (a pair's estimate reads only
# its own columns' tau, so the others are untouched). The kept part comes
# back in the numbering of the whole problem and in compact form: of the
# pairs only the estimates and the statuses' codes (the calling process
# knows the names, types and counts), of the terms (when data$terms) plain
# vectors with character columns as codes. Unserialising strings and data
# frames in the calling process would hold up the dispatch of the next
# tasks.
pair_task <- function(data, task) {
  cv <- data$column_variable
  vars <- task$vars
  cols <- which(cv %in% vars)
  threads <- resolve_threads()
  block <- tau_a_columns(task$x, threads)
  tau <- block$tau
  col_block <- task$block[match(cv[cols], vars)]
  mine <- outer(col_block, col_block, "!=") | col_block %in% task$own
  tau[!mine] <- NA_real_
  scores <- truncated_block_scores(task$x, data$types[cv[cols]] == "truncated", block$tau,
                                   threads)
  stage <- latent_pairs(tau, match(cv[cols], vars), data$types[vars], data$thresholds[vars],
                        task$n_obs, block$constant, data$ordinal, threads,
                        inversions = data$terms && data$ordinal == "average", scores = scores,
                        terms = data$terms)
  # The stage's pairs, a < b in the task's order, which is the global one.
  at <- pair_positions(length(vars))
  same <- task$block[at[, 1L]] == task$block[at[, 2L]]
  keep <- !same | task$block[at[, 1L]] %in% task$own
  id <- pair_positions_index(vars[at[keep, 1L]], vars[at[keep, 2L]], length(data$types))
  terms <- NULL
  if (data$terms) {
    terms <- stage$terms[keep[stage$terms$pair], , drop = FALSE]
    terms$pair <- id[match(terms$pair, which(keep))]
    terms$col1 <- cols[terms$col1]
    terms$col2 <- cols[terms$col2]
    terms <- pack_frame(terms)
  }
  # The kept cells' places in the whole m x m tau matrix.
  cells <- which(mine)
  k <- length(cols)
  list(cells = (cols[(cells - 1L) %/% k + 1L] - 1) * length(cv) + cols[(cells - 1L) %% k + 1L],
       tau = block$tau[mine], constant = block$constant[mine], id = id,
       estimate = stage$pairs$estimate[keep], status = as.integer(stage$pairs$status[keep]),
       few = stage$few[keep], partial = stage$partial[keep], terms = terms)
}

# Puts the tasks' pieces together, as they arrive, in the order of a single
# call of latent_pairs(): R, pairs and few/partial by pair (a, b) in the
# variables' order, terms by pair and then by columns. Every pair and every
# tau cell comes from exactly one task, so each piece is written to its
# place at once, while the workers still run; only the terms wait for the
# last piece (their places depend on how many terms each pair has).
# `n` gives each pair's rows. add(piece) takes one task's output, result()
# returns the whole. What does not depend on the tasks' output (the m x m
# matrices, the pairs' names, types and counts, the places of the pairs in
# R) is made by prepare(), which the runner calls while the first tasks run:
# at p = 1000 it is some 0.1 s that would otherwise come before the first
# launch or after the last task.
pair_work_collector <- function(data, n) {
  p <- length(data$types)
  m <- length(data$column_variable)
  n_pairs <- p * (p - 1) / 2
  tau <- constant <- pairs <- NULL
  few <- partial <- logical(n_pairs)
  estimate <- numeric(n_pairs)
  status <- integer(n_pairs)
  terms <- list()
  prepare <- function() {
    if (!is.null(tau)) return(invisible())
    # Named by the columns, as tau_a_columns() names it.
    tau <<- matrix(NA_real_, m, m, dimnames = list(data$labels, data$labels))
    constant <<- matrix(FALSE, m, m)
    pairs <<- pair_frame(names(data$types), unname(data$types), n, estimate,
                         structure(status, levels = pair_status_levels, class = "factor"))
  }
  add <- function(piece) {
    prepare()
    tau[piece$cells] <<- piece$tau
    constant[piece$cells] <<- piece$constant
    if (!is.null(piece$few)) few[piece$id] <<- piece$few
    if (!is.null(piece$partial)) partial[piece$id] <<- piece$partial
    estimate[piece$id] <<- piece$estimate
    status[piece$id] <<- piece$status
    if (!is.null(piece$terms)) terms[[length(terms) + 1L]] <<- piece$terms
  }
  result <- function() {
    prepare()
    pairs$estimate <- estimate
    pairs$status <- structure(status, levels = pair_status_levels, class = "factor")
    if (data$terms) {
      key <- function(name) unlist(lapply(terms, `[[`, name), use.names = FALSE)
      terms <- unpack_frames(terms, order(key("pair"), key("col1"), key("col2"), method = "radix"))
    } else {
      terms <- NULL
    }
    R <- pair_value_matrix(estimate, names(data$types),
                           ifelse(tabulate(data$column_variable, p) > 0L, 1, NA_real_))
    # NULL where no pair is flagged, as latent_pairs() gives them.
    list(tau = tau, constant = constant, R = R, pairs = pairs, terms = terms,
         few = if (any(few)) few, partial = if (any(partial)) partial)
  }
  list(add = add, result = result, prepare = prepare)
}

# A data frame as the list of its columns, each character column as its
# distinct strings and the codes of its elements: a process receiving a
# character vector builds one string per element, which costs seconds at a
# few hundred thousand rows, where integers cost next to nothing.
pack_frame <- function(frame) {
  lapply(frame, function(col) {
    if (!is.character(col)) return(col)
    strings <- unique(col)
    list(strings = strings, codes = match(col, strings))
  })
}

# The rows of pack_frame()s of data frames with the same columns, one after
# the other, in the order `o` (all of them when NULL), as data.frame()
# would build them (rbind() on data frames costs seconds at a few hundred
# thousand rows).
unpack_frames <- function(packed, o = NULL) {
  first <- packed[[1L]]
  out <- lapply(names(first), function(name) {
    parts <- lapply(packed, `[[`, name)
    if (any(vapply(parts, is.list, logical(1)))) {
      # A task without rows may hold a logical(0) where the others hold strings.
      parts <- lapply(parts, function(part) if (is.list(part)) part else
        list(strings = character(0), codes = integer(0)))
      strings <- unique(unlist(lapply(parts, `[[`, "strings"), use.names = FALSE))
      codes <- unlist(lapply(parts, function(part) match(part$strings, strings)[part$codes]),
                      use.names = FALSE)
      value <- if (is.null(codes)) character(0) else strings[codes]
    } else {
      value <- unlist(lapply(parts, unclass), use.names = FALSE)
      if (is.null(value)) value <- unclass(first[[name]])[0L]
    }
    if (!is.null(o)) value <- value[o]
    if (is.factor(first[[name]])) {
      value <- structure(value, levels = levels(first[[name]]), class = class(first[[name]]))
    }
    value
  })
  structure(out, names = names(first), row.names = c(NA_integer_, -length(out[[1L]])),
            class = "data.frame")
}

# Runs the tasks under the current plan, one future each, the largest
# (by estimated seconds) first: a worker that finishes takes the next, so
# the run ends with the smallest tasks and the workers finish close
# together. Each finished task's output goes to collect() soon after the
# calling process sees it. Reports one progress step per task (silent
# unless the user has set a progressr handler). No random numbers are
# drawn; the compiled module's entry only saves and restores R's generator
# state (which creates .Random.seed in a fresh worker), so future's check
# for undeclared use is off.
#
# A task is launched only when a worker is free. Launched onto busy
# workers, future() itself would wait for one, polling at intervals that
# grow while it waits: under 8 workers at (n, p) = (500, 1000) a finished
# worker then sat idle some 50 ms per task. Here the calling process looks
# at the running futures every poll_seconds instead, without waiting on
# any (a look costs about a millisecond a future). Finished tasks' output
# is taken in only after the freed workers have their next tasks: a free
# worker would otherwise wait for it, since tasks of equal size tend to
# finish together. idle(), when given, runs once after the first tasks are
# launched, while the calling process would otherwise only wait.
run_pair_tasks <- function(tasks, data, x, collect, idle = NULL) {
  progress <- progressr::progressor(steps = length(tasks))
  workers <- future::nbrOfWorkers()
  queue <- order(vapply(tasks, `[[`, numeric(1), "work"), decreasing = TRUE)
  running <- finished <- list()
  repeat {
    while (length(queue) && length(running) < workers) {
      # The slice is cut at launch: all of them at once would be q + 1 copies of x.
      task <- tasks[[queue[1L]]]
      queue <- queue[-1L]
      task$x <- x[, data$column_variable %in% task$vars, drop = FALSE]
      running[[length(running) + 1L]] <- future::future(
        run_pair_one(task, data, progress),
        globals = list(run_pair_one = run_pair_one, task = task, data = data, progress = progress),
        packages = "tavrek", seed = NULL)
    }
    if (!is.null(idle)) {
      idle()
      idle <- NULL
    }
    for (piece in finished) collect(piece)
    finished <- list()
    if (!length(running)) break
    done <- vapply(running, future::resolved, logical(1), timeout = 0)
    if (!any(done)) {
      Sys.sleep(poll_seconds)
      next
    }
    finished <- lapply(running[done], future::value)
    running <- running[!done]
  }
  invisible(NULL)
}

# Seconds between looks at the running tasks while every worker is busy.
poll_seconds <- 0.005

run_pair_one <- function(task, data, progress) {
  out <- pair_task(data, task)
  progress()
  out
}

# The order q of the plane: 1 (one task) when the work of the variables of
# these types at n rows is small or the plan has one worker; otherwise the
# smallest prime whose q^2 + q + 1 lines give every worker tasks_per_worker
# tasks.
plane_order <- function(types, n) {
  if (length(types) < 3L || set_work_seconds(types, n) < parallel_min_seconds) return(1L)
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) workers <- 2L * tasks_per_worker
  if (workers <= 1L) return(1L)
  q <- 2L
  while (q * q + q + 1L < tasks_per_worker * workers || !is_prime(q)) q <- q + 1L
  q
}

is_prime <- function(q) q >= 2L && all(q %% seq_len(max(1L, floor(sqrt(q))))[-1L] != 0L)

# Rough seconds of the pair work of a set of variables of the given types
# at n rows, as measured here on one thread: the kernel's Fenwick sweep,
# about 20 ns per row for two continuous variables; a pooled fit, some 0.12 ms in R, for a pair with an
# ordinal one (the pair stage at (n, p) = (1000, 20) and (2000, 40)); an
# inversion, a few microseconds, for the rest.
set_work_seconds <- function(types, n) {
  k <- tabulate(match(types, type_names), 3L)
  cc <- k[[1L]] * (k[[1L]] - 1) / 2
  ordinal <- k[[3L]] * (k[[3L]] - 1) / 2 + k[[3L]] * (k[[1L]] + k[[2L]])
  rest <- k[[2L]] * (k[[2L]] - 1) / 2 + k[[2L]] * k[[1L]]
  cc * n * 2e-8 + ordinal * 1.2e-4 + rest * 3e-6
}

# The block (1 ... blocks) of each variable of the given types: the
# continuous variables dealt round the blocks in their order, then the
# ordinal ones, then the binary ones, each type continuing where the last
# left off. Every block thus holds about the same number of each type, and
# every line about the same work. Runs of consecutive variables would not:
# data sets often hold one type after another, and a line through the
# continuous variables' blocks repeats their within-block pairs' tau-a
# counts q + 1 times, which made the tasks' summed work 1.25 times a single
# call's at (n, p) = (1000, 800) against 1.08 times dealt.
variable_blocks <- function(types, blocks) {
  o <- order(match(types, c("continuous", "ordinal", "binary")), seq_along(types))
  block <- integer(length(types))
  block[o] <- (seq_along(o) - 1L) %% blocks + 1L
  block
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
