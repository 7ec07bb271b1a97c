// Hoeffding's projections of Kendall's tau-a (Hoeffding 1948), as the sums
//   S_i = sum_{i'} sign(x_i - x_i') sign(y_i - y_i')
// over the rows i' that both columns observe, for every such row i at once:
// O(m log K) per pair of columns with a Fenwick tree (Fenwick 1994) over
// the K distinct values of one column, from columns sorted once each.
// Counts are exact integers; ties and missing values are handled by the
// counts, no row is compared with every other.
#ifndef TAVREK_KERNELS_SIGN_SUMS_H
#define TAVREK_KERNELS_SIGN_SUMS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrek_kernels {

// A column sorted once: its observed rows in increasing value (`order`,
// `observed` of them) and each row's dense rank among the distinct values
// (0 to distinct - 1; -1 where missing).
struct SortedColumn {
  const int* order;
  const int* rank;
  int observed;
  int distinct;
};

// Sorts the column x of n rows (NaN: missing) into order (at least n) and
// rank (n); returns {observed, distinct} through the references.
inline void sort_column(const double* x, int n, int* order, int* rank, int& observed,
                        int& distinct) {
  int m = 0;
  for (int i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      rank[i] = -1;
    } else {
      order[m++] = i;
    }
  }
  std::sort(order, order + m, [x](int a, int b) { return x[a] < x[b]; });
  int k = -1;
  for (int t = 0; t < m; ++t) {
    if (t == 0 || x[order[t]] != x[order[t - 1]]) ++k;
    rank[order[t]] = k;
  }
  observed = m;
  distinct = k + 1;
}

// Per-thread scratch of sign_sums(), for columns of n rows.
struct SignSumScratch {
  std::vector<int> tree;    // Fenwick tree over the ranks of b (1-based)
  std::vector<int> count;   // rows of each rank of b inserted; then those below
  std::vector<int> rows;    // the shared rows, in a's order
  std::vector<int> less;    // N(<,<) of a tied row, before its group went in
  std::vector<int> equal;   // N(<,=) of a tied row, likewise
  std::vector<std::int64_t> s;  // S of each of `rows`
  explicit SignSumScratch(int n)
      : tree(n + 1), count(n + 1), rows(n), less(n), equal(n), s(n) {}
};

// S for the rows both a and b observe: fills w.rows[0, m) (in a's order)
// and w.s[0, m), returns m. Rows go into the tree in a's order, one tie
// group of a at a time. For a row i, with N(s, t) the number of rows i'
// with a_i' s a_i and b_i' t b_i,
//   S = N(<,<) + N(>,>) - N(<,>) - N(>,<)
//     = 2 N(<,<) + 2 N(<,<=) - 2 B_a + G_b - B_b + N(=,<) - N(=,>),
// B_a the rows before i's group in a, B_b and G_b the rows below and above
// i in b. Before the group goes in, N(<,<) is the tree's count below b_i's
// rank and N(<,=) the rows of b_i's rank inserted so far; after it, the
// same reads less those give N(=,<) and N(=,=) (i itself included). The
// tree is over b: the caller passes the column with fewer distinct values
// as b, so that a 0/1 column costs O(1) per row.
inline int sign_sums(const SortedColumn& a, const SortedColumn& b, SignSumScratch& w) {
  int* rows = w.rows.data();
  int* tree = w.tree.data();
  int* count = w.count.data();
  int* less = w.less.data();
  int* equal = w.equal.data();
  std::int64_t* s = w.s.data();
  const int* rank_a = a.rank;
  const int* rank_b = b.rank;
  const int K = b.distinct;

  int m = 0;
  for (int t = 0; t < a.observed; ++t) {
    const int row = a.order[t];
    if (rank_b[row] >= 0) rows[m++] = row;
  }
  std::fill(tree, tree + K + 1, 0);
  std::fill(count, count + K + 1, 0);
  // The number of inserted rows with a rank below r.
  auto prefix = [tree](int r) {
    int total = 0;
    for (; r > 0; r -= r & -r) total += tree[r];
    return total;
  };
  auto insert = [tree, count, K](int r) {
    ++count[r];
    for (++r; r <= K; r += r & -r) ++tree[r];
  };

  int start = 0;
  while (start < m) {
    const int group = rank_a[rows[start]];
    int end = start + 1;
    while (end < m && rank_a[rows[end]] == group) ++end;
    for (int j = start; j < end; ++j) {
      const int r = rank_b[rows[j]];
      const std::int64_t ll = prefix(r);
      s[j] = 4 * ll + 2 * static_cast<std::int64_t>(count[r]) - 2 * static_cast<std::int64_t>(start);
      less[j] = static_cast<int>(ll);
      equal[j] = count[r];
    }
    for (int j = start; j < end; ++j) insert(rank_b[rows[j]]);
    if (end - start > 1) {
      const int size = end - start;
      for (int j = start; j < end; ++j) {
        const int r = rank_b[rows[j]];
        const int eq_less = prefix(r) - less[j];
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
  for (int j = 0; j < m; ++j) {
    const int r = rank_b[rows[j]];
    const std::int64_t below_b = count[r];
    const std::int64_t above_b = m - count[r + 1];
    s[j] += above_b - below_b;
  }
  return m;
}

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_SIGN_SUMS_H
