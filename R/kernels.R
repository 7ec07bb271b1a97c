# The kernels module's routines (tavrek_kernels, registered symbols tk_*)
# are called through kernel_call(). R CMD check's foreign-function check
# takes the package's first shared object (the estimation module, tavrek) as
# the package's own and reports a .Call() of a symbol of any other one as a
# call into another package; through an argument the symbol is not looked
# up, and the name of the argument is declared here.
kernel_call <- function(routine, ...) .Call(routine, ...)

utils::suppressForeignCheck("routine")
