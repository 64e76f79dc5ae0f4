/*
 * Computes exp(-|a - b|^2 / sigma^2) for one pair, a row or a block of pairs. The row and block
 * forms leave squared distances in out, which expOfScaledRow then overwrites with the scaled
 * exponentials.
 */
#include "rbfkernel.h"

#include <cmath>

#include "simd.h"

RBFKernel::RBFKernel(double sigma, int size1, int size2, int dimX, const double* vectorX1,
                     const double* vectorX2)
    : _size1(size1), _size2(size2), _vectorX1(vectorX1), _vectorX2(vectorX2), _dimX(dimX) {
  const double sigmaSquared = sigma * sigma;
  // Sigma 2 gives -0.25, so a squared distance of 8 becomes exp(-2); squaring makes the sign of
  // sigma irrelevant.
  _minSigmaExpMin2 = -1.0 / sigmaSquared;
}

RBFKernel::~RBFKernel() = default;

double RBFKernel::getKernel(int x1, int x2) {
  double squareNormX = 0.0;
  const double* a = _vectorX1 + x1;
  const double* b = _vectorX2 + x2;
  for (int z = 0; z < _dimX; ++z) {
    const double diff = a[static_cast<long>(z) * _size1] - b[static_cast<long>(z) * _size2];
    const double square = diff * diff;
    // Terms are added in ascending feature order, as in the row functions, because another order
    // could round differently.
    squareNormX = square + squareNormX;
  }
  return std::exp(squareNormX * _minSigmaExpMin2);
}

void RBFKernel::getKernelRow(int x1, int x2Begin, int x2End, double* out) {
  const int count = x2End - x2Begin;
  squaredDistanceRow(_vectorX1 + x1, _size1, _vectorX2 + x2Begin, _size2, _dimX, count, out);
  expOfScaledRow(out, count, _minSigmaExpMin2);
}

void RBFKernel::getKernelBlock(int x1Begin, int x1End, int x2Begin, int x2End, double* out,
                               long stride) {
  const int count = x2End - x2Begin;
  squaredDistanceBlock(_vectorX1 + x1Begin, _size1, x1End - x1Begin, _vectorX2 + x2Begin, _size2,
                       _dimX, count, out, stride);
  for (int r = 0; r < x1End - x1Begin; ++r)
    expOfScaledRow(out + r * stride, count, _minSigmaExpMin2);
}
