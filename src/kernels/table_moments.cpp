// The residual covariance of a grid of indicator terms at the model's table
// and its floored inverse (table_moments.h).
#include "table_moments.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "../tavrek_core.h"

namespace tavrek_kernels {
namespace {

// The most implicit QL steps an eigenvalue takes; they converge cubically,
// in two or three steps a value.
constexpr int ql_steps = 60;

// The table's cumulative probabilities C(a, b) = P(x <= level a, y <= level
// b), a in 0..rows + 1 and b in 0..cols + 1 (0: nothing, the last: all), from
// the terms' Phi2 at r (prob) and their margins.
struct Cumulative {
  const Term* terms;
  const double* prob;
  std::size_t rows, cols;
  double operator()(std::size_t a, std::size_t b) const {
    if (a == 0 || b == 0) return 0.0;
    if (a == rows + 1 && b == cols + 1) return 1.0;
    if (a == rows + 1) return terms[b - 1].phi_k;
    if (b == cols + 1) return terms[(a - 1) * cols].phi_h;
    return prob[(a - 1) * cols + (b - 1)];
  }
  // P(lo_a < x <= hi_a, lo_b < y <= hi_b) in cumulative indices; 0 when empty.
  double rectangle(std::size_t lo_a, std::size_t hi_a, std::size_t lo_b, std::size_t hi_b) const {
    if (lo_a >= hi_a || lo_b >= hi_b) return 0.0;
    return (*this)(hi_a, hi_b) - (*this)(lo_a, hi_b) - (*this)(hi_a, lo_b) + (*this)(lo_a, lo_b);
  }
};

// A term's influence on the cells of its collapsed 2 x 2 table, g[x side][y
// side] (side 0: at or below the threshold).
struct Influence {
  double g[2][2];
};

Influence influence_of(const Term& t, double r) {
  const double s = std::sqrt(1 - r * r);
  const double a = tavrek::phi((t.dk - r * t.dj) / s);
  const double b = tavrek::phi((t.dj - r * t.dk) / s);
  Influence out;
  out.g[0][0] = 2 * (1 - a - b);
  out.g[0][1] = -2 * a;
  out.g[1][0] = -2 * b;
  out.g[1][1] = 0.0;
  return out;
}

// The cumulative-index interval (lo, hi] of a side of a cut on an axis of
// `last` + 1 cumulative indices.
void side_interval(std::size_t cut, int side, std::size_t last, std::size_t& lo, std::size_t& hi) {
  lo = side == 0 ? 0 : cut;
  hi = side == 0 ? cut : last;
}

}  // namespace

bool term_grid(const Term* terms, std::size_t n, std::size_t& rows, std::size_t& cols) {
  if (n < 2) return false;
  for (std::size_t t = 0; t < n; ++t) {
    if (!terms[t].bb) return false;
  }
  cols = 1;
  while (cols < n && terms[cols].dj == terms[0].dj) ++cols;
  if (n % cols != 0) return false;
  rows = n / cols;
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      const Term& t = terms[i * cols + j];
      if (t.dj != terms[i * cols].dj || t.dk != terms[j].dk) return false;
      if (j > 0 && !(t.dk > terms[i * cols + j - 1].dk)) return false;
      if (i > 0 && !(t.dj > terms[(i - 1) * cols + j].dj)) return false;
    }
  }
  return true;
}

void residual_covariance(const Term* terms, std::size_t rows, std::size_t cols, double r,
                         const double* prob, double* work, double* sigma) {
  const std::size_t n = rows * cols;
  const Cumulative cum{terms, prob, rows, cols};
  // Each term's influences g00, g01, g10 and its mean E[g] over the model's
  // cells, into work.
  for (std::size_t t = 0; t < n; ++t) {
    const Influence f = influence_of(terms[t], r);
    const double p00 = prob[t];
    work[4 * t] = f.g[0][0];
    work[4 * t + 1] = f.g[0][1];
    work[4 * t + 2] = f.g[1][0];
    work[4 * t + 3] = f.g[0][0] * p00 + f.g[0][1] * (terms[t].phi_h - p00) +
                      f.g[1][0] * (terms[t].phi_k - p00);
  }
  auto g_of = [&](std::size_t t, int x_side, int y_side) {
    return x_side == 1 && y_side == 1 ? 0.0 : work[4 * t + 2 * x_side + y_side];
  };
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t cut_xs = s / cols + 1, cut_ys = s % cols + 1;
    for (std::size_t t = s; t < n; ++t) {
      const std::size_t cut_xt = t / cols + 1, cut_yt = t % cols + 1;
      double second = 0;
      for (int us = 0; us < 2; ++us) {
        for (int ut = 0; ut < 2; ++ut) {
          std::size_t lo_s, hi_s, lo_t, hi_t;
          side_interval(cut_xs, us, rows + 1, lo_s, hi_s);
          side_interval(cut_xt, ut, rows + 1, lo_t, hi_t);
          const std::size_t lo_a = std::max(lo_s, lo_t), hi_a = std::min(hi_s, hi_t);
          for (int vs = 0; vs < 2; ++vs) {
            for (int vt = 0; vt < 2; ++vt) {
              const double gg = g_of(s, us, vs) * g_of(t, ut, vt);
              if (gg == 0) continue;
              side_interval(cut_ys, vs, cols + 1, lo_s, hi_s);
              side_interval(cut_yt, vt, cols + 1, lo_t, hi_t);
              second += gg * cum.rectangle(lo_a, hi_a, std::max(lo_s, lo_t), std::min(hi_s, hi_t));
            }
          }
        }
      }
      sigma[s * n + t] = sigma[t * n + s] = second - work[4 * s + 3] * work[4 * t + 3];
    }
  }
}

namespace {

// Householder reduction of the symmetric matrix in v (row-major, n x n) to
// tridiagonal form, its diagonal into d and subdiagonal into e[1..n-1], the
// orthogonal transformation accumulated in v (Golub and Van Loan, 8.3.1;
// the arrangement of EISPACK's tred2).
void tridiagonalise(double* v, std::size_t n, double* d, double* e) {
  auto V = [v, n](std::size_t i, std::size_t j) -> double& { return v[i * n + j]; };
  for (std::size_t j = 0; j < n; ++j) d[j] = V(n - 1, j);
  for (std::size_t i = n - 1; i > 0; --i) {
    double scale = 0.0, h = 0.0;
    for (std::size_t k = 0; k < i; ++k) scale += std::fabs(d[k]);
    if (scale == 0.0) {
      e[i] = d[i - 1];
      for (std::size_t j = 0; j < i; ++j) {
        d[j] = V(i - 1, j);
        V(i, j) = 0.0;
        V(j, i) = 0.0;
      }
    } else {
      for (std::size_t k = 0; k < i; ++k) {
        d[k] /= scale;
        h += d[k] * d[k];
      }
      double f = d[i - 1];
      double g = std::sqrt(h);
      if (f > 0) g = -g;
      e[i] = scale * g;
      h -= f * g;
      d[i - 1] = f - g;
      for (std::size_t j = 0; j < i; ++j) e[j] = 0.0;
      for (std::size_t j = 0; j < i; ++j) {
        f = d[j];
        V(j, i) = f;
        g = e[j] + V(j, j) * f;
        for (std::size_t k = j + 1; k < i; ++k) {
          g += V(k, j) * d[k];
          e[k] += V(k, j) * f;
        }
        e[j] = g;
      }
      f = 0.0;
      for (std::size_t j = 0; j < i; ++j) {
        e[j] /= h;
        f += e[j] * d[j];
      }
      const double hh = f / (h + h);
      for (std::size_t j = 0; j < i; ++j) e[j] -= hh * d[j];
      for (std::size_t j = 0; j < i; ++j) {
        f = d[j];
        g = e[j];
        for (std::size_t k = j; k < i; ++k) V(k, j) -= (f * e[k] + g * d[k]);
        d[j] = V(i - 1, j);
        V(i, j) = 0.0;
      }
    }
    d[i] = h;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    V(n - 1, i) = V(i, i);
    V(i, i) = 1.0;
    const double h = d[i + 1];
    if (h != 0.0) {
      for (std::size_t k = 0; k <= i; ++k) d[k] = V(k, i + 1) / h;
      for (std::size_t j = 0; j <= i; ++j) {
        double g = 0.0;
        for (std::size_t k = 0; k <= i; ++k) g += V(k, i + 1) * V(k, j);
        for (std::size_t k = 0; k <= i; ++k) V(k, j) -= g * d[k];
      }
    }
    for (std::size_t k = 0; k <= i; ++k) V(k, i + 1) = 0.0;
  }
  for (std::size_t j = 0; j < n; ++j) {
    d[j] = V(n - 1, j);
    V(n - 1, j) = 0.0;
  }
  V(n - 1, n - 1) = 1.0;
  e[0] = 0.0;
}

// The eigenvalues of the tridiagonal matrix (d, e) into d and the
// eigenvectors into the columns of v (holding tridiagonalise()'s
// transformation), by implicit QL steps with Wilkinson-type shifts (Golub
// and Van Loan, 8.3.3; EISPACK's tql2), at most ql_steps a value.
bool tridiagonal_ql(double* v, std::size_t n, double* d, double* e) {
  auto V = [v, n](std::size_t i, std::size_t j) -> double& { return v[i * n + j]; };
  for (std::size_t i = 1; i < n; ++i) e[i - 1] = e[i];
  e[n - 1] = 0.0;
  double f = 0.0, top = 0.0;
  for (std::size_t l = 0; l < n; ++l) {
    top = std::max(top, std::fabs(d[l]) + std::fabs(e[l]));
    std::size_t m = l;
    while (m < n && !(std::fabs(e[m]) <= DBL_EPSILON * top)) ++m;
    if (m == n) return false;
    if (m > l) {
      int steps = 0;
      do {
        if (++steps > ql_steps) return false;
        double g = d[l];
        double p = (d[l + 1] - g) / (2.0 * e[l]);
        double r = std::sqrt(p * p + 1.0);
        if (p < 0) r = -r;
        d[l] = e[l] / (p + r);
        d[l + 1] = e[l] * (p + r);
        const double dl1 = d[l + 1];
        double h = g - d[l];
        for (std::size_t i = l + 2; i < n; ++i) d[i] -= h;
        f += h;
        p = d[m];
        double c = 1.0, c2 = 1.0, c3 = 1.0;
        const double el1 = e[l + 1];
        double s = 0.0, s2 = 0.0;
        for (std::size_t i = m; i-- > l;) {
          c3 = c2;
          c2 = c;
          s2 = s;
          g = c * e[i];
          h = c * p;
          r = std::sqrt(p * p + e[i] * e[i]);
          e[i + 1] = s * r;
          s = e[i] / r;
          c = p / r;
          p = c * d[i] - s * g;
          d[i + 1] = h + s * (c * g + s * d[i]);
          for (std::size_t k = 0; k < n; ++k) {
            h = V(k, i + 1);
            V(k, i + 1) = s * V(k, i) + c * h;
            V(k, i) = c * V(k, i) - s * h;
          }
        }
        p = -s * s2 * c3 * el1 * e[l] / dl1;
        e[l] = s * p;
        d[l] = c * p;
      } while (std::fabs(e[l]) > DBL_EPSILON * top);
    }
    d[l] += f;
    e[l] = 0.0;
  }
  return true;
}

}  // namespace

bool floored_inverse(double* sigma, std::size_t n, double relative, double absolute, double* values,
                     double* vectors, double* w) {
  // sigma's storage holds the subdiagonal.
  for (std::size_t i = 0; i < n * n; ++i) vectors[i] = sigma[i];
  tridiagonalise(vectors, n, values, sigma);
  if (!tridiagonal_ql(vectors, n, values, sigma)) return false;
  double top = values[0];
  for (std::size_t k = 1; k < n; ++k) top = std::max(top, values[k]);
  const double floor = std::max(std::max(relative * top, absolute), DBL_MIN);
  for (std::size_t k = 0; k < n; ++k) values[k] = 1 / std::max(values[k], floor);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      double sum = 0;
      for (std::size_t k = 0; k < n; ++k) sum += vectors[i * n + k] * values[k] * vectors[j * n + k];
      w[i * n + j] = w[j * n + i] = sum;
    }
  }
  return true;
}

}  // namespace tavrek_kernels
