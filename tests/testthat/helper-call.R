# The module's one routine, called directly with its arguments in .Call order.
estimate_cpp <- function(tau, cv, types, thr) {
  .Call("_tavrek_estimate_latent_correlation_cpp", tau, cv, types, thr,
        PACKAGE = "tavrek")
}

# The value of expr and the messages of the warnings it raised, in order
# (each warning muffled).
with_warnings <- function(expr) {
  messages <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

out_of_bounds <- function(index, size) {
  sprintf("subscript out of bounds (index %d >= vector size %d)", index, size)
}

# Cells in use after a full collection, to see whether repeated calls leave
# R objects behind (for instance in Rcpp's preserve list).
cells_in_use <- function() {
  usage <- gc(full = TRUE)
  usage[, "used"]
}
