# The simulation study of issue 9: latent_cor on pairs with an ordinal
# variable, cell by cell, against ML polychoric (ordinal-ordinal and
# ordinal-binary pairs) and against the averaging rule and
# polycor::polyserial (ordinal-continuous pairs on exp() margins), then
# psych's bfi against ML polychoric. Prints one table per part and a summary
# of the figures. Run from this directory:
#
#   Rscript ordinal_study.R [--reps=200] [--cores=4] [--seed=2026] [--check=1]
#
# --check is the number of replications per ordinal-ordinal and
# ordinal-binary cell on which polychoric_ml() is compared with
# polycor::polychor(ML = TRUE), which takes 1 to 5 seconds a pair.
#
# Every cell has its own seed (--seed plus the cell's number), so a cell's
# figures do not depend on the number of cores or on the other cells.

source("common.R")
reps <- integer_option("reps", 200L)
cores <- integer_option("cores", 4L)
seed <- integer_option("seed", 2026L)
check <- integer_option("check", 1L)
if (anyNA(c(reps, cores, seed, check)) || reps < 100L || cores < 1L || check < 0L) {
  stop("--reps must be at least 100, --cores at least 1, --check at least 0", call. = FALSE)
}

suppressPackageStartupMessages(library(tavrek))
source("ordinal.R")
started <- bench::hires_time()
rules <- ordinal_rules()
# The rule under study: pooled when the installed tavrek has it.
rule <- rules[[1L]]

# ---- Design -------------------------------------------------------------

# Category probabilities of the ordinal margins ("e": an extreme split with
# a rare category) and of the binary ones.
margins <- list(b3 = rep(1, 3) / 3, e3 = c(10, 80, 10) / 100,
                b5 = rep(1, 5) / 5, e5 = c(5, 15, 30, 35, 15) / 100,
                b7 = rep(1, 7) / 7, e7 = c(2, 4, 8, 16, 30, 25, 15) / 100,
                bin50 = c(50, 50) / 100, bin10 = c(90, 10) / 100)
extreme <- c("e3", "e5", "e7")

# Pairs: x is always ordinal; y ordinal, binary, or continuous ("exp":
# exp() of its latent normal). The "big" ones run at n = 5000 too.
combos <- rbind(
  data.frame(kind = "ord-ord", x = c("b3", "e3", "b5", "e5", "b7", "e7", "e3", "b3"),
             y = c("b3", "e3", "b5", "e5", "b7", "e7", "e5", "e7"),
             big = c(FALSE, TRUE, TRUE, TRUE, FALSE, TRUE, FALSE, FALSE)),
  data.frame(kind = "ord-bin", x = c("b3", "e3", "b5", "e5", "b7", "e7"),
             y = c("bin50", "bin10", "bin50", "bin10", "bin50", "bin10"),
             big = c(FALSE, TRUE, FALSE, TRUE, FALSE, TRUE)),
  data.frame(kind = "ord-cont", x = c("b3", "e3", "b5", "e5", "b7", "e7"), y = "exp",
             big = c(FALSE, TRUE, TRUE, TRUE, FALSE, TRUE)),
  stringsAsFactors = FALSE)
rhos <- c(-0.8, 0, 0.3, 0.5, 0.7, 0.9)
cells <- do.call(rbind, lapply(c(200L, 1000L, 5000L), function(n) {
  use <- if (n == 5000L) combos[combos$big, ] else combos
  expand <- merge(use, data.frame(rho = rhos), by = NULL)
  expand$n <- n
  expand
}))
cells$big <- NULL
cells$id <- seq_len(nrow(cells))

# ---- One cell ------------------------------------------------------------

# Observed values of a latent standard normal z through a margin: category
# numbers 1, 2, ... (binary: 0, 1), or exp(z).
observe <- function(z, margin) {
  if (margin == "exp") return(exp(z))
  k <- findInterval(z, stats::qnorm(cumsum(margins[[margin]])[-length(margins[[margin]])])) + 1
  if (startsWith(margin, "bin")) k - 1 else k
}

type_of <- function(margin) {
  if (margin == "exp") "continuous" else if (startsWith(margin, "bin")) "binary" else "ordinal"
}

# The errors (estimate - rho) of every rule of latent_cor and of the
# reference ("ref": ML polychoric, or polyserial against a continuous
# variable) in every replication, and the
# differences polychoric_ml - polycor::polychor(ML = TRUE) on the first
# `check` replications.
run_cell <- function(cell) {
  set.seed(seed + cell$id)
  types <- c(type_of(cell$x), type_of(cell$y))
  methods <- c(rules, "ref")
  err <- matrix(NA_real_, reps, length(methods), dimnames = list(NULL, methods))
  checked <- NULL
  for (r in seq_len(reps)) {
    z1 <- stats::rnorm(cell$n)
    z2 <- cell$rho * z1 + sqrt(1 - cell$rho^2) * stats::rnorm(cell$n)
    x <- observe(z1, cell$x)
    y <- observe(z2, cell$y)
    df <- data.frame(x = x, y = y)
    for (m in rules) err[r, m] <- latent_pair(df, types, m)
    if (cell$kind == "ord-cont") {
      err[r, "ref"] <- suppressWarnings(polycor::polyserial(y, x))
    } else {
      err[r, "ref"] <- polychoric_ml(x, y)
      if (r <= check) checked <- rbind(checked, check_reference(x, y, err[r, "ref"]))
    }
  }
  list(err = err - cell$rho, checked = checked)
}

# polychoric_ml's estimate `ours` against polycor::polychor(ML = TRUE) on the
# same data: the difference, and the profile log-likelihood of ours minus
# that of polycor's (>= 0 when ours is the closer to the maximum).
check_reference <- function(x, y, ours) {
  theirs <- suppressWarnings(polycor::polychor(x, y, ML = TRUE))
  c(diff = unname(ours - theirs),
    loglik_gain = unname(polychoric_profile_loglik(x, y, ours) - polychoric_profile_loglik(x, y, theirs)))
}

# ---- Figures of a cell ---------------------------------------------------

rmse <- function(e) sqrt(mean(e^2, na.rm = TRUE))

# RMSE(a) / RMSE(b) on paired errors and its Monte-Carlo standard error (delta
# method on the ratio of the mean squares).
rmse_ratio <- function(a, b) {
  ok <- !is.na(a) & !is.na(b)
  u <- a[ok]^2
  v <- b[ok]^2
  q <- mean(u) / mean(v)
  se_q <- stats::sd(u - q * v) / (sqrt(length(u)) * mean(v))
  c(ratio = sqrt(q), se = se_q / (2 * sqrt(q)))
}

mc_se <- function(e) stats::sd(e, na.rm = TRUE) / sqrt(sum(!is.na(e)))

summarise_cell <- function(cell, res) {
  e <- res$err
  out <- data.frame(kind = cell$kind, pair = paste(cell$x, cell$y, sep = "-"), n = cell$n,
                    rho = cell$rho, stringsAsFactors = FALSE)
  for (m in colnames(e)) {
    out[[paste0("bias_", m)]] <- mean(e[, m], na.rm = TRUE)
    out[[paste0("rmse_", m)]] <- rmse(e[, m])
  }
  out$bias_se <- mc_se(e[, rule])
  out$na <- sum(is.na(e[, rule]))
  vs_ref <- rmse_ratio(e[, rule], e[, "ref"])
  out$ratio_ref <- vs_ref[["ratio"]]
  out$ratio_ref_se <- vs_ref[["se"]]
  if (length(rules) > 1L) {
    vs_avg <- rmse_ratio(e[, "pooled"], e[, "average"])
    out$ratio_avg <- vs_avg[["ratio"]]
    out$ratio_avg_se <- vs_avg[["se"]]
    base <- rmse_ratio(e[, "average"], e[, "ref"])
    out$ratio_ref_average <- base[["ratio"]]
    out$ratio_ref_average_se <- base[["se"]]
  }
  out$max_check <- if (length(res$checked)) max(abs(res$checked[, "diff"])) else NA_real_
  out$min_gain <- if (length(res$checked)) min(res$checked[, "loglik_gain"]) else NA_real_
  out
}

# ---- Run -----------------------------------------------------------------

# Longest cells first, so that the cores finish together.
cost <- cells$n * ifelse(cells$kind == "ord-cont", 1, 2) +
  ifelse(cells$kind == "ord-cont", 0, 2e4 * check)
order_run <- order(-cost)
results <- parallel::mclapply(order_run, function(i) run_cell(cells[i, ]),
                              mc.cores = cores, mc.preschedule = FALSE)
results[order_run] <- results
table_cells <- do.call(rbind, Map(function(i) summarise_cell(cells[i, ], results[[i]]),
                                  seq_len(nrow(cells))))
study_secs <- bench::hires_time() - started

# ---- bfi -----------------------------------------------------------------

items <- bfi_items()
reference_ml <- pairwise_polychoric(items, cores = cores)
# Cross-checks of the reference: polycor's own ML on a few pairs (1 to 5
# seconds each), and psych::polychoric (two-step: thresholds from each
# item's margins, then the correlation) on the whole matrix.
bfi_check_pairs <- rbind(c(1, 2), c(21, 24), c(11, 12), c(6, 10), c(16, 17), c(3, 25))
bfi_check <- do.call(rbind, parallel::mclapply(seq_len(nrow(bfi_check_pairs)), function(k) {
  i <- bfi_check_pairs[k, 1L]
  j <- bfi_check_pairs[k, 2L]
  ok <- !is.na(items[[i]]) & !is.na(items[[j]])
  check_reference(items[[i]][ok], items[[j]][ok], reference_ml[i, j])
}, mc.cores = cores))
invisible(utils::capture.output(psych_pc <- suppressWarnings(suppressMessages(
  psych::polychoric(items)))$rho))
dimnames(psych_pc) <- dimnames(reference_ml)
bfi_ml <- bfi_distances(items, reference_ml)
bfi_psych <- bfi_distances(items, psych_pc)
ml_vs_psych <- matrix_distance(reference_ml, psych_pc)

# ---- Print ---------------------------------------------------------------

fmt <- function(x, d = 3) formatC(x, format = "f", digits = d)
md_table <- function(df) {
  cells <- rbind(names(df), rep("---", ncol(df)), as.matrix(df))
  writeLines(apply(cells, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

cat(sprintf("Command: `make -C bench ordinal-study` (Rscript ordinal_study.R --reps=%d --cores=%d --seed=%d --check=%d)\n\n",
            reps, cores, seed, check))
cat(sprintf("Machine: %s\n\n", machine_line()))
pkgs <- c("tavrek", "polycor", "psych", "pbivnorm", "mvtnorm")
cat(sprintf("Packages: %s\n\n", paste(pkgs, vapply(pkgs, function(p) as.character(utils::packageVersion(p)), ""),
                                      collapse = ", ")))
cat(sprintf("Rule under study: latent_cor(ordinal = \"%s\")%s.\n\n", rule,
            if (length(rules) > 1L) "; compared with ordinal = \"average\"" else
              " (this tavrek has no `ordinal` argument: its one rule is the averaging rule)"))
cat(sprintf("%d cells x %d replications; %d cores; cells in %.0f s.\n\n",
            nrow(cells), reps, cores, study_secs))

tc <- table_cells
shown <- data.frame(kind = tc$kind, pair = tc$pair, n = tc$n, rho = fmt(tc$rho, 1),
                    bias = paste0(fmt(tc[[paste0("bias_", rule)]], 4), " +- ", fmt(tc$bias_se, 4)),
                    rmse = fmt(tc[[paste0("rmse_", rule)]], 4), stringsAsFactors = FALSE)
if (length(rules) > 1L) {
  shown$bias_avg <- fmt(tc$bias_average, 4)
  shown$rmse_avg <- fmt(tc$rmse_average, 4)
}
shown$bias_ref <- fmt(tc$bias_ref, 4)
shown$rmse_ref <- fmt(tc$rmse_ref, 4)
shown$ratio_ref <- paste0(fmt(tc$ratio_ref), " +- ", fmt(tc$ratio_ref_se))
if (length(rules) > 1L) shown$ratio_avg <- paste0(fmt(tc$ratio_avg), " +- ", fmt(tc$ratio_avg_se))
shown$na <- tc$na
cat("Per cell: bias (+- its Monte-Carlo SE) and RMSE of latent_cor (", rule, ")",
    if (length(rules) > 1L) ", of the averaging rule (_avg)" else "",
    ", of the reference (_ref: ML polychoric for ord-ord and ord-bin, polyserial for ord-cont), ",
    "ratio_ref = RMSE latent_cor / RMSE reference",
    if (length(rules) > 1L) ", ratio_avg = RMSE pooled / RMSE average" else "",
    " (+- MC SE); na = replications where latent_cor gave NA.\n\n", sep = "")
md_table(shown)

# ---- Summary of the figures ------------------------------------------------

label <- function(i) sprintf("%s %s n=%d rho=%g", tc$kind[i], tc$pair[i], tc$n[i], tc$rho[i])
# One row of the summary: how many cells of `subset` meet the figure, how
# many miss it by more than twice their Monte-Carlo SE (`far`), and the
# worst cell. The cells that miss are kept for the list printed below.
misses <- list()
figure_row <- function(figure, subset, value, se, met, far, worst = which.max) {
  idx <- which(subset)
  w <- idx[worst(value[idx])]
  miss <- idx[!met[idx]]
  if (length(miss)) {
    misses[[figure]] <<- paste0(label(miss), ": ", sprintf("%.3f +- %.3f", value[miss], se[miss]),
                                ifelse(far[miss], " (beyond 2 SE)", ""))
  }
  data.frame(figure = figure, cells_met = sprintf("%d / %d", sum(met[idx]), length(idx)),
             missed_beyond_2_se = sum(!met[idx] & far[idx]),
             worst_cell = label(w), worst_value = sprintf("%.3f +- %.3f", value[w], se[w]),
             stringsAsFactors = FALSE)
}
discrete <- tc$kind != "ord-cont"
bias <- abs(tc[[paste0("bias_", rule)]])
bias_ok <- bias <= 0.01 | bias <= abs(tc$bias_ref)
bias_far <- bias - 2 * tc$bias_se > pmax(0.01, abs(tc$bias_ref))
above <- function(value, se, limit) value - 2 * se > limit
summary_rows <- list(
  figure_row(sprintf("ord-ord, ord-bin: RMSE %s / ML polychoric <= 1.10", rule),
             discrete, tc$ratio_ref, tc$ratio_ref_se, tc$ratio_ref <= 1.10,
             above(tc$ratio_ref, tc$ratio_ref_se, 1.10)),
  figure_row(sprintf("ord-ord, ord-bin, n >= 1000: abs(bias %s) <= 0.01 or <= abs(bias polychoric)", rule),
             discrete & tc$n >= 1000, bias, tc$bias_se, bias_ok, bias_far))
if (length(rules) > 1L) {
  ext <- sub("-.*", "", tc$pair) %in% extreme
  summary_rows <- c(summary_rows, list(
    figure_row("ord-cont: RMSE pooled / average <= 1.05", !discrete, tc$ratio_avg,
               tc$ratio_avg_se, tc$ratio_avg <= 1.05, above(tc$ratio_avg, tc$ratio_avg_se, 1.05)),
    figure_row("ord-cont, extreme ordinal: RMSE pooled / average < 1", !discrete & ext,
               tc$ratio_avg, tc$ratio_avg_se, tc$ratio_avg < 1, above(tc$ratio_avg, tc$ratio_avg_se, 1))))
}
gain <- 1 / tc$ratio_ref
gain_se <- tc$ratio_ref_se / tc$ratio_ref^2
summary_rows <- c(summary_rows, list(
  figure_row(sprintf("ord-cont: RMSE polyserial / %s >= 3", rule), !discrete,
             gain, gain_se, gain >= 3, gain + 2 * gain_se < 3, worst = which.min),
  figure_row(sprintf("ord-cont, rho != 0: RMSE polyserial / %s >= 3", rule), !discrete & tc$rho != 0,
             gain, gain_se, gain >= 3, gain + 2 * gain_se < 3, worst = which.min)))
if (length(rules) > 1L) {
  summary_rows <- c(summary_rows, list(
    figure_row("ord-ord, ord-bin: RMSE average / ML polychoric <= 1.10 (the old rule)", discrete,
               tc$ratio_ref_average, tc$ratio_ref_average_se, tc$ratio_ref_average <= 1.10,
               above(tc$ratio_ref_average, tc$ratio_ref_average_se, 1.10))))
}
cat("\nSummary (worst cell: its value +- MC SE):\n\n")
md_table(do.call(rbind, summary_rows))
misses <- misses[!grepl("old rule", names(misses), fixed = TRUE)]
for (figure in names(misses)) {
  cat(sprintf("\nCells that miss \"%s\" (%d):\n", figure, length(misses[[figure]])))
  writeLines(paste0("- ", misses[[figure]]))
}

if (check > 0L) {
  cat(sprintf(paste("\nReference check: polychoric_ml() - polycor::polychor(ML = TRUE) on the first %d replication(s)",
                    "of the %d ord-ord and ord-bin cells: largest |difference| %.1e, median of the cells' largest %.1e;",
                    "polycor's estimate has the higher profile log-likelihood (by more than 1e-6) in %d cells",
                    "(smallest gain of ours %.1e).\n"),
              check, sum(!is.na(tc$max_check)), max(tc$max_check, na.rm = TRUE),
              stats::median(tc$max_check, na.rm = TRUE), sum(tc$min_gain < -1e-6, na.rm = TRUE),
              min(tc$min_gain, na.rm = TRUE)))
}

cat("\npsych's bfi, 25 items as ordinal, use = \"pairwise\": distance of R_pointwise to the reference over the 300 pairs (target for the pooled rule: mean <= 0.010, max <= 0.04)\n\n")
bfi_rows <- rbind(cbind(against = "ML polychoric, pair by pair (polychoric_ml)", bfi_ml),
                  cbind(against = "psych::polychoric (two-step, cross-check)", bfi_psych))
for (col in c("mean", "max")) bfi_rows[[col]] <- fmt(bfi_rows[[col]], 4)
for (col in c("value", "reference")) bfi_rows[[col]] <- fmt(bfi_rows[[col]])
names(bfi_rows)[names(bfi_rows) == "value"] <- "latent_cor at that pair"
names(bfi_rows)[names(bfi_rows) == "reference"] <- "reference at that pair"
md_table(bfi_rows)
cat(sprintf(paste("\nReference checks on bfi: polychoric_ml - polycor::polychor(ML = TRUE) on %d pairs: largest |difference| %.1e,",
                  "profile log-likelihood of ours minus polycor's from %.1e to %.1e;",
                  "ML polychoric against psych::polychoric: mean %.4f, max %.4f (%s).\n"),
            nrow(bfi_check), max(abs(bfi_check[, "diff"])), min(bfi_check[, "loglik_gain"]),
            max(bfi_check[, "loglik_gain"]), ml_vs_psych$mean, ml_vs_psych$max, ml_vs_psych$pair))
cat(sprintf("\nTotal time %.0f s.\n", bench::hires_time() - started))
