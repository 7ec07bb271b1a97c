// The standard errors' per-row terms: each pair's linearisation
//   r_hat - r ~ sum_i psi_i,
//   psi_i = sum_t [2 c_t (S_t,i / (m_t - 1) - tau_t) / m_t]   (on the m_t rows term t's columns share)
//         + sum_t [d1_t g_col1(t),i + d2_t g_col2(t),i]        (thresholds, on the rows each observes)
// over the pair's terms t (pairs of observed columns), with S_t,i the
// Hoeffding sums of sign_sums.h, tau_t = sum_i S_t,i / (m_t (m_t - 1)) their
// tau-a, and g_j,i = (1(x_ij = 0) - Phi(delta_j)) / phi(delta_j) / n_j the
// influence of indicator column j's threshold delta_j = qnorm(share of 0s)
// over its n_j observed rows. The coefficients c_t, d1_t, d2_t come from
// term_coefficients() (the delta method through the bridges).
//
// Columns are sorted once each; pairs are split across threads, a pair's
// terms summed in their given order by one thread, so that results do not
// depend on the number of threads.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "boundary.h"
#include "bridge_terms.h"
#include "routines.h"
#include "sign_sums.h"
#include "threads.h"
#include "truncated_terms.h"

namespace tavrek_kernels {
namespace {

// The columns a set of terms reads, sorted, and their thresholds' influence.
struct SortedColumns {
  int n = 0;
  std::vector<int> slot;         // per column of X: its place among the used ones, or -1
  std::vector<int> order, rank, sorted_rank;  // n per used column
  std::vector<SortedColumn> columns;
  std::vector<double> at_zero, at_one;  // g_j at x = 0 and x = 1 (0 for a continuous column)
  std::vector<char> has_threshold;      // delta_j given
  // g_j by rank: few_values + 1 per column, g_j[0] = 0 for a missing value.
  std::vector<double> by_rank;
};

SortedColumns sort_columns(const double* X, int n, int n_cols, const double* delta,
                           const std::vector<int>& used, int threads) {
  SortedColumns out;
  out.n = n;
  out.slot.assign(n_cols, -1);
  const std::size_t k = used.size();
  for (std::size_t u = 0; u < k; ++u) out.slot[used[u]] = static_cast<int>(u);
  out.order.resize(k * n);
  out.rank.resize(k * n);
  out.sorted_rank.resize(k * n);
  out.columns.resize(k);
  out.at_zero.assign(k, 0.0);
  out.at_one.assign(k, 0.0);
  const bool finished = parallel_for(k, threads, [&](std::size_t u, std::size_t) {
    const double* x = X + static_cast<std::size_t>(used[u]) * n;
    int* order = out.order.data() + u * n;
    int* rank = out.rank.data() + u * n;
    int* sorted_rank = out.sorted_rank.data() + u * n;
    int observed = 0, distinct = 0;
    sort_column(x, n, order, rank, sorted_rank, observed, distinct);
    out.columns[u] = SortedColumn{order, rank, sorted_rank, n, observed, distinct};
  });
  if (!finished) throw interrupted();
  out.has_threshold.assign(k, 0);
  out.by_rank.assign(k * (few_values + 1), 0.0);
  for (std::size_t u = 0; u < k; ++u) {
    const double d = delta[used[u]];
    if (std::isnan(d)) continue;
    const SortedColumn& col = out.columns[u];
    const double p = tavrek::phi(d);
    const double density = normal_density(d);
    out.has_threshold[u] = 1;
    out.at_zero[u] = (1.0 - p) / density / col.observed;
    out.at_one[u] = (0.0 - p) / density / col.observed;
    if (col.distinct > few_values) continue;
    // Read off a row of each rank.
    const double* x = X + static_cast<std::size_t>(used[u]) * n;
    double* g = out.by_rank.data() + u * (few_values + 1);
    for (int t = 0; t < col.observed; ++t) {
      g[col.sorted_rank[t] + 1] = x[col.order[t]] == 0.0 ? out.at_zero[u] : out.at_one[u];
    }
  }
  return out;
}

// The terms of the pairs, as given (0-based columns).
struct Terms {
  const int* pair;  // 1-based
  const int* col1;  // 1-based
  const int* col2;
  const double* tau_coef;
  const double* d1;
  const double* d2;
  std::size_t size;
  // Each pair's terms, in their given order: first[q] to first[q + 1] in index.
  std::vector<std::size_t> first, index;
};

void group_by_pair(Terms& t, int n_pairs, int n_cols) {
  for (std::size_t i = 0; i < t.size; ++i) {
    if (t.pair[i] < 1 || t.pair[i] > n_pairs || t.col1[i] < 1 || t.col1[i] > n_cols ||
        t.col2[i] < 1 || t.col2[i] > n_cols) {
      throw std::invalid_argument("a term names a pair or column out of range");
    }
  }
  t.first.assign(n_pairs + 1, 0);
  for (std::size_t i = 0; i < t.size; ++i) ++t.first[t.pair[i]];
  for (int q = 0; q < n_pairs; ++q) t.first[q + 1] += t.first[q];
  std::vector<std::size_t> next(t.first.begin(), t.first.end() - 1);
  t.index.resize(t.size);
  for (std::size_t i = 0; i < t.size; ++i) t.index[next[t.pair[i] - 1]++] = i;
}

// Per-thread scratch: the sums' and each used column's summed threshold
// coefficient in the pair at hand (with the columns touched).
struct Worker {
  SignSumScratch sums;
  std::vector<double> threshold_coef;
  std::vector<int> touched;
  Worker(int n, std::size_t columns) : sums(n), threshold_coef(columns, 0.0) {}
};

// The threshold part of one side of a term: its coefficient d and its
// column's influence by rank (g[rank + 1], g[0] = 0 for a missing value),
// or g = nullptr where the column has no threshold or too many values.
struct Side {
  double d;
  const double* g;
  bool live() const { return d != 0.0 && g != nullptr; }
  double at(int rank) const { return d * g[rank + 1]; }
};

// Adds term i's tau part, 2 c (S / (m - 1) - tau) / m = alpha S + beta on the
// m shared rows, to acc, with the threshold parts of the sides it can take
// in the same pass: both with a contingency table (its cells include a
// missing value on either side), one side's when the other column has no
// gaps (its rows are then the shared rows). Returns which it took (bit 0:
// side 1, bit 1: side 2).
int add_tau_part(const SortedColumn& c1, const SortedColumn& c2, double c, Side s1, Side s2,
                 int n, SignSumScratch& w, double* acc) {
  // The sums read the column with fewer distinct values as b.
  const bool first_is_a = c1.distinct >= c2.distinct;
  const SortedColumn& a = first_is_a ? c1 : c2;
  const SortedColumn& b = first_is_a ? c2 : c1;
  const Side& side_a = first_is_a ? s1 : s2;
  const Side& side_b = first_is_a ? s2 : s1;
  const int bit_a = first_is_a ? 1 : 2;
  const int bit_b = first_is_a ? 2 : 1;
  if (a.distinct * b.distinct <= cell_limit) {
    const int m = cell_sums(a, b, n, w);
    const int cells = a.distinct * b.distinct;
    std::int64_t total = 0;
    for (int k = 0; k < cells; ++k) total += w.cells[k] * w.cell_s[k];
    const double md = m;
    const double tau = static_cast<double>(total) / (md * (md - 1.0));
    // By cell, with a first row and column for a missing value.
    const int Kb = b.distinct;
    const int stride = Kb + 1;
    // (K_a + 1)(K_b + 1) = K_a K_b + K_a + K_b + 1 cells, at most 2 cell_limit + 2.
    double value[2 * cell_limit + 2] = {0.0};
    for (int ka = 0; ka < a.distinct; ++ka) {
      for (int kb = 0; kb < Kb; ++kb) {
        const double sk = static_cast<double>(w.cell_s[ka * Kb + kb]);
        value[(ka + 1) * stride + kb + 1] = 2.0 * c * (sk / (md - 1.0) - tau) / md;
      }
    }
    int took = 0;
    if (side_a.live()) {
      for (int ka = 0; ka < a.distinct; ++ka) {
        for (int kb = -1; kb < Kb; ++kb) value[(ka + 1) * stride + kb + 1] += side_a.at(ka);
      }
      took |= bit_a;
    }
    if (side_b.live()) {
      for (int ka = -1; ka < a.distinct; ++ka) {
        for (int kb = 0; kb < Kb; ++kb) value[(ka + 1) * stride + kb + 1] += side_b.at(kb);
      }
      took |= bit_b;
    }
    for (int i = 0; i < n; ++i) acc[i] += value[(a.rank[i] + 1) * stride + b.rank[i] + 1];
    return took;
  }
  const int m = b.distinct <= few_values ? few_value_sums(a, b, w) : fenwick_sums(a, b, w);
  const double md = m;
  const double tau = static_cast<double>(w.total) / (md * (md - 1.0));
  const double alpha = 2.0 * c / (md * (md - 1.0));
  const double beta = -2.0 * c * tau / md;
  const int* rows = w.rows_at;
  const std::int64_t* s = w.s.data();
  // b's threshold on the shared rows, when they are all of b's rows.
  if (side_b.live() && a.observed == a.n && b.distinct <= few_values) {
    double value[few_values];
    for (int k = 0; k < b.distinct; ++k) value[k] = side_b.at(k) + beta;
    const int* seq_b = w.seq_b.data();
    for (int j = 0; j < m; ++j) acc[rows[j]] += alpha * static_cast<double>(s[j]) + value[seq_b[j]];
    return bit_b;
  }
  for (int j = 0; j < m; ++j) acc[rows[j]] += alpha * static_cast<double>(s[j]) + beta;
  return 0;
}

// Adds the threshold part of column slot u, with summed coefficient d, to acc.
void add_threshold_part(const SortedColumns& sc, const double* X, const std::vector<int>& used,
                        int u, double d, double* acc) {
  const int n = sc.n;
  const SortedColumn& col = sc.columns[u];
  if (col.distinct > few_values) {
    const double* x = X + static_cast<std::size_t>(used[u]) * n;
    const double g0 = d * sc.at_zero[u];
    const double g1 = d * sc.at_one[u];
    for (int i = 0; i < n; ++i) {
      if (col.rank[i] >= 0) acc[i] += x[i] == 0.0 ? g0 : g1;
    }
    return;
  }
  const Side side{d, sc.by_rank.data() + static_cast<std::size_t>(u) * (few_values + 1)};
  double value[few_values + 1] = {0.0};
  for (int k = 0; k < col.distinct; ++k) value[k + 1] = side.at(k);
  for (int i = 0; i < n; ++i) acc[i] += value[col.rank[i] + 1];
}

// Adds the pair q's psi to acc (n values): the terms' tau parts in their
// order, with the threshold parts they take in the same pass; then each
// column's remaining threshold part once, with its summed coefficient.
void add_pair_influence(const SortedColumns& sc, const double* X, const std::vector<int>& used,
                        const Terms& t, int q, Worker& w, double* acc) {
  for (std::size_t at = t.first[q]; at < t.first[q + 1]; ++at) {
    const std::size_t i = t.index[at];
    const int side_slot[2] = {sc.slot[t.col1[i] - 1], sc.slot[t.col2[i] - 1]};
    const double side_coef[2] = {t.d1[i], t.d2[i]};
    Side sides[2];
    for (int k = 0; k < 2; ++k) {
      const int u = side_slot[k];
      const bool ranked = sc.has_threshold[u] && sc.columns[u].distinct <= few_values;
      sides[k] = Side{side_coef[k],
                      ranked ? sc.by_rank.data() + static_cast<std::size_t>(u) * (few_values + 1)
                             : nullptr};
    }
    const int took = add_tau_part(sc.columns[side_slot[0]], sc.columns[side_slot[1]],
                                  t.tau_coef[i], sides[0], sides[1], sc.n, w.sums, acc);
    for (int side = 0; side < 2; ++side) {
      if (side_coef[side] == 0.0 || (took >> side & 1)) continue;
      const int u = side_slot[side];
      if (w.threshold_coef[u] == 0.0) w.touched.push_back(u);
      w.threshold_coef[u] += side_coef[side];
    }
  }
  for (int u : w.touched) {
    add_threshold_part(sc, X, used, u, w.threshold_coef[u], acc);
    w.threshold_coef[u] = 0.0;
  }
  w.touched.clear();
}

SEXP pair_influence(SEXP X_, SEXP delta_, SEXP pair_, SEXP col1_, SEXP col2_, SEXP tau_coef_,
                    SEXP d1_, SEXP d2_, SEXP n_pairs_, SEXP se_, SEXP threads_) {
  const int n = Rf_nrows(X_);
  const int n_cols = Rf_ncols(X_);
  const double* X = REAL(X_);
  const int n_pairs = Rf_asInteger(n_pairs_);
  const bool se = Rf_asLogical(se_) == TRUE;
  const int threads = Rf_asInteger(threads_);

  Terms t{INTEGER(pair_), INTEGER(col1_), INTEGER(col2_), REAL(tau_coef_), REAL(d1_), REAL(d2_),
          static_cast<std::size_t>(XLENGTH(pair_)), {}, {}};
  for (SEXP v : {col1_, col2_, tau_coef_, d1_, d2_}) {
    if (XLENGTH(v) != XLENGTH(pair_)) throw std::invalid_argument("the terms' columns differ in length");
  }
  if (n_pairs < 0 || XLENGTH(delta_) != n_cols) {
    throw std::invalid_argument("the thresholds do not match the columns");
  }
  group_by_pair(t, n_pairs, n_cols);
  std::vector<char> seen(n_cols, 0);
  for (std::size_t i = 0; i < t.size; ++i) seen[t.col1[i] - 1] = seen[t.col2[i] - 1] = 1;
  std::vector<int> used;
  for (int j = 0; j < n_cols; ++j) {
    if (seen[j]) used.push_back(j);
  }
  const SortedColumns sc = sort_columns(X, n, n_cols, REAL(delta_), used, threads);

  SEXP out = PROTECT(se ? Rf_allocVector(REALSXP, n_pairs) : Rf_allocMatrix(REALSXP, n, n_pairs));
  double* res = REAL(out);
  if (!se) std::fill(res, res + static_cast<std::size_t>(n) * n_pairs, 0.0);
  const std::size_t workers = std::max(1, std::min(threads, std::max(n_pairs, 1)));
  std::vector<Worker> scratch(workers, Worker(n, used.size()));
  std::vector<std::vector<double>> acc(se ? workers : 0, std::vector<double>(n, 0.0));
  const bool finished = parallel_for(n_pairs, threads, [&](std::size_t q, std::size_t worker) {
    const int pq = static_cast<int>(q);
    if (!se) {
      add_pair_influence(sc, X, used, t, pq, scratch[worker], res + q * n);
      return;
    }
    if (t.first[q] == t.first[q + 1]) {
      res[q] = NA_REAL;
      return;
    }
    double* a = acc[worker].data();
    add_pair_influence(sc, X, used, t, pq, scratch[worker], a);
    double squares = 0.0;
    for (int r = 0; r < n; ++r) {
      squares += a[r] * a[r];
      a[r] = 0.0;
    }
    res[q] = std::sqrt(squares);
  });
  if (!finished) throw interrupted();
  UNPROTECT(1);
  return out;
}

// Term kinds, as R codes them.
constexpr int kind_sine = 0;  // two continuous columns: the sine rule
constexpr int kind_bc = 1;    // a binary-type column (col1) and a continuous one
constexpr int kind_bb = 2;    // two binary-type columns
// A truncated column (col1) against a continuous, a binary-type or a
// truncated one: kind_truncated + the partner's TruncatedKind.
constexpr int kind_truncated = 2;
constexpr int kind_tt = kind_truncated + static_cast<int>(TruncatedKind::truncated);
bool is_truncated_kind(int kind) { return kind > kind_truncated && kind <= kind_tt; }

SEXP term_coefficients(SEXP kind_, SEXP pair_, SEXP weight_, SEXP r_, SEXP average_,
                       SEXP dj_, SEXP dk_, SEXP n_pairs_, SEXP bound_) {
  const R_xlen_t size = XLENGTH(kind_);
  const int* kind = INTEGER(kind_);
  const int* pair = INTEGER(pair_);
  const double* weight = REAL(weight_);
  const double* r = REAL(r_);
  const int* average = LOGICAL(average_);
  const double* dj = REAL(dj_);
  const double* dk = REAL(dk_);
  const int n_pairs = Rf_asInteger(n_pairs_);
  const double bound = Rf_asReal(bound_);

  for (SEXP v : {pair_, weight_, r_, average_, dj_, dk_}) {
    if (XLENGTH(v) != size) throw std::invalid_argument("the terms' columns differ in length");
  }
  for (R_xlen_t i = 0; i < size; ++i) {
    if (pair[i] < 1 || pair[i] > n_pairs) throw std::invalid_argument("a term names a pair out of range");
  }
  std::vector<double> slope(size, 0.0);
  // dF/ddj and dF/ddk of each truncated term.
  std::vector<ThresholdSlopes> truncated_dd(size, ThresholdSlopes{0.0, 0.0});
  std::vector<double> information(n_pairs, 0.0);  // sum_t w_t F_t'^2
  std::vector<int> count(n_pairs, 0);
  for (R_xlen_t i = 0; i < size; ++i) {
    if (kind[i] == kind_bc) slope[i] = bridge_bc_slope(r[i], dj[i]);
    if (kind[i] == kind_bb) slope[i] = bridge_bb_slope(r[i], dj[i], dk[i]);
    if (is_truncated_kind(kind[i]) && std::fabs(r[i]) < 1.0) {
      const auto partner = static_cast<TruncatedKind>(kind[i] - kind_truncated);
      slope[i] = truncated_slope(make_truncated_bridge(partner, dj[i], dk[i]), r[i]);
      truncated_dd[i] = truncated_threshold_slopes(partner, r[i], dj[i], dk[i]);
    }
    information[pair[i] - 1] += weight[i] * slope[i] * slope[i];
    ++count[pair[i] - 1];
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  const char* labels[3] = {"tau_coef", "d1", "d2"};
  double* col[3];
  for (int k = 0; k < 3; ++k) {
    SET_VECTOR_ELT(out, k, Rf_allocVector(REALSXP, size));
    SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    col[k] = REAL(VECTOR_ELT(out, k));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  for (R_xlen_t i = 0; i < size; ++i) {
    double share;
    if (kind[i] == kind_sine) {
      share = M_PI / 2.0 * std::sqrt(1.0 - r[i] * r[i]);
    } else if (average[i] == TRUE) {
      // The mean of the pair's inversions; one at the bound does not move.
      share = std::fabs(r[i]) < bound ? 1.0 / (count[pair[i] - 1] * slope[i]) : 0.0;
    } else {
      share = weight[i] * slope[i] / information[pair[i] - 1];
    }
    col[0][i] = share;
    col[1][i] = 0.0;
    col[2][i] = 0.0;
    if (kind[i] == kind_bc) col[1][i] = -share * bridge_bc_dd(r[i], dj[i]);
    if (kind[i] == kind_bb) {
      col[1][i] = -share * bridge_bb_ddj(r[i], dj[i], dk[i]);
      col[2][i] = -share * bridge_bb_ddj(r[i], dk[i], dj[i]);
    }
    if (is_truncated_kind(kind[i])) {
      col[1][i] = -share * truncated_dd[i].dd1;
      col[2][i] = -share * truncated_dd[i].dd2;
    }
  }
  UNPROTECT(2);
  return out;
}

}  // namespace
}  // namespace tavrek_kernels

extern "C" SEXP tk_pair_influence(SEXP X, SEXP delta, SEXP pair, SEXP col1, SEXP col2,
                                  SEXP tau_coef, SEXP d1, SEXP d2, SEXP n_pairs, SEXP se,
                                  SEXP threads) {
  return tavrek_kernels::call_boundary([&] {
    return tavrek_kernels::pair_influence(X, delta, pair, col1, col2, tau_coef, d1, d2, n_pairs,
                                          se, threads);
  });
}

extern "C" SEXP tk_term_coefficients(SEXP kind, SEXP pair, SEXP weight, SEXP r, SEXP average,
                                     SEXP dj, SEXP dk, SEXP n_pairs, SEXP bound) {
  return tavrek_kernels::call_boundary([&] {
    return tavrek_kernels::term_coefficients(kind, pair, weight, r, average, dj, dk, n_pairs,
                                             bound);
  });
}
