# The cost of the likelihood-ratio intervals of table pairs: latent_cor(se =
# TRUE) against latent_cor(se = FALSE) on one thread at (n, p) = (2000, 40)
# and (5000, 100), sim_mixed() data with 4-level ordinals (kernels.R's
# standard-error rows), for the installed tavrek and for another
# installation named by TAVREK_BASE_LIB (its library path, e.g. the code
# before the intervals); and where every pair takes the profile: 40 4-level
# ordinals of one factor (loadings 0.95, latent correlations 0.9), n = 2000.
# Every timing runs in a fresh process, the four processes of a round
# alternating (kernels.R's alternating_seconds()).
# Run from this directory:
#
#   TAVREK_BASE_LIB=<library> Rscript lr_interval_cost.R [--rounds=7]

source("common.R")
source("kernels.R")
rounds <- integer_option("rounds", 7L)
base_lib <- Sys.getenv("TAVREK_BASE_LIB")
if (!nzchar(base_lib)) stop("TAVREK_BASE_LIB must name the library of the tavrek to compare with", call. = FALSE)

cat(sprintf("Command: `Rscript lr_interval_cost.R --rounds=%d`, one thread, median over the rounds\n\n", rounds))
cat("| (n, p) | se = TRUE / FALSE, this build | the same, base | se = TRUE, this / base | seconds se = TRUE, this / base |\n")
cat("| --- | --- | --- | --- | --- |\n")
# 40 ordinals of one factor: every pair near 0.9 takes the profile.
one_factor <- paste0("local({ set.seed(75L); f <- rnorm(2000L); ",
                     "z <- sapply(1:40, function(j) 0.95 * f + sqrt(1 - 0.95^2) * rnorm(2000L)); ",
                     "list(x = as.data.frame(apply(z, 2, function(v) ",
                     "findInterval(v, qnorm(c(0.4, 0.7, 0.9))) + 1))) })")
for (np in list(c(2000L, 40L), c(5000L, 100L), "one factor")) {
  data <- if (is.character(np)) one_factor else sim_code(np[1L], np[2L], 73L)
  secs <- alternating_seconds(list(
    plain = list(lib = NULL, data = data, call = "latent_cor(sim$x, threads = 1)"),
    se = list(lib = NULL, data = data, call = "latent_cor(sim$x, se = TRUE, threads = 1)"),
    base_plain = list(lib = base_lib, data = data, call = "latent_cor(sim$x, threads = 1)"),
    base_se = list(lib = base_lib, data = data, call = "latent_cor(sim$x, se = TRUE, threads = 1)")),
    rounds, inner = 3L)
  label <- if (is.character(np)) "(2000, 40), one factor, ordinal" else sprintf("(%d, %d)", np[1L], np[2L])
  cat(sprintf("| %s | %.2fx | %.2fx | %.3f | %.3f / %.3f |\n", label,
              median_ratio(secs, "se", "plain"), median_ratio(secs, "base_se", "base_plain"),
              median_ratio(secs, "se", "base_se"), stats::median(secs[, "se"]),
              stats::median(secs[, "base_se"])))
}
