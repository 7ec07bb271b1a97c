// The .Call entries of the pair stage: every pair of variables with
// indicator terms, one pair at a time, the pairs split across threads.
//
// The terms come sorted by pair; pair i owns terms [first[i], first[i + 1]).
// A pair's result depends on its own terms only, so it is the same bit for
// bit for every thread count and whichever other pairs share the call.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "boundary.h"
#include "pair_rules.h"
#include "pair_setup.h"
#include "pooled.h"
#include "r_lists.h"
#include "routines.h"
#include "term_bridges.h"
#include "threads.h"

namespace tavrek_kernels {
namespace {

// The terms of a call, in storage that the threads building them touch
// first: a million terms are about 90 MB, whose zeroing by a std::vector
// on the calling thread was serial time of the pair stage. Each term is
// constructed in place by read_terms() before any is read.
class TermArray {
 public:
  TermArray() = default;
  TermArray(const TermArray&) = delete;
  TermArray& operator=(const TermArray&) = delete;
  ~TermArray() { std::free(data_); }
  void allocate(std::size_t n) {
    data_ = static_cast<Term*>(std::malloc(n == 0 ? 1 : n * sizeof(Term)));
    if (data_ == nullptr) throw std::bad_alloc();
    size_ = n;
  }
  Term* data() { return data_; }
  const Term* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  Term* data_ = nullptr;
  std::size_t size_ = 0;
};

// n values left uninitialised, for the arrays whose every entry a parallel
// loop writes before any is read: zeroing them on the calling thread, as a
// std::vector does, was serial time (some 10 ms for the per-pair arrays at
// p = 1000, a twentieth of the stage on 8 threads).
template <typename T>
class Uninitialised {
 public:
  explicit Uninitialised(std::size_t n = 0) : data_(new T[n == 0 ? 1 : n]), size_(n) {}
  void reset(std::size_t n) {
    data_.reset(new T[n == 0 ? 1 : n]);
    size_ = n;
  }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_;
};

// Thresholds handed to a thread at a time when their shared bc values are
// computed: each takes a few microseconds.
constexpr std::size_t thresholds_per_fetch = 16;

// The terms of the call and the per-thread scratch, sized to the largest
// pair, allocated before the workers start.
struct StageInput {
  TermArray terms;
  std::vector<double> bc_dj;    // the distinct thresholds of the bc terms, sorted
  std::vector<double> bc_ends;  // bc_shared_values() of each of them
  Uninitialised<int> own_first;  // first's storage when the terms are built here
  const int* first;
  std::size_t n_pairs;
  std::size_t widest;
  double shared_phi2;           // the Phi2 values behind bc_ends
  std::size_t from(std::size_t pair) const { return static_cast<std::size_t>(first[pair]); }
  std::size_t width(std::size_t pair) const {
    return static_cast<std::size_t>(first[pair + 1] - first[pair]);
  }
  // The ends of a bc term depend on its threshold alone: computed once per
  // distinct threshold (an indicator against each of its continuous
  // partners), the same values as the pair's own computation would give.
  // `thresholds`: those of the bc terms, in any order, repeats allowed;
  // each threshold's values on one of `threads` threads.
  void share_bc_ends(std::vector<double> thresholds, int threads) {
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    bc_dj = std::move(thresholds);
    bc_ends.resize(bc_shared * bc_dj.size());
    auto ends = [&](std::size_t d, std::size_t) {
      bc_shared_values(make_term(false, bc_dj[d], 0.0, 0.0), bc_ends.data() + bc_shared * d);
    };
    if (!parallel_for(bc_dj.size(), threads, ends, thresholds_per_fetch)) throw interrupted();
    shared_phi2 = 4.0 * static_cast<double>(bc_dj.size());
  }
  // Builds a term in place at `where`, a bc term pointing at its
  // threshold's ends.
  void build_at(Term* where, bool bb, double dj, double dk, double tau) const {
    Term& term = *new (where) Term(make_term(bb, dj, dk, tau));
    if (term.bb || std::isnan(term.dj)) return;
    const std::size_t d = static_cast<std::size_t>(
        std::lower_bound(bc_dj.begin(), bc_dj.end(), term.dj) - bc_dj.begin());
    term.ends = bc_ends.data() + bc_shared * d;
  }
  // Builds term t of the call's array.
  void build(std::size_t t, bool bb, double dj, double dk, double tau) {
    build_at(terms.data() + t, bb, dj, dk, tau);
  }
  void find_widest() {
    widest = 1;
    for (std::size_t i = 0; i < n_pairs; ++i) {
      if (width(i) > widest) widest = width(i);
    }
  }
};

// Terms per item of read_terms()' parallel loop: enough that handing out
// an item costs little beside building its terms.
constexpr std::size_t terms_per_item = 4096;

// Fills `in` in place from the terms' vectors, on `threads` threads: its
// terms point into its own bc_ends.
void read_terms(SEXP first, SEXP bb, SEXP dj, SEXP dk, SEXP tau, int threads, StageInput& in) {
  in.first = INTEGER(first);
  in.n_pairs = static_cast<std::size_t>(XLENGTH(first)) - 1;
  const std::size_t n_terms = static_cast<std::size_t>(XLENGTH(bb));
  in.terms.allocate(n_terms);
  const int* is_bb = LOGICAL(bb);
  const double* tj = REAL(dj);
  const double* tk = REAL(dk);
  const double* tt = REAL(tau);
  std::unordered_set<double> distinct;
  for (std::size_t t = 0; t < n_terms; ++t) {
    if (is_bb[t] == 0 && !std::isnan(tj[t])) distinct.insert(tj[t]);
  }
  in.share_bc_ends(std::vector<double>(distinct.begin(), distinct.end()), threads);
  // Each term is built from its own inputs only: any split gives the same.
  auto build = [&](std::size_t item, std::size_t) {
    const std::size_t end = std::min(n_terms, (item + 1) * terms_per_item);
    for (std::size_t t = item * terms_per_item; t < end; ++t) {
      in.build(t, is_bb[t] != 0, tj[t], tk[t], tt[t]);
    }
  };
  if (!parallel_for((n_terms + terms_per_item - 1) / terms_per_item, threads, build)) {
    throw interrupted();
  }
  in.find_widest();
}

// The terms' columns in R's memory, as latent_pairs() returns them for the
// standard errors (all nullptr when not wanted): the pair (1-based, among
// all pairs), the columns (1-based), both of a binary type, the
// thresholds, tau as solved and whether the pair is pooled.
struct TermColumns {
  int* pair = nullptr;
  int* col1 = nullptr;
  int* col2 = nullptr;
  int* bb = nullptr;
  double* dj = nullptr;
  double* dk = nullptr;
  double* tau = nullptr;
  int* pooled = nullptr;
};

// The column layout of the stage's variables (setup: tau, constant, first,
// width and the status codes), the columns' kinds and the pairs' setup
// (setup_pairs()), as tk_pair_stage_columns() takes them.
struct ColumnInput {
  const SetupInput& setup;
  const int* binary;        // per column, of a binary type
  const double* threshold;  // per column, its threshold (NA: continuous)
  const int* status;        // per pair, its status code before the solve
  const int* rows;          // per pair, its rows
  const int* pooled;        // per pair, solved by the pooled estimator
  // Whether the column pair (j, k), j of the lower variable, is a term of
  // a live pair: not two continuous columns, none constant on the shared
  // rows. (k, j) is read: down column j, in memory order.
  bool kept(int j, int k) const {
    return (binary[j] || binary[k]) &&
           !setup.flat(static_cast<std::size_t>(j) * setup.m + static_cast<std::size_t>(k));
  }
};

// Pairs per item when the terms are built from the columns: a pair has a
// few terms.
constexpr std::size_t pairs_per_item = 256;

// The live pairs of `col` that have terms, and what their terms share:
// ids, the pairs (0-based, in the stage's order); lower and upper, their
// variables (0-based); in's first, n_pairs, widest and the bc terms' ends.
struct ColumnPairs {
  Uninitialised<std::size_t> ids;
  Uninitialised<int> lower, upper;
};

// Lists the live pairs of `col` with terms into `pairs` and readies `in`
// for their terms, on `threads` threads: a pair's terms are every pair of
// columns of its two variables kept(), ordered by the lower variable's
// column, then the upper's (the module's loop order).
void list_column_pairs(const ColumnInput& col, int threads, StageInput& in, ColumnPairs& pairs) {
  Uninitialised<std::size_t>& ids = pairs.ids;
  Uninitialised<int>& lower = pairs.lower;
  Uninitialised<int>& upper = pairs.upper;
  // One pass over the live pairs, the variables (a) split across the
  // threads, counts their terms and marks the binary columns that enter a
  // bc term (in each worker's own flags), whose thresholds share their
  // ends, with each row's number of pairs with terms and of terms; then
  // the pairs with terms are listed in order, each row from its place in
  // the list (the rows' running totals), on the threads too (at p = 1000
  // a serial listing of half a million pairs was 5-8 ms).
  const std::size_t p = col.setup.p;
  const std::size_t m = col.setup.m;
  Uninitialised<int> count(p > 1 ? p * (p - 1) / 2 : 0);
  const int workers = std::max(1, std::min(threads, static_cast<int>(std::max<std::size_t>(p, 1))));
  std::vector<char> flags(static_cast<std::size_t>(workers) * m, 0);
  std::vector<std::size_t> row_pairs(p + 1, 0), row_terms(p + 1, 0);
  auto first_pair = [p](std::size_t a) { return a * (p - 1) - a * (a - 1) / 2; };
  auto row = [&](std::size_t a, std::size_t worker) {
    char* in_bc = flags.data() + worker * m;
    std::size_t pair = first_pair(a), live = 0, all = 0;
    for (std::size_t b = a + 1; b < p; ++b, ++pair) {
      count[pair] = 0;
      if (col.status[pair] != col.setup.code.ok) continue;
      int terms = 0;
      for (int j = col.setup.first[a] - 1; j < col.setup.first[a] - 1 + col.setup.width[a]; ++j) {
        for (int k = col.setup.first[b] - 1; k < col.setup.first[b] - 1 + col.setup.width[b]; ++k) {
          if (!col.kept(j, k)) continue;
          ++terms;
          if (!(col.binary[j] && col.binary[k])) in_bc[col.binary[j] ? j : k] = 1;
        }
      }
      count[pair] = terms;
      live += terms > 0;
      all += static_cast<std::size_t>(terms);
    }
    row_pairs[a + 1] = live;
    row_terms[a + 1] = all;
  };
  if (!parallel_for(p, workers, row)) throw interrupted();
  std::vector<char> in_bc(m, 0);
  for (int w = 0; w < workers; ++w) {
    for (std::size_t j = 0; j < m; ++j) in_bc[j] |= flags[static_cast<std::size_t>(w) * m + j];
  }
  for (std::size_t a = 0; a < p; ++a) {
    row_pairs[a + 1] += row_pairs[a];
    row_terms[a + 1] += row_terms[a];
  }
  const std::size_t n_live = row_pairs[p];
  ids.reset(n_live);
  lower.reset(n_live);
  upper.reset(n_live);
  in.own_first.reset(n_live + 1);
  in.own_first[n_live] = static_cast<int>(row_terms[p]);
  auto list = [&](std::size_t a, std::size_t) {
    std::size_t at = row_pairs[a], t = row_terms[a], pair = first_pair(a);
    for (std::size_t b = a + 1; b < p; ++b, ++pair) {
      if (count[pair] == 0) continue;
      ids[at] = pair;
      lower[at] = static_cast<int>(a);
      upper[at] = static_cast<int>(b);
      in.own_first[at] = static_cast<int>(t);
      t += static_cast<std::size_t>(count[pair]);
      ++at;
    }
  };
  if (!parallel_for(p, workers, list)) throw interrupted();
  in.first = in.own_first.data();
  in.n_pairs = ids.size();
  std::vector<double> bc_dj;
  for (std::size_t j = 0; j < m; ++j) {
    if (in_bc[j] && !std::isnan(col.threshold[j])) bc_dj.push_back(col.threshold[j]);
  }
  in.share_bc_ends(std::move(bc_dj), threads);
  in.find_widest();
}

// Builds the terms of the listed pair i (ColumnPairs) at `out`, tau in its
// V-statistic form tau_a (n - 1) / n for a pooled pair, as R's arithmetic
// gives it: (tau_a * (n - 1)) / n; with cols.pair set, also their R
// columns from position t on.
void build_column_pair(const ColumnInput& col, const StageInput& in, const ColumnPairs& pairs,
                       std::size_t i, Term* out, const TermColumns& cols, std::size_t t) {
  const std::size_t at = pairs.ids[i];
  const int a = pairs.lower[i], b = pairs.upper[i];
  for (int j = col.setup.first[a] - 1; j < col.setup.first[a] - 1 + col.setup.width[a]; ++j) {
    for (int k = col.setup.first[b] - 1; k < col.setup.first[b] - 1 + col.setup.width[b]; ++k) {
      if (!col.kept(j, k)) continue;
      const bool bb = col.binary[j] && col.binary[k];
      const double dj = col.binary[j] ? col.threshold[j] : col.threshold[k];
      const double dk = bb ? col.threshold[k] : NA_REAL;
      double tau = col.setup.tau[static_cast<std::size_t>(j) * col.setup.m + static_cast<std::size_t>(k)];
      if (col.pooled[at]) {
        const double n = static_cast<double>(col.rows[at]);
        tau = tau * (n - 1.0) / n;
      }
      in.build_at(out++, bb, dj, dk, tau);
      if (cols.pair != nullptr) {
        cols.pair[t] = static_cast<int>(at) + 1;
        cols.col1[t] = j + 1;
        cols.col2[t] = k + 1;
        cols.bb[t] = bb;
        cols.dj[t] = dj;
        cols.dk[t] = dk;
        cols.tau[t] = tau;
        cols.pooled[t] = col.pooled[at] != 0;
      }
      ++t;
    }
  }
}

// Builds every listed pair's terms into in's array and, with cols.pair
// set, their R columns, on `threads` threads.
void build_column_terms(const ColumnInput& col, int threads, StageInput& in,
                        const ColumnPairs& pairs, const TermColumns& cols) {
  in.terms.allocate(static_cast<std::size_t>(in.first[in.n_pairs]));
  auto build = [&](std::size_t item, std::size_t) {
    const std::size_t end = std::min(in.n_pairs, (item + 1) * pairs_per_item);
    for (std::size_t i = item * pairs_per_item; i < end; ++i) {
      build_column_pair(col, in, pairs, i, in.terms.data() + in.from(i), cols, in.from(i));
    }
  };
  if (!parallel_for((in.n_pairs + pairs_per_item - 1) / pairs_per_item, threads, build)) {
    throw interrupted();
  }
}

// Where the solves find a pair's terms and put its weights: in the call's
// arrays (StoredTerms), or in the worker's buffers, the terms built just
// before the pair is solved (BuiltTerms): without standard errors the
// terms need not outlive their pair, and at p = 1000 their array was 90 MB
// whose first touch (page faults, serialised in the kernel) scaled poorly.
struct StoredTerms {
  const StageInput& in;
  double* weight;
  const Term* terms(std::size_t i, std::size_t) const { return in.terms.data() + in.from(i); }
  double* weights(std::size_t i, std::size_t) const { return weight + in.from(i); }
};

class BuiltTerms {
 public:
  BuiltTerms(const ColumnInput& col, const StageInput& in, const ColumnPairs& pairs, int workers)
      : col_(col), in_(in), pairs_(pairs), stride_(in.widest + 8),
        terms_(static_cast<std::size_t>(workers) * stride_),
        weights_(static_cast<std::size_t>(workers) * stride_) {}
  const Term* terms(std::size_t i, std::size_t worker) {
    Term* out = terms_.data() + worker * stride_;
    build_column_pair(col_, in_, pairs_, i, out, TermColumns{}, 0);
    return out;
  }
  double* weights(std::size_t, std::size_t worker) { return weights_.data() + worker * stride_; }

 private:
  const ColumnInput& col_;
  const StageInput& in_;
  const ColumnPairs& pairs_;
  std::size_t stride_;  // widest, and a cache line's worth apart
  std::vector<Term> terms_;
  std::vector<double> weights_;
};

// Eight arrays of `widest` doubles per worker, each worker's block padded to
// whole cache lines apart from the next (8 doubles), so that workers never
// write to a line another one writes to; and the GLS step's three square
// matrices and two vectors of up to gls_most_terms terms, when some pair has
// two terms or more.
class Scratch {
 public:
  Scratch(int threads, std::size_t widest)
      : stride_((8 * widest + 7) / 8 * 8 + 8),
        store_(static_cast<std::size_t>(threads) * stride_ + 8),
        gls_terms_(widest < 2 ? 0 : std::min(widest, gls_most_terms)),
        gls_stride_((3 * gls_terms_ * gls_terms_ + 2 * gls_terms_ + 7) / 8 * 8 + 8),
        gls_store_(gls_terms_ == 0 ? 0 : static_cast<std::size_t>(threads) * gls_stride_ + 8),
        at_(threads),
        calls_(static_cast<std::size_t>(threads) * line_longs, 0) {
    // The blocks start at a cache line boundary.
    double* base = store_.data();
    while (reinterpret_cast<std::uintptr_t>(base) % 64 != 0) ++base;
    double* gls_base = gls_store_.data();
    while (gls_terms_ != 0 && reinterpret_cast<std::uintptr_t>(gls_base) % 64 != 0) ++gls_base;
    for (int w = 0; w < threads; ++w) {
      double* p = base + static_cast<std::size_t>(w) * stride_;
      at_[w] = PairScratch{p,          p + widest,     p + 2 * widest, p + 3 * widest,
                           p + 4 * widest, p + 5 * widest, p + 6 * widest, p + 7 * widest, 0};
      if (gls_terms_ == 0) continue;
      const std::size_t square = gls_terms_ * gls_terms_;
      double* g = gls_base + static_cast<std::size_t>(w) * gls_stride_;
      at_[w].cov = g;
      at_[w].vectors = g + square;
      at_[w].gls_weight = g + 2 * square;
      at_[w].work = g + 3 * square;
    }
  }
  // The worker's scratch, read only once the workers run: each pair works
  // on a copy, whose Phi2 count it adds to its worker's counter.
  const PairScratch& operator[](std::size_t worker) const { return at_[worker]; }
  void add_calls(std::size_t worker, long calls) { calls_[worker * line_longs] += calls; }
  double phi2_calls() const {
    double total = 0;
    for (std::size_t w = 0; w < at_.size(); ++w) {
      total += static_cast<double>(calls_[w * line_longs]);
    }
    return total;
  }

 private:
  // Counters a cache line (64 bytes) apart: a pair of every worker writes
  // its own, and counters side by side made every write move the line
  // between the cores.
  static constexpr std::size_t line_longs = 64 / sizeof(long);
  std::size_t stride_;
  std::vector<double> store_;
  std::size_t gls_terms_;
  std::size_t gls_stride_;
  std::vector<double> gls_store_;
  std::vector<PairScratch> at_;
  std::vector<long> calls_;
};

// Consecutive pairs handed to a thread at a time: a pair takes a few
// microseconds, and one at a time made the threads contend for the
// counter and write their results (estimates, statuses, the terms'
// weights) to the same cache lines.
constexpr std::size_t pairs_per_fetch = 32;

int thread_count(SEXP threads, std::size_t n_pairs) {
  int t = Rf_asInteger(threads);
  if (t < 1) t = 1;
  if (static_cast<std::size_t>(t) > n_pairs && n_pairs > 0) t = static_cast<int>(n_pairs);
  return t;
}

// The rules of one call's solves: the weak test's limit and the point it
// is drawn in to, the count and the share below which a level is rare.
struct SolveRules {
  double limit;
  double draw_in;
  double few_count;
  double few_share;
};

// Solves every pair of `in` on `threads` threads, pair i with rows[i]
// rows, pooled[i] and the module's estimate module[i], its terms and their
// weights where `at` (StoredTerms or BuiltTerms) says: its estimate, side
// and weak flag into est, sd and wk, its terms' weights there and, with
// tr (in the call's layout of terms), each term's own inversion where
// wanted (NaN elsewhere).
template <typename TermsAt>
void solve_pairs(const StageInput& in, int threads, const double* rows, const int* is_pooled,
                 const double* module, const SolveRules& rules, bool want_inversions,
                 double* est, int* sd, int* wk, TermsAt& at, double* tr, Scratch& scratch) {
  auto pair = [&](std::size_t i, std::size_t worker) {
    // A copy on the worker's stack: its counter is not on a cache line
    // that other workers write to.
    PairScratch s = scratch[worker];
    const std::size_t n = in.width(i);
    const Term* terms = at.terms(i, worker);
    double* wi = at.weights(i, worker);
    if (tr != nullptr) std::fill(tr + in.from(i), tr + in.from(i) + n, R_NaN);
    bool known = false;
    Solve fit;
    // Every term at its bridge's value at r = +-1 on one side: the data
    // and the likelihood put the pair at the bound, whatever the sign
    // and the last bits of the solver's residuals.
    const double tau_v = is_pooled[i] ? 1.0 : (rows[i] - 1) / rows[i];
    const int reach = reach_side(terms, n, tau_v, rows[i]);
    if (reach != 0) {
      for (std::size_t t = 0; t < n; ++t) wi[t] = 1.0;
      fit = {reach * latent_bound, reach};
    } else if (is_pooled[i]) {
      fit = pooled_estimate(terms, n, wi, rules.draw_in, known, s);
      // Inside the interval, a pair of two binary/ordinal variables takes
      // the GLS step; at an end the rule for the terms at their reach.
      if (fit.side == 0 && n > 1) gls_estimate(terms, n, rows[i], fit, wi, s);
      if (fit.side != 0 && n > 1) {
        const Solve inside = within_reach(terms, n, wi, rows[i], s);
        if (!std::isnan(inside.estimate)) fit = inside;
        known = false;
      }
    } else {
      for (std::size_t t = 0; t < n; ++t) wi[t] = 1.0;
      bridges_at_ends(terms, n, s);
      fit = solve_pooled(terms, wi, n, 0.0, false, true, s);
      if (fit.side == 0) fit.estimate = module[i];
    }
    est[i] = fit.estimate;
    sd[i] = fit.side;
    // Near r = +-1 cells empty and the linearisation degenerates (slopes
    // and variances vanish together), so the error is judged at the
    // estimate drawn in to +-draw_in, and at r = 0. A pair whose every
    // term has a rare level (few_count observations, a share below
    // few_share) is weak too: its intervals under-cover.
    double at = std::isnan(fit.estimate) ? 0.0 : fit.estimate;
    at = std::fmin(std::fmax(at, -rules.draw_in), rules.draw_in);
    wk[i] = all_terms_rare(terms, n, rows[i], rules.few_count, rules.few_share) ||
            weak_pair(terms, n, rows[i], at, rules.limit, known, s);
    if (want_inversions && !is_pooled[i] && reach == 0 && fit.side == 0) {
      const double one = 1.0;
      for (std::size_t t = 0; t < n; ++t) {
        bridges_at_ends(terms + t, 1, s);
        tr[in.from(i) + t] = solve_pooled(terms + t, &one, 1, 0.0, false, false, s).estimate;
      }
    }
    scratch.add_calls(worker, s.phi2_calls);
  };
  if (!parallel_for(in.n_pairs, threads, pair, pairs_per_fetch)) throw interrupted();
}

SolveRules solve_rules(SEXP weak_se, SEXP weak_at, SEXP few_events) {
  if (XLENGTH(few_events) != 2) throw std::invalid_argument("few_events is a count and a share");
  return {Rf_asReal(weak_se), Rf_asReal(weak_at), REAL(few_events)[0], REAL(few_events)[1]};
}

}  // namespace
}  // namespace tavrek_kernels

using namespace tavrek_kernels;

// Per pair with terms: pooled (the pooled estimator on tau as given, else
// the side of module_estimate, the compiled module's estimate, from the
// equally weighted objective), n_obs its rows; weak_se and weak_at the weak
// test's limit and the point it is drawn in to; few_events the count and
// the share below which a level is rare (a pair whose every term has a rare
// level is weak). Returns the estimate (the
// bound at a side), the side, whether the pair is weak, the terms' weights
// and the number of Phi2 values taken; with inversions TRUE also each term's
// own inversion (the minimiser of its objective alone, from 0, as
// tk_pooled_solve() gives it) for the terms of pairs inside the bound that
// the module solved, whose linearisation (the mean of the inversions) the
// standard errors take; NaN elsewhere. With term_values FALSE the weights
// and inversions stay in the kernel's own memory and come back NULL.
SEXP tk_pair_stage(SEXP first, SEXP bb, SEXP dj, SEXP dk, SEXP tau, SEXP n_obs, SEXP pooled,
                   SEXP module_estimate, SEXP weak_se, SEXP weak_at, SEXP few_events,
                   SEXP inversions, SEXP threads, SEXP term_values) {
  return call_boundary([&]() -> SEXP {
    StageInput in;
    const int n_threads = thread_count(threads, static_cast<std::size_t>(XLENGTH(first)) - 1);
    read_terms(first, bb, dj, dk, tau, n_threads, in);
    Scratch scratch(n_threads, in.widest);
    const SolveRules rules = solve_rules(weak_se, weak_at, few_events);
    SEXP estimate = PROTECT(Rf_allocVector(REALSXP, in.n_pairs));
    SEXP side = PROTECT(Rf_allocVector(INTSXP, in.n_pairs));
    SEXP weak = PROTECT(Rf_allocVector(LGLSXP, in.n_pairs));
    const bool values = Rf_asLogical(term_values) == TRUE;
    const R_xlen_t n_values = values ? static_cast<R_xlen_t>(in.terms.size()) : 0;
    SEXP weight = PROTECT(values ? Rf_allocVector(REALSXP, n_values) : R_NilValue);
    SEXP term_r = PROTECT(values ? Rf_allocVector(REALSXP, n_values) : R_NilValue);
    // Left uninitialised (each pair writes its own weights first), so that
    // the threads touch it first, not a serial zeroing.
    std::unique_ptr<double[]> own_weight(values ? nullptr : new double[in.terms.size()]);
    StoredTerms at{in, values ? REAL(weight) : own_weight.get()};
    solve_pairs(in, n_threads, REAL(n_obs), LOGICAL(pooled), REAL(module_estimate), rules,
                values && Rf_asLogical(inversions) == TRUE, REAL(estimate), INTEGER(side),
                LOGICAL(weak), at, values ? REAL(term_r) : nullptr, scratch);
    SEXP calls = PROTECT(Rf_ScalarReal(scratch.phi2_calls() + in.shared_phi2));
    SEXP out = named_list({estimate, side, weak, weight, term_r, calls},
                          {"estimate", "side", "weak", "weight", "term_r", "phi2_calls"});
    UNPROTECT(6);
    return out;
  });
}

// The pair stage of every pair of variables, from the columns: the setup
// of each pair as tk_pair_setup() gives it (the arguments from tau to
// bound are its own; module, per pair, the compiled module's estimates
// under ordinal = "average", else NULL), then the terms built here
// (read_column_terms()) from tau, constant, first and width, binary and
// threshold (per column), solved as tk_pair_stage() solves them. Returns,
// per pair, n, status (the setup's, then "boundary" at a side, "weak" for
// a weak pair), partial, few (NULL when no pair is flagged so) and
// estimate (the setup's, the solves' where a pair has terms); terms, with term_values TRUE, as a list of columns
// (pair, col1, col2, bb, dj, dk, tau, pooled, weight, r; r the terms' own
// inversions as tk_pair_stage() gives them, with inversions), else NULL:
// at p = 1000 a fit without standard errors then keeps its million terms,
// and the per-pair vectors the solves read, out of R's heap.
SEXP tk_pair_stage_columns(SEXP tau, SEXP constant, SEXP first, SEXP width, SEXP binary,
                           SEXP threshold, SEXP n_obs, SEXP continuous, SEXP pool, SEXP codes,
                           SEXP bound, SEXP module, SEXP weak_se, SEXP weak_at,
                           SEXP few_events, SEXP inversions, SEXP threads, SEXP term_values) {
  return call_boundary([&]() -> SEXP {
    const SetupInput setup = setup_input(tau, constant, first, width, n_obs, continuous, pool,
                                         codes, bound, module);
    const R_xlen_t n_pairs = setup.p * (setup.p - 1) / 2;
    const int n_threads = Rf_asInteger(threads) < 1 ? 1 : Rf_asInteger(threads);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
    // The pooled, partial and few flags in the kernel's memory, left
    // uninitialised (the setup writes every pair's); partial and few reach
    // R only when some pair has them (at p = 1000 they are 2 MB each).
    const std::size_t n_flags = static_cast<std::size_t>(n_pairs);
    std::unique_ptr<int[]> pooled(new int[n_flags == 0 ? 1 : n_flags]);
    std::unique_ptr<int[]> partial(new int[n_flags == 0 ? 1 : n_flags]);
    std::unique_ptr<int[]> few(new int[n_flags == 0 ? 1 : n_flags]);
    const SetupOutput per_pair{INTEGER(SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, n_pairs))),
                               INTEGER(SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, n_pairs))),
                               pooled.get(),
                               partial.get(),
                               few.get(),
                               REAL(SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, n_pairs)))};
    if (!setup_pairs(setup, per_pair, n_threads)) throw interrupted();

    const ColumnInput col{setup, LOGICAL(binary), REAL(threshold), per_pair.status, per_pair.rows,
                          pooled.get()};
    const bool values = Rf_asLogical(term_values) == TRUE;
    static const char* const term_names[] = {"pair", "col1", "col2", "bb", "dj",
                                             "dk",   "tau",  "pooled", "weight", "r"};
    SEXP terms = values ? SET_VECTOR_ELT(out, 5, Rf_allocVector(VECSXP, 10)) : R_NilValue;
    StageInput in;
    ColumnPairs listed;
    list_column_pairs(col, n_threads, in, listed);
    const Uninitialised<std::size_t>& ids = listed.ids;
    const std::size_t n_live = ids.size();
    const int solve_threads = thread_count(threads, n_live);
    // With the terms' values wanted, every term is built into the call's
    // array and its R columns; otherwise each pair's terms are built by the
    // worker that solves it.
    TermColumns to;
    if (values) {
      const R_xlen_t n = static_cast<R_xlen_t>(in.first[n_live]);
      const SEXPTYPE kinds[] = {INTSXP,  INTSXP,  INTSXP,  LGLSXP,  REALSXP,
                                REALSXP, REALSXP, LGLSXP,  REALSXP, REALSXP};
      for (R_xlen_t i = 0; i < 10; ++i) SET_VECTOR_ELT(terms, i, Rf_allocVector(kinds[i], n));
      to.pair = INTEGER(VECTOR_ELT(terms, 0));
      to.col1 = INTEGER(VECTOR_ELT(terms, 1));
      to.col2 = INTEGER(VECTOR_ELT(terms, 2));
      to.bb = LOGICAL(VECTOR_ELT(terms, 3));
      to.dj = REAL(VECTOR_ELT(terms, 4));
      to.dk = REAL(VECTOR_ELT(terms, 5));
      to.tau = REAL(VECTOR_ELT(terms, 6));
      to.pooled = LOGICAL(VECTOR_ELT(terms, 7));
      build_column_terms(col, n_threads, in, listed, to);
    }
    Scratch scratch(solve_threads, in.widest);
    Uninitialised<double> rows(n_live), module_at(n_live), est(n_live);
    Uninitialised<int> is_pooled(n_live), sd(n_live), wk(n_live);
    auto gather = [&](std::size_t item, std::size_t) {
      const std::size_t end = std::min(n_live, (item + 1) * pairs_per_item);
      for (std::size_t i = item * pairs_per_item; i < end; ++i) {
        rows[i] = static_cast<double>(per_pair.rows[ids[i]]);
        is_pooled[i] = pooled[ids[i]];
        module_at[i] = per_pair.estimate[ids[i]];
      }
    };
    if (!parallel_for((n_live + pairs_per_item - 1) / pairs_per_item, solve_threads, gather)) {
      throw interrupted();
    }
    const SolveRules rules = solve_rules(weak_se, weak_at, few_events);
    if (values) {
      StoredTerms at{in, REAL(VECTOR_ELT(terms, 8))};
      solve_pairs(in, solve_threads, rows.data(), is_pooled.data(), module_at.data(), rules,
                  Rf_asLogical(inversions) == TRUE, est.data(), sd.data(), wk.data(), at,
                  REAL(VECTOR_ELT(terms, 9)), scratch);
    } else {
      BuiltTerms at(col, in, listed, solve_threads);
      solve_pairs(in, solve_threads, rows.data(), is_pooled.data(), module_at.data(), rules,
                  false, est.data(), sd.data(), wk.data(), at, nullptr, scratch);
    }
    // Each live pair is one pair of the stage: the threads write apart.
    auto scatter = [&](std::size_t item, std::size_t) {
      const std::size_t end = std::min(n_live, (item + 1) * pairs_per_item);
      for (std::size_t i = item * pairs_per_item; i < end; ++i) {
        per_pair.estimate[ids[i]] = est[i];
        if (sd[i] != 0) per_pair.status[ids[i]] = setup.code.boundary;
        if (wk[i]) per_pair.status[ids[i]] = setup.code.weak;
      }
    };
    if (!parallel_for((n_live + pairs_per_item - 1) / pairs_per_item, solve_threads, scatter)) {
      throw interrupted();
    }
    if (values) set_names(terms, term_names);
    for (int slot = 2; slot <= 3; ++slot) {
      const int* flag = slot == 2 ? partial.get() : few.get();
      std::size_t i = 0;
      while (i < n_flags && flag[i] == 0) ++i;
      if (i == n_flags) continue;
      int* kept = LOGICAL(SET_VECTOR_ELT(out, slot, Rf_allocVector(LGLSXP, n_pairs)));
      for (i = 0; i < n_flags; ++i) kept[i] = flag[i];
    }
    SET_VECTOR_ELT(out, 6, Rf_ScalarReal(scratch.phi2_calls() + in.shared_phi2));
    static const char* const names[] = {"n", "status", "partial", "few", "estimate", "terms",
                                        "phi2_calls"};
    set_names(out, names);
    UNPROTECT(1);
    return out;
  });
}

// The minimiser of each pair's objective at the terms' weights, from 0, and
// its side.
SEXP tk_pooled_solve(SEXP first, SEXP bb, SEXP dj, SEXP dk, SEXP tau, SEXP weights,
                     SEXP threads) {
  return call_boundary([&]() -> SEXP {
    StageInput in;
    const int n_threads = thread_count(threads, static_cast<std::size_t>(XLENGTH(first)) - 1);
    read_terms(first, bb, dj, dk, tau, n_threads, in);
    Scratch scratch(n_threads, in.widest);
    const double* w = REAL(weights);
    SEXP estimate = PROTECT(Rf_allocVector(REALSXP, in.n_pairs));
    SEXP side = PROTECT(Rf_allocVector(INTSXP, in.n_pairs));
    double* est = REAL(estimate);
    int* sd = INTEGER(side);
    auto pair = [&](std::size_t i, std::size_t worker) {
      // A copy on the worker's stack: its counter is not on a cache line
      // that other workers write to.
      PairScratch s = scratch[worker];
      const Term* terms = in.terms.data() + in.from(i);
      bridges_at_ends(terms, in.width(i), s);
      const Solve fit = solve_pooled(terms, w + in.from(i), in.width(i), 0.0, false, false, s);
      est[i] = fit.estimate;
      sd[i] = fit.side;
    };
    if (!parallel_for(in.n_pairs, n_threads, pair, pairs_per_fetch)) throw interrupted();
    SEXP out = named_list({estimate, side}, {"estimate", "side"});
    UNPROTECT(2);
    return out;
  });
}

// Phi2(h, k; rho) for each point twice, by Phi2AtRho (the sines shared
// at one rho) and by the core's bvn_upper: the handle by which the tests
// hold the shared form to the core's values bit for bit.
SEXP tk_phi2_shared(SEXP h, SEXP k, SEXP rho) {
  return call_boundary([&]() -> SEXP {
    const R_xlen_t n = XLENGTH(h);
    SEXP shared = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP direct = PROTECT(Rf_allocVector(REALSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) {
      const double hi = REAL(h)[i], ki = REAL(k)[i];
      REAL(shared)[i] = Phi2AtRho(REAL(rho)[i])(hi, ki);
      REAL(direct)[i] = pnorm2(hi, ki, REAL(rho)[i]);
    }
    SEXP out = named_list({shared, direct}, {"shared", "direct"});
    UNPROTECT(2);
    return out;
  });
}
