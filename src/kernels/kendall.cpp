// Kendall's tau-a between all column pairs: see kendall.h.
#include "kendall.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "threads.h"

namespace tavrek_kernels {

TauColumns::TauColumns(std::size_t n_, std::size_t m_)
    : n(n_), m(m_), rank(n_ * m_, -1), order(n_ * m_, 0), observed(n_, m_), upper(n_, m_),
      kind(m_, ColumnKind::constant), count(m_, 0), ties(m_, 0), distinct(m_, 0) {}

namespace {

using Entry = std::pair<double, std::int32_t>;  // a value and its row

// Sorts column j's observed values (by value, then row) in `sorted`, which
// has room for n entries, and fills its summary.
void summarise_column(const double* x, std::size_t j, TauColumns& cols, std::vector<Entry>& sorted) {
  const std::size_t n = cols.n;
  sorted.clear();
  for (std::size_t r = 0; r < n; ++r) {
    if (!std::isnan(x[r])) sorted.emplace_back(x[r], static_cast<std::int32_t>(r));
  }
  std::sort(sorted.begin(), sorted.end());
  std::int32_t* rank = cols.rank.data() + j * n;
  std::int32_t* order = cols.order.data() + j * n;
  std::uint64_t* observed = cols.observed[j];
  std::int32_t group = -1;
  std::int64_t ties = 0, size = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // -0 and 0 compare equal, and so do two infinities of one sign: ties.
    if (i == 0 || sorted[i].first != sorted[i - 1].first) {
      ties += size * (size - 1) / 2;
      size = 0;
      ++group;
    }
    ++size;
    const std::int32_t row = sorted[i].second;
    rank[row] = group;
    order[i] = row;
    set_row(observed, static_cast<std::size_t>(row));
  }
  ties += size * (size - 1) / 2;
  const std::int32_t distinct = group + 1;
  cols.count[j] = static_cast<std::int64_t>(sorted.size());
  cols.ties[j] = ties;
  cols.distinct[j] = distinct;
  cols.kind[j] = distinct < 2 ? ColumnKind::constant : distinct == 2 ? ColumnKind::two : ColumnKind::many;
  if (cols.kind[j] == ColumnKind::two) {
    std::uint64_t* up = cols.upper[j];
    for (std::size_t r = 0; r < n; ++r) {
      if (rank[r] == 1) set_row(up, r);
    }
  }
}

// Two-valued a against two-valued b: the 2 x 2 table of the shared rows.
PairCount count_two_two(const TauColumns& cols, std::size_t a, std::size_t b) {
  const std::size_t words = cols.observed.words();
  const std::uint64_t* oa = cols.observed[a];
  const std::uint64_t* ob = cols.observed[b];
  const std::uint64_t* ua = cols.upper[a];
  const std::uint64_t* ub = cols.upper[b];
  std::int64_t shared = 0, n11 = 0, n1a = 0, n1b = 0;
  for (std::size_t w = 0; w < words; ++w) {
    shared += count_bits(oa[w] & ob[w]);
    n11 += count_bits(ua[w] & ub[w]);
    n1a += count_bits(ua[w] & ob[w]);
    n1b += count_bits(ub[w] & oa[w]);
  }
  const std::int64_t n10 = n1a - n11, n01 = n1b - n11;
  const std::int64_t n00 = shared - n11 - n10 - n01;
  PairCount out;
  out.score = n11 * n00 - n10 * n01;
  out.shared = shared;
  out.constant = n1a == 0 || n1a == shared || n1b == 0 || n1b == shared;
  return out;
}

// Two-valued a against many-valued b, along b's order: a pair of rows in
// different tie groups of b and at different values of a is concordant
// when the later group's row is a's upper one.
PairCount count_two_many(const TauColumns& cols, std::size_t a, std::size_t b) {
  const std::size_t n = cols.n;
  const std::int32_t* ra = cols.rank.data() + a * n;
  const std::int32_t* rb = cols.rank.data() + b * n;
  const std::int32_t* order = cols.order.data() + b * n;
  const std::size_t count = static_cast<std::size_t>(cols.count[b]);
  std::int64_t score = 0, ones = 0, zeros = 0, groups = 0;
  std::size_t i = 0;
  while (i < count) {
    const std::int32_t group = rb[order[i]];
    std::int64_t g1 = 0, g0 = 0;
    for (; i < count && rb[order[i]] == group; ++i) {
      const std::int32_t v = ra[order[i]];
      g1 += v == 1;
      g0 += v == 0;
    }
    score += g1 * zeros - g0 * ones;
    groups += g1 + g0 > 0;
    ones += g1;
    zeros += g0;
  }
  PairCount out;
  out.score = score;
  out.shared = ones + zeros;
  out.constant = ones == 0 || zeros == 0 || groups < 2;
  return out;
}

// Many-valued a against many-valued b: along a's order, a Fenwick tree over
// b's dense ranks of the rows of a's earlier tie groups. An untied a has
// groups of one row, queried and inserted in one pass.
PairCount count_many_many(const TauColumns& cols, std::size_t a, std::size_t b, SweepScratch& s) {
  const std::size_t n = cols.n;
  const std::int32_t* ra = cols.rank.data() + a * n;
  const std::int32_t* rb = cols.rank.data() + b * n;
  const std::int32_t* order = cols.order.data() + a * n;
  const std::size_t count = static_cast<std::size_t>(cols.count[a]);
  const std::int32_t size = cols.distinct[b];
  const bool untied_a = cols.ties[a] == 0;
  std::int32_t* tree = s.tree.data();
  std::int32_t* at = s.at.data();
  std::int64_t score = 0;
  std::int32_t inserted = 0, groups = 0, low = size, high = -1;
  // Rows of b's ranks below r among those inserted.
  auto below = [tree](std::int32_t r) {
    std::int32_t k = 0;
    for (; r > 0; r -= r & -r) k += tree[r];
    return k;
  };
  auto insert = [&](std::int32_t r) {
    for (std::int32_t k = r + 1; k <= size; k += k & -k) ++tree[k];
    ++at[r];
    ++inserted;
    low = std::min(low, r);
    high = std::max(high, r);
  };
  std::size_t i = 0;
  if (untied_a) {
    for (; i < count; ++i) {
      const std::int32_t r = rb[order[i]];
      if (r < 0) continue;
      score += 2 * std::int64_t{below(r)} - inserted + at[r];
      insert(r);
    }
    groups = inserted;
  }
  while (i < count) {
    const std::int32_t group = ra[order[i]];
    std::size_t end = i;
    for (; end < count && ra[order[end]] == group; ++end) {
      const std::int32_t r = rb[order[end]];
      if (r >= 0) score += 2 * std::int64_t{below(r)} - inserted + at[r];
    }
    const std::int32_t before = inserted;
    for (; i < end; ++i) {
      const std::int32_t r = rb[order[i]];
      if (r >= 0) insert(r);
    }
    groups += inserted > before;
  }
  std::fill(tree, tree + size + 1, 0);
  std::fill(at, at + size, 0);
  PairCount out;
  out.score = score;
  out.shared = inserted;
  out.constant = groups < 2 || low >= high;
  return out;
}

// A column with at most one distinct value: no concordant or discordant pair.
PairCount count_with_constant(const TauColumns& cols, std::size_t a, std::size_t b) {
  PairCount out;
  out.shared = count_both(cols.observed[a], cols.observed[b], cols.observed.words());
  out.constant = true;
  return out;
}

double tau_of(std::int64_t score, std::int64_t k, double na) {
  if (k < 2) return na;
  const double pairs = static_cast<double>(k) * (static_cast<double>(k) - 1.0) / 2.0;
  return static_cast<double>(score) / pairs;
}

}  // namespace

bool summarise_columns(const double* x, TauColumns& cols, int threads) {
  const std::size_t n = cols.n;
  const std::size_t workers = static_cast<std::size_t>(std::max(1, threads));
  std::vector<std::vector<Entry>> sorted(std::min(workers, std::max<std::size_t>(1, cols.m)));
  for (auto& s : sorted) s.reserve(n);
  const bool done = parallel_for(cols.m, static_cast<int>(sorted.size()), [&](std::size_t j, std::size_t worker) {
    summarise_column(x + j * n, j, cols, sorted[worker]);
  });
  for (std::size_t j = 0; j < cols.m; ++j) {
    if (cols.count[j] < static_cast<std::int64_t>(n)) cols.complete = false;
  }
  return done;
}

PairCount count_pair(const TauColumns& cols, std::size_t a, std::size_t b, SweepScratch& scratch) {
  const ColumnKind ka = cols.kind[a], kb = cols.kind[b];
  if (ka == ColumnKind::constant || kb == ColumnKind::constant) return count_with_constant(cols, a, b);
  if (ka == ColumnKind::two && kb == ColumnKind::two) return count_two_two(cols, a, b);
  if (ka == ColumnKind::two) return count_two_many(cols, a, b);
  if (kb == ColumnKind::two) return count_two_many(cols, b, a);
  // The tree over the column with fewer distinct values is the smaller.
  if (cols.distinct[a] < cols.distinct[b]) return count_many_many(cols, b, a, scratch);
  return count_many_many(cols, a, b, scratch);
}

bool tau_a_all_pairs(const TauColumns& cols, int threads, double na, double* tau, int* constant) {
  const std::size_t m = cols.m;
  std::int32_t most = 0;
  for (std::size_t j = 0; j < m; ++j) most = std::max(most, cols.distinct[j]);
  const std::size_t workers = std::min(static_cast<std::size_t>(std::max(1, threads)), std::max<std::size_t>(1, m));
  std::vector<SweepScratch> scratch(workers, SweepScratch(static_cast<std::size_t>(most)));
  for (std::size_t j = 0; j < m; ++j) {
    const std::int64_t k = cols.count[j];
    tau[j * m + j] = tau_of(k * (k - 1) / 2 - cols.ties[j], k, na);
    constant[j * m + j] = 0;
  }
  // Item a: the pairs (a, b), b > a; the longest rows go first.
  return parallel_for(m, static_cast<int>(workers), [&](std::size_t a, std::size_t worker) {
    for (std::size_t b = a + 1; b < m; ++b) {
      const PairCount c = count_pair(cols, a, b, scratch[worker]);
      const double value = tau_of(c.score, c.shared, na);
      const int flag = !cols.complete && c.constant;
      tau[b * m + a] = tau[a * m + b] = value;
      constant[b * m + a] = constant[a * m + b] = flag;
    }
  });
}

}  // namespace tavrek_kernels
