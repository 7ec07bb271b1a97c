// Standard bivariate normal upper orthant probability.
//
// Drezner, Z. & Wesolowsky, G. O. (1990), On the computation of the bivariate
// normal integral, J. Statist. Comput. Simul. 35, 101-107, in the revised form
// of Genz, A. (2004), Numerical computation of rectangular bivariate and
// trivariate normal and t probabilities, Statistics and Computing 14, 251-260
// (the routine BVND):
//
// - |r| < 0.925: Gauss-Legendre quadrature of Plackett's integral
//     P(X > h, Y > k) = Phi(-h) Phi(-k)
//       + 1/(2 pi) int_0^asin(r) exp(-(h^2 + k^2 - 2 h k sin t) / (2 cos^2 t)) dt
//   with 6 points for |r| < 0.3, 12 for |r| < 0.75 and 20 above;
// - |r| >= 0.925: the probability at |r| = 1 plus a correction made of two
//   closed-form terms of an asymptotic expansion and a 20-point quadrature of
//   what remains, each term dropped when its exponent is -100 or less.
//
// Every comparison is strict, so NaN arguments fail them all: a NaN r takes the
// high-correlation method with no correction.
//
// Note: P(X < h, Y < k) = bvn_upper(-h, -k, r).
#include "tavrek_core.h"

namespace tavrek {
namespace {

// One pair of a symmetric Gauss-Legendre rule on [-1, 1]: the abscissa +x and
// its weight; the mirror point -x has the same weight and is not stored.
struct GaussPair {
  double x;
  double w;
};

// Abscissae in decreasing order; this order fixes the order of accumulation.
constexpr GaussPair gauss6[] = {
    {0.9324695142031522, 0.1713244923791705},
    {0.6612093864662647, 0.3607615730481384},
    {0.238619186083197, 0.4679139345726904},
};

constexpr GaussPair gauss12[] = {
    {0.9815606342467191, 0.04717533638651177},
    {0.904117256370475, 0.1069393259953183},
    {0.769902674194305, 0.1600783285433464},
    {0.5873179542866171, 0.2031674267230659},
    {0.3678314989981802, 0.2334925365383547},
    {0.1252334085114692, 0.2491470458134029},
};

constexpr GaussPair gauss20[] = {
    {0.9931285991850949, 0.01761400713915212},
    {0.9639719272779138, 0.04060142980038694},
    {0.912234428251326, 0.06267204833410905},
    {0.8391169718222188, 0.08327674157670475},
    {0.7463319064601508, 0.1019301198172404},
    {0.636053680726515, 0.1181945319615184},
    {0.5108670019508271, 0.1316886384491766},
    {0.3737060887154196, 0.1420961093183821},
    {0.2277858511416451, 0.1491729864726037},
    {0.07652652113349732, 0.1527533871307259},
};

// Upper ends of |r| for the 6- and 12-point rules and for the whole
// low-correlation method.
constexpr double rule6_below = 0.3;
constexpr double rule12_below = 0.75;
constexpr double low_method_below = 0.925;
// At |r| >= 1 the pair is degenerate (Y = X or Y = -X): no correction.
constexpr double degenerate_from = 1.0;
// A term whose exponent is at or below this underflows to nothing of note.
constexpr double exponent_guard = -100.0;
constexpr double four_pi = 12.566370614359172;
constexpr double two_pi = 6.283185307179586;
constexpr double sqrt_two_pi = 2.5066282746310002;

// Phi(-h) Phi(-k) + asin(r) / (4 pi) * sum_i w_i (f(1 - x_i) + f(1 + x_i)),
// where f(s) is the integrand at theta = s asin(r) / 2.
template <int N>
double low_correlation(const GaussPair (&rule)[N], double h, double k, double hk,
                       double r) {
  const double q = (h * h + k * k) * 0.5;
  const double alpha = std::asin(r);
  double sum = 0.0;
  for (const GaussPair& g : rule) {
    double z = std::sin((1.0 - g.x) * alpha * 0.5);
    sum = sum + std::exp((z * hk - q) / (1.0 - z * z)) * g.w;
    z = std::sin((g.x + 1.0) * alpha * 0.5);
    sum = sum + std::exp((z * hk - q) / (1.0 - z * z)) * g.w;
  }
  return phi(-k) * phi(-h) + alpha * sum / four_pi;
}

}  // namespace

double bvn_upper(double h, double k, double r) {
  double hk = h * k;
  const double abs_r = std::fabs(r);
  if (abs_r < rule6_below) return low_correlation(gauss6, h, k, hk, r);
  if (abs_r < rule12_below) return low_correlation(gauss12, h, k, hk, r);
  if (abs_r < low_method_below) return low_correlation(gauss20, h, k, hk, r);

  // High correlation: for r < 0 work with (h, -k), whose correlation is -r > 0.
  if (r < 0.0) {
    k = -k;
    hk = -hk;
  }
  double v = 0.0;  // correction to the probability at |r| = 1
  if (abs_r < degenerate_from) {
    const double a2 = (r + 1.0) * (1.0 - r);
    double a = std::sqrt(a2);
    const double b2 = (h - k) * (h - k);
    const double c = (4.0 - hk) * 0.125;
    const double d = (12.0 - hk) * 0.0625;

    const double e1 = -(b2 / a2 + hk) * 0.5;
    if (e1 > exponent_guard) {
      v = (1.0 - (1.0 - d * b2 / 5.0) * ((b2 - a2) * c) / 3.0 +
           c * d * a2 * a2 / 5.0) *
          (std::exp(e1) * a);
    }
    if (hk > exponent_guard) {
      const double b = std::sqrt(b2);
      v = v - (1.0 - (1.0 - d * b2 / 5.0) * (c * b2) / 3.0) *
                  (std::exp(-hk * 0.5) * sqrt_two_pi * phi(-b / a) * b);
    }

    a = a * 0.5;
    // Adds the quadrature point y = s a, s in (0, 2), of weight w.
    const auto add_point = [&](double s, double w) {
      const double y = s * a;
      const double t = y * y;
      const double u = std::sqrt(1.0 - t);
      const double e = -(b2 / t + hk) * 0.5;
      if (e > exponent_guard) {
        const double g = std::exp((1.0 - u) * (-hk) / ((u + 1.0) + (u + 1.0)));
        v = (g / u - ((d * t + 1.0) * (t * c) + 1.0)) * (w * a * std::exp(e)) + v;
      }
    };
    for (const GaussPair& g : gauss20) {
      add_point(1.0 - g.x, g.w);
      add_point(g.x + 1.0, g.w);
    }
    v = -v / two_pi;
  }

  if (r > 0.0) return phi(-std::fmax(h, k)) + v;
  // r < 0 (k negated above) or r NaN; no maximum with 0 is formed.
  if (k > h) return (phi(k) - phi(h)) - v;
  return -v;
}

}  // namespace tavrek
