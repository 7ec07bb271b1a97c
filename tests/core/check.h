// A minimal check runner for the core's C++ tests: each check records one
// pass or failure, failures print their label and both values in full, and
// report() prints "<name>: N passed, N failed" and gives the exit status.
#ifndef TAVREK_TESTS_CHECK_H
#define TAVREK_TESTS_CHECK_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace check {

inline int& passed() {
  static int n = 0;
  return n;
}
inline int& failed() {
  static int n = 0;
  return n;
}

inline bool record(bool ok, const std::string& label, const std::string& detail) {
  if (ok) {
    ++passed();
  } else {
    ++failed();
    std::printf("FAIL %s: %s\n", label.c_str(), detail.c_str());
  }
  return ok;
}

inline std::string show(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (%a)", x, x);
  return buf;
}

inline std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Distance in units in the last place between two finite doubles of any sign.
inline std::uint64_t ulps(double a, double b) {
  auto key = [](double x) {
    const std::uint64_t u = bits(x);
    // Map the sign-magnitude order onto unsigned integer order.
    return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
  };
  const std::uint64_t ka = key(a), kb = key(b);
  return ka > kb ? ka - kb : kb - ka;
}

inline bool truth(bool ok, const std::string& label) { return record(ok, label, "false"); }

// Identical doubles: the same bits, so that -0 differs from +0; any NaN
// matches any NaN.
inline bool same(double got, double want, const std::string& label) {
  const bool ok = (std::isnan(got) && std::isnan(want)) || bits(got) == bits(want);
  return record(ok, label, "got " + show(got) + ", want " + show(want));
}

inline bool near(double got, double want, double tol, const std::string& label) {
  const bool ok = std::fabs(got - want) <= tol;
  return record(ok, label,
                "got " + show(got) + ", want " + show(want) + " within " + show(tol));
}

inline bool within_ulps(double got, double want, std::uint64_t n, const std::string& label) {
  const bool ok = std::isfinite(got) && std::isfinite(want) && ulps(got, want) <= n;
  return record(ok, label,
                "got " + show(got) + ", want " + show(want) + " within " +
                    std::to_string(n) + " ulps");
}

inline bool count(long got, long want, const std::string& label) {
  return record(got == want, label,
                "got " + std::to_string(got) + ", want " + std::to_string(want));
}

inline int report(const char* name) {
  std::printf("%s: %d passed, %d failed\n", name, passed(), failed());
  return failed() == 0 ? 0 : 1;
}

}  // namespace check

#endif  // TAVREK_TESTS_CHECK_H
