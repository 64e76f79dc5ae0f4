#include "classifiercolumns.h"

#include "binfile.h"
#include "classifiermatrix.h"
#include "heldoutput.h"
#include "symproduct.h"

std::unique_ptr<double[]> classifierRightHandSides(const double* labels, long n) {
  auto vectorsYandD2 = binfile::allocate<double>(2 * n, "the right-hand sides");
  for (long k = 0; k < n; ++k) {
    vectorsYandD2[k] = labels[k];
    vectorsYandD2[n + k] = 1.0;
  }
  return vectorsYandD2;
}

// Every column's solver runs its iterations side by side with the others,
// one shared product per iteration for all right-hand sides still active.
// Column 0 prints and logs as it goes; a later column's console output and
// log record are held until every column before it is finished (its restart
// file saved, its coefficients computed, its solver destroyed), then printed
// and written.
void trainColumnsSideBySide(const ClassifierColumns& setup, const ColumnFinished& finished) {
  const long n = setup.size;
  const int columns = setup.columns;
  const auto count = static_cast<std::size_t>(columns);
  std::vector<std::unique_ptr<HeldOutput>> outputs(count);
  std::vector<std::unique_ptr<double[]>> rhs(count);
  std::vector<std::string> restartFiles(count);
  std::vector<std::unique_ptr<CGSolverForLSSVMClassifier>> solvers(count);
  std::unique_ptr<ClassifierKernelMatrix> matrix;
  for (int t = 0; t < columns; ++t) {
    const auto c = static_cast<std::size_t>(t);
    outputs[c] = std::make_unique<HeldOutput>(setup.logFile);
    if (t == 0) outputs[c]->release();
    rhs[c] = classifierRightHandSides(setup.labels + t * n, n);
    if (setup.useRestartValues) restartFiles[c] = setup.restartFile(t);
    // The solvers keep no cache of their own: the shared matrix holds it.
    solvers[c] = std::make_unique<CGSolverForLSSVMClassifier>(
        setup.size, rhs[c].get(), setup.kernel, setup.gamma, setup.weightedGamma, setup.eps,
        setup.deltaStop, setup.maxIter, *outputs[c], false,
        setup.useRestartValues ? restartFiles[c].c_str() : nullptr);
    // Built where column 0 built its own cache, after its solver.
    if (t == 0)
      matrix = std::make_unique<ClassifierKernelMatrix>(setup.size, setup.kernel, setup.gamma,
                                                        setup.weightedGamma, setup.memoryIntensive,
                                                        2 * columns);
  }
  auto vectors = binfile::allocate<SymmetricProduct::Vector>(2 * columns, "the solver's vectors");

  if (setup.useOnlyInitialGuess) {
    // R = B - A * X of every column in one product.
    int listed = 0;
    for (std::size_t c = 0; c < count; ++c)
      listed += solvers[c]->beginInitialGuess(vectors.get() + listed, rhs[c].get());
    matrix->multiply(vectors.get(), listed);
    for (std::size_t c = 0; c < count; ++c) solvers[c]->finishInitialGuess();
  }

  for (std::size_t c = 0; c < count; ++c) solvers[c]->beginSolve();
  auto running = binfile::allocate<bool>(columns, "the solver's vectors");
  for (int t = 0; t < columns; ++t) running[t] = true;
  std::size_t first = 0;  // the first column not finished yet: the one that prints
  while (first < count) {
    int listed = 0;
    for (std::size_t c = first; c < count; ++c)
      if (running[c]) listed += solvers[c]->beginIteration(vectors.get() + listed, rhs[c].get());
    matrix->multiply(vectors.get(), listed);
    for (std::size_t c = first; c < count; ++c)
      if (running[c] && !solvers[c]->finishIteration()) running[c] = false;
    // Finish every column whose turn has come and whose iterations are done.
    while (first < count && !running[first]) {
      finished(static_cast<int>(first), *solvers[first], rhs[first].get());
      solvers[first].reset();
      rhs[first].reset();
      ++first;
      if (first < count) outputs[first]->release();
    }
  }
}
