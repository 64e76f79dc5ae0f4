// The engine's dot product: the sum over i ascending of a_i * b_i, from +0,
// each product rounded before it is added, on the calling thread.
#ifndef LSSVM_ENGINE_ORDEREDDOT_H
#define LSSVM_ENGINE_ORDEREDDOT_H

namespace engine {

inline double orderedDot(const double* a, const double* b, long n) {
  double sum = 0.0;
  for (long i = 0; i < n; ++i) {
    const double term = a[i] * b[i];
    sum = term + sum;
  }
  return sum;
}

}  // namespace engine

#endif
