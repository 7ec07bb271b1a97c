# Factor models on psych's bfi, fitted by lavaan to tavrek's latent
# correlations (latent_sem(): DWLS, NACOV = N vcov()) and by lavaan's own
# polychoric WLSMV (cfa(ordered = TRUE)), side by side: loadings, standard
# errors, and both standard errors against a nonparametric bootstrap of the
# whole fit (rows resampled).
#
#   make -C bench sem-bfi                   (from the package root, after make install)
#   Rscript sem_bfi.R [--boot=500] [--cores=4] [--seed=2028]
#
# The rows with no missing item (2632 for the A and C items); a one-factor
# model on the five agreeableness items, and a two-factor model on them and
# the five conscientiousness items. Bootstrap replications run over at most
# 4 cores (parallel::mclapply), each seeded seed + b.

source("common.R")
boot <- integer_option("boot", 500L)
cores <- min(4L, integer_option("cores", 4L))
seed <- integer_option("seed", 2028L)
suppressPackageStartupMessages({
  library(tavrek)
  library(lavaan)
})
data("bfi", package = "psych")
items <- stats::na.omit(bfi[, c(paste0("A", 1:5), paste0("C", 1:5))])

models <- list(
  "one factor (A)" = "agree =~ A1 + A2 + A3 + A4 + A5",
  "two factors (A, C)" = "agree =~ A1 + A2 + A3 + A4 + A5
                          consc =~ C1 + C2 + C3 + C4 + C5")

loadings_of <- function(f) {
  pe <- parameterEstimates(f)
  pe <- pe[pe$op == "=~", ]
  est <- stats::setNames(pe$est, paste(pe$lhs, pe$rhs))
  list(est = est, se = stats::setNames(pe$se, names(est)))
}
fit_tavrek <- function(x, model) {
  loadings_of(latent_sem(latent_cor(x[, lavNames(model)], se = TRUE), model, std.lv = TRUE))
}
fit_poly <- function(x, model) {
  loadings_of(cfa(model, data = x[, lavNames(model)], ordered = TRUE, std.lv = TRUE))
}

options(tavrek.threads = 1L, width = 150)
for (label in names(models)) {
  model <- models[[label]]
  ours <- fit_tavrek(items, model)
  theirs <- fit_poly(items, model)
  draws <- parallel::mclapply(seq_len(boot), function(b) {
    set.seed(seed + b)
    x <- items[sample.int(nrow(items), replace = TRUE), ]
    c(fit_tavrek(x, model)$est, fit_poly(x, model)$est)
  }, mc.cores = cores)
  draws <- do.call(rbind, draws)
  k <- length(ours$est)
  sd_ours <- apply(draws[, seq_len(k)], 2, stats::sd)
  sd_theirs <- apply(draws[, k + seq_len(k)], 2, stats::sd)
  table <- data.frame(loading = names(ours$est), tavrek = ours$est, polychoric = theirs$est,
                      difference = ours$est - theirs$est,
                      se_tavrek = ours$se, se_poly = theirs$se,
                      se_ratio = ours$se / theirs$se,
                      tavrek_se_over_boot = ours$se / sd_ours,
                      poly_se_over_boot = theirs$se / sd_theirs, row.names = NULL)
  cat(sprintf("\nbfi, %s: n = %d, %d bootstrap replications, seed %d\n",
              label, nrow(items), boot, seed))
  print(format(table, digits = 3), row.names = FALSE)
  cat(sprintf("largest |difference| %.3f; SE ratio tavrek / polychoric %.2f to %.2f; SE / bootstrap SD: tavrek %.2f to %.2f, polychoric %.2f to %.2f\n",
              max(abs(table$difference)), min(table$se_ratio), max(table$se_ratio),
              min(table$tavrek_se_over_boot), max(table$tavrek_se_over_boot),
              min(table$poly_se_over_boot), max(table$poly_se_over_boot)))
}
