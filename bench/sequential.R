# The sequential row of benchmark 7 on its own, for either ordinal rule:
# latent_cor() at (n, p) = (1000, 20) (sim_mixed(seed = 64), defaults) in
# interleaved fresh processes of a base library and of the installed tavrek,
# each the median of 15 timings of 10 calls after 20 warm-up calls.
#
#   Rscript sequential.R --base=LIB [--rounds=5] [--ordinal=pooled|average]
#
# The base library's latent_cor() runs with its defaults (a version without
# the `ordinal` argument has only the averaging rule). Run from this directory.

source("common.R")
base_lib <- script_option("base", "")
rounds <- integer_option("rounds", 5L)
ordinal <- script_option("ordinal", "pooled")
if (!nzchar(base_lib)) stop("--base=LIB names the library of the version to compare with", call. = FALSE)

here <- dirname(system.file(package = "tavrek"))
times <- vapply(seq_len(rounds), function(i) {
  c(base = sequential_call_seconds(base_lib, "pooled"), new = sequential_call_seconds(here, ordinal))
}, numeric(2))
cat(sprintf("ordinal = \"%s\": %s ms (new) / %s ms (base %s): median ratio %.3f\n", ordinal,
            paste(sprintf("%.1f", 1e3 * times["new", ]), collapse = " "),
            paste(sprintf("%.1f", 1e3 * times["base", ]), collapse = " "), base_lib,
            stats::median(times["new", ]) / stats::median(times["base", ])))
