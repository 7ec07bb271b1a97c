#' Print, convert and plot a latent correlation matrix
#'
#' `print()` shows the latent correlation matrix `R` rounded, after a line
#' that counts the variables of each type (and one that says whether `R` was
#' adjusted to the nearest correlation matrix). `as.matrix()` returns `R`.
#' `plot()` draws `R` as a heatmap with base graphics: a diverging colour
#' scale fixed at -1 (blue) to 1 (red), so that colours mean the same in
#' every plot, the variable names on both axes in the order of the printed
#' matrix, a colour bar, and `NA` cells in grey.
#'
#' @param x An object of class `"latent_cor"`, as [latent_cor()] returns.
#' @param digits Number of decimal places shown.
#' @param main Title of the plot.
#' @param values Whether to write the values in the cells; by default when
#'   there are at most 12 variables.
#' @param palette Name of the diverging [grDevices::hcl.colors()] palette.
#' @param ... Further arguments, passed to [print()] for the matrix, ignored
#'   by `as.matrix()`, passed to [graphics::image()] by `plot()`.
#' @return `print()` and `plot()` return `x` invisibly; `as.matrix()` the
#'   matrix `R`.
#' @examples
#' fit <- latent_cor(mtcars[, c("mpg", "cyl", "am", "gear", "wt")])
#' print(fit, digits = 2)
#' as.matrix(fit)["mpg", "am"]
#' plot(fit)
#' @name latent_cor-methods
NULL

#' @rdname latent_cor-methods
#' @method print latent_cor
#' @export
print.latent_cor <- function(x, digits = 3, ...) {
  counts <- table(factor(x$types, type_names))
  p <- length(x$types)
  cat("Latent correlations of ", p, if (p == 1L) " variable: " else " variables: ",
      paste(counts, names(counts), collapse = ", "), "\n", sep = "")
  if (isTRUE(x$adjusted)) {
    cat("Adjusted to the nearest correlation matrix (smallest eigenvalue of the ",
        "pairwise estimates: ", format(x$min_eigenvalue, digits = 3), ")\n", sep = "")
  }
  print(round(x$R, digits), ...)
  invisible(x)
}

#' @rdname latent_cor-methods
#' @method as.matrix latent_cor
#' @export
as.matrix.latent_cor <- function(x, ...) {
  x$R
}

# Colours of the heatmap's scale, one per step of 0.02 from -1 to 1.
heatmap_steps <- 100L

#' @rdname latent_cor-methods
#' @export
plot.latent_cor <- function(x, main = "Latent correlations", values = NULL,
                            palette = "Blue-Red 3", ...) {
  R <- x$R
  p <- ncol(R)
  vars <- colnames(R)
  if (is.null(values)) values <- p <= 12L
  colours <- grDevices::hcl.colors(heatmap_steps, palette)
  breaks <- seq(-1, 1, length.out = heatmap_steps + 1L)

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  label_lines <- max(graphics::strwidth(vars, units = "inches", cex = 0.9)) /
    graphics::par("csi") + 1.5
  graphics::par(mar = c(label_lines, label_lines, 3, 5), pty = "s")

  # image() puts z[i, j] at (i, j); row 1 of R goes to the top.
  z <- t(R)[, rev(seq_len(p)), drop = FALSE]
  graphics::image(seq_len(p), seq_len(p), pmin(pmax(z, -1), 1), col = colours,
                  breaks = breaks, axes = FALSE, xlab = "", ylab = "", main = main, ...)
  missing <- which(is.na(z), arr.ind = TRUE)
  if (nrow(missing) > 0L) {
    graphics::rect(missing[, 1L] - 0.5, missing[, 2L] - 0.5, missing[, 1L] + 0.5,
                   missing[, 2L] + 0.5, col = "grey80", border = NA)
  }
  graphics::box()
  graphics::axis(1, at = seq_len(p), labels = vars, las = 2, tick = FALSE, cex.axis = 0.9)
  graphics::axis(2, at = rev(seq_len(p)), labels = vars, las = 1, tick = FALSE, cex.axis = 0.9)
  if (values) {
    cells <- expand.grid(i = seq_len(p), j = seq_len(p))
    v <- z[cbind(cells$i, cells$j)]
    graphics::text(cells$i, cells$j, ifelse(is.na(v), "NA", formatC(v, format = "f", digits = 2)),
                   cex = 0.7, col = ifelse(!is.na(v) & abs(v) > 0.6, "white", "black"))
  }
  colour_bar(colours, breaks, p)
  invisible(x)
}

# A vertical colour bar in the right margin of the heatmap, -1 at the bottom.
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
}
