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
#include "pooled.h"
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

// The terms of the call and the per-thread scratch, sized to the largest
// pair, allocated before the workers start.
struct StageInput {
  TermArray terms;
  std::vector<double> bc_ends;  // bc_shared_values() of each distinct bc threshold
  const int* first;
  std::size_t n_pairs;
  std::size_t widest;
  double shared_phi2;           // the Phi2 values behind bc_ends
  std::size_t from(std::size_t pair) const { return static_cast<std::size_t>(first[pair]); }
  std::size_t width(std::size_t pair) const {
    return static_cast<std::size_t>(first[pair + 1] - first[pair]);
  }
};

// Terms per item of read_terms()' parallel loop: enough that handing out
// an item costs little beside building its terms.
constexpr std::size_t terms_per_item = 4096;

// Fills `in` in place, on `threads` threads: its terms point into its own
// bc_ends.
void read_terms(SEXP first, SEXP bb, SEXP dj, SEXP dk, SEXP tau, int threads, StageInput& in) {
  in.first = INTEGER(first);
  in.n_pairs = static_cast<std::size_t>(XLENGTH(first)) - 1;
  const std::size_t n_terms = static_cast<std::size_t>(XLENGTH(bb));
  in.terms.allocate(n_terms);
  const int* is_bb = LOGICAL(bb);
  const double* tj = REAL(dj);
  const double* tk = REAL(dk);
  const double* tt = REAL(tau);
  // The ends of a bc term depend on its threshold alone: computed once per
  // distinct threshold (an indicator against each of its continuous
  // partners), the same values as the pair's own computation would give.
  // The distinct thresholds are gathered through a set, then sorted.
  std::unordered_set<double> distinct;
  for (std::size_t t = 0; t < n_terms; ++t) {
    if (is_bb[t] == 0 && !std::isnan(tj[t])) distinct.insert(tj[t]);
  }
  std::vector<double> bc_dj(distinct.begin(), distinct.end());
  std::sort(bc_dj.begin(), bc_dj.end());
  in.bc_ends.resize(bc_shared * bc_dj.size());
  for (std::size_t d = 0; d < bc_dj.size(); ++d) {
    bc_shared_values(make_term(false, bc_dj[d], 0.0, 0.0), in.bc_ends.data() + bc_shared * d);
  }
  in.shared_phi2 = 4.0 * static_cast<double>(bc_dj.size());
  // Each term is built from its own inputs only: any split gives the same.
  auto build = [&](std::size_t item, std::size_t) {
    const std::size_t end = std::min(n_terms, (item + 1) * terms_per_item);
    for (std::size_t t = item * terms_per_item; t < end; ++t) {
      Term& term = *new (in.terms.data() + t) Term(make_term(is_bb[t] != 0, tj[t], tk[t], tt[t]));
      if (term.bb || std::isnan(term.dj)) continue;
      const std::size_t d = static_cast<std::size_t>(
          std::lower_bound(bc_dj.begin(), bc_dj.end(), term.dj) - bc_dj.begin());
      term.ends = in.bc_ends.data() + bc_shared * d;
    }
  };
  if (!parallel_for((n_terms + terms_per_item - 1) / terms_per_item, threads, build)) {
    throw interrupted();
  }
  in.widest = 1;
  for (std::size_t i = 0; i < in.n_pairs; ++i) {
    if (in.width(i) > in.widest) in.widest = in.width(i);
  }
}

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

SEXP named_list(std::vector<SEXP> values, std::vector<const char*> names) {
  const R_xlen_t n = static_cast<R_xlen_t>(values.size());
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_VECTOR_ELT(out, i, values[i]);
    SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, nms);
  UNPROTECT(2);
  return out;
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
// and inversions stay in the kernel's own memory and come back NULL: a fit
// without standard errors reads neither, and at p = 1000 they are 16 MB of
// R's heap a call, which R's collector would sweep.
SEXP tk_pair_stage(SEXP first, SEXP bb, SEXP dj, SEXP dk, SEXP tau, SEXP n_obs, SEXP pooled,
                   SEXP module_estimate, SEXP weak_se, SEXP weak_at, SEXP few_events,
                   SEXP inversions, SEXP threads, SEXP term_values) {
  return call_boundary([&]() -> SEXP {
    StageInput in;
    const int n_threads = thread_count(threads, static_cast<std::size_t>(XLENGTH(first)) - 1);
    read_terms(first, bb, dj, dk, tau, n_threads, in);
    Scratch scratch(n_threads, in.widest);
    const double limit = Rf_asReal(weak_se);
    const double draw_in = Rf_asReal(weak_at);
    if (XLENGTH(few_events) != 2) throw std::invalid_argument("few_events is a count and a share");
    const double* few = REAL(few_events);
    const double* rows = REAL(n_obs);
    const int* is_pooled = LOGICAL(pooled);
    const double* module = REAL(module_estimate);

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
    double* est = REAL(estimate);
    int* sd = INTEGER(side);
    int* wk = LOGICAL(weak);
    double* w = values ? REAL(weight) : own_weight.get();
    double* tr = values ? REAL(term_r) : nullptr;
    const bool want_inversions = values && Rf_asLogical(inversions) == TRUE;

    auto pair = [&](std::size_t i, std::size_t worker) {
      // A copy on the worker's stack: its counter is not on a cache line
      // that other workers write to.
      PairScratch s = scratch[worker];
      const std::size_t n = in.width(i);
      const Term* terms = in.terms.data() + in.from(i);
      double* wi = w + in.from(i);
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
        fit = pooled_estimate(terms, n, wi, draw_in, known, s);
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
      // estimate drawn in to +-weak_at, and at r = 0. A pair whose every
      // term has a rare level (few_events[0] observations, a share below
      // few_events[1]) is weak too: its intervals under-cover.
      double at = std::isnan(fit.estimate) ? 0.0 : fit.estimate;
      at = std::fmin(std::fmax(at, -draw_in), draw_in);
      wk[i] = all_terms_rare(terms, n, rows[i], few[0], few[1]) ||
              weak_pair(terms, n, rows[i], at, limit, known, s);
      if (want_inversions && !is_pooled[i] && reach == 0 && fit.side == 0) {
        const double one = 1.0;
        for (std::size_t t = 0; t < n; ++t) {
          bridges_at_ends(terms + t, 1, s);
          tr[in.from(i) + t] = solve_pooled(terms + t, &one, 1, 0.0, false, false, s).estimate;
        }
      }
      scratch.add_calls(worker, s.phi2_calls);
    };
    if (!parallel_for(in.n_pairs, n_threads, pair, pairs_per_fetch)) throw interrupted();
    SEXP calls = PROTECT(Rf_ScalarReal(scratch.phi2_calls() + in.shared_phi2));
    SEXP out = named_list({estimate, side, weak, weight, term_r, calls},
                          {"estimate", "side", "weak", "weight", "term_r", "phi2_calls"});
    UNPROTECT(6);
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
