// Orthant probabilities of the structured families (mvn.h).
#include "mvn.h"

#include <cmath>

#include "../tavrek_core.h"

namespace tavrek_kernels {
namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;

// The Newton iteration for a Legendre root stops when a step is below this.
constexpr double legendre_root_tol = 1e-15;
constexpr int legendre_max_iter = 100;

// Gauss-Legendre rule: the roots of the Legendre polynomial P_m by Newton's
// method from Tricomi's approximation cos(pi (i - 1/4) / (m + 1/2)), P_m and
// its derivative by the three-term recurrence; weight 2 / ((1 - x^2) P_m'(x)^2)
// (Abramowitz & Stegun 25.4.29).
GaussLegendre make_rule() {
  GaussLegendre rule;
  constexpr int m = orthant_nodes;
  static_assert(m % 2 == 0, "nodes come in mirror pairs");
  for (int i = 0; i < (m + 1) / 2; ++i) {
    double x = std::cos(pi * (i + 0.75) / (m + 0.5));
    double dp = 1.0;
    for (int iter = 0; iter < legendre_max_iter; ++iter) {
      double p0 = 1.0;
      double p1 = x;
      for (int k = 2; k <= m; ++k) {
        const double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = m * (x * p1 - p0) / (x * x - 1);
      const double step = p1 / dp;
      x -= step;
      if (std::fabs(step) < legendre_root_tol) break;
    }
    const double w = 2.0 / ((1 - x * x) * dp * dp);
    rule.x[i] = x;
    rule.w[i] = w;
    rule.x[m - 1 - i] = -x;
    rule.w[m - 1 - i] = w;
  }
  return rule;
}

// phi2(h, k; rho), the standard bivariate normal density, |rho| < 1.
double dnorm2(double h, double k, double rho) {
  const double s2 = 1 - rho * rho;
  return std::exp(-(h * h - 2 * rho * h * k + k * k) / (2 * s2)) / (two_pi * std::sqrt(s2));
}

// Upper orthant probability of one normal variable, P(Y > b).
double upper1(double b) { return tavrek::phi(-b); }

// A symmetric correlation matrix at one point of a family.
template <int N>
struct Matrix {
  double m[N][N];
};

template <int N>
Matrix<N> at(const OrthantFamily<N>& f, double r) {
  Matrix<N> R;
  for (int i = 0; i < N; ++i) R.m[i][i] = 1.0;
  R.m[0][1] = R.m[1][0] = f.within[0];
  if (N == 4) R.m[2][N - 1] = R.m[N - 1][2] = f.within[1];
  for (int i = 0; i < 2; ++i) {
    for (int j = 2; j < N; ++j) R.m[i][j] = R.m[j][i] = r * f.cross[i][j - 2];
  }
  return R;
}

// P(Y_rest > b_rest | Y_i = b_i, Y_j = b_j) for the N - 2 other variables:
// with M the 2 x 2 block of (i, j), the conditional mean of Y_k is
// [R_ki, R_kj] M^-1 (b_i, b_j)' and its covariances R_kl minus
// [R_ki, R_kj] M^-1 [R_li, R_lj]'.
template <int N>
double conditional_upper(const Matrix<N>& R, const double* b, int i, int j) {
  const double rho = R.m[i][j];
  const double det = 1 - rho * rho;
  int rest[N - 2];
  int n_rest = 0;
  for (int k = 0; k < N; ++k) {
    if (k != i && k != j) rest[n_rest++] = k;
  }
  double wi[N - 2], wj[N - 2], z[N - 2], sd[N - 2];
  for (int u = 0; u < N - 2; ++u) {
    const int k = rest[u];
    wi[u] = (R.m[k][i] - rho * R.m[k][j]) / det;
    wj[u] = (R.m[k][j] - rho * R.m[k][i]) / det;
    const double var = 1.0 - (wi[u] * R.m[k][i] + wj[u] * R.m[k][j]);
    sd[u] = std::sqrt(var);
    z[u] = (b[k] - (wi[u] * b[i] + wj[u] * b[j])) / sd[u];
  }
  if (N == 3) return upper1(z[0]);
  const int k = rest[0];
  const int l = rest[N - 3];
  const double cov = R.m[k][l] - (wi[0] * R.m[l][i] + wj[0] * R.m[l][j]);
  return tavrek::bvn_upper(z[0], z[N - 3], cov / (sd[0] * sd[N - 3]));
}

}  // namespace

const GaussLegendre& orthant_rule() {
  // Built once, on first use (thread-safe initialisation of a local static).
  static const GaussLegendre rule = make_rule();
  return rule;
}

template <int N>
double orthant_at_zero(const OrthantFamily<N>& f) {
  const double first = tavrek::bvn_upper(f.b[0], f.b[1], f.within[0]);
  const double second =
      N == 3 ? upper1(f.b[2]) : tavrek::bvn_upper(f.b[2], f.b[N - 1], f.within[1]);
  return first * second;
}

template <int N>
double orthant_slope(const OrthantFamily<N>& f, double r) {
  const Matrix<N> R = at(f, r);
  double sum = 0.0;
  for (int i = 0; i < 2; ++i) {
    for (int j = 2; j < N; ++j) {
      const double c = f.cross[i][j - 2];
      if (c == 0.0) continue;
      sum += c * dnorm2(f.b[i], f.b[j], R.m[i][j]) * conditional_upper(R, f.b, i, j);
    }
  }
  return sum;
}

template double orthant_at_zero<3>(const OrthantFamily<3>&);
template double orthant_at_zero<4>(const OrthantFamily<4>&);
template double orthant_slope<3>(const OrthantFamily<3>&, double);
template double orthant_slope<4>(const OrthantFamily<4>&, double);

}  // namespace tavrek_kernels
