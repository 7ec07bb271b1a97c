#' Detect the latent type of each column
#'
#' Decides, column by column, whether a variable is treated as continuous,
#' binary, ordinal or truncated by [latent_cor()]. The rules look only at
#' the column's class and its non-missing values:
#'
#' * a logical column, or one with exactly two distinct values, is
#'   `"binary"`;
#' * an ordered factor with three or more levels that occur, or a column of
#'   whole numbers (whatever its storage mode, so `mtcars$cyl` counts) with
#'   3 to 10 distinct values, is `"ordinal"`;
#' * a numeric column with more than 10 distinct values whose smallest
#'   value holds at least 10% of its non-missing values, and more of them
#'   than any other value, is `"truncated"` (zero-inflated: see below);
#' * any other numeric column is `"continuous"`;
#' * a factor whose levels that occur are at most two is `"binary"`.
#'
#' Character columns and unordered factors with more than two levels that
#' occur are refused: their order, which the model needs, is unknown. Give
#' the levels in their order, `factor(x, levels = c("low", "medium",
#' "high"), ordered = TRUE)`: `factor()` alone sorts them alphabetically. A
#' factor with `NA` as a level (as [addNA()] makes) is refused too, since the
#' model would read the missing values as its highest category; drop the
#' level with `factor(x, exclude = NA)` so that they count as missing.
#' Columns of any other class (dates, complex numbers, lists) are refused
#' too.
#'
#' @section Truncated (zero-inflated) variables:
#' A truncated variable is observed at its smallest value (usually 0) when
#' its latent normal lies at or below a threshold \eqn{\Delta =
#' \Phi^{-1}(\pi_0)}{Delta = qnorm(pi0)}, \eqn{\pi_0}{pi0} the share of
#' rows at that value, and is an unknown increasing function of the latent
#' normal above it: abundances, counts or amounts with a mass at zero, or a
#' measurement censored at a detection limit. Its pairs use the bridges of
#' Yoon, Carroll and Gaynanova (2020), which account for the tie block at
#' the minimum; read as continuous, that block pulls the column's
#' correlations toward 0.
#'
#' The rule's 10% comes from those bridges: read as continuous, a column
#' with 10% of its rows at its minimum loses at most 0.003 against a
#' continuous partner and 0.005 against another such column (latent
#' correlations 0.3 to 0.9), at 20% 0.013 and 0.02, growing quickly beyond.
#' So a continuous column with a few ties at its minimum (rounding, a few
#' values at a detection limit) stays continuous, where the loss is
#' negligible, and a zero-inflated one is read as truncated from where it
#' starts to matter. The minimum must also be the most common value: a
#' whole-number column spread evenly over 11 values has 9% at each, and no
#' block of ties at its minimum. A column with at most 10 distinct values is typed by
#' the rules above whatever its share at the minimum (a whole-number one is
#' ordinal). A column declared `"truncated"` whose minimum holds all its
#' values is constant (see [latent_cor()]); one whose minimum holds a
#' single value has no mass there: it gets a warning and is read as
#' continuous.
#'
#' @section Survey files:
#' Columns that haven reads from SPSS, Stata or SAS files (classes
#' `haven_labelled` and `labelled_spss`, recognised by name: haven is not
#' needed) enter by their codes, which the rules above then type; SPSS's
#' user-defined missing values (`na_values`, `na_range`) count as missing.
#' [latent_cor()] keeps the value labels as the names of the variable's
#' `levels`. An unordered factor whose levels are all numbers, as
#' `haven::as_factor(x, levels = "values")` gives, is taken as those numbers
#' (ordered by value, not by the text order of its levels). A factor of the
#' labels' text, as `haven::as_factor()` gives by default, has lost the
#' order: give the labelled column itself.
#'
#' @section Ties:
#' Kendall's \eqn{\tau_a} counts a tied pair of rows as neither concordant
#' nor discordant, so the ties of a column taken as continuous pull its
#' latent correlations toward 0. [latent_cor()] warns about a column taken
#' as continuous (detected or declared) when more than 10% of its pairs of
#' rows are tied (the share of tied pairs, \eqn{\sum_v c_v(c_v - 1) / (n(n -
#' 1))}{sum_v c_v (c_v - 1) / (n (n - 1))} over its values' counts
#' \eqn{c_v}, estimated on at most 2000 evenly spaced rows) and it has at
#' most 50 distinct values, and suggests declaring it ordinal. The limit
#' comes from a simulation (n = 2000, 400 replications a cell; a whole-number
#' 0-10 scale or k equally likely values against a continuous variable): at
#' \eqn{\rho = 0.6}{rho = 0.6} the continuous reading was low by 0.004 at a
#' share of 6%, 0.008 at 10%, 0.012 at 14% and 0.022 at 18% (about twice
#' that when both variables are such scales), while the ordinal reading was
#' within 0.002, with the smaller error from a share of about 10% on. A whole-number
#' 0-10 scale that uses all 11 values typically has 10% to 20% of its pairs
#' tied. A column with more distinct values (a count with many zeros, say) is
#' attenuated too, but as an ordinal it would have as many levels.
#'
#' @param x A data frame, or a numeric or logical matrix.
#' @param types `NULL`, or a character vector of types that override the
#'   detected ones: unnamed, one entry per column in order, or named by
#'   column, for any subset of the columns. Each entry is `"continuous"`,
#'   `"binary"`, `"ordinal"` or `"truncated"`.
#' @return A character vector with one type per column, named by column.
#' @seealso [latent_cor()], which uses these types.
#' @examples
#' latent_types(mtcars)
#' latent_types(mtcars, types = c(carb = "continuous"))
#' @export
latent_types <- function(x, types = NULL) {
  resolve_types(as_column_list(x), types)
}

# The types of the compiled module and latent_cor_tau(); latent_cor() adds
# truncated variables, whose pairs it solves itself.
type_names <- c("continuous", "binary", "ordinal")
column_type_names <- c(type_names, "truncated")

# A numeric column with more than max_ordinal_values distinct values is
# truncated by default when its smallest value holds at least this share of
# its non-missing values: there the continuous reading starts to lose
# visibly (0.003 against a continuous partner, 0.005 between two such
# columns at a share of 0.1; 0.013 and 0.02 at 0.2, from the bridges at
# latent correlations 0.3 to 0.9).
truncated_share <- 0.1

# The largest number of distinct whole-number values that makes a numeric
# column ordinal by default; more look like counts or measurements.
max_ordinal_values <- 10L

# The most levels an ordinal variable may have (encode_variables()): 100
# levels give 99 indicator columns, and 9801 terms in a pair of two such
# variables.
max_pair_levels <- 100L

# x as a named list of its columns, every column checked to be usable.
# Column names are filled in as V1, V2, ... where a matrix has none. A
# numeric or logical matrix is not copied: the list's entries are then NULL
# and its attribute "matrix" is x, whose columns the kernels read in place
# (kernel_columns()); column() and column_kind() give a column, and
# n_rows() the rows, either way.
as_column_list <- function(x) {
  if (is.data.frame(x)) {
    cols <- as.list(x)
  } else if (is.matrix(x) && (is.numeric(x) || is.logical(x))) {
    check_dim(x, "x")
    cols <- structure(vector("list", ncol(x)), names = colnames(x), matrix = x)
  } else {
    abort("'x' must be a data frame or a numeric or logical matrix, not ",
          describe_class(x))
  }
  if (length(cols) == 0L) abort("'x' has no columns")
  if (n_rows(cols) == 0L) abort("'x' has no rows")
  nms <- names(cols)
  if (is.null(nms)) nms <- rep("", length(cols))
  blank <- is.na(nms) | !nzchar(nms)
  nms[blank] <- paste0("V", which(blank))
  dup <- unique(nms[duplicated(nms)])
  if (length(dup) > 0L) abort("column names of 'x' must be unique; repeated: ", quote_names(dup))
  names(cols) <- nms
  # The columns of a numeric or logical matrix are numeric or logical.
  labels <- list()
  if (is.data.frame(x)) {
    for (nm in nms) {
      col <- cols[[nm]]
      if (is_labelled(col)) {
        labels[[nm]] <- value_labels(col)
        col <- labelled_codes(col)
      } else if (is.factor(col) && !is.ordered(col)) {
        col <- numbered_factor(col)
      }
      check_column(col, nm)
      cols[[nm]] <- col
    }
  }
  attr(cols, "value_labels") <- labels
  cols
}

# Column j (a position or a name) of as_column_list()'s cols, as a plain
# vector.
column <- function(cols, j) {
  x <- attr(cols, "matrix", exact = TRUE)
  if (is.null(x)) return(cols[[j]])
  if (is.character(j)) j <- match(j, names(cols))
  as.vector(x[, j])
}

# What the type rules read of column j without its values: the column of a
# list, a zero-length vector of a matrix's storage mode.
column_kind <- function(cols, j) {
  x <- attr(cols, "matrix", exact = TRUE)
  if (is.null(x)) cols[[j]] else vector(typeof(x), 0L)
}

# The columns as the kernels take them: the unnamed list, or the matrix.
kernel_columns <- function(cols) {
  x <- attr(cols, "matrix", exact = TRUE)
  if (is.null(x)) unname(cols) else x
}

n_rows <- function(cols) {
  x <- attr(cols, "matrix", exact = TRUE)
  if (is.null(x)) length(cols[[1L]]) else nrow(x)
}

# The rows `keep` of the columns, as as_column_list() gives them.
subset_rows <- function(cols, keep) {
  x <- attr(cols, "matrix", exact = TRUE)
  if (is.null(x)) return(lapply(cols, `[`, keep))
  structure(vector("list", length(cols)), names = names(cols), matrix = x[keep, , drop = FALSE])
}

# Survey files read by haven (SPSS, Stata, SAS) arrive as haven_labelled
# columns, labelled_spss when SPSS's user-defined missing values are kept:
# numeric codes that carry value labels. Their classes are checked by name,
# so that haven is not needed; "labelled" and "labelled_spss" are the names
# of haven before version 2.0.
is_labelled <- function(col) {
  inherits(col, c("haven_labelled", "haven_labelled_spss", "labelled", "labelled_spss"))
}

# The codes of a labelled column as a plain vector: the values the model
# orders. SPSS's user-defined missing values (the attributes na_values and
# na_range) are missing, as haven::zap_missing() makes them.
labelled_codes <- function(col) {
  na_values <- attr(col, "na_values", exact = TRUE)
  na_range <- attr(col, "na_range", exact = TRUE)
  codes <- unclass(col)
  attributes(codes) <- NULL
  if (!is.null(na_values)) codes[codes %in% na_values] <- NA
  if (length(na_range) == 2L) {
    codes[!is.na(codes) & codes >= na_range[1L] & codes <= na_range[2L]] <- NA
  }
  codes
}

# The value labels of a labelled column: its codes, named by their labels.
value_labels <- function(col) {
  labels <- attr(col, "labels", exact = TRUE)
  if (is.null(labels) || is.null(names(labels))) return(NULL)
  labels
}

# An unordered factor whose levels are all numbers ("1", "2", "10", as
# haven::as_factor(levels = "values") gives) becomes those numbers: a
# factor's codes follow its levels' text order ("10" before "2"), the
# numbers their own order. The column is then typed as a numeric one.
numbered_factor <- function(col) {
  lv <- levels(col)
  values <- suppressWarnings(as.numeric(lv))
  if (length(lv) == 0L || anyNA(values)) return(col)
  values[as.integer(col)]
}

# The levels of each variable (encode_variables()' levels), named by the
# value labels that their columns carried (attribute value_labels of
# as_column_list()); a level without a label is named by itself.
label_levels <- function(levels, labels) {
  for (nm in intersect(names(labels), names(levels))) {
    lv <- levels[[nm]]
    if (is.null(lv)) next
    at <- match(lv, labels[[nm]])
    names(lv) <- ifelse(is.na(at), format(lv, trim = TRUE), names(labels[[nm]])[at])
    levels[[nm]] <- lv
  }
  levels
}

describe_class <- function(x) {
  paste0("an object of class '", paste(class(x), collapse = "/"), "'")
}

# R's constructors never give a matrix a dim that disagrees with its length,
# but unserialize() accepts one; indexing such a matrix then fails obscurely
# or reads past its end, so it is refused by name.
check_dim <- function(x, arg) {
  d <- dim(x)
  if (anyNA(d) || any(d < 0L) || prod(as.numeric(d)) != length(x)) {
    abort("'", arg, "' has dimensions ", paste(d, collapse = " x "),
          " that do not match its length ", length(x))
  }
}

check_column <- function(col, name) {
  if (!is.null(dim(col))) {
    abort("column '", name, "' of 'x' is itself a matrix; give its columns as separate columns")
  }
  # factor() and as.ordered() alone sort text alphabetically ("high" <
  # "low" < "medium"), which reverses or scrambles the intended order and
  # with it the sign of the correlations: the messages ask for the levels.
  if (is.character(col)) {
    abort("column '", name, "' is character, whose order is unknown; for an ordinal ",
          "variable give its levels in their order, as in factor(", name,
          ", levels = c(...), ordered = TRUE), or use as.numeric() for a numeric one")
  }
  if (is.factor(col)) {
    # addNA() makes NA a level, the highest: the model would take missing
    # values for the top category.
    if (anyNA(levels(col))) {
      abort("column '", name, "' has NA as a level (as addNA() gives); missing values ",
            "are not a category: drop that level with factor(", name,
            ", exclude = NA) so that those rows count as missing")
    }
    k <- length(observed_levels(col))
    if (!is.ordered(col) && k > 2L) {
      abort("column '", name, "' is an unordered factor with ", k,
            " levels; if its levels are ordered, give them in their order, as in factor(",
            name, ", levels = c(...), ordered = TRUE), or split it into one 0/1 ",
            "column per level; a labelled column of a survey file is taken as haven ",
            "reads it, without haven::as_factor()")
    }
    return(invisible())
  }
  plain <- is.null(oldClass(col)) || inherits(col, c("integer", "numeric", "logical"))
  if (!plain || !(is.numeric(col) || is.logical(col))) {
    abort("column '", name, "' is ", describe_class(col),
          "; convert it to numeric (as.numeric(", name, ")), logical or an ordered factor")
  }
  invisible()
}

# The levels of a factor that occur in it, in level order.
observed_levels <- function(f) {
  levels(f)[tabulate(f, nlevels(f)) > 0L]
}

# The distinct non-missing values of each checked column of the list cols,
# in increasing order (for a factor, its levels that occur, in level
# order), from one compiled pass over the columns on `threads` threads
# (tk_column_scan() in src/kernels/columns.cpp), whose other per-column
# results ride along as the attribute "scan": missing, the number of NA or
# NaN values; min_share, the share at the smallest value; inflated, whether
# a column with more than max_ordinal_values distinct values has at least
# truncated_share of them at its smallest, more than at any other
# (see detect_type()); tie_share and tie_distinct, the
# share of tied pairs of rows and the number of distinct values among at
# most tie_sample evenly spaced rows (0 and NA when the first 200 of them
# hold no repeated value). Type detection, the ties warning and the
# encoding all read them, so each column is scanned once. NaN counts as
# missing. For a column with more distinct values than an ordinal one has
# by default the entry is only a mark (many_values()): such a column is
# continuous unless the user gives its type, and its distinct values would
# be about as large as the column.
column_values <- function(cols, threads = 1L) {
  n <- n_rows(cols)
  sample <- if (n > tie_sample) as.integer(round(seq(1, n, length.out = tie_sample)))
  scan <- .Call(tk_column_scan$address, kernel_columns(cols), sample, max_ordinal_values,
                truncated_share, threads)
  values <- scan$values
  values[vapply(values, is.null, logical(1))] <- list(many_mark)
  factors <- which(vapply(cols, is.factor, logical(1)))
  values[factors] <- lapply(cols[factors], observed_levels)
  names(values) <- names(cols)
  scan$values <- NULL
  structure(values, scan = scan)
}

many_mark <- structure(numeric(0), many = TRUE)

# Whether an entry of column_values() is the mark of more than
# max_ordinal_values distinct values.
many_values <- function(values) {
  isTRUE(attr(values, "many"))
}

distinct_values <- function(col) {
  if (is.factor(col)) return(observed_levels(col))
  v <- unique(col)
  v[!is.na(v)]
}

# The distinct values of col, its column_values() entry given.
value_set <- function(col, values) {
  if (many_values(values)) distinct_values(col) else values
}

# The values of column_values() in the latent scale's order: levels for
# factors, FALSE < TRUE for logicals, numbers in increasing order. A few
# distinct values are placed by counting the smaller ones (a k x k
# comparison), which costs a fraction of sort()'s dispatch and argument
# matching.
ordered_values <- function(col, values) {
  if (is.factor(col)) return(values)
  k <- length(values)
  if (k > 16L) return(sort.int(values))
  place <- .colSums(values < rep(values, each = k), k, k) + 1L
  values[place] <- values
  values
}

# The type of a checked column from its distinct values (column_values())
# and whether its smallest value is a block of ties (`inflated`, from the
# same scan): a numeric column with more than max_ordinal_values distinct
# values whose smallest holds at least truncated_share of its non-missing
# values and more of them than any other value is truncated. That is a
# block of ties at the minimum, not the spread of a discrete column over
# many values (a whole-number column with 11 equally common values has 9%
# at each).
detect_type <- function(col, values, inflated) {
  if (is.logical(col)) return("binary")
  if (many_values(values)) return(if (inflated) "truncated" else "continuous")
  k <- length(values)
  if (is.factor(col)) {
    return(if (is.ordered(col) && k > 2L) "ordinal" else "binary")
  }
  if (k == 2L) return("binary")
  # The distinct values are whole numbers exactly when the column's are.
  if (k >= 3L && k <= max_ordinal_values && all_whole(values)) return("ordinal")
  "continuous"
}

all_whole <- function(v) {
  all(is.finite(v)) && all(v == round(v))
}

# The type of each column of the checked column list cols: detected, then
# overridden by the entries of types. values: the columns' column_values().
resolve_types <- function(cols, types, values = column_values(cols)) {
  detected <- stats::setNames(character(length(cols)), names(cols))
  inflated <- attr(values, "scan")$inflated
  detect <- function(j) {
    vapply(j, function(i) detect_type(column_kind(cols, i), values[[i]], inflated[i]),
           character(1))
  }
  if (is.null(types)) {
    detected[] <- detect(seq_along(cols))
    return(detected)
  }
  if (is.factor(types)) types <- stats::setNames(as.character(types), names(types))
  if (!is.character(types)) {
    abort("'types' must be a character vector, not ", describe_class(types))
  }
  nms <- names(types)
  if (is.null(nms)) {
    if (length(types) != length(cols)) {
      abort("'types' has ", length(types), if (length(types) == 1L) " entry" else " entries",
            " but 'x' has ",
            length(cols), " columns; give one type per column, or name the entries")
    }
    names(types) <- names(cols)
  } else {
    if (any(is.na(nms) | !nzchar(nms))) {
      abort("'types' must name every entry or none")
    }
    dup <- unique(nms[duplicated(nms)])
    if (length(dup) > 0L) abort("'types' names columns more than once: ", quote_names(dup))
    unknown <- setdiff(nms, names(cols))
    if (length(unknown) > 0L) abort("'types' names columns not in 'x': ", quote_names(unknown))
  }
  bad <- is.na(types) | !(types %in% column_type_names)
  if (any(bad)) {
    i <- which(bad)[1L]
    abort("'types' has unknown type '", types[[i]], "' for column '", names(types)[i],
          "'; use \"continuous\", \"binary\", \"ordinal\" or \"truncated\"")
  }
  for (nm in names(types)[types == "binary"]) {
    k <- length(value_set(column(cols, nm), values[[nm]]))
    if (k > 2L) {
      abort("column '", nm, "' has ", k, " distinct values; a binary variable has at most 2: ",
            "declare it \"ordinal\" or \"continuous\"")
    }
  }
  for (nm in names(types)[types == "truncated"]) {
    col <- column(cols, nm)
    if (is.factor(col) || is.logical(col)) {
      abort("column '", nm, "' is ", if (is.factor(col)) "a factor" else "logical",
            "; a truncated variable is numeric")
    }
    k <- length(value_set(col, values[[nm]]))
    if (k == 2L) {
      abort("column '", nm, "' has 2 distinct values; a truncated variable has more ",
            "above its smallest: declare it \"binary\"")
    }
  }
  # Only the columns without a given type are detected.
  rest <- which(!(names(cols) %in% names(types)))
  detected[rest] <- detect(rest)
  detected[names(types)] <- types
  detected
}

# The types with every truncated column whose smallest value holds a single
# row read as continuous, with one warning: it has no mass at its minimum,
# and its threshold would be qnorm(1 / n), a tie block of one row.
settle_truncated <- function(cols, types) {
  single <- vapply(names(types)[types == "truncated"], function(nm) {
    col <- column(cols, nm)
    seen <- col[!is.na(col)]
    length(seen) > 1L && sum(seen == min(seen)) == 1L
  }, logical(1))
  flat <- names(single)[single]
  k <- length(flat)
  if (k == 0L) return(types)
  shown <- seq_len(min(k, 3L))
  warn(if (k == 1L) "column " else paste0(k, " columns "), quote_names(flat[shown]),
       if (k > 3L) ", ...", " declared truncated ", if (k == 1L) "has" else "have",
       " a single row at ", if (k == 1L) "its" else "their", " smallest value; read as continuous")
  types[flat] <- "continuous"
  types
}

# A column taken as continuous whose share of tied pairs of rows is above
# tie_share_limit has a tau-a visibly pulled toward 0, and its latent
# correlations with it. In bench/ties.R (n = 2000, 400 replications a cell,
# a 0-10 scale or k equally likely values against a continuous column) the
# continuous reading at rho = 0.6 lost 0.004 at a share of 0.06, 0.008 at
# 0.10, 0.012 at 0.14 and 0.022 at 0.18 (twice that when both columns are
# tied), while the ordinal reading stayed within 0.002 of rho, with a
# smaller RMSE from a share of about 0.1 on.
tie_share_limit <- 0.1
# A column with more distinct values than this is not suggested as ordinal:
# its pooled estimate would have that many indicator terms per pair.
max_tied_levels <- 50L
# The share is estimated on the non-missing values among at most this many
# evenly spaced rows (an unbiased estimate; its standard error, 2 sqrt((sum
# p^3 - (sum p^2)^2) / m) over the values' proportions p, is below 0.005 for
# the scales of the study), so that the check costs the same at every n.
tie_sample <- 2000L

# The share of pairs of values of x that are tied, with its number of
# distinct values: from an evenly spaced subsample of at most tie_sample
# rows, as column_values() takes it. A column whose first 200 values have
# no ties is taken as untied without counting more (a share of 0.1 would
# show ~2000 tied pairs there).
tie_share <- function(x) {
  scan <- attr(column_values(list(x)), "scan")
  c(share = scan$tie_share, distinct = scan$tie_distinct)
}

# One warning for the columns taken as continuous whose ties pull their
# correlations toward 0, with the types that would declare them ordinal;
# the columns' shares of tied pairs come with their column_values().
warn_ties <- function(types, values) {
  scan <- attr(values, "scan")
  at <- which(unname(types) == "continuous" & scan$tie_share > tie_share_limit &
                scan$tie_distinct >= 2 & scan$tie_distinct <= max_tied_levels)
  tied <- names(types)[at]
  share <- scan$tie_share[at]
  k <- length(tied)
  if (k == 0L) return(invisible())
  shown <- seq_len(min(k, 3L))
  warn(k, if (k == 1L) " column taken as continuous has" else " columns taken as continuous have",
       " many tied values (", paste0("'", tied[shown], "' ", round(100 * share[shown]), "%",
                                      collapse = ", "),
       if (k > 3L) ", ...", " of pairs of rows tied), which pull",
       if (k == 1L) " its" else " their", " correlations toward 0; declare ",
       if (k == 1L) "it" else "them", " ordinal: types = c(",
       paste0(r_name(tied[shown]), " = \"ordinal\"", collapse = ", "), if (k > 3L) ", ...", ")")
}

# Names as R code takes them: backquoted unless syntactic.
r_name <- function(x) {
  ifelse(make.names(x) == x, x, paste0("`", x, "`"))
}

# One warning for the columns `bad` that have `what` (and so NA rows and
# columns): one line, the first three named.
warn_columns <- function(bad, what) {
  k <- length(bad)
  if (k == 0L) return(invisible())
  if (k == 1L) {
    warn("column '", bad, "' has ", what, "; its row and column are NA")
  } else {
    warn(k, " columns have ", what, " (", quote_names(bad[seq_len(min(k, 3L))]),
         if (k > 3L) ", ...", "); their rows and columns are NA")
  }
}
