# Standard errors of pairs with a truncated variable: the bridges'
# derivatives in the thresholds, the per-row linearisation against a slow
# oracle, and the standard errors against the spread of a small simulation.

truncated_bridge <- tavrek:::truncated_bridge
term_coefficients <- tavrek:::term_coefficients

test_that("the truncated bridges' derivatives match central differences", {
  # A single term of weight 1 has tau_coef = 1 / F' and d1, d2 = -dF/dd / F'.
  partner <- c(tc = "continuous", tb = "binary", tt = "truncated")
  cases <- expand.grid(kind = names(partner), r = c(-0.8, 0.3, 0.9), d1 = c(-1, 0.5, 1.6),
                       d2 = c(-0.3, 1.2), stringsAsFactors = FALSE)
  h <- 1e-5
  for (i in seq_len(nrow(cases))) {
    k <- cases$kind[i]
    r <- cases$r[i]
    d <- c(cases$d1[i], cases$d2[i])
    co <- term_coefficients(data.frame(pair = 1L, col1 = 1L, col2 = 2L, kind = k, weight = 1,
                                       r = r, average = FALSE), d, 1L)
    bridge <- function(r, d) truncated_bridge(partner[[k]], r, d[1L], d[2L])$value
    central <- c((bridge(r + h, d) - bridge(r - h, d)) / (2 * h),
                 (bridge(r, d + c(h, 0)) - bridge(r, d - c(h, 0))) / (2 * h),
                 (bridge(r, d + c(0, h)) - bridge(r, d - c(0, h))) / (2 * h))
    analytic <- c(1, -co$d1, -co$d2) / co$tau_coef
    expect_lt(max(abs(analytic - central)), 1e-7, label = paste(k, r, d[1L], d[2L]))
  }
})

# n rows of a truncated column with its minimum at -1 (not 0) and 40% there,
# a second one with 70% at 0, a continuous, a binary and a 4-level ordinal
# column, from latent normals with correlations rho.
truncated_rows <- function(n, rho) {
  S <- matrix(rho, 5, 5)
  diag(S) <- 1
  Z <- matrix(stats::rnorm(n * 5), n) %*% chol(S)
  data.frame(t1 = ifelse(Z[, 1] > stats::qnorm(0.4), exp(Z[, 1]) - 1, -1),
             t2 = ifelse(Z[, 2] > stats::qnorm(0.7), Z[, 2] + 3, 0), c = Z[, 3]^3,
             b = as.numeric(Z[, 4] > 0.3),
             o = cut(Z[, 5], c(-Inf, -0.8, 0, 0.9, Inf), labels = FALSE))
}

# The oracle: each pair's per-row terms psi_i written out in R, with O(n^2)
# sign sums and the bridges' derivatives by central differences, for
# complete data. A pair is the truncated column x against the partner's
# columns (an ordinal's indicators 1(o > l_k)); with "pooled", tau in its V
# form (tau_a against a continuous partner; against a truncated one the V
# form plus T / (n^2 (n11 - 1)), T the sum of S over the n11 rows nonzero in
# both, whose per-row terms psi takes too) and the weights 1 / v0 held
# fixed, with "average" the mean of the terms' inversions.
oracle_psi <- function(x, y, partner_type, ordinal) {
  n <- length(x)
  h <- 1e-5
  sign_sums <- function(a, b) rowSums(sign(outer(a, a, "-")) * sign(outer(b, b, "-"))) / (n - 1)
  threshold <- function(at) list(d = stats::qnorm(mean(at)),
                                 g = (at - mean(at)) / stats::dnorm(stats::qnorm(mean(at))) / n)
  tx <- threshold(x == min(x))
  cols <- if (partner_type == "ordinal") lapply(1:3, function(k) as.numeric(y > k)) else list(y)
  partner <- switch(partner_type, continuous = "continuous", truncated = "truncated", "binary")
  ty <- lapply(cols, function(col) {
    if (partner == "continuous") return(list(d = 0, g = rep(0, n)))
    threshold(if (partner == "truncated") col == min(col) else col == 0)
  })
  bridge <- function(r, d1, d2) truncated_bridge(partner, r, d1, d2)$value
  pooled <- ordinal == "pooled"
  v <- if (pooled && partner != "continuous") (n - 1) / n else 1
  terms <- lapply(seq_along(cols), function(k) {
    s <- sign_sums(x, cols[[k]])
    tau <- mean(s)
    dtau <- 2 * (s - tau) / n
    if (pooled && partner == "truncated") {
      # E = T / (n^2 (n11 - 1)): T / (n (n - 1)) a U-statistic, n11 a count.
      b <- x > min(x) & cols[[k]] > min(cols[[k]])
      s11 <- rowSums(sign(outer(x, x, "-")) * sign(outer(cols[[k]], cols[[k]], "-")) *
                       outer(b, b))
      big_t <- sum(s11)
      n11 <- sum(b)
      de <- 2 * (s11 - big_t / n) / (n^2 * (n11 - 1)) -
        big_t * (b - n11 / n) / (n^2 * (n11 - 1)^2)
      return(list(tau = tau * v + big_t / (n^2 * (n11 - 1)), dtau = v * dtau + de,
                  d2 = ty[[k]]$d, g2 = ty[[k]]$g))
    }
    list(tau = tau * v, dtau = v * dtau, d2 = ty[[k]]$d, g2 = ty[[k]]$g)
  })
  r_of <- function(tau, d2) tavrek:::truncated_latent_r(partner, tau, tx$d, d2)$r
  if (length(terms) == 1L || !pooled) {
    r_terms <- vapply(terms, function(t) r_of(t$tau, t$d2), 0)
  } else {
    w <- 1 / tavrek:::truncated_variance_at_zero(partner, tx$d, vapply(terms, `[[`, 0, "d2"))
    S <- function(r) sum(w * vapply(seq_along(terms), function(k) {
      (bridge(r, tx$d, terms[[k]]$d2) - terms[[k]]$tau)^2
    }, 0))
    r_terms <- rep(stats::optimize(S, c(-0.99, 0.99), tol = 1e-12)$minimum, length(terms))
  }
  parts <- lapply(seq_along(terms), function(k) {
    t <- terms[[k]]
    r <- r_terms[k]
    c(slope = (bridge(r + h, tx$d, t$d2) - bridge(r - h, tx$d, t$d2)) / (2 * h),
      dd1 = (bridge(r, tx$d + h, t$d2) - bridge(r, tx$d - h, t$d2)) / (2 * h),
      dd2 = (bridge(r, tx$d, t$d2 + h) - bridge(r, tx$d, t$d2 - h)) / (2 * h))
  })
  # F_t(r; d) - tau_t linearised: slope dr = dtau - dd1 ddx - dd2 ddy.
  residual <- lapply(seq_along(terms), function(k) {
    t <- terms[[k]]
    p <- parts[[k]]
    t$dtau - p[["dd1"]] * tx$g - p[["dd2"]] * t$g2
  })
  slope <- vapply(parts, `[[`, 0, "slope")
  if (pooled && length(terms) > 1L) {
    Reduce(`+`, Map(function(e, s, wt) wt * s * e, residual, slope, w)) / sum(w * slope^2)
  } else {
    Reduce(`+`, Map(function(e, s) e / s, residual, slope)) / length(terms)
  }
}

test_that("standard errors of truncated pairs match the oracle's linearisation", {
  withr::local_seed(71)
  x <- truncated_rows(150, 0.4)
  types <- c(t1 = "truncated", t2 = "truncated", c = "continuous", b = "binary", o = "ordinal")
  for (ordinal in c("pooled", "average")) {
    fit <- suppressWarnings(latent_cor(x, types = types, ordinal = ordinal, se = TRUE, threads = 2))
    pairs <- fit$pairs
    with_t1 <- which(pairs$var1 == "t1")
    psi <- sapply(with_t1, function(q) {
      oracle_psi(x$t1, x[[pairs$var2[q]]], types[[pairs$var2[q]]], ordinal)
    })
    expect_identical(as.character(pairs$status[with_t1]), rep("ok", 4L))
    expect_equal(pairs$se[with_t1], sqrt(colSums(psi^2)), tolerance = 1e-6,
                 label = paste(ordinal, "standard errors"))
    one <- suppressWarnings(latent_cor(x, types = types, ordinal = ordinal, se = TRUE,
                                       threads = 1))
    expect_identical(one$pairs$se, pairs$se)
    V <- vcov(fit)[with_t1, with_t1]
    expect_equal(unname(V), unname(crossprod(psi)), tolerance = 1e-6,
                 label = paste(ordinal, "covariances"))
  }
})

test_that("standard errors of truncated pairs match their spread in a simulation", {
  # The 7 pairs with a truncated variable; with 200 draws the ratio of the
  # mean SE to the SD has a Monte-Carlo error of about 5%.
  withr::local_seed(5)
  draws <- replicate(200L, {
    fit <- latent_cor(truncated_rows(400, 0.5), se = TRUE, threads = 1)
    p <- fit$pairs[fit$pairs$var1 == "t1" | fit$pairs$var1 == "t2", ]
    rbind(estimate = p$estimate, se = p$se)
  })
  ratio <- rowMeans(draws["se", , ]) / apply(draws["estimate", , ], 1, stats::sd)
  expect_length(ratio, 7L)
  expect_true(all(ratio > 0.85 & ratio < 1.15), label = paste(round(ratio, 3), collapse = " "))
})
