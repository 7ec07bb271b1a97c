# The observed columns of the Gaussian copula model.
#
# A continuous variable is observed as itself (a factor by its codes, a
# logical as 0/1). A binary or ordinal variable with levels l1 < ... < lL is
# observed through its L - 1 indicator columns 1(X > lk), k = 1 ... L - 1,
# with thresholds delta_k = qnorm(P(X <= lk)) on the latent normal scale, so
# that X > lk exactly when the latent Z exceeds delta_k. A binary variable is
# the case L = 2: its column is the indicator of the upper level and its
# threshold qnorm of the proportion at the lower level. Proportions come
# from the variable's own non-missing values.
#
# Returns a list with
#   X               the n x m double matrix of observed columns (NA kept),
#   column_variable the variable (1-based) of each observed column,
#   thresholds      one numeric vector per variable (empty for continuous),
#   levels          the levels behind the thresholds (NULL for continuous),
#   status          per variable: "ok", "single" (one distinct value) or
#                   "empty" (no non-missing value); the last two get no
#                   observed column.
encode_variables <- function(cols, types) {
  p <- length(cols)
  n <- length(cols[[1L]])
  blocks <- vector("list", p)
  thresholds <- vector("list", p)
  levels <- vector("list", p)
  status <- character(p)
  for (v in seq_len(p)) {
    col <- cols[[v]]
    # A continuous variable needs no sorted levels, only their count.
    lv <- if (types[[v]] == "continuous") NULL else distinct_values(col)
    k <- if (is.null(lv)) count_distinct(col) else length(lv)
    status[v] <- if (k == 0L) "empty" else if (k == 1L) "single" else "ok"
    thresholds[[v]] <- numeric(0)
    if (status[v] != "ok") {
      blocks[[v]] <- matrix(numeric(0), n, 0L)
      next
    }
    if (types[[v]] == "continuous") {
      blocks[[v]] <- matrix(as.double(if (is.factor(col)) unclass(col) else col), n, 1L,
                            dimnames = list(NULL, names(cols)[v]))
      next
    }
    codes <- match(col, lv)
    counts <- tabulate(codes, length(lv))
    cuts <- seq_len(length(lv) - 1L)
    indicators <- outer(codes, cuts, ">")
    storage.mode(indicators) <- "double"
    colnames(indicators) <- if (types[[v]] == "binary") names(cols)[v] else
      paste0(names(cols)[v], ">", lv[cuts])
    blocks[[v]] <- indicators
    thresholds[[v]] <- stats::qnorm(cumsum(counts)[cuts] / sum(counts))
    levels[[v]] <- lv
  }
  names(thresholds) <- names(levels) <- names(status) <- names(cols)
  widths <- vapply(blocks, ncol, integer(1))
  list(X = do.call(cbind, blocks),
       column_variable = rep.int(seq_len(p), widths),
       thresholds = thresholds,
       levels = levels,
       status = status)
}
