# latent_cor() at (n, p) = (2000, 100): 40 exp() continuous, 20 binary and
# 40 five-level ordinal variables from a two-factor latent correlation
# matrix; median of 5 runs with each ordinal rule, against one run of
# psych::mixedCor (global = FALSE, correct = 0) and polycor::hetcor
# (std.err = FALSE).
#
#   R_LIBS=... Rscript bench/ordinal_speed.R

library(tavrek)
set.seed(9)
n <- 2000
p <- 100
L <- matrix(runif(p * 2, -0.7, 0.7), p)
S <- L %*% t(L)
diag(S) <- 1
z <- matrix(rnorm(n * p), n) %*% chol(S)
x <- as.data.frame(z)
for (j in 41:60) x[[j]] <- as.integer(z[, j] > qnorm(0.7))
for (j in 61:100) x[[j]] <- ordered(findInterval(z[, j], qnorm(c(.05, .2, .5, .85))) + 1L)
for (j in 1:40) x[[j]] <- exp(z[, j])
time_of <- function(ordinal) {
  median(vapply(1:5, function(i) {
    system.time(suppressWarnings(latent_cor(x, ordinal = ordinal)))[["elapsed"]]
  }, numeric(1)))
}
t_pooled <- time_of("pooled")
t_average <- time_of("average")
numeric_x <- x
for (j in 61:100) numeric_x[[j]] <- as.integer(x[[j]])
t_mixed <- system.time(suppressWarnings(utils::capture.output(
  psych::mixedCor(numeric_x, c = 1:40, p = 61:100, d = 41:60, global = FALSE, correct = 0))))[["elapsed"]]
t_het <- system.time(suppressWarnings(polycor::hetcor(x, std.err = FALSE)))[["elapsed"]]
cat(sprintf(paste0("latent_cor pooled %.3f s, average %.3f s; psych::mixedCor %.2f s (%.1fx pooled), ",
                   "polycor::hetcor %.2f s (%.1fx pooled)\n"),
            t_pooled, t_average, t_mixed, t_mixed / t_pooled, t_het, t_het / t_pooled))
