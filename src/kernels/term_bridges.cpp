// Bridges, slopes and residual variances of single indicator terms.
#include "term_bridges.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "../tavrek_core.h"
#include "pair_rules.h"

namespace tavrek_kernels {
namespace {

constexpr double two_pi = 6.283185307179586;

struct Node {
  double z;
  double weight;
};

// Gauss-Hermite rule for E[f(Z)], Z standard normal: the 24-point rule
// (Golub-Welsch: the eigenvalues of the Jacobi matrix of the probabilists'
// Hermite polynomials are the nodes, the squared first components of the
// eigenvectors the weights, as LAPACK's symmetric eigensolver gives them)
// without its four outermost nodes (|z| > 7, weights below 4e-13). Against
// 120 nodes the variances' relative error is at most 1.2% for |r| <= 0.9
// and 13% at |r| = 0.95; they serve as weights and in a threshold test. The
// integrand is at most 25, so the nodes left out move a variance by less
// than 2e-11.
constexpr int rule_size = 20;
constexpr Node normal_rule[rule_size] = {
    {6.5416750050986332, 1.7186649279648773e-10},
    {5.7327471752512, 2.2674616734806666e-08},
    {4.9780413746391199, 1.2176597454425935e-06},
    {4.2603836050199071, 3.2095005652745399e-05},
    {3.5693067640735601, 0.0004647187187793972},
    {2.8977286432233127, 0.0039766089291813373},
    {2.2404678516917516, 0.021126344408967847},
    {1.5934804298164185, 0.072069364017178353},
    {0.9534219229321117, 0.1614595128669995},
    {0.31737009662945326, 0.24087011554663773},
    {-0.31737009662945503, 0.24087011554664323},
    {-0.95342192293210815, 0.16145951286700008},
    {-1.5934804298164185, 0.072069364017178825},
    {-2.2404678516917524, 0.021126344408967098},
    {-2.8977286432233118, 0.0039766089291812098},
    {-3.5693067640735592, 0.00046471871877939048},
    {-4.2603836050199035, 3.2095005652744911e-05},
    {-4.9780413746391137, 1.217659745442584e-06},
    {-5.7327471752512018, 2.2674616734805809e-08},
    {-6.5416750050986288, 1.7186649279648457e-10},
};

// At the four outermost nodes (|z| > 5.5, weights below 2.3e-8)
// Phi2(delta, z; r) is taken as its limit, Phi(delta) above and 0 below: it
// differs from it by at most Phi(-|z|) < 5.1e-9, and the integrand moves by
// at most 40 times that, so the variance moves by less than 1e-14.
constexpr double outer_node = 5.5;
static_assert(rule_size - 4 == normal_nodes, "the Phi2 values of a bc variance");
// The outer nodes at each end of the rule; the inner ones between them.
constexpr int outer_each = 2;

using tavrek::phi;

// Phi(x) as erfc(-x / sqrt(2)) / 2: within 1e-14 relative of R's pnorm
// down to x = -8 and three times faster than it beyond |x| = 0.67, for
// the conditional probabilities of a bc variance's quadrature, 20 per
// term, which serve as weights (no decision reads their last bits).
inline double cdf_by_erfc(double x) {
  constexpr double inv_sqrt_two = 0.7071067811865476;
  return 0.5 * std::erfc(-x * inv_sqrt_two);
}

// Phi at the rule's nodes, taken once.
const double* node_phi() {
  struct Table {
    double at[rule_size];
    Table() {
      for (int i = 0; i < rule_size; ++i) at[i] = phi(normal_rule[i].z);
    }
  };
  static const Table table;
  return table.at;
}

// Two binary-type columns: tau_V = 2 (p00 - pj pk) in the cell proportions,
// so e = 2 (p00 - Phi2(Phi^-1(pj), Phi^-1(pk); r)); with dPhi2/dpj =
// Phi((dk - r dj) / sqrt(1 - r^2)) =: A (and B likewise) its gradient over
// the cells (00, 01, 10, 11) is 2 (1 - A - B, -A, -B, 0), and the delta
// method gives sum_c p_c g_c^2 - (sum_c p_c g_c)^2. pj = Phi(dj), pk =
// Phi(dk).
double residual_var_bb(double r, double dj, double dk, double pj, double pk, double p00) {
  const double s = std::sqrt(1 - r * r);
  const double a = phi((dk - r * dj) / s);
  const double b = phi((dj - r * dk) / s);
  const double g00 = 2 * (1 - a - b);
  const double g01 = -2 * a;
  const double g10 = -2 * b;
  const double p01 = pj - p00;
  const double p10 = pk - p00;
  const double mean_g = p00 * g00 + p01 * g01 + p10 * g10;
  const double second = p00 * (g00 * g00) + p01 * (g01 * g01) + p10 * (g10 * g10);
  const double v = second - mean_g * mean_g;
  // The cells p01 and p10 are differences of probabilities up to pj and pk,
  // each |g| at most 2: a variance within that rounding is no variance at all
  // (an empty cell), and 0 leaves the term out where the asymptotics break
  // down instead of giving it a weight from rounding noise.
  return v > rounding_margin * 4 * (pj + pk) ? v : 0.0;
}

// At r = 0 the projection is +-(2 Phi(Z2) - 1) times the other level's
// share, and the variance (4/3) p0 (1 - p0) in closed form.
double residual_var_bc_at_zero(double delta) {
  const double p = phi(delta);
  return 4.0 / 3.0 * p * (1 - p);
}

// A binary-type column X = 1(Z1 > delta) and a continuous column, a
// monotone function of Z2. tau_a is a U-statistic whose projection is
//   h(1, z) = 2 Phi2(delta, z; r) - p0,
//   h(0, z) = -(2 (Phi(z) - Phi2(delta, z; r)) - (1 - p0)),   p0 = Phi(delta),
// so its influence is 2 (h - tau); the threshold's is 1(X = 0) - p0 times
// dF/dp0 = 4 Phi(-rho delta / sqrt(1 - rho^2)) - 2, rho = r / sqrt(2). The
// variance E[IF^2] integrates over Z2 by the Gauss-Hermite rule, with
// P(X = 0 | Z2 = z) = Phi((delta - r z) / sqrt(1 - r^2)). bridge is
// Phi2(delta, 0; rho).
double residual_var_bc(double r, double delta, double bridge, const NodeJoints& nodes) {
  const double p = phi(delta);
  const double tau = 4 * bridge - 2 * p;
  const double rho = r / std::sqrt(2.0);
  const double dfdp = 4 * phi(-rho * delta / std::sqrt(1 - rho * rho)) - 2;
  const double s = std::sqrt(1 - r * r);
  const double* phi_z = node_phi();
  // The inner nodes' Phi2, then the outer ones at their limits.
  double inner[normal_nodes];
  nodes.at(delta, p, phi_z + outer_each, inner);
  double sum = 0;
  for (int i = 0; i < rule_size; ++i) {
    const Node& node = normal_rule[i];
    const double joint = node.z > outer_node    ? p
                         : node.z < -outer_node ? 0.0
                                                : inner[i - outer_each];
    const double if_one = 2 * (2 * joint - p - tau) - dfdp * (0 - p);
    const double if_zero = 2 * (-(2 * (phi_z[i] - joint) - (1 - p)) - tau) - dfdp * (1 - p);
    const double low = cdf_by_erfc((delta - r * node.z) / s);
    sum += (low * (if_zero * if_zero) + (1 - low) * (if_one * if_one)) * node.weight;
  }
  return sum;
}

}  // namespace

Term make_term(bool bb, double dj, double dk, double tau) {
  Term t;
  t.bb = bb;
  t.dj = dj;
  t.dk = bb ? dk : 0.0;
  t.h = dj;
  t.k = t.dk;
  t.coef = bb ? 2.0 : 4.0;
  t.div = bb ? 1.0 : std::sqrt(2.0);
  t.phi_h = phi(t.h);
  t.phi_k = phi(t.k);
  t.offset = 2 * t.phi_h;
  if (bb) t.offset *= t.phi_k;
  t.tau = tau;
  return t;
}

double pnorm2(double h, double k, double rho) { return tavrek::bvn_upper(-h, -k, rho); }

namespace {

// The core's Gauss-Legendre rules (bvn.cpp) as abscissa-weight pairs, each
// abscissa x standing for the points 1 - x and 1 + x of [0, 2], in the
// order in which the core sums them, and the correlations below which it
// takes the 6-, 12- and 20-point rule.
constexpr double gauss6[][2] = {
    {0.9324695142031522, 0.1713244923791705},
    {0.6612093864662647, 0.3607615730481384},
    {0.238619186083197, 0.4679139345726904},
};
constexpr double gauss12[][2] = {
    {0.9815606342467191, 0.04717533638651177}, {0.904117256370475, 0.1069393259953183},
    {0.769902674194305, 0.1600783285433464},   {0.5873179542866171, 0.2031674267230659},
    {0.3678314989981802, 0.2334925365383547},  {0.1252334085114692, 0.2491470458134029},
};
constexpr double gauss20[][2] = {
    {0.9931285991850949, 0.01761400713915212}, {0.9639719272779138, 0.04060142980038694},
    {0.912234428251326, 0.06267204833410905},  {0.8391169718222188, 0.08327674157670475},
    {0.7463319064601508, 0.1019301198172404},  {0.636053680726515, 0.1181945319615184},
    {0.5108670019508271, 0.1316886384491766},  {0.3737060887154196, 0.1420961093183821},
    {0.2277858511416451, 0.1491729864726037},  {0.07652652113349732, 0.1527533871307259},
};
constexpr double rule6_below = 0.3;
constexpr double rule12_below = 0.75;
constexpr double low_method_below = 0.925;
constexpr double four_pi = 12.566370614359172;

}  // namespace

// The sines of the rule's points, in the core's order and with its
// operations, so that each value below is the core's to the last bit.
Phi2AtRho::Phi2AtRho(double rho) : rho_(rho), scale_(0), points_(0) {
  const double abs_r = std::fabs(rho);
  const double(*rule)[2] = nullptr;
  int pairs = 0;
  if (abs_r < rule6_below) {
    rule = gauss6;
    pairs = 3;
  } else if (abs_r < rule12_below) {
    rule = gauss12;
    pairs = 6;
  } else if (abs_r < low_method_below) {
    rule = gauss20;
    pairs = 10;
  }
  if (rule == nullptr) return;
  const double alpha = std::asin(rho);
  scale_ = alpha;
  points_ = 2 * pairs;
  for (int i = 0; i < pairs; ++i) {
    const double x = rule[i][0];
    const double z1 = std::sin((1.0 - x) * alpha * 0.5);
    const double z2 = std::sin((x + 1.0) * alpha * 0.5);
    sine_[2 * i] = z1;
    sine_[2 * i + 1] = z2;
    cos2_[2 * i] = 1.0 - z1 * z1;
    cos2_[2 * i + 1] = 1.0 - z2 * z2;
    weight_[2 * i] = weight_[2 * i + 1] = rule[i][1];
  }
}

double Phi2AtRho::operator()(double h, double k, double phi_h, double phi_k) const {
  if (points_ == 0) return pnorm2(h, k, rho_);
  // The core's arguments are -h and -k: their product and squares are
  // those of h and k.
  const double hk = h * k;
  const double q = (h * h + k * k) * 0.5;
  double sum = 0.0;
  for (int j = 0; j < points_; ++j) {
    sum = sum + std::exp((sine_[j] * hk - q) / cos2_[j]) * weight_[j];
  }
  return phi_k * phi_h + scale_ * sum / four_pi;
}

double Phi2AtRho::operator()(double h, double k) const {
  if (points_ == 0) return pnorm2(h, k, rho_);
  return (*this)(h, k, phi(h), phi(k));
}

double dlog_dnorm2(double h, double k, double rho) {
  const double s2 = 1 - rho * rho;
  const double quad = h * h - 2 * rho * h * k + k * k;
  return (h * k * s2 - rho * quad) / (s2 * s2) + rho / s2;
}

double dnorm2(double h, double k, double rho) {
  const double s2 = 1 - rho * rho;
  return std::exp(-(h * h - 2 * rho * h * k + k * k) / (2 * s2)) / (two_pi * std::sqrt(s2));
}

double bridge_slope(const Term& t, double r) {
  return t.coef * dnorm2(t.h, t.k, r / t.div) / t.div;
}

double bridge_curvature(const Term& t, double r, double slope) {
  return slope * dlog_dnorm2(t.h, t.k, r / t.div) / t.div;
}

double residual_var(const Term& t, double r, double prob, const NodeJoints* joint_at) {
  if (t.bb) return residual_var_bb(r, t.dj, t.dk, t.phi_h, t.phi_k, prob);
  if (r == 0) return residual_var_bc_at_zero(t.dj);
  if (joint_at != nullptr) return residual_var_bc(r, t.dj, prob, *joint_at);
  return residual_var_bc(r, t.dj, prob, NodeJoints(r));
}

NodeJoints::NodeJoints(double r) : plackett_(r) {
  const int m = plackett_.points();
  for (int j = 0; j < m; ++j) {
    half_inv_[j] = 0.5 / plackett_.cos2(j);
    slope_[j] = plackett_.sine(j) / plackett_.cos2(j);
    for (int i = 0; i < half; ++i) {
      const double z = normal_rule[outer_each + i].z;
      pair_[i][j] = std::exp(-(z * z) * half_inv_[j]);
    }
  }
}

// Node i (i < half) is positive, node normal_nodes - 1 - i its mirror; the
// mirror is taken at -z_i (the rule's mirrored nodes agree to 2e-15).
void NodeJoints::at(double delta, double p, const double* phi_z, double* out) const {
  const int m = plackett_.points();
  if (m == 0 || !(std::fabs(delta) <= direct_delta)) {
    for (int i = 0; i < normal_nodes; ++i) {
      out[i] = plackett_(delta, normal_rule[outer_each + i].z, p, phi_z[i]);
    }
    return;
  }
  double own[Phi2AtRho::most_points];  // weight exp(-delta^2 / (2 c2))
  for (int j = 0; j < m; ++j) own[j] = plackett_.weight(j) * std::exp(-(delta * delta) * half_inv_[j]);
  const double scale = plackett_.angle() / four_pi;
  for (int i = 0; i < half; ++i) {
    const double dz = delta * normal_rule[outer_each + i].z;
    double up = 0, down = 0;
    for (int j = 0; j < m; ++j) {
      const double cross = std::exp(dz * slope_[j]);
      const double common = own[j] * pair_[i][j];
      up += common * cross;
      down += common / cross;
    }
    const int mirror = normal_nodes - 1 - i;
    out[i] = phi_z[i] * p + scale * up;
    out[mirror] = phi_z[mirror] * p + scale * down;
  }
}

double residual_var_at_zero(const Term& t) {
  if (t.bb) return residual_var_bb(0.0, t.dj, t.dk, t.phi_h, t.phi_k, t.phi_h * t.phi_k);
  return residual_var_bc_at_zero(t.dj);
}

// With q = max(p0, 1 - p0) and Phi2(delta, z; r) between 0 and p0, each
// influence value of residual_var_bc() is at most (2 + |dF/dp0|) q + 2 |tau|
// in absolute value, so the integrand is at most its square, and the rule's
// weights sum to at most 1. |tau| is at most 2 p0 (1 - p0), the reach of any
// tau between a binary-type and a continuous column.
double residual_var_bc_bound(const Term& t, double r) {
  const double p0 = phi(t.dj);
  const double rho = r / std::sqrt(2.0);
  const double dfdp = 4 * phi(-rho * t.dj / std::sqrt(1 - rho * rho)) - 2;
  const double most = (2 + std::fabs(dfdp)) * std::max(p0, 1 - p0) + 4 * p0 * (1 - p0);
  return most * most * (1 + variance_bound_margin);
}

}  // namespace tavrek_kernels
