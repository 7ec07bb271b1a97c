// Derivatives of the bridges of the latent Gaussian model, for the
// linearisations of the estimates (the delta method). The bridges are
//   binary-type against continuous: F(r; d)      = 4 Phi2(d, 0; r / sqrt(2)) - 2 Phi(d),
//   two binary-type columns:         F(r; dj, dk) = 2 Phi2(dj, dk; r) - 2 Phi(dj) Phi(dk),
// (tavrek_core.h). Plackett's identity dPhi2/drho = phi2 (the bivariate
// normal density) and dPhi2(h, k; rho)/dh = phi(h) Phi((k - rho h) /
// sqrt(1 - rho^2)) give every derivative in closed form: no Phi2 value is
// needed. Pure functions of doubles, for |r| < 1.
#ifndef TAVREK_KERNELS_BRIDGE_TERMS_H
#define TAVREK_KERNELS_BRIDGE_TERMS_H

#include <cmath>

#include "../tavrek_core.h"

namespace tavrek_kernels {

// 1 / sqrt(2 pi), the standard normal density at 0.
constexpr double inv_sqrt_2pi = 0.398942280401432677939946059934;
// 1 / (2 pi), the standard bivariate normal density at (0, 0; 0).
constexpr double inv_2pi = 0.159154943091895335768883763373;
// sqrt(2): the binary-continuous bridge is Phi2 at rho = r / sqrt(2).
constexpr double sqrt2 = 1.41421356237309504880168872421;

// The standard normal density.
inline double normal_density(double x) { return inv_sqrt_2pi * std::exp(-0.5 * x * x); }

// phi2(h, k; r), the standard bivariate normal density.
inline double bivariate_density(double h, double k, double r) {
  const double s2 = 1.0 - r * r;
  return std::exp(-(h * h - 2.0 * r * h * k + k * k) / (2.0 * s2)) * inv_2pi / std::sqrt(s2);
}

// dPhi2(h, k; r)/dh.
inline double bivariate_cdf_dh(double h, double k, double r) {
  return normal_density(h) * tavrek::phi((k - r * h) / std::sqrt(1.0 - r * r));
}

// dF/dr of the binary-continuous bridge.
inline double bridge_bc_slope(double r, double delta) {
  return 4.0 * bivariate_density(delta, 0.0, r / sqrt2) / sqrt2;
}

// dF/dr of the binary-binary bridge.
inline double bridge_bb_slope(double r, double dj, double dk) {
  return 2.0 * bivariate_density(dj, dk, r);
}

// dF/ddelta of the binary-continuous bridge.
inline double bridge_bc_dd(double r, double delta) {
  return 4.0 * bivariate_cdf_dh(delta, 0.0, r / sqrt2) - 2.0 * normal_density(delta);
}

// dF/ddj of the binary-binary bridge; dF/ddk is bridge_bb_ddj(r, dk, dj).
inline double bridge_bb_ddj(double r, double dj, double dk) {
  return 2.0 * bivariate_cdf_dh(dj, dk, r) - 2.0 * normal_density(dj) * tavrek::phi(dk);
}

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_BRIDGE_TERMS_H
