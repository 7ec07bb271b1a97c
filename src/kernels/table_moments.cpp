// The residual covariance of a grid of indicator terms at the model's table
// and its floored inverse (table_moments.h).
#include "table_moments.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "../tavrek_core.h"

namespace tavrek_kernels {
namespace {

// Jacobi sweeps stop once the off-diagonal mass is below jacobi_rest times
// the whole matrix's (squares summed), or after jacobi_sweeps sweeps; a
// symmetric matrix of a pair's size converges in well under ten.
constexpr double jacobi_rest = 1e-30;
constexpr int jacobi_sweeps = 64;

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

void symmetric_eigen(double* a, std::size_t n, double* values, double* vectors) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) vectors[i * n + j] = i == j ? 1.0 : 0.0;
  }
  double total = 0;
  for (std::size_t i = 0; i < n * n; ++i) total += a[i] * a[i];
  for (int sweep = 0; sweep < jacobi_sweeps; ++sweep) {
    double off = 0;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    }
    if (!(off > jacobi_rest * total)) break;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (apq == 0) continue;
        // The rotation that zeroes a_pq, its tangent the smaller root of
        // t^2 + 2 theta t - 1 = 0 (Golub and Van Loan, Algorithm 8.5.1).
        const double theta = (a[q * n + q] - a[p * n + p]) / (2 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double kp = a[k * n + p], kq = a[k * n + q];
          a[k * n + p] = c * kp - s * kq;
          a[k * n + q] = s * kp + c * kq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double pk = a[p * n + k], qk = a[q * n + k];
          a[p * n + k] = c * pk - s * qk;
          a[q * n + k] = s * pk + c * qk;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double kp = vectors[k * n + p], kq = vectors[k * n + q];
          vectors[k * n + p] = c * kp - s * kq;
          vectors[k * n + q] = s * kp + c * kq;
        }
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = a[i * n + i];
}

void floored_inverse(double* sigma, std::size_t n, double relative, double absolute, double* values,
                     double* vectors, double* w) {
  symmetric_eigen(sigma, n, values, vectors);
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
}

}  // namespace tavrek_kernels
