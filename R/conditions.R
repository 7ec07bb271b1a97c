# Conditions raised by tavrek carry the classes "tavrek_error" or
# "tavrek_warning" ahead of the base classes, so that callers can catch them
# by class and the tests can check them by class and exact text. Their call
# is that of the function the user called (latent_cor(x, pd = NA), not the
# internal helper that found the fault), so that R prints
# "Error in latent_cor(x, pd = NA) : 'pd' must be TRUE or FALSE".

tavrek_error <- function(message, call = NULL) {
  structure(class = c("tavrek_error", "error", "condition"),
            list(message = message, call = call))
}

tavrek_warning <- function(message, call = NULL) {
  structure(class = c("tavrek_warning", "warning", "condition"),
            list(message = message, call = call))
}

abort <- function(...) {
  stop(tavrek_error(paste0(...), call = user_call()))
}

warn <- function(...) {
  warning(tavrek_warning(paste0(...), call = user_call()))
}

# The call of the outermost frame on the stack that runs one of the
# package's user-facing functions (its exports and its registered S3
# methods): latent_cor() calls latent_cor_tau(), and a fault found there is
# reported against latent_cor(). NULL when none is on the stack.
user_call <- function() {
  facing <- user_facing_functions()
  for (i in seq_len(sys.nframe())) {
    f <- sys.function(i)
    if (any(vapply(facing, identical, NA, f))) return(sys.call(i))
  }
  NULL
}

user_facing_functions <- function() {
  ns <- topenv(environment(user_call))
  methods <- ls(ns[[".__S3MethodsTable__."]])
  c(mget(getNamespaceExports(ns), envir = ns),
    mget(methods, envir = ns[[".__S3MethodsTable__."]]))
}

# 'a', 'b' and 'c' for messages that name several columns.
quote_names <- function(x) {
  paste0("'", x, "'", collapse = ", ")
}
