#' @rdname latent_cor_tau
#' @section Its values and those of latent_cor():
#' `latent_cor_tau()` is the compiled module's rule: each pair of observed
#' columns is inverted on its own from \eqn{\tau_a}, and a pair with an
#' ordinal variable gets the mean of its column pairs' inversions on the
#' correlation scale. It is what [latent_cor()] computes with
#' `ordinal = "average"` (from the result's `tau` and `thresholds`), apart
#' from the pairs whose \eqn{\tau} lies beyond the bridges' reach, which
#' `latent_cor()` sets to the bound on the side the data point to.
#'
#' The default of `latent_cor()`, `ordinal = "pooled"`, differs in two ways,
#' so its values differ: every pair with a binary or ordinal variable takes
#' \eqn{\tau} in its V-statistic form \eqn{\tau_a (n - 1) / n}{tau_a (n - 1) / n},
#' which matches thresholds estimated from proportions, and a pair with an
#' ordinal variable pools all its column pairs on the \eqn{\tau} scale
#' (weighted least squares of the bridges against their \eqn{\tau}) instead
#' of averaging inversions, which removes the averaging's bias when a
#' category is rare. Two continuous variables get the sine rule either way.
#' In `mtcars`, for instance, mpg and am (continuous and binary, n = 32) get
#' 0.718 here and 0.698 from `latent_cor()`: the V form alone makes the
#' difference.
#' @name latent_cor_tau
NULL
