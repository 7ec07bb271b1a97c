// Threshold derivatives of the truncated bridges (truncated_terms.h).
#include "truncated_terms.h"

#include <cmath>

#include "../tavrek_core.h"
#include "bridge_terms.h"
#include "mvn.h"

namespace tavrek_kernels {
namespace {

// The trivariate orthant is the family of mvn.h with blocks {0, 1} and {2}
// whose cross correlations are those of C divided by this point, taken at
// it: on the way from 0 the matrices are convex combinations of two positive
// definite ones (C, and C without its cross entries), so every conditional
// variance stays positive. Any point in (0, 1) serves.
constexpr double family_point = 0.5;

// The correlation matrix of a family at r.
template <int N>
void family_matrix(const OrthantFamily<N>& f, double r, double R[N][N]) {
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) R[i][j] = i == j ? 1.0 : 0.0;
  }
  R[0][1] = R[1][0] = f.within[0];
  if (N == 4) R[2][N - 1] = R[N - 1][2] = f.within[1];
  for (int i = 0; i < 2; ++i) {
    for (int j = 2; j < N; ++j) R[i][j] = R[j][i] = r * f.cross[i][j - 2];
  }
}

// P(Y > z) for the 2 or 3 conditional variables, correlations c (01, 02, 12).
double conditional_orthant(const double* z, const double* c, int dims) {
  if (dims == 2) return tavrek::bvn_upper(z[0], z[1], c[0]);
  return upper_orthant3(z, c[0], c[1], c[2]);
}

// dU(b; R(r)) / db_i = -phi(b_i) P(Y_rest > b_rest | Y_i = b_i).
template <int N>
double orthant_limit_slope(const OrthantFamily<N>& f, double r, int i) {
  double R[N][N];
  family_matrix(f, r, R);
  int rest[N - 1];
  int m = 0;
  for (int k = 0; k < N; ++k) {
    if (k != i) rest[m++] = k;
  }
  double z[N - 1], sd[N - 1];
  for (int u = 0; u < N - 1; ++u) {
    const double c = R[rest[u]][i];
    sd[u] = std::sqrt(1.0 - c * c);
    z[u] = (f.b[rest[u]] - c * f.b[i]) / sd[u];
  }
  // The conditional correlations (0, 1), (0, 2), (1, 2) of the others.
  double c[3] = {0.0, 0.0, 0.0};
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int k = 0; k < (N == 3 ? 1 : 3); ++k) {
    const int u = pairs[k][0];
    const int v = pairs[k][1];
    c[k] = (R[rest[u]][rest[v]] - R[rest[u]][i] * R[rest[v]][i]) / (sd[u] * sd[v]);
  }
  return -normal_density(f.b[i]) * conditional_orthant(z, c, N - 1);
}

// dF/db_i of coef (U(first) - U(second)), the second absent when !two.
template <int N>
double bridge_limit_slope(const OrthantFamily<N>& first, const OrthantFamily<N>& second,
                          bool two, double coef, double r, int i) {
  double s = orthant_limit_slope(first, r, i);
  if (two) s -= orthant_limit_slope(second, r, i);
  return coef * s;
}

}  // namespace

double upper_orthant3(const double b[3], double c01, double c02, double c12) {
  const OrthantFamily<3> f{{b[0], b[1], b[2]},
                           {c01, 0.0},
                           {{c02 / family_point}, {c12 / family_point}}};
  return orthant(f, family_point);
}

ThresholdSlopes truncated_threshold_slopes(TruncatedKind partner, double r, double d1, double d2) {
  const TruncatedBridge br = make_truncated_bridge(partner, d1, d2);
  ThresholdSlopes out{0.0, 0.0};
  if (br.dim == 4) {
    out.dd1 = bridge_limit_slope(br.first4, br.second4, br.two, br.coef, r, 0);
    out.dd2 = bridge_limit_slope(br.first4, br.second4, br.two, br.coef, r, 2);
    return out;
  }
  out.dd1 = bridge_limit_slope(br.first3, br.second3, br.two, br.coef, r, 0);
  if (partner == TruncatedKind::continuous) {
    // F = 4 U3 - 2 P(Z1 > d1, W1 > 0), and
    // dP(Z1 > d1, W1 > 0)/dd1 = -phi(d1) P(W1 > 0 | Z1 = d1) = -phi(d1) Phi(d1).
    out.dd1 += 2.0 * normal_density(d1) * tavrek::phi(d1);
  } else {
    out.dd2 = bridge_limit_slope(br.first3, br.second3, br.two, br.coef, r, 2);
  }
  return out;
}

}  // namespace tavrek_kernels
