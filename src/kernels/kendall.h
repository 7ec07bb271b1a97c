// Kendall's tau-a, (C - D) / (k(k - 1)/2), between every two columns of an
// n x m matrix, each pair on the k rows where both are observed (NaN, R's NA
// included, is missing; infinite values are ordinary). C - D is an exact
// 64-bit count, so a pair's value does not depend on the other columns, nor
// on the number of threads.
//
// Each column is sorted once (summarise_columns()); then one sweep per pair:
//   many-valued against many-valued: along the first column's order, tie
//     group by tie group, the earlier rows below and above each row in the
//     second column are counted over the second column's dense ranks
//     (queries of a group before its insertions, so that rows tied in the
//     first column are neither): O(k log(k / 64)) with a bit set of the
//     ranks and a Fenwick tree of its 64-rank words when the second column
//     is untied, else O(k log d) with a Fenwick tree over its d distinct
//     values (Knight 1966, "A computer method for calculating Kendall's tau
//     with ungrouped data", JASA 61, for the O(n log n) count);
//   two-valued against many-valued, when the many-valued column's observed
//     rows are all observed by the other (complete data, for one): the
//     Mann-Whitney rank sum, C - D = sum over the upper rows of twice their
//     mid-rank - u(u + 1) - u l (u upper and l lower rows), one pass over
//     the rows in their own order; otherwise along the many-valued column's
//     order, each tie group adds (its upper rows) x (lower rows before it)
//     minus (its lower rows) x (upper rows before it); O(n) either way;
//   two-valued against two-valued: the 2 x 2 table of the shared rows,
//     n11 n00 - n10 n01, from bit sets, 64 rows a word.
#ifndef TAVREK_KERNELS_KENDALL_H
#define TAVREK_KERNELS_KENDALL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rows.h"
#include "threads.h"

namespace tavrek_kernels {

// At most one distinct observed value, exactly two, or more.
enum class ColumnKind : unsigned char { constant, two, many };

// n x m values by column, left uninitialised here: each column's summary
// (summarise_column(), on the threads) fills its own, so that the threads,
// not the calling thread, write the memory first (zeroing it on the
// calling thread was serial time of the tau stage).
template <typename T>
class ColumnStore {
 public:
  explicit ColumnStore(std::size_t size) : data_(new T[size == 0 ? 1 : size]) {}
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }

 private:
  std::unique_ptr<T[]> data_;
};

// What tau-a needs of each column, computed once for every pair it enters.
struct TauColumns {
  TauColumns(std::size_t n, std::size_t m);
  std::size_t n, m;
  // n x m, by column: the dense rank (0, 1, ...) of each row's value among
  // the column's distinct observed values, for an untied column its
  // position in the column's order; -1 where missing.
  ColumnStore<std::int32_t> rank;
  // n x m, by column: twice each row's mid-rank (1-based) among the
  // column's observed rows, a whole number; 0 where missing.
  ColumnStore<std::uint32_t> rank2;
  // n x m, by column: the first count[j] entries are the observed rows in
  // increasing order of value (tied rows by row).
  ColumnStore<std::int32_t> order;
  RowSets observed;  // the observed rows of each column
  RowSets upper;     // two-valued columns: the rows at the upper value
  std::vector<ColumnKind> kind;
  std::vector<std::int64_t> count;     // observed rows
  std::vector<std::int64_t> ties;      // tied pairs, sum t(t - 1)/2 over tie groups
  std::vector<std::int32_t> distinct;  // distinct observed values
  bool complete = true;                // no value of any column is missing
};

// The work, in rows swept, that makes a thread worth starting (tens of
// microseconds) beside its share: about a tenth of a millisecond of sweeps.
constexpr double rows_per_thread = 131072;

// Threads for `items` items of `work` rows in all: at most `threads`, and
// fewer for small problems, where starting them would cost more than they
// save. Any count gives the same results.
int workers_for(double work, int threads, std::size_t items);

// Summarises the n x m column-major matrix x on `threads` threads (columns
// split among them). Returns false when the user interrupted.
bool summarise_columns(const double* x, TauColumns& cols, int threads);

// summarise_columns() of the columns that fill(source, j, buffer) gives:
// column j's n values, written into the worker's buffer (of n values) just
// before they are summarised, or found elsewhere; the pointer to them is
// returned. Columns that are filled never stand side by side in one
// matrix. The callable goes through a pointer, so that the summaries'
// loop, with its sorts, is compiled once (its instantiation in each
// caller's file was a tenth of a megabyte of the kernels' shared object,
// mostly debug information). Returns false when the user interrupted.
using ColumnFill = const double* (*)(const void* source, std::size_t j, double* buffer);
bool summarise_filled(TauColumns& cols, int threads, ColumnFill fill, const void* source);

// One pair's counts on the rows both columns observe.
struct PairCount {
  std::int64_t score = 0;   // C - D
  std::int64_t shared = 0;  // rows both columns observe
  bool constant = false;    // one column takes a single value on them (or none)
};

// Per-worker scratch of the many-valued sweep, for columns of up to n
// observed rows and tied columns of up to `distinct` distinct values: sized
// once, left zeroed after each pair.
struct SweepScratch {
  SweepScratch(std::size_t n, std::size_t distinct)
      : bits(row_words(n) + 1, 0),
        tree(2 * (row_words(n) > distinct ? row_words(n) : distinct) + 2, 0), at(distinct, 0) {}
  std::vector<std::uint64_t> bits;  // an untied column's inserted ranks, 64 a word
  std::vector<std::int32_t> tree;   // Fenwick tree (1-based, and a sink) of the words' or ranks' counts
  std::vector<std::int32_t> at;     // a tied column's inserted rows at each rank
};

PairCount count_pair(const TauColumns& cols, std::size_t a, std::size_t b, SweepScratch& scratch);

// Fills tau (m x m, column-major) and constant (m x m) for every pair and
// the diagonal: tau is exactly (double)(C - D) / ((double)k * ((double)k - 1)
// / 2), the division R's arithmetic on the same whole numbers gives; `na`
// where k < 2. constant is the pair's flag when some value is missing and
// false on complete data and on the diagonal; nullptr: not wanted. Rows of the pair matrix are
// split among `threads` threads. Returns false when the user interrupted.
bool tau_a_all_pairs(const TauColumns& cols, int threads, double na, double* tau, int* constant);

// Per-worker scratch of count_pair() for the columns of cols, and the
// workers worth starting for all their pairs on `threads` threads.
std::vector<SweepScratch> pair_scratch(const TauColumns& cols, int workers);
int pair_workers(const TauColumns& cols, int threads);

// Runs pair(a, b, k, scratch) for every pair a < b of cols' m columns, k =
// a m + b (the pair's place in an m x m column-major matrix), item a the
// pairs (a, b) down column a, so that two threads never write to one cache
// line but at the ends of their columns; then mirror(b m + a, a m + b) for
// the upper triangle, column by column. Returns false when the user
// interrupted.
template <typename Pair, typename Mirror>
bool each_pair(const TauColumns& cols, int workers, Pair pair, Mirror mirror) {
  const std::size_t m = cols.m;
  std::vector<SweepScratch> scratch = pair_scratch(cols, workers);
  const bool counted = parallel_for(m, workers, [&](std::size_t a, std::size_t worker) {
    for (std::size_t b = a + 1; b < m; ++b) pair(a, b, a * m + b, scratch[worker]);
  });
  if (!counted) return false;
  return parallel_for(m, workers, [&](std::size_t b, std::size_t) {
    for (std::size_t a = 0; a < b; ++a) mirror(b * m + a, a * m + b);
  });
}

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_KENDALL_H
