/*
 * Feeds the classifier matrix to the conjugate-gradient base class, which solves it for two
 * right-hand sides at once: the labels and a vector of ones. The labels serve a second time as the
 * signs of the matrix elements. The constructor prepares the reciprocals and the label pointer
 * before it shares the rows or builds the cache, as both depend on them. Later requests for
 * elements and rows prefer the cache, while blocks are computed from the kernel.
 */
#include "cgsolver_lssvmc.h"

#include "systemrows.h"

CGSolverForLSSVMClassifier::CGSolverForLSSVMClassifier(int size, double* vectorsYandD2,
                                                       Kernel* kernel, const double* gamma,
                                                       bool weightedGamma, double eps,
                                                       double deltaStop, int kMax,
                                                       SolverOutput& output, bool memoryIntensive,
                                                       const char* restartFile)
    : CGSolverExtended(2, size, vectorsYandD2, eps, deltaStop, kMax, output, restartFile) {
  _kernel = kernel;
  _gammaReciprocals = binfile::allocate<double>(size, "the regularisation constants");
  for (int q = 0; q < size; ++q) _gammaReciprocals[q] = 1.0 / (weightedGamma ? gamma[q] : gamma[0]);
  // The labels are the first size values of the caller's array. They are not copied, so that array
  // must stay alive and unchanged as long as the solver computes elements.
  _vectorY = vectorsYandD2;
  // On several ranks the rows, and with the cache its rows, are shared out.
  _sharedRows = distribution::shareSystem(distribution::SystemKind::Classifier, size, 2, kernel,
                                          _vectorY, _gammaReciprocals.get(), memoryIntensive);
  // Sharing takes precedence over the local cache; shareSystem has already been told through
  // memoryIntensive whether caching was asked for.
  if (_sharedRows || !memoryIntensive) return;
  _cache = std::make_unique<PackedMatrix>(
      size,
      [](void* solver, long row, double* out) {
        const auto* self = static_cast<const CGSolverForLSSVMClassifier*>(solver);
        self->computeRow(row, row, self->getSize(), out);
      },
      this);
}

CGSolverForLSSVMClassifier::~CGSolverForLSSVMClassifier() = default;

double CGSolverForLSSVMClassifier::calculateElementOfA(long row, long column) {
  const double K = _kernel->getKernel(static_cast<int>(row), static_cast<int>(column));
  // Labels 1 and -1 with K = 0.5 give -0.5. On the diagonal the signs cancel: label -1, K = 1 and
  // gamma = 10 give 1 + 0.1 = 1.1.
  double element = (_vectorY[row] * _vectorY[column]) * K;
  if (row == column) element = element + _gammaReciprocals[row];
  return element;
}

double CGSolverForLSSVMClassifier::getElementOfA(long row, long column) {
  return _cache ? _cache->element(row, column) : calculateElementOfA(row, column);
}

// The elements of one row segment, each the double that calculateElementOfA gives.
void CGSolverForLSSVMClassifier::computeRow(long row, long colBegin, long colEnd,
                                            double* out) const {
  systemrows::classifierRow(_kernel, _vectorY, _gammaReciprocals.get(), row, colBegin, colEnd, out);
}

const double* CGSolverForLSSVMClassifier::getRowOfA(long row, long colBegin, long colEnd,
                                                    double* scratch) {
  if (_cache) return _cache->rowSegment(row, colBegin, colEnd, scratch);
  computeRow(row, colBegin, colEnd, scratch);
  return scratch;
}

void CGSolverForLSSVMClassifier::getBlockOfA(long rowBegin, long rowEnd, long colBegin, long colEnd,
                                             double* out, long stride) {
  systemrows::classifierBlock(_kernel, _vectorY, _gammaReciprocals.get(), rowBegin, rowEnd,
                              colBegin, colEnd, out, stride);
}
