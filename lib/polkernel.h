#ifndef LSSVM_POLKERNEL_H
#define LSSVM_POLKERNEL_H

#include "kernel.h"

// (dot product + 1) to the power degree, by repeated multiplication; 1 for a
// degree of 0 or below.
class PolKernel : public Kernel {
 public:
  PolKernel(int degree, int size1, int size2, int dimX, const double* vectorX1,
            const double* vectorX2);
  ~PolKernel() override;
  double getKernel(int x1, int x2) override;
  void getKernelRow(int x1, int x2Begin, int x2End, double* out) override;
  void getKernelBlock(int x1Begin, int x1End, int x2Begin, int x2End, double* out,
                      long stride) override;

 private:
  int _size1;
  int _size2;
  const double* _vectorX1;
  const double* _vectorX2;
  int _dimX;
  int _degree;
};

#endif
