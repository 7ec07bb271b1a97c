# Kendall's tau_a of the observed columns: against stats::cor(method =
# "kendall"), whose O(n^2) count users fall back on, and its own growth in n.

bench_kendall <- function(reps = 5L) {
  set.seed(11L)
  # Continuous columns without ties, where tau_a and cor()'s tau_b agree.
  x <- matrix(stats::rnorm(5000L * 10L), 5000L, 10L)
  diff <- max(abs(tavrek::kendall_tau_a(x) - stats::cor(x, method = "kendall")))
  secs <- side_by_side(
    list(kendall_tau_a = function() tavrek::kendall_tau_a(x),
         cor = function() stats::cor(x, method = "kendall")),
    reps = reps, inner = c(kendall_tau_a = 10L))
  ratio <- secs[["cor"]] / secs[["kendall_tau_a"]]
  add_row("4. Kendall's tau", "n = 5000, 10 continuous columns: cor(method = \"kendall\") / kendall_tau_a, time",
          fmt_ratio(ratio), ">= 50x", ratio >= 50)
  add_row("4. Kendall's tau", "same data: largest absolute difference of the results (no ties: tau_a = tau_b)",
          sprintf("%.2g", diff))

  # Growth in n on a mix of 6 continuous and 4 binary columns, which takes
  # every sweep of the kernel: Fenwick counts for two continuous columns,
  # counts along the order for a binary one, 2 x 2 tables for two binaries. At n = 1e6 the columns leave the caches and the time
  # depends on what else the machine does; 11 repetitions at least.
  mixed <- function(n) {
    set.seed(12L)
    cbind(matrix(stats::rnorm(n * 6L), n, 6L),
          matrix(as.numeric(stats::runif(n * 4L) < 0.3), n, 4L))
  }
  small <- mixed(1e5L)
  large <- mixed(1e6L)
  secs <- side_by_side(
    list(small = function() tavrek::kendall_tau_a(small),
         large = function() tavrek::kendall_tau_a(large)),
    reps = max(reps, 11L), inner = c(small = 5L))
  ratio <- secs[["large"]] / secs[["small"]]
  add_row("4. Kendall's tau", "6 continuous + 4 binary columns: time at n = 1e6 / time at n = 1e5",
          fmt_ratio(ratio), "<= 13x", ratio <= 13)
  invisible(NULL)
}
