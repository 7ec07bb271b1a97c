// The numerical core of tavrek: pure functions of doubles.
//
// Nothing here keeps state, allocates, validates or reports. NaN and infinite
// values are not tested for; they flow through the arithmetic and the
// comparisons. The only R facility used is the standard normal distribution
// function Phi(x) = Rf_pnorm5(x, 0, 1, 1, 0).
//
// Phi2(h, k; r) = P(X <= h, Y <= k) for a standard bivariate normal pair with
// correlation r is always evaluated as bvn_upper(-h, -k, r).
#ifndef TAVREK_CORE_H
#define TAVREK_CORE_H

namespace tavrek {

// P(X > h, Y > k) for a standard bivariate normal pair (X, Y) with
// correlation r (Drezner & Wesolowsky 1990, in Genz's revised form, BVND).
double bvn_upper(double h, double k, double r);

// Brent's bounded minimiser (golden section with parabolic interpolation):
// the abscissa of the best point found for objective on [lower, upper].
template <typename Objective>
double brent_minimize(Objective objective, double lower, double upper, double tol);

// Kendall's tau implied between a binary-type column with threshold delta and
// a continuous column, at latent correlation r.
double bridge_binary_continuous(double r, double delta);

// Kendall's tau implied between two binary-type columns with thresholds
// delta_j and delta_k, at latent correlation r.
double bridge_binary_binary(double r, double delta_j, double delta_k);

// The latent correlations in [-0.9999, 0.9999] that minimise
// (bridge(r) - tau)^2.
double latent_r_binary_continuous(double tau, double delta);
double latent_r_binary_binary(double tau, double delta_j, double delta_k);

}  // namespace tavrek

#endif  // TAVREK_CORE_H
