// The classifier's output columns trained side by side: when every label is
// exactly +1 or -1, one kernel matrix (and one cache) serves every column's
// system, and each iteration makes one product for the right-hand sides of
// all columns still iterating. The console, the iteration log and every
// file receive the bytes of the column-after-column training in the same
// order: column after column, each column's output is held until every
// column before it is finished.
#ifndef LSSVM_CLASSIFIERCOLUMNS_H
#define LSSVM_CLASSIFIERCOLUMNS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cgsolver_lssvmc.h"
#include "kernel.h"

// Column t's two right-hand sides: its labels, then ones (2 * n values).
std::unique_ptr<double[]> classifierRightHandSides(const double* labels, long n);

struct ClassifierColumns {
  int size = 0;                    // N training points
  int columns = 0;                 // output columns
  const double* labels = nullptr;  // column t's N labels at labels + t * N
  Kernel* kernel = nullptr;
  const double* gamma = nullptr;  // N values when weightedGamma, else one
  bool weightedGamma = false;
  double eps = 0.0;
  double deltaStop = 0.0;
  int maxIter = 0;
  bool memoryIntensive = false;
  std::string logFile;
  // Column t's restart file, loaded when useRestartValues.
  std::function<std::string(int column)> restartFile;
  bool useRestartValues = false;
  bool useOnlyInitialGuess = false;
};

// Called for every column in order, once every column before it is done and
// its own iterations are: its solver (its final state not saved yet) and
// its right-hand sides. The solver is destroyed right after it returns. An
// exception ends the training: nothing of the later columns is printed or
// written.
using ColumnFinished =
    std::function<void(int column, CGSolverForLSSVMClassifier& solver, const double* rhs)>;

void trainColumnsSideBySide(const ClassifierColumns& setup, const ColumnFinished& finished);

#endif
