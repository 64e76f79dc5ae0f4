/*
 * Turns the solutions eta and nu of a column's two systems into its bias and support values.
 */
#include "columnmodel.h"

bool classifierColumnModel(long n, const double* y, const double* eta, const double* nu, double* b,
                           double* alfa) {
  double s = 0.0;
  double etaSum = 0.0;
  for (long k = 0; k < n; ++k) {
    const double term = y[k] * eta[k];
    s = term + s;
    etaSum = eta[k] + etaSum;
  }
  // Tested before anything is written: y = (1, -1) with eta = (0.5, 0.5) gives s = 0.
  if (s == 0.0) return false;
  *b = etaSum / s;
  for (long k = 0; k < n; ++k) {
    // Multiplying before dividing can round differently from b * eta[k], so this order fixes the
    // bytes.
    const double product = etaSum * eta[k];
    const double quotient = product / s;
    alfa[k] = nu[k] - quotient;
  }
  return true;
}

void estimatorOutputModel(long n, const double* eta, const double* nu, double* b, double* alfa) {
  double nuSum = 0.0;
  for (long k = 0; k < n; ++k) nuSum = nu[k] + nuSum;
  double etaSum = 0.0;
  for (long k = 0; k < n; ++k) etaSum = eta[k] + etaSum;
  *b = nuSum / etaSum;
  for (long k = 0; k < n; ++k) {
    const double product = *b * eta[k];
    alfa[k] = nu[k] - product;
  }
}
