// The standard errors' per-row terms: each pair's linearisation
//   r_hat - r ~ sum_i psi_i,
//   psi_i = sum_t [2 c_t (S_t,i / (m_t - 1) - tau_t) / m_t]   (on the m_t rows term t's columns share)
//         + sum_t [d1_t g_col1(t),i + d2_t g_col2(t),i]        (thresholds, on the rows each observes)
// over the pair's terms t (pairs of observed columns), with S_t,i the
// Hoeffding sums of sign_sums.h, tau_t = sum_i S_t,i / (m_t (m_t - 1)) their
// tau-a, and g_j,i = (1(x_ij = 0) - Phi(delta_j)) / phi(delta_j) / n_j the
// influence of indicator column j's threshold delta_j = qnorm(share of 0s)
// over its n_j observed rows. The coefficients c_t, d1_t, d2_t come from
// term_coefficients() (the delta method through the bridges). A term of two
// truncated columns with block coefficient b_t != 0, whose tau takes the
// Kendall sum within its both-nonzero rows apart (R/truncated.R), adds b_t
// times the per-row terms of that part (add_block_part()), from S11_t,i,
// the Hoeffding sums over the rows where both columns are above their
// smallest values, read off the columns' above-minimum versions (their
// smallest value read as missing).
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
#include "truncated.h"
#include "truncated_terms.h"

namespace tavrek_kernels {
namespace {

// The columns a set of terms reads, sorted, and their thresholds' influence.
struct SortedColumns {
  int n = 0;
  std::vector<int> slot;         // per column of X: its place among the used ones, or -1
  std::vector<int> order, rank, sorted_rank;  // n per used column
  std::vector<SortedColumn> columns;  // the used columns, then the above-minimum versions
  std::vector<int> above_slot;  // per used column: its above-minimum version's place, or -1
  std::vector<double> at_zero, at_one;  // g_j at x = 0 and x = 1 (0 for a continuous column)
  std::vector<char> has_threshold;      // delta_j given
  // g_j by rank: few_values + 1 per column, g_j[0] = 0 for a missing value.
  std::vector<double> by_rank;
  // n per used column of at most few_values distinct values: its ranks in
  // a byte (-1 where missing), a quarter of the int ranks' cache lines for
  // the rows read out of another column's order.
  std::vector<std::int8_t> small_rank;
};

// above: the places among `used` of the columns that also need their
// above-minimum versions.
SortedColumns sort_columns(const double* X, int n, int n_cols, const double* delta,
                           const std::vector<int>& used, const std::vector<int>& above,
                           int threads) {
  SortedColumns out;
  out.n = n;
  out.slot.assign(n_cols, -1);
  const std::size_t k = used.size();
  const std::size_t all = k + above.size();
  for (std::size_t u = 0; u < k; ++u) out.slot[used[u]] = static_cast<int>(u);
  out.above_slot.assign(k, -1);
  for (std::size_t v = 0; v < above.size(); ++v) out.above_slot[above[v]] = static_cast<int>(k + v);
  out.order.resize(all * n);
  out.rank.resize(all * n);
  out.sorted_rank.resize(all * n);
  out.columns.resize(all);
  out.small_rank.assign(all * n, -1);
  out.at_zero.assign(k, 0.0);
  out.at_one.assign(k, 0.0);
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(std::max(threads, 1), all));
  std::vector<std::vector<ValueRow>> entries(workers, std::vector<ValueRow>(n));
  // A column with its smallest value read as missing, per worker.
  std::vector<std::vector<double>> copies(above.empty() ? 0 : workers, std::vector<double>(n));
  const bool finished = parallel_for(all, threads, [&](std::size_t u, std::size_t worker) {
    const double* x = X + static_cast<std::size_t>(used[u < k ? u : above[u - k]]) * n;
    if (u >= k) {
      double* copy = copies[worker].data();
      std::copy(x, x + n, copy);
      drop_minimum(copy, static_cast<std::size_t>(n));
      x = copy;
    }
    int* order = out.order.data() + u * n;
    int* rank = out.rank.data() + u * n;
    int* sorted_rank = out.sorted_rank.data() + u * n;
    int observed = 0, distinct = 0;
    sort_column(x, n, order, rank, sorted_rank, entries[worker].data(), observed, distinct);
    out.columns[u] = SortedColumn{order, rank, sorted_rank, n, observed, distinct};
    if (distinct <= few_values) {
      std::int8_t* small = out.small_rank.data() + u * n;
      for (int i = 0; i < n; ++i) small[i] = static_cast<std::int8_t>(rank[i]);
    }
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
  const double* block;  // the block coefficients b_t (0: none)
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
//
// The most columns, and cells of their joint table (each column's distinct
// values and a missing one), of a pair of few-valued columns that
// joint_influence() takes: two 4-level ordinals' 3 + 3 indicators have
// 3^6 = 729 cells; a table of 4096 cells is cleared at the cost of a few
// hundred rows.
constexpr int joint_columns = 8;
constexpr int joint_limit = 4096;

// Per-thread scratch for the pair at hand: the sums', each used column's
// summed threshold coefficient (with the columns touched), the rows' cells
// of the joint table with the cells' counts and psi (kept 0 between pairs)
// and the cells seen, and psi in a column's order.
struct Worker {
  SignSumScratch sums;
  std::vector<double> threshold_coef;
  std::vector<int> touched;
  std::vector<int> keys, hist, seen;
  std::vector<double> joint, sorted;
  double squares = 0.0;  // sum of psi^2 over the rows, where only that is asked for
  Worker(int n, std::size_t columns)
      : sums(n), threshold_coef(columns, 0.0), keys(n), hist(joint_limit, 0), joint(joint_limit, 0.0),
        sorted(n) {
    seen.reserve(joint_limit);
  }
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

// A term's part of psi by cell of the K_a x K_b table of its columns a and b
// (cells and cell_s as cell_sums() gives them, m shared rows), with a first
// row and column for a missing value: value[(ka + 1)(K_b + 1) + kb + 1] the
// tau part 2 c (S / (m - 1) - tau) / m, plus the threshold parts of the
// sides that are live. Returns the bits of those sides.
int cell_values(int Ka, int Kb, int m, const std::int64_t* cells, const std::int64_t* cell_s,
                double c, const Side& side_a, const Side& side_b, int bit_a, int bit_b,
                double* value) {
  std::int64_t total = 0;
  for (int k = 0; k < Ka * Kb; ++k) total += cells[k] * cell_s[k];
  const double md = m;
  const double tau = static_cast<double>(total) / (md * (md - 1.0));
  const int stride = Kb + 1;
  std::fill(value, value + (Ka + 1) * stride, 0.0);
  for (int ka = 0; ka < Ka; ++ka) {
    for (int kb = 0; kb < Kb; ++kb) {
      const double sk = static_cast<double>(cell_s[ka * Kb + kb]);
      value[(ka + 1) * stride + kb + 1] = 2.0 * c * (sk / (md - 1.0) - tau) / md;
    }
  }
  int took = 0;
  if (side_a.live()) {
    for (int ka = 0; ka < Ka; ++ka) {
      for (int kb = -1; kb < Kb; ++kb) value[(ka + 1) * stride + kb + 1] += side_a.at(ka);
    }
    took |= bit_a;
  }
  if (side_b.live()) {
    for (int ka = -1; ka < Ka; ++ka) {
      for (int kb = 0; kb < Kb; ++kb) value[(ka + 1) * stride + kb + 1] += side_b.at(kb);
    }
    took |= bit_b;
  }
  return took;
}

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
    // (K_a + 1)(K_b + 1) = K_a K_b + K_a + K_b + 1 cells, at most 2 cell_limit + 2.
    double value[2 * cell_limit + 2];
    const int took = cell_values(a.distinct, b.distinct, m, w.cells.data(), w.cell_s.data(), c,
                                 side_a, side_b, bit_a, bit_b, value);
    const int stride = b.distinct + 1;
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

// Adds the block part of a term of columns c1 and c2 (with above-minimum
// versions p1 and p2) and coefficient c to acc: c times the per-row terms of
// E = T / (m^2 (m11 - 1)), the block's part of the term's tau beyond the V
// form (R/truncated.R), on the m rows c1 and c2 share. T = sum_i S11_i over
// the m11 rows of the block (those p1 and p2 share), S11_i from their sums
// (read as add_tau_part() reads a pair); T / (m (m - 1)) is a U-statistic,
// whose terms are 2 (S11_i / (m - 1) - T / (m (m - 1))) / m, and m11 a
// count of the rows, with terms b_i - m11 / m (b_i = 1 in the block), so
//   dE_i = 2 (S11_i - T / m) / (m^2 (m11 - 1)) - T (b_i - m11 / m) / (m^2 (m11 - 1)^2).
// Where p1 or p2 takes a single value there, or m11 < 2, E is 0, and so is
// the part.
void add_block_part(const SortedColumn& c1, const SortedColumn& c2, const SortedColumn& p1,
                    const SortedColumn& p2, double c, int n, SignSumScratch& w, double* acc) {
  if (p1.distinct < 2 || p2.distinct < 2) return;
  const bool first_is_a = p1.distinct >= p2.distinct;
  const SortedColumn& pa = first_is_a ? p1 : p2;
  const SortedColumn& pb = first_is_a ? p2 : p1;
  const bool by_cell = pa.distinct * pb.distinct <= cell_limit;
  std::int64_t total = 0;
  int m11;
  if (by_cell) {
    m11 = cell_sums(pa, pb, n, w);
    for (int k = 0; k < pa.distinct * pb.distinct; ++k) total += w.cells[k] * w.cell_s[k];
  } else {
    m11 = pb.distinct <= few_values ? few_value_sums(pa, pb, w) : fenwick_sums(pa, pb, w);
    total = w.total;
  }
  if (m11 < 2) return;
  int m = 0;
  for (int i = 0; i < n; ++i) m += c1.rank[i] >= 0 && c2.rank[i] >= 0;
  const double md = m;
  const double t = static_cast<double>(total);
  const double scale = md * md * (m11 - 1.0);
  const double alpha = 2.0 * c / scale;              // per unit of S11_i
  const double in_block = -c * t / (scale * (m11 - 1.0));  // per unit of b_i
  const double base = -alpha * t / md - in_block * (m11 / md);
  for (int i = 0; i < n; ++i) {
    if (c1.rank[i] < 0 || c2.rank[i] < 0) continue;
    acc[i] += base;
    if (pa.rank[i] >= 0 && pb.rank[i] >= 0) acc[i] += in_block;
  }
  if (by_cell) {
    const int Kb = pb.distinct;
    for (int i = 0; i < n; ++i) {
      if (pa.rank[i] >= 0 && pb.rank[i] >= 0) {
        acc[i] += alpha * static_cast<double>(w.cell_s[pa.rank[i] * Kb + pb.rank[i]]);
      }
    }
    return;
  }
  for (int j = 0; j < m11; ++j) acc[w.rows_at[j]] += alpha * static_cast<double>(w.s[j]);
}

// Whether a term of the pair q has a block part.
bool has_block(const Terms& t, int q) {
  for (std::size_t at = t.first[q]; at < t.first[q + 1]; ++at) {
    if (t.block[t.index[at]] != 0.0) return true;
  }
  return false;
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

// The two sides of term i: its columns' places among the used ones, their
// threshold parts (g = nullptr where a column has no threshold or too many
// values) and their coefficients.
struct TermSides {
  int slot[2];
  double coef[2];
  Side side[2];
};

TermSides term_sides(const SortedColumns& sc, const Terms& t, std::size_t i) {
  TermSides out{{sc.slot[t.col1[i] - 1], sc.slot[t.col2[i] - 1]}, {t.d1[i], t.d2[i]}, {}};
  for (int k = 0; k < 2; ++k) {
    const int u = out.slot[k];
    const bool ranked = sc.has_threshold[u] && sc.columns[u].distinct <= few_values;
    out.side[k] = Side{out.coef[k], ranked ? sc.by_rank.data() + static_cast<std::size_t>(u) * (few_values + 1)
                                           : nullptr};
  }
  return out;
}

// Adds the coefficient of a side whose threshold part a term did not take
// (bit `side` of took clear) to its column's sum.
void defer_threshold(const TermSides& ts, int took, Worker& w) {
  for (int side = 0; side < 2; ++side) {
    if (ts.coef[side] == 0.0 || (took >> side & 1)) continue;
    const int u = ts.slot[side];
    if (w.threshold_coef[u] == 0.0) w.touched.push_back(u);
    w.threshold_coef[u] += ts.coef[side];
  }
}

// A pair whose columns all have at most few_values distinct values (binary
// and ordinal variables' indicators): psi depends on a row only through its
// cell of the columns' joint table, so each term's table is read off the
// joint one and its part of psi added by cell, the rows visited once to
// find their cells and once to add psi, or with `squares` only to set
// w.squares from the cells' counts. The same sums as add_tau_part()'s
// tables, added in the same order. Returns false, having done nothing,
// where the pair has more columns or cells than that.
bool joint_influence(const SortedColumns& sc, const Terms& t, int q, bool squares, Worker& w,
                     double* acc) {
  const std::size_t first = t.first[q], last = t.first[q + 1];
  if (first == last) return false;
  int cols[joint_columns], radix[joint_columns];
  int n_cols = 0, cells = 1;
  auto place = [&](int u) {  // u's place among cols, or -1
    for (int c = 0; c < n_cols; ++c) {
      if (cols[c] == u) return c;
    }
    return -1;
  };
  for (std::size_t at = first; at < last; ++at) {
    const std::size_t i = t.index[at];
    for (int u : {sc.slot[t.col1[i] - 1], sc.slot[t.col2[i] - 1]}) {
      if (place(u) >= 0) continue;
      const int distinct = sc.columns[u].distinct;
      if (n_cols == joint_columns || distinct > few_values) return false;
      if (cells * (distinct + 1) > joint_limit) return false;
      cols[n_cols] = u;
      radix[n_cols++] = cells;
      cells *= distinct + 1;
    }
  }
  const int n = sc.n;
  int* keys = w.keys.data();
  int* hist = w.hist.data();
  double* joint = w.joint.data();
  std::fill(keys, keys + n, 0);
  for (int c = 0; c < n_cols; ++c) {
    const std::int8_t* rank = sc.small_rank.data() + static_cast<std::size_t>(cols[c]) * n;
    const int r = radix[c];
    for (int i = 0; i < n; ++i) keys[i] += (rank[i] + 1) * r;
  }
  for (int i = 0; i < n; ++i) {
    if (hist[keys[i]]++ == 0) w.seen.push_back(keys[i]);
  }
  // A column's rank in a cell, -1 where missing.
  auto digit = [&](int key, int c) { return key / radix[c] % (sc.columns[cols[c]].distinct + 1) - 1; };
  for (std::size_t at = first; at < last; ++at) {
    const std::size_t i = t.index[at];
    const TermSides ts = term_sides(sc, t, i);
    const bool first_is_a = sc.columns[ts.slot[0]].distinct >= sc.columns[ts.slot[1]].distinct;
    const int ca = place(ts.slot[first_is_a ? 0 : 1]);
    const int cb = place(ts.slot[first_is_a ? 1 : 0]);
    const int Ka = sc.columns[cols[ca]].distinct, Kb = sc.columns[cols[cb]].distinct;
    std::int64_t* table = w.sums.cells.data();
    std::fill(table, table + Ka * Kb, 0);
    int m = 0;
    for (int key : w.seen) {
      const int ra = digit(key, ca), rb = digit(key, cb);
      if (ra >= 0 && rb >= 0) {
        table[ra * Kb + rb] += hist[key];
        m += hist[key];
      }
    }
    cell_sign_sums(Ka, Kb, table, w.sums.cell_s.data());
    double value[2 * cell_limit + 2];
    const int took = cell_values(Ka, Kb, m, table, w.sums.cell_s.data(), t.tau_coef[i],
                                 ts.side[first_is_a ? 0 : 1], ts.side[first_is_a ? 1 : 0],
                                 first_is_a ? 1 : 2, first_is_a ? 2 : 1, value);
    const int stride = Kb + 1;
    for (int key : w.seen) joint[key] += value[(digit(key, ca) + 1) * stride + digit(key, cb) + 1];
    defer_threshold(ts, took, w);
  }
  for (int u : w.touched) {
    const Side side{w.threshold_coef[u], sc.by_rank.data() + static_cast<std::size_t>(u) * (few_values + 1)};
    double value[few_values + 1] = {0.0};
    for (int k = 0; k < sc.columns[u].distinct; ++k) value[k + 1] = side.at(k);
    const int c = place(u);
    for (int key : w.seen) joint[key] += value[digit(key, c) + 1];
    w.threshold_coef[u] = 0.0;
  }
  w.touched.clear();
  if (squares) {
    w.squares = 0.0;
    for (int key : w.seen) w.squares += hist[key] * (joint[key] * joint[key]);
  } else {
    for (int i = 0; i < n; ++i) acc[i] += joint[keys[i]];
  }
  for (int key : w.seen) {
    hist[key] = 0;
    joint[key] = 0.0;
  }
  w.seen.clear();
  return true;
}

// The column a of term i with more distinct values and the other, b, as
// add_tau_part() reads them (0 or 1: which side each is).
struct TermOrder {
  int a, b;
};

TermOrder term_order(const SortedColumns& sc, const TermSides& ts) {
  const bool first_is_a = sc.columns[ts.slot[0]].distinct >= sc.columns[ts.slot[1]].distinct;
  return first_is_a ? TermOrder{0, 1} : TermOrder{1, 0};
}

// An untied column a without gaps against two-valued columns, one per term
// (a continuous variable against a binary or an ordinal one's indicators),
// whose thresholds' parts the terms take: psi in a's order in w.sorted, the
// terms' S from one sweep of a's order (IndicatorSweep) and each term's tau
// from its rank sum beforehand, added in the terms' order as add_tau_part()
// adds them. Returns a's order, or nullptr, having done nothing, for any
// other pair.
const int* indicator_influence(const SortedColumns& sc, const Terms& t, int q, Worker& w) {
  const std::size_t first = t.first[q], last = t.first[q + 1];
  if (first == last) return nullptr;
  int slot_a = -1;
  for (std::size_t at = first; at < last; ++at) {
    const TermSides ts = term_sides(sc, t, t.index[at]);
    const TermOrder o = term_order(sc, ts);
    const SortedColumn& a = sc.columns[ts.slot[o.a]];
    const SortedColumn& b = sc.columns[ts.slot[o.b]];
    if (at == first) slot_a = ts.slot[o.a];
    if (ts.slot[o.a] != slot_a || b.distinct != 2 || a.distinct * b.distinct <= cell_limit ||
        a.observed != a.n || a.distinct != a.observed || ts.coef[o.a] != 0.0 ||
        (ts.coef[o.b] != 0.0 && !ts.side[o.b].live())) {
      return nullptr;
    }
  }
  const int n = sc.n;
  const SortedColumn& a = sc.columns[slot_a];
  double* out = w.sorted.data();
  // Term by term: each adds to every row in the terms' order, as add_tau_part() does.
  for (std::size_t at = first; at < last; ++at) {
    const std::size_t i = t.index[at];
    const TermSides ts = term_sides(sc, t, i);
    const TermOrder o = term_order(sc, ts);
    const SortedColumn& b = sc.columns[ts.slot[o.b]];
    const std::int8_t* rb = sc.small_rank.data() + static_cast<std::size_t>(ts.slot[o.b]) * n;
    // The 1s' places in a's order among the shared rows (b's rows).
    std::int64_t places = 0, u = 0;
    if (b.observed == n) {
      for (int r = 0; r < n; ++r) {
        const std::int64_t one = rb[r];
        places += one * a.rank[r];
        u += one;
      }
    } else {
      std::int64_t shared = 0;
      for (int j = 0; j < n; ++j) {
        const int r = rb[a.order[j]];
        if (r < 0) continue;
        places += r * shared;
        u += r;
        ++shared;
      }
    }
    const std::int64_t m = b.observed, l = m - u;
    const double md = static_cast<double>(m);
    const double c = t.tau_coef[i];
    const double tau = static_cast<double>(indicator_total(places, u, l)) / (md * (md - 1.0));
    const double beta = -2.0 * c * tau / md;
    const double alpha = 2.0 * c / (md * (md - 1.0));
    double value[2];
    for (int v = 0; v < 2; ++v) value[v] = ts.side[o.b].live() ? ts.side[o.b].at(v) + beta : beta;
    IndicatorSweep sweep{{l, u}};
    if (b.observed == n && at == first) {
      // The first term sets psi: 0 + its part, as an addition to 0 would.
      for (int j = 0; j < n; ++j) {
        const int r = rb[a.order[j]];
        out[j] = 0.0 + (alpha * static_cast<double>(sweep.next(r)) + value[r]);
      }
    } else if (b.observed == n) {
      for (int j = 0; j < n; ++j) {
        const int r = rb[a.order[j]];
        out[j] += alpha * static_cast<double>(sweep.next(r)) + value[r];
      }
    } else {
      if (at == first) std::fill(out, out + n, 0.0);
      for (int j = 0; j < n; ++j) {
        const int r = rb[a.order[j]];
        if (r >= 0) out[j] += alpha * static_cast<double>(sweep.next(r)) + value[r];
      }
    }
  }
  return a.order;
}

// A pair of one term of two untied columns without gaps and no threshold
// part (the sine rule's continuous variables): psi in a's order in
// w.sorted from untied_sums(). Returns a's order, or nullptr for any other
// pair.
const int* untied_influence(const SortedColumns& sc, const Terms& t, int q, Worker& w) {
  if (t.first[q + 1] - t.first[q] != 1) return nullptr;
  const std::size_t i = t.index[t.first[q]];
  const TermSides ts = term_sides(sc, t, i);
  const TermOrder o = term_order(sc, ts);
  const SortedColumn& a = sc.columns[ts.slot[o.a]];
  const SortedColumn& b = sc.columns[ts.slot[o.b]];
  for (const SortedColumn* col : {&a, &b}) {
    if (col->observed != col->n || col->distinct != col->observed) return nullptr;
  }
  if (b.distinct <= few_values || ts.coef[0] != 0.0 || ts.coef[1] != 0.0) return nullptr;
  const int m = untied_sums(a, b, w.sums);
  const double md = m;
  const double c = t.tau_coef[i];
  const double tau = static_cast<double>(w.sums.total) / (md * (md - 1.0));
  const double alpha = 2.0 * c / (md * (md - 1.0));
  const double beta = -2.0 * c * tau / md;
  const std::int64_t* s = w.sums.s.data();
  for (int j = 0; j < m; ++j) w.sorted[j] = alpha * static_cast<double>(s[j]) + beta;
  return a.order;
}

// Where add_pair_influence() left a pair's psi: added to acc, in a
// column's order in w.sorted (n values, the column's order returned with
// it), or only its sum of squares in w.squares.
enum class PsiAt { acc, sorted, squares };

struct PairPsi {
  PsiAt at;
  const int* rows;  // for PsiAt::sorted
};

// Adds the pair q's psi to acc (n values): the terms' tau parts in their
// order, with the threshold parts they take in the same pass; then each
// column's remaining threshold part once, with its summed coefficient.
// The pairs that joint_influence(), indicator_influence() and
// untied_influence() take may leave it elsewhere (`squares`: only the sum
// of squares is asked for); a pair with a block part takes none of them.
PairPsi add_pair_influence(const SortedColumns& sc, const double* X, const std::vector<int>& used,
                           const Terms& t, int q, bool squares, Worker& w, double* acc) {
  if (!has_block(t, q)) {
    if (joint_influence(sc, t, q, squares, w, acc)) return {squares ? PsiAt::squares : PsiAt::acc, nullptr};
    if (const int* rows = indicator_influence(sc, t, q, w)) return {PsiAt::sorted, rows};
    if (const int* rows = untied_influence(sc, t, q, w)) return {PsiAt::sorted, rows};
  }
  for (std::size_t at = t.first[q]; at < t.first[q + 1]; ++at) {
    const std::size_t i = t.index[at];
    const TermSides ts = term_sides(sc, t, i);
    const SortedColumn& c1 = sc.columns[ts.slot[0]];
    const SortedColumn& c2 = sc.columns[ts.slot[1]];
    const int took = add_tau_part(c1, c2, t.tau_coef[i], ts.side[0], ts.side[1], sc.n, w.sums, acc);
    defer_threshold(ts, took, w);
    if (t.block[i] != 0.0) {
      add_block_part(c1, c2, sc.columns[sc.above_slot[ts.slot[0]]],
                     sc.columns[sc.above_slot[ts.slot[1]]], t.block[i], sc.n, w.sums, acc);
    }
  }
  for (int u : w.touched) {
    add_threshold_part(sc, X, used, u, w.threshold_coef[u], acc);
    w.threshold_coef[u] = 0.0;
  }
  w.touched.clear();
  return {PsiAt::acc, nullptr};
}

// The sum of v[r]^2 over n values, in four partial sums (for the adder's
// latency), the same for every thread count.
double sum_of_squares(const double* v, int n) {
  double part[4] = {0.0, 0.0, 0.0, 0.0};
  const int whole = n & ~3;
  for (int r = 0; r < whole; r += 4) {
    for (int k = 0; k < 4; ++k) part[k] += v[r + k] * v[r + k];
  }
  for (int r = whole; r < n; ++r) part[r & 3] += v[r] * v[r];
  return (part[0] + part[1]) + (part[2] + part[3]);
}

SEXP pair_influence(SEXP X_, SEXP delta_, SEXP pair_, SEXP col1_, SEXP col2_, SEXP tau_coef_,
                    SEXP d1_, SEXP d2_, SEXP block_, SEXP n_pairs_, SEXP se_, SEXP threads_) {
  const int n = Rf_nrows(X_);
  const int n_cols = Rf_ncols(X_);
  const double* X = REAL(X_);
  const int n_pairs = Rf_asInteger(n_pairs_);
  const bool se = Rf_asLogical(se_) == TRUE;
  const int threads = Rf_asInteger(threads_);

  Terms t{INTEGER(pair_), INTEGER(col1_), INTEGER(col2_), REAL(tau_coef_), REAL(d1_), REAL(d2_),
          REAL(block_), static_cast<std::size_t>(XLENGTH(pair_)), {}, {}};
  for (SEXP v : {col1_, col2_, tau_coef_, d1_, d2_, block_}) {
    if (XLENGTH(v) != XLENGTH(pair_)) throw std::invalid_argument("the terms' columns differ in length");
  }
  if (n_pairs < 0 || XLENGTH(delta_) != n_cols) {
    throw std::invalid_argument("the thresholds do not match the columns");
  }
  group_by_pair(t, n_pairs, n_cols);
  std::vector<char> seen(n_cols, 0);
  for (std::size_t i = 0; i < t.size; ++i) seen[t.col1[i] - 1] = seen[t.col2[i] - 1] = 1;
  std::vector<char> in_block(n_cols, 0);
  for (std::size_t i = 0; i < t.size; ++i) {
    if (t.block[i] != 0.0) in_block[t.col1[i] - 1] = in_block[t.col2[i] - 1] = 1;
  }
  std::vector<int> used, above;
  for (int j = 0; j < n_cols; ++j) {
    if (!seen[j]) continue;
    if (in_block[j]) above.push_back(static_cast<int>(used.size()));
    used.push_back(j);
  }
  const SortedColumns sc = sort_columns(X, n, n_cols, REAL(delta_), used, above, threads);

  SEXP out = PROTECT(se ? Rf_allocVector(REALSXP, n_pairs) : Rf_allocMatrix(REALSXP, n, n_pairs));
  double* res = REAL(out);
  if (!se) std::fill(res, res + static_cast<std::size_t>(n) * n_pairs, 0.0);
  const std::size_t workers = std::max(1, std::min(threads, std::max(n_pairs, 1)));
  std::vector<Worker> scratch;  // built one by one: a copy would not keep `seen`'s room
  scratch.reserve(workers);
  for (std::size_t k = 0; k < workers; ++k) scratch.emplace_back(n, used.size());
  std::vector<std::vector<double>> acc(se ? workers : 0, std::vector<double>(n, 0.0));
  const bool finished = parallel_for(n_pairs, threads, [&](std::size_t q, std::size_t worker) {
    const int pq = static_cast<int>(q);
    Worker& w = scratch[worker];
    if (!se) {
      double* psi = res + q * n;
      const PairPsi out = add_pair_influence(sc, X, used, t, pq, false, w, psi);
      if (out.at == PsiAt::sorted) {
        for (int j = 0; j < n; ++j) psi[out.rows[j]] += w.sorted[j];
      }
      return;
    }
    if (t.first[q] == t.first[q + 1]) {
      res[q] = NA_REAL;
      return;
    }
    double* a = acc[worker].data();
    const PairPsi out = add_pair_influence(sc, X, used, t, pq, true, w, a);
    const double squares = out.at == PsiAt::squares ? w.squares
                           : sum_of_squares(out.at == PsiAt::sorted ? w.sorted.data() : a, n);
    if (out.at == PsiAt::acc) std::fill(a, a + n, 0.0);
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
                                  SEXP tau_coef, SEXP d1, SEXP d2, SEXP block, SEXP n_pairs,
                                  SEXP se, SEXP threads) {
  return tavrek_kernels::call_boundary([&] {
    return tavrek_kernels::pair_influence(X, delta, pair, col1, col2, tau_coef, d1, d2, block,
                                          n_pairs, se, threads);
  });
}

extern "C" SEXP tk_term_coefficients(SEXP kind, SEXP pair, SEXP weight, SEXP r, SEXP average,
                                     SEXP dj, SEXP dk, SEXP n_pairs, SEXP bound) {
  return tavrek_kernels::call_boundary([&] {
    return tavrek_kernels::term_coefficients(kind, pair, weight, r, average, dj, dk, n_pairs,
                                             bound);
  });
}
