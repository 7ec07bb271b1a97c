# Conditions raised by tavrek carry the classes "tavrek_error" or
# "tavrek_warning" ahead of the base classes, so that callers can catch them
# by class and the tests can check them by class and exact text.

tavrek_error <- function(message, call = NULL) {
  structure(class = c("tavrek_error", "error", "condition"),
            list(message = message, call = call))
}

tavrek_warning <- function(message, call = NULL) {
  structure(class = c("tavrek_warning", "warning", "condition"),
            list(message = message, call = call))
}

abort <- function(...) {
  stop(tavrek_error(paste0(...)))
}

warn <- function(...) {
  warning(tavrek_warning(paste0(...)))
}

# 'a', 'b' and 'c' for messages that name several columns.
quote_names <- function(x) {
  paste0("'", x, "'", collapse = ", ")
}
