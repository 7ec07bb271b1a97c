# The choices inside the pooled ordinal estimator, by simulation:
#   weights  inverse-variance weights on the tau residuals, or equal weights
#            (columns: pooled = the default, the weights between indicators
#            capped at 3 times the pair's smallest; equal = none;
#            weighted = all, uncapped);
#   V form   tau_a (n - 1) / n for the pooled pairs, or tau_a as it is (for
#            binary pairs: one term solved in R with tau_V or tau_a, against
#            the module's inversion of tau_a, "average");
# against the module's average of inversions and the ML polychoric
# (polyserial for an ordinal against a continuous variable), bias and RMSE
# per cell, the number of estimates at the bound, and the number of local
# minima of the pooled objective on a grid of 2001 points (unimodality).
#
#   R_LIBS=... Rscript bench/ordinal_decisions.R [replications]
#
# Seeded; uses 4 cores (parallel::mclapply).

reps <- as.integer(commandArgs(trailingOnly = TRUE)[1L])
if (is.na(reps)) reps <- 100L
ns <- asNamespace("tavrek")

cut_at <- function(z, props) findInterval(z, stats::qnorm(cumsum(props)[-length(props)])) + 1L

cells <- list(
  list(label = "ord3 10/80/10 x ord3 10/80/10", kind = "oo", p1 = c(.1, .8, .1), p2 = c(.1, .8, .1), rho = 0.7, n = 1000),
  list(label = "ord3 10/80/10 x ord3 10/80/10", kind = "oo", p1 = c(.1, .8, .1), p2 = c(.1, .8, .1), rho = 0.9, n = 200),
  list(label = "ord5 5/15/30/35/15 x same", kind = "oo", p1 = c(.05, .15, .3, .35, .15), p2 = c(.05, .15, .3, .35, .15), rho = 0.8, n = 1000),
  list(label = "ord7 balanced x ord3 5/90/5", kind = "oo", p1 = rep(1 / 7, 7), p2 = c(.05, .9, .05), rho = 0.5, n = 1000),
  list(label = "ord3 10/80/10 x binary 20/80", kind = "ob", p1 = c(.1, .8, .1), p2 = c(.2, .8), rho = 0.5, n = 1000),
  list(label = "ord5 5/15/30/35/15 x binary 5/95", kind = "ob", p1 = c(.05, .15, .3, .35, .15), p2 = c(.95, .05), rho = -0.8, n = 1000),
  list(label = "ord5 5/15/30/35/15 x exp()", kind = "oc", p1 = c(.05, .15, .3, .35, .15), rho = 0.7, n = 1000),
  list(label = "ord3 10/80/10 x exp()", kind = "oc", p1 = c(.1, .8, .1), rho = 0.5, n = 200),
  list(label = "ord3 2/96/2 x exp()", kind = "oc", p1 = c(.02, .96, .02), rho = 0.9, n = 1000),
  # Binary pairs: the module on tau_a, or one term solved with tau_V.
  list(label = "binary 10/90 x binary 5/95", kind = "bb", p1 = c(.9, .1), p2 = c(.95, .05), rho = 0.5, n = 200),
  list(label = "binary 50/50 x binary 20/80", kind = "bb", p1 = c(.5, .5), p2 = c(.2, .8), rho = 0.9, n = 200),
  list(label = "binary 3/97 x binary 3/97", kind = "bb", p1 = c(.97, .03), p2 = c(.97, .03), rho = 0.3, n = 1000),
  list(label = "binary 5/95 x exp()", kind = "bc", p1 = c(.95, .05), rho = 0.8, n = 200)
)

# latent_cor()'s pipeline on complete data, with the estimator's switches.
stage <- function(x, ordinal, v_form = TRUE, weigh = c("bb", "bc"), pool_binary = TRUE,
                  cap = c(bb = 3, bc = Inf)) {
  cols <- ns$as_column_list(x)
  types <- ns$resolve_types(cols, NULL)
  enc <- ns$encode_variables(cols, types)
  tau <- ns$tau_a_pairwise(enc$X)
  constant <- attr(tau, "constant_on_shared_rows")
  n_obs <- matrix(nrow(x), 2L, 2L)
  ns$latent_pairs(tau, enc$column_variable, types, enc$thresholds, n_obs, constant,
                  ordinal, v_form, weigh, pool_binary, cap)
}

local_minima <- function(st) {
  terms <- st$terms
  if (!nrow(terms)) return(NA_integer_)
  grid <- seq(-ns$latent_bound, ns$latent_bound, length.out = 2001L)
  q <- vapply(grid, function(r) ns$pooled_derivatives(terms, terms$weight, seq_len(nrow(terms)),
                                                      1L, r)$value, numeric(1))
  d <- sign(diff(q))
  d <- d[d != 0]
  as.integer(sum(diff(d) == 2) + (d[1L] > 0) + (d[length(d)] < 0))
}

one <- function(cell, seed) {
  set.seed(seed)
  z1 <- stats::rnorm(cell$n)
  z2 <- cell$rho * z1 + sqrt(1 - cell$rho^2) * stats::rnorm(cell$n)
  a <- ordered(cut_at(z1, cell$p1))
  if (cell$kind %in% c("bb", "bc")) a <- as.integer(a) - 1L
  b <- switch(cell$kind, oo = ordered(cut_at(z2, cell$p2)), ob = , bb = cut_at(z2, cell$p2) - 1L,
              oc = , bc = exp(z2))
  x <- data.frame(a = a, b = b)
  if (length(unique(a)) < 2L || length(unique(b)) < 2L) return(NULL)
  default <- stage(x, "pooled")
  tau_a <- stage(x, "pooled", v_form = FALSE)$pairs$estimate
  ref <- if (cell$kind %in% c("oc", "bc")) polycor::polyserial(exp(z2), a) else
    polycor::polychor(a, b)
  c(pooled = default$pairs$estimate,
    equal = stage(x, "pooled", weigh = character(0))$pairs$estimate,
    weighted = stage(x, "pooled", cap = c(bb = Inf, bc = Inf))$pairs$estimate,
    tau_a = tau_a,
    average = stage(x, "average")$pairs$estimate,
    reference = ref,
    minima = local_minima(default),
    bound_pooled = abs(default$pairs$estimate) == ns$latent_bound,
    bound_tau_a = abs(tau_a) == ns$latent_bound)
}

rows <- list()
for (i in seq_along(cells)) {
  cell <- cells[[i]]
  out <- parallel::mclapply(seq_len(reps), function(r) {
    tryCatch(one(cell, 1000L * i + r), error = function(e) conditionMessage(e))
  }, mc.cores = 4L)
  failed <- vapply(out, is.character, logical(1))
  if (any(failed)) cat(cell$label, ": ", sum(failed), " replications failed: ", out[failed][[1L]], "\n", sep = "")
  out <- do.call(rbind, Filter(is.numeric, out))
  est <- c("pooled", "equal", "weighted", "tau_a", "average", "reference")
  rmse <- sqrt(colMeans((out[, est, drop = FALSE] - cell$rho)^2))
  bias <- colMeans(out[, est, drop = FALSE]) - cell$rho
  rows[[i]] <- data.frame(cell = cell$label, rho = cell$rho, n = cell$n, reps = nrow(out),
                          t(round(rmse, 4)), bias_pooled = round(bias[["pooled"]], 4),
                          bias_ref = round(bias[["reference"]], 4),
                          ratio = round(rmse[["pooled"]] / rmse[["reference"]], 3),
                          at_bound = sum(out[, "bound_pooled"]), at_bound_tau_a = sum(out[, "bound_tau_a"]),
                          max_minima = max(out[, "minima"], na.rm = TRUE))
}
table <- do.call(rbind, rows)
cat("RMSE by estimator (reference: ML polychoric, or polyserial for x exp()),",
    "bias of the default and the reference, RMSE ratio default / reference,",
    "estimates at +-0.9999 (default, and tau_a without the V form),",
    "largest number of local minima of the default's objective:\n")
print(table, row.names = FALSE)
