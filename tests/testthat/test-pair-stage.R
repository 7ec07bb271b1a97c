# The compiled pair stage against the slow R reference of helper-pooled.R,
# and its independence of the thread count.

# Mixed data: continuous, binary and ordinal variables with their latent
# correlations between 0.2 and 0.97, a few missing values.
stage_fixture <- function(seed, n) {
  set.seed(seed)
  p <- 5
  s <- matrix(0.5, p, p)
  diag(s) <- 1
  s[1, 2] <- s[2, 1] <- 0.97
  z <- matrix(rnorm(n * p), n) %*% chol(s)
  cut <- function(z, props) ordered(findInterval(z, qnorm(cumsum(props)[-length(props)])) + 1L)
  x <- data.frame(o3 = cut(z[, 1], c(.2, .5, .3)), b = z[, 2] > 0.4, w = exp(z[, 3]),
                  o4 = cut(z[, 4], c(.1, .3, .4, .2)), b2 = z[, 5] < -0.5)
  x$w[sample(n, 5)] <- NA
  x
}

stage_inputs <- function(x) {
  types <- latent_types(x)
  enc <- encode_variables(as.list(x), types, column_values(as.list(x)))
  tau <- tau_a_pairwise(enc$X)
  list(tau = tau, cv = enc$column_variable, types = types, thresholds = enc$thresholds,
       n_obs = shared_rows(as.list(x), !vapply(x, anyNA, logical(1))),
       constant = attr(tau, "constant_on_shared_rows"))
}

run_stage <- function(d, ordinal, threads) {
  latent_pairs(d$tau, d$cv, d$types, d$thresholds, d$n_obs, d$constant, ordinal, threads = threads)
}

test_that("under the averaging rule the pair stage gives each term's own inversion", {
  d <- stage_inputs(stage_fixture(3, 300))
  stage <- latent_pairs(d$tau, d$cv, d$types, d$thresholds, d$n_obs, d$constant, "average",
                        threads = 2L, inversions = TRUE)
  terms <- stage$terms
  inside <- stage$pairs$status[terms$pair] %in% c("ok", "weak")
  expect_true(any(inside) && all(is.finite(terms$r[inside])))
  # Each term alone, by the pooled solver at weight 1 from 0.
  alone <- solve_pooled(transform(terms, pair = seq_len(nrow(terms))), rep(1, nrow(terms)),
                        nrow(terms))$estimate
  expect_identical(terms$r[inside], alone[inside])
  expect_true(all(is.na(run_stage(d, "average", 1L)$terms$r)))
})

test_that("the pair stage is the reference estimator: estimates, statuses and weights", {
  for (case in list(list(seed = 1, n = 150), list(seed = 2, n = 400))) {
    d <- stage_inputs(stage_fixture(case$seed, case$n))
    for (ordinal in c("pooled", "average")) {
      stage <- run_stage(d, ordinal, 1L)
      for (pair in unique(stage$terms$pair)) {
        terms <- stage$terms[stage$terms$pair == pair, ]
        row <- stage$pairs[pair, ]
        want <- pair_ref(terms, row$n, terms$pooled[1], row$estimate)
        label <- paste(ordinal, case$seed, row$var1, row$var2)
        expect_equal(row$estimate, want$estimate, tolerance = 1e-9, label = label)
        expect_identical(as.character(row$status), want$status, label = label)
        expect_equal(terms$weight, want$weight, tolerance = 1e-8, label = label)
      }
    }
  }
})

# The indicator terms of one binary/ordinal pair as the pair stage takes
# them (tau in its V form), from latent pairs drawn at rho through margins px
# and py.
discrete_pair_terms <- function(seed, n, rho, px, py) {
  set.seed(seed)
  z <- matrix(rnorm(2 * n), n) %*% chol(matrix(c(1, rho, rho, 1), 2))
  cut <- function(z, props) ordered(findInterval(z, qnorm(cumsum(props)[-length(props)])) + 1L)
  d <- stage_inputs(data.frame(x = cut(z[, 1], px), y = cut(z[, 2], py)))
  stage <- run_stage(d, "pooled", 1L)
  list(terms = stage$terms, n = n, estimate = stage$pairs$estimate, status = stage$pairs$status)
}

# The kernel on one pair's terms (bb), given as thresholds and taus.
stage_kernel <- function(dj, dk, tau, n) {
  .Call(tavrek:::tk_pair_stage$address, c(0L, length(tau)), rep(TRUE, length(tau)), dj, dk, tau,
        as.double(n), TRUE, NA_real_, 0.5, 0.95, c(30, 0.1), FALSE, 1L, TRUE)
}

# Central differences of f at x in each coordinate, step h: a column per
# coordinate (a vector for a scalar f).
central_differences <- function(f, x, h) {
  vapply(seq_along(x), function(i) {
    up <- x
    down <- x
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    (f(up) - f(down)) / (2 * h)
  }, f(x))
}

test_that("the oracle's residual covariance is the delta method's over the table's cells", {
  dx <- qnorm(c(0.1, 0.45, 0.8))
  dy <- qnorm(c(0.3, 0.6))
  r <- 0.7
  grid <- expand.grid(dk = dy, dj = dx)
  terms <- data.frame(kind = "bb", dj = grid$dj, dk = grid$dk, tau = 0)
  ref <- grid_cov_ref(terms, r)
  # The residuals as a function of the table's proportions: V-form taus of
  # the collapsed tables, thresholds from the margins.
  residuals <- function(p) {
    P <- matrix(p, length(dx) + 1L)
    ex <- qnorm(cumsum(rowSums(P))[seq_along(dx)])
    ey <- qnorm(cumsum(colSums(P))[seq_along(dy)])
    i <- match(terms$dj, dx)
    j <- match(terms$dk, dy)
    mapply(function(i, j, a, b) {
      p00 <- sum(P[seq_len(i), seq_len(j)])
      p01 <- sum(P[seq_len(i), -seq_len(j)])
      p10 <- sum(P[-seq_len(i), seq_len(j)])
      2 * ((sum(P) - p00 - p01 - p10) * p00 - p10 * p01) - bridge_bb(r, a, b)
    }, i, j, ex[i], ey[j])
  }
  p <- c(ref$table)
  G <- central_differences(residuals, p, 1e-6)
  m <- G %*% p
  expect_equal(ref$sigma, G %*% (p * t(G)) - m %*% t(m), tolerance = 1e-7)
  expect_equal(diag(ref$sigma), vapply(seq_len(nrow(terms)), function(t) residual_var_ref(terms[t, ], r), 0),
               tolerance = 1e-12)
})

test_that("pairs of ordinal variables take the GLS step: the oracle's estimate and weights", {
  cases <- list(list(seed = 7, n = 150, rho = 0.95, px = c(.4, .3, .2, .1), py = c(.1, .15, .2, .25, .3)),
                list(seed = 8, n = 500, rho = 0.8, px = c(.1, .8, .1), py = c(.1, .8, .1)),
                list(seed = 9, n = 150, rho = -0.9, px = c(.4, .3, .2, .1), py = c(.3, .3, .4)))
  for (case in cases) {
    p <- do.call(discrete_pair_terms, case)
    terms <- p$terms
    label <- paste("seed", case$seed)
    want <- pair_ref(terms, p$n, TRUE)
    expect_identical(as.character(p$status), "ok", label = label)
    expect_equal(p$estimate, want$estimate, tolerance = 1e-10, label = label)
    # The weights times the slopes, (W F')_t, which the standard errors
    # read: a term in a corner the model nearly empties has a slope near
    # 1e-14 and its effective weight is a ratio of two such numbers.
    slope <- 2 * dnorm2_oracle(terms$dj, terms$dk, p$estimate)
    expect_equal(terms$weight * slope, want$weight * slope, tolerance = 1e-8, label = label)
    # Not the inverse-variance estimate.
    diagonal <- solve_pooled(transform(terms, pair = 1L), 1 / vapply(seq_len(nrow(terms)), function(t) {
      residual_var_ref(terms[t, ], solve_pooled(transform(terms, pair = 1L), rep(1, nrow(terms)), 1L)$estimate)
    }, 0), 1L)$estimate
    expect_gt(abs(p$estimate - diagonal), 1e-5, label = label)
  }
})

test_that("the GLS pair's weights give the standard errors its linearisation in the taus", {
  # At a table of the model (tau = F(r)) the residuals vanish, and the GLS
  # estimate moves with tau_t by (W F')_t / F' W F' to first order, W's own
  # change entering at second order: the standard errors' coefficient
  # w_t F'_t / sum_s w_s F'_s^2 of the stage's weights.
  dj <- rep(qnorm(c(0.2, 0.5, 0.85)), each = 2)
  dk <- rep(qnorm(c(0.35, 0.7)), 3)
  r <- 0.9
  tau <- bridge_bb(r, dj, dk)
  n <- 300
  fit <- stage_kernel(dj, dk, tau, n)
  expect_equal(fit$estimate, r, tolerance = 1e-9)
  slope <- 2 * dnorm2_oracle(dj, dk, fit$estimate)
  share <- fit$weight * slope / sum(fit$weight * slope^2)
  moved <- central_differences(function(tau) stage_kernel(dj, dk, tau, n)$estimate, tau, 1e-6)
  expect_equal(moved, share, tolerance = 1e-5)
  # Not the inverse-variance weights' coefficients.
  v <- vapply(seq_along(tau), function(t) residual_var_ref(list(kind = "bb", dj = dj[t], dk = dk[t]), r), 0)
  w <- pmin(1 / v, 3 / max(v))
  expect_gt(max(abs(w * slope / sum(w * slope^2) - share)), 0.01)
})

test_that("the pair stage gives identical results on 1 and 2 threads", {
  d <- stage_inputs(stage_fixture(3, 300))
  for (ordinal in c("pooled", "average")) {
    expect_identical(run_stage(d, ordinal, 2L), run_stage(d, ordinal, 1L))
  }
  # Enough pairs with terms that the stage takes 2 threads, which fetch
  # the pairs in chunks: the results are those of one thread.
  x <- do.call(cbind, lapply(1:6, function(i) {
    f <- stage_fixture(10 + i, 120)
    stats::setNames(f, paste0(names(f), i))
  }))
  d <- stage_inputs(x)
  for (ordinal in c("pooled", "average")) {
    one <- latent_pairs(d$tau, d$cv, d$types, d$thresholds, d$n_obs, d$constant, ordinal,
                        threads = 1L, inversions = TRUE)
    expect_identical(stage_threads(2L, length(unique(one$terms$pair))), 2L)
    two <- latent_pairs(d$tau, d$cv, d$types, d$thresholds, d$n_obs, d$constant, ordinal,
                        threads = 2L, inversions = TRUE)
    expect_identical(two, one, label = ordinal)
  }
  # The kernel itself on 2 threads (the stage gives small problems one):
  # ordinal pairs between 0.5 and 0.95, most of them through the GLS step.
  set.seed(4)
  s <- outer(1:7, 1:7, function(i, j) 0.95^abs(i - j))
  z <- matrix(rnorm(300 * 7), 300) %*% chol(s)
  x <- as.data.frame(lapply(seq_len(7), function(j) ordered(findInterval(z[, j], c(-1, 0, 0.7)))))
  terms <- run_stage(stage_inputs(x), "pooled", 1L)$terms
  width <- tabulate(terms$pair)
  kernel <- function(threads) {
    .Call(tavrek:::tk_pair_stage$address, c(0L, cumsum(width)), terms$kind == "bb", terms$dj,
          terms$dk, terms$tau, rep(300, length(width)), rep(TRUE, length(width)),
          rep(NA_real_, length(width)), 0.5, 0.95, c(30, 0.1), FALSE, threads, TRUE)
  }
  one <- kernel(1L)
  expect_identical(kernel(2L), one)
  # The inverse-variance weights keep within 3 times the pair's smallest.
  gls <- tapply(one$weight, terms$pair, function(w) any(w <= 0) || max(w) > 3.001 * min(w))
  expect_gt(sum(gls), 10)
})

test_that("the continuous pairs take the compiled module's sine rule, bit for bit", {
  # Continuous columns among binary ones, one a copy of another (its sine
  # rule at 1, so the pair at the bound), one with gaps.
  set.seed(5)
  z <- matrix(rnorm(400 * 6), 400) %*% chol(0.6 + 0.4 * diag(6))
  x <- data.frame(c1 = z[, 1], b1 = z[, 2] > 0, c2 = exp(z[, 3]), c3 = z[, 3], b2 = z[, 4] > 1,
                  c4 = -z[, 5] + z[, 6])
  x$c4[sample(400, 30)] <- NA
  d <- stage_inputs(x)
  cont <- d$types == "continuous"
  module <- latent_cor_tau(d$tau[cont, cont], seq_len(sum(cont)), d$types[cont],
                           d$thresholds[cont])
  for (ordinal in c("pooled", "average")) {
    stage <- run_stage(d, ordinal, 1L)
    R <- stage$R[cont, cont]
    at_bound <- abs(module) >= 0.9999 & row(module) != col(module)
    expect_identical(R[!at_bound], module[!at_bound], label = ordinal)
    expect_identical(R[at_bound], sign(module[at_bound]) * 0.9999, label = ordinal)
    expect_identical(as.character(stage$pairs$status[stage$pairs$var1 == "c2" &
                                                       stage$pairs$var2 == "c3"]), "boundary")
  }
})

test_that("two binaries with an empty cell are at the bound, whatever Phi2's last bits", {
  # No row has both at 1: tau_V is the bridge's value at r = -1, which the
  # bridge at -0.9999 matches to rounding for thresholds this far apart in
  # sum (its slope there underflows). The fit is exact on a plateau that
  # reaches the end: the end, status "boundary", not a point on the plateau.
  n <- 500
  x <- data.frame(a = rep(c(1, 0, 0), c(147, 162, 191)), b = rep(c(0, 1, 0), c(147, 162, 191)))
  for (ordinal in c("pooled", "average")) {
    fit <- suppressWarnings(latent_cor(x, ordinal = ordinal))
    expect_identical(fit$R_pointwise[["a", "b"]], -0.9999, label = ordinal)
    expect_identical(as.character(fit$pairs$status), "boundary", label = ordinal)
  }
})

test_that("Phi2 with the rule's sines shared at one correlation is the core's, bit for bit", {
  # Both sides of the rule switches (|rho| 0.3, 0.75, 0.925), tails, signs.
  grid <- expand.grid(h = c(-7.5, -2.2, -0.4, 0, 0.37, 1.9, 6.8),
                      k = c(-3.1, -0.05, 0.8, 2.6),
                      rho = c(-0.9999, -0.93, -0.6, -0.1, 0, 0.2, 0.31, 0.74, 0.76, 0.92, 0.95, 0.9999))
  out <- .Call(tavrek:::tk_phi2_shared$address, grid$h, grid$k, grid$rho)
  expect_identical(out$shared, out$direct)
})
