# The study of issue 21: latent_cor(se = TRUE) at the edges of the model,
# pairs near +-1 and rare binaries, measured through the public API only
# (fit$pairs: estimate, status, se, lower, upper). Prints one table, one row
# per cell, and below it the audit's single cases as today's package answers
# them. Run from this directory:
#
#   Rscript edges.R [--reps=500] [--cores=4] [--seed=2026] [--quick] [--cells=1,4,9]
#
# --cells runs only the cells of those numbers (the table's order, below;
# ranges such as 1-12 too), each with the seeds it has in a full run.
# --quick is a smoke run (10 replications a cell, the timing at n = 1000
# only). Every cell has its own seeds (--seed, the cell's number and the
# replication's), so its figures do not depend on the cores or the other cells.
#
# Cells: binary-binary (splits 70/30 and 80/20), ordinal-binary (4 levels
# 40/30/20/10 against 80/20) and ordinal-ordinal (4 x 5 levels, the second
# skewed the other way, 10/15/20/25/30) at rho in {0.9, 0.95, -0.9} and
# n in {80, 150, 500}; binaries with 5, 10 and 20 expected events at
# n = 1000, rho = 0.5, against a continuous variable and against a 70/30
# binary. Latent pairs from MASS::mvrnorm, as in the audit.
#
# Per cell: the share of each status; coverage of the reported 95% intervals
# among the pairs that have one, and the shares of those intervals that miss
# the truth on the side of the nearer bound and on the side of 0; the share flagged (status not "ok");
# mean SE / Monte-Carlo SD of the estimates; bias and RMSE; weak pairs whose
# SE is below 0.5 (the help page defines "weak" by a standard error above
# 0.5); for ordinal pairs the ML polychoric correlation (polycor::polychor,
# ML = TRUE), its RMSE against ours and the pairs at "boundary" whose ML
# lies inside (-0.99, 0.99); "mirror": replications whose status changes
# when one variable is reversed (1 - y, its levels in reverse order, or -y),
# which carries the same information; for binary pairs the statuses of the
# 2 x 2 tables with a zero cell, whose ML lies at the bound.
# "target" says whether the intervals meet the issue's figure: coverage in
# [0.93, 0.97], or the pair flagged in at least 90% of the replications.

source("common.R")
source("ordinal.R")
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
reps <- integer_option("reps", if (quick) 10L else 500L)
cores <- min(4L, integer_option("cores", 4L))
seed <- integer_option("seed", 2026L)
if (anyNA(c(reps, cores, seed)) || reps < 2L || cores < 1L) {
  stop("--reps must be at least 2 and --cores at least 1", call. = FALSE)
}
suppressPackageStartupMessages(library(tavrek))
started <- bench::hires_time()

# ---- Design --------------------------------------------------------------

source("edges_design.R")
cells <- chosen_cells(cells)

# ---- One replication ---------------------------------------------------

# The pair's row of fit$pairs (estimate, status, se, lower, upper); an error
# of latent_cor becomes the status "error".
pair_fit <- function(x, y, types) {
  fit <- tryCatch(suppressWarnings(latent_cor(data.frame(x = x, y = y), types = types,
                                              pd = FALSE, se = TRUE)),
                  error = function(e) NULL)
  if (is.null(fit)) {
    return(data.frame(estimate = NA_real_, status = "error", se = NA_real_,
                      lower = NA_real_, upper = NA_real_))
  }
  p <- fit$pairs
  data.frame(estimate = p$estimate, status = as.character(p$status), se = p$se,
             lower = p$lower, upper = p$upper)
}

# ML polychoric: polycor::polychor(ML = TRUE, std.err = TRUE); where it
# fails (its numerical derivatives turn non-finite on tables with empty
# corners), the same likelihood maximised by polychoric_ml() of ordinal.R,
# which ordinal_study.R checks against polycor. ml_source says which.
ml_of <- function(x, y) {
  pc <- tryCatch(suppressWarnings(polycor::polychor(x, y, ML = TRUE, std.err = TRUE)$rho),
                 error = function(e) NA_real_)
  if (is.finite(pc)) return(c(ml = unname(pc), fallback = 0))
  c(ml = tryCatch(polychoric_ml(x, y), error = function(e) NA_real_), fallback = 1)
}

one_replication <- function(cell, rep_seed) {
  set.seed(rep_seed)
  z <- MASS::mvrnorm(cell$n, c(0, 0), matrix(c(1, cell$rho, cell$rho, 1), 2))
  x <- observe(z[, 1], cell$x)
  y <- observe(z[, 2], cell$y)
  types <- c(kind_of(cell$x), kind_of(cell$y))
  out <- pair_fit(x, y, types)
  out$mirror_status <- pair_fit(x, reverse(y, cell$y), types)$status
  tab <- table(x, y)
  out$zero_cell <- all(types == "binary") && all(dim(tab) == 2L) && any(tab == 0L)
  ml <- if ("ordinal" %in% types) ml_of(x, y) else c(ml = NA_real_, fallback = 0)
  out$ml <- ml[["ml"]]
  out$ml_fallback <- ml[["fallback"]]
  out
}

# ---- Figures of a cell ----------------------------------------------------

status_names <- c(ok = "ok", boundary = "bnd", weak = "weak", uninformative = "uninf",
                  missing = "miss", error = "err")
shares <- function(status) {
  s <- table(factor(status, names(status_names)))
  s <- s[s > 0L]
  paste(sprintf("%s %.2f", status_names[names(s)], s / length(status)), collapse = ", ")
}
counts <- function(status) {
  s <- table(factor(status, names(status_names)))
  s <- s[s > 0L]
  paste(sprintf("%s %d", status_names[names(s)], s), collapse = ", ")
}

summarise_cell <- function(d, rho) {
  est <- d$estimate[!is.na(d$estimate)]
  with_ci <- !is.na(d$lower) & !is.na(d$upper)
  covered <- d$lower[with_ci] <= rho & rho <= d$upper[with_ci]
  # Misses on the side of the bound nearer rho (the interval ends short of
  # the truth towards it) and on the side of 0.
  short_of_bound <- if (rho > 0) d$upper[with_ci] < rho else d$lower[with_ci] > rho
  flagged <- mean(d$status != "ok")
  coverage <- if (any(with_ci)) mean(covered) else NA_real_
  has_ml <- !is.na(d$ml) & !is.na(d$estimate)
  ml_inside <- !is.na(d$ml) & abs(d$ml) < 0.99
  rmse <- function(e) sqrt(mean((e - rho)^2))
  list(statuses = shares(d$status), intervals = sum(with_ci), coverage = coverage,
       misses = if (any(with_ci)) sprintf("%.3f / %.3f", mean(short_of_bound), mean(!covered & !short_of_bound)) else "",
       flagged = flagged, se_sd = mean(d$se, na.rm = TRUE) / stats::sd(est),
       bias = mean(est) - rho, rmse = rmse(est),
       rmse_ml = if (any(has_ml)) rmse(d$estimate[has_ml]) / rmse(d$ml[has_ml]) else NA_real_,
       ml_n = sum(!is.na(d$ml)), ml_fallback = sum(d$ml_fallback),
       bnd_ml_inside = sum(d$status[ml_inside] == "boundary"), ml_inside = sum(ml_inside),
       weak_small_se = sum(d$status == "weak" & !is.na(d$se) & d$se < 0.5),
       mirror = sum(d$status != d$mirror_status),
       zero = if (any(d$zero_cell)) paste0(sum(d$zero_cell), ": ", counts(d$status[d$zero_cell])) else "",
       met = (!is.na(coverage) && coverage >= 0.93 && coverage <= 0.97) || flagged >= 0.9)
}

# ---- The study ----------------------------------------------------------

rows <- vector("list", nrow(cells))
for (i in seq_len(nrow(cells))) {
  cell <- cells[i, ]
  rows[[i]] <- summarise_cell(run_cell(cell, one_replication, seed, reps, cores), cell$rho)
  message(sprintf("cell %d of %d done (%.0f s)", i, nrow(cells), bench::hires_time() - started))
}
study_seconds <- bench::hires_time() - started

fmt <- function(x, digits = 3, na = "") ifelse(is.na(x), na, formatC(x, digits = digits, format = "f"))
pair_label <- function(cell) {
  if (startsWith(cell$x, "rare")) {
    sprintf("%s events vs %s", sub("rare", "", cell$x), if (cell$y == "cont") "continuous" else "bin 70/30")
  } else {
    sprintf("%s-%s", substr(kind_of(cell$x), 1, 3), substr(kind_of(cell$y), 1, 3))
  }
}
header <- c("cell", "pair", "n", "rho", "reps", "statuses", "intervals", "coverage",
            "missed bound side / 0 side", "flagged",
            "SE/SD", "bias", "RMSE", "RMSE/ML", "bnd & |ML|<.99", "weak SE<.5", "mirror",
            "zero-cell 2x2", "target")
body <- t(vapply(seq_len(nrow(cells)), function(i) {
  r <- rows[[i]]
  cell <- cells[i, ]
  ordinal_pair <- r$ml_n > 0L
  c(cell$id, pair_label(cell), cell$n, format(cell$rho), reps, r$statuses, r$intervals, fmt(r$coverage),
    r$misses, fmt(r$flagged, 2), fmt(r$se_sd, 2), fmt(r$bias), fmt(r$rmse), fmt(r$rmse_ml, 2),
    if (ordinal_pair) sprintf("%d / %d", r$bnd_ml_inside, r$ml_inside) else "",
    r$weak_small_se, r$mirror, r$zero, if (r$met) "yes" else "NO")
}, character(length(header))))

cat(sprintf("\nCommand: `Rscript edges.R %s` (seed %d, %d cores, %.0f s)\n", paste(args, collapse = " "),
            seed, cores, study_seconds))
cat(sprintf("tavrek %s, polycor %s, MASS %s, %s\n\n", utils::packageVersion("tavrek"),
            utils::packageVersion("polycor"), utils::packageVersion("MASS"), R.version.string))
writeLines(apply(rbind(header, rep("---", length(header)), body), 1L,
                 function(r) paste0("| ", paste(r, collapse = " | "), " |")))

total <- function(name) sum(vapply(rows, `[[`, numeric(1), name))
target_cell <- which(cells$x == "o4" & cells$y == "o5" & cells$n == 150L & cells$rho == 0.95)
target_ratio <- if (length(target_cell)) fmt(rows[[target_cell]]$rmse_ml, 3) else "not run"
cat(sprintf("\nCells run: %s.\n", paste(cells$id, collapse = ", ")))
cat(sprintf(paste0("\nInterval target met in %d of %d cells (Monte-Carlo SE of a coverage of 0.95 from %d intervals: %.3f).\n",
                   "Mirror pairs with different statuses: %d of %d (target 0).\n",
                   "Ordinal pairs at \"boundary\" with |ML| < 0.99: %d of %d (target at most 1 in 1000).\n",
                   "Ordinal-ordinal RMSE / ML at n = 150, rho = 0.95: %s (target <= 1.05).\n",
                   "ML pairs: %d, of which %d from polychoric_ml() where polycor::polychor failed.\n"),
            sum(vapply(rows, `[[`, logical(1), "met")), nrow(cells), reps, sqrt(0.95 * 0.05 / reps),
            as.integer(total("mirror")), reps * nrow(cells),
            as.integer(total("bnd_ml_inside")), as.integer(total("ml_inside")),
            target_ratio, as.integer(total("ml_n")),
            as.integer(total("ml_fallback"))))

# ---- The audit's single cases -----------------------------------------------

bin_pair <- function(seed, n, rho, p1, p2) {
  set.seed(seed)
  z <- MASS::mvrnorm(n, c(0, 0), matrix(c(1, rho, rho, 1), 2))
  data.frame(x = as.numeric(z[, 1] > stats::qnorm(1 - p1)), y = as.numeric(z[, 2] > stats::qnorm(1 - p2)))
}
show_pair <- function(p) {
  sprintf("estimate %.4f, status %s, SE %s, CI (%s, %s)", p$estimate, p$status,
          fmt(p$se, 4, "NA"), fmt(p$lower, 4, "NA"), fmt(p$upper, 4, "NA"))
}
cases <- character()
case <- function(label, value) cases <<- c(cases, sprintf("- %s: %s", label, value))

d <- bin_pair(596, 80, 0.8, 0.3, 0.2)
tab <- table(d)
case("set.seed(596), binary-binary n = 80, rho = 0.8, 70/30 and 80/20",
     sprintf("n00 %d, n10 %d, n01 %d, n11 %d; %s", tab[1L, 1L], tab[2L, 1L], tab[1L, 2L], tab[2L, 2L],
             show_pair(latent_cor(d, se = TRUE)$pairs)))

# A 4 x 5 ordinal pair drawn as in the study, against ML polychoric.
ordinal_case <- function(label, seed, n, rho, mx, my) {
  set.seed(seed)
  z <- MASS::mvrnorm(n, c(0, 0), matrix(c(1, rho, rho, 1), 2))
  ox <- observe(z[, 1], mx)
  oy <- observe(z[, 2], my)
  pc <- polycor::polychor(ox, oy, ML = TRUE, std.err = TRUE)
  fit <- suppressWarnings(latent_cor(data.frame(x = ox, y = oy), types = c("ordinal", "ordinal"), se = TRUE))
  case(label, sprintf("%s; ML %.3f (SE %.3f)", show_pair(fit$pairs), pc$rho, sqrt(pc$var[1L, 1L])))
}
# The audit's ordinal margins are not known: equal ones here. The second
# case is a replication of the study's cell n = 80, rho = 0.95.
margins$u4 <- rep(1 / 4, 4)
margins$u5 <- rep(1 / 5, 5)
ordinal_case("set.seed(1484), 4 x 5 ordinal n = 80, rho = 0.8 (equal margins)", 1484, 80, 0.8, "u4", "u5")
ordinal_case("set.seed(602147), 4 x 5 ordinal n = 80, rho = 0.95 (the study's margins)", 602147, 80, 0.95, "o4", "o5")

set.seed(31)
z <- MASS::mvrnorm(500, c(0, 0), matrix(c(1, 0.5, 0.5, 1), 2))
dup <- data.frame(c = exp(z[, 1]), c2 = exp(z[, 1]), y = z[, 2])
fit <- suppressWarnings(latent_cor(dup, se = TRUE))
v <- tryCatch(vcov(fit), error = function(e) e)
case("set.seed(31), duplicated continuous column, vcov()",
     if (inherits(v, "error")) paste("error:", conditionMessage(v)) else sprintf("a %d x %d matrix", nrow(v), ncol(v)))
dup_status <- function(x, type) {
  p <- suppressWarnings(latent_cor(data.frame(a = x, b = x, y = z[, 2]), types = c(type, type, "continuous"),
                                   se = TRUE))$pairs
  p <- p[p$var1 == "a" & p$var2 == "b", ]
  sprintf("%s %.4f %s (SE %s)", type, p$estimate, p$status, fmt(p$se, 4, "NA"))
}
case("the same duplicate by type", paste(dup_status(exp(z[, 1]), "continuous"),
                                          dup_status(as.numeric(z[, 1] > 0), "binary"),
                                          dup_status(findInterval(z[, 1], c(-1, 0, 1)), "ordinal"), sep = "; "))

for (n in if (quick) 1000L else c(1000L, 4000L)) {
  set.seed(7)
  z <- MASS::mvrnorm(n, c(0, 0), matrix(c(1, 0.5, 0.5, 1), 2))
  d <- data.frame(a = z[, 1], b = z[, 2])
  seconds <- system.time(fit <- tryCatch(suppressWarnings(latent_cor(d, types = c(b = "ordinal"))),
                                         error = function(e) e))[["elapsed"]]
  case(sprintf("types = c(b = \"ordinal\") on a continuous column, n = %d", n),
       if (inherits(fit, "error")) sprintf("%.1f s, refused: %s", seconds, conditionMessage(fit)) else
         sprintf("%.1f s, %d levels, estimate %.3f", seconds, length(fit$levels$b), fit$R_pointwise[1L, 2L]))
}

set.seed(11)
z <- MASS::mvrnorm(300, c(0, 0, 0), matrix(c(1, 0.5, 0.3, 0.5, 1, -0.5, 0.3, -0.5, 1), 3))
named <- data.frame(a = findInterval(z[, 1], c(-0.5, 0.5)), `a>1` = z[, 2], y = z[, 3], check.names = FALSE)
fit <- latent_cor(named)
row <- as.data.frame(fit)
row <- row[row$var1 == "a>1" & row$var2 == "y", ]
case("a column \"a>1\" beside a 3-level \"a\"",
     sprintf("colnames(fit$tau) %s; as.data.frame() tau(a>1, y) %.3f, kendall_tau_a() %.3f",
             paste(colnames(fit$tau), collapse = " "), row$tau, kendall_tau_a(as.matrix(named[, 2:3]))[1L, 2L]))

set.seed(12)
colon <- as.data.frame(matrix(stats::rnorm(400), 100, 4) %*% chol(matrix(0.4, 4, 4) + diag(0.6, 4)))
names(colon) <- c("a:b", "c", "a", "b:c")
fit <- latent_cor(colon, se = TRUE)
rn <- rownames(vcov(fit))
ci <- tryCatch(confint(fit, parm = "a:b:c"), error = function(e) e)
case("columns a:b, c, a, b:c",
     sprintf("vcov() row names repeated: %s; confint(parm = \"a:b:c\") %s",
             paste(unique(rn[duplicated(rn)]), collapse = ", "),
             if (inherits(ci, "error")) paste("is refused:", conditionMessage(ci)) else
               sprintf("gives %d row(s) of the 2 pairs so named", NROW(ci))))

cat("\nThe audit's cases, today:\n")
writeLines(cases)
