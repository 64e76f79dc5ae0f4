/*
 * Computes (a . b + 1)^degree for one pair, a row or a block of pairs. The row and block forms
 * first fill out with plain dot products, and powerRow then adds the 1 and multiplies in place.
 * The feature arrays are borrowed and must outlive the object's use.
 */
#include "polkernel.h"

#include "simd.h"

PolKernel::PolKernel(int degree, int size1, int size2, int dimX, const double* vectorX1,
                     const double* vectorX2)
    : _size1(size1),
      _size2(size2),
      _vectorX1(vectorX1),
      _vectorX2(vectorX2),
      _dimX(dimX),
      _degree(degree) {}

PolKernel::~PolKernel() = default;

double PolKernel::getKernel(int x1, int x2) {
  double xtx = 0.0;
  const double* a = _vectorX1 + x1;
  const double* b = _vectorX2 + x2;
  for (int z = 0; z < _dimX; ++z) {
    // Features of one point lie _size1 entries apart: with _size1 = 100, feature 2 of point 5 is
    // entry 205.
    const double product = a[static_cast<long>(z) * _size1] * b[static_cast<long>(z) * _size2];
    xtx = product + xtx;
  }
  const double base = xtx + 1.0;
  double result = 1.0;
  for (int i = 0; i < _degree; ++i) result = result * base;
  return result;
}

void PolKernel::getKernelRow(int x1, int x2Begin, int x2End, double* out) {
  const int count = x2End - x2Begin;
  dotProductRow(_vectorX1 + x1, _size1, _vectorX2 + x2Begin, _size2, _dimX, count, out);
  powerRow(out, count, _degree);
}

void PolKernel::getKernelBlock(int x1Begin, int x1End, int x2Begin, int x2End, double* out,
                               long stride) {
  const int count = x2End - x2Begin;
  dotProductBlock(_vectorX1 + x1Begin, _size1, x1End - x1Begin, _vectorX2 + x2Begin, _size2, _dimX,
                  count, out, stride);
  for (int r = 0; r < x1End - x1Begin; ++r) powerRow(out + r * stride, count, _degree);
}
