// The LS-SVM classifier system H = (y_i * y_j) * K(i, j) + 1/gamma_i on the
// diagonal, for one output column, with an optional cache of its packed
// upper triangle.
#ifndef LSSVM_CGSOLVER_LSSVMC_H
#define LSSVM_CGSOLVER_LSSVMC_H

#include <memory>

#include "cgsolvex.h"
#include "kernel.h"
#include "packed.h"

class CGSolverForLSSVMClassifier : public CGSolverExtended {
 public:
  // vectorsYandD2: 2 * size values, the labels of the column and then ones.
  CGSolverForLSSVMClassifier(int size, double* vectorsYandD2, Kernel* kernel, const double* gamma,
                             bool weightedGamma, double eps, double deltaStop, int kMax,
                             SolverOutput& output, bool memoryIntensive, const char* restartFile);
  ~CGSolverForLSSVMClassifier() override;

  // H(row, column) computed from the kernel, for any pair.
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
  std::unique_ptr<double[]> _gammaReciprocals;  // 1/gamma_i
  const double* _vectorY = nullptr;
  std::unique_ptr<PackedMatrix> _cache;  // with memoryIntensive, in one process
};

#endif
