// Kendall's tau-a between all column pairs: see kendall.h.
#include "kendall.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "boundary.h"
#include "threads.h"

namespace tavrek_kernels {

TauColumns::TauColumns(std::size_t n_, std::size_t m_)
    : n(n_), m(m_), rank(n_ * m_), rank2(n_ * m_), order(n_ * m_), observed(n_, m_),
      upper(n_, m_), kind(m_, ColumnKind::constant), count(m_, 0), ties(m_, 0), distinct(m_, 0) {}

namespace {

using Entry = std::pair<double, std::int32_t>;  // a value and its row

// At most this many distinct values make a column's order a counting sort
// (0/1 indicators, codes of a few levels) rather than a comparison sort.
constexpr std::size_t few_values = 8;

// The dense ranks and the order of a column of at most few_values distinct
// observed values, by a counting sort (stable: tied rows by row); returns
// false, leaving rank and order to the caller, when it has more.
bool order_few_values(const double* x, std::size_t n, std::int32_t* rank, std::int32_t* order,
                      std::size_t& count) {
  double value[few_values];
  std::size_t distinct = 0;
  // The distinct values in order of appearance, then sorted; -0 and 0
  // compare equal, and so do two infinities of one sign: ties.
  for (std::size_t r = 0; r < n; ++r) {
    if (std::isnan(x[r])) continue;
    std::size_t v = 0;
    while (v < distinct && value[v] != x[r]) ++v;
    if (v < distinct) continue;
    if (distinct == few_values) return false;
    value[distinct++] = x[r];
  }
  std::sort(value, value + distinct);
  std::size_t at[few_values + 1] = {0};
  for (std::size_t r = 0; r < n; ++r) {
    if (std::isnan(x[r])) continue;
    std::int32_t v = 0;
    while (value[v] != x[r]) ++v;
    rank[r] = v;
    ++at[v + 1];
  }
  for (std::size_t v = 0; v < distinct; ++v) at[v + 1] += at[v];
  count = at[distinct];
  for (std::size_t r = 0; r < n; ++r) {
    if (rank[r] >= 0) order[at[rank[r]]++] = static_cast<std::int32_t>(r);
  }
  return true;
}

// The dense ranks and the order of a column by a comparison sort of its
// observed values (by value, then row) in `sorted`, which has room for n
// entries.
void order_by_sort(const double* x, std::size_t n, std::int32_t* rank, std::int32_t* order,
                   std::size_t& count, std::vector<Entry>& sorted) {
  sorted.clear();
  for (std::size_t r = 0; r < n; ++r) {
    if (!std::isnan(x[r])) sorted.emplace_back(x[r], static_cast<std::int32_t>(r));
  }
  std::sort(sorted.begin(), sorted.end());
  count = sorted.size();
  std::int32_t group = -1;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0 || sorted[i].first != sorted[i - 1].first) ++group;
    rank[sorted[i].second] = group;
    order[i] = sorted[i].second;
  }
}

// Orders column j's observed rows and fills its summary; `sorted` is
// scratch of room for n entries.
void summarise_column(const double* x, std::size_t j, TauColumns& cols, std::vector<Entry>& sorted) {
  const std::size_t n = cols.n;
  std::int32_t* rank = cols.rank.data() + j * n;
  std::uint32_t* rank2 = cols.rank2.data() + j * n;
  std::int32_t* order = cols.order.data() + j * n;
  std::uint64_t* observed = cols.observed[j];
  std::fill(rank, rank + n, -1);
  std::fill(rank2, rank2 + n, 0u);
  std::fill(order, order + n, 0);
  std::size_t count = 0;
  if (!order_few_values(x, n, rank, order, count)) order_by_sort(x, n, rank, order, count, sorted);
  std::int32_t distinct = 0;
  std::int64_t ties = 0;
  // Tie group by tie group, [first, end) of the order.
  for (std::size_t first = 0, end = 0; first < count; first = end) {
    while (end < count && rank[order[end]] == distinct) ++end;
    const std::int64_t size = static_cast<std::int64_t>(end - first);
    ties += size * (size - 1) / 2;
    // Twice the mid-rank of positions first + 1, ..., end: below 2^32 for
    // any R vector's length.
    const std::uint32_t twice_mid = static_cast<std::uint32_t>(first + end + 1);
    for (std::size_t i = first; i < end; ++i) {
      rank2[order[i]] = twice_mid;
      set_row(observed, static_cast<std::size_t>(order[i]));
    }
    ++distinct;
  }
  cols.count[j] = static_cast<std::int64_t>(count);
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

// Two-valued a against many-valued b whose observed rows a all observes:
// the shared rows are b's, so b's own mid-ranks are theirs, and C - D is
// the Mann-Whitney count of the upper rows against the lower ones.
PairCount count_two_many_ranks(const TauColumns& cols, std::size_t a, std::size_t b) {
  const std::size_t n = cols.n;
  const std::int32_t* ra = cols.rank.data() + a * n;
  const std::uint32_t* twice_mid = cols.rank2.data() + b * n;
  // Missing rows of b have 0 here; a's lower and missing rows add nothing.
  // A mask rather than a branch, which random 0/1 rows would mispredict.
  std::int64_t sum = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t upper = 0u - static_cast<std::uint32_t>(ra[r] == 1);
    sum += twice_mid[r] & upper;
  }
  const std::int64_t shared = cols.count[b];
  const std::int64_t u = count_both(cols.upper[a], cols.observed[b], cols.observed.words());
  const std::int64_t l = shared - u;
  PairCount out;
  out.score = sum - u * (u + 1) - u * l;
  out.shared = shared;
  // b has at least three values on its own rows.
  out.constant = u == 0 || l == 0;
  return out;
}

// Two-valued a against many-valued b, along b's order: a pair of rows in
// different tie groups of b and at different values of a is concordant
// when the later group's row is a's upper one.
PairCount count_two_many(const TauColumns& cols, std::size_t a, std::size_t b) {
  const std::size_t n = cols.n;
  if (cols.count[a] == static_cast<std::int64_t>(n) ||
      count_both(cols.observed[a], cols.observed[b], cols.observed.words()) == cols.count[b]) {
    return count_two_many_ranks(cols, a, b);
  }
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

// A Fenwick tree over slots 1, ..., size whose loops run a fixed number of
// steps, its depth, without the data-dependent exit that would be
// mispredicted at every row: a prefix sum adds slot 0 (always 0) once its
// index runs out, an addition adds to a sink slot past the tree.
class FixedFenwick {
 public:
  FixedFenwick(std::int32_t* tree, std::size_t size) : tree_(tree) {
    while ((std::size_t{1} << depth_) < size) ++depth_;
    sink_ = (std::size_t{1} << depth_) + 1;
  }
  // The sum of slots 1, ..., w.
  std::int32_t prefix(std::size_t w) const {
    std::int32_t k = 0;
    for (int level = 0; level < depth_; ++level) {
      k += tree_[w];
      w &= w - 1;
    }
    return k;
  }
  // Adds 1 to slot w, w >= 1.
  void add(std::size_t w) {
    for (int level = 0; level <= depth_; ++level) {
      ++tree_[w];
      w = std::min(w + (w & (0 - w)), sink_);
    }
  }
  void clear() { std::fill(tree_, tree_ + sink_ + 1, 0); }

 private:
  std::int32_t* tree_;
  int depth_ = 0;     // the 2^depth_ slots cover size
  std::size_t sink_;  // the slot past them that takes the overflowing steps
};

// The rows of an untied b inserted so far, at their ranks, which are their
// positions in b's order: a bit set of them and a Fenwick tree of the counts
// of its 64-position words, so that a count below a rank is a popcount and
// log2(k / 64) steps.
class UntiedCounts {
 public:
  UntiedCounts(SweepScratch& s, std::size_t count)
      : bits_(s.bits.data()), words_(row_words(count)), tree_(s.tree.data(), words_) {}
  // Inserted rows below rank r, and those at it (none before its own).
  std::int32_t below(std::int32_t r) const {
    const std::size_t at = static_cast<std::size_t>(r);
    const std::uint64_t bit = std::uint64_t{1} << (at % rows_per_word);
    const std::size_t word = at / rows_per_word;
    return static_cast<std::int32_t>(count_bits(bits_[word] & (bit - 1))) + tree_.prefix(word);
  }
  std::int32_t at(std::int32_t) const { return 0; }
  void insert(std::int32_t r) {
    const std::size_t at = static_cast<std::size_t>(r);
    bits_[at / rows_per_word] |= std::uint64_t{1} << (at % rows_per_word);
    tree_.add(at / rows_per_word + 1);
  }
  void clear() {
    std::fill(bits_, bits_ + words_ + 1, 0);
    tree_.clear();
  }

 private:
  std::uint64_t* bits_;
  std::size_t words_;
  FixedFenwick tree_;
};

// The rows of a tied b inserted so far, counted at each of b's dense ranks.
class TiedCounts {
 public:
  TiedCounts(SweepScratch& s, std::size_t distinct)
      : at_(s.at.data()), distinct_(distinct), tree_(s.tree.data(), distinct) {}
  std::int32_t below(std::int32_t r) const { return tree_.prefix(static_cast<std::size_t>(r)); }
  std::int32_t at(std::int32_t r) const { return at_[r]; }
  void insert(std::int32_t r) {
    tree_.add(static_cast<std::size_t>(r) + 1);
    ++at_[r];
  }
  void clear() {
    std::fill(at_, at_ + distinct_, 0);
    tree_.clear();
  }

 private:
  std::int32_t* at_;
  std::size_t distinct_;
  FixedFenwick tree_;
};

// Many-valued a against many-valued b: along a's order, the counts of b's
// ranks of the rows of a's earlier tie groups give each row's earlier rows
// below, at and above it in b. An untied a has groups of one row, queried
// and inserted in one pass.
template <typename Counts>
PairCount sweep_many_many(const TauColumns& cols, std::size_t a, std::size_t b, Counts counts) {
  const std::size_t n = cols.n;
  const std::int32_t* ra = cols.rank.data() + a * n;
  const std::int32_t* rb = cols.rank.data() + b * n;
  const std::int32_t* order = cols.order.data() + a * n;
  const std::size_t count = static_cast<std::size_t>(cols.count[a]);
  std::int64_t score = 0;
  std::int32_t inserted = 0, groups = 0, low = cols.distinct[b], high = -1;
  auto query = [&](std::int32_t r) {
    return 2 * std::int64_t{counts.below(r)} - inserted + counts.at(r);
  };
  auto insert = [&](std::int32_t r) {
    counts.insert(r);
    ++inserted;
    low = std::min(low, r);
    high = std::max(high, r);
  };
  std::size_t i = 0;
  if (cols.ties[a] == 0) {
    for (; i < count; ++i) {
      const std::int32_t r = rb[order[i]];
      if (r < 0) continue;
      score += query(r);
      insert(r);
    }
    groups = inserted;
  }
  while (i < count) {
    const std::int32_t group = ra[order[i]];
    std::size_t end = i;
    for (; end < count && ra[order[end]] == group; ++end) {
      const std::int32_t r = rb[order[end]];
      if (r >= 0) score += query(r);
    }
    const std::int32_t before = inserted;
    for (; i < end; ++i) {
      const std::int32_t r = rb[order[i]];
      if (r >= 0) insert(r);
    }
    groups += inserted > before;
  }
  counts.clear();
  PairCount out;
  out.score = score;
  out.shared = inserted;
  out.constant = groups < 2 || low >= high;
  return out;
}

PairCount count_many_many(const TauColumns& cols, std::size_t a, std::size_t b, SweepScratch& s) {
  if (cols.ties[b] == 0) {
    return sweep_many_many(cols, a, b, UntiedCounts(s, static_cast<std::size_t>(cols.count[b])));
  }
  return sweep_many_many(cols, a, b, TiedCounts(s, static_cast<std::size_t>(cols.distinct[b])));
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

int workers_for(double work, int threads, std::size_t items) {
  const double useful = std::max(1.0, std::floor(work / rows_per_thread));
  const double most = std::min(static_cast<double>(std::max(1, threads)),
                               static_cast<double>(std::max<std::size_t>(1, items)));
  return static_cast<int>(std::min(useful, most));
}

namespace {

// Sets cols.complete (no value missing) from the summaries' counts.
void note_complete(TauColumns& cols) {
  for (std::size_t j = 0; j < cols.m; ++j) {
    if (cols.count[j] < static_cast<std::int64_t>(cols.n)) cols.complete = false;
  }
}

// The workers worth starting to summarise cols' columns on `threads` threads.
int summary_workers(const TauColumns& cols, int threads) {
  const double work = static_cast<double>(cols.m) * cols.n * std::log2(2.0 + cols.n);
  return workers_for(work, threads, cols.m);
}

}  // namespace

namespace {

// Column j of an n x m column-major matrix, where it lies.
struct MatrixColumns {
  const double* x;
  std::size_t n;
};

const double* matrix_column(const void* source, std::size_t j, double*) {
  const MatrixColumns& s = *static_cast<const MatrixColumns*>(source);
  return s.x + j * s.n;
}

}  // namespace

bool summarise_columns(const double* x, TauColumns& cols, int threads) {
  const MatrixColumns source{x, cols.n};
  return summarise_filled(cols, threads, matrix_column, &source);
}

bool summarise_filled(TauColumns& cols, int threads, ColumnFill fill, const void* source) {
  const std::size_t n = cols.n;
  const std::size_t workers = static_cast<std::size_t>(summary_workers(cols, threads));
  std::vector<std::vector<Entry>> sorted(workers);
  std::vector<double> buffer(workers * n);
  for (auto& s : sorted) s.reserve(n);
  const bool done = parallel_for(cols.m, static_cast<int>(workers), [&](std::size_t j, std::size_t worker) {
    summarise_column(fill(source, j, buffer.data() + worker * n), j, cols, sorted[worker]);
  });
  note_complete(cols);
  return done;
}

PairCount count_pair(const TauColumns& cols, std::size_t a, std::size_t b, SweepScratch& scratch) {
  const ColumnKind ka = cols.kind[a], kb = cols.kind[b];
  if (ka == ColumnKind::constant || kb == ColumnKind::constant) return count_with_constant(cols, a, b);
  if (ka == ColumnKind::two && kb == ColumnKind::two) return count_two_two(cols, a, b);
  if (ka == ColumnKind::two) return count_two_many(cols, a, b);
  if (kb == ColumnKind::two) return count_two_many(cols, b, a);
  // The counts over an untied column's bit set when there is one, else
  // over the column with fewer distinct values, the smaller tree.
  const bool swap = cols.ties[a] == 0 ? cols.ties[b] > 0
                                      : cols.ties[b] > 0 && cols.distinct[a] < cols.distinct[b];
  return swap ? count_many_many(cols, b, a, scratch) : count_many_many(cols, a, b, scratch);
}

// Only a tied column's counts are kept by rank (an untied one's by word).
std::vector<SweepScratch> pair_scratch(const TauColumns& cols, int workers) {
  std::int32_t most = 0;
  for (std::size_t j = 0; j < cols.m; ++j) {
    if (cols.ties[j] > 0) most = std::max(most, cols.distinct[j]);
  }
  return std::vector<SweepScratch>(static_cast<std::size_t>(workers),
                                   SweepScratch(cols.n, static_cast<std::size_t>(most)));
}

int pair_workers(const TauColumns& cols, int threads) {
  const double work = static_cast<double>(cols.m) * (static_cast<double>(cols.m) - 1) / 2 * cols.n;
  return workers_for(work, threads, cols.m);
}

bool tau_a_all_pairs(const TauColumns& cols, int threads, double na, double* tau, int* constant) {
  const std::size_t m = cols.m;
  for (std::size_t j = 0; j < m; ++j) {
    const std::int64_t k = cols.count[j];
    tau[j * m + j] = tau_of(k * (k - 1) / 2 - cols.ties[j], k, na);
    if (constant != nullptr) constant[j * m + j] = 0;
  }
  return each_pair(
      cols, pair_workers(cols, threads),
      [&](std::size_t a, std::size_t b, std::size_t k, SweepScratch& s) {
        const PairCount c = count_pair(cols, a, b, s);
        tau[k] = tau_of(c.score, c.shared, na);
        if (constant != nullptr) constant[k] = !cols.complete && c.constant;
      },
      [&](std::size_t to, std::size_t from) {
        tau[to] = tau[from];
        if (constant != nullptr) constant[to] = constant[from];
      });
}

}  // namespace tavrek_kernels
