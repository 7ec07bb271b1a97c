# Ordinal variables (issue 9): latent_cor's pooled rule for pairs with an
# ordinal variable against the module's averaging rule and against the
# maximum-likelihood polychoric correlation, the efficient estimator for two
# ordinal variables under the latent Gaussian model. Benchmark 6 of run.R
# times latent_cor on psych's bfi and on the mixed data of benchmark 3, and
# gives bfi's distances to ML polychoric; the simulation study
# (ordinal_study.R, `make -C bench ordinal-study`) reuses the pieces here.

# latent_cor's rules for ordinal pairs: "pooled" and "average" once the
# installed tavrek has the `ordinal` argument, otherwise the one rule it has
# (the averaging rule), under the name "average".
ordinal_rules <- function() {
  if ("ordinal" %in% names(formals(tavrek::latent_cor))) c("pooled", "average") else "average"
}

# latent_cor's estimate for the two columns of `df`, of the given types,
# under `rule` (one of ordinal_rules()). pd = FALSE: two variables need no
# positive-definiteness check, and it is the fastest call.
latent_pair <- function(df, types, rule) {
  args <- list(df, types = types, pd = FALSE)
  if (length(ordinal_rules()) > 1L) args$ordinal <- rule
  fit <- suppressWarnings(do.call(tavrek::latent_cor, args))
  fit$R_pointwise[1L, 2L]
}

# The latent matrix of `x` (all columns ordinal) under `rule`, pairwise.
latent_ordinal_matrix <- function(x, rule) {
  args <- list(x, types = rep("ordinal", ncol(x)), use = "pairwise", pd = FALSE)
  if (length(ordinal_rules()) > 1L) args$ordinal <- rule
  suppressWarnings(do.call(tavrek::latent_cor, args))$R_pointwise
}

# ---- Maximum-likelihood polychoric correlation --------------------------
#
# polycor::polychor(ML = TRUE) maximises the likelihood of the contingency
# table jointly over the correlation and both variables' thresholds (Olsson
# 1979), computing each cell's probability by a call to mvtnorm::pmvnorm: 1
# to 5 seconds per pair for 5 to 7 levels, which puts a battery of some
# hundred thousand pairs out of reach. polychoric_ml() maximises the same
# likelihood with every cell at once (pbivnorm, vectorised) and the analytic
# gradient; the study checks it against polycor::polychor(ML = TRUE) on a
# sample of its tables: the largest difference, and on how many tables each
# of the two reaches the higher likelihood.
#
# Parameters: atanh(rho), then for each variable its first threshold and
# the logarithms of the gaps between consecutive ones, so that every point
# is a valid model. The outer thresholds -Inf, Inf are stood in for by
# -/+ ml_edge, where the normal tail is below double precision's resolution
# of 1 (pbivnorm returns NaN at infinity).
ml_edge <- 12

# Cell probabilities of an nr x nc table and their derivatives in rho and in
# the interior thresholds a (rows) and b (columns).
polychoric_cells <- function(rho, a, b) {
  A <- c(-ml_edge, a, ml_edge)
  B <- c(-ml_edge, b, ml_edge)
  nr1 <- length(A)
  nc1 <- length(B)
  AA <- rep(A, times = nc1)
  BB <- rep(B, each = nr1)
  s <- sqrt(1 - rho^2)
  cell <- function(M) M[-1L, -1L] - M[-nr1, -1L] - M[-1L, -nc1] + M[-nr1, -nc1]
  Fgrid <- matrix(pbivnorm::pbivnorm(AA, BB, rho), nr1, nc1)
  dens <- matrix(exp(-(AA^2 - 2 * rho * AA * BB + BB^2) / (2 * s^2)) / (2 * pi * s), nr1, nc1)
  list(P = cell(Fgrid), dP_drho = cell(dens),
       GA = matrix(stats::dnorm(AA) * stats::pnorm((BB - rho * AA) / s), nr1, nc1),
       GB = matrix(stats::dnorm(BB) * stats::pnorm((AA - rho * BB) / s), nr1, nc1))
}

# Thresholds from their first value and the logarithms of the gaps, and the
# gradient in those parameters from the gradient g in the thresholds.
thresholds_of <- function(u) cumsum(c(u[1L], exp(u[-1L])))
threshold_param_grad <- function(u, g) c(sum(g), exp(u[-1L]) * rev(cumsum(rev(g)))[-1L])
threshold_params <- function(a) c(a[1L], log(diff(a)))

# The table of x and y without empty rows or columns, or NULL when either
# variable takes a single value.
contingency <- function(x, y) {
  tab <- unclass(table(x, y))
  tab <- tab[rowSums(tab) > 0, colSums(tab) > 0, drop = FALSE]
  if (nrow(tab) < 2L || ncol(tab) < 2L) NULL else tab
}

# Minus the log-likelihood of the table and its gradient in the parameters,
# and the start: the marginal thresholds and the correlation that maximises
# the likelihood at them (the two-step estimate).
polychoric_objective <- function(tab) {
  nr <- nrow(tab)
  nc <- ncol(tab)
  n <- sum(tab)
  a0 <- stats::qnorm(cumsum(rowSums(tab))[-nr] / n)
  b0 <- stats::qnorm(cumsum(colSums(tab))[-nc] / n)
  ia <- 1L + seq_len(nr - 1L)
  ib <- nr + seq_len(nc - 1L)
  loglik <- function(P) sum(tab[tab > 0] * log(pmax(P[tab > 0], .Machine$double.xmin)))
  rho0 <- stats::optimize(function(r) loglik(polychoric_cells(r, a0, b0)$P),
                          c(-0.999, 0.999), maximum = TRUE, tol = 1e-6)$maximum
  unpack <- function(th) list(rho = tanh(th[1L]), a = thresholds_of(th[ia]), b = thresholds_of(th[ib]))
  fn <- function(th) {
    q <- unpack(th)
    -loglik(polychoric_cells(q$rho, q$a, q$b)$P)
  }
  gr <- function(th) {
    q <- unpack(th)
    cl <- polychoric_cells(q$rho, q$a, q$b)
    W <- tab / pmax(cl$P, .Machine$double.xmin)
    dGA <- cl$GA[, -1L, drop = FALSE] - cl$GA[, -(nc + 1L), drop = FALSE]
    dGB <- cl$GB[-1L, , drop = FALSE] - cl$GB[-(nr + 1L), , drop = FALSE]
    gA <- rowSums((W[-nr, , drop = FALSE] - W[-1L, , drop = FALSE]) * dGA[2:nr, , drop = FALSE])
    gB <- colSums((W[, -nc, drop = FALSE] - W[, -1L, drop = FALSE]) * dGB[, 2:nc, drop = FALSE])
    -c(sum(W * cl$dP_drho) * (1 - q$rho^2),
       threshold_param_grad(th[ia], gA), threshold_param_grad(th[ib], gB))
  }
  list(fn = fn, gr = gr, start = c(atanh(rho0), threshold_params(a0), threshold_params(b0)))
}

bfgs <- function(start, fn, gr) {
  stats::optim(start, fn, gr, method = "BFGS", control = list(reltol = 1e-12, maxit = 1000L))
}

polychoric_ml <- function(x, y) {
  tab <- contingency(x, y)
  if (is.null(tab)) return(NA_real_)
  obj <- polychoric_objective(tab)
  tanh(bfgs(obj$start, obj$fn, obj$gr)$par[1L])
}

# The log-likelihood of x and y at the correlation rho, maximised over the
# thresholds: compares two estimates of the correlation (the larger, the
# closer to the maximum).
polychoric_profile_loglik <- function(x, y, rho) {
  obj <- polychoric_objective(contingency(x, y))
  z <- atanh(rho)
  -bfgs(obj$start[-1L], function(th) obj$fn(c(z, th)), function(th) obj$gr(c(z, th))[-1L])$value
}

# ---- psych's bfi -------------------------------------------------------

# The 25 personality items of psych::bfi (six levels each, with missing
# values), as a numeric data frame.
bfi_items <- function() {
  env <- new.env()
  utils::data("bfi", package = "psych", envir = env)
  as.data.frame(lapply(env$bfi[, 1:25], as.numeric))
}

# ML polychoric of every pair of columns of x, each pair on the rows where
# both are observed; `cor_fun(x, y)` is the pair estimator.
pairwise_polychoric <- function(x, cor_fun = polychoric_ml, cores = 1L) {
  p <- ncol(x)
  at <- which(upper.tri(diag(p)), arr.ind = TRUE)
  est <- parallel::mclapply(seq_len(nrow(at)), function(k) {
    i <- at[k, 1L]
    j <- at[k, 2L]
    ok <- !is.na(x[[i]]) & !is.na(x[[j]])
    cor_fun(x[[i]][ok], x[[j]][ok])
  }, mc.cores = cores)
  R <- diag(p)
  R[at] <- unlist(est)
  R[at[, 2:1]] <- unlist(est)
  dimnames(R) <- list(names(x), names(x))
  R
}

# Mean and largest absolute difference over the pairs, and the pair where it
# is largest.
matrix_distance <- function(R, reference) {
  up <- which(upper.tri(reference), arr.ind = TRUE)
  d <- abs(R[up] - reference[up])
  k <- which.max(d)
  list(mean = mean(d), max = d[k],
       pair = paste(rownames(reference)[up[k, 1L]], colnames(reference)[up[k, 2L]], sep = "-"),
       value = R[up][k], reference_value = reference[up][k])
}

# bfi's distances to ML polychoric, one row per rule of latent_cor.
bfi_distances <- function(items = bfi_items(), reference = pairwise_polychoric(items, cores = 4L)) {
  rows <- lapply(ordinal_rules(), function(rule) {
    d <- matrix_distance(latent_ordinal_matrix(items, rule), reference)
    data.frame(rule = rule, mean = d$mean, max = d$max, pair = d$pair,
               value = d$value, reference = d$reference_value, stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# ---- Benchmark 6 --------------------------------------------------------

bench_ordinal <- function(reps = 5L, seed = 42L) {
  items <- bfi_items()
  rules <- ordinal_rules()
  # Accuracy on bfi: each rule's distance to ML polychoric.
  reference <- pairwise_polychoric(items, cores = 4L)
  dist <- bfi_distances(items, reference)
  for (k in seq_len(nrow(dist))) {
    d <- dist[k, ]
    add_row("6. ordinal", sprintf(
      "bfi, 25 items as ordinal, pairwise: mean abs(latent_cor (%s) - ML polychoric) over the 300 pairs",
      d$rule), sprintf("%.4f", d$mean), if (d$rule == "pooled") "<= 0.010" else "",
      if (d$rule == "pooled") d$mean <= 0.010 else NA)
    add_row("6. ordinal", sprintf(
      "bfi: largest abs(latent_cor (%s) - ML polychoric) (%s: %.3f against %.3f)",
      d$rule, d$pair, d$value, d$reference), sprintf("%.4f", d$max),
      if (d$rule == "pooled") "<= 0.04" else "", if (d$rule == "pooled") d$max <= 0.04 else NA)
  }

  # Speed on bfi: the pooled rule against the averaging rule (today's).
  if (length(rules) > 1L) {
    fns <- lapply(rules, function(rule) function() latent_ordinal_matrix(items, rule))
    names(fns) <- rules
    secs <- side_by_side(fns, reps = reps)
    ratio <- secs[["pooled"]] / secs[["average"]]
    add_row("6. ordinal", sprintf(
      "bfi, pd = FALSE: time of latent_cor (pooled) / latent_cor (average) (%.3f s / %.3f s)",
      secs[["pooled"]], secs[["average"]]), fmt_ratio(ratio), "<= 2x", ratio <= 2)
  }

  # Speed on mixed data with ordinals, as users call it (pd = TRUE, the
  # default rule), against the incumbents of benchmark 3.
  sim <- sim_mixed(2000L, 100L, seed)
  df <- as_hetcor_data(sim)
  secs <- side_by_side(list(latent_cor = function() run_latent_cor(sim),
                            hetcor = function() run_hetcor(df),
                            mixedCor = function() run_mixedcor(sim)), reps = reps)
  ratio <- min(secs[["hetcor"]], secs[["mixedCor"]]) / secs[["latent_cor"]]
  add_row("6. ordinal", sprintf(paste(
    "(n, p) = (2000, 100), %d ordinal columns, rule %s: time of the fastest incumbent / latent_cor",
    "(hetcor %s, mixedCor %s; latent_cor %.3f s)"), length(sim$ord), rules[[1L]],
    fmt_ratio(secs[["hetcor"]] / secs[["latent_cor"]]),
    fmt_ratio(secs[["mixedCor"]] / secs[["latent_cor"]]), secs[["latent_cor"]]),
    fmt_ratio(ratio), ">= 10x", ratio >= 10)
  invisible(dist)
}
