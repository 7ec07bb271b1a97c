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
