# The bridges of truncated (zero-inflated) variables, computed in the
# kernels module (src/kernels/truncated.h): Kendall's tau-a implied at
# latent correlation r between a truncated variable with threshold d1 and a
# continuous, a binary-type (threshold d2) or a truncated (threshold d2)
# partner, its slope in r, and the inversion of an observed tau.

truncated_partners <- c("continuous", "binary", "truncated")

# The partner kinds as the kernels' integer codes, recycled to length n.
truncated_partner_code <- function(partner, n) {
  code <- match(partner, truncated_partners)
  if (anyNA(code)) abort("unknown partner kind '", partner[is.na(code)][1L], "'")
  rep_len(code, n)
}

# list(value, slope) of the bridges at r, |r| < 1, recycled over every
# argument.
truncated_bridge <- function(partner, r, d1, d2 = 0, threads = 1L) {
  n <- max(length(partner), length(r), length(d1), length(d2))
  out <- .Call(tk_truncated_bridge, truncated_partner_code(partner, n),
               rep_len(as.double(r), n), rep_len(as.double(d1), n),
               rep_len(as.double(d2), n), as.integer(threads))
  names(out) <- c("value", "slope")
  out
}

# list(r, side): the latent correlations in [-bound, bound] whose bridges
# give tau; side is -1 or +1 where tau is at or beyond the bridge's value at
# that end (r is then the end), else 0.
truncated_latent_r <- function(partner, tau, d1, d2 = 0, bound = latent_bound,
                               threads = 1L) {
  n <- max(length(partner), length(tau), length(d1), length(d2))
  out <- .Call(tk_truncated_invert, truncated_partner_code(partner, n),
               rep_len(as.double(tau), n), rep_len(as.double(d1), n),
               rep_len(as.double(d2), n), as.double(bound), as.integer(threads))
  names(out) <- c("r", "side")
  out
}
