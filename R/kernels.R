# The kernels module's routines (tavrek_kernels, registered symbols tk_*)
# are called through kernel_call(). R CMD check's foreign-function check
# takes the package's first shared object (the estimation module, tavrek) as
# the package's own and warns of a .Call() of any other one's symbol as a
# call into another package. Through an argument the symbol is not looked
# up: a plain check accepts the argument's name declared here, and
# --as-cran, which ignores such declarations, notes it as a registration
# problem instead of the warning.
kernel_call <- function(routine, ...) .Call(routine, ...)

utils::suppressForeignCheck("routine")
