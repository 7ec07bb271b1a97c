// A Chebyshev interpolant on one panel [a, b] and its antiderivative, for
// inverting a bridge given by its slope: one set of slope values then gives
// the bridge at every point of the panel, so the root of "bridge = tau" is
// found on the polynomial without further slope values.
//
// The interpolant through the m Chebyshev points of the first kind,
// u_k = cos(pi (k + 1/2) / m) on [-1, 1], is sum_j c_j T_j(u) with
// c_j = (2 / m) sum_k f(u_k) cos(pi j (k + 1/2) / m) (c_0 halved). Its
// antiderivative is sum_k C_k T_k(u), C_1 = c_0 - c_2 / 2 and
// C_k = (c_{k-1} - c_{k+1}) / (2 k) for k >= 2 (Clenshaw & Curtis 1960,
// Numerische Mathematik 2; Trefethen 2013, Approximation Theory and
// Approximation Practice, ch. 3 and 19), made 0 at u = -1. For a function
// analytic around the panel the c_j fall geometrically, so the last ones
// measure what the interpolant leaves out: a panel is trusted when its
// two last coefficients are below chebyshev_tol.
#ifndef TAVREK_KERNELS_CHEBYSHEV_H
#define TAVREK_KERNELS_CHEBYSHEV_H

#include <cmath>

namespace tavrek_kernels {

// Points per panel.
constexpr int chebyshev_nodes = 20;
// The largest absolute value of the two last coefficients of a trusted
// panel. The integral's error is about the panel's half-width times this.
constexpr double chebyshev_tol = 2e-14;

struct ChebyshevPanel {
  double a, b;                       // the panel
  double c[chebyshev_nodes];         // the interpolant's coefficients (c_0 halved)
  double C[chebyshev_nodes + 1];     // the antiderivative's, 0 at a
  double tail;                       // max(|c_{m-2}|, |c_{m-1}|)
};

// cos(pi j (k + 1/2) / m) for j, k < m.
struct ChebyshevTable {
  double cos_jk[chebyshev_nodes][chebyshev_nodes];
};

inline ChebyshevTable make_chebyshev_table() {
  constexpr double pi = 3.141592653589793;
  ChebyshevTable t;
  for (int j = 0; j < chebyshev_nodes; ++j) {
    for (int k = 0; k < chebyshev_nodes; ++k) {
      t.cos_jk[j][k] = std::cos(pi * j * (k + 0.5) / chebyshev_nodes);
    }
  }
  return t;
}

// Built once, on first use (thread-safe initialisation of a local static).
inline const ChebyshevTable& chebyshev_table() {
  static const ChebyshevTable table = make_chebyshev_table();
  return table;
}

// sum_{j < n} c_j T_j(u) by Clenshaw's recurrence.
inline double chebyshev_sum(const double* c, int n, double u) {
  double b1 = 0.0;
  double b2 = 0.0;
  for (int j = n - 1; j >= 1; --j) {
    const double b0 = 2.0 * u * b1 - b2 + c[j];
    b2 = b1;
    b1 = b0;
  }
  return u * b1 - b2 + c[0];
}

// The panel of f on [a, b]: m values of f, at the Chebyshev points.
template <typename F>
void chebyshev_fit(const F& f, double a, double b, ChebyshevPanel& p) {
  constexpr int m = chebyshev_nodes;
  const ChebyshevTable& table = chebyshev_table();
  p.a = a;
  p.b = b;
  const double mid = 0.5 * (a + b);
  const double half = 0.5 * (b - a);
  double value[m];
  // cos_jk[1][k] is the point u_k.
  for (int k = 0; k < m; ++k) value[k] = f(mid + half * table.cos_jk[1][k]);
  for (int j = 0; j < m; ++j) {
    double s = 0.0;
    for (int k = 0; k < m; ++k) s += value[k] * table.cos_jk[j][k];
    p.c[j] = (j == 0 ? 1.0 : 2.0) * s / m;
  }
  p.tail = std::fmax(std::fabs(p.c[m - 2]), std::fabs(p.c[m - 1]));
  p.C[0] = 0.0;
  for (int k = 1; k <= m; ++k) {
    const double before = k == 1 ? 2.0 * p.c[0] : p.c[k - 1];
    const double after = k + 1 < m ? p.c[k + 1] : 0.0;
    p.C[k] = (before - after) / (2.0 * k);
  }
  // At u = -1, T_k = (-1)^k.
  double at_start = 0.0;
  for (int k = 1; k <= m; ++k) at_start += (k % 2 == 0 ? 1.0 : -1.0) * p.C[k];
  p.C[0] = -at_start;
}

// The panel's u of x in [a, b].
inline double chebyshev_u(const ChebyshevPanel& p, double x) {
  return (2.0 * x - p.a - p.b) / (p.b - p.a);
}

// int_a^x f, x in [a, b].
inline double chebyshev_integral(const ChebyshevPanel& p, double x) {
  return 0.5 * (p.b - p.a) * chebyshev_sum(p.C, chebyshev_nodes + 1, chebyshev_u(p, x));
}

// The interpolant at x in [a, b].
inline double chebyshev_value(const ChebyshevPanel& p, double x) {
  return chebyshev_sum(p.c, chebyshev_nodes, chebyshev_u(p, x));
}

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_CHEBYSHEV_H
