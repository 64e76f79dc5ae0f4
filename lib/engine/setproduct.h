// The shared product of a run that solves several sets at once.
#ifndef LSSVM_ENGINE_SETPRODUCT_H
#define LSSVM_ENGINE_SETPRODUCT_H

#include "symproduct.h"

namespace engine {

// W = A_v * P for each listed vector, A_v the matrix of set v: one call
// serves every vector of an iteration; sets[q] names the set of vectors[q].
class SetProduct {
 public:
  virtual ~SetProduct() = default;
  virtual void multiply(const SymmetricProduct::Vector* vectors, const int* sets, int count) = 0;
};

}  // namespace engine

#endif
