// The bordered LS-SVM function-estimation system of order N + 1: 0 in the
// corner, ones on the border, K(i - 1, j - 1) inside plus 1/gamma on the inner
// diagonal, with an optional cache of its packed upper triangle.
#ifndef LSSVM_CGSOLVER_LSSVMA_H
#define LSSVM_CGSOLVER_LSSVMA_H

#include <memory>

#include "cgsolvex.h"
#include "kernel.h"
#include "packed.h"

class CGSolverForLSSVMApprox : public CGSolverExtended {
 public:
  // size: N + 1. Ywith0: numberOfFeatures right-hand sides [0; y_f] of length size.
  CGSolverForLSSVMApprox(int numberOfFeatures, int size, double* Ywith0, Kernel* kernel,
                         const double* gamma, bool weightedGamma, double eps, double deltaStop,
                         int kMax, SolverOutput& output, bool memoryIntensive,
                         const char* restartFile);
  ~CGSolverForLSSVMApprox() override;

  // A(row, column) computed from the kernel, for any pair.
  double calculateElementOfA(long row, long column);

 protected:
  double getElementOfA(long row, long column) override;
  const double* getRowOfA(long row, long colBegin, long colEnd, double* scratch) override;
  void getBlockOfA(long rowBegin, long rowEnd, long colBegin, long colEnd, double* out,
                   long stride) override;
  bool providesRows() const override { return true; }
  bool rowsAreStored() const override { return _cache != nullptr; }

 private:
  void computeRow(long row, long colBegin, long colEnd, double* out) const;

  Kernel* _kernel = nullptr;
  std::unique_ptr<double[]> _gammaReciprocals;  // 1/gamma_i of the N training points
  std::unique_ptr<PackedMatrix> _cache;         // with memoryIntensive, in one process
};

#endif
