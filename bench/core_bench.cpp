// The floor of the core: how much an inversion costs above the bvn_upper calls
// that it cannot avoid.
//
// For each case (a pair type, its thresholds, a spread of tau) it records the
// arguments that the inversion's objective passes to bvn_upper, times
// bvn_upper over exactly those arguments, times the inversions themselves,
// and prints
//   ratio = (time per inversion) / (evaluations per inversion x time per bvn_upper call)
// as the medians over repetitions. 1 is the floor.
//
// bvn_upper is timed twice over the recorded arguments: as a chain in which
// each call waits for the previous result (as the minimiser's calls do, since
// each trial point depends on the values before it), and as independent
// calls that the processor may overlap. The ratio uses the chained time; the
// last column shows the ratio against the independent calls.
//
// Built by `make -s -C tests/core bench` (or `make bench-core`) with R's
// compiler and flags, -O2 and contraction off, as the core's tests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "tavrek_core.h"

namespace {

constexpr int repetitions = 11;
// Each timing runs its workload for at least this long.
constexpr double min_seconds = 0.02;

volatile double sink;  // keeps timed results alive

struct Args {
  double h, k, r;
};

struct Case {
  bool binary_binary;
  double dj, dk;
  std::vector<double> taus;
  const char* what;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds per run of work(), over enough runs to last min_seconds.
template <typename Work>
double time_per_run(Work work) {
  long runs = 1;
  for (;;) {
    const Clock::time_point t0 = Clock::now();
    for (long i = 0; i < runs; ++i) work();
    const double elapsed = seconds_since(t0);
    if (elapsed >= min_seconds) return elapsed / runs;
    runs *= 2;
  }
}

// The bvn_upper arguments of one inversion: its search over the same
// objective, recorded (the core's tests show that this search and the
// inversion's are the same bit for bit).
std::vector<Args> recorded_arguments(const Case& c, double tau) {
  std::vector<Args> args;
  const double twice_phi_j = tavrek::phi(c.dj) + tavrek::phi(c.dj);
  const double phi_k = tavrek::phi(c.dk);
  auto objective = [&](double r) {
    double t;
    if (c.binary_binary) {
      args.push_back({-c.dj, -c.dk, r});
      const double b = tavrek::bvn_upper(-c.dj, -c.dk, r);
      t = (b + b) - twice_phi_j * phi_k - tau;
    } else {
      const double rho = r / 1.4142135623730951;
      args.push_back({-c.dj, -0.0, rho});
      t = 4.0 * tavrek::bvn_upper(-c.dj, -0.0, rho) - twice_phi_j - tau;
    }
    return t * t;
  };
  tavrek::brent_minimize(objective, tavrek::inversion_lower, tavrek::inversion_upper,
                         tavrek::inversion_tol);
  return args;
}

double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  return x[x.size() / 2];
}

struct Row {
  const char* pair;
  const char* what;
  double evaluations;  // per inversion
  double ns_bvn;       // per chained bvn_upper call
  double ns_inversion;
  double ratio;        // against the chained calls
  double ratio_independent;
};

Row measure(const Case& c) {
  std::vector<std::vector<Args>> args;
  long calls = 0;
  for (double tau : c.taus) {
    args.push_back(recorded_arguments(c, tau));
    calls += static_cast<long>(args.back().size());
  }
  const double n_inversions = static_cast<double>(c.taus.size());

  auto inversions = [&] {
    double s = 0.0;
    for (double tau : c.taus) {
      s += c.binary_binary ? tavrek::latent_r_binary_binary(tau, c.dj, c.dk)
                           : tavrek::latent_r_binary_continuous(tau, c.dj);
    }
    sink = s;
  };
  // 0 * previous is +0 for the finite results here, so every call gets its
  // recorded arguments (a -0.0 limit becomes +0.0, which bvn_upper treats
  // alike) but must wait for the call before it.
  auto chained = [&] {
    double previous = 0.0;
    for (const auto& one : args)
      for (const Args& a : one)
        previous = tavrek::bvn_upper(a.h, a.k + 0.0 * previous, a.r);
    sink = previous;
  };
  auto independent = [&] {
    double s = 0.0;
    for (const auto& one : args)
      for (const Args& a : one) s += tavrek::bvn_upper(a.h, a.k, a.r);
    sink = s;
  };

  std::vector<double> t_inv, t_chain, t_indep, ratio, ratio_indep;
  for (int rep = 0; rep < repetitions; ++rep) {
    const double inv = time_per_run(inversions);
    const double chain = time_per_run(chained);
    const double indep = time_per_run(independent);
    t_inv.push_back(inv / n_inversions);
    t_chain.push_back(chain / calls);
    t_indep.push_back(indep / calls);
    // Per repetition: the inversions' time over the time of their own calls.
    ratio.push_back(inv / chain);
    ratio_indep.push_back(inv / indep);
  }
  return {c.binary_binary ? "binary-binary" : "binary-continuous", c.what,
          calls / n_inversions, 1e9 * median(t_chain), 1e9 * median(t_inv),
          median(ratio), median(ratio_indep)};
}

}  // namespace

int main() {
  const std::vector<double> taus_bc = {-0.45, -0.3, -0.15, -0.05, 0.0, 0.1, 0.25, 0.4, 0.6};
  const std::vector<double> taus_bb = {-0.3, -0.15, -0.05, 0.0, 0.08, 0.2, 0.35, 0.5};
  const std::vector<Case> cases = {
      {false, 0.0, 0.0, taus_bc, "delta 0"},
      {false, 0.7, 0.0, taus_bc, "delta 0.7"},
      {false, -1.5, 0.0, taus_bc, "delta -1.5"},
      {false, 2.3, 0.0, taus_bc, "delta 2.3"},
      {true, 0.0, 0.0, taus_bb, "0, 0"},
      {true, 0.5, -0.8, taus_bb, "0.5, -0.8"},
      {true, -1.2, 1.0, taus_bb, "-1.2, 1"},
      {true, 1.5, 1.5, taus_bb, "1.5, 1.5"},
      {true, -2.0, 0.3, taus_bb, "-2, 0.3"},
  };

  std::printf("ratio = time per inversion / (evaluations per inversion x time per bvn_upper call)\n");
  std::printf("medians of %d repetitions; tau over %zu values (binary-continuous, from %.2f to %.2f) "
              "and %zu values (binary-binary, from %.2f to %.2f) per row\n\n",
              repetitions, taus_bc.size(), taus_bc.front(), taus_bc.back(), taus_bb.size(),
              taus_bb.front(), taus_bb.back());
  std::printf("%-18s %-11s %10s %14s %14s %7s %13s\n", "pair", "thresholds", "evals/inv",
              "ns/bvn_upper", "ns/inversion", "ratio", "vs overlapped");
  std::vector<double> worst(2, 0.0);
  for (const Case& c : cases) {
    const Row row = measure(c);
    std::printf("%-18s %-11s %10.1f %14.1f %14.0f %7.3f %13.3f\n", row.pair, row.what,
                row.evaluations, row.ns_bvn, row.ns_inversion, row.ratio, row.ratio_independent);
    worst[c.binary_binary] = std::max(worst[c.binary_binary], row.ratio);
  }
  std::printf("\nlargest ratio: binary-continuous %.3f, binary-binary %.3f (target <= 1.15)\n",
              worst[0], worst[1]);
  return 0;
}
