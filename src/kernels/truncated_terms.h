// Derivatives of the truncated bridges (truncated.h) in their thresholds,
// for the linearisation of the estimates of pairs with a truncated variable
// (the delta method, src/kernels/influence.cpp).
//
// Each bridge is coef (U(b; R1(r)) - U(b; R2(r))) in upper orthant
// probabilities U(b; R) = P(Y > b), Y ~ N(0, R), whose lower limits b hold
// the thresholds (d1 at b_0; d2 at b_2 for a binary-type or truncated
// partner); against a continuous partner the second term is the bivariate
// P(Z1 > d1, W1 > 0). The derivative in a limit is a density times a
// probability of one dimension less:
//   dU / db_i = -phi(b_i) P(Y_rest > b_rest | Y_i = b_i),
// the conditional law normal with means R_ki b_i, variances 1 - R_ki^2 and
// covariances R_kl - R_ki R_li: a bivariate upper orthant (the estimation
// module's bvn_upper) for the trivariate bridges, a trivariate one with a
// general correlation matrix (by Plackett's identity, mvn.h) for the
// truncated-truncated bridge.
#ifndef TAVREK_KERNELS_TRUNCATED_TERMS_H
#define TAVREK_KERNELS_TRUNCATED_TERMS_H

#include "truncated.h"

namespace tavrek_kernels {

// dF/dd1 and dF/dd2 of the bridge of a truncated variable (threshold d1)
// against a partner of the given kind (threshold d2; dd2 = 0 against a
// continuous one), at |r| < 1.
struct ThresholdSlopes {
  double dd1;
  double dd2;
};

ThresholdSlopes truncated_threshold_slopes(TruncatedKind partner, double r, double d1, double d2);

// P(Y > b) for Y ~ N(0, C), C a positive definite 3 x 3 correlation matrix
// given by its off-diagonal entries c01, c02, c12.
double upper_orthant3(const double b[3], double c01, double c02, double c12);

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_TRUNCATED_TERMS_H
