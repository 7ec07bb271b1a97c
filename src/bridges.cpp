// Bridge functions of the Gaussian copula for binary-type columns, and their
// inversion.
//
// A binary-type column is a latent standard normal cut at a threshold delta.
// Kendall's tau between it and a continuous column, or between two such
// columns, is a function of the latent correlation r (Fan, Liu, Ning & Zou
// 2017, J. R. Statist. Soc. B 79, 405-421):
//   binary-continuous: F(r; d)      = 4 Phi2(d, 0; r / sqrt(2)) - 2 Phi(d)
//   binary-binary:     F(r; dj, dk) = 2 Phi2(dj, dk; r) - 2 Phi(dj) Phi(dk)
// with Phi2(h, k; r) = P(X <= h, Y <= k) = bvn_upper(-h, -k, r). Both are 0 at
// r = 0 and increase with r.
//
// An observed tau is mapped back by minimising (F(r) - tau)^2 over
// [-0.9999, 0.9999] with brent_minimize, not by root finding, so a tau beyond
// the bridge's reach still gives a point inside the interval and a NaN tau or
// threshold gives the minimiser's start point.
//
// The order of the operations is part of the result: r / sqrt(2) is a
// division (multiplying by 1/sqrt(2) differs in the last bit for some r), the
// doubled terms are sums, and a zero limit reaches bvn_upper as -0.0.
#include "tavrek_core.h"

namespace tavrek {
namespace {

constexpr double sqrt_two = 1.4142135623730951;

// Phi(x) + Phi(x), with Phi evaluated once: the same value added to itself.
inline double twice_phi(double x) {
  const double p = phi(x);
  return p + p;
}

// F(r; delta) given twice_phi_delta = Phi(delta) + Phi(delta).
inline double binary_continuous(double r, double delta, double twice_phi_delta) {
  const double rho = r / sqrt_two;
  const double b = bvn_upper(-delta, -0.0, rho);
  return 4.0 * b - twice_phi_delta;
}

// F(r; delta_j, delta_k) given twice_phi_j = Phi(delta_j) + Phi(delta_j) and
// phi_k = Phi(delta_k).
inline double binary_binary(double r, double delta_j, double delta_k,
                            double twice_phi_j, double phi_k) {
  const double b = bvn_upper(-delta_j, -delta_k, r);
  return (b + b) - twice_phi_j * phi_k;
}

}  // namespace

double bridge_binary_continuous(double r, double delta) {
  return binary_continuous(r, delta, twice_phi(delta));
}

double bridge_binary_binary(double r, double delta_j, double delta_k) {
  return binary_binary(r, delta_j, delta_k, twice_phi(delta_j), phi(delta_k));
}

// Phi of a threshold does not depend on r: it is computed once per inversion,
// which gives the same values as computing it at every evaluation.
double latent_r_binary_continuous(double tau, double delta) {
  const double twice_phi_delta = twice_phi(delta);
  auto objective = [tau, delta, twice_phi_delta](double r) {
    const double t = binary_continuous(r, delta, twice_phi_delta) - tau;
    return t * t;
  };
  return brent_minimize(objective, inversion_lower, inversion_upper, inversion_tol);
}

double latent_r_binary_binary(double tau, double delta_j, double delta_k) {
  const double twice_phi_j = twice_phi(delta_j);
  const double phi_k = phi(delta_k);
  auto objective = [tau, delta_j, delta_k, twice_phi_j, phi_k](double r) {
    const double t = binary_binary(r, delta_j, delta_k, twice_phi_j, phi_k) - tau;
    return t * t;
  };
  return brent_minimize(objective, inversion_lower, inversion_upper, inversion_tol);
}

}  // namespace tavrek
