/*
 * Declares the Gaussian kernel over two borrowed feature arrays, which must stay alive as long as
 * the object is evaluated.
 */
#ifndef LSSVM_RBFKERNEL_H
#define LSSVM_RBFKERNEL_H

#include "kernel.h"

// exp(-|a - b|^2 / sigma^2), with the factor -1/sigma^2 computed once.
class RBFKernel : public Kernel {
 public:
  RBFKernel(double sigma, int size1, int size2, int dimX, const double* vectorX1,
            const double* vectorX2);
  ~RBFKernel() override;
  double getKernel(int x1, int x2) override;
  void getKernelRow(int x1, int x2Begin, int x2End, double* out) override;
  void getKernelBlock(int x1Begin, int x1End, int x2Begin, int x2End, double* out,
                      long stride) override;

 private:
  // Also the step, in doubles, from one feature of a point to the next in _vectorX1.
  int _size1;
  int _size2;
  const double* _vectorX1;
  const double* _vectorX2;
  int _dimX;
  double _minSigmaExpMin2;
};

#endif
