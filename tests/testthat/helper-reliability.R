# Objects that R code can build although R's own constructors refuse them,
# shared by test-reliability.R and the fuzz harness (tests/fuzz/fuzz.R).

# A copy of x whose "dim" attribute is `dim`, whatever the length of x. R's
# `dim<-` refuses such a pair, but unserialize() takes the stream as it is, so
# the dimension attribute is spliced into x's serialization.
lying_dim <- function(x, dim) {
  body <- function(obj) serialize(obj, NULL, version = 2L)[-(1:14)]
  stream <- serialize(x, NULL, version = 2L)
  old <- body(attr(x, "dim"))
  n <- length(old)
  at <- which(vapply(seq_len(length(stream) - n + 1L),
                     function(i) identical(stream[i:(i + n - 1L)], old), NA))
  stopifnot(length(at) >= 1L)
  at <- at[1L]
  unserialize(c(stream[seq_len(at - 1L)], body(dim),
                stream[(at + n):length(stream)]))
}

# TRUE for an object whose "dim" disagrees with its length. R's own functions
# may read past the end of such an object.
lies_about_dim <- function(x) {
  d <- attr(x, "dim", exact = TRUE)
  if (is.null(d)) return(FALSE)
  if (!is.integer(d) || anyNA(d) || any(d < 0L)) return(TRUE)
  !isTRUE(all.equal(prod(as.numeric(d)), as.numeric(length(x))))
}

# Binds an S3 method in the global environment, where the routine evaluates
# its as.list() and as.character() coercions, until the calling frame exits.
local_global_method <- function(name, fun, frame = parent.frame()) {
  assign(name, fun, envir = globalenv())
  withr::defer(rm(list = name, envir = globalenv()), envir = frame)
}
