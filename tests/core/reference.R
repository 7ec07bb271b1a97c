# The numerical core against independent references, through the test-only
# shim (core_shim.cpp):
#   - bvn_upper against pbivnorm::pbivnorm, mvtnorm::pmvnorm(TVPACK()) and
#     Plackett's integral by integrate(), over h, k in [-5, 5], r in (-1, 1);
#   - brent_minimize against stats::optimize, which implements the same
#     method: on finite objectives the trial points and the result must agree
#     to the last bit;
#   - bvn_upper against its steps written out in R, bit for bit;
#   - the inversions against optimize() on the same squared residual in R.
# Usage: Rscript reference.R path/to/core_shim.so
# Last line: "reference: N passed, N failed".

shim <- commandArgs(trailingOnly = TRUE)[1L]
dll <- dyn.load(shim)
call <- function(name, ...) .Call(getNativeSymbolInfo(name, dll), ...)
bvn_upper <- function(h, k, r) call("shim_bvn_upper", as.double(h), as.double(k), as.double(r))

suppressPackageStartupMessages({
  library(pbivnorm)
  library(mvtnorm)
})

passed <- 0L
failed <- 0L
check <- function(ok, label) {
  if (isTRUE(ok)) {
    passed <<- passed + 1L
  } else {
    failed <<- failed + 1L
    cat("FAIL", label, "\n")
  }
}
# A figure for the report, and a check that it is within its bound.
check_max <- function(diffs, bound, label) {
  worst <- max(abs(diffs))
  cat(sprintf("%-58s %.3g (bound %.3g)\n", label, worst, bound))
  check(is.finite(worst) && worst <= bound, label)
}

lower <- -0.9999
upper <- 0.9999
tol <- .Machine$double.eps^0.25

# ---- bvn_upper -------------------------------------------------------------

r_grid <- c(-0.9999, -0.999, -0.99, -0.97, -0.95, -0.93, -0.925, -0.92, -0.9,
            -0.8, -0.75, -0.7, -0.5, -0.3, -0.29, -0.1, 0)
r_grid <- c(r_grid, -rev(r_grid[-length(r_grid)]))

grid <- expand.grid(h = seq(-5, 5, by = 0.25), k = seq(-5, 5, by = 0.25), r = r_grid)
ours <- bvn_upper(grid$h, grid$k, grid$r)
# P(X > h, Y > k) = P(X < -h, Y < -k)
check_max(ours - pbivnorm(-grid$h, -grid$k, grid$r), 1e-15,
          sprintf("bvn_upper vs pbivnorm, %d points", nrow(grid)))

coarse <- grid[grid$h %% 0.5 == 0 & grid$k %% 0.5 == 0, ]
tvpack <- mapply(function(h, k, r) {
  pmvnorm(lower = c(h, k), upper = c(Inf, Inf), corr = matrix(c(1, r, r, 1), 2L),
          algorithm = TVPACK(abseps = 1e-16))[1L]
}, coarse$h, coarse$k, coarse$r)
check_max(bvn_upper(coarse$h, coarse$k, coarse$r) - tvpack, 1e-15,
          sprintf("bvn_upper vs pmvnorm(TVPACK), %d points", nrow(coarse)))

# Plackett (1954): d/dr P(X > h, Y > k; r) is the bivariate normal density, so
# P = Phi(-h) Phi(-k) + 1/(2 pi) int_0^asin r exp(-(h^2+k^2-2hk sin t)/(2 cos^2 t)) dt.
# integrate() is asked for a relative error of 1.2e-14 (its finest) and, where
# it reports roundoff at that setting, 1e-13.
plackett <- function(h, k, r) {
  f <- function(t) exp(-(h^2 + k^2 - 2 * h * k * sin(t)) / (2 * cos(t)^2))
  integral <- function(rel_tol) {
    integrate(f, 0, asin(r), rel.tol = rel_tol, abs.tol = 1e-17, subdivisions = 1000L)$value
  }
  value <- tryCatch(integral(1.2e-14), error = function(e) integral(1e-13))
  pnorm(-h) * pnorm(-k) + value / (2 * pi)
}
quad <- grid[grid$h %% 1 == 0 & grid$k %% 1 == 0 & abs(grid$r) <= 0.999, ]
quadrature <- mapply(plackett, quad$h, quad$k, quad$r)
check_max(bvn_upper(quad$h, quad$k, quad$r) - quadrature, 1e-15,
          sprintf("bvn_upper vs Plackett's integral, %d points", nrow(quad)))

# The method's steps written out again in R, whose interpreter evaluates each
# operation as written (no reordering, no contraction) with the same libm and
# the same Rf_pnorm5: the core must agree with it to the last bit, which the
# accuracy references above cannot show.
gauss6 <- matrix(c(0.9324695142031522, 0.1713244923791705,
                   0.6612093864662647, 0.3607615730481384,
                   0.238619186083197, 0.4679139345726904), ncol = 2L, byrow = TRUE)
gauss12 <- matrix(c(0.9815606342467191, 0.04717533638651177,
                    0.904117256370475, 0.1069393259953183,
                    0.769902674194305, 0.1600783285433464,
                    0.5873179542866171, 0.2031674267230659,
                    0.3678314989981802, 0.2334925365383547,
                    0.1252334085114692, 0.2491470458134029), ncol = 2L, byrow = TRUE)
gauss20 <- matrix(c(0.9931285991850949, 0.01761400713915212,
                    0.9639719272779138, 0.04060142980038694,
                    0.912234428251326, 0.06267204833410905,
                    0.8391169718222188, 0.08327674157670475,
                    0.7463319064601508, 0.1019301198172404,
                    0.636053680726515, 0.1181945319615184,
                    0.5108670019508271, 0.1316886384491766,
                    0.3737060887154196, 0.1420961093183821,
                    0.2277858511416451, 0.1491729864726037,
                    0.07652652113349732, 0.1527533871307259), ncol = 2L, byrow = TRUE)
# C's fmax: the other operand when exactly one is NaN.
fmax <- function(a, b) if (is.nan(a)) b else if (is.nan(b)) a else if (a >= b) a else b
# isTRUE() makes a comparison with a NaN operand false, as in C.
bvn_upper_r <- function(h, k, r) {
  hk <- h * k
  ar <- abs(r)
  low <- function(rule) {
    q <- (h * h + k * k) * 0.5
    alpha <- asin(r)
    s <- 0
    for (i in seq_len(nrow(rule))) {
      x <- rule[i, 1L]
      w <- rule[i, 2L]
      z <- sin((1 - x) * alpha * 0.5)
      s <- s + exp((z * hk - q) / (1 - z * z)) * w
      z <- sin((x + 1) * alpha * 0.5)
      s <- s + exp((z * hk - q) / (1 - z * z)) * w
    }
    pnorm(-k) * pnorm(-h) + alpha * s / 12.566370614359172
  }
  if (isTRUE(ar < 0.3)) return(low(gauss6))
  if (isTRUE(ar < 0.75)) return(low(gauss12))
  if (isTRUE(ar < 0.925)) return(low(gauss20))
  if (isTRUE(r < 0)) {
    k <- -k
    hk <- -hk
  }
  v <- 0
  if (isTRUE(ar < 1)) {
    a2 <- (r + 1) * (1 - r)
    a <- sqrt(a2)
    b2 <- (h - k) * (h - k)
    c <- (4 - hk) * 0.125
    d <- (12 - hk) * 0.0625
    e <- -(b2 / a2 + hk) * 0.5
    if (isTRUE(e > -100)) {
      v <- (1 - (1 - d * b2 / 5) * ((b2 - a2) * c) / 3 + c * d * a2 * a2 / 5) * (exp(e) * a)
    }
    if (isTRUE(hk > -100)) {
      b <- sqrt(b2)
      v <- v - (1 - (1 - d * b2 / 5) * (c * b2) / 3) *
        (exp(-hk * 0.5) * 2.5066282746310002 * pnorm(-b / a) * b)
    }
    a <- a * 0.5
    for (i in seq_len(nrow(gauss20))) {
      for (sigma in c(-1, 1)) {
        y <- (sigma * gauss20[i, 1L] + 1) * a
        t <- y * y
        u <- sqrt(1 - t)
        e <- -(b2 / t + hk) * 0.5
        if (isTRUE(e > -100)) {
          g <- exp((1 - u) * (-hk) / ((u + 1) + (u + 1)))
          v <- (g / u - ((d * t + 1) * (t * c) + 1)) * (gauss20[i, 2L] * a * exp(e)) + v
        }
      }
    }
    v <- -v / 6.283185307179586
  }
  if (isTRUE(r > 0)) return(pnorm(-fmax(h, k)) + v)
  if (isTRUE(k > h)) return((pnorm(k) - pnorm(h)) - v)
  -v
}

bits_grid <- rbind(coarse[, c("h", "k", "r")],
                   expand.grid(h = c(-Inf, -11, -0.4, 0, NaN, 3, Inf), k = c(-Inf, -10, -0, 0.6, NaN, Inf),
                               r = c(-Inf, -1.5, -1, -0.95, -0.6, -0.2, -0, 0, 0.3, 0.75, 0.925, 0.99, 1, 2, NaN)))
ours_bits <- bvn_upper(bits_grid$h, bits_grid$k, bits_grid$r)
theirs_bits <- mapply(bvn_upper_r, bits_grid$h, bits_grid$k, bits_grid$r)
same_bits <- mapply(identical, ours_bits, theirs_bits) &
  (ours_bits != 0 | is.na(ours_bits) | (1 / ours_bits == 1 / theirs_bits))
for (i in which(!same_bits)) {
  check(FALSE, sprintf("bvn_upper(%.17g, %.17g, %.17g) = %.17g, the steps in R give %.17g",
                       bits_grid$h[i], bits_grid$k[i], bits_grid$r[i], ours_bits[i], theirs_bits[i]))
}
check(all(same_bits), "bvn_upper == its steps in R, bit for bit")
cat(sprintf("%-58s %d of %d\n", "bvn_upper == its steps in R (bits, signed zeros)",
            sum(same_bits), length(same_bits)))

# ---- brent_minimize against optimize ----------------------------------------

# Runs both minimisers on f and returns the trial points and results of each.
# optimize() evaluates f once more at its result; that last call is dropped.
both <- function(f) {
  seen <- double()
  traced <- function(r) {
    seen <<- c(seen, r)
    f(r)
  }
  ours <- call("shim_brent_minimize", traced, environment(), lower, upper, tol)
  ours_points <- seen
  seen <- double()
  theirs <- optimize(traced, c(lower, upper), tol = tol)$minimum
  list(ours = ours, theirs = theirs, ours_points = ours_points,
       theirs_points = seen[-length(seen)])
}

start <- -0.23604437070203987
objectives <- list(
  constant = function(r) 1,
  decreasing = function(r) -r,
  increasing = function(r) r,
  "(r - 0.5)^2" = function(r) (r - 0.5)^2,
  "minimum at the start" = function(r) (r - start)^2,
  "sin(5 r)" = function(r) sin(5 * r),
  "|r - 0.3|" = function(r) abs(r - 0.3),
  "steps of 0.1 (ties)" = function(r) round(r * 10) / 10,
  "two minima" = function(r) (r^2 - 0.25)^2,
  "exp(r) - 2 r" = function(r) exp(r) - 2 * r,
  "r cos(3 r)" = function(r) r * cos(3 * r),
  "flat then steep" = function(r) max(0, r - 0.9)^2 - 1e-3 * (r > 0.95)
)
set.seed(20240611)
for (i in 1:200) {
  local({
    cf <- rnorm(4)
    objectives[[sprintf("random cubic %d", i)]] <<- function(r) sum(cf * r^(0:3))
  })
}
# Random staircases of a few levels: many equal values, so every tie-break of
# the updates (fu <= fx, fu <= fw, fu <= fv, w == x, v == x, v == w) is taken.
for (i in 1:300) {
  local({
    steps <- sample(c(7L, 23L, 61L, 150L), 1L)
    levels <- sample(0:sample(1:5, 1L), steps, replace = TRUE)
    objectives[[sprintf("random staircase %d", i)]] <<- function(r) {
      levels[min(steps, floor((r + 1) / 2 * steps) + 1)]
    }
  })
}
agree <- 0L
for (name in names(objectives)) {
  b <- both(objectives[[name]])
  ok <- identical(b$ours, b$theirs) && identical(b$ours_points, b$theirs_points)
  agree <- agree + ok
  check(ok, sprintf("brent_minimize == optimize to the last bit: %s", name))
}
cat(sprintf("%-58s %d of %d\n", "brent_minimize == optimize (result and trial points)",
            agree, length(objectives)))

# ---- inversions ---------------------------------------------------------------

# The same squared residuals, all in R: the bridges over the steps of
# bvn_upper in R, minimised by optimize().
residual_bc <- function(tau, delta) function(r) {
  t <- (4 * bvn_upper_r(-delta, -0, r / 1.4142135623730951) - (pnorm(delta) + pnorm(delta))) - tau
  t * t
}
residual_bb <- function(tau, dj, dk) function(r) {
  b <- bvn_upper_r(-dj, -dk, r)
  t <- ((b + b) - (pnorm(dj) + pnorm(dj)) * pnorm(dk)) - tau
  t * t
}
# Half of the cases take tau anywhere in [-0.55, 0.55], often beyond the
# bridge's reach; the other half take tau = F(r0) for some r0 in the interval.
n_inv <- 300L
reachable <- seq_len(n_inv) > n_inv / 2
cases <- data.frame(tau = runif(n_inv, -0.55, 0.55), dj = rnorm(n_inv, sd = 1.2),
                    dk = rnorm(n_inv, sd = 1.2), r0 = runif(n_inv, -0.9, 0.9))
# Moderate thresholds where tau is within reach, so that the bridge is not
# nearly flat at r0.
cases[reachable, c("dj", "dk")] <- runif(2L * sum(reachable), -1.5, 1.5)
tau_bc <- ifelse(reachable, call("shim_bridge_binary_continuous", cases$r0, cases$dj), cases$tau)
tau_bb <- ifelse(reachable, call("shim_bridge_binary_binary", cases$r0, cases$dj, cases$dk), cases$tau)
ours_bc <- call("shim_latent_r_binary_continuous", tau_bc, cases$dj)
ours_bb <- call("shim_latent_r_binary_binary", tau_bb, cases$dj, cases$dk)
opt_bc <- mapply(function(t, d) optimize(residual_bc(t, d), c(lower, upper), tol = tol)$minimum,
                 tau_bc, cases$dj)
opt_bb <- mapply(function(t, j, k) optimize(residual_bb(t, j, k), c(lower, upper), tol = tol)$minimum,
                 tau_bb, cases$dj, cases$dk)
for (i in seq_len(n_inv)) {
  check(identical(ours_bc[i], opt_bc[i]), sprintf("latent_r_binary_continuous == optimize, case %d", i))
  check(identical(ours_bb[i], opt_bb[i]), sprintf("latent_r_binary_binary == optimize, case %d", i))
}
cat(sprintf("%-58s %d of %d\n", "inversions == optimize on the same residual",
            sum(ours_bc == opt_bc) + sum(ours_bb == opt_bb), 2L * n_inv))

# The pure-R route with pbivnorm as Phi2, for tau within reach: the bridge
# differs in the last bits, so the search may take other points, but it ends
# within its tolerance of the same minimum. (Beyond reach, any point of a flat
# stretch is a minimum, and the two may end far apart.)
pb_bc <- mapply(function(t, d) {
  optimize(function(r) (4 * pbivnorm(d, 0, r / sqrt(2)) - 2 * pnorm(d) - t)^2,
           c(lower, upper), tol = tol)$minimum
}, tau_bc[reachable], cases$dj[reachable])
pb_bb <- mapply(function(t, j, k) {
  optimize(function(r) (2 * pbivnorm(j, k, r) - 2 * pnorm(j) * pnorm(k) - t)^2,
           c(lower, upper), tol = tol)$minimum
}, tau_bb[reachable], cases$dj[reachable], cases$dk[reachable])
check_max(c(ours_bc[reachable] - pb_bc, ours_bb[reachable] - pb_bb), 2e-4,
          "inversions vs optimize + pbivnorm, tau within reach")
check_max(c(ours_bc[reachable] - cases$r0[reachable], ours_bb[reachable] - cases$r0[reachable]),
          2e-4, "inversions of tau = F(r0) vs r0")

# The bridges against mvtnorm's Phi2.
rs <- seq(-0.99, 0.99, by = 0.09)
bridge_grid <- expand.grid(r = rs, dj = c(-2, -0.7, 0, 0.4, 1.5), dk = c(-1.1, 0, 0.9))
phi2 <- function(h, k, r) {
  pmvnorm(upper = c(h, k), corr = matrix(c(1, r, r, 1), 2L), algorithm = TVPACK(abseps = 1e-16))[1L]
}
ref_bc <- with(bridge_grid, mapply(function(r, d) 4 * phi2(d, 0, r / sqrt(2)) - 2 * pnorm(d), r, dj))
ref_bb <- with(bridge_grid, mapply(function(r, j, k) 2 * phi2(j, k, r) - 2 * pnorm(j) * pnorm(k), r, dj, dk))
check_max(call("shim_bridge_binary_continuous", bridge_grid$r, bridge_grid$dj) - ref_bc, 4e-15,
          "bridge_binary_continuous vs mvtnorm")
check_max(call("shim_bridge_binary_binary", bridge_grid$r, bridge_grid$dj, bridge_grid$dk) - ref_bb, 4e-15,
          "bridge_binary_binary vs mvtnorm")

cat(sprintf("reference: %d passed, %d failed\n", passed, failed))
quit(save = "no", status = if (failed > 0L) 1L else 0L)
