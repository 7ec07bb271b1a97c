#' Print, summarise, convert and plot a latent correlation matrix
#'
#' `print()` shows the latent correlation matrix `R` rounded, after a line
#' that counts the variables of each type (a variable without an observed
#' column, empty or constant, counts as unusable) and one that says which
#' matrix is shown: `R` adjusted to the nearest correlation matrix, or the
#' pairwise estimates themselves. A pair at the bound of \[-0.9999, 0.9999\]
#' is marked `*`, a weak pair (barely identified by the data) `?`, with a
#' line that explains the marks; `x$pairs` has the statuses. A fit of more
#' than `max_vars` variables shows the first `max_vars` rows and columns
#' and names the rest. `as.matrix()` returns `R`.
#'
#' `summary()` adds what a reader needs to judge the matrix: the number of
#' rows behind the pairs, how many pairs were flagged and why, whether and
#' how `R` was adjusted, and the smallest eigenvalue of the pairwise
#' estimates; its `print()` method shows that and the pairs table (flagged
#' pairs first), with standard errors and confidence limits when the fit has
#' them. Its estimates carry the same marks, and one at the bound is shown
#' as the bound itself, 0.9999, not rounded to 1.
#'
#' `as.data.frame()` gives the long table, one row per pair of variables
#' (`var1` before `var2` in the order of the columns): `var1`, `var2`,
#' `type1`, `type2`, `n` (the rows behind the pair), `tau` (Kendall's
#' \eqn{\tau_a} of the two observed columns; `NA` when a variable has
#' several observed columns, as an ordinal one has (their \eqn{\tau_a} are
#' those of its indicator columns in `x$tau`), or none), `estimate` (the pairwise estimate, `R_pointwise`), `status`,
#' as in `x$pairs` (see [latent_cor()]), and `se`, `lower`, `upper` when the
#' fit holds standard errors.
#'
#' `plot()` draws `R` as a heatmap with base graphics: a diverging colour
#' scale fixed at -1 (blue) to 1 (red), so that colours mean the same in
#' every plot, with a titled colour bar; the variable names on both axes,
#' coloured by type (a legend under the title says which colour is which);
#' `NA` cells in grey; the cells of pairs at the bound in a solid frame,
#' those of weak pairs in a dashed one, with a line under the plot that
#' says so. `order = "hclust"` reorders the variables so that
#' correlated ones sit together: [stats::hclust()] (average linkage) on the
#' distance \eqn{1 - R}, an `NA` correlation counting as 0.
#'
#' @param x An object of class `"latent_cor"`, as [latent_cor()] returns
#'   (for the `print()` method of a summary, the summary).
#' @param object An object of class `"latent_cor"`.
#' @param digits Number of decimal places shown.
#' @param max_pairs The largest number of pairs that the summary prints.
#' @param max_vars The largest number of variables whose rows and columns
#'   `print()` shows.
#' @param row.names,optional Not used; `as.data.frame()` numbers the rows.
#' @param main Title of the plot.
#' @param values Whether to write the values in the cells; by default when
#'   there are at most 12 variables.
#' @param palette Name of the diverging [grDevices::hcl.colors()] palette.
#' @param order The order of the variables on the axes: `"none"`, the
#'   order of the columns, or `"hclust"`.
#' @param ... Further arguments, passed to [print()] for the matrix, ignored
#'   by `summary()` and `as.matrix()` and `as.data.frame()`, passed to
#'   [graphics::image()] by `plot()`.
#' @return `print()` and `plot()` return `x` invisibly; `as.matrix()` the
#'   matrix `R`; `summary()` an object of class `"summary.latent_cor"`, a
#'   list with `types` (the counts by type of the usable variables),
#'   `unusable` (the number of variables without an observed column), `n_rows` (the range of `n` over
#'   the pairs), `use`, `statuses` (the count of pairs by status), `flagged`
#'   (the number of pairs whose status is not `"ok"`), `adjusted`, `checked`
#'   (whether [latent_cor()] checked positive definiteness), `min_eigenvalue`,
#'   `labelled` (the levels of the variables whose columns carried value
#'   labels, named by them; the summary prints them in order) and `pairs`
#'   (the long table); `as.data.frame()` the long table.
#' @examples
#' fit <- latent_cor(mtcars[, c("mpg", "cyl", "am", "gear", "wt")])
#' print(fit, digits = 2)
#' as.matrix(fit)["mpg", "am"]
#' summary(fit)
#' head(as.data.frame(fit))
#' plot(fit, order = "hclust")
#' @name latent_cor-methods
NULL

#' @rdname latent_cor-methods
#' @method print latent_cor
#' @export
print.latent_cor <- function(x, digits = 3, max_vars = 20L, ...) {
  if (!is.numeric(max_vars) || length(max_vars) != 1L || is.na(max_vars) || max_vars < 1) {
    abort("'max_vars' must be a number of at least 1")
  }
  cat(type_count_line(x), "\n", sep = "")
  cat(shown_matrix_line(x), "\n", sep = "")
  p <- ncol(x$R)
  shown <- seq_len(min(p, max_vars))
  R <- x$R[shown, shown, drop = FALSE]
  marks <- pair_marks(x)[shown, shown, drop = FALSE]
  if (any(nzchar(marks))) {
    # Every cell gets a mark's width, so that the columns stay aligned.
    text <- ifelse(is.na(R), "NA", formatC(round(R, digits), format = "f", digits = digits))
    text <- matrix(paste0(text, ifelse(nzchar(marks), marks, " ")), nrow(R), dimnames = dimnames(R))
    print(noquote(text), right = TRUE, ...)
  } else {
    print(round(R, digits), ...)
  }
  if (p > max_vars) {
    cat(more_variables_line(colnames(x$R)[-shown]), "\n", sep = "")
  }
  legend <- marks_legend(x$pairs$status)
  if (length(legend)) cat(legend, "\n", sep = "")
  invisible(x)
}

# "Latent correlations of p variables: ..." with the count of each type among
# the variables with an observed column, and of those without one (no
# non-missing value or a single value), whose detected type means nothing.
type_count_line <- function(x) {
  counts <- usable_type_counts(x)
  p <- length(x$types)
  unusable <- p - sum(counts)
  paste0("Latent correlations of ", p, if (p == 1L) " variable: " else " variables: ",
         paste(counts, names(counts), collapse = ", "),
         if (unusable > 0L) paste0(", ", unusable, " unusable (no values, or a single value)"))
}

# The counts of the usable variables by type; truncated only when present,
# so that the line of data without such variables reads as before.
usable_type_counts <- function(x) {
  usable <- names(x$types) %in% x$column_variable
  counts <- table(factor(x$types[usable], column_type_names))
  counts[names(counts) != "truncated" | counts > 0L]
}

# Which matrix print() shows.
shown_matrix_line <- function(x) {
  if (isTRUE(x$adjusted)) {
    paste0("Shown: R, adjusted to the nearest correlation matrix\n(the pairwise estimates, ",
           "fit$R_pointwise, have smallest eigenvalue ", format(x$min_eigenvalue, digits = 3), ")")
  } else if (!is.na(x$min_eigenvalue)) {
    "Shown: the pairwise estimates (positive semi-definite, no adjustment needed)"
  } else {
    "Shown: the pairwise estimates (not checked for positive definiteness)"
  }
}

# The marks of the pairs that print(), summary() and plot() flag: at the
# bound of the estimates' range, and barely identified by the data.
status_marks <- c(boundary = "*", weak = "?")

# The p x p matrix of the pairs' marks ("" for none), named as R.
pair_marks <- function(x) {
  status <- as.character(x$pairs$status)
  mark <- unname(status_marks[status])
  mark[is.na(mark)] <- ""
  out <- pair_value_matrix(mark, rownames(x$R), "")
  out[is.na(out)] <- ""
  out
}

# The lines that explain the marks of the flagged statuses among `status`.
marks_legend <- function(status) {
  says <- c(boundary = paste0(status_marks[["boundary"]], " pairwise estimate at the bound of [-",
                              latent_bound, ", ", latent_bound, "]"),
            weak = paste0(status_marks[["weak"]], " weak: barely identified by the data"))
  says <- says[names(says) %in% status]
  if (length(says) == 0L) return(character(0))
  paste0(paste(says, collapse = "\n"), " (see fit$pairs)")
}

# "... and k more variables: a, b, c, ..." within about two lines.
more_variables_line <- function(rest) {
  room <- 2L * getOption("width", 80L)
  names_text <- paste(rest, collapse = ", ")
  if (nchar(names_text) > room) {
    fits <- cumsum(nchar(rest) + 2L) <= room - 5L
    names_text <- paste0(paste(rest[fits], collapse = ", "), ", ...")
  }
  text <- paste0("... and ", length(rest), if (length(rest) == 1L) " more variable: " else
    " more variables: ", names_text, " (as.matrix() gives them all)")
  paste(strwrap(text, width = getOption("width", 80L)), collapse = "\n")
}

#' @rdname latent_cor-methods
#' @method as.matrix latent_cor
#' @export
as.matrix.latent_cor <- function(x, ...) {
  x$R
}

#' @rdname latent_cor-methods
#' @method summary latent_cor
#' @export
summary.latent_cor <- function(object, ...) {
  pairs <- pair_table(object)
  statuses <- table(factor(pairs$status, unique(c(pair_status_levels, pairs$status))))
  structure(list(types = usable_type_counts(object),
                 unusable = length(object$types) - sum(usable_type_counts(object)),
                 n_rows = if (nrow(pairs)) range(pairs$n) else c(NA_integer_, NA_integer_),
                 use = object$use,
                 statuses = statuses[statuses > 0L],
                 flagged = sum(pairs$status != "ok"),
                 adjusted = isTRUE(object$adjusted),
                 checked = !is.na(object$min_eigenvalue),
                 min_eigenvalue = smallest_eigenvalue(object),
                 labelled = Filter(function(lv) !is.null(names(lv)), object$levels),
                 pairs = pairs),
            class = "summary.latent_cor")
}

#' @rdname latent_cor-methods
#' @method print summary.latent_cor
#' @export
print.summary.latent_cor <- function(x, digits = 3, max_pairs = 20L, ...) {
  unusable <- if (is.null(x$unusable)) 0L else x$unusable
  p <- sum(x$types) + unusable
  cat("Latent correlations of ", p, if (p == 1L) " variable: " else " variables: ",
      paste(x$types, names(x$types), collapse = ", "),
      if (unusable > 0L) paste0(", ", unusable, " unusable (no values, or a single value)"),
      "\n", sep = "")
  npairs <- nrow(x$pairs)
  if (npairs == 0L) return(invisible(x))
  rows <- if (x$n_rows[1L] == x$n_rows[2L]) paste(x$n_rows[1L]) else
    paste(x$n_rows, collapse = " to ")
  cat("Rows behind each pair: ", rows, " (use = \"", x$use, "\")\n", sep = "")
  cat("Pairs: ", npairs, ", flagged: ", x$flagged,
      if (x$flagged > 0L) paste0(" (", paste(x$statuses[names(x$statuses) != "ok"],
                                             names(x$statuses)[names(x$statuses) != "ok"],
                                             collapse = ", "), ")"),
      "\n", sep = "")
  eigen_text <- if (is.na(x$min_eigenvalue)) "not computed (NA estimates)" else
    format(x$min_eigenvalue, digits = 3)
  cat("Smallest eigenvalue of the pairwise estimates: ", eigen_text, "\n", sep = "")
  adjustment <- if (x$adjusted) {
    "R is the nearest correlation matrix to the pairwise estimates"
  } else if (x$checked) {
    "none needed (the pairwise estimates are positive semi-definite)"
  } else {
    "none (not checked: pd = FALSE, or NA estimates)"
  }
  cat("Adjustment: ", adjustment, "\n", sep = "")
  if (length(x$labelled)) cat(labelled_levels_line(x$labelled), "\n", sep = "")
  shown <- x$pairs[order(x$pairs$status == "ok"), , drop = FALSE]
  keep <- intersect(c("var1", "var2", "type1", "type2", "n", "estimate", "se", "lower",
                      "upper", "status"), names(shown))
  shown <- shown[seq_len(min(npairs, max_pairs)), keep, drop = FALSE]
  numeric_cols <- intersect(c("se", "lower", "upper"), names(shown))
  shown[numeric_cols] <- lapply(shown[numeric_cols], round, digits)
  shown$estimate <- marked_estimates(shown$estimate, shown$status, digits)
  cat("\n")
  print(shown, row.names = FALSE, right = TRUE, ...)
  legend <- marks_legend(shown$status)
  if (length(legend)) cat(legend, "\n", sep = "")
  if (npairs > max_pairs) {
    cat("... and ", npairs - max_pairs, " more pairs (as.data.frame() gives them all)\n", sep = "")
  }
  invisible(x)
}

# "Labelled levels: q1 (Disagree < Neutral < Agree), ..." for the
# variables whose levels carry value labels, the first three of them.
labelled_levels_line <- function(labelled) {
  shown <- labelled[seq_len(min(length(labelled), 3L))]
  paste0("Labelled levels: ",
         paste0(names(shown), " (", vapply(shown, function(lv) paste(names(lv), collapse = " < "),
                                           character(1)), ")", collapse = ", "),
         if (length(labelled) > 3L) paste0(" and ", length(labelled) - 3L, " more (fit$levels)"))
}

# The estimates as text, rounded to `digits`, each flagged one with its
# mark; one at the bound is shown as the bound (0.9999, which rounding would
# show as 1.000), whatever its status.
marked_estimates <- function(estimate, status, digits) {
  status <- as.character(status)
  text <- ifelse(is.na(estimate), "NA", formatC(round(estimate, digits), format = "f",
                                                digits = digits))
  edge <- !is.na(estimate) & abs(estimate) == latent_bound
  text[edge] <- format(estimate[edge], digits = 4, nsmall = 4)
  mark <- unname(status_marks[status])
  if (!any(!is.na(mark))) return(text)
  paste0(text, ifelse(is.na(mark), " ", mark))
}

#' @rdname latent_cor-methods
#' @method as.data.frame latent_cor
#' @export
as.data.frame.latent_cor <- function(x, row.names = NULL, optional = FALSE, ...) {
  pair_table(x)
}

# The long table of pairs, var1 before var2: the fit's own `pairs` table
# (with each pair's tau-a, added here for a table that lacks it), its status
# as text.
pair_table <- function(x) {
  out <- if (is.null(x$pairs$tau)) with_pair_tau(x$pairs, x) else x$pairs
  out$status <- as.character(out$status)
  rownames(out) <- NULL
  out
}

# The pairs table `pairs` of the fit x with each pair's tau-a after `n`;
# `all` TRUE says that it holds every pair in pair_positions() order, whose
# taus the kernel then reads without looking up their names.
with_pair_tau <- function(pairs, x, all = FALSE) {
  vars <- names(x$types)
  pairs$tau <- if (all) {
    width <- tabulate(match(x$column_variable, vars), length(vars))
    .Call(tk_pair_tau$address, x$tau, as.integer(cumsum(width) - width + 1L), width)
  } else {
    pair_tau(x, match(pairs$var1, vars), match(pairs$var2, vars))
  }
  first <- intersect(c("var1", "var2", "type1", "type2", "n", "tau", "estimate", "status",
                       "se", "lower", "upper"), names(pairs))
  pairs[c(first, setdiff(names(pairs), first))]
}

# tau-a of each pair's two observed columns, NA where a variable has
# several (an ordinal's indicators) or none, or where tau itself is NA; the
# pairs' variables given by their positions v1 and v2. The columns are
# found by position, from the variable each belongs to: their labels can
# collide (a column named "a>1" beside the indicator "a>1" of an ordinal
# "a").
pair_tau <- function(x, v1, v2) {
  if (length(v1) == 0L) return(numeric(0))
  vars <- names(x$types)
  cv <- match(x$column_variable, vars)
  only <- match(seq_along(vars), cv)
  only[tabulate(cv, length(vars)) != 1L] <- NA_integer_
  # A row of NA indices reads NA; matrix indexing reads no names.
  x$tau[cbind(only[v1], only[v2])]
}

# The smallest eigenvalue of the pairwise estimates among the variables
# with any defined correlation: as latent_cor() checked it, or computed
# here when it did not (pd = FALSE); NA when other entries are NA.
smallest_eigenvalue <- function(x) {
  if (!is.na(x$min_eigenvalue)) return(x$min_eigenvalue)
  R <- x$R_pointwise
  defined <- which(rowSums(!is.na(R)) > 1L)
  block <- R[defined, defined, drop = FALSE]
  if (length(defined) < 2L || anyNA(block)) return(NA_real_)
  min(eigen(block, symmetric = TRUE, only.values = TRUE)$values)
}

# Colours of the heatmap's scale, one per step of 0.02 from -1 to 1.
heatmap_steps <- 100L

# The colour of each type's labels on the heatmap's axes, apart from the
# blue-red scale of the cells.
type_colours <- c(continuous = "grey10", binary = "#1B7837", ordinal = "#B35806",
                  truncated = "#762A83")

#' @rdname latent_cor-methods
#' @export
plot.latent_cor <- function(x, main = "Latent correlations", values = NULL,
                            palette = "Blue-Red 3", order = c("none", "hclust"), ...) {
  order <- match_order(order)
  R <- x$R
  p <- ncol(R)
  ord <- variable_order(R, order)
  R <- R[ord, ord, drop = FALSE]
  vars <- colnames(R)
  label_colours <- type_colours[x$types[vars]]
  if (is.null(values)) values <- p <= 12L
  colours <- grDevices::hcl.colors(heatmap_steps, palette)
  breaks <- seq(-1, 1, length.out = heatmap_steps + 1L)

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  label_lines <- max(graphics::strwidth(vars, units = "inches", cex = 0.9)) /
    graphics::par("csi") + 1.5
  marks <- pair_marks(x)[ord, ord, drop = FALSE]
  flagged <- any(nzchar(marks))
  graphics::par(mar = c(label_lines + flagged, label_lines, 4, 5), pty = "s")

  # image() puts z[i, j] at (i, j); row 1 of R goes to the top.
  z <- t(R)[, rev(seq_len(p)), drop = FALSE]
  graphics::image(seq_len(p), seq_len(p), pmin(pmax(z, -1), 1), col = colours,
                  breaks = breaks, axes = FALSE, xlab = "", ylab = "", main = main, ...)
  missing <- which(is.na(z), arr.ind = TRUE)
  if (nrow(missing) > 0L) {
    graphics::rect(missing[, 1L] - 0.5, missing[, 2L] - 0.5, missing[, 1L] + 0.5,
                   missing[, 2L] + 0.5, col = "grey80", border = NA)
  }
  mz <- t(marks)[, rev(seq_len(p)), drop = FALSE]
  mark_cells(mz)
  graphics::box()
  # axis() takes one colour for all its labels: one call per type.
  for (type in unique(x$types[vars])) {
    at <- which(x$types[vars] == type)
    graphics::axis(1, at = at, labels = vars[at], las = 2, tick = FALSE, cex.axis = 0.9,
                   col.axis = type_colours[[type]])
    graphics::axis(2, at = p + 1L - at, labels = vars[at], las = 1, tick = FALSE,
                   cex.axis = 0.9, col.axis = type_colours[[type]])
  }
  type_legend(unique(x$types[vars]))
  if (values) {
    cells <- expand.grid(i = seq_len(p), j = seq_len(p))
    v <- z[cbind(cells$i, cells$j)]
    graphics::text(cells$i, cells$j,
                   paste0(ifelse(is.na(v), "NA", formatC(v, format = "f", digits = 2)),
                          mz[cbind(cells$i, cells$j)]),
                   cex = 0.7, col = ifelse(!is.na(v) & abs(v) > 0.6, "white", "black"))
  }
  if (flagged) {
    # Shrunk to the device's width, so that the line is never cut.
    legend <- plot_marks_legend(x$pairs$status)
    wide <- graphics::strwidth(legend, units = "inches", cex = 0.75)
    graphics::mtext(legend, side = 1, line = label_lines,
                    cex = 0.75 * min(1, 0.95 * graphics::par("din")[1L] / wide))
  }
  colour_bar(colours, breaks, p)
  invisible(x)
}

# Outlines the flagged cells of the heatmap (mz: the marks in image()'s
# layout): a solid frame at the bound, a dashed one for a weak pair.
mark_cells <- function(mz) {
  for (status in names(status_marks)) {
    at <- which(mz == status_marks[[status]], arr.ind = TRUE)
    if (nrow(at) == 0L) next
    graphics::rect(at[, 1L] - 0.45, at[, 2L] - 0.45, at[, 1L] + 0.45, at[, 2L] + 0.45,
                   border = "black", lwd = 2, lty = if (status == "boundary") 1L else 2L)
  }
}

# The plot's line under the axis labels that says what the frames mean.
plot_marks_legend <- function(status) {
  says <- c(boundary = paste0("solid frame: at the bound of [-", latent_bound, ", ",
                              latent_bound, "]"),
            weak = "dashed frame: weak, barely identified by the data")
  paste0(paste(says[names(says) %in% status], collapse = "; "), " (see fit$pairs)")
}

match_order <- function(order) {
  choices <- c("none", "hclust")
  if (identical(order, choices)) return("none")
  if (!is.character(order) || length(order) != 1L || is.na(order) || !order %in% choices) {
    abort("'order' must be \"none\" or \"hclust\"")
  }
  order
}

# The positions of the variables on the axes. hclust's leaf order puts
# variables with high latent correlation next to each other; an NA
# correlation counts as none (distance 1).
variable_order <- function(R, order) {
  p <- ncol(R)
  if (order == "none" || p < 3L) return(seq_len(p))
  d <- 1 - R
  d[is.na(d)] <- 1
  stats::hclust(stats::as.dist(d), method = "average")$order
}

# Which label colour is which type, in the line under the title.
type_legend <- function(types) {
  types <- column_type_names[column_type_names %in% types]
  widths <- graphics::strwidth(paste0(types, "   "), cex = 0.8)
  usr <- graphics::par("usr")
  left <- mean(usr[1:2]) - sum(widths) / 2
  starts <- left + c(0, cumsum(widths)[-length(widths)])
  graphics::mtext(types, side = 3, line = 0.4, at = starts, adj = 0, cex = 0.8,
                  col = type_colours[types])
}

# A vertical colour bar in the right margin of the heatmap, -1 at the bottom,
# titled with what the colours measure.
colour_bar <- function(colours, breaks, p) {
  usr <- graphics::par("usr")
  left <- usr[2L] + 0.04 * (usr[2L] - usr[1L])
  width <- 0.04 * (usr[2L] - usr[1L])
  y <- usr[3L] + (breaks + 1) / 2 * (usr[4L] - usr[3L])
  graphics::rect(left, y[-length(y)], left + width, y[-1L], col = colours, border = NA, xpd = NA)
  graphics::rect(left, y[1L], left + width, y[length(y)], xpd = NA)
  ticks <- c(-1, -0.5, 0, 0.5, 1)
  graphics::text(left + width, usr[3L] + (ticks + 1) / 2 * (usr[4L] - usr[3L]),
                 format(ticks), pos = 4, cex = 0.7, xpd = NA)
  graphics::text(left + width / 2, y[length(y)],
                 "latent r", pos = 3, cex = 0.75, xpd = NA)
}
