// C++ tests of the numerical core: bvn_upper, brent_minimize, the bridges and
// their inversions. Exact outcomes are checked bit for bit (signed zeros
// included); accuracy against reference values computed independently.
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "check.h"
#include "tavrek_core.h"

using tavrek::bvn_upper;
using tavrek::phi;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The search of the inversions.
constexpr double lower = -0.9999;
constexpr double upper = 0.9999;
constexpr double tol = 0.0001220703125;  // DBL_EPSILON^(1/4) = 2^-13
constexpr double start = -0.23604437070203987;  // lower + c (upper - lower)
// The minimum distance from x on the first iteration, eps |start| + tol / 3.
constexpr double tol1_start = 4.0693621501883396e-05;
// The point where golden-section steps towards the upper end stop.
constexpr double walk_end = 0.99985900047587306;

std::string label(const char* what, double a, double b, double c) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s(%.17g, %.17g, %.17g)", what, a, b, c);
  return buf;
}

// ---------------------------------------------------------------------------
// bvn_upper

// P(X > h, Y > k), one case per quadrature rule and per branch of the
// high-correlation method. The reference is Plackett's integral
//   Phi(-h) Phi(-k) + 1/(2 pi) int_0^asin(r) exp(-(h^2+k^2-2hk sin t)/(2cos^2 t)) dt
// by R's integrate(rel.tol = 1.2e-14); mvtnorm::pmvnorm(algorithm = TVPACK())
// agrees with it to 3e-17 on every row.
void test_bvn_known_values() {
  struct Case {
    double h, k, r, want;
    const char* what;
  };
  const Case cases[] = {
      {0.5, -0.3, 0.2, 0.21721324905149325, "6-point rule"},
      {-1.0, 0.7, -0.5, 0.15841812076697007, "12-point rule, r < 0"},
      {1.2, 0.4, 0.8, 0.10597856064303963, "20-point rule"},
      {-2.0, 1.0, 0.93, 0.15865525393145705, "high correlation at its lower end"},
      {0.3, 0.6, 0.95, 0.26372352746760763, "high, r > 0, all terms"},
      {-0.2, -0.2, 0.99, 0.55717980000730294, "high, h = k: no second term"},
      {0.3, -0.6, -0.95, 0.11836505034343972, "high, r < 0 with -k > h"},
      {0.6, 0.3, -0.95, 8.2131402679777588e-05, "high, r < 0 without the 1-d term"},
      {1.0, -1.5, -0.999, 0.091848052662598975, "high, r near -1"},
      {5.0, -5.0, 0.95, 2.8665157187919391e-07, "high, first term dropped"},
  };
  // Largest difference seen: 2.8e-17.
  for (const Case& c : cases) {
    check::near(bvn_upper(c.h, c.k, c.r), c.want, 2e-16,
                label(c.what, c.h, c.k, c.r));
  }
}

// Outcomes that the strict comparisons, fmax, the exponent guards and IEEE
// arithmetic fix exactly, including the sign of zero.
void test_bvn_exact_outcomes() {
  struct Case {
    double h, k, r, want;
    const char* what;
  };
  const Case cases[] = {
      // r = 0: the quadrature sum is multiplied by asin(0) = 0.
      {0.4, -1.3, 0.0, phi(1.3) * phi(-0.4), "r = 0"},
      {0.4, -1.3, -0.0, phi(1.3) * phi(-0.4), "r = -0"},
      {-2.5, 3.0, 0.0, phi(-3.0) * phi(2.5), "r = 0"},
      // |r| >= 1: the probability for Y = X or Y = -X, no correction.
      {0.3, -0.7, 1.0, phi(-0.3) + 0.0, "r = 1"},
      {0.3, -0.7, 1.5, phi(-0.3) + 0.0, "r > 1"},
      {0.3, -0.7, inf, phi(-0.3) + 0.0, "r = inf"},
      {0.4, 0.4, 1.0, phi(-0.4), "r = 1, h = k"},
      {0.0, 0.0, -1.0, -0.0, "r = -1, -k = h: negative zero"},
      {2.0, -2.0, -1.0, -0.0, "r = -1, -k < h: negative zero"},
      {2.0, -2.0, -inf, -0.0, "r = -inf"},
      {-1.0, -1.0, -1.0, phi(1.0) - phi(-1.0), "r = -1, -k > h"},
      {-1.0, -1.0, -1.5, phi(1.0) - phi(-1.0), "r < -1, -k > h"},
      {-1.0, -1.0, -inf, phi(1.0) - phi(-1.0), "r = -inf, -k > h"},
      // Infinite limits.
      {-inf, 0.5, 1.0, phi(-0.5), "h = -inf, r = 1"},
      {-inf, -inf, -1.0, 1.0, "h = k = -inf, r = -1"},
      {-inf, 0.5, 0.5, phi(-0.5), "h = -inf, r h k = -inf"},
      {inf, -0.5, 0.5, 0.0, "h = inf, r h k = -inf"},
      {-inf, -inf, -0.5, 1.0, "h = k = -inf, r < 0"},
      {inf, 0.5, 0.5, nan, "r h k = inf"},
      {-inf, 0.0, 0.5, nan, "h k = NaN, low correlation"},
      {-inf, 0.0, 0.95, 0.5, "h k = NaN, high correlation"},
      {inf, 0.3, 0.0, nan, "r = 0, infinite h"},
      {0.3, -inf, 0.0, nan, "r = 0, infinite k"},
      // NaN r: high-correlation method, nothing replaced, no correction.
      {0.2, 0.5, nan, phi(0.5) - phi(0.2), "r NaN, k > h"},
      {0.5, 0.2, nan, -0.0, "r NaN, k < h"},
      {nan, 0.2, nan, -0.0, "r NaN, h NaN"},
      // NaN h or k.
      {nan, 0.2, 0.5, nan, "h NaN, low correlation"},
      {0.2, nan, -0.8, nan, "k NaN, low correlation"},
      {nan, 0.7, 0.95, phi(-0.7), "h NaN, r > 0: fmax takes k"},
      {0.2, nan, 0.95, phi(-0.2), "k NaN, r > 0: fmax takes h"},
      {nan, 0.7, -0.95, 0.0, "h NaN, -1 < r < 0"},
      {nan, 0.7, -1.0, -0.0, "h NaN, r = -1"},
      // Exponent guards: every term dropped.
      {11.0, -10.0, 0.95, phi(-11.0), "hk <= -100, r > 0"},
      {11.0, 10.0, -0.95, 0.0, "hk <= -100 after the sign change, r < 0"},
  };
  for (const Case& c : cases) {
    check::same(bvn_upper(c.h, c.k, c.r), c.want, label(c.what, c.h, c.k, c.r));
  }
}

// At each switch of rule or method the value moves by no more than the
// methods' error: the switch point itself (which takes the next rule) against
// the next double towards 0.
void test_bvn_rule_switches() {
  const double limits[] = {-3.0, -1.5, 0.0, 1.5, 3.0};
  const double switches[] = {0.3, 0.75, 0.925};
  double worst = 0.0;
  for (double s : switches) {
    for (double sign : {-1.0, 1.0}) {
      const double r = sign * s;
      const double inside = std::nextafter(r, 0.0);
      for (double h : limits) {
        for (double k : limits) {
          const double d = std::fabs(bvn_upper(h, k, r) - bvn_upper(h, k, inside));
          worst = std::fmax(worst, d);
        }
      }
    }
  }
  // Largest difference seen: 1.1e-16.
  check::near(worst, 0.0, 1e-15, "largest jump at the rule switches");
}

// Phi2(h, k; r) = Phi2(k, h; r) and Phi2(h, k; r) + Phi2(h, -k; -r) = Phi(h).
// The limits enter symmetrically everywhere except in the final step for
// r < 0, where Phi(-k) - Phi(h) and Phi(-h) - Phi(k) may round differently.
void test_bvn_identities() {
  const double limits[] = {-4.0, -2.5, -1.7, -1.0, -0.4, 0.0, 0.3, 0.9, 1.6, 2.2, 4.0};
  const double rs[] = {-0.999, -0.99, -0.95, -0.925, -0.9, -0.75, -0.6, -0.3, -0.1, 0.1,
                       0.3,    0.5,   0.75,  0.8,    0.9,  0.925, 0.95, 0.99, 0.999};
  int asymmetric = 0;
  double worst_swap = 0.0;
  double worst_reflection = 0.0;
  for (double h : limits) {
    for (double k : limits) {
      for (double r : rs) {
        const double a = bvn_upper(-h, -k, r);
        const double b = bvn_upper(-k, -h, r);
        if (r > -0.925) {
          asymmetric += check::bits(a) != check::bits(b);
        } else {
          worst_swap = std::fmax(worst_swap, std::fabs(a - b));
        }
        const double sum = a + bvn_upper(-h, k, -r);
        worst_reflection = std::fmax(worst_reflection, std::fabs(sum - phi(h)));
      }
    }
  }
  check::count(asymmetric, 0, "Phi2(h, k; r) == Phi2(k, h; r) exactly for r > -0.925");
  // The difference is the rounding of Phi(-k) - Phi(h), so it is measured in
  // ulps of its operands, which are up to 1. Largest seen: 5.6e-17.
  check::near(worst_swap, 0.0, DBL_EPSILON,
              "Phi2(h, k; r) vs Phi2(k, h; r) within 1 ulp of 1 for r <= -0.925");
  // Largest seen: 1.1e-16, half an ulp of 1.
  check::near(worst_reflection, 0.0, 2 * DBL_EPSILON,
              "Phi2(h, k; r) + Phi2(h, -k; -r) - Phi(h) within 2 ulps of 1");
}

// h = k takes no special path; as r -> 1 the value tends to Phi(-h).
void test_bvn_equal_limits() {
  for (double h : {-1.2, 0.0, 0.7}) {
    double previous = inf;
    for (double gap : {1e-2, 1e-4, 1e-6, 1e-8}) {
      const double d = std::fabs(bvn_upper(h, h, 1.0 - gap) - phi(-h));
      check::truth(d < previous, label("distance to Phi(-h) shrinks as r -> 1", h, h, 1 - gap));
      previous = d;
    }
    check::near(bvn_upper(h, h, 1.0 - 1e-8), phi(-h), 1e-4, label("h = k near r = 1", h, h, 1 - 1e-8));
  }
}

// ---------------------------------------------------------------------------
// brent_minimize

struct Trace {
  std::vector<double> points;
  double result;
};

template <typename F>
Trace minimize_traced(F f) {
  Trace t;
  auto recorded = [&t, f](double r) {
    t.points.push_back(r);
    return f(r);
  };
  t.result = tavrek::brent_minimize(recorded, lower, upper, tol);
  return t;
}

bool evaluated(const Trace& t, double x) {
  for (double p : t.points)
    if (check::bits(p) == check::bits(x)) return true;
  return false;
}

void test_brent_edge_cases() {
  struct Case {
    double (*f)(double);
    double want;
    long evaluations;
    const char* what;
  };
  const Case cases[] = {
      {[](double) { return 1.0; }, walk_end, 22, "constant: golden walk to the upper end"},
      {[](double r) { return -r; }, walk_end, 22, "decreasing: same walk"},
      {[](double r) { return r; }, -walk_end, 22, "increasing: the mirror walk"},
      {[](double) { return nan; }, start, 32, "NaN everywhere: x never moves"},
      {[](double r) { return r == start ? nan : r * r; }, start, 32, "NaN at the start only"},
      {[](double r) { return (r - 0.5) * (r - 0.5); }, 0.5, 6, "(r - 0.5)^2"},
      {[](double r) { return (r - start) * (r - start); }, start, 5, "minimum at the start"},
  };
  for (const Case& c : cases) {
    const Trace t = minimize_traced(c.f);
    check::same(t.result, c.want, c.what);
    check::count(static_cast<long>(t.points.size()), c.evaluations,
                 std::string(c.what) + ": evaluations");
    check::truth(evaluated(t, t.result), std::string(c.what) + ": result was evaluated");
    check::truth(lower < t.result && t.result < upper, std::string(c.what) + ": strictly inside");
  }
}

void test_brent_trial_points() {
  const Trace nan_all = minimize_traced([](double) { return nan; });
  const Trace nan_start = minimize_traced([](double r) { return r == start ? nan : r * r; });
  check::same(nan_all.points[0], start, "first evaluation at lower + c (upper - lower)");
  check::same(nan_all.points[1], start + 0.3819660112501051 * (upper - start),
              "first trial point: golden section towards the far end");
  check::truth(nan_all.points[1] > 0.236 && nan_all.points[1] < 0.2361,
               "first trial point mirrors the start");
  check::same(1.4901161193847656e-08 * std::fabs(start) + tol / 3.0, tol1_start,
              "tol1 on the first iteration");
  check::same(nan_all.points[2], start - tol1_start,
              "a NaN parabola gives the step of length tol1 below x");
  check::truth(nan_all.points == nan_start.points,
               "NaN at the start point: the trial points of the all-NaN case");

  // The first parabolic step of (r - 0.5)^2 lands on 0.5 itself.
  const Trace square = minimize_traced([](double r) { return (r - 0.5) * (r - 0.5); });
  check::same(square.points[3], 0.5, "(r - 0.5)^2: the third trial point is 0.5");

  // A trial point equal to x is evaluated again (no caching): with NaN values
  // the same point x - tol1 recurs.
  int repeats = 0;
  for (double p : nan_all.points) repeats += p == start - tol1_start;
  check::truth(repeats > 1, "a repeated trial point is evaluated again");
}

// With an objective that decreases all the way to an end, the result is never
// the end itself, however steep the objective.
void test_brent_never_at_the_ends() {
  for (double slope : {1.0, 1e6, 1e300}) {
    const Trace up = minimize_traced([slope](double r) { return -slope * r; });
    const Trace down = minimize_traced([slope](double r) { return slope * r; });
    check::truth(up.result < upper && up.result > 0.9998, label("decreasing to the upper end", slope, 0, 0));
    check::truth(down.result > lower && down.result < -0.9998, label("increasing from the lower end", slope, 0, 0));
  }
}

// ---------------------------------------------------------------------------
// Bridges and inversions

constexpr double thresholds[] = {0.0, 0.8, -1.3, 2.1, -2.9};

void test_bridges_vanish_at_zero() {
  for (double dj : thresholds) {
    for (double r : {0.0, -0.0}) {
      check::same(tavrek::bridge_binary_continuous(r, dj), 0.0, label("binary-continuous F(0)", r, dj, 0));
      for (double dk : thresholds) {
        check::same(tavrek::bridge_binary_binary(r, dj, dk), 0.0, label("binary-binary F(0)", r, dj, dk));
      }
    }
  }
}

// With zero thresholds both bridges have closed forms:
// (2/pi) asin(r / sqrt 2) and asin(r) / pi.
void test_bridges_closed_forms() {
  const double pi = 3.141592653589793;
  double worst_bc = 0.0, worst_bb = 0.0;
  for (double r = -0.9999; r <= 0.9999; r += 0.0125) {
    worst_bc = std::fmax(worst_bc, std::fabs(tavrek::bridge_binary_continuous(r, 0.0) -
                                             2.0 / pi * std::asin(r / std::sqrt(2.0))));
    worst_bb = std::fmax(worst_bb, std::fabs(tavrek::bridge_binary_binary(r, 0.0, 0.0) -
                                             std::asin(r) / pi));
  }
  // Largest differences seen: 2.2e-16 and 1.1e-16.
  check::near(worst_bc, 0.0, 1e-15, "binary-continuous bridge at delta = 0: (2/pi) asin(r/sqrt 2)");
  check::near(worst_bb, 0.0, 1e-15, "binary-binary bridge at 0, 0: asin(r)/pi");
}

// The bridges evaluate Phi2 through bvn_upper with negated limits, a zero
// limit as -0.0, and r / sqrt(2) as a division.
void test_bridges_composition() {
  for (double dj : thresholds) {
    for (double r : {-0.99, -0.95, -0.6, start, 0.1, 0.5, 0.93, 0.9999}) {
      const double bc = 4.0 * bvn_upper(-dj, -0.0, r / 1.4142135623730951) - (phi(dj) + phi(dj));
      check::same(tavrek::bridge_binary_continuous(r, dj), bc, label("binary-continuous", r, dj, 0));
      for (double dk : thresholds) {
        const double b = bvn_upper(-dj, -dk, r);
        check::same(tavrek::bridge_binary_binary(r, dj, dk), (b + b) - (phi(dj) + phi(dj)) * phi(dk),
                    label("binary-binary", r, dj, dk));
      }
    }
  }
  check::same(start / 1.4142135623730951, -0.16690857518432362, "rho at the first evaluation");
}

// Strictly increasing on [-0.9, 0.9]; towards the ends the binary-binary
// bridge may stop changing in double precision (r = 0.98 against 0.97 for
// thresholds 0.8 and -1.3), but it never decreases.
void test_bridges_increase() {
  for (double dj : {0.0, 0.8, -1.3}) {
    for (double dk : {0.0, 0.8, -1.3}) {
      int not_increasing = 0, decreasing = 0;
      double previous_bc = -inf, previous_bb = -inf;
      for (int i = -99; i <= 99; ++i) {
        const double r = i / 100.0;
        const double bc = tavrek::bridge_binary_continuous(r, dj);
        const double bb = tavrek::bridge_binary_binary(r, dj, dk);
        if (std::abs(i) <= 90) not_increasing += !(bc > previous_bc) + !(bb > previous_bb);
        decreasing += (bc < previous_bc) + (bb < previous_bb);
        previous_bc = bc;
        previous_bb = bb;
      }
      check::count(not_increasing, 0, label("bridges increase on [-0.9, 0.9]", dj, dk, 0));
      check::count(decreasing, 0, label("bridges never decrease on [-0.99, 0.99]", dj, dk, 0));
    }
  }
}

// The inversions compute Phi of a threshold once; the search must be the one
// over the bridge itself (Phi at every evaluation), bit for bit.
struct Inversion {
  double tau, dj, dk;
  const char* what;
};

const Inversion inversions[] = {
    {0.0, 0.0, 0.0, "tau = 0, zero thresholds"},
    {0.0, 1.1, -0.4, "tau = 0"},
    {0.2, 0.3, -0.5, "interior"},
    {-0.35, -0.9, 0.2, "interior, r < 0"},
    {0.45, 0.0, 0.0, "high correlation"},
    {-0.45, 0.0, 0.0, "high negative correlation"},
    {0.6, 0.0, 0.0, "beyond reach above"},
    {-0.6, 0.0, 0.0, "beyond reach below"},
    {-0.5, 0.0, 0.0, "tau = -0.5, beyond reach below"},
    {0.9, 3.0, -3.0, "beyond reach, flat stretch"},
    {nan, 0.3, -0.5, "tau NaN"},
    {0.1, nan, 0.2, "first threshold NaN"},
    {0.1, 0.2, nan, "second threshold NaN"},
    {0.1, inf, 0.5, "infinite first threshold"},
    {0.1, -inf, 0.5, "negative infinite first threshold"},
    {-0.1, 0.5, inf, "infinite second threshold"},
};

void test_inversions_match_search_over_bridge() {
  for (const Inversion& c : inversions) {
    const double tau = c.tau, dj = c.dj, dk = c.dk;
    const Trace bc = minimize_traced([tau, dj](double r) {
      const double t = tavrek::bridge_binary_continuous(r, dj) - tau;
      return t * t;
    });
    const Trace bb = minimize_traced([tau, dj, dk](double r) {
      const double t = tavrek::bridge_binary_binary(r, dj, dk) - tau;
      return t * t;
    });
    check::same(tavrek::latent_r_binary_continuous(tau, dj), bc.result,
                std::string("binary-continuous: ") + c.what);
    check::same(tavrek::latent_r_binary_binary(tau, dj, dk), bb.result,
                std::string("binary-binary: ") + c.what);
    check::same(bc.points[0], start, std::string("first evaluation: ") + c.what);
    for (double x : {bc.result, bb.result}) {
      check::truth(lower < x && x < upper, std::string("strictly inside: ") + c.what);
    }
  }
}

void test_inversion_edge_cases() {
  using tavrek::latent_r_binary_binary;
  using tavrek::latent_r_binary_continuous;
  // NaN anywhere: the objective is NaN at every point, x never moves.
  for (double t : {nan, -nan}) {
    check::same(latent_r_binary_continuous(t, 0.4), start, "binary-continuous, tau NaN");
    check::same(latent_r_binary_binary(t, 0.4, -1.0), start, "binary-binary, tau NaN");
  }
  check::same(latent_r_binary_continuous(0.2, nan), start, "binary-continuous, delta NaN");
  check::same(latent_r_binary_continuous(0.2, inf), start, "binary-continuous, delta = inf");
  check::same(latent_r_binary_continuous(0.2, -inf), start, "binary-continuous, delta = -inf");
  const Trace nan_tau = minimize_traced([](double r) {
    const double t = tavrek::bridge_binary_binary(r, 0.4, -1.0) - nan;
    return t * t;
  });
  check::count(static_cast<long>(nan_tau.points.size()), 32, "tau NaN: 32 evaluations");

  // tau = 0: the objective vanishes at r = 0; the result is within a few tol1.
  for (double dj : thresholds) {
    check::near(latent_r_binary_continuous(0.0, dj), 0.0, 3 * tol1_start, label("tau = 0, binary-continuous", dj, 0, 0));
    for (double dk : thresholds) {
      check::near(latent_r_binary_binary(0.0, dj, dk), 0.0, 3 * tol1_start, label("tau = 0, binary-binary", dj, dk, 0));
    }
  }

  // Beyond reach: a point just inside the end.
  struct Reach {
    double tau;
    bool above;
  };
  for (const Reach& c : {Reach{0.6, true}, Reach{-0.6, false}, Reach{-0.5, false}, Reach{-0.9, false}}) {
    for (double x : {latent_r_binary_continuous(c.tau, 0.0), latent_r_binary_binary(c.tau, 0.0, 0.0)}) {
      const bool ok = c.above ? (x > 0.9998 && x < upper) : (x < -0.9998 && x > lower);
      check::truth(ok, label("beyond reach: just inside the end", c.tau, x, 0));
    }
  }

  // Thresholds 3 and -3: the bridge stops changing in double precision well
  // before r = 0.9999, so tau = 0.9 ends inside the flat stretch.
  const double flat = latent_r_binary_binary(0.9, 3.0, -3.0);
  check::truth(flat > 0.5 && flat < 0.9, label("flat stretch: far from the end", flat, 0, 0));
  check::same(tavrek::bridge_binary_binary(flat, 3.0, -3.0), tavrek::bridge_binary_binary(upper, 3.0, -3.0),
              "flat stretch: the bridge equals its value at the end");
}

// tau = F(r0) comes back to r0 within the minimiser's tolerance.
void test_inversion_round_trip() {
  for (double r0 : {-0.9, -0.5, -0.1, 0.2, 0.6, 0.9}) {
    for (double dj : {0.0, 0.8, -1.3}) {
      const double tau_bc = tavrek::bridge_binary_continuous(r0, dj);
      check::near(tavrek::latent_r_binary_continuous(tau_bc, dj), r0, 3 * tol1_start,
                  label("binary-continuous round trip", r0, dj, 0));
      for (double dk : {0.0, 0.8, -1.3}) {
        const double tau_bb = tavrek::bridge_binary_binary(r0, dj, dk);
        check::near(tavrek::latent_r_binary_binary(tau_bb, dj, dk), r0, 3 * tol1_start,
                    label("binary-binary round trip", r0, dj, dk));
      }
    }
  }
}

}  // namespace

int main() {
  test_bvn_known_values();
  test_bvn_exact_outcomes();
  test_bvn_rule_switches();
  test_bvn_identities();
  test_bvn_equal_limits();
  test_brent_edge_cases();
  test_brent_trial_points();
  test_brent_never_at_the_ends();
  test_bridges_vanish_at_zero();
  test_bridges_closed_forms();
  test_bridges_composition();
  test_bridges_increase();
  test_inversions_match_search_over_bridge();
  test_inversion_edge_cases();
  test_inversion_round_trip();
  return check::report("core C++");
}
