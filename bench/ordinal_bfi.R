# psych's bfi (25 six-level items, n = 2436, pairwise complete): distance of
# latent_cor()'s ordinal rules to ML polychoric (polycor::polychor, ML = TRUE,
# on each pair's complete rows), and the time of latent_cor() with each rule.
#
#   R_LIBS=... Rscript bench/ordinal_bfi.R
#
# Uses 4 cores for the 300 polychoric fits (parallel::mclapply).

library(tavrek)
data(bfi, package = "psych")
items <- bfi[, 1:25]
x <- as.data.frame(lapply(items, ordered))
ns <- asNamespace("tavrek")

pairs <- which(upper.tri(diag(25)), arr.ind = TRUE)
ml_r <- parallel::mclapply(seq_len(nrow(pairs)), function(i) {
  a <- items[[pairs[i, 1L]]]
  b <- items[[pairs[i, 2L]]]
  ok <- !is.na(a) & !is.na(b)
  polycor::polychor(a[ok], b[ok], ML = TRUE)
}, mc.cores = 4L)
ml <- diag(25)
ml[pairs] <- unlist(ml_r)

# latent_cor()'s pipeline, with each ordinal rule.
cols <- ns$as_column_list(x)
types <- ns$resolve_types(cols, NULL)
enc <- ns$encode_variables(cols, types)
tau <- ns$tau_a_pairwise(enc$X)
constant <- attr(tau, "constant_on_shared_rows")
observed <- !is.na(as.matrix(items))
n_obs <- crossprod(observed)
storage.mode(n_obs) <- "integer"
variants <- list(default = list(), average = list(ordinal = "average"))
rows <- lapply(names(variants), function(v) {
  args <- c(list(tau, enc$column_variable, types, enc$thresholds, n_obs, constant), variants[[v]])
  r <- do.call(ns$latent_pairs, args)$R
  d <- abs(r[pairs] - ml[pairs])
  data.frame(rule = v, mean_distance = round(mean(d), 4), max_distance = round(max(d), 4))
})
print(do.call(rbind, rows), row.names = FALSE)

time_of <- function(ordinal) {
  median(vapply(1:5, function(i) system.time(latent_cor(x, ordinal = ordinal))[["elapsed"]], 1))
}
t_pooled <- time_of("pooled")
t_average <- time_of("average")
cat(sprintf("latent_cor() on bfi, median of 5: pooled %.3f s, average %.3f s, ratio %.2f\n",
            t_pooled, t_average, t_pooled / t_average))
