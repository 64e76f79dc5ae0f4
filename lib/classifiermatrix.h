// The kernel matrix that the classifier systems of all output columns share
// when every label is exactly +1 or -1: G(i, j) = K(i, j), plus 1/gamma_i on
// the diagonal. Column t's system matrix is (y_i * y_j) * K(i, j) off the
// diagonal, which is +G(i, j) or -G(i, j) exactly, and (y_i * y_i) * K(i, i)
// + 1/gamma_i = G(i, i) on it; so one cache of G (or one computation of each
// of its elements) and one pass of the product serve the right-hand sides of
// every column, each with its column's labels (SymmetricProduct::Vector).
#ifndef LSSVM_CLASSIFIERMATRIX_H
#define LSSVM_CLASSIFIERMATRIX_H

#include <cstdint>
#include <memory>

#include "distribution.h"
#include "kernel.h"
#include "packed.h"
#include "symproduct.h"

class ClassifierKernelMatrix {
 public:
  // size: N; gamma: N constants when weightedGamma, else one; vectors: the
  // most right-hand sides one product will serve. With memoryIntensive the
  // packed upper triangle of G is built here, once.
  ClassifierKernelMatrix(int size, Kernel* kernel, const double* gamma, bool weightedGamma,
                         bool memoryIntensive, int vectors);
  ~ClassifierKernelMatrix();
  ClassifierKernelMatrix(const ClassifierKernelMatrix&) = delete;
  ClassifierKernelMatrix& operator=(const ClassifierKernelMatrix&) = delete;

  // For each of the count vectors: W[i] receives P[j] * H(i, j) in ascending
  // j, H being the system matrix of the vector's labels (G itself without
  // labels), on every thread of the pool, or on every rank when the rows are
  // shared out among ranks.
  void multiply(const SymmetricProduct::Vector* vectors, int count);

 private:
  void multiplyOnRanks(const SymmetricProduct::Vector* vectors, int count);
  void computeRow(long row, long colBegin, long colEnd, double* out) const;
  void computeBlock(long rowBegin, long rowEnd, long colBegin, long colEnd, double* out,
                    long stride) const;

  Kernel* _kernel;
  long _size;
  std::unique_ptr<double[]> _gammaReciprocals;  // 1/gamma_i
  std::unique_ptr<PackedMatrix> _cache;         // G's packed upper triangle, with the cache
  std::unique_ptr<SymmetricProduct> _product;
  // On several ranks: G's rows shared out, and the vectors with P and W
  // multiplied by their labels for its product.
  std::unique_ptr<distribution::SharedSystem> _shared;
  std::unique_ptr<double[]> _sharedP;
  std::unique_ptr<double[]> _sharedW;
  std::unique_ptr<bool[]> _sharedActive;
  int _vectors;
};

#endif
