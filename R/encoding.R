# The observed columns of the Gaussian copula model.
#
# A continuous variable is observed as itself (a factor by its codes, a
# logical as 0/1). A binary or ordinal variable with levels l1 < ... < lL is
# observed through its L - 1 indicator columns 1(X > lk), k = 1 ... L - 1,
# with thresholds delta_k = qnorm(P(X <= lk)) on the latent normal scale, so
# that X > lk exactly when the latent Z exceeds delta_k. A binary variable is
# the case L = 2: its column is the indicator of the upper level and its
# threshold qnorm of the proportion at the lower level. A truncated variable
# is observed as itself, like a continuous one, with the threshold qnorm of
# the proportion at its smallest value. Proportions come from the
# variable's own non-missing values.
#
# Returns a list with
#   X               the n x m double matrix of observed columns (NA kept),
#   column_variable the variable (1-based) of each observed column,
#   thresholds      one numeric vector per variable (empty for continuous,
#                   one value for truncated),
#   levels          the levels behind the thresholds (NULL for continuous),
#   status          per variable: "ok", "single" (one distinct value) or
#                   "empty" (no non-missing value); the last two get no
#                   observed column.
#
# values: the columns' column_values(); threads: the kernel's threads;
# matrix: whether X is built. Without it X is NULL and `source` describes
# the columns for the tau stage, which encodes each column on the thread
# that reads it (source_tau_columns()): the columns (unnamed), per variable
# its first column (0-based), its width and whether it is copied, the
# indicator variables' keys, the columns' labels and whether some value is
# missing. `labels` names the columns either way.
#
# An ordinal variable of L levels has L - 1 indicator columns, and a pair of
# two such variables (L - 1)^2 terms: a continuous column forced to be
# ordinal made every distinct value a level (38 s for one pair at n = 4000).
# Beyond max_pair_levels levels a variable is refused, by name.
encode_variables <- function(cols, types, values = column_values(cols), threads = 1L,
                             matrix = TRUE) {
  p <- length(cols)
  scan <- attr(values, "scan")
  thresholds <- rep(list(numeric(0)), p)
  levels <- vector("list", p)
  truncated <- unname(types) == "truncated"
  # Both are observed as themselves, in one column.
  continuous <- unname(types) == "continuous" | truncated
  # A continuous variable needs only its number of values, and only to
  # tell whether it has at least 2.
  for (v in which(!continuous)) values[[v]] <- value_set(column(cols, v), values[[v]])
  k <- lengths(values, use.names = FALSE)
  k[vapply(values, many_values, logical(1))] <- max_ordinal_values + 1L
  wide <- which(unname(types) == "ordinal" & k > max_pair_levels)
  if (length(wide)) {
    v <- wide[1L]
    abort("column '", names(cols)[v], "' is declared ordinal with ", k[v], " levels; ",
          "an ordinal variable may have at most ", max_pair_levels,
          " (declare it continuous)")
  }
  status <- rep("ok", p)
  status[k == 1L] <- "single"
  status[k == 0L] <- "empty"
  width <- k - 1L
  width[continuous] <- 1L
  width[k < 2L] <- 0L
  column_variable <- rep.int(seq_len(p), width)
  before <- cumsum(width) - width
  labels <- character(length(column_variable))
  # Per variable with indicator columns, its levels as the kernel matches
  # them: in increasing order, or for a factor the map from its codes to
  # the levels that occur.
  keys <- vector("list", p)
  for (v in which(width > 0L)) {
    at <- before[v] + seq_len(width[v])
    if (continuous[v]) {
      labels[at] <- names(cols)[v]
      if (truncated[v]) thresholds[[v]] <- stats::qnorm(scan$min_share[v])
      next
    }
    col <- column_kind(cols, v)
    lv <- ordered_values(col, values[[v]])
    keys[[v]] <- if (is.factor(col)) match(levels(col), lv) else as.double(lv)
    levels[[v]] <- lv
    labels[at] <- if (types[[v]] == "binary") names(cols)[v] else
      paste0(names(cols)[v], ">", lv[seq_len(width[v])])
  }
  # The matrix, when built, is allocated once and filled column by column,
  # on the threads: no copy of the data beyond it.
  plain <- kernel_columns(cols)
  before <- as.integer(before)
  width <- as.integer(width)
  out <- .Call(tk_encode_columns$address, plain, before, width, continuous, keys, labels,
               matrix, threads)
  for (v in which(width > 0L & !continuous)) {
    counts <- out$counts[[v]]
    thresholds[[v]] <- stats::qnorm(cumsum(counts)[-k[v]] / sum(counts))
  }
  names(thresholds) <- names(levels) <- names(status) <- names(cols)
  list(X = out$X,
       column_variable = column_variable,
       thresholds = thresholds,
       levels = levels,
       status = status,
       labels = labels,
       source = if (!matrix) list(cols = plain, first = before, width = width, copy = continuous,
                                  keys = keys, labels = labels, missing = any(scan$missing > 0L)))
}
