/*
 * Declares the linear kernel, which replaces the single, row and block evaluation of Kernel.
 */
#ifndef LSSVM_LINKERNEL_H
#define LSSVM_LINKERNEL_H

#include "kernel.h"

// The dot product of the two points.
class LinKernel : public Kernel {
 public:
  LinKernel(int size1, int size2, int dimX, const double* vectorX1, const double* vectorX2);
  ~LinKernel() override;
  double getKernel(int x1, int x2) override;
  void getKernelRow(int x1, int x2Begin, int x2End, double* out) override;
  void getKernelBlock(int x1Begin, int x1End, int x2Begin, int x2End, double* out,
                      long stride) override;

 private:
  // The sample arrays are borrowed, not copied or freed, so they must outlive the kernel.
  const double* _vectorX1;
  const double* _vectorX2;
  int _dimX;
  int _size1;
  int _size2;
};

#endif
