// One indicator term of a pair of variables: a binary-type column (a binary
// variable or one indicator of an ordinal one) against another binary-type
// column ("bb") or against a continuous column ("bc"), its bridge (the tau
// it implies at latent correlation r), the bridge's slope and the asymptotic
// variance of the term's tau residual.
//
// With Phi2(h, k; rho) the standard bivariate normal distribution function,
//   bb: F(r) = 2 Phi2(dj, dk; r) - 2 Phi(dj) Phi(dk),
//   bc: F(r) = 4 Phi2(dj, 0; r / sqrt(2)) - 2 Phi(dj),
// both written F = coef Phi2(h, k; r / div) - offset, and by Plackett's
// identity dPhi2/drho = phi2, the bivariate normal density, the slope is
// coef phi2(h, k; r / div) / div: no Phi2 needed (Fan, Liu, Ning and Zou
// 2017 for the bridges).
#ifndef TAVREK_KERNELS_TERM_BRIDGES_H
#define TAVREK_KERNELS_TERM_BRIDGES_H

namespace tavrek_kernels {

struct Term {
  bool bb;        // two binary-type columns; else one against a continuous column
  double dj, dk;  // the thresholds (dk: the second column's, bb only)
  double h, k;    // Phi2's arguments: dj and dk (bb), dj and 0 (bc)
  double phi_h, phi_k;  // Phi(h) and Phi(k)
  double coef, div, offset;
  double tau;     // the observed tau the bridge is fitted to
  // A bc term's bridge and slope at r = +bound and at r = -bound, then its
  // bridge at r = +1 and -1, shared by every term of its threshold (they
  // depend on nothing else; bc_shared_values() in pooled.h); nullptr:
  // computed with the pair.
  const double* ends = nullptr;
};

// The term of thresholds dj (and dk for bb) and observed tau.
Term make_term(bool bb, double dj, double dk, double tau);

// Phi2(h, k; rho) as the core evaluates it.
double pnorm2(double h, double k, double rho);

// phi2(h, k; rho), the standard bivariate normal density, |rho| < 1.
double dnorm2(double h, double k, double rho);

// d log phi2(h, k; rho) / d rho, |rho| < 1: the slope's relative rate of
// change, which gives a bridge's second derivative without another exp.
double dlog_dnorm2(double h, double k, double rho);

// Phi2(h, k; rho) for many (h, k) at one rho, the same values as pnorm2()
// bit for bit. Below |rho| = 0.925 the core takes Plackett's integral in
// asin(rho) by a Gauss-Legendre rule whose abscissae depend on rho alone:
// their sines are taken once here instead of at every value, which halves
// the cost of a value. At larger |rho| each value is the core's.
class Phi2AtRho {
 public:
  static constexpr int most_points = 20;
  explicit Phi2AtRho(double rho);
  // Phi2(h, k; rho) given Phi(h) and Phi(k).
  double operator()(double h, double k, double phi_h, double phi_k) const;
  double operator()(double h, double k) const;
  // The rule's points (0: the high-correlation method), their sines, their
  // 1 - sine^2 and weights, and asin(rho).
  int points() const { return points_; }
  double sine(int j) const { return sine_[j]; }
  double cos2(int j) const { return cos2_[j]; }
  double weight(int j) const { return weight_[j]; }
  double angle() const { return scale_; }

 private:
  double rho_;
  double scale_;  // asin(rho) / (4 pi)
  int points_;    // 0: the core's high-correlation method
  double sine_[most_points];
  double cos2_[most_points];  // 1 - sine^2
  double weight_[most_points];
};

// The bridge's value from its Phi2 at rho = r / div, and its slope at r.
inline double bridge_value(const Term& t, double prob) { return t.coef * prob - t.offset; }
double bridge_slope(const Term& t, double r);

// Phi2 of the term's bridge at r: the p00 of a bb term, Phi2(dj, 0; r / sqrt(2))
// of a bc term.
inline double bridge_prob(const Term& t, double r) { return pnorm2(t.h, t.k, r / t.div); }

// The asymptotic variance (times n) of the term's residual
// e = tau_V - F(r; thresholds from proportions) at the model's cells for
// latent correlation r, given prob = bridge_prob(t, r). A bc term at r != 0
// takes a quadrature of normal_nodes Phi2 values, all at correlation r:
// joint_at, when given, is Phi2AtRho(r), shared by the terms of a pair.
class NodeJoints;
double residual_var(const Term& t, double r, double prob, const NodeJoints* joint_at = nullptr);

// A bridge's second derivative at r given its slope there.
double bridge_curvature(const Term& t, double r, double slope);

// The same at r = 0, where Phi2(h, k; 0) = Phi(h) Phi(k): no Phi2.
double residual_var_at_zero(const Term& t);

// An upper bound on a bc term's residual_var() at r that needs no Phi2.
double residual_var_bc_bound(const Term& t, double r);

// The number of Phi2 values residual_var() takes for a bc term at r != 0:
// one per inner node of its quadrature rule.
constexpr int normal_nodes = 16;

// Phi2(delta, z; r) at the inner nodes z of a bc variance's quadrature
// rule, for any threshold delta, at one r: the values a pair's bc terms
// take at their first estimate. Below |r| = 0.925 each Plackett summand
// exp((s delta z - (delta^2 + z^2) / 2) / c2) (Phi2AtRho's points s, c2 =
// 1 - s^2) is the product exp(-delta^2 / (2 c2)) exp(-z^2 / (2 c2))
// exp(s delta z / c2): the second factor is the pair's, the third is the
// reciprocal of its value at -z, and the nodes come in pairs +-z, so a
// term takes 9 exps per point where the direct sum takes 16. The
// factors' exponents are at most about 190 in size for |delta| <=
// direct_delta, so the products keep a relative error near 1e-14; beyond
// that (or above 0.925) every value is Phi2AtRho's.
class NodeJoints {
 public:
  explicit NodeJoints(double r);
  // Phi2(delta, z_i; r) at the rule's inner nodes, in their order, given
  // p = Phi(delta) and Phi at the nodes.
  void at(double delta, double p, const double* phi_z, double* out) const;

 private:
  static constexpr int half = normal_nodes / 2;
  static constexpr double direct_delta = 8.0;
  Phi2AtRho plackett_;
  double half_inv_[Phi2AtRho::most_points];  // 1 / (2 c2)
  double slope_[Phi2AtRho::most_points];     // s / c2
  double pair_[half][Phi2AtRho::most_points];  // exp(-z^2 / (2 c2))
};

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_TERM_BRIDGES_H
