# The golden record: whole fits of latent_cor(se = TRUE) on mtcars, a
# bfi-like set of 6-point items and a simulated mixed set, against the
# outputs saved in fixtures/golden.rds (written by fixtures/make-golden.R).
# A rewrite of Kendall's tau, the pair stage or the standard errors must
# reproduce them.
#
# The tolerance admits the last-bit noise of another bivariate normal or
# another order of sums, and no change of the estimator. Measured on the
# record, as the largest absolute change of a pair's estimate (and of a
# standard error) in mtcars / bfi-like / mixed:
# - equal weights for every pooled pair, in place of the inverse-variance
#   weights: 0.16 (vs-gear) / 0.035 (A2-C3) / 0.047 (scarce-skewed3);
#   standard errors 0.056 / 0.0025 / 0.025.
# - the cap on the indicator pairs' weights raised from 3 to 30:
#   0.13 (cyl-gear) / 0.030 (C2-C4) / 0.39 (rare-centred3);
#   standard errors 0.044 / 0.0082 / 0.11.
# - tau_a in place of its V-statistic form tau_a (n - 1) / n in the pooled
#   pairs: 0.029 (cyl-hp) / 0.0019 (A1-A2) / 0.0039 (lognormal-centred3);
#   standard errors 0.0035 / 7.5e-5 / 0.0020; in mtcars mpg-cyl, cyl-disp
#   and cyl-hp also turn from "ok" to "boundary".
# - every Phi2 value times (1 + 1e-12 u), |u| <= 1: at most 6.5e-11
#   (rare-scarce, where two rare binaries make the bridge flat), 3.8e-11
#   for a standard error; with 1e-10 u, 6.5e-9 and 3.8e-9.
# So 1e-8 passes even the 1e-10 noise in every Phi2 value, and fails the
# smallest of the changes above (7.5e-5) by a factor of 7000.
golden_tolerance <- 1e-8

# The largest absolute difference of the values both have, or Inf where
# current and target differ in the place of their missing values.
golden_gap <- function(current, target) {
  if (!identical(is.na(current), is.na(target))) return(Inf)
  both <- !is.na(target)
  if (!any(both)) return(0)
  max(abs(current[both] - target[both]))
}

test_that("latent_cor() reproduces the golden record", {
  golden <- readRDS(test_path("fixtures", "golden.rds"))
  expect_named(golden, c("mtcars", "bfi_like", "mixed"))
  for (name in names(golden)) {
    case <- golden[[name]]
    x <- if (is.null(case$data)) datasets::mtcars else case$data
    got <- with_warnings(latent_cor(x, types = case$types, se = TRUE))
    fit <- got$value
    want <- case$fit
    expect_identical(fit$pairs$status, want$status, label = paste(name, "statuses"))
    expect_identical(got$warnings, want$warnings, label = paste(name, "warnings"))
    expect_identical(dimnames(fit$R_pointwise), dimnames(want$R_pointwise))
    expect_lte(golden_gap(fit$R_pointwise, want$R_pointwise), golden_tolerance,
               label = paste(name, "R_pointwise"))
    expect_lte(golden_gap(fit$pairs$estimate, want$estimate), golden_tolerance,
               label = paste(name, "pair estimates"))
    expect_lte(golden_gap(fit$se, want$se), golden_tolerance, label = paste(name, "se"))
  }
})
