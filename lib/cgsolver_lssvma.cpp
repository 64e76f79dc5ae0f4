/*
 * Answers the conjugate-gradient base class's requests for elements, rows and blocks of the
 * bordered system. The constructor inverts gamma first, since both the sharing among ranks and the
 * row computation use the reciprocals. It then either shares the rows out or, in one process and
 * on request, builds a packed cache. Element and row requests read that cache when it exists and
 * otherwise go through the kernel, as block requests always do.
 */
#include "cgsolver_lssvma.h"

#include "systemrows.h"

CGSolverForLSSVMApprox::CGSolverForLSSVMApprox(int numberOfFeatures, int size, double* Ywith0,
                                               Kernel* kernel, const double* gamma,
                                               bool weightedGamma, double eps, double deltaStop,
                                               int kMax, SolverOutput& output, bool memoryIntensive,
                                               const char* restartFile)
    : CGSolverExtended(numberOfFeatures, size, Ywith0, eps, deltaStop, kMax, output, restartFile) {
  _kernel = kernel;
  // One entry per training point, hence size - 1: the border row has no gamma. Unless
  // weightedGamma is set, only gamma[0] is read.
  _gammaReciprocals = binfile::allocate<double>(size - 1, "the regularisation constants");
  for (int q = 0; q < size - 1; ++q)
    _gammaReciprocals[q] = 1.0 / (weightedGamma ? gamma[q] : gamma[0]);
  // On several ranks the rows, and with the cache its rows, are shared out.
  _sharedRows =
      distribution::shareSystem(distribution::SystemKind::Estimator, size, numberOfFeatures, kernel,
                                nullptr, _gammaReciprocals.get(), memoryIntensive);
  if (_sharedRows || !memoryIntensive) return;
  _cache = std::make_unique<PackedMatrix>(
      size,
      [](void* solver, long row, double* out) {
        const auto* self = static_cast<const CGSolverForLSSVMApprox*>(solver);
        // Each row starts at its diagonal, the lower half following by symmetry: with size 4, row
        // 1 covers columns 1 to 3.
        self->computeRow(row, row, self->getSize(), out);
      },
      this);
}

CGSolverForLSSVMApprox::~CGSolverForLSSVMApprox() = default;

double CGSolverForLSSVMApprox::calculateElementOfA(long row, long column) {
  // Inside the border, kernel and gamma indices are one less than the matrix index: A(3, 3) is
  // K(2, 2) + _gammaReciprocals[2], while A(0, 2) is 1.
  if (row <= 0 || column <= 0) return (row == 0 && column == 0) ? 0.0 : 1.0;
  double element = _kernel->getKernel(static_cast<int>(row - 1), static_cast<int>(column - 1));
  if (row == column) element = element + _gammaReciprocals[row - 1];
  return element;
}

double CGSolverForLSSVMApprox::getElementOfA(long row, long column) {
  return _cache ? _cache->element(row, column) : calculateElementOfA(row, column);
}

// The elements of one row segment, each the double that calculateElementOfA gives.
void CGSolverForLSSVMApprox::computeRow(long row, long colBegin, long colEnd, double* out) const {
  systemrows::borderedRow(_kernel, _gammaReciprocals.get(), row, colBegin, colEnd, out);
}

const double* CGSolverForLSSVMApprox::getRowOfA(long row, long colBegin, long colEnd,
                                                double* scratch) {
  // Callers must read through the returned pointer, since a cached segment need not be copied into
  // scratch.
  if (_cache) return _cache->rowSegment(row, colBegin, colEnd, scratch);
  computeRow(row, colBegin, colEnd, scratch);
  return scratch;
}

void CGSolverForLSSVMApprox::getBlockOfA(long rowBegin, long rowEnd, long colBegin, long colEnd,
                                         double* out, long stride) {
  systemrows::borderedBlock(_kernel, _gammaReciprocals.get(), rowBegin, rowEnd, colBegin, colEnd,
                            out, stride);
}
