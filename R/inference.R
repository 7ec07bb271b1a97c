# Standard errors, confidence intervals and the covariance of the pairwise
# estimates: the pairs' terms, their linearisations in blocks (R/influence.R),
# and the methods users reach for.

# The terms behind the estimates of the pairs (var1[q], var2[q]): every pair
# of observed columns, one of each variable, except those that `drop` (an
# m x m logical matrix, or NULL) marks, such as an indicator constant on the
# rows the pair shares. The kind says which equation the term enters; a
# "bc" term has its binary-type column first.
inference_terms <- function(column_variable, types, var1, var2, drop = NULL) {
  cols <- split(seq_along(column_variable), factor(column_variable, seq_along(types)))
  na <- lengths(cols)[var1]
  nb <- lengths(cols)[var2]
  size <- na * nb
  pair <- rep.int(seq_along(var1), size)
  col1 <- unlist(Map(function(a, b) rep(cols[[a]], times = length(cols[[b]])), var1, var2),
                 use.names = FALSE)
  col2 <- unlist(Map(function(a, b) rep(cols[[b]], each = length(cols[[a]])), var1, var2),
                 use.names = FALSE)
  continuous <- types[column_variable] == "continuous"
  kind <- ifelse(continuous[col1] & continuous[col2], "sine",
                 ifelse(continuous[col1] | continuous[col2], "bc", "bb"))
  swap <- kind == "bc" & continuous[col1]
  first <- ifelse(swap, col2, col1)
  col2 <- ifelse(swap, col1, col2)
  terms <- data.frame(pair = pair, col1 = first, col2 = col2, kind = kind,
                      weight = rep(1, length(pair)), stringsAsFactors = FALSE)
  if (!is.null(drop)) terms <- terms[!drop[cbind(terms$col1, terms$col2)], , drop = FALSE]
  terms
}

# A block of pairs holds at most this many per-row terms (rows x terms):
# about 16 MB per n x terms matrix, whatever n and p are.
influence_block_cells <- 2^21

# Groups of consecutive pairs whose terms fit in one block, as a list of
# pair indices.
influence_blocks <- function(terms, n_pairs, n) {
  per_pair <- tabulate(terms$pair, n_pairs)
  block <- cumsum(per_pair) %/% max(1, influence_block_cells %/% n)
  split(seq_len(n_pairs), block)
}

# psi for the pairs `which` (n x length(which)), from their own terms.
block_influence <- function(design, terms, var1, var2, which) {
  mine <- terms[terms$pair %in% which, , drop = FALSE]
  mine$pair <- match(mine$pair, which)
  pair_influence(design, mine, var1[which], var2[which])
}

# Standard errors of the pairs (var1, var2) that `terms` describes, block
# by block, so that the per-row terms of all pairs are never held at once.
blocked_standard_errors <- function(design, terms, var1, var2) {
  se <- rep(NA_real_, length(var1))
  for (which in influence_blocks(terms, length(var1), nrow(design$X))) {
    se[which] <- pair_standard_errors(block_influence(design, terms, var1, var2, which))
  }
  se
}
