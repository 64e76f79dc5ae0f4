// The conjugate-gradient updates of X, R and P, element by element: the
// product and the quotient held in long double (both operands widened, so the
// product is never rounded to double), the sum or difference too; only the
// stored result is rounded to double, once.
#ifndef LSSVM_EXTENDEDSTEP_H
#define LSSVM_EXTENDEDSTEP_H

// x + (a * p) / divisor.
inline double extendedStep(double a, double p, double divisor, double x) {
  const long double temp1 = static_cast<long double>(a) * static_cast<long double>(p);
  const long double temp2 = temp1 / static_cast<long double>(divisor);
  return static_cast<double>(temp2 + static_cast<long double>(x));
}

// r - (a * w) / divisor.
inline double extendedStepSubtract(double a, double w, double divisor, double r) {
  const long double temp1 = static_cast<long double>(a) * static_cast<long double>(w);
  const long double temp2 = temp1 / static_cast<long double>(divisor);
  return static_cast<double>(static_cast<long double>(r) - temp2);
}

#endif
