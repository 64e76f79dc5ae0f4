/*
 * Computes dot products between points of two feature-major sets, singly in a plain loop or as
 * rows and blocks through the simd routines, with the set sizes passed as strides.
 */
#include "linkernel.h"

#include "simd.h"

LinKernel::LinKernel(int size1, int size2, int dimX, const double* vectorX1, const double* vectorX2)
    : _vectorX1(vectorX1), _vectorX2(vectorX2), _dimX(dimX), _size1(size1), _size2(size2) {}

LinKernel::~LinKernel() = default;

double LinKernel::getKernel(int x1, int x2) {
  double sum = 0.0;
  const double* a = _vectorX1 + x1;
  const double* b = _vectorX2 + x2;
  for (int z = 0; z < _dimX; ++z) {
    // Neighbouring features of a point lie a whole set size apart, so the index is formed in long
    // instead of int.
    const double product = a[static_cast<long>(z) * _size1] * b[static_cast<long>(z) * _size2];
    sum = product + sum;
  }
  return sum;
}

void LinKernel::getKernelRow(int x1, int x2Begin, int x2End, double* out) {
  dotProductRow(_vectorX1 + x1, _size1, _vectorX2 + x2Begin, _size2, _dimX, x2End - x2Begin, out);
}

void LinKernel::getKernelBlock(int x1Begin, int x1End, int x2Begin, int x2End, double* out,
                               long stride) {
  dotProductBlock(_vectorX1 + x1Begin, _size1, x1End - x1Begin, _vectorX2 + x2Begin, _size2, _dimX,
                  x2End - x2Begin, out, stride);
}
