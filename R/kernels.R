# The kernels module (tavrek_kernels) registers its routines as tk_*; the
# namespace holds them as native symbol objects. R calls them as
# .Call(tk_name$address, ...): R CMD check's foreign-function check takes
# the package's first shared object (the estimation module, tavrek) as the
# package's own and reports a .Call() of another shared object's symbol
# object as a call into a different package, while it accepts the
# registered address that the object carries, which .Call() resolves alike.
NULL
