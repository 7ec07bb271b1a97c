# End to end against what users run instead: polycor::hetcor and
# psych::mixedCor, on the same simulated data, with each method's defaults
# but hetcor's standard errors (off, as latent_cor computes none); then
# latentcor::latentcor, which covers only 3-level ordinal variables, on data
# of that kind (bench_latentcor below).
#
# Each incumbent is given the variable kinds the way it expects them:
# hetcor as a data frame with ordered factors for the binary and ordinal
# columns (Pearson, polyserial and polychoric correlations by type);
# mixedCor as the numeric matrix with the column numbers of the continuous
# (c), polytomous (p) and dichotomous (d) variables. latent_cor gets the
# numeric matrix and detects the types itself; the benchmark checks that it
# detects the intended ones.

as_hetcor_data <- function(sim) {
  df <- as.data.frame(sim$x)
  for (j in c(sim$bin, sim$ord)) df[[j]] <- ordered(df[[j]])
  df
}

# hetcor warns when it adjusts its matrix to be positive definite, as it
# does by default; the adjusted matrix is what its users get.
run_hetcor <- function(df) {
  suppressWarnings(polycor::hetcor(df, std.err = FALSE))$correlations
}

run_mixedcor <- function(sim) {
  # mixedCor writes progress lines to the console; keep them out of the table.
  utils::capture.output(
    res <- suppressWarnings(suppressMessages(
      psych::mixedCor(sim$x, c = sim$cont, p = sim$ord, d = sim$bin))))
  res$rho
}

run_latent_cor <- function(sim, pd = TRUE) tavrek::latent_cor(sim$x, pd = pd)$R

# latentcor takes a numeric matrix with its types given as "con", "bin" and
# "ter" (giving them saves its own detection), a ternary variable coded 0, 1,
# 2. Its nearPD step is turned off, as latent_cor's is in this comparison.
as_latentcor_data <- function(sim) {
  stopifnot(all(vapply(sim$ord, function(j) length(unique(sim$x[, j])) == 3L, logical(1))))
  x <- sim$x
  x[, sim$ord] <- x[, sim$ord] - 1
  list(x = x, types = unname(c(continuous = "con", binary = "bin", ordinal = "ter")[sim$types]))
}

run_latentcor <- function(data, method) {
  latentcor::latentcor(data$x, types = data$types, method = method, use.nearPD = FALSE)$R
}

bench_incumbents <- function(sizes = list(c(1000L, 20L), c(5000L, 40L), c(2000L, 100L)),
                             reps = 5L, seed = 42L) {
  for (size in sizes) {
    n <- size[[1L]]
    p <- size[[2L]]
    label <- sprintf("(n, p) = (%d, %d)", n, p)
    rmse <- list()
    for (margins in c("normal", "exp")) {
      sim <- sim_mixed(n, p, seed, margins)
      stopifnot(identical(unname(tavrek::latent_types(sim$x)), sim$types))
      df <- as_hetcor_data(sim)
      est <- list(latent_cor = run_latent_cor(sim), hetcor = run_hetcor(df),
                  mixedCor = run_mixedcor(sim))
      # Every method must return the variables in the data's order.
      for (m in names(est)) stopifnot(identical(rownames(est[[m]]), colnames(sim$x)))
      rmse[[margins]] <- vapply(est, rmse_offdiag, numeric(1), truth = sim$truth)
      if (margins == "normal") {
        secs <- side_by_side(
          list(latent_cor = function() run_latent_cor(sim),
               hetcor = function() run_hetcor(df),
               mixedCor = function() run_mixedcor(sim)),
          reps = reps)
      }
    }
    fastest <- min(secs[["hetcor"]], secs[["mixedCor"]])
    ratio <- fastest / secs[["latent_cor"]]
    goal <- if (p >= 100L) 30 else 10
    add_row("3. end to end", sprintf(
      "%s, normal margins: time of the fastest incumbent / latent_cor (hetcor %s, mixedCor %s)",
      label, fmt_ratio(secs[["hetcor"]] / secs[["latent_cor"]]),
      fmt_ratio(secs[["mixedCor"]] / secs[["latent_cor"]])),
      fmt_ratio(ratio), sprintf(">= %gx", goal), ratio >= goal)
    r <- rmse$normal
    best <- min(r[["hetcor"]], r[["mixedCor"]])
    add_row("3. end to end", sprintf(
      "%s, normal margins: RMSE latent_cor %.4f, hetcor %.4f, mixedCor %.4f; latent_cor / best",
      label, r[["latent_cor"]], r[["hetcor"]], r[["mixedCor"]]),
      sprintf("%.3f", r[["latent_cor"]] / best), "<= 1.10", r[["latent_cor"]] <= 1.1 * best)
    r <- rmse$exp
    best <- min(r[["hetcor"]], r[["mixedCor"]])
    add_row("3. end to end", sprintf(
      "%s, exp() margins: RMSE latent_cor %.4f, hetcor %.4f, mixedCor %.4f; best / latent_cor",
      label, r[["latent_cor"]], r[["hetcor"]], r[["mixedCor"]]),
      sprintf("%.2f", best / r[["latent_cor"]]), ">= 3", best >= 3 * r[["latent_cor"]])
  }
  bench_latentcor(reps = reps, seed = seed)
}

# latentcor, both of its methods, on data whose ordinal variables have 3
# levels (its ternary type; it has none for more levels), against latent_cor
# with pd = FALSE as both skip the nearest-matrix step. Times side by side;
# the RMSEs of hetcor and mixedCor on the same data are computed once, for
# the accuracy comparison.
bench_latentcor <- function(sizes = list(c(1000L, 20L), c(2000L, 100L)), reps = 5L, seed = 42L) {
  for (size in sizes) {
    n <- size[[1L]]
    p <- size[[2L]]
    label <- sprintf("(n, p) = (%d, %d), 3-level ordinal, no nearest-matrix step", n, p)
    sim <- sim_mixed(n, p, seed, ord_levels = 3L)
    stopifnot(identical(unname(tavrek::latent_types(sim$x)), sim$types))
    lc <- as_latentcor_data(sim)
    est <- list(latent_cor = run_latent_cor(sim, pd = FALSE),
                approx = run_latentcor(lc, "approx"), original = run_latentcor(lc, "original"),
                hetcor = run_hetcor(as_hetcor_data(sim)), mixedCor = run_mixedcor(sim))
    for (m in names(est)) stopifnot(identical(rownames(est[[m]]), colnames(sim$x)))
    r <- vapply(est, rmse_offdiag, numeric(1), truth = sim$truth)
    secs <- side_by_side(
      list(latent_cor = function() run_latent_cor(sim, pd = FALSE),
           approx = function() run_latentcor(lc, "approx"),
           original = function() run_latentcor(lc, "original")),
      reps = reps)
    add_row("3. end to end", sprintf(
      "%s: time of latentcor approx / latent_cor (original: %s)", label,
      fmt_ratio(secs[["original"]] / secs[["latent_cor"]])),
      fmt_ratio(secs[["approx"]] / secs[["latent_cor"]]))
    add_row("3. end to end", sprintf(
      "%s: RMSE latent_cor %.4f, latentcor approx %.4f, original %.4f, hetcor %.4f, mixedCor %.4f; latent_cor / best",
      label, r[["latent_cor"]], r[["approx"]], r[["original"]], r[["hetcor"]], r[["mixedCor"]]),
      sprintf("%.3f", r[["latent_cor"]] / min(r[-1L])))
  }
  invisible(NULL)
}
