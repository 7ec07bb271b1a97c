# Builds of the core with and without a user Makevars "CXXFLAGS = -O2 -mfma"
# must give the same bits. Each shim computes one table of bvn_upper values,
# bridges and inversions; the tables are hashed and compared value by value.
# The third build lets the compiler contract a * b + c into fused
# multiply-adds and is expected to differ: it shows that the table can see
# contraction at all.
# Usage: Rscript fma_check.R default.so fma.so fma-contract.so

shims <- commandArgs(trailingOnly = TRUE)
names(shims) <- c("default", "-mfma, contraction off", "-mfma, contraction on (control)")

set.seed(7)
grid <- expand.grid(h = seq(-5, 5, by = 0.5), k = seq(-5, 5, by = 0.5),
                    r = c(-0.999, -0.95, -0.925, -0.8, -0.5, -0.2, 0.1, 0.4, 0.75, 0.9, 0.93, 0.99))
inv <- data.frame(tau = runif(400, -0.5, 0.5), dj = rnorm(400), dk = rnorm(400))

table_of <- function(path) {
  dll <- dyn.load(path)
  on.exit(dyn.unload(path))
  call <- function(name, ...) .Call(getNativeSymbolInfo(name, dll), ...)
  c(call("shim_bvn_upper", grid$h, grid$k, grid$r),
    call("shim_bridge_binary_continuous", inv$tau * 2, inv$dj),
    call("shim_bridge_binary_binary", inv$tau * 2, inv$dj, inv$dk),
    call("shim_latent_r_binary_continuous", inv$tau, inv$dj),
    call("shim_latent_r_binary_binary", inv$tau, inv$dj, inv$dk))
}
# Each copy is loaded under its own path, so all three can be in one process.
tables <- lapply(shims, function(s) {
  copy <- file.path(tempdir(), paste0(basename(dirname(s)), "_core_shim.so"))
  file.copy(s, copy, overwrite = TRUE)
  table_of(copy)
})
hash <- function(x) {
  f <- tempfile()
  writeBin(x, f)
  unname(tools::md5sum(f))
}
cat(sprintf("%d values: %d bvn_upper, %d bridge, %d inversion\n", length(tables[[1]]),
            nrow(grid), 2L * nrow(inv), 2L * nrow(inv)))
for (n in names(tables)) {
  differ <- sum(!mapply(identical, tables[[n]], tables[[1]]))
  cat(sprintf("%-34s md5 %s  values differing from default: %d\n", n, hash(tables[[n]]), differ))
}
same <- identical(tables[[1]], tables[[2]])
cat(if (same) "fma-check: identical with -mfma\n" else "fma-check: -mfma CHANGED the results\n")
quit(save = "no", status = if (same) 0L else 1L)
