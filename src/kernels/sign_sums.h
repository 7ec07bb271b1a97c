// Hoeffding's projections of Kendall's tau-a (Hoeffding 1948), as the sums
//   S_i = sum_{i'} sign(x_i - x_i') sign(y_i - y_i')
// over the rows i' that both columns observe, for every such row i at once,
// from columns sorted once each. Counts are exact integers; ties and
// missing values are handled by the counts, no row is compared with every
// other. Three ways, by the numbers of distinct values K_a >= K_b:
// - both few (K_a K_b <= cell_limit): S depends on the cell (a, b) only,
//   from the contingency table (cell_sums);
// - K_b few: a sweep in a's order with a count per value of b
//   (few_value_sums), O(m + groups K_b);
// - otherwise the sweep with counts of dyadic blocks of b's values
//   (fenwick_sums, RankTree), O(m log K_b); for two untied columns without
//   gaps in one pass per row (untied_sums);
// and, for an untied a without gaps against 0/1 columns, the sweep of
// IndicatorSweep with each tau beforehand from a rank sum (indicator_total).
#ifndef TAVREK_KERNELS_SIGN_SUMS_H
#define TAVREK_KERNELS_SIGN_SUMS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavrek_kernels {

// The most cells of a contingency table that cell_sums() takes: its O(cells^2)
// table of S stays below a pass over a few thousand rows.
constexpr int cell_limit = 64;
// The most distinct values of b that few_value_sums() counts one by one.
constexpr int few_values = 8;

// A column of n rows sorted once: its observed rows in increasing value
// (`order`, `observed` of them), each row's dense rank among the distinct
// values (`rank`: 0 to distinct - 1; -1 where missing) and the ranks in
// that order (`sorted_rank`).
struct SortedColumn {
  const int* order;
  const int* rank;
  const int* sorted_rank;
  int n;
  int observed;
  int distinct;
};

// A value and its row, sorted side by side: the comparisons read
// neighbouring entries instead of the column at the rows they compare.
using ValueRow = std::pair<double, int>;

// Sorts the column x of n rows (NaN: missing) into order, sorted_rank (at
// least n each) and rank (n), with `entries` (room for n) as scratch;
// returns {observed, distinct} through the references.
inline void sort_column(const double* x, int n, int* order, int* rank, int* sorted_rank,
                        ValueRow* entries, int& observed, int& distinct) {
  int m = 0;
  bool indicator = true;  // every value 0 or 1
  for (int i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      rank[i] = -1;
    } else {
      order[m++] = i;
      indicator = indicator && (x[i] == 0.0 || x[i] == 1.0);
    }
  }
  if (indicator) {
    // The 0s, then the 1s, without a sort: the 1s wait in sorted_rank (the
    // 0s' writes never pass the reads).
    int zeros = 0, ones = 0;
    for (int t = 0; t < m; ++t) {
      const int i = order[t];
      if (x[i] == 0.0) {
        order[zeros++] = i;
      } else {
        sorted_rank[ones++] = i;
      }
    }
    std::copy(sorted_rank, sorted_rank + ones, order + zeros);
  } else {
    for (int t = 0; t < m; ++t) entries[t] = ValueRow(x[order[t]], order[t]);
    std::sort(entries, entries + m);
    for (int t = 0; t < m; ++t) order[t] = entries[t].second;
  }
  int k = -1;
  for (int t = 0; t < m; ++t) {
    if (t == 0 || x[order[t]] != x[order[t - 1]]) ++k;
    rank[order[t]] = k;
    sorted_rank[t] = k;
  }
  observed = m;
  distinct = k + 1;
}

// Slots of a RankTree beyond twice its size: two per level (at most 32) and two.
constexpr int tree_slack = 66;
// GroupedBits' words per group and groups: 8192 ranks, its counts in the
// RankTree's slots.
constexpr int grouped_words = 8;
constexpr int word_groups = 16;

// Per-thread scratch of the sums, for columns of n rows.
struct SignSumScratch {
  std::vector<int> tree;    // RankTree's counts over the ranks of b
  std::vector<int> count;   // rows of each rank of b inserted; then those below
  std::vector<int> rows;    // the shared rows, in a's order (when b has gaps)
  std::vector<int> seq_a, seq_b;  // their ranks in a and in b, in that order
  const int* rows_at = nullptr;   // the shared rows: rows, or a's order
  const int* seq_a_at = nullptr;  // their ranks in a: seq_a, or a's sorted ranks
  std::int64_t total = 0;         // the sum of S over the shared rows
  std::vector<int> less;    // N(<,<) of a tied row, before its group went in
  std::vector<int> equal;   // N(<,=) of a tied row, likewise
  std::vector<std::int64_t> s;  // S of each of `rows`
  std::vector<std::int64_t> cells, cell_s;  // a contingency table and S by cell
  std::vector<std::uint64_t> bits;  // a bit per rank of b (RankBits)
  explicit SignSumScratch(int n)
      : tree(std::max(2 * n + tree_slack, grouped_words * word_groups + word_groups)), count(n + 1), rows(n), seq_a(n), seq_b(n), less(n), equal(n), s(n), cells(cell_limit),
        cell_s(cell_limit), bits((n >> 6) + 1) {}
};

// The rows both a and b observe, in a's order (w.rows_at), with their
// ranks in a and b (w.seq_a_at, w.seq_b); returns m. When b has no gaps
// they are a's own order and ranks.
inline int shared_rows(const SortedColumn& a, const SortedColumn& b, SignSumScratch& w) {
  int* seq_b = w.seq_b.data();
  if (b.observed == b.n) {
    for (int t = 0; t < a.observed; ++t) seq_b[t] = b.rank[a.order[t]];
    w.rows_at = a.order;
    w.seq_a_at = a.sorted_rank;
    return a.observed;
  }
  int* rows = w.rows.data();
  int* seq_a = w.seq_a.data();
  int m = 0;
  for (int t = 0; t < a.observed; ++t) {
    const int row = a.order[t];
    const int rb = b.rank[row];
    rows[m] = row;
    seq_a[m] = a.sorted_rank[t];
    seq_b[m] = rb;
    m += rb >= 0;
  }
  w.rows_at = rows;
  w.seq_a_at = seq_a;
  return m;
}

// Counts of the ranks of b inserted so far, for fenwick_sums(): a count
// per dyadic block of ranks at each level (ranks [k 2^L, (k + 1) 2^L) at
// level L), over the ranks (any b), or for b without ties over the 64-bit
// words of a bit per rank (a sixth of the levels). The ranks below r are
// the blocks of the levels where r has a bit set, each at (r >> L) ^ 1; an
// insertion adds 1 to its block at each level. Unlike a Fenwick tree's
// index chains (Fenwick 1994), every address follows from r alone: no step
// waits for the last, no loop exit for the branch predictor to miss, and a
// count's loads need not wait behind the last insertion's stores, whose
// addresses are known at once.
struct RankTree {
  int* tree;  // at most 2 size + 2 depth + 2 slots
  int size;
  int depth = 0;  // the smallest with 2^depth >= size: a rank below size has depth bits
  int offset[32];
  RankTree(int* tree_, int size_) : tree(tree_), size(size_) {
    while ((1 << depth) < size) ++depth;
    int at = 0;
    for (int level = 0; level < depth; ++level) {
      offset[level] = at;
      at += ((size - 1) >> level) + 2;  // the blocks, and the one past the last that a count may read
    }
    offset[depth] = at;
  }
  void reset() { std::fill(tree, tree + offset[depth], 0); }
  int below(int r) const {  // inserted ranks below r (r < size)
    int total = 0;
    for (int level = 0; level < depth; ++level) {
      const int block = r >> level;
      total += (block & 1) * tree[offset[level] + (block ^ 1)];
    }
    return total;
  }
  void insert(int r) {
    for (int level = 0; level < depth; ++level) ++tree[offset[level] + (r >> level)];
  }
};

// The number of bits set in x (the SWAR count: no library call where the
// target has no population-count instruction).
inline int bit_count(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

struct RankBits {
  RankTree words;
  std::uint64_t* bits;
  int n_words;
  void reset() {
    words.reset();
    std::fill(bits, bits + n_words, std::uint64_t{0});
  }
  int below(int r) const {
    const std::uint64_t part = bits[r >> 6] & ((std::uint64_t{1} << (r & 63)) - 1);
    return words.below(r >> 6) + bit_count(part);
  }
  void insert(int r) {
    bits[r >> 6] |= std::uint64_t{1} << (r & 63);
    words.insert(r >> 6);
  }
};

// For at most most_words words of ranks (fewer than 8192 ranks): a bit
// per rank, the count of each word and of each group of group_words words; the ranks
// below r are the bits below it in its word, the words before it in its
// group and the groups before that, each a loop of fixed length over a
// masked count, which compilers turn into a few vector additions: fewer
// steps than the levels of RankTree at these sizes.
struct GroupedBits {
  static constexpr int group_words = grouped_words;
  static constexpr int groups = word_groups;
  static constexpr int most_words = group_words * groups;
  std::uint64_t* bits;
  int* count;  // most_words word counts, then the groups' counts
  int n_words;
  void reset() {
    std::fill(bits, bits + n_words, std::uint64_t{0});
    std::fill(count, count + most_words + groups, 0);
  }
  int below(int r) const {
    const int word = r >> 6, group = word / group_words, in_group = word % group_words;
    int total = bit_count(bits[word] & ((std::uint64_t{1} << (r & 63)) - 1));
    const int* group_count = count + most_words;
    for (int k = 0; k < groups; ++k) total += (k < group) * group_count[k];
    const int* word_count = count + group * group_words;
    for (int k = 0; k < group_words; ++k) total += (k < in_group) * word_count[k];
    return total;
  }
  void insert(int r) {
    const int word = r >> 6;
    bits[word] |= std::uint64_t{1} << (r & 63);
    ++count[word];
    ++count[most_words + word / group_words];
  }
};

// S for the rows both a and b observe: sets w.rows_at[0, m) (in a's
// order), w.s[0, m) and their sum w.total, returns m. Rows go into the counter in a's order, one tie
// group of a at a time. For a row i, with N(s, t) the number of rows i'
// with a_i' s a_i and b_i' t b_i,
//   S = N(<,<) + N(>,>) - N(<,>) - N(>,<)
//     = 2 N(<,<) + 2 N(<,<=) - 2 B_a + G_b - B_b + N(=,<) - N(=,>),
// B_a the rows before i's group in a, B_b and G_b the rows below and above
// i in b. Before the group goes in, N(<,<) is the count below b_i's rank
// and N(<,=) the rows of b_i's rank inserted so far; after it, the same
// reads less those give N(=,<) and N(=,=) (i itself included).
template <typename Counter>
int counted_sums(const SortedColumn& a, const SortedColumn& b, SignSumScratch& w,
                 Counter counter) {
  const int m = shared_rows(a, b, w);
  const int* seq_a = w.seq_a_at;
  const int* seq_b = w.seq_b.data();
  int* count = w.count.data();
  int* less = w.less.data();
  int* equal = w.equal.data();
  std::int64_t* s = w.s.data();
  const int K = b.distinct;

  counter.reset();
  std::fill(count, count + K + 1, 0);
  int start = 0;
  while (start < m) {
    const int group = seq_a[start];
    int end = start + 1;
    while (end < m && seq_a[end] == group) ++end;
    for (int j = start; j < end; ++j) {
      const int r = seq_b[j];
      const std::int64_t ll = counter.below(r);
      s[j] = 4 * ll + 2 * static_cast<std::int64_t>(count[r]) - 2 * static_cast<std::int64_t>(start);
      less[j] = static_cast<int>(ll);
      equal[j] = count[r];
    }
    for (int j = start; j < end; ++j) {
      counter.insert(seq_b[j]);
      ++count[seq_b[j]];
    }
    if (end - start > 1) {
      const int size = end - start;
      for (int j = start; j < end; ++j) {
        const int r = seq_b[j];
        const int eq_less = counter.below(r) - less[j];
        const int eq_eq = count[r] - equal[j];
        s[j] += eq_less - (size - eq_less - eq_eq);
      }
    }
    start = end;
  }
  // B_b and G_b over all shared rows: count becomes the rows below each rank.
  int run = 0;
  for (int k = 0; k < K; ++k) {
    const int c = count[k];
    count[k] = run;
    run += c;
  }
  count[K] = m;
  std::int64_t total = 0;
  for (int j = 0; j < m; ++j) {
    const int r = seq_b[j];
    s[j] += static_cast<std::int64_t>(m - count[r + 1]) - count[r];
    total += s[j];
  }
  w.total = total;
  return m;
}

inline int fenwick_sums(const SortedColumn& a, const SortedColumn& b, SignSumScratch& w) {
  if (b.distinct == b.observed) {
    // Each rank at most once: a bit marks it.
    const int n_words = (b.distinct >> 6) + 1;
    return counted_sums(a, b, w, RankBits{RankTree(w.tree.data(), n_words), w.bits.data(), n_words});
  }
  return counted_sums(a, b, w, RankTree(w.tree.data(), b.distinct));
}

// The same for b with at most few_values distinct values. With before_k,
// group_k and after_k the rows of b's value k before, in and after i's tie
// group of a, and D_k = before_k - after_k,
//   S = sum_{k < b_i} D_k - sum_{k > b_i} D_k,
// formed once per group of a for each value of b.
inline int few_value_sums(const SortedColumn& a, const SortedColumn& b, SignSumScratch& w) {
  const int m = shared_rows(a, b, w);
  const int* seq_a = w.seq_a_at;
  const int* seq_b = w.seq_b.data();
  std::int64_t* s = w.s.data();
  const int K = b.distinct;
  std::int64_t total[few_values] = {0}, before[few_values] = {0}, group[few_values] = {0},
               at[few_values] = {0};
  for (int j = 0; j < m; ++j) ++total[seq_b[j]];
  if (K == 2 && a.distinct == a.observed) {
    // No ties in a: a group is its row, and S = D_0 (b = 1) or -D_1 (b = 0).
    std::int64_t before0 = 0, before1 = 0, sum = 0;
    for (int j = 0; j < m; ++j) {
      const std::int64_t one = seq_b[j];
      s[j] = one * (2 * before0 - total[0]) - (1 - one) * (2 * before1 - total[1]);
      sum += s[j];
      before1 += one;
      before0 += 1 - one;
    }
    w.total = sum;
    return m;
  }
  std::int64_t sum = 0;
  int start = 0;
  while (start < m) {
    const int g = seq_a[start];
    int end = start;
    for (; end < m && seq_a[end] == g; ++end) ++group[seq_b[end]];
    std::int64_t below = 0, all = 0;
    for (int k = 0; k < K; ++k) all += 2 * before[k] + group[k] - total[k];
    for (int k = 0; k < K; ++k) {
      const std::int64_t d = 2 * before[k] + group[k] - total[k];  // D_k
      at[k] = 2 * below + d - all;  // sum below less sum above
      below += d;
    }
    for (int j = start; j < end; ++j) {
      s[j] = at[seq_b[j]];
      sum += s[j];
    }
    for (int k = 0; k < K; ++k) {
      before[k] += group[k];
      group[k] = 0;
    }
    start = end;
  }
  w.total = sum;
  return m;
}

// cell_s[K_b ca + cb], the S of a row in cell (ca, cb) of a K_a x K_b
// contingency table `cells` of shared rows.
inline void cell_sign_sums(int Ka, int Kb, const std::int64_t* cells, std::int64_t* cell_s) {
  for (int ca = 0; ca < Ka; ++ca) {
    for (int cb = 0; cb < Kb; ++cb) {
      std::int64_t sum = 0;
      for (int xa = 0; xa < Ka; ++xa) {
        const int sa = (ca > xa) - (ca < xa);
        if (sa == 0) continue;
        for (int xb = 0; xb < Kb; ++xb) {
          const int sb = (cb > xb) - (cb < xb);
          sum += sa * sb * cells[xa * Kb + xb];
        }
      }
      cell_s[ca * Kb + cb] = sum;
    }
  }
}

// For a and b with K_a K_b <= cell_limit: w.cells[K_b ra + rb] the shared rows
// in each cell and w.cell_s the S of a row there; returns m.
inline int cell_sums(const SortedColumn& a, const SortedColumn& b, int n, SignSumScratch& w) {
  const int Ka = a.distinct, Kb = b.distinct;
  std::int64_t* cells = w.cells.data();
  std::fill(cells, cells + Ka * Kb, 0);
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const int ra = a.rank[i], rb = b.rank[i];
    if (ra >= 0 && rb >= 0) {
      ++cells[ra * Kb + rb];
      ++m;
    }
  }
  cell_sign_sums(Ka, Kb, cells, w.cell_s.data());
  return m;
}

// S for a and b both complete (n rows) and untied, so that a row's rank is
// its place in its column's order: for the row at place j in a's order,
// with rank r in b and L earlier rows below it in b,
//   S = L + (n - 1 - j - r + L) - (j - L) - (r - L) = 4 L - 2 j - 2 r + n - 1,
// one count and one insertion per row, no pass for the groups or the ranks'
// counts. Sets w.rows_at (a's order), w.s and w.total as fenwick_sums() does.
template <typename Counter>
int untied_sweep(const SortedColumn& a, const SortedColumn& b, SignSumScratch& w, Counter counter) {
  const int n = a.n;
  counter.reset();
  const int* order = a.order;
  const int* rank_b = b.rank;
  std::int64_t* s = w.s.data();
  std::int64_t total = 0;
  for (int j = 0; j < n; ++j) {
    const int r = rank_b[order[j]];
    const std::int64_t below = counter.below(r);
    counter.insert(r);
    s[j] = 4 * below - 2 * static_cast<std::int64_t>(j) - 2 * static_cast<std::int64_t>(r) + (n - 1);
    total += s[j];
  }
  w.rows_at = order;
  w.total = total;
  return n;
}

inline int untied_sums(const SortedColumn& a, const SortedColumn& b, SignSumScratch& w) {
  const int n_words = (a.n >> 6) + 1;
  if (n_words <= GroupedBits::most_words) {
    return untied_sweep(a, b, w, GroupedBits{w.bits.data(), w.tree.data(), n_words});
  }
  return untied_sweep(a, b, w, RankBits{RankTree(w.tree.data(), n_words), w.bits.data(), n_words});
}

// The sweep of few_value_sums() for an untied a and a two-valued b, one
// shared row at a time in a's order: S of a row at value 1 of b is
// D_0 = (rows at 0 before it) - (rows at 0 after), at value 0 it is -D_1.
// `total` holds the shared rows at each value; the counts of the rows
// before stay in registers (the rows so far and those at 1 among them), so
// that a row's update is not a store to an address its value picks.
struct IndicatorSweep {
  std::int64_t total[2];
  std::int64_t rows = 0, ones = 0;
  // S of the next shared row, at value v (0 or 1) of b: -D_1 plus, at 1,
  // D_0 + D_1 = 2 rows - m, without a branch (v is as good as random).
  std::int64_t next(int v) {
    const std::int64_t s = total[1] - 2 * ones + v * (2 * rows - total[0] - total[1]);
    ++rows;
    ones += v;
    return s;
  }
};

// The sum of S over the rows of an untied a and a two-valued b, from u
// rows at 1 and l at 0 and the sum `places` of the 1s' places in a's order
// among the shared rows: twice C - D = 2 (2 places - u (u - 1) - u l)
// (Mann and Whitney's count).
inline std::int64_t indicator_total(std::int64_t places, std::int64_t u, std::int64_t l) {
  return 2 * (2 * places - u * (u - 1) - u * l);
}

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_SIGN_SUMS_H
