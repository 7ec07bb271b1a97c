# The likelihood-ratio (profile-likelihood) intervals of pairs of two
# binary/ordinal variables at the bound (R/lr_interval.R,
# src/kernels/lr_interval.h), and the kernel's intervals of other tables,
# against a slow oracle of the same definition: Phi2 by numerical integration, the thresholds' profile
# by optim(), its maximum by optimize().

# Phi2(h, k; r) = integral over x < h of phi(x) Phi((k - r x) / sqrt(1 - r^2)).
oracle_phi2 <- function(h, k, r) {
  if (h == -Inf || k == -Inf) return(0)
  if (h == Inf || k == Inf) return(pnorm(min(h, k)))
  s <- sqrt(1 - r^2)
  stats::integrate(function(x) dnorm(x) * pnorm((k - r * x) / s), -Inf, h,
                   rel.tol = 1e-12, abs.tol = 0)$value
}

# The table's log-likelihood at r and thresholds th (rows', then columns').
oracle_loglik <- function(tab, r, th) {
  a <- c(-Inf, th[seq_len(nrow(tab) - 1L)], Inf)
  b <- c(-Inf, th[nrow(tab) - 1L + seq_len(ncol(tab) - 1L)], Inf)
  G <- outer(seq_along(a), seq_along(b), Vectorize(function(i, j) oracle_phi2(a[i], b[j], r)))
  P <- G[-1, -1] - G[-nrow(G), -1] - G[-1, -ncol(G)] + G[-nrow(G), -ncol(G)]
  sum(tab[tab > 0] * log(pmax(P[tab > 0], .Machine$double.xmin)))
}

# The profile at r, from the marginal thresholds.
oracle_profile <- function(tab, r) {
  n <- sum(tab)
  start <- qnorm(c(cumsum(rowSums(tab))[-nrow(tab)], cumsum(colSums(tab))[-ncol(tab)]) / n)
  -stats::optim(start, function(th) -oracle_loglik(tab, r, th), method = "BFGS",
                control = list(reltol = 1e-14, maxit = 500L))$value
}

# The likelihood-ratio statistic at the ends of an interval; an end at the
# bound is checked just inside it, where the profile is evaluated.
oracle_statistics <- function(tab, lower, upper) {
  edge <- 1 - 1e-6
  fit <- stats::optimize(function(r) oracle_profile(tab, r), c(-edge, edge), maximum = TRUE,
                         tol = 1e-7)
  l_max <- max(fit$objective, oracle_profile(tab, -edge), oracle_profile(tab, edge))
  ends <- pmin(pmax(c(lower, upper), -edge), edge)
  2 * (l_max - vapply(ends, function(r) oracle_profile(tab, r), 0))
}

# Two columns with the counts of `tab` (x's levels in rows, 1, 2, ...).
table_data <- function(tab) {
  cells <- which(tab > 0, arr.ind = TRUE)
  k <- tab[cells]
  data.frame(x = rep(cells[, 1L], k), y = rep(cells[, 2L], k))
}

test_that("pairs at the bound get the one-sided profile-likelihood interval, the others Fisher's", {
  cases <- list(
    list(tab = matrix(c(40, 4, 6, 30), 2), status = "ok"),
    # An empty cell that r = 1 empties: the statistic stays below the
    # cut-off up to 1.
    list(tab = matrix(c(64, 7, 0, 9), 2), status = "boundary"),
    # The same at r = -1.
    list(tab = matrix(c(0, 41, 35, 4), 2), status = "boundary"),
    list(tab = matrix(c(30, 12, 2, 1, 1, 6, 14, 34), 4), status = "ok"),
    list(tab = matrix(c(40, 5, 0, 6, 30, 4, 0, 5, 35), 3), status = "ok"))
  level <- c(0.95, 0.8)
  for (case in cases) {
    tab <- case$tab
    types <- c(x = if (nrow(tab) == 2L) "binary" else "ordinal",
               y = if (ncol(tab) == 2L) "binary" else "ordinal")
    fit <- suppressWarnings(latent_cor(table_data(tab), types = types, se = TRUE))
    p <- fit$pairs
    label <- paste(tab, collapse = " ")
    expect_identical(as.character(p$status), case$status, label = label)
    expect_gte(abs(p$estimate), 0.7)
    ci80 <- confint(fit, level = 0.8)
    limits <- rbind(c(p$lower, p$upper), c(ci80$lower, ci80$upper))
    bound <- case$status == "boundary"
    # At the bound the cut-off is the chi-square quantile at
    # 1 - 0.6 (1 - level); the kernel's interval of an "ok" table, which
    # the fit does not report, at the plain quantile.
    q <- qchisq(if (bound) 1 - 0.6 * (1 - level) else level, 1)
    if (!bound) {
      limits_ok <- limits
      limits <- rbind(tavrek:::profile_limits(fit$inference, 1L, q[1L]),
                      tavrek:::profile_limits(fit$inference, 1L, q[2L]))
    }
    for (k in 1:2) {
      stat <- oracle_statistics(tab, limits[k, 1L], limits[k, 2L])
      at_bound <- abs(limits[k, ]) == 1
      # An end inside (-1, 1) has the statistic at its cut-off; an end at
      # the bound has it below.
      expect_equal(stat[!at_bound], rep(q[k], sum(!at_bound)), tolerance = 1e-5, label = label)
      expect_true(all(stat[at_bound] <= q[k]), label = label)
      expect_lt(limits[k, 1L], limits[k, 2L])
    }
    # The 80% interval lies inside the 95% one.
    expect_true(limits[1L, 1L] <= limits[2L, 1L] && limits[2L, 2L] <= limits[1L, 2L], label = label)
    if (bound) {
      # One-sided: the end on the estimate's side is the bound itself.
      expect_identical(if (p$estimate > 0) p$upper else p$lower, sign(p$estimate), label = label)
      expect_true(is.na(p$se) && is.na(vcov(fit)), label = label)
    } else {
      expect_false(any(abs(limits) == 1), label = label)
      # The fit reports Fisher's interval, at either level.
      half <- qnorm((1 + level) / 2) * p$se / (1 - p$estimate^2)
      expect_equal(limits_ok[, 1L], tanh(atanh(p$estimate) - half), tolerance = 1e-12, label = label)
      expect_equal(limits_ok[, 2L], tanh(atanh(p$estimate) + half), tolerance = 1e-12, label = label)
    }
  }
})

test_that("the table counts the rows both variables share; pairs inside the bound keep Fisher's interval", {
  set.seed(2121)
  n <- 300
  z <- matrix(rnorm(3 * n), n) %*% chol(matrix(c(1, 0.9, 0.5, 0.9, 1, 0.4, 0.5, 0.4, 1), 3))
  d <- data.frame(o = findInterval(z[, 1], qnorm(c(0.3, 0.6, 0.85))) + 1,
                  b = as.integer(z[, 2] > qnorm(0.75)), c = z[, 3])
  d$o[sample(n, 40)] <- NA
  d$b[sample(n, 25)] <- NA
  d$e <- as.integer(d$c + rnorm(n) > 0)
  fit <- latent_cor(d, types = c(o = "ordinal", b = "binary", c = "continuous", e = "binary"),
                    se = TRUE)
  p <- fit$pairs
  lr <- which(p$var1 == "o" & p$var2 == "b")
  expect_gte(p$estimate[lr], 0.7)
  shared <- !is.na(d$o) & !is.na(d$b)
  ends <- tavrek:::profile_limits(fit$inference, lr, qchisq(0.95, 1))
  stat <- oracle_statistics(table(d$o[shared], d$b[shared]), ends[1L], ends[2L])
  expect_equal(stat, rep(qchisq(0.95, 1), 2L), tolerance = 1e-5)
  # No pair is at the bound: every one, table pairs at 0.7 and above and
  # below it (o-e, b-e) and pairs with a continuous variable, reports
  # Fisher's interval.
  table_pairs <- p$type1 != "continuous" & p$type2 != "continuous"
  expect_identical(sum(table_pairs), 3L)
  expect_true(all(p$status == "ok"))
  z95 <- qnorm(0.975) * p$se / (1 - p$estimate^2)
  expect_equal(p$lower, tanh(atanh(p$estimate) - z95), tolerance = 1e-12)
  expect_equal(p$upper, tanh(atanh(p$estimate) + z95), tolerance = 1e-12)
  # Under the averaging rule every interval is Fisher's around its own
  # estimate, the profile pair's too, in the fit and in confint().
  fit_avg <- suppressWarnings(latent_cor(d, types = fit$types, se = TRUE, ordinal = "average"))
  pa <- fit_avg$pairs
  z95 <- qnorm(0.975) * pa$se / (1 - pa$estimate^2)
  expect_equal(pa$lower, tanh(atanh(pa$estimate) - z95), tolerance = 1e-12)
  expect_equal(confint(fit_avg)$upper, tanh(atanh(pa$estimate) + z95), tolerance = 1e-12)
})

test_that("the intervals are the same on 1 and 2 threads", {
  set.seed(2122)
  n <- 400
  z <- matrix(rnorm(6 * n), n) %*% chol(0.85 + diag(0.15, 6))
  d <- as.data.frame(lapply(1:6, function(j) findInterval(z[, j], qnorm(seq_len(j %% 4 + 1) / (j %% 4 + 2)))))
  names(d) <- letters[1:6]
  types <- ifelse(vapply(d, function(v) length(unique(v)), 1L) == 2L, "binary", "ordinal")
  fits <- lapply(1:2, function(k) latent_cor(d, types = types, se = TRUE, threads = k))
  expect_gte(sum(abs(fits[[1]]$pairs$estimate) >= 0.7), 5L)
  expect_identical(fits[[1]]$pairs[c("lower", "upper")], fits[[2]]$pairs[c("lower", "upper")])
  # The kernel's intervals of all 15 tables, split across the fit's threads.
  ends <- lapply(fits, function(f) tavrek:::profile_limits(f$inference, 1:15, qchisq(0.9, 1)))
  expect_true(all(is.finite(ends[[1L]])))
  expect_identical(ends[[1L]], ends[[2L]])
  expect_identical(confint(fits[[1]], level = 0.9), confint(fits[[2]], level = 0.9))
})
